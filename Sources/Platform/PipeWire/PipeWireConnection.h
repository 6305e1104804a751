// The process's one connection to the PipeWire daemon: a thread loop, the
// core, and what the registry says about the audio sinks, their cards, the
// "default" metadata, the other programs' playback streams and the links into
// the sinks. The outputs, the line's stream and the MIDI port all use it.
//
// Everything PipeWire calls back runs on the loop's thread with the loop
// locked; every query here takes the same lock, so the tables below need no
// other. The line's real-time processing runs on PipeWire's data thread and
// never touches this object.
#pragma once

#include "PipeWireFormats.h"
#include "SharedConnection.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

class PipeWireConnection {
public:
    // What the desktop shows of one Audio/Sink node.
    struct Sink {
        uint32_t globalId = 0;
        std::string name;         // node.name: unique, what streams target
        std::string description;  // node.description: the name the desktop shows
        SinkFormats formats;      // from the node's EnumFormat parameters
        SinkVolume volume;        // from the node's Props
        // The active route of the sink's card, else the node's or the card's form factor or icon.
        OutputForm form = OutputForm::unknown;
    };

    // The connection to the running daemon, made on first use and shared
    // while anyone holds it. Null, with the cause in `error`, when no daemon
    // answers. A connection whose daemon has gone is replaced by a new one.
    static std::shared_ptr<PipeWireConnection> shared(std::error_code& error);

    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // False once the daemon has gone or reported the connection broken.
    bool alive() const { return !lost_.load(std::memory_order_acquire); }
    // A number no other connection of this process has had: device ids are
    // only valid within one connection.
    uint64_t generation() const { return generation_; }

    std::vector<Sink> sinks();
    std::optional<Sink> sink(uint32_t globalId);
    // The node.name the "default" metadata names as the audio sink.
    std::optional<std::string> defaultSinkName();
    // The nodes that play into the sink now, each once, but for this
    // process's own lines: its application.name (else its node.name) and media.name.
    std::vector<OtherStream> playingInto(uint32_t sinkId);
    // A node of this process's own, which playingInto leaves out.
    void addOwnNode(uint32_t node);
    void removeOwnNode(uint32_t node);
    // Whether a link goes from `node` into `sinkId`.
    bool linked(uint32_t node, uint32_t sinkId);

    // Links every MIDI playback stream whose target.object is one of `names`
    // (pw-cat --midi --target ...) to the input port of `node`, as such
    // streams appear, until stopMidiLinks(). The session manager does not
    // link MIDI streams; only those that ask for this node by name are linked.
    void linkMidiStreamsTo(uint32_t node, std::vector<std::string> names);
    void stopMidiLinks();
    // The global id of the first port of `node` in `direction` ("in",
    // "out"), of the audio channel `channel` ("FL") unless empty; 0 when none.
    uint32_t portOf(uint32_t node, const char* direction, const std::string& channel = {});

    // The loop that streams and filters of this connection run their events on.
    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

    // Holds the loop's lock for a scope. Never taken on the loop's own thread
    // by a caller that then waits for the loop.
    class Lock {
    public:
        explicit Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    // With the lock held: waits until the daemon has answered everything asked
    // so far, at most `limit`. False when it did not answer in time.
    bool roundTrip(std::chrono::milliseconds limit);

    // How long any wait for the daemon may take.
    static constexpr std::chrono::milliseconds kAnswerLimit{1500};

private:
    struct NodeEntry;
    struct DeviceEntry;
    struct MetadataEntry;
    struct PeerEntry;
    struct Link {
        uint32_t outputNode = 0;
        uint32_t inputNode = 0;
    };
    struct Port {
        uint32_t node = 0;
        std::string direction;
        std::string channel;  // audio.channel
    };
    // The MIDI input that streams asking for it are linked to.
    struct MidiTarget {
        uint32_t node = 0;
        std::vector<std::string> names;
        std::map<uint32_t, pw_proxy*> links;  // by the stream's node id
    };

    PipeWireConnection() = default;
    static std::shared_ptr<PipeWireConnection> connect(std::error_code& error);
    std::error_code open();

    static void onCoreDone(void* self, uint32_t id, int seq);
    static void onCoreError(void* self, uint32_t id, int seq, int res, const char* message);
    static void onGlobal(void* self, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* self, uint32_t id);
    static void onNodeInfo(void* entry, const pw_node_info* info);
    static void onPeerInfo(void* entry, const pw_node_info* info);
    static void onNodeParam(void* entry, int seq, uint32_t id, uint32_t index, uint32_t next, const spa_pod* param);
    static void onDeviceInfo(void* entry, const pw_device_info* info);
    static void onDeviceParam(void* entry, int seq, uint32_t id, uint32_t index, uint32_t next,
                              const spa_pod* param);
    static int onMetadataProperty(void* entry, uint32_t subject, const char* key, const char* type,
                                  const char* value);

    void addSink(uint32_t id, const spa_dict* props);
    void addPeer(uint32_t id, const spa_dict* props);
    void addLink(uint32_t id, const spa_dict* props);
    void addPort(uint32_t id, const spa_dict* props);
    // With the lock held: links the streams that ask for the MIDI target and are not linked yet.
    void linkMidiStreams();
    void stopMidiLinksLocked();
    uint32_t portOfLocked(uint32_t node, const char* direction, const std::string& channel = {}) const;
    void addDevice(uint32_t id);
    // With the lock held: the node's sink with its form as the card says it now.
    Sink described(const NodeEntry& node) const;
    void addMetadata(uint32_t id, const spa_dict* props);
    void markLost();

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    int pendingSeq_ = -1;
    bool answered_ = false;
    std::atomic<bool> lost_{false};
    uint64_t generation_ = 0;

    std::map<uint32_t, std::unique_ptr<NodeEntry>> nodes_;
    std::map<uint32_t, std::unique_ptr<DeviceEntry>> devices_;
    std::map<uint32_t, std::unique_ptr<MetadataEntry>> metadata_;
    // Every other node that can feed a sink, and every link, by global id.
    std::map<uint32_t, std::unique_ptr<PeerEntry>> peers_;
    std::map<uint32_t, Link> links_;
    std::map<uint32_t, Port> ports_;
    std::vector<uint32_t> ownNodes_;
    std::optional<MidiTarget> midiTarget_;
    std::optional<std::string> defaultSink_;
};
