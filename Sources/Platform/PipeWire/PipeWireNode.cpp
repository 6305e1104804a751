/*
 * Puts a filter node with two audio outputs and an optional MIDI input into the PipeWire graph and
 * runs its cycles. shared() makes and connects the node; control calls then change it under the
 * connection's loop lock, while process() on the data thread sees the changes through the render
 * slot and atomics. A cycle dequeues the MIDI buffer, lets an attached renderer draw, passes
 * events that no renderer took to the pump, and queues the buffer back. When a line or port is
 * withdrawn, the data thread lets go of it before its PipeWire objects are destroyed.
 */
#include "PipeWireNode.h"

#include "HostClock.h"

#include <spa/control/control.h>
#include <spa/node/io.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace {

std::error_code errorOf(int error) {
    return std::error_code(error, std::generic_category());
}

// The MIDI of the port's buffer for this cycle, read in place.
class PipeWireCycleMidi final : public CycleMidi {
public:
    // A null sequence stands for a cycle without MIDI: next() then returns false at once.
    explicit PipeWireCycleMidi(const spa_pod_sequence* sequence) : sequence_(sequence) {
        if (sequence_ != nullptr)
            control_ = spa_pod_control_first(&sequence_->body);
    }

    // Data thread.
    bool next(CycleEvent& event) noexcept override {
        if (sequence_ == nullptr)
            return false;
        // The bounds test comes before the control is read, because the iterator may already stand
        // past the last control, as it does at once in an empty sequence.
        while (spa_pod_control_is_inside(&sequence_->body, SPA_POD_BODY_SIZE(sequence_), control_)) {
            const spa_pod_control* control = control_;
            // Advanced before the type test, so that a skipped control cannot hold the loop in
            // place.
            control_ = spa_pod_control_next(control_);
            if (control->type != SPA_CONTROL_Midi)
                continue;
            // The event's bytes are not copied: they point into the port's buffer and hold only
            // until process() queues that buffer back.
            event = CycleEvent{control->offset, static_cast<const uint8_t*>(SPA_POD_BODY_CONST(&control->value)),
                               SPA_POD_BODY_SIZE(&control->value)};
            return true;
        }
        return false;
    }

private:
    const spa_pod_sequence* sequence_;
    const spa_pod_control* control_ = nullptr;
};

// The sequence a MIDI port's buffer holds this cycle; null when none.
const spa_pod_sequence* sequenceOf(pw_buffer* buffer) {
    if (buffer == nullptr || buffer->buffer->n_datas == 0 || buffer->buffer->datas[0].data == nullptr)
        return nullptr;
    const spa_data& d = buffer->buffer->datas[0];
    // The chunk's offset and size are checked against the mapped size here; a chunk that does not
    // fit gives null, which counts as no MIDI.
    const auto* pod = static_cast<const spa_pod*>(spa_pod_from_data(d.data, d.maxsize, d.chunk->offset, d.chunk->size));
    return pod != nullptr && spa_pod_is_sequence(pod) ? reinterpret_cast<const spa_pod_sequence*>(pod) : nullptr;
}

}  // namespace

std::shared_ptr<PipeWireNode> PipeWireNode::shared(const std::shared_ptr<PipeWireConnection>& connection,
                                                   std::error_code& error) {
    // The mutex stays held through connect(), so two callers at once get one node instead of
    // registering two.
    static std::mutex mutex;
    static std::map<uint64_t, std::weak_ptr<PipeWireNode>> nodes;
    std::lock_guard lock(mutex);
    if (!connection || !connection->alive()) {
        error = errorOf(ENODEV);
        return nullptr;
    }
    // A node that has failed is passed over even while someone still holds it, and a fresh one
    // takes its place in the map; the old holders keep the failed one.
    if (auto node = nodes[connection->generation()].lock(); node && node->alive())
        return node;
    std::shared_ptr<PipeWireNode> node(new PipeWireNode(connection));
    error = node->connect();
    if (error)
        return nullptr;
    // Entries of connections long gone go as new ones come.
    std::erase_if(nodes, [](const auto& entry) { return entry.second.expired(); });
    // Stored as a weak pointer, so the map does not keep the node in the graph after its last
    // holder has gone.
    nodes[connection->generation()] = node;
    return node;
}

PipeWireNode::PipeWireNode(std::shared_ptr<PipeWireConnection> connection) : connection_(std::move(connection)) {}

std::error_code PipeWireNode::connect() {
    PipeWireConnection::Lock lock(connection_->loop());
    // Static because the listener keeps a pointer to this table for as long as it is registered.
    static constexpr pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = onStateChanged;
        e.process = onProcess;
        return e;
    }();
    // Not a stream: the session manager leaves it alone (no links, no move, no volume).
    filter_ = pw_filter_new(connection_->core(), kName,
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Playback",
                                              PW_KEY_MEDIA_CLASS, "Midi/Sink", PW_KEY_NODE_NAME, kName,
                                              PW_KEY_NODE_DESCRIPTION, kName, PW_KEY_NODE_AUTOCONNECT, "false",
                                              nullptr));
    if (filter_ == nullptr)
        return errorOf(errno);
    pw_filter_add_listener(filter_, &listener_, &events, this);
    for (auto [port, name, channel] : {std::tuple{&left_, "Left", "FL"}, std::tuple{&right_, "Right", "FR"}}) {
        *port = pw_filter_add_port(filter_, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                   pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                     name, PW_KEY_AUDIO_CHANNEL, channel, nullptr),
                                   nullptr, 0);
        if (*port == nullptr)
            return errorOf(errno);
    }
    // With the real-time flag the process callback runs directly on the data thread. It may start
    // before connect() returns; until a renderer is installed it only writes silence.
    if (const int result = pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); result < 0)
        return errorOf(-result);
    if (!connection_->roundTrip(PipeWireConnection::kAnswerLimit) || failed_.load())
        return errorOf(connection_->alive() ? ETIMEDOUT : ECONNRESET);
    // The node's id is bound after the round trip's answer, not before it.
    const uint64_t deadline =
        monotonicNanoseconds() + static_cast<uint64_t>(PipeWireConnection::kAnswerLimit.count()) * 1'000'000;
    // The timed wait gives up the loop lock, so the loop's thread can take in the daemon's answer.
    // Slices of 10 ms keep the deadline and both failure tests current even when no signal comes.
    while (pw_filter_get_node_id(filter_) == SPA_ID_INVALID && monotonicNanoseconds() < deadline &&
           connection_->alive() && !failed_.load()) {
        timespec until{};
        pw_thread_loop_get_time(connection_->loop(), &until, 10 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(connection_->loop(), &until);
    }
    const uint32_t id = pw_filter_get_node_id(filter_);
    if (id == SPA_ID_INVALID)
        return errorOf(ETIMEDOUT);
    // Stored only after success, so the destructor can tell by an id of 0 that the node was never
    // added to the connection's own nodes.
    id_.store(id);
    connection_->addOwnNode(id);
    return {};
}

PipeWireNode::~PipeWireNode() {
    if (filter_ == nullptr)
        return;
    PipeWireConnection::Lock lock(connection_->loop());
    for (pw_proxy* link : links_)
        pw_proxy_destroy(link);
    links_.clear();
    // Removed before the filter is destroyed, so that state changes during the teardown do not
    // reach onStateChanged.
    spa_hook_remove(&listener_);
    // Waits for the data thread: no process callback runs once this returns.
    pw_filter_destroy(filter_);
    if (const uint32_t id = id_.load(); id != 0)
        connection_->removeOwnNode(id);
}

// Asks the connection again after each wait, for kAnswerLimit at most; 0 means the time ran out or
// the node died. The lookup comes before the deadline test, so a port that appears during the last
// wait is still found.
uint32_t PipeWireNode::waitForPort(const char* direction, const std::string& channel) {
    const uint64_t deadline =
        monotonicNanoseconds() + static_cast<uint64_t>(PipeWireConnection::kAnswerLimit.count()) * 1'000'000;
    for (;;) {
        if (const uint32_t port = connection_->portOf(id_.load(), direction, channel); port != 0)
            return port;
        if (monotonicNanoseconds() >= deadline || !alive())
            return 0;
        timespec until{};
        pw_thread_loop_get_time(connection_->loop(), &until, 10 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(connection_->loop(), &until);
    }
}

std::error_code PipeWireNode::addMidiPort(const std::string& name, MidiPump& pump) {
    PipeWireConnection::Lock lock(connection_->loop());
    if (ownedMidi_.port != nullptr)
        return errorOf(EBUSY);
    if (!alive())
        return errorOf(ENODEV);
    void* port = pw_filter_add_port(filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                    pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME,
                                                      name.c_str(), nullptr),
                                    nullptr, 0);
    if (port == nullptr)
        return errorOf(errno);
    // Filled in before its address is published, so a cycle that sees the pointer also sees the
    // port and the pump.
    ownedMidi_ = MidiInput{port, &pump};
    midi_.store(&ownedMidi_);
    // Published once the daemon has made it.
    if (waitForPort("in", {}) == 0)
        return errorOf(alive() ? ETIMEDOUT : ECONNRESET);
    return {};
}

void PipeWireNode::removeMidiPort() {
    if (ownedMidi_.port == nullptr)
        return;
    // The order matters: new cycles find no port, then a cycle that had already loaded the pointer
    // is waited out, and only then are the port and the struct it reads taken away.
    midi_.store(nullptr);
    slot_.waitForQuietCycle();
    PipeWireConnection::Lock lock(connection_->loop());
    pw_filter_remove_port(ownedMidi_.port);
    ownedMidi_ = MidiInput{nullptr, nullptr};
}

void PipeWireNode::setRequest(const char* rate, const char* latency) {
    // With the loop locked. Absent values take the request back: the graph
    // returns to its own rate once nothing else asks for this one.
    const std::string forceRate = rate != nullptr ? rate : "0";
    const std::string nodeRate = rate != nullptr ? std::string("1/") + rate : std::string();
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_FORCE_RATE, forceRate.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_RATE, rate != nullptr ? nodeRate.c_str() : nullptr),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency),
    };
    // A null value deletes its property. A request for 48000 sends the rate as "1/48000"; taking
    // it back sends a forced rate of "0" and deletes the other two.
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    pw_filter_update_properties(filter_, nullptr, &dict);
}

PlatformError PipeWireNode::attachLine(const RenderCallback* renderer, uint32_t sinkId, uint32_t rate) {
    PipeWireConnection::Lock lock(connection_->loop());
    if (!alive())
        return errnoError("Open audio output", ENODEV);
    const std::string rateText = std::to_string(rate);
    // Scales the cycle with the rate so that it lasts about as long at each: 1024 frames at 96000,
    // 512 at 48000, 470 at 44100 (470.4 cut off). Below 6000 the floor of 64 frames applies.
    const uint32_t quantum = std::max<uint32_t>(64, static_cast<uint32_t>(uint64_t{kQuantumAt96k} * rate / 96000));
    quantum_.store(quantum, std::memory_order_relaxed);
    graphRate_.store(0, std::memory_order_relaxed);
    // Set before the renderer is installed, because process() draws only when the graph's rate
    // equals this one.
    lineRate_.store(rate, std::memory_order_relaxed);
    lastCycleNs_.store(0, std::memory_order_relaxed);
    // The graph runs at the line's rate while the node asks for it, and goes
    // back by itself when it no longer does, however the process ends.
    setRequest(rateText.c_str(), (std::to_string(quantum) + "/" + rateText).c_str());
    // The chosen sink and no other, linked here: if it goes, the links go
    // with it instead of the pulses moving to the speakers.
    const uint32_t ours[2] = {waitForPort("out", "FL"), waitForPort("out", "FR")};
    // Looked up once without waiting, unlike the node's own ports; a sink without both an FL and
    // an FR input is refused.
    const uint32_t theirs[2] = {connection_->portOf(sinkId, "in", "FL"), connection_->portOf(sinkId, "in", "FR")};
    if (ours[0] == 0 || ours[1] == 0 || theirs[0] == 0 || theirs[1] == 0) {
        setRequest(nullptr, nullptr);
        return errnoError("Connect to the output's ports", ENODEV);
    }
    const std::string node = std::to_string(id_.load());
    const std::string sink = std::to_string(sinkId);
    for (int c = 0; c < 2; ++c) {
        const std::string output = std::to_string(ours[c]);
        const std::string input = std::to_string(theirs[c]);
        pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, node.c_str(), PW_KEY_LINK_OUTPUT_PORT,
                                                 output.c_str(), PW_KEY_LINK_INPUT_NODE, sink.c_str(),
                                                 PW_KEY_LINK_INPUT_PORT, input.c_str(), PW_KEY_OBJECT_LINGER, "false",
                                                 nullptr);
        // A non-null proxy means the request was sent, not that the daemon has made the link. The
        // proxy is kept because destroying it is how the link is taken down.
        auto* link = static_cast<pw_proxy*>(pw_core_create_object(connection_->core(), "link-factory",
                                                                  PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                                                  &props->dict, 0));
        pw_properties_free(props);
        if (link != nullptr)
            links_.push_back(link);
    }
    // The renderer goes in last, and only when both links were requested; a failure at either step
    // undoes the links and the rate request.
    if (links_.size() != 2 || !slot_.install(renderer)) {
        for (pw_proxy* link : links_)
            pw_proxy_destroy(link);
        links_.clear();
        setRequest(nullptr, nullptr);
        return errnoError("Install renderer", EBUSY);
    }
    return {};
}

void PipeWireNode::detachLine() {
    // Removed before the loop is locked, so waiting out a drawing cycle does not hold up the
    // loop's thread, and no cycle draws while the links go.
    if (const RenderCallback* renderer = slot_.renderer())
        slot_.remove(renderer);
    PipeWireConnection::Lock lock(connection_->loop());
    for (pw_proxy* link : links_)
        pw_proxy_destroy(link);
    links_.clear();
    setRequest(nullptr, nullptr);
}

void PipeWireNode::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* self = static_cast<PipeWireNode*>(data);
    // The flag is not cleared again: a failed node stays dead, and shared() makes another.
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)
        self->failed_.store(true, std::memory_order_release);
    // Wakes the waits in connect() and waitForPort(), which then test the new state without
    // sitting out their slice.
    pw_thread_loop_signal(self->connection_->loop(), false);
}

void PipeWireNode::onProcess(void* data, spa_io_position* position) {
    static_cast<PipeWireNode*>(data)->process(position);
}

// Data thread.
void PipeWireNode::process(spa_io_position* position) noexcept {
    // Entered before the port and the renderer are loaded and left after their last use, so that a
    // control thread waiting for a quiet cycle can rely on it. For that reason no path returns
    // early in between.
    slot_.enter();
    const MidiInput* midi = midi_.load();
    pw_buffer* midiBuffer = midi != nullptr ? pw_filter_dequeue_buffer(midi->port) : nullptr;
    const spa_pod_sequence* sequence = sequenceOf(midiBuffer);
    const RenderCallback* renderer = slot_.renderer();
    bool midiTaken = false;
    if (position != nullptr) {
        const spa_io_clock& clock = position->clock;
        const auto frames = static_cast<uint32_t>(clock.duration);
        // The graph gives its rate as a fraction, 1/48000 for 48000 Hz. Another numerator yields
        // 0, which matches no real line rate and so leads to silence.
        const uint32_t rate = clock.rate.num == 1 ? clock.rate.denom : 0;
        auto* left = static_cast<float*>(pw_filter_get_dsp_buffer(left_, frames));
        auto* right = static_cast<float*>(pw_filter_get_dsp_buffer(right_, frames));
        if (renderer != nullptr && left != nullptr && right != nullptr && frames > 0) {
            graphRate_.store(rate, std::memory_order_relaxed);
            quantum_.store(frames, std::memory_order_relaxed);
            // Positions are compared only at an unchanged rate and cycle length, so a switch of
            // either is not counted as missed cycles.
            const bool sameClock = havePrevious_ && rate == previousRate_ && clock.duration == previousDuration_;
            // With a previous cycle of 1024 frames at position 10240, 11264 is expected. Position
            // 13312 leaves a gap of 2048 frames, counted as 2 missed cycles; a partial gap is
            // rounded up.
            const uint64_t expected = previousPosition_ + previousDuration_;
            // Cycles the graph ran while this thread could not: the position
            // moved on by whole quanta. A late callback may see a cycle twice;
            // only gaps count.
            if (sameClock && clock.position > expected)
                missed_.fetch_add((clock.position - expected + clock.duration - 1) / clock.duration,
                                  std::memory_order_relaxed);
            // A buffer that directly follows the previous cycle is timed on
            // from that cycle's start, so that its events keep their places
            // whatever the cycle's own time estimate did in between.
            uint64_t firstFrameNs = clock.nsec;
            // 1024 frames at 96000 put this buffer 10,666,666 ns after the previous cycle's time.
            if (havePrevious_ && clock.position == expected && previousRate_ != 0)
                firstFrameNs = previousNs_ + previousDuration_ * 1'000'000'000ull / previousRate_;
            havePrevious_ = true;
            previousPosition_ = clock.position;
            previousDuration_ = clock.duration;
            // Keeps the graph's own time, not the continued firstFrameNs, so the rounding and
            // drift of one step do not add up over many cycles.
            previousNs_ = clock.nsec;
            previousRate_ = rate;
            // At another rate than the line's the frames would play at the
            // wrong speed: the line stays silent until the device check stops it.
            if (rate == lineRate_.load(std::memory_order_relaxed)) {
                // A renderer that takes MIDI gets an event source even when the port holds
                // nothing, and that source is then empty; one that does not gets a null pointer.
                PipeWireCycleMidi events(renderer->takesMidi ? sequence : nullptr);
                midiTaken = renderer->takesMidi;
                slot_.render(LineCycle{firstFrameNs, frames, rate, left, right, midiTaken ? &events : nullptr});
            } else {
                std::memset(left, 0, sizeof(float) * frames);
                std::memset(right, 0, sizeof(float) * frames);
            }
            lastCycleNs_.store(monotonicNanoseconds(), std::memory_order_relaxed);
        } else {
            // Forgetting the previous cycle keeps a pause in drawing from being counted as missed,
            // and the next line starts on the graph's own time.
            havePrevious_ = false;
            if (left != nullptr)
                std::memset(left, 0, sizeof(float) * frames);
            if (right != nullptr)
                std::memset(right, 0, sizeof(float) * frames);
        }
        // Also reached when the line is silent for a wrong rate or takes no MIDI, so those events
        // still get to the receiver.
        if (!midiTaken && midi != nullptr && sequence != nullptr)
            passToPump(*midi, sequence, *position);
    }
    // Given back only now, because the renderer and the pump's loop read the events in place.
    if (midiBuffer != nullptr)
        pw_filter_queue_buffer(midi->port, midiBuffer);
    slot_.leave();
}

// Data thread: the events for the MIDI thread, each one cycle on from its frame.
void PipeWireNode::passToPump(const MidiInput& midi, const void* sequence, const spa_io_position& position) noexcept {
    const spa_io_clock& clock = position.clock;
    const uint32_t rate = clock.rate.num == 1 ? clock.rate.denom : 0;
    if (rate == 0)
        return;
    // At 48000 with 1024-frame cycles, an event at frame 100 is 1124 frames on, or 23,416,666 ns;
    // less the half frame of 10,416 ns it is stamped 23,406,250 ns after the cycle's start.
    const double nsPerFrame = 1e9 / static_cast<double>(rate);
    PipeWireCycleMidi events(static_cast<const spa_pod_sequence*>(sequence));
    CycleEvent event;
    while (events.next(event)) {
        // Half a frame early, so that rounding below half a frame cannot push it to the next sample.
        const uint64_t time = clock.nsec +
                              static_cast<uint64_t>(static_cast<double>(event.frame + clock.duration) * nsPerFrame) -
                              static_cast<uint64_t>(nsPerFrame / 2.0);
        midi.pump->push(time, event.data, event.size);
    }
    // One wake after the loop serves all of the cycle's events.
    midi.pump->wake();
}
