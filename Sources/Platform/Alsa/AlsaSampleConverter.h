// Turns the engine's two float channels into a device's own sample format.
// Every sample keeps its meaning: silence stays exactly 0, and the two
// opposite values of the "on" state stay exactly opposite and never round
// down to 0, so the line reads the same after conversion.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <span>

class AlsaSampleConverter {
public:
    // The formats we can write, best first: float needs no conversion, then
    // the widest integers.
    static std::span<const snd_pcm_format_t> formats();
    static bool supports(snd_pcm_format_t format);

    AlsaSampleConverter() = default;
    AlsaSampleConverter(snd_pcm_format_t format, uint32_t channels);

    snd_pcm_format_t format() const { return format_; }
    uint32_t channels() const { return channels_; }
    size_t sampleBytes() const { return sampleBytes_; }
    size_t frameBytes() const { return sampleBytes_ * channels_; }

    // Render thread. Writes `frames` frames; channel c's first sample goes to
    // base[c] and each next one `step` bytes further on. Channels past the
    // second are silent.
    void convert(const float* left, const float* right, uint32_t frames, uint8_t* const* base,
                 size_t step) const noexcept;

    // Render thread. An integer sample of the given full scale (32767 for
    // 16 bits), rounded half away from zero, clamped, and never 0 for a
    // sample that is not 0.
    static int32_t toInteger(float sample, int32_t fullScale) noexcept;

private:
    void write(float sample, uint8_t* out) const noexcept;

    snd_pcm_format_t format_ = SND_PCM_FORMAT_UNKNOWN;
    uint32_t channels_ = 0;
    size_t sampleBytes_ = 0;
};
