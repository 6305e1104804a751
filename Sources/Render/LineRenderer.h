// Draws a MIDI file's messages as the adapter's line, offline: the live
// path's serializer and engine, with the engine's host clock counting samples
// of the output, so that every message is due at exactly the first sample at
// or after its time in the file. The line idles for kLeadSeconds before the
// file's time 0; once every message has gone out a Panic follows, then
// kTailSeconds of idle line. Memory is fixed once constructed, apart from the
// records of the longest message.
//
// The line may run later than the file's clock: messages queue behind each
// other and keep the spacing. Its length is limited on the line's own time,
// before rendering where the file alone shows it and again as it renders.
#pragma once

#include "MIDIFile.h"
#include "MIDISerializer.h"
#include "PulseStrategy.h"
#include "TransportCore.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <stdexcept>

class RenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LineOptions {
    uint32_t rate = 96000;
    PulseStrategy strategy = PulseStrategy::tail;
    bool reversed = true;  // TRS type A
    float amplitude = 0.5f;
    double messageIntervalMS = 5.0;
    bool velocityZeroNoteOff = false;
    std::optional<uint8_t> channel;  // 0..15: every channel message moved there
};

class LineRenderer {
public:
    static constexpr double kLeadSeconds = 0.1;
    static constexpr double kTailSeconds = 0.1;
    static constexpr uint32_t kBlockFrames = 4096;
    // From the lead to the last message's end.
    static constexpr uint64_t kMaxLineSeconds = 2 * 3600;

    // Throws RenderError for a rate the line is not drawn at, or for a file
    // whose messages cannot be drawn within kMaxLineSeconds. `file` must
    // outlive the renderer.
    LineRenderer(const MIDIFile& file, const LineOptions& options);

    // Renders the next block; false once the whole line is out. Throws
    // RenderError for a message longer than the engine's queue, or once the
    // messages run past kMaxLineSeconds.
    bool next();
    std::span<const float> left() const { return std::span<const float>(left_.data(), blockFrames_); }
    std::span<const float> right() const { return std::span<const float>(right_.data(), blockFrames_); }

    // The sample a message is due at: the lead, then the message's time in the file.
    uint64_t dueSample(const MIDIFile::Message& m) const { return lead_ + file_.sample(m, options_.rate); }
    uint64_t framesDone() const { return now_; }
    // Where the line will about end, for progress; exact only once done.
    uint64_t framesExpected() const;

private:
    struct EngineDeleter {
        void operator()(KVEngine* e) const { kv_destroy(e); }
    };

    // The earliest sample by which the line can have drawn every message:
    // each byte at or after its time, none shorter than a byte can be drawn,
    // each message at least the spacing after the one before.
    uint64_t leastMessagesEnd() const;
    void feed();
    // How far the next render may go without passing a moment the line's end depends on.
    uint32_t stepLimit(uint32_t room) const;
    // Feeds the queue, and moves on to the Panic and the tail when their moment has come.
    void advance();

    const MIDIFile& file_;
    LineOptions options_;
    std::unique_ptr<KVEngine, EngineDeleter> engine_;
    MIDISerializer serializer_;
    std::vector<KVByte> records_;  // the next message's, while the queue has no room for them
    std::vector<uint8_t> remapped_;
    size_t nextMessage_ = 0;
    // The fewest samples a byte takes on the line: ten bits of whole samples.
    uint64_t byteSamples_;
    uint64_t lead_;
    uint64_t tail_;
    uint64_t lastDue_ = 0;
    uint64_t leastEnd_ = 0;
    uint64_t now_ = 0;  // samples rendered, which is also the engine's host time
    enum class Stage { messages, panic, tail, done } stage_ = Stage::messages;
    uint64_t panicBase_ = 0;
    uint64_t tailLeft_ = 0;
    std::array<float, kBlockFrames> left_{};
    std::array<float, kBlockFrames> right_{};
    uint32_t blockFrames_ = 0;
};
