// The process's one connection to the PipeWire daemon: a thread loop, the
// core, and what the registry says about the audio sinks, their cards and the
// "default" metadata. The audio devices, the line's stream and the MIDI port
// all use it.
//
// Everything PipeWire calls back runs on the loop's thread with the loop
// locked; every query here takes the same lock, so the tables below need no
// other. The line's real-time processing runs on PipeWire's data thread and
// never touches this object.
#pragma once

#include "PipeWireFormats.h"
#include "PlatformTypes.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
    // while anyone holds it. Null, with the cause in `status`, when no daemon
    // answers. A connection whose daemon has gone is replaced by a new one.
    static std::shared_ptr<PipeWireConnection> shared(OSStatus* status = nullptr);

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

    // The scheduling group of the process's nodes: the line's stream and the MIDI port.
    static constexpr const char* kNodeGroup = "kelvane-midi";

    // How long any wait for the daemon may take.
    static constexpr std::chrono::milliseconds kAnswerLimit{1500};

private:
    struct NodeEntry;
    struct DeviceEntry;
    struct MetadataEntry;

    PipeWireConnection() = default;
    OSStatus open();

    static void onCoreDone(void* self, uint32_t id, int seq);
    static void onCoreError(void* self, uint32_t id, int seq, int res, const char* message);
    static void onGlobal(void* self, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* self, uint32_t id);
    static void onNodeInfo(void* entry, const pw_node_info* info);
    static void onNodeParam(void* entry, int seq, uint32_t id, uint32_t index, uint32_t next, const spa_pod* param);
    static void onDeviceInfo(void* entry, const pw_device_info* info);
    static void onDeviceParam(void* entry, int seq, uint32_t id, uint32_t index, uint32_t next,
                              const spa_pod* param);
    static int onMetadataProperty(void* entry, uint32_t subject, const char* key, const char* type,
                                  const char* value);

    void addSink(uint32_t id, const spa_dict* props);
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
    std::optional<std::string> defaultSink_;
};
