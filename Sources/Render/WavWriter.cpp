/*
 * Interleaves separate left and right samples through one reused buffer and hands them to
 * libsndfile in chunks. After the last write the caller calls close(), since the destructor also
 * closes the file but drops any error.
 */
#include "WavWriter.h"

#include <sndfile.h>

#include <algorithm>

struct WavWriter::File {
    SNDFILE* handle = nullptr;
};

WavWriter::WavWriter(int fd, uint32_t rate, Encoding encoding)
    : file_(std::make_unique<File>()), interleaved_(2 * kChunkFrames) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_RF64 | (encoding == Encoding::float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_24);
    // SF_FALSE keeps sf_close from closing the caller's descriptor.
    file_->handle = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file_->handle == nullptr)
        throw WavError(std::string("cannot start the WAV file: ") + sf_strerror(nullptr));
    // The final length is unknown here, so the file starts as RF64 and becomes plain WAV at close
    // if it fits.
    sf_command(file_->handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Full scale is drawn at amplitude 1: clip there instead of wrapping round.
    sf_command(file_->handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

WavWriter::~WavWriter() {
    if (file_->handle != nullptr)
        sf_close(file_->handle);
}

void WavWriter::write(std::span<const float> left, std::span<const float> right) {
    // 10000 frames go out as 4096, 4096 and 1808; empty spans write nothing.
    for (size_t done = 0; done < left.size(); done += kChunkFrames) {
        const size_t frames = std::min(kChunkFrames, left.size() - done);
        for (size_t i = 0; i < frames; ++i) {
            interleaved_[2 * i] = left[done + i];
            interleaved_[2 * i + 1] = right[done + i];
        }
        const auto wanted = static_cast<sf_count_t>(frames);
        if (sf_writef_float(file_->handle, interleaved_.data(), wanted) != wanted)
            throw WavError(std::string("cannot write the WAV file: ") + sf_strerror(file_->handle));
    }
}

void WavWriter::close() {
    SNDFILE* handle = file_->handle;
    // Cleared first, so that neither a second close() nor the destructor closes the handle again,
    // even after a throw.
    file_->handle = nullptr;
    if (handle != nullptr && sf_close(handle) != 0)
        throw WavError(std::string("cannot finish the WAV file: ") + sf_strerror(nullptr));
}
