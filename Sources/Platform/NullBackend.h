// The backend of a machine without audio or MIDI services: no outputs, and no
// virtual input. Always builds, on any machine.
#pragma once

#include "AudioBackend.h"
#include "MidiBackend.h"

#include <cerrno>

class NullAudioBackend final : public AudioBackend {
public:
    std::vector<OutputDevice> devices() override { return {}; }
    std::optional<DeviceId> defaultDevice() override { return std::nullopt; }
    Opened openLine(DeviceId, uint32_t, RenderCallback) override {
        return {nullptr, {{}, std::make_error_code(std::errc::no_such_device),
                          "No audio output is available: this build has no audio backend."}};
    }
};

class NullMidiBackend final : public MidiBackend {
public:
    Opened openVirtualInput(const std::string&, const std::string&, MidiReceiver) override {
        return {nullptr, errnoError("Create MIDI client", ENODEV)};
    }
};
