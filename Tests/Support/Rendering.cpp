/*
 * Builds configured engines, feeds them bytes, renders them buffer by buffer and turns the result
 * into run lengths that compare as text. runs and firstOn look only at whether the channels
 * differ, so amplitude and polarity do not affect them.
 */
#include "Rendering.h"

#include <algorithm>
#include <limits>

EnginePtr makeEngine(uint32_t sampleRate, uint32_t strategy, double intervalMS, bool reversed, float amplitude,
                     uint32_t idleBits, double ticksPerSecond) {
    EnginePtr engine(kv_create(sampleRate, ticksPerSecond));
    // A null engine is returned unconfigured, so the caller has to check for it.
    if (engine) {
        kv_configure(engine.get(), amplitude, reversed, idleBits);
        kv_set_pulse_strategy(engine.get(), strategy);
        kv_set_message_interval(engine.get(), intervalMS);
    }
    return engine;
}

Rendered renderFrames(KVEngine* engine, size_t frames, const std::function<uint32_t(size_t)>& nextSize,
                      uint64_t startHostTime, double ticksPerSample) {
    Rendered r;
    r.left.assign(frames, 7.0f);  // a value the renderer never writes
    r.right.assign(frames, 7.0f);
    size_t done = 0;
    while (done < frames) {
        // At least 1, so a size of 0 still makes progress; at most what remains, so the vectors
        // are not overrun.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(std::max<uint32_t>(nextSize(frames - done), 1),
                                                                 frames - done));
        // Computed from the total done rather than summed per buffer, so truncation to whole ticks
        // does not build up.
        const uint64_t host = startHostTime + static_cast<uint64_t>(static_cast<double>(done) * ticksPerSample);
        kv_render(engine, r.left.data() + done, r.right.data() + done, n, host);
        done += n;
    }
    return r;
}

Rendered renderFrames(KVEngine* engine, size_t frames, uint32_t bufferSize) {
    return renderFrames(engine, frames, [bufferSize](size_t) { return bufferSize; });
}

void enqueue(KVEngine* engine, const std::vector<uint8_t>& bytes, bool messageEndOnLast, uint64_t hostTime) {
    std::vector<KVByte> records;
    for (size_t i = 0; i < bytes.size(); ++i)
        records.push_back(KVByte{bytes[i], messageEndOnLast && i + 1 == bytes.size(), hostTime});
    kv_enqueue(engine, records.data(), static_cast<uint32_t>(records.size()));
}

// Expects `to` to be no larger than r.size(). Left 0.9 0.9 0 with right -0.9 -0.9 0 gives "+2 .1";
// an empty range gives an empty string.
std::string runs(const Rendered& r, size_t from, size_t to) {
    std::string out;
    size_t i = from;
    while (i < to) {
        const bool on = r.left[i] != r.right[i];
        size_t j = i;
        while (j < to && (r.left[j] != r.right[j]) == on)
            ++j;
        if (!out.empty())
            out += ' ';
        out += (on ? '+' : '.') + std::to_string(j - i);
        i = j;
    }
    return out;
}

size_t firstOn(const Rendered& r, size_t from) {
    for (size_t i = from; i < r.size(); ++i) {
        if (r.left[i] != r.right[i])
            return i;
    }
    return std::numeric_limits<size_t>::max();
}
