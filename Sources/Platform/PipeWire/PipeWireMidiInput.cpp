#include "PipeWireMidiInput.h"

#include <spa/control/control.h>
#include <spa/node/io.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

PipeWireMidiInput::PipeWireMidiInput(std::shared_ptr<PipeWireConnection> connection, MidiReceiver receiver)
    : connection_(std::move(connection)), pump_(std::move(receiver)) {}

MidiBackend::Opened PipeWireMidiInput::open(std::shared_ptr<PipeWireConnection> connection, const std::string& client,
                                            const std::string& port, MidiReceiver receiver) {
    const auto failed = [](int error) {
        return MidiBackend::Opened{nullptr, errnoError("Create virtual MIDI destination", error)};
    };
    if (!connection || !connection->alive())
        return failed(ENODEV);
    std::unique_ptr<PipeWireMidiInput> self(new PipeWireMidiInput(connection, std::move(receiver)));

    PipeWireConnection::Lock lock(connection->loop());
    static constexpr pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = onStateChanged;
        e.process = onProcess;
        return e;
    }();
    self->filter_ = pw_filter_new(connection->core(), client.c_str(),
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                    PW_KEY_MEDIA_CLASS, "Midi/Sink", PW_KEY_NODE_NAME, client.c_str(),
                                                    PW_KEY_NODE_DESCRIPTION, client.c_str(),
                                                    PW_KEY_NODE_GROUP, PipeWireConnection::kNodeGroup, nullptr));
    if (self->filter_ == nullptr)
        return failed(errno);
    pw_filter_add_listener(self->filter_, &self->listener_, &events, self.get());
    self->port_ = pw_filter_add_port(self->filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                     pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME,
                                                       port.c_str(), nullptr),
                                     nullptr, 0);
    if (self->port_ == nullptr)
        return failed(errno);
    if (const int result = pw_filter_connect(self->filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); result < 0)
        return failed(-result);
    // Published once the daemon has made the node and its port.
    if (!connection->roundTrip(PipeWireConnection::kAnswerLimit) || self->failed_.load())
        return failed(connection->alive() ? ETIMEDOUT : ECONNRESET);
    // The node's id is bound after the round trip's answer, not before it.
    for (auto waited = std::chrono::milliseconds(0);
         pw_filter_get_node_id(self->filter_) == SPA_ID_INVALID && waited < PipeWireConnection::kAnswerLimit &&
         connection->alive() && !self->failed_.load();
         waited += std::chrono::milliseconds(10)) {
        timespec deadline{};
        pw_thread_loop_get_time(connection->loop(), &deadline, 10 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(connection->loop(), &deadline);
    }
    if (const uint32_t node = pw_filter_get_node_id(self->filter_); node != SPA_ID_INVALID) {
        // pw-cat --midi --target "Kelvane MIDI". The loop's lock is held
        // already; the connection takes it again (it is recursive).
        connection->linkMidiStreamsTo(node, {client});
    }
    return {std::move(self), {}};
}

PipeWireMidiInput::~PipeWireMidiInput() {
    if (filter_ != nullptr) {
        connection_->stopMidiLinks();
        PipeWireConnection::Lock lock(connection_->loop());
        spa_hook_remove(&listener_);
        // Waits for the data thread: the port is not read once this returns.
        pw_filter_destroy(filter_);
    }
    // The pump stops after the port: nothing is queued any longer.
}

void PipeWireMidiInput::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)
        static_cast<PipeWireMidiInput*>(data)->failed_.store(true, std::memory_order_release);
}

void PipeWireMidiInput::onProcess(void* data, spa_io_position* position) {
    static_cast<PipeWireMidiInput*>(data)->process(position);
}

// Real-time thread.
void PipeWireMidiInput::process(const spa_io_position* position) noexcept {
    pw_buffer* buffer = pw_filter_dequeue_buffer(port_);
    if (buffer == nullptr)
        return;
    spa_buffer* spa = buffer->buffer;
    if (position != nullptr && spa->n_datas > 0 && spa->datas[0].data != nullptr) {
        const spa_data& d = spa->datas[0];
        const spa_io_clock& clock = position->clock;
        const uint32_t rate = clock.rate.num == 1 ? clock.rate.denom : 0;
        const auto* pod = static_cast<const spa_pod*>(
            spa_pod_from_data(d.data, d.maxsize, d.chunk->offset, d.chunk->size));
        if (rate != 0 && pod != nullptr && spa_pod_is_sequence(pod)) {
            const double nsPerFrame = 1e9 / static_cast<double>(rate);
            const auto* sequence = reinterpret_cast<const spa_pod_sequence*>(pod);
            const spa_pod_control* control = nullptr;
            SPA_POD_SEQUENCE_FOREACH(sequence, control) {
                if (control->type != SPA_CONTROL_Midi)
                    continue;
                // The event's frame one cycle later, so every byte keeps its
                // place in the cycle; half a frame early, so that rounding
                // below half a frame cannot push it to the next sample.
                const uint64_t time = clock.nsec +
                                      static_cast<uint64_t>(static_cast<double>(control->offset + clock.duration) *
                                                            nsPerFrame) -
                                      static_cast<uint64_t>(nsPerFrame / 2.0);
                const auto* bytes = static_cast<const uint8_t*>(SPA_POD_BODY_CONST(&control->value));
                pump_.push(time, bytes, SPA_POD_BODY_SIZE(&control->value));
            }
            pump_.wake();
        }
    }
    pw_filter_queue_buffer(port_, buffer);
}

