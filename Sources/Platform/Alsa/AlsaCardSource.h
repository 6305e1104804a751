// What the ALSA backend learns about the machine's sound cards, behind one
// interface: the device rules above it (ids, probing cache, mixer mapping,
// default device) run the same against real cards and described ones.
#pragma once

#include <cerrno>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

// A playback PCM device of a card (hw:<card>,<device>).
struct AlsaPcmDevice {
    int device = 0;
    std::string name;  // the PCM's own name, e.g. "ALC257 Analog"
};

struct AlsaCard {
    int index = 0;    // the card number, which a re-plugged card may not get back
    std::string id;   // the card's id string ("PCH", "Headset"), unique among present cards
    std::string name; // e.g. "HDA Intel PCH"
    std::vector<AlsaPcmDevice> playback;
};

// What opening a playback device for a moment told us.
struct AlsaPcmProbe {
    int status = 0;  // a negative errno: -EBUSY while another program holds the device
    uint32_t maxChannels = 0;
    std::vector<uint32_t> rates;   // those of the asked rates the hardware accepts
};

// A simple mixer control with a playback volume or switch. Index 0 of the
// arrays is the left channel, 1 the right; a mono control has the same value
// in both.
struct AlsaMixerControl {
    std::string name;
    unsigned index = 0;
    std::array<std::optional<float>, 2> volume;  // 0..1 over the control's range
    std::array<std::optional<bool>, 2> on;       // the playback switch: true lets sound through
};

// The card and device the default PCM plays on; card -1 when that is no
// hardware card (a sound server, a plugin without a card).
struct AlsaDefaultPcm {
    int card = -1;
    int device = -1;
};

class AlsaCardSource {
public:
    virtual ~AlsaCardSource() = default;

    virtual std::vector<AlsaCard> cards() = 0;
    // The number of the card with this id string, or a negative errno when it is gone.
    virtual int cardIndex(const std::string& id) = 0;
    // Opens the device, tests each rate against the hardware and closes it again.
    virtual AlsaPcmProbe probe(int card, int device, const std::vector<uint32_t>& rates) = 0;
    virtual std::vector<AlsaMixerControl> mixer(int card) = 0;
    virtual int defaultPcm(AlsaDefaultPcm& pcm) = 0;
    // Opens the device for playback in non-blocking mode; the caller closes it.
    virtual int openPlayback(int card, int device, snd_pcm_t*& pcm) = 0;
};
