/*
 * Offers a running JACK server as a single output device. Every query first obtains a client from
 * server(), which keeps one cached and replaces it once it is dead, so a null client means there
 * is nothing to list or open. Opened lines are built by JackLine on that same client.
 */
#include "JackAudioBackend.h"

#include "JackLine.h"

JackAudioBackend::JackAudioBackend(DeviceId device) : device_(device) {}

std::shared_ptr<JackClient> JackAudioBackend::server() {
    // PipeWire's libjack serves PipeWire's own graph, whose sinks are listed already.
    if (JackClient::libraryIsPipeWire())
        return nullptr;
    // Held across check and replacement, so concurrent queries agree on one client. The returned
    // shared_ptr keeps it valid for the caller even if another thread then drops client_.
    std::lock_guard lock(mutex_);
    if (client_ && !client_->alive())
        client_.reset();
    if (!client_) {
        std::error_code error;
        client_ = JackClient::shared(error);
    }
    return client_;
}

std::vector<OutputDevice> JackAudioBackend::devices() {
    const auto client = server();
    if (!client)
        return {};
    OutputDevice device;
    device.id = device_;
    device.systemId = JackClient::serverName();
    device.name = "JACK (" + JackClient::serverName() + ")";
    device.systemName = JackClient::serverName();
    device.soundServer = "The JACK server";
    device.drawsGraphMidi = true;
    device.channels = static_cast<uint32_t>(client->physicalPlaybackPorts().size());
    // One range with equal ends, such as 48000..48000, marks the rate as fixed.
    device.rates = {{client->sampleRate(), client->sampleRate()}};
    for (const std::string& other : client->otherSources())
        device.otherStreams.push_back({other, {}});
    // A line needs two playback ports, so a server with fewer is not listed.
    if (device.channels < 2)
        return {};
    return {device};
}

std::optional<DeviceId> JackAudioBackend::defaultDevice() {
    return server() ? std::optional<DeviceId>(device_) : std::nullopt;
}

AudioBackend::Opened JackAudioBackend::openLine(DeviceId device, uint32_t rate, RenderCallback renderer) {
    // A foreign id is refused without contacting the server.
    const auto client = device == device_ ? server() : nullptr;
    if (!client)
        return {nullptr, errnoError("Open audio output", ENODEV)};
    // The rate is not converted: a request for 44100 on a server at 48000 gets no line and a
    // message naming both.
    if (client->sampleRate() != rate)
        return {nullptr, {{}, std::make_error_code(std::errc::invalid_argument),
                          "The JACK server runs at " + std::to_string(client->sampleRate()) +
                              " Hz. Start it at " + std::to_string(rate) + " Hz, or choose that rate."}};
    return JackLine::open(client, rate, renderer);
}
