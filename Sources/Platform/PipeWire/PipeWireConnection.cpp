#include "PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/param.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

struct PipeWireConnection::NodeEntry {
    PipeWireConnection* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Sink sink;
    // The card the node belongs to and which of the card's devices it is.
    std::optional<uint32_t> card;
    std::optional<uint32_t> cardDevice;
    OutputForm ownForm = OutputForm::unknown;  // from the node's own properties
    // The enumeration whose results count; older ones still in flight are ignored.
    int formatSeq = -1;
    int propsSeq = -1;
    std::map<uint32_t, uint32_t> paramFlags;  // of each parameter, as last seen
};

struct PipeWireConnection::DeviceEntry {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    OutputForm ownForm = OutputForm::unknown;  // from the card's properties
    std::vector<SinkRoute> routes;             // the active ones
    int routeSeq = -1;
    int routesFilledBy = -1;  // the enumeration whose results `routes` holds
    std::map<uint32_t, uint32_t> paramFlags;
};

struct PipeWireConnection::MetadataEntry {
    PipeWireConnection* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
};

namespace {

constexpr pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    return events;
}();

// A global of `interface` whose media.class is `mediaClass`.
bool isGlobal(const char* type, const spa_dict* props, const char* interface, const char* mediaClass) {
    if (type == nullptr || std::strcmp(type, interface) != 0 || props == nullptr)
        return false;
    const char* value = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    return value != nullptr && std::strcmp(value, mediaClass) == 0;
}

std::string lookup(const spa_dict* props, const char* key) {
    const char* value = spa_dict_lookup(props, key);
    return value != nullptr ? value : "";
}

std::optional<uint32_t> number(const spa_dict* props, const char* key) {
    const char* value = spa_dict_lookup(props, key);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(value, &end, 10);
    return *end == '\0' && n <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(n)) : std::nullopt;
}

// The form factor, else the icon; ALSA cards spell the keys as PulseAudio did.
OutputForm formOf(const spa_dict* props) {
    for (const char* key :
         {PW_KEY_DEVICE_FORM_FACTOR, "device.form_factor", PW_KEY_DEVICE_ICON_NAME, "device.icon_name"}) {
        if (const OutputForm form = outputFormOf(lookup(props, key)); form != OutputForm::unknown)
            return form;
    }
    return OutputForm::unknown;
}

// Calls `request` with each parameter among `wanted` that can be read and
// whose flags changed since `seen` recorded them: the daemon flips a serial
// bit when a parameter changes.
template <typename Request>
void enumChanged(const spa_param_info* params, uint32_t count, std::map<uint32_t, uint32_t>& seen,
                 std::initializer_list<uint32_t> wanted, Request request) {
    for (uint32_t i = 0; i < count; ++i) {
        const spa_param_info& param = params[i];
        const auto known = seen.find(param.id);
        if (known != seen.end() && known->second == param.flags)
            continue;
        seen[param.id] = param.flags;
        const bool asked = std::find(wanted.begin(), wanted.end(), param.id) != wanted.end();
        if (asked && (param.flags & SPA_PARAM_INFO_READ) != 0)
            request(param.id);
    }
}

}  // namespace

std::shared_ptr<PipeWireConnection> PipeWireConnection::shared(OSStatus* status) {
    static std::mutex mutex;
    static std::weak_ptr<PipeWireConnection> current;
    // A daemon that accepted the connection but did not answer is not asked
    // again for a while: every attempt costs the whole answer limit.
    static std::chrono::steady_clock::time_point quietUntil{};
    std::lock_guard lock(mutex);
    if (auto connection = current.lock(); connection && connection->alive()) {
        if (status != nullptr)
            *status = kNoErr;
        return connection;
    }
    if (std::chrono::steady_clock::now() < quietUntil) {
        if (status != nullptr)
            *status = -ETIMEDOUT;
        return nullptr;
    }
    std::shared_ptr<PipeWireConnection> connection(new PipeWireConnection());
    const OSStatus result = connection->open();
    if (status != nullptr)
        *status = result;
    if (result != kNoErr) {
        if (result == -ETIMEDOUT)
            quietUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        return nullptr;
    }
    current = connection;
    return connection;
}

OSStatus PipeWireConnection::open() {
    static std::once_flag initialized;
    std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
    static std::atomic<uint64_t> generations{0};
    generation_ = ++generations;

    loop_ = pw_thread_loop_new("Kelvane.pw", nullptr);
    if (loop_ == nullptr)
        return -ENOMEM;
    // client-rt.conf: PipeWire's data thread, which renders the line, asks for
    // real-time priority (directly or through RealtimeKit).
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME, "Kelvane MIDI",
                                                PW_KEY_APP_ID, "kelvane-midi", PW_KEY_APP_ICON_NAME, "kelvane-midi",
                                                nullptr),
                              0);
    if (context_ == nullptr)
        return -errno;
    if (pw_thread_loop_start(loop_) != 0)
        return -EIO;

    Lock lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        // No daemon listens (ENOENT, ECONNREFUSED): the normal case without PipeWire.
        const int error = errno != 0 ? errno : ECONNREFUSED;
        return -error;
    }
    static constexpr pw_core_events coreEvents = [] {
        pw_core_events events = kCoreEvents;
        events.done = onCoreDone;
        events.error = onCoreError;
        return events;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static constexpr pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        events.global_remove = onGlobalRemove;
        return events;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    // The globals, then the sinks' and cards' info, then their parameters:
    // each arrives before the answer to a round trip asked after it was requested.
    for (int round = 0; round < 3; ++round) {
        if (!roundTrip(kAnswerLimit))
            return alive() ? -ETIMEDOUT : -ECONNRESET;
    }
    return kNoErr;
}

PipeWireConnection::~PipeWireConnection() {
    if (loop_ != nullptr)
        pw_thread_loop_stop(loop_);
    // The loop's thread has ended: nothing calls back any longer.
    for (auto& [id, node] : nodes_) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
    }
    nodes_.clear();
    for (auto& [id, device] : devices_) {
        spa_hook_remove(&device->listener);
        pw_proxy_destroy(device->proxy);
    }
    devices_.clear();
    for (auto& [id, entry] : metadata_) {
        spa_hook_remove(&entry->listener);
        pw_proxy_destroy(entry->proxy);
    }
    metadata_.clear();
    if (registry_ != nullptr) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
    }
    if (context_ != nullptr)
        pw_context_destroy(context_);
    if (loop_ != nullptr)
        pw_thread_loop_destroy(loop_);
}

bool PipeWireConnection::roundTrip(std::chrono::milliseconds limit) {
    if (!alive())
        return false;
    answered_ = false;
    pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, pendingSeq_);
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, static_cast<int64_t>(limit.count()) * SPA_NSEC_PER_MSEC);
    while (!answered_ && alive()) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT)
            return false;
    }
    return answered_;
}

std::vector<PipeWireConnection::Sink> PipeWireConnection::sinks() {
    Lock lock(loop_);
    std::vector<Sink> result;
    for (const auto& [id, node] : nodes_)
        result.push_back(described(*node));
    return result;
}

std::optional<PipeWireConnection::Sink> PipeWireConnection::sink(uint32_t globalId) {
    Lock lock(loop_);
    const auto it = nodes_.find(globalId);
    if (it == nodes_.end())
        return std::nullopt;
    return described(*it->second);
}

std::optional<std::string> PipeWireConnection::defaultSinkName() {
    Lock lock(loop_);
    return defaultSink_;
}

void PipeWireConnection::markLost() {
    lost_.store(true, std::memory_order_release);
    pw_thread_loop_signal(loop_, false);
}

void PipeWireConnection::onCoreDone(void* self, uint32_t id, int seq) {
    auto* connection = static_cast<PipeWireConnection*>(self);
    if (id == PW_ID_CORE && seq == connection->pendingSeq_) {
        connection->answered_ = true;
        pw_thread_loop_signal(connection->loop_, false);
    }
}

void PipeWireConnection::onCoreError(void* self, uint32_t id, int, int res, const char*) {
    // Errors about single objects (a refused bind, a stream's own error) are
    // handled where they occur; one about the core means the link is gone.
    if (id == PW_ID_CORE && (res == -EPIPE || res == -ECONNRESET || res == -ENOTCONN))
        static_cast<PipeWireConnection*>(self)->markLost();
}

void PipeWireConnection::onGlobal(void* self, uint32_t id, uint32_t, const char* type, uint32_t,
                                  const spa_dict* props) {
    auto* connection = static_cast<PipeWireConnection*>(self);
    if (isGlobal(type, props, PW_TYPE_INTERFACE_Node, "Audio/Sink"))
        connection->addSink(id, props);
    else if (isGlobal(type, props, PW_TYPE_INTERFACE_Device, "Audio/Device"))
        connection->addDevice(id);
    else if (type != nullptr && std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && props != nullptr)
        connection->addMetadata(id, props);
}

void PipeWireConnection::addSink(uint32_t id, const spa_dict* props) {
    auto entry = std::make_unique<NodeEntry>();
    entry->owner = this;
    entry->sink.globalId = id;
    entry->sink.name = lookup(props, PW_KEY_NODE_NAME);
    entry->sink.description = lookup(props, PW_KEY_NODE_DESCRIPTION);
    if (entry->sink.description.empty())
        entry->sink.description = entry->sink.name;
    entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (entry->proxy == nullptr)
        return;
    static constexpr pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = onNodeInfo;
        events.param = onNodeParam;
        return events;
    }();
    pw_node_add_listener(reinterpret_cast<pw_node*>(entry->proxy), &entry->listener, &nodeEvents, entry.get());
    nodes_[id] = std::move(entry);
}

void PipeWireConnection::addDevice(uint32_t id) {
    auto entry = std::make_unique<DeviceEntry>();
    entry->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
    if (entry->proxy == nullptr)
        return;
    static constexpr pw_device_events deviceEvents = [] {
        pw_device_events events{};
        events.version = PW_VERSION_DEVICE_EVENTS;
        events.info = onDeviceInfo;
        events.param = onDeviceParam;
        return events;
    }();
    pw_device_add_listener(reinterpret_cast<pw_device*>(entry->proxy), &entry->listener, &deviceEvents, entry.get());
    devices_[id] = std::move(entry);
}

PipeWireConnection::Sink PipeWireConnection::described(const NodeEntry& node) const {
    Sink sink = node.sink;
    const auto card = node.card ? devices_.find(*node.card) : devices_.end();
    if (card != devices_.end() && node.cardDevice) {
        for (const SinkRoute& route : card->second->routes) {
            if (route.output && route.device == *node.cardDevice)
                sink.form = route.form;
        }
    }
    if (sink.form == OutputForm::unknown)
        sink.form = node.ownForm;
    if (sink.form == OutputForm::unknown && card != devices_.end())
        sink.form = card->second->ownForm;
    return sink;
}

void PipeWireConnection::addMetadata(uint32_t id, const spa_dict* props) {
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr || std::strcmp(name, "default") != 0)
        return;
    auto entry = std::make_unique<MetadataEntry>();
    entry->owner = this;
    entry->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (entry->proxy == nullptr)
        return;
    static constexpr pw_metadata_events metadataEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = onMetadataProperty;
        return events;
    }();
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(entry->proxy), &entry->listener, &metadataEvents,
                             entry.get());
    metadata_[id] = std::move(entry);
}

void PipeWireConnection::onGlobalRemove(void* self, uint32_t id) {
    auto* connection = static_cast<PipeWireConnection*>(self);
    if (const auto node = connection->nodes_.find(id); node != connection->nodes_.end()) {
        spa_hook_remove(&node->second->listener);
        pw_proxy_destroy(node->second->proxy);
        connection->nodes_.erase(node);
    }
    if (const auto device = connection->devices_.find(id); device != connection->devices_.end()) {
        spa_hook_remove(&device->second->listener);
        pw_proxy_destroy(device->second->proxy);
        connection->devices_.erase(device);
    }
    if (const auto entry = connection->metadata_.find(id); entry != connection->metadata_.end()) {
        spa_hook_remove(&entry->second->listener);
        pw_proxy_destroy(entry->second->proxy);
        connection->metadata_.erase(entry);
        connection->defaultSink_.reset();
    }
}

void PipeWireConnection::onNodeInfo(void* data, const pw_node_info* info) {
    auto* entry = static_cast<NodeEntry*>(data);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
        if (const char* description = spa_dict_lookup(info->props, PW_KEY_NODE_DESCRIPTION))
            entry->sink.description = description;
        entry->card = number(info->props, PW_KEY_DEVICE_ID);
        entry->cardDevice = number(info->props, "card.profile.device");
        entry->ownForm = formOf(info->props);
    }
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) == 0)
        return;
    auto* node = reinterpret_cast<pw_node*>(entry->proxy);
    enumChanged(info->params, info->n_params, entry->paramFlags, {SPA_PARAM_EnumFormat, SPA_PARAM_Props},
                [&](uint32_t id) {
                    // The results carry the number the request returns.
                    const int seq = pw_node_enum_params(node, 0, id, 0, UINT32_MAX, nullptr);
                    if (id == SPA_PARAM_EnumFormat) {
                        entry->sink.formats = {};
                        entry->formatSeq = seq;
                    } else {
                        entry->propsSeq = seq;
                    }
                });
}

void PipeWireConnection::onNodeParam(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* entry = static_cast<NodeEntry*>(data);
    if (id == SPA_PARAM_EnumFormat && seq == entry->formatSeq)
        addEnumFormat(param, entry->sink.formats);
    else if (id == SPA_PARAM_Props && seq == entry->propsSeq)
        readProps(param, entry->sink.volume);
}

void PipeWireConnection::onDeviceInfo(void* data, const pw_device_info* info) {
    auto* entry = static_cast<DeviceEntry*>(data);
    if ((info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr)
        entry->ownForm = formOf(info->props);
    if ((info->change_mask & PW_DEVICE_CHANGE_MASK_PARAMS) == 0)
        return;
    enumChanged(info->params, info->n_params, entry->paramFlags, {SPA_PARAM_Route}, [&](uint32_t id) {
        entry->routeSeq = pw_device_enum_params(reinterpret_cast<pw_device*>(entry->proxy), 0, id, 0, UINT32_MAX,
                                                nullptr);
    });
}

void PipeWireConnection::onDeviceParam(void* data, int seq, uint32_t id, uint32_t, uint32_t,
                                       const spa_pod* param) {
    auto* entry = static_cast<DeviceEntry*>(data);
    if (id != SPA_PARAM_Route || seq != entry->routeSeq)
        return;
    // The old routes stay until the new ones arrive: a port change never reads as no port.
    if (entry->routesFilledBy != seq) {
        entry->routes.clear();
        entry->routesFilledBy = seq;
    }
    if (const auto route = readRoute(param))
        entry->routes.push_back(*route);
}

int PipeWireConnection::onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                           const char* value) {
    auto* owner = static_cast<MetadataEntry*>(data)->owner;
    if (key == nullptr) {
        // Everything was cleared.
        owner->defaultSink_.reset();
    } else if (subject == PW_ID_CORE && std::strcmp(key, "default.audio.sink") == 0) {
        owner->defaultSink_ = metadataName(value);
    }
    return 0;
}
