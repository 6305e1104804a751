/*
 * Converts a block of float samples to the byte layout of one ALSA format, fixed at construction.
 * convert walks the channels and finds where a sample goes, write picks the layout, and toInteger
 * scales for the integer formats. bytesOf decides what is accepted: a size of 0 marks a format as
 * unsupported, and both supports and the constructor rest on it.
 */
#include "AlsaSampleConverter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr snd_pcm_format_t kFormats[] = {
    SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
    SND_PCM_FORMAT_S24_3LE,  SND_PCM_FORMAT_S16_LE,
};

// Little-endian whatever the host, as the formats say.
void putLittle(uint32_t value, size_t bytes, uint8_t* out) noexcept {
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

size_t bytesOf(snd_pcm_format_t format) {
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        return 2;
    case SND_PCM_FORMAT_S24_3LE:
        return 3;
    case SND_PCM_FORMAT_FLOAT_LE:
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_S24_LE:
        return 4;
    default:
        return 0;
    }
}

}  // namespace

std::span<const snd_pcm_format_t> AlsaSampleConverter::formats() {
    return kFormats;
}

bool AlsaSampleConverter::supports(snd_pcm_format_t format) {
    return bytesOf(format) != 0;
}

AlsaSampleConverter::AlsaSampleConverter(snd_pcm_format_t format, uint32_t channels)
    : format_(format), channels_(channels), sampleBytes_(bytesOf(format)) {}

int32_t AlsaSampleConverter::toInteger(float sample, int32_t fullScale) noexcept {
    // NaN has to leave here, since clamp would pass it on and lround has no defined result for it.
    if (sample == 0.0f || std::isnan(sample))
        return 0;
    // The product is taken in double because float cannot hold 2147483647: it would become
    // 2147483648 and overflow the int32_t. The limits are symmetric, so -1.0 at 16 bits gives
    // -32767, not -32768.
    const double scaled = std::clamp(static_cast<double>(sample) * fullScale, -static_cast<double>(fullScale),
                                     static_cast<double>(fullScale));
    auto value = static_cast<int32_t>(std::lround(scaled));
    // At 16 bits, 0.00001 scales to about 0.33 and rounds to 0; the sign of the sample then makes
    // it 1 or -1.
    if (value == 0)
        value = sample > 0.0f ? 1 : -1;
    return value;
}

void AlsaSampleConverter::write(float sample, uint8_t* out) const noexcept {
    switch (format_) {
    case SND_PCM_FORMAT_FLOAT_LE:
        putLittle(std::bit_cast<uint32_t>(sample), 4, out);
        break;
    case SND_PCM_FORMAT_S32_LE:
        putLittle(static_cast<uint32_t>(toInteger(sample, 2147483647)), 4, out);
        break;
    case SND_PCM_FORMAT_S24_LE:  // 24 bits in the low three bytes, sign-extended
        putLittle(static_cast<uint32_t>(toInteger(sample, 8388607)), 4, out);
        break;
    case SND_PCM_FORMAT_S24_3LE:
        // Dropping the top byte keeps the value, as it holds just copies of the sign bit: -1 is
        // stored as FF FF FF.
        putLittle(static_cast<uint32_t>(toInteger(sample, 8388607)), 3, out);
        break;
    case SND_PCM_FORMAT_S16_LE:
        putLittle(static_cast<uint32_t>(toInteger(sample, 32767)), 2, out);
        break;
    default:
        break;
    }
}

void AlsaSampleConverter::convert(const float* left, const float* right, uint32_t frames, uint8_t* const* base,
                                  size_t step) const noexcept {
    for (uint32_t c = 0; c < channels_; ++c) {
        // For interleaved stereo S16, base[1] lies 2 bytes after base[0] and step is 4; for
        // separate channel buffers step is 2.
        uint8_t* out = base[c];
        if (c >= 2) {
            // All bytes zero is the value 0 in the float format as well as in the integer ones.
            for (uint32_t i = 0; i < frames; ++i, out += step)
                std::memset(out, 0, sampleBytes_);
            continue;
        }
        const float* in = c == 0 ? left : right;
        for (uint32_t i = 0; i < frames; ++i, out += step)
            write(in[i], out);
    }
}
