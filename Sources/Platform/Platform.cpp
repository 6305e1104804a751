#include "Platform.h"

#include "DispatchQueue.h"
#include "NullBackend.h"

Platform Platform::system() {
    Platform platform;
    platform.clock = std::make_shared<SystemHostClock>();
    platform.audio = std::make_shared<NullAudioHardware>();
    platform.midi = std::make_shared<NullMIDIService>();
    platform.makeQueue = [](const std::string& label) { return std::make_shared<DispatchQueue>(label); };
    return platform;
}
