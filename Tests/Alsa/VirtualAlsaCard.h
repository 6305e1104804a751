// A sound card in user space, on alsa-lib's external I/O plugin: it offers
// the access, formats, channel counts and rates a test names, keeps every
// frame written to it, and plays in virtual time. Once running it holds
// `delay` frames queued and takes the rest at once, until `frameLimit` frames
// have played; then it stops taking any, so the writer waits as on a full
// hardware buffer. It reports underruns at chosen points, vanishes when told
// to, and refuses a second open with -EBUSY as hardware does.
#pragma once

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

class VirtualAlsaCard {
public:
    struct Config {
        std::vector<snd_pcm_access_t> access{SND_PCM_ACCESS_RW_INTERLEAVED};
        std::vector<snd_pcm_format_t> formats{SND_PCM_FORMAT_S16_LE};
        unsigned minChannels = 2;
        unsigned maxChannels = 2;
        std::vector<unsigned> rates{96000, 192000};
        snd_pcm_uframes_t delay = 0;
        uint64_t frameLimit = 20000;
        std::vector<uint64_t> underrunsAt;   // frames played when the card reports an underrun
    };

    explicit VirtualAlsaCard(Config config);
    ~VirtualAlsaCard();

    VirtualAlsaCard(const VirtualAlsaCard&) = delete;
    VirtualAlsaCard& operator=(const VirtualAlsaCard&) = delete;

    // A new PCM on the card, non-blocking, as the hardware is opened; 0 or a negative errno.
    int open(snd_pcm_t*& pcm);

    // Until the card has played frameLimit frames; false when that did not
    // happen within `timeout` (a hang, not a measurement).
    bool waitUntilDone(std::chrono::seconds timeout = std::chrono::seconds(30));

    // As if unplugged: the writer finds the device gone at its next look.
    void disconnect() { unplugged_.store(true); }

    // Writer's thread: frames written and not yet played.
    uint64_t queued() const;

    // After the writer stopped: what was written, interleaved, in the
    // negotiated format.
    const std::vector<uint8_t>& written() const { return written_; }
    snd_pcm_format_t format() const { return io_.format; }
    unsigned channels() const { return io_.channels; }
    uint64_t underrunsReported() const { return underrunsReported_; }

private:
    static int start(snd_pcm_ioplug_t* io);
    static int stop(snd_pcm_ioplug_t* io);
    static int prepare(snd_pcm_ioplug_t* io);
    static int hwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params);
    static int close(snd_pcm_ioplug_t* io);
    static snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io);
    static snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size);

    Config config_;
    snd_pcm_ioplug_callback_t callbacks_{};
    snd_pcm_ioplug_t io_{};
    bool open_ = false;
    int pollFd_ = -1;

    uint64_t hw_ = 0;      // played since the last prepare
    uint64_t played_ = 0;  // played in all
    size_t nextUnderrun_ = 0;
    uint64_t underrunsReported_ = 0;
    std::atomic<bool> unplugged_{false};
    std::vector<uint8_t> written_;
    std::atomic<bool> done_{false};  // set on the writer's thread, which must not lock
};
