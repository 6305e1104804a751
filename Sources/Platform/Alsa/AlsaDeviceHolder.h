// Who holds a sound device: the processes with the device file open, read
// from /proc. Only what this user may see is found; the caller's own process
// is left out.
#pragma once

#include <optional>
#include <string>

// The playback device file of a card's device: /dev/snd/pcmC<card>D<device>p.
std::string alsaPlaybackDeviceFile(int cardIndex, int device);

// "name (pid N)" of the first other process with `deviceFile` open, or none.
// `procRoot` is /proc except in tests.
std::optional<std::string> alsaDeviceHolder(const std::string& deviceFile, const std::string& procRoot = "/proc");
