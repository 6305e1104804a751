#include "PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/param.h>

#include <cerrno>
#include <cstring>
#include <mutex>

struct PipeWireConnection::NodeEntry {
    PipeWireConnection* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Sink sink;
    // The enumeration whose results count; older ones still in flight are ignored.
    int formatSeq = -1;
    int propsSeq = -1;
    // The flags of each parameter as last seen: the daemon flips a serial bit when it changes.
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

bool isSinkNode(const char* type, const spa_dict* props) {
    if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr)
        return false;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    return mediaClass != nullptr && std::strcmp(mediaClass, "Audio/Sink") == 0;
}

std::string lookup(const spa_dict* props, const char* key) {
    const char* value = spa_dict_lookup(props, key);
    return value != nullptr ? value : "";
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
    // The globals, then the sinks' info, then their parameters: each arrives
    // before the answer to a round trip asked after it was requested.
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
        result.push_back(node->sink);
    return result;
}

std::optional<PipeWireConnection::Sink> PipeWireConnection::sink(uint32_t globalId) {
    Lock lock(loop_);
    const auto it = nodes_.find(globalId);
    if (it == nodes_.end())
        return std::nullopt;
    return it->second->sink;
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
    if (isSinkNode(type, props))
        connection->addSink(id, props);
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
    }
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) == 0)
        return;
    auto* node = reinterpret_cast<pw_node*>(entry->proxy);
    for (uint32_t i = 0; i < info->n_params; ++i) {
        const spa_param_info& param = info->params[i];
        const auto seen = entry->paramFlags.find(param.id);
        if (seen != entry->paramFlags.end() && seen->second == param.flags)
            continue;
        entry->paramFlags[param.id] = param.flags;
        if ((param.flags & SPA_PARAM_INFO_READ) == 0)
            continue;
        // The results carry the number the request returns.
        if (param.id == SPA_PARAM_EnumFormat) {
            entry->sink.formats = {};
            entry->formatSeq = pw_node_enum_params(node, 0, param.id, 0, UINT32_MAX, nullptr);
        } else if (param.id == SPA_PARAM_Props) {
            entry->propsSeq = pw_node_enum_params(node, 0, param.id, 0, UINT32_MAX, nullptr);
        }
    }
}

void PipeWireConnection::onNodeParam(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* entry = static_cast<NodeEntry*>(data);
    if (id == SPA_PARAM_EnumFormat && seq == entry->formatSeq)
        addEnumFormat(param, entry->sink.formats);
    else if (id == SPA_PARAM_Props && seq == entry->propsSeq)
        readProps(param, entry->sink.volume);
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
