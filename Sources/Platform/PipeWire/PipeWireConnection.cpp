/*
 * Keeps a local picture of the PipeWire graph and answers questions about it without asking the
 * daemon again. open() starts a loop thread, connects and waits three round trips, so that sinks,
 * cards and their parameters are known before the connection is handed out. From then on the
 * registry, node, card and metadata callbacks update the maps on the loop's thread, which holds
 * the loop's lock while it calls them. Public queries take the same lock and return copies. The
 * same events also drive the linking of MIDI streams, which is retried whenever a port or a
 * stream's target turns up.
 */
#include "PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/param.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

// A bound sink. Its address is the callback data of its listener, so it lives behind a unique_ptr:
// the map may move the pointer, never the entry itself.
struct PipeWireConnection::NodeEntry {
    PipeWireConnection* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Sink sink;
    // The card the node belongs to and which of the card's devices it is.
    std::optional<uint32_t> card;
    // Compared with the device number of the card's routes in described(); without it no route is
    // matched to the sink.
    std::optional<uint32_t> cardDevice;
    OutputForm ownForm = OutputForm::unknown;  // from the node's own properties
    // The enumeration whose results count; older ones still in flight are ignored.
    int formatSeq = -1;
    // Starts at -1, so no result is accepted before onNodeInfo() has made a request and stored its
    // number.
    int propsSeq = -1;
    std::map<uint32_t, uint32_t> paramFlags;  // of each parameter, as last seen
};

// A bound card. Sinks refer to it by global id and are joined with it only when described() runs,
// so card and sink may appear in either order.
struct PipeWireConnection::DeviceEntry {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    OutputForm ownForm = OutputForm::unknown;  // from the card's properties
    std::vector<SinkRoute> routes;             // the active ones
    int routeSeq = -1;
    int routesFilledBy = -1;  // the enumeration whose results `routes` holds
    std::map<uint32_t, uint32_t> paramFlags;
};

// The callback receives just this entry, so the owner is kept here to reach defaultSink_ and
// ownNodes_.
struct PipeWireConnection::MetadataEntry {
    PipeWireConnection* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
};

// A node that is not a sink: a program's stream, a filter, a loopback. Bound
// only for playback streams, whose media.name is not among the global's keys.
struct PipeWireConnection::PeerEntry {
    // Lets onPeerInfo() start another linking attempt once the stream's target is known.
    PipeWireConnection* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::string name;         // node.name
    std::string application;  // application.name
    std::string media;        // media.name
    bool midi = false;        // a MIDI playback stream
    // Empty until the node's info arrives; linkMidiStreams() looks for it among the target's
    // names.
    std::string target;       // its target.object
};

namespace {

// The base that open() copies and completes. Callbacks left null are skipped by the library, and
// the version tells it how many fields the table has.
constexpr pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    return events;
}();

// A global of `interface` whose media.class is `mediaClass`.
bool isGlobal(const char* type, const spa_dict* props, const char* interface, const char* mediaClass) {
    // The class is compared whole, so a longer one such as "Audio/Sink/Virtual" does not count as
    // "Audio/Sink".
    if (type == nullptr || std::strcmp(type, interface) != 0 || props == nullptr)
        return false;
    const char* value = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    return value != nullptr && std::strcmp(value, mediaClass) == 0;
}

// A missing key and an empty value both give an empty string. The dictionary must not be null,
// which the callers check beforehand.
std::string lookup(const spa_dict* props, const char* key) {
    const char* value = spa_dict_lookup(props, key);
    return value != nullptr ? value : "";
}

// Reads a decimal id and takes it only if the whole text is digits that strtoul consumes: "42"
// gives 42, while "42a" stops at the letter and gives none. Empty text is refused first, because
// strtoul would turn it into 0, a valid id.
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
    // A key whose value is not recognised does not end the search; the next spelling or the icon
    // may still tell the form.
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
        // Recorded even if the parameter is not requested. One that becomes readable later comes
        // with other flags, passes the check above and is requested then.
        seen[param.id] = param.flags;
        const bool asked = std::find(wanted.begin(), wanted.end(), param.id) != wanted.end();
        if (asked && (param.flags & SPA_PARAM_INFO_READ) != 0)
            request(param.id);
    }
}

}  // namespace

std::shared_ptr<PipeWireConnection> PipeWireConnection::shared(std::error_code& error) {
    // A function-local static is constructed once even if several threads arrive together, so all
    // callers share one holder.
    static SharedConnection<PipeWireConnection> connection(connect,
                                                           SharedConnection<PipeWireConnection>::WhileDeadHeld::openAnother);
    return connection.get(error);
}

std::shared_ptr<PipeWireConnection> PipeWireConnection::connect(std::error_code& error) {
    // A daemon that accepted the connection but did not answer is not asked
    // again for a while: every attempt costs the whole answer limit.
    static std::chrono::steady_clock::time_point quietUntil{};
    // The limit starts at the clock's epoch, so the first attempt always goes through.
    if (std::chrono::steady_clock::now() < quietUntil) {
        error = std::make_error_code(std::errc::timed_out);
        return nullptr;
    }
    // If open() stops halfway, dropping this pointer runs the destructor, which releases just the
    // parts that were created.
    std::shared_ptr<PipeWireConnection> connection(new PipeWireConnection());
    error = connection->open();
    if (error) {
        // Only a timeout starts the pause. After one at second 100, calls before second 110 fail
        // at once; a refused connection fails quickly anyway and may be tried again on the next
        // call.
        if (error == std::errc::timed_out)
            quietUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        return nullptr;
    }
    return connection;
}

std::error_code PipeWireConnection::open() {
    static std::once_flag initialized;
    // The library must be initialised before its other functions are used, and a reconnect comes
    // through here again.
    std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
    static std::atomic<uint64_t> generations{0};
    // The first connection gets 1, the next 2. Global ids are only meaningful within one
    // connection, so PipeWireAudioHardware pairs them with this number to tell an old node from a
    // new one with the same id.
    generation_ = ++generations;

    // The generic category makes the result comparable with std::errc values, which connect()
    // relies on to recognise a timeout.
    const auto failure = [](int error) { return std::error_code(error, std::generic_category()); };
    loop_ = pw_thread_loop_new("Kelvane.pw", nullptr);
    if (loop_ == nullptr)
        return failure(ENOMEM);
    // client-rt.conf: PipeWire's data thread, which renders the line, asks for
    // real-time priority (directly or through RealtimeKit).
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME, "Kelvane MIDI",
                                                PW_KEY_APP_ID, "kelvane-midi", PW_KEY_APP_ICON_NAME, "kelvane-midi",
                                                nullptr),
                              0);
    if (context_ == nullptr)
        return failure(errno);
    if (pw_thread_loop_start(loop_) != 0)
        return failure(EIO);

    // The loop's thread is running now, so the connection is touched only under its lock. Events
    // are not dispatched until roundTrip() waits and thereby releases the lock, so the listeners
    // below are in place before the first one.
    Lock lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        // No daemon listens (ENOENT, ECONNREFUSED): the normal case without PipeWire.
        return failure(errno != 0 ? errno : ECONNREFUSED);
    }
    // The library stores a pointer to the table instead of copying it, so it has to outlive the
    // listener. Static storage ensures that, here and for the other event tables.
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
        // The limit applies to each round, so opening may take up to three times as long. No
        // answer on a live connection is reported as a timeout, a broken link as a reset.
        if (!roundTrip(kAnswerLimit))
            return failure(alive() ? ETIMEDOUT : ECONNRESET);
    }
    return {};
}

PipeWireConnection::~PipeWireConnection() {
    // Stopping waits for the thread to end, so the loop's lock must not be held here: the thread
    // needs it to finish its current callbacks.
    if (loop_ != nullptr)
        pw_thread_loop_stop(loop_);
    // The loop's thread has ended: nothing calls back any longer.
    for (auto& [id, node] : nodes_) {
        // The hook is part of the entry but linked into the proxy's listener list, so it is taken
        // out before the proxy and then the entry are destroyed.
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
    // Link proxies have no listener, so there is no hook to remove. They go while the core they
    // were created on is still connected.
    if (midiTarget_) {
        for (auto& [stream, proxy] : midiTarget_->links)
            pw_proxy_destroy(proxy);
        midiTarget_.reset();
    }
    for (auto& [id, entry] : peers_) {
        // Only playback streams were bound; the other peers are plain names without a proxy.
        if (entry->proxy != nullptr) {
            spa_hook_remove(&entry->listener);
            pw_proxy_destroy(entry->proxy);
        }
    }
    peers_.clear();
    // Null if open() failed earlier. The registry is itself a proxy of the core and has to go
    // before the core is disconnected.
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
    // Last, because the context was built on this loop.
    if (loop_ != nullptr)
        pw_thread_loop_destroy(loop_);
}

// Waits until the daemon has handled everything sent before this call. The caller must hold the
// loop's lock, which the wait releases so that callbacks can run. Returns false on a timeout and
// when the connection is lost.
bool PipeWireConnection::roundTrip(std::chrono::milliseconds limit) {
    if (!alive())
        return false;
    answered_ = false;
    // With the lock held, the answer cannot be processed before its number is stored here, so
    // onCoreDone() always has the right one to compare with.
    pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, pendingSeq_);
    timespec deadline{};
    // An absolute time, so wakeups for other reasons do not extend the wait. The loop below checks
    // its conditions again after each of them.
    pw_thread_loop_get_time(loop_, &deadline, static_cast<int64_t>(limit.count()) * SPA_NSEC_PER_MSEC);
    while (!answered_ && alive()) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT)
            return false;
    }
    return answered_;
}

// The sinks are copied under the lock, so the result stays valid when the daemon removes or
// changes one afterwards.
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

// Registered nodes are left out of playingInto(), and a target that others set for them is cleared
// again in onMetadataProperty(). The id must be removed when the node goes, as the daemon can give
// it to another one.
void PipeWireConnection::addOwnNode(uint32_t node) {
    Lock lock(loop_);
    ownNodes_.push_back(node);
}

void PipeWireConnection::removeOwnNode(uint32_t node) {
    Lock lock(loop_);
    ownNodes_.erase(std::remove(ownNodes_.begin(), ownNodes_.end(), node), ownNodes_.end());
}

std::vector<OtherStream> PipeWireConnection::playingInto(uint32_t sinkId) {
    Lock lock(loop_);
    // Starting with our own nodes excludes them, and adding each source as it is found reports it
    // once. A stereo stream usually has two links to the sink, one per channel, but yields one
    // entry.
    std::vector<uint32_t> seen = ownNodes_;
    std::vector<OtherStream> result;
    for (const auto& [id, link] : links_) {
        if (link.inputNode != sinkId)
            continue;
        if (std::find(seen.begin(), seen.end(), link.outputNode) != seen.end())
            continue;
        seen.push_back(link.outputNode);
        OtherStream other;
        if (const auto peer = peers_.find(link.outputNode); peer != peers_.end()) {
            // The application's name says more to a user than the node's name, which is the
            // fallback.
            other.program = !peer->second->application.empty() ? peer->second->application : peer->second->name;
            other.media = peer->second->media;
        } else if (const auto node = nodes_.find(link.outputNode); node != nodes_.end()) {
            // A link may also start at another sink, through its monitor ports; that sink's
            // description then stands for the program.
            other.program = node->second->sink.description;
        }
        // Reached when the source has no usable name or is not known at all: node 57 is reported
        // as "node 57".
        if (other.program.empty())
            other.program = "node " + std::to_string(link.outputNode);
        result.push_back(std::move(other));
    }
    return result;
}

bool PipeWireConnection::linked(uint32_t node, uint32_t sinkId) {
    Lock lock(loop_);
    // One link is enough, so a stream with only some of its channels connected counts as linked.
    return std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
        return entry.second.outputNode == node && entry.second.inputNode == sinkId;
    });
}

void PipeWireConnection::markLost() {
    // The flag is set before the signal, so a roundTrip() asleep on the loop wakes, sees the loss
    // and returns without using up its limit.
    lost_.store(true, std::memory_order_release);
    pw_thread_loop_signal(loop_, false);
}

void PipeWireConnection::onCoreDone(void* self, uint32_t id, int seq) {
    auto* connection = static_cast<PipeWireConnection*>(self);
    // Only the newest request counts. If roundTrip() gave up on number 6 and now waits for 7, a
    // late answer to 6 does not end the wait.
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
    // Sinks are tested before nodes in general; the next branch would otherwise take them as peers
    // and they would never be listed as outputs.
    if (isGlobal(type, props, PW_TYPE_INTERFACE_Node, "Audio/Sink"))
        connection->addSink(id, props);
    else if (type != nullptr && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
        connection->addPeer(id, props);
    else if (type != nullptr && std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0)
        connection->addLink(id, props);
    else if (type != nullptr && std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0)
        connection->addPort(id, props);
    else if (isGlobal(type, props, PW_TYPE_INTERFACE_Device, "Audio/Device"))
        connection->addDevice(id);
    else if (type != nullptr && std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && props != nullptr)
        connection->addMetadata(id, props);
}

// Creates the entry from what the registry announces. Card, formats and volume are not among these
// properties and follow through onNodeInfo() and onNodeParam().
void PipeWireConnection::addSink(uint32_t id, const spa_dict* props) {
    auto entry = std::make_unique<NodeEntry>();
    entry->owner = this;
    entry->sink.globalId = id;
    entry->sink.name = lookup(props, PW_KEY_NODE_NAME);
    entry->sink.description = lookup(props, PW_KEY_NODE_DESCRIPTION);
    if (entry->sink.description.empty())
        entry->sink.description = entry->sink.name;
    entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    // Without a proxy there would be no formats or volume, so the sink is left out altogether.
    if (entry->proxy == nullptr)
        return;
    static constexpr pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = onNodeInfo;
        events.param = onNodeParam;
        return events;
    }();
    // The raw pointer stays valid after the move below, since only the ownership changes hands.
    pw_node_add_listener(reinterpret_cast<pw_node*>(entry->proxy), &entry->listener, &nodeEvents, entry.get());
    nodes_[id] = std::move(entry);
}

void PipeWireConnection::addPeer(uint32_t id, const spa_dict* props) {
    auto entry = std::make_unique<PeerEntry>();
    entry->owner = this;
    if (props != nullptr) {
        entry->name = lookup(props, PW_KEY_NODE_NAME);
        entry->application = lookup(props, PW_KEY_APP_NAME);
    }
    // A playback stream says what it plays, and where it wants to go, only in its info.
    const std::string mediaClass = props != nullptr ? lookup(props, PW_KEY_MEDIA_CLASS) : "";
    entry->midi = mediaClass == "Stream/Output/Midi";
    // Audio is matched by prefix, so more specific classes below it are bound as well; MIDI has to
    // match exactly.
    if (mediaClass.rfind("Stream/Output/Audio", 0) == 0 || entry->midi) {
        entry->proxy =
            static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (entry->proxy != nullptr) {
            static constexpr pw_node_events peerEvents = [] {
                pw_node_events events{};
                events.version = PW_VERSION_NODE_EVENTS;
                events.info = onPeerInfo;
                return events;
            }();
            pw_node_add_listener(reinterpret_cast<pw_node*>(entry->proxy), &entry->listener, &peerEvents,
                                 entry.get());
        }
    }
    // Kept even if it was not bound or the bind failed, so that playingInto() can still name it by
    // the registry's properties.
    peers_[id] = std::move(entry);
}

void PipeWireConnection::onPeerInfo(void* data, const pw_node_info* info) {
    auto* entry = static_cast<PeerEntry*>(data);
    // Info also arrives for changes of state or ports alone; the properties are read only when
    // they are marked as changed.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || info->props == nullptr)
        return;
    // A key that is absent keeps its earlier value, so the names taken from the registry survive.
    if (const char* media = spa_dict_lookup(info->props, PW_KEY_MEDIA_NAME))
        entry->media = media;
    if (const char* application = spa_dict_lookup(info->props, PW_KEY_APP_NAME))
        entry->application = application;
    if (const char* target = spa_dict_lookup(info->props, PW_KEY_TARGET_OBJECT)) {
        entry->target = target;
        // The ports may have been announced before the target was known, in which case addPort()
        // could not link the stream yet.
        if (entry->midi)
            entry->owner->linkMidiStreams();
    }
}

void PipeWireConnection::addPort(uint32_t id, const spa_dict* props) {
    if (props == nullptr)
        return;
    const auto node = number(props, PW_KEY_NODE_ID);
    if (!node)
        return;
    ports_[id] = Port{*node, lookup(props, PW_KEY_PORT_DIRECTION), lookup(props, PW_KEY_AUDIO_CHANNEL)};
    // This may be the missing port of either side, the input's or a stream's. Without a MIDI
    // target the call returns at once.
    linkMidiStreams();
}

// Returns the first port that fits, or 0 for none; 0 is the core's own global id, so no port can
// have it. An empty channel fits any port. The caller must hold the loop's lock.
uint32_t PipeWireConnection::portOfLocked(uint32_t node, const char* direction, const std::string& channel) const {
    for (const auto& [id, port] : ports_) {
        if (port.node == node && port.direction == direction && (channel.empty() || port.channel == channel))
            return id;
    }
    return 0;
}

// The same search for callers that do not hold the lock yet.
uint32_t PipeWireConnection::portOf(uint32_t node, const char* direction, const std::string& channel) {
    Lock lock(loop_);
    return portOfLocked(node, direction, channel);
}

void PipeWireConnection::linkMidiStreamsTo(uint32_t node, std::vector<std::string> names) {
    Lock lock(loop_);
    // The previous links must be destroyed first, since the assignment below would drop their
    // proxies without releasing them.
    stopMidiLinksLocked();
    midiTarget_ = MidiTarget{node, std::move(names), {}};
    // Connects the streams that are already there; later ones are picked up from addPort() and
    // onPeerInfo().
    linkMidiStreams();
}

void PipeWireConnection::stopMidiLinks() {
    Lock lock(loop_);
    stopMidiLinksLocked();
}

void PipeWireConnection::stopMidiLinksLocked() {
    if (!midiTarget_)
        return;
    // The links were created without lingering, so the daemon removes each one along with its
    // proxy.
    for (auto& [stream, proxy] : midiTarget_->links)
        pw_proxy_destroy(proxy);
    midiTarget_.reset();
}

// Links each MIDI playback stream whose target is one of the names to the input's port. It needs
// both ports and the stream's target, which arrive in no fixed order, so it skips what is
// incomplete and is called again on each new piece. Runs under the loop's lock.
void PipeWireConnection::linkMidiStreams() {
    if (!midiTarget_ || core_ == nullptr)
        return;
    const uint32_t input = portOfLocked(midiTarget_->node, "in");
    if (input == 0)
        return;
    for (const auto& [id, peer] : peers_) {
        // A stream that already has a link is skipped, which makes repeated calls harmless.
        if (!peer->midi || midiTarget_->links.count(id) != 0)
            continue;
        const auto& names = midiTarget_->names;
        if (std::find(names.begin(), names.end(), peer->target) == names.end())
            continue;
        const uint32_t output = portOfLocked(id, "out");
        if (output == 0)
            continue;
        // The properties take C strings, so the numbers are held in named strings that live until
        // the call has copied them.
        const std::string values[] = {std::to_string(id), std::to_string(output), std::to_string(midiTarget_->node),
                                      std::to_string(input)};
        pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, values[0].c_str(), PW_KEY_LINK_OUTPUT_PORT,
                                                 values[1].c_str(), PW_KEY_LINK_INPUT_NODE, values[2].c_str(),
                                                 PW_KEY_LINK_INPUT_PORT, values[3].c_str(),
                                                 // Gone with the input or this process.
                                                 PW_KEY_OBJECT_LINGER, "false", nullptr);
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link,
                                                                  PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (proxy != nullptr)
            midiTarget_->links[id] = proxy;
    }
}

void PipeWireConnection::addLink(uint32_t id, const spa_dict* props) {
    if (props == nullptr)
        return;
    const auto output = number(props, PW_KEY_LINK_OUTPUT_NODE);
    const auto input = number(props, PW_KEY_LINK_INPUT_NODE);
    // Both ends are needed to tell who plays into what, so a link with a missing or malformed id
    // is not recorded.
    if (output && input)
        links_[id] = Link{*output, *input};
}

// Form and routes follow through the two callbacks. If the card cannot be bound, its sinks still
// get a form from their own properties.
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

// Completes a copy of the sink with its form, from the most specific source to the least: active
// route, node, card. It is worked out on each query, so a switch from speakers to headphones shows
// up without touching the sink's entry.
PipeWireConnection::Sink PipeWireConnection::described(const NodeEntry& node) const {
    Sink sink = node.sink;
    const auto card = node.card ? devices_.find(*node.card) : devices_.end();
    if (card != devices_.end() && node.cardDevice) {
        for (const SinkRoute& route : card->second->routes) {
            // A card can have several active routes. For a sink on card device 1, an output route
            // of device 4 or an input route says nothing about it.
            if (route.output && route.device == *node.cardDevice)
                sink.form = route.form;
        }
    }
    // Also reached when a route matched but its form is unknown.
    if (sink.form == OutputForm::unknown)
        sink.form = node.ownForm;
    if (sink.form == OutputForm::unknown && card != devices_.end())
        sink.form = card->second->ownForm;
    return sink;
}

void PipeWireConnection::addMetadata(uint32_t id, const spa_dict* props) {
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    // The daemon has other metadata objects, such as "settings"; the default sink is published
    // only in this one.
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

// The daemon gives just an id, not its type, so every map is tried; erasing an id that a map lacks
// does nothing.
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
    if (const auto peer = connection->peers_.find(id); peer != connection->peers_.end()) {
        if (peer->second->proxy != nullptr) {
            spa_hook_remove(&peer->second->listener);
            pw_proxy_destroy(peer->second->proxy);
        }
        connection->peers_.erase(peer);
    }
    connection->links_.erase(id);
    connection->ports_.erase(id);
    if (connection->midiTarget_) {
        // The removed id is compared with the streams' ids. Dropping the entry also allows a later
        // stream with the same id to be linked again.
        if (const auto link = connection->midiTarget_->links.find(id); link != connection->midiTarget_->links.end()) {
            pw_proxy_destroy(link->second);
            connection->midiTarget_->links.erase(link);
        }
    }
    if (const auto entry = connection->metadata_.find(id); entry != connection->metadata_.end()) {
        spa_hook_remove(&entry->second->listener);
        pw_proxy_destroy(entry->second->proxy);
        connection->metadata_.erase(entry);
        // The default was known only through this object, so it is unknown until another one is
        // bound and reports it.
        connection->defaultSink_.reset();
    }
}

void PipeWireConnection::onNodeInfo(void* data, const pw_node_info* info) {
    auto* entry = static_cast<NodeEntry*>(data);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
        if (const char* description = spa_dict_lookup(info->props, PW_KEY_NODE_DESCRIPTION))
            entry->sink.description = description;
        // Unlike the description, these are replaced even when the key is missing: the sink then
        // belongs to no card, and described() uses no routes.
        entry->card = number(info->props, PW_KEY_DEVICE_ID);
        entry->cardDevice = number(info->props, "card.profile.device");
        entry->ownForm = formOf(info->props);
    }
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) == 0)
        return;
    auto* node = reinterpret_cast<pw_node*>(entry->proxy);
    // The first info reports all parameters as new, so this also makes the initial requests. Later
    // ones ask only for what has changed, for example the volume after a move of the desktop's
    // slider.
    enumChanged(info->params, info->n_params, entry->paramFlags, {SPA_PARAM_EnumFormat, SPA_PARAM_Props},
                [&](uint32_t id) {
                    // The results carry the number the request returns.
                    const int seq = pw_node_enum_params(node, 0, id, 0, UINT32_MAX, nullptr);
                    if (id == SPA_PARAM_EnumFormat) {
                        // Formats arrive in several results that are collected one after another,
                        // so the old ones are removed first. The volume keeps its last value until
                        // the new one arrives.
                        entry->sink.formats = {};
                        entry->formatSeq = seq;
                    } else {
                        entry->propsSeq = seq;
                    }
                });
}

void PipeWireConnection::onNodeParam(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* entry = static_cast<NodeEntry*>(data);
    // If formats were requested as number 12 and again as 15, results numbered 12 are dropped, so
    // two generations of formats never mix.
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
    // Routes are the only card parameter needed. The new number makes onDeviceParam() ignore
    // results of earlier requests.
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
        // With request 9 the first result clears the list and notes 9; further results of 9 find
        // that note and are added to it.
        entry->routes.clear();
        entry->routesFilledBy = seq;
    }
    if (const auto route = readRoute(param))
        entry->routes.push_back(*route);
}

int PipeWireConnection::onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                           const char* value) {
    auto* entry = static_cast<MetadataEntry*>(data);
    auto* owner = entry->owner;
    if (key == nullptr) {
        // Everything was cleared.
        owner->defaultSink_.reset();
    } else if (subject == PW_ID_CORE && std::strcmp(key, "default.audio.sink") == 0) {
        // The value is a small JSON object that contains the sink's name, not the bare name.
        owner->defaultSink_ = metadataName(value);
    } else if (value != nullptr && (std::strcmp(key, "target.object") == 0 || std::strcmp(key, "target.node") == 0) &&
               std::find(owner->ownNodes_.begin(), owner->ownNodes_.end(), subject) != owner->ownNodes_.end()) {
        // A move of the line from outside (pw-metadata, a mixer): the line
        // stays on its output, and the session manager would store the
        // target as this program's choice for next time; it is taken back.
        pw_metadata_set_property(reinterpret_cast<pw_metadata*>(entry->proxy), subject, key, nullptr, nullptr);
    }
    return 0;
}
