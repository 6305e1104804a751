/*
 * Presents the daemon's sinks as outputs under ids of its own and opens lines on them. An id
 * stands for a pair of connection generation and global id, so devices() or defaultDevice() must
 * have handed it out before openLine can find it. mutex_ guards the connection and both id maps;
 * it is not recursive, so connection() is called before a method takes it, and the sinks are
 * queried outside it.
 */
#include "PipeWireAudioBackend.h"

#include "PipeWireLine.h"

#include <algorithm>

PipeWireAudioBackend::PipeWireAudioBackend(DeviceId firstId, DeviceId lastId)
    : firstId_(firstId), lastId_(lastId), next_(firstId) {}

std::shared_ptr<PipeWireConnection> PipeWireAudioBackend::connection() {
    std::lock_guard lock(mutex_);
    // A dead connection is dropped first so that a new one is asked for below; if none comes, the
    // member stays null and the next call tries again.
    if (connection_ && !connection_->alive())
        connection_.reset();
    if (!connection_) {
        std::error_code error;
        connection_ = PipeWireConnection::shared(error);
    }
    return connection_;
}

DeviceId PipeWireAudioBackend::idFor(uint64_t generation, uint32_t globalId) {
    // Called with mutex_ held.
    const Key key{generation, globalId};
    // A pair seen before keeps its id. With firstId_ 100, node 42 of generation 1 gets 100, and
    // node 42 of generation 2 then gets 101.
    if (const auto it = ids_.find(key); it != ids_.end())
        return it->second;
    // Zero means that no id is left; the second test catches a counter that has wrapped around.
    if (next_ > lastId_ || next_ < firstId_)
        return 0;
    const DeviceId id = next_++;
    ids_[key] = id;
    keys_[id] = key;
    return id;
}

std::vector<OutputDevice> PipeWireAudioBackend::devices() {
    const auto live = connection();
    if (!live)
        return {};
    const std::vector<PipeWireConnection::Sink> sinks = live->sinks();
    std::vector<OutputDevice> list;
    for (const auto& sink : sinks) {
        if (sink.formats.channels < 2)
            continue;
        OutputDevice device;
        {
            std::lock_guard lock(mutex_);
            device.id = idFor(live->generation(), sink.globalId);
        }
        if (device.id == 0)
            continue;
        // wpctl's id: the daemon's global id.
        device.systemId = std::to_string(sink.globalId);
        device.name = sink.description;
        // Two sinks the desktop shows alike (two of the same interface) get the
        // node name too, so that the stored choice finds the same one again.
        if (std::any_of(sinks.begin(), sinks.end(), [&](const PipeWireConnection::Sink& other) {
                return other.globalId != sink.globalId && other.description == sink.description;
            }))
            device.name += " (" + sink.name + ")";
        device.systemName = sink.name;
        device.soundServer = "PipeWire";
        device.drawsGraphMidi = true;
        device.channels = sink.formats.channels;
        device.rates = sink.formats.rates;
        device.form = sink.form;
        // The two line channels' own levels, on the desktop's scale.
        for (size_t c = 0; c < 2 && c < sink.volume.channelVolumes.size(); ++c) {
            // The quieter channel decides: an overall volume of 0.5 with channels at 0.5 and 0.8
            // gives products of 0.25 and 0.4, each converted before the smaller level is kept. A
            // missing overall volume counts as 1.
            if (const auto level = desktopLevel(sink.volume.volume.value_or(1.0f) * sink.volume.channelVolumes[c]))
                device.volume = device.volume ? std::min(*device.volume, *level) : *level;
        }
        device.muted = sink.volume.mute.value_or(false);
        device.otherStreams = live->playingInto(sink.globalId);
        list.push_back(std::move(device));
    }
    return list;
}

std::optional<DeviceId> PipeWireAudioBackend::defaultDevice() {
    const auto live = connection();
    if (!live)
        return std::nullopt;
    const auto name = live->defaultSinkName();
    if (!name)
        return std::nullopt;
    // The default is known by node name only, so it is looked up among the live sinks; a name
    // without a sink gives no default.
    for (const auto& sink : live->sinks()) {
        if (sink.name != *name)
            continue;
        std::lock_guard lock(mutex_);
        const DeviceId id = idFor(live->generation(), sink.globalId);
        return id != 0 ? std::optional<DeviceId>(id) : std::nullopt;
    }
    return std::nullopt;
}

AudioBackend::Opened PipeWireAudioBackend::openLine(DeviceId device, uint32_t rate, RenderCallback renderer) {
    const auto live = connection();
    std::optional<Key> key;
    {
        // The key is copied out so that the sink lookup runs without the lock.
        std::lock_guard lock(mutex_);
        if (const auto it = keys_.find(device); it != keys_.end())
            key = it->second;
    }
    // Ids are only valid within the connection that handed them out.
    const auto sink = live && key && key->first == live->generation() ? live->sink(key->second) : std::nullopt;
    if (!sink)
        return {nullptr, errnoError("Open audio output", ENODEV)};
    return PipeWireLine::open(live, *sink, rate, renderer);
}
