// A two-channel WAV file written through libsndfile: 32-bit float or 24-bit
// PCM. A file that would pass the 4 GiB a RIFF header can describe is written
// as RF64; shorter ones stay plain WAV.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WavWriter {
public:
    enum class Encoding { float32, pcm24 };

    // Writes into `fd` (a new file, open for reading, writing and seeking),
    // which stays the caller's. Throws WavError.
    WavWriter(int fd, uint32_t rate, Encoding encoding);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Throws WavError. The two spans are the same length.
    void write(std::span<const float> left, std::span<const float> right);
    // Writes the header's final sizes; throws WavError. The file is complete
    // once this returns.
    void close();

private:
    static constexpr size_t kChunkFrames = 4096;

    struct File;
    std::unique_ptr<File> file_;
    std::vector<float> interleaved_;
};
