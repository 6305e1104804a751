/*
 * Acts as an ALSA playback card in memory, built on alsa-lib's ioplug interface, with underruns,
 * delay and end of playback scripted by a Config. After open() has set the limits and handed out
 * the PCM, alsa-lib drives everything through the static callbacks, which find their object in
 * private_data. transfer() records the frames written, and pointer() moves playback forward
 * whenever alsa-lib asks for the position, so no clock or thread is involved. hw_ restarts at each
 * prepare, while played_ runs on across underruns and decides when the next one is due and when
 * waitUntilDone() may return.
 */
#include "VirtualAlsaCard.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

VirtualAlsaCard* cardOf(snd_pcm_ioplug_t* io) {
    return static_cast<VirtualAlsaCard*>(io->private_data);
}

// The ioplug parameter lists take arrays of unsigned, while access modes and formats are enum
// values.
std::vector<unsigned> asUnsigned(const auto& values) {
    return std::vector<unsigned>(values.begin(), values.end());
}

}  // namespace

VirtualAlsaCard::VirtualAlsaCard(Config config) : config_(std::move(config)) {
    callbacks_.start = &VirtualAlsaCard::start;
    callbacks_.stop = &VirtualAlsaCard::stop;
    callbacks_.prepare = &VirtualAlsaCard::prepare;
    callbacks_.hw_params = &VirtualAlsaCard::hwParams;
    callbacks_.close = &VirtualAlsaCard::close;
    callbacks_.pointer = &VirtualAlsaCard::pointer;
    callbacks_.transfer = &VirtualAlsaCard::transfer;
    // Never readable: a writer that finds no room waits until it is stopped.
    pollFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Whoever received the PCM may have closed it already. The close callback clears open_ in that
// case, which prevents a second close here.
VirtualAlsaCard::~VirtualAlsaCard() {
    if (open_)
        snd_pcm_close(io_.pcm);
    if (pollFd_ >= 0)
        ::close(pollFd_);
}

// Returns 0 or a negative error code, and sets `pcm` only on success. One PCM can be open at a
// time.
int VirtualAlsaCard::open(snd_pcm_t*& pcm) {
    if (open_)
        return -EBUSY;
    io_ = snd_pcm_ioplug_t{};
    io_.version = SND_PCM_IOPLUG_VERSION;
    io_.name = "Kelvane virtual card";
    // With the boundary flag alsa-lib expects a position that runs on past the buffer size, which
    // is why pointer() can return hw_ without wrapping it to the buffer.
    io_.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    io_.poll_fd = pollFd_;
    io_.poll_events = POLLIN;
    io_.callback = &callbacks_;
    io_.private_data = this;
    if (const int err = snd_pcm_ioplug_create(&io_, "kelvane-virtual", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        err < 0)
        return err;
    const auto access = asUnsigned(config_.access);
    const auto formats = asUnsigned(config_.formats);
    int err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_ACCESS, static_cast<unsigned>(access.size()),
                                            access.data());
    if (err == 0)
        err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_FORMAT, static_cast<unsigned>(formats.size()),
                                            formats.data());
    if (err == 0)
        err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_CHANNELS, config_.minChannels,
                                              config_.maxChannels);
    if (err == 0)
        err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned>(config_.rates.size()),
                                            config_.rates.data());
    if (err == 0)
        err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1u << 22);
    if (err == 0)
        err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    // Deletes the half-configured plugin here; open_ is still false, so the destructor leaves it
    // alone.
    if (err < 0) {
        snd_pcm_ioplug_delete(&io_);
        return err;
    }
    open_ = true;
    pcm = io_.pcm;
    return 0;
}

bool VirtualAlsaCard::waitUntilDone(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

uint64_t VirtualAlsaCard::queued() const {
    return io_.appl_ptr - io_.hw_ptr;
}

// Nothing to start: pointer() advances by itself once the state is RUNNING.
int VirtualAlsaCard::start(snd_pcm_ioplug_t*) {
    return 0;
}

int VirtualAlsaCard::stop(snd_pcm_ioplug_t*) {
    return 0;
}

// Recovery from an underrun passes through here and counts positions from 0 again. played_ is
// kept, so the thresholds in underrunsAt refer to the whole run.
int VirtualAlsaCard::prepare(snd_pcm_ioplug_t* io) {
    cardOf(io)->hw_ = 0;
    return 0;
}

int VirtualAlsaCard::hwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    VirtualAlsaCard* card = cardOf(io);
    // Physical width is the stored size: packed 24-bit stereo gives 24 / 8 * 2 = 6 bytes.
    const size_t frameBytes = static_cast<size_t>(snd_pcm_format_physical_width(io->format)) / 8 * io->channels;
    // Room for everything the writer can hand over, so recording never reallocates.
    card->written_.reserve((card->config_.frameLimit + card->config_.delay + 4 * io->buffer_size) * frameBytes);
    return 0;
}

int VirtualAlsaCard::close(snd_pcm_ioplug_t* io) {
    cardOf(io)->open_ = false;
    return 0;
}

snd_pcm_sframes_t VirtualAlsaCard::pointer(snd_pcm_ioplug_t* io) {
    VirtualAlsaCard* card = cardOf(io);
    const Config& config = card->config_;
    if (card->unplugged_.load()) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        return static_cast<snd_pcm_sframes_t>(card->hw_);
    }
    // Moving to the next entry before returning makes each underrun report once. alsa-lib takes
    // the negative position as an underrun.
    if (card->nextUnderrun_ < config.underrunsAt.size() && card->played_ >= config.underrunsAt[card->nextUnderrun_]) {
        card->nextUnderrun_ += 1;
        card->underrunsReported_ += 1;
        return -EPIPE;
    }
    if (io->state == SND_PCM_STATE_RUNNING) {
        // Keeps the last `delay` frames unplayed: with a delay of 400 and 1000 frames written, the
        // position may reach 600. The comparisons here and below avoid unsigned subtraction going
        // under zero.
        const uint64_t target = io->appl_ptr > config.delay ? io->appl_ptr - config.delay : 0;
        uint64_t step = target > card->hw_ ? target - card->hw_ : 0;
        step = std::min(step, config.frameLimit - std::min(config.frameLimit, card->played_));
        // Stop just short of an underrun, so it comes on the next look.
        if (card->nextUnderrun_ < config.underrunsAt.size())
            step = std::min(step, std::max(config.underrunsAt[card->nextUnderrun_], card->played_) - card->played_);
        // With an underrun due at 5000 and played_ at 4900, step is at most 100, so played_ lands
        // on 5000 exactly.
        card->hw_ += step;
        card->played_ += step;
        if (step > 0 && card->played_ >= config.frameLimit)
            card->done_.store(true);
    }
    return static_cast<snd_pcm_sframes_t>(card->hw_);
}

snd_pcm_sframes_t VirtualAlsaCard::transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                            snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    VirtualAlsaCard* card = cardOf(io);
    const size_t sampleBytes = static_cast<size_t>(snd_pcm_format_physical_width(io->format)) / 8;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        for (unsigned c = 0; c < io->channels; ++c) {
            const snd_pcm_channel_area_t& area = areas[c];
            // Area offsets count bits, hence the division by 8. For interleaved 16-bit stereo,
            // frame 3 of the second channel lies at (16 + 3 * 32) / 8 = byte 14. Any layout is
            // recorded frame by frame, channel after channel.
            const auto* sample = static_cast<const uint8_t*>(area.addr) + (area.first + (offset + i) * area.step) / 8;
            card->written_.insert(card->written_.end(), sample, sample + sampleBytes);
        }
    }
    return static_cast<snd_pcm_sframes_t>(size);
}
