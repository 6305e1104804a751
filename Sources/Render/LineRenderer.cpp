/*
 * Turns a MIDI file's messages into blocks of two-channel samples, with one sample counter, now_,
 * serving as output position and engine clock. The constructor sets up the engine and refuses a
 * file whose earliest possible end is already past the limit. After that, next() alternates
 * between advance(), which fills the engine's queue and changes stage, and a kv_render no longer
 * than stepLimit() allows. Stages run messages, panic, tail, done and never go back, so a renderer
 * draws its line once.
 */
#include "LineRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

uint64_t samplesOf(double seconds, uint32_t rate) {
    return static_cast<uint64_t>(std::llround(seconds * rate));
}

std::string lineLimitText() {
    return "lines longer than " + std::to_string(LineRenderer::kMaxLineSeconds / 3600) + " hours are refused";
}

std::string spacingText(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g ms", ms);
    return text;
}

}  // namespace

// Whole-number division makes byteSamples_ a lower bound: 96000 / 31250 gives 3 samples a bit and
// so 30 a byte, where the exact figure is 30.72. leastMessagesEnd() and stepLimit() rely on it not
// being too large.
LineRenderer::LineRenderer(const MIDIFile& file, const LineOptions& options)
    : file_(file),
      options_(options),
      byteSamples_(10 * (options.rate / 31250)),
      lead_(samplesOf(kLeadSeconds, options.rate)),
      tail_(samplesOf(kTailSeconds, options.rate)) {
    if (options.rate != 96000 && options.rate != 192000)
        throw RenderError("the line is drawn at 96000 or 192000 Hz, not " + std::to_string(options.rate));
    // Host ticks are samples of the output: a due time is the sample it is due at, exactly.
    engine_.reset(kv_create(options.rate, options.rate));
    if (!engine_)
        throw RenderError("cannot allocate the signal engine");
    kv_configure(engine_.get(), options.amplitude, options.reversed, 0);
    kv_set_pulse_strategy(engine_.get(), code(options.strategy));
    kv_set_message_interval(engine_.get(), options.messageIntervalMS);
    serializer_.velocityZeroNoteOff = options.velocityZeroNoteOff;
    // Messages are sorted by time, so the last one has the latest due sample.
    if (!file.messages().empty())
        lastDue_ = dueSample(file.messages().back());
    leastEnd_ = leastMessagesEnd();
    if (leastEnd_ > lead_ + kMaxLineSeconds * options.rate) {
        throw RenderError("the line needs at least " +
                          clockText(static_cast<double>(leastEnd_ - lead_) / options.rate) + " for the file's " +
                          std::to_string(file.messages().size()) + " messages, each at least " +
                          spacingText(options.messageIntervalMS) + " after the one before; " + lineLimitText());
    }
}

// A dry run over the bytes with a serializer of its own, so that serializer_ is still fresh when
// feed() starts. Returns 0 when no message yields a byte.
uint64_t LineRenderer::leastMessagesEnd() const {
    MIDISerializer serializer;
    serializer.velocityZeroNoteOff = options_.velocityZeroNoteOff;
    std::vector<KVByte> records;
    const auto spacing = static_cast<uint64_t>(options_.messageIntervalMS * options_.rate / 1000);
    uint64_t end = 0;
    uint64_t messageStart = 0;
    bool started = false;
    bool boundary = true;
    for (const MIDIFile::Message& m : file_.messages()) {
        records.clear();
        serializer.process(file_.bytes(m), dueSample(m), records);
        for (const KVByte& r : records) {
            uint64_t start = std::max(end, r.hostTime);
            // Spacing counts from start to start, so it binds only a message's first byte. At
            // 96000 Hz and 5 ms (480 samples), a three-byte message starting at 9600 ends at 9690,
            // yet the next starts no sooner than 10080.
            if (boundary) {
                if (started)
                    start = std::max(start, messageStart + spacing);
                messageStart = start;
                started = true;
            }
            end = start + byteSamples_;
            boundary = r.messageEnd;
        }
    }
    return end;
}

uint64_t LineRenderer::framesExpected() const {
    if (stage_ == Stage::done)
        return now_;
    // The Panic's 48 messages of three bytes, each at least the spacing after the one before.
    const uint64_t message = 3 * byteSamples_;
    const auto spacing = static_cast<uint64_t>(options_.messageIntervalMS * options_.rate / 1000);
    // At 96000 Hz and 5 ms this adds 47 * 480 + 90 + 9600 = 32250 samples to the later of now_ and
    // leastEnd_.
    return std::max(now_, leastEnd_) + (KV_PANIC_BYTES / 3 - 1) * std::max(message, spacing) + message + tail_;
}

void LineRenderer::feed() {
    const auto& messages = file_.messages();
    while (nextMessage_ < messages.size()) {
        // Records left from an earlier call belong to this same message, which is serialized once
        // and then waits until all of it fits.
        if (records_.empty()) {
            const MIDIFile::Message& m = messages[nextMessage_];
            std::span<const uint8_t> bytes = file_.bytes(m);
            if (options_.channel) {
                remapped_.assign(bytes.begin(), bytes.end());
                for (uint8_t& b : remapped_) {
                    // Only channel status bytes change: with channel 4, 0x93 becomes 0x94, while
                    // data bytes and 0xF0 upwards stay.
                    if (b >= 0x80 && b < 0xF0)
                        b = static_cast<uint8_t>((b & 0xF0) | (*options_.channel & 0x0F));
                }
                bytes = remapped_;
            }
            serializer_.process(bytes, dueSample(m), records_);
            // Such a message would never find room, and the wait below would not end.
            if (records_.size() > KV_RING_SIZE) {
                char at[32];
                std::snprintf(at, sizeof at, "%.3f", file_.seconds(m));
                throw RenderError("the message of " + std::to_string(records_.size()) + " bytes at " + at +
                                  " s is longer than the line's queue of " + std::to_string(KV_RING_SIZE) + " bytes");
            }
        }
        if (KV_RING_SIZE - kv_pending(engine_.get()) < records_.size())
            return;  // the queue takes it once the line has drawn enough
        if (!records_.empty())
            kv_enqueue(engine_.get(), records_.data(), static_cast<uint32_t>(records_.size()));
        records_.clear();
        ++nextMessage_;
    }
}

uint32_t LineRenderer::stepLimit(uint32_t room) const {
    // The renderer takes a Panic request and new bytes between renders only;
    // renders stay short enough that this happens at the first sample it
    // matters, so the line does not depend on how it is cut into blocks.
    uint64_t least = room;
    const uint64_t pending = kv_pending(engine_.get());
    switch (stage_) {
    case Stage::messages:
        // Stops one byte short so that feed() can refill in time: 3 pending bytes at 96000 Hz
        // allow 60 samples.
        if (nextMessage_ < file_.messages().size()) {
            // The queue cannot run dry sooner.
            least = pending > 0 ? (pending - 1) * byteSamples_ : 0;
        } else {
            // The last byte cannot have ended sooner.
            least = pending * byteSamples_;
            if (pending > 0 && lastDue_ + byteSamples_ > now_)
                least = std::max(least, lastDue_ + byteSamples_ - now_);
        }
        break;
    case Stage::panic: {
        const uint64_t left = KV_PANIC_BYTES - (kv_panic_transmitted(engine_.get()) - panicBase_);
        least = left > 1 ? (left - 1) * byteSamples_ : 0;
        break;
    }
    case Stage::tail:
        least = tailLeft_;
        break;
    case Stage::done:
        least = 0;
        break;
    }
    // At least 1, so that next() moves forward even where the bound is 0.
    return static_cast<uint32_t>(std::clamp<uint64_t>(least, 1, room));
}

void LineRenderer::advance() {
    if (stage_ == Stage::messages) {
        feed();
        // An empty queue alone does not show that the last byte has ended, hence the in-flight
        // check before the Panic.
        const bool drawn = nextMessage_ == file_.messages().size() && kv_pending(engine_.get()) == 0 &&
                           kv_in_flight(engine_.get()) == 0;
        if (drawn) {
            panicBase_ = kv_panic_transmitted(engine_.get());
            kv_panic(engine_.get());
            stage_ = Stage::panic;
        }
    }
    // Separate ifs, not a chain, let one call pass through several stages without drawing a sample
    // in between.
    if (stage_ == Stage::panic && !kv_panic_pending(engine_.get())) {
        stage_ = Stage::tail;
        tailLeft_ = tail_;
    }
    if (stage_ == Stage::tail && tailLeft_ == 0)
        stage_ = Stage::done;
}

bool LineRenderer::next() {
    // Checked once a block and only before the Panic, so the Panic and the tail do not count
    // towards the limit.
    if (stage_ == Stage::messages && now_ > lead_ + kMaxLineSeconds * options_.rate) {
        throw RenderError("the line runs past " + clockText(static_cast<double>(kMaxLineSeconds)) +
                          " before the file's messages are drawn; " + lineLimitText());
    }
    blockFrames_ = 0;
    while (blockFrames_ < kBlockFrames) {
        advance();
        if (stage_ == Stage::done)
            break;
        const uint32_t step = stepLimit(kBlockFrames - blockFrames_);
        kv_render(engine_.get(), left_.data() + blockFrames_, right_.data() + blockFrames_, step, now_);
        now_ += step;
        blockFrames_ += step;
        if (stage_ == Stage::tail)
            tailLeft_ -= std::min<uint64_t>(step, tailLeft_);
    }
    return blockFrames_ > 0;
}
