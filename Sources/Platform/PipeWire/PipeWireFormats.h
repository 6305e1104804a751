// What the PipeWire backend reads out of a sink's parameters and metadata,
// kept apart from the connection so that it can be tested on hand-built pods.
#pragma once

#include "AudioBackend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct spa_pod;

// What a sink's EnumFormat parameters allow, over all of them.
struct SinkFormats {
    uint32_t channels = 0;                // the most channels any format offers
    std::vector<RateRange> rates;  // inclusive ranges; a single rate is a range of one
};

// A sink's volume as its Props parameter carries it: linear factors.
struct SinkVolume {
    std::optional<float> volume;          // the node's overall factor, usually 1
    std::vector<float> channelVolumes;    // per channel: what the desktop's slider sets
    std::optional<bool> mute;
};

// The active port of one of a card's devices, as a Route parameter of the
// card carries it. A sink plays through the route whose `device` is the
// sink's card.profile.device.
struct SinkRoute {
    uint32_t device = 0;
    bool output = false;
    OutputForm form = OutputForm::unknown;  // from the port's type, else its name, else its icon
};

// Adds one EnumFormat parameter (an audio/raw format object) to `formats`;
// anything else is ignored.
void addEnumFormat(const spa_pod* param, SinkFormats& formats);

// Updates `volume` from a Props parameter; fields the parameter does not
// carry keep their values.
void readProps(const spa_pod* param, SinkVolume& volume);

// The route a Route parameter describes; nothing for anything else. A port
// that says it is unplugged gives no form.
std::optional<SinkRoute> readRoute(const spa_pod* param);

// What a form factor, port type, port name or icon name ("headset",
// "analog-output-headphones", "audio-speakers") says a device plays through.
OutputForm outputFormOf(std::string_view hint);

// The level the desktop's sound settings show for a linear factor: PipeWire
// and PulseAudio present volumes on a cubic scale (0.125 shows as 50 %).
// Garbage (negative, NaN) gives nothing.
std::optional<float> desktopLevel(float linear);

// The "name" of a metadata value such as default.audio.sink, which is JSON
// ({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"}).
std::optional<std::string> metadataName(const char* json);
