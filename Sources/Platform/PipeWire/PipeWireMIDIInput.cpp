/*
 * Receives MIDI through a PipeWire filter with one input port and hands it, with time stamps, to a
 * handler on a separate thread. On PipeWire's data thread, process stamps each event and pushes it
 * into a byte ring; on the reader thread, run sleeps on a semaphore, pops events and calls the
 * handler. The ring has one writer and one reader, so it needs no lock. open makes the semaphore,
 * the reader and then the filter; the destructor starts with the filter, so that nothing is pushed
 * once the reader has gone.
 */
#include "PipeWireMIDIInput.h"

#include "RealtimePriority.h"

#include <spa/control/control.h>
#include <spa/node/io.h>
#include <spa/pod/iter.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// Stands before each event's bytes in the ring. push and pop both count its sizeof, padding
// included: where that is 16, a three-byte note takes 19 bytes.
struct EventHeader {
    uint64_t time;
    uint32_t size;
};

}  // namespace

PipeWireMIDIInput::PipeWireMIDIInput(std::shared_ptr<PipeWireConnection> connection, MIDIService::ReadHandler handler)
    // Zero-filled, so every page is touched before the real-time side writes.
    : connection_(std::move(connection)), handler_(std::move(handler)), ring_(kRingBytes, 0) {
    spa_ringbuffer_init(&indices_);
}

// A failure returns null with a negative errno value in `status`; what was already built is undone
// by the destructor as `self` goes out of scope.
std::unique_ptr<PipeWireMIDIInput> PipeWireMIDIInput::open(std::shared_ptr<PipeWireConnection> connection,
                                                           const std::string& name, MIDIService::ReadHandler handler,
                                                           OSStatus& status) {
    if (!connection || !connection->alive()) {
        status = -ENODEV;
        return nullptr;
    }
    std::unique_ptr<PipeWireMIDIInput> self(new PipeWireMIDIInput(connection, std::move(handler)));
    if (sem_init(&self->ready_, 0, 0) != 0) {
        status = -errno;
        return nullptr;
    }
    self->semaphoreReady_ = true;
    // Started before the filter exists, so that the reader is there when the first cycle arrives;
    // it needs the semaphore initialised above.
    self->reader_ = std::thread([raw = self.get()] {
        realtime::joinBytePath();
        pthread_setname_np(pthread_self(), "Kelvane.midi");
        raw->run();
        realtime::leaveBytePath();
    });

    // Declared after `self`, so on an early return the lock is released before the destructor runs
    // and joins the reader.
    PipeWireConnection::Lock lock(connection->loop());
    // Static because the filter keeps a pointer to this table, not a copy.
    static constexpr pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = onStateChanged;
        e.process = onProcess;
        return e;
    }();
    self->filter_ = pw_filter_new(connection->core(), "Kelvane MIDI",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                    PW_KEY_MEDIA_CLASS, "Midi/Sink", PW_KEY_NODE_NAME, "Kelvane MIDI",
                                                    PW_KEY_NODE_DESCRIPTION, "Kelvane MIDI",
                                                    PW_KEY_NODE_GROUP, PipeWireConnection::kNodeGroup, nullptr));
    if (self->filter_ == nullptr) {
        status = -errno;
        return nullptr;
    }
    pw_filter_add_listener(self->filter_, &self->listener_, &events, self.get());
    self->port_ = pw_filter_add_port(self->filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                     pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME,
                                                       name.c_str(), nullptr),
                                     nullptr, 0);
    if (self->port_ == nullptr) {
        status = -errno;
        return nullptr;
    }
    if (const int result = pw_filter_connect(self->filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); result < 0) {
        status = result;
        return nullptr;
    }
    // Published once the daemon has made the node and its port.
    if (!connection->roundTrip(PipeWireConnection::kAnswerLimit) || self->failed_.load()) {
        status = connection->alive() ? -ETIMEDOUT : -ECONNRESET;
        return nullptr;
    }
    status = kNoErr;
    return self;
}

// Must not be called from the handler: that runs on the reader thread, which would then join
// itself.
PipeWireMIDIInput::~PipeWireMIDIInput() {
    if (filter_ != nullptr) {
        PipeWireConnection::Lock lock(connection_->loop());
        spa_hook_remove(&listener_);
        // Waits for the data thread: the port is not read once this returns.
        pw_filter_destroy(filter_);
    }
    if (reader_.joinable()) {
        // Set before the post, so the woken reader sees it. Events still in the ring are
        // discarded, not delivered.
        stopping_.store(true);
        sem_post(&ready_);
        reader_.join();
    }
    if (semaphoreReady_)
        sem_destroy(&ready_);
}

void PipeWireMIDIInput::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)
        static_cast<PipeWireMIDIInput*>(data)->failed_.store(true, std::memory_order_release);
}

void PipeWireMIDIInput::onProcess(void* data, spa_io_position* position) {
    static_cast<PipeWireMIDIInput*>(data)->process(position);
}

// Real-time thread.
void PipeWireMIDIInput::process(const spa_io_position* position) noexcept {
    // A buffer taken here is queued back at the end whatever it held; otherwise the port would run
    // out of buffers.
    pw_buffer* buffer = pw_filter_dequeue_buffer(port_);
    if (buffer == nullptr)
        return;
    spa_buffer* spa = buffer->buffer;
    if (position != nullptr && spa->n_datas > 0 && spa->datas[0].data != nullptr) {
        const spa_data& d = spa->datas[0];
        const spa_io_clock& clock = position->clock;
        // Only a clock rate of the form 1/N, such as 1/48000, is used; with any other the cycle's
        // events are skipped.
        const uint32_t rate = clock.rate.num == 1 ? clock.rate.denom : 0;
        const auto* pod = static_cast<const spa_pod*>(
            spa_pod_from_data(d.data, d.maxsize, d.chunk->offset, d.chunk->size));
        if (rate != 0 && pod != nullptr && spa_pod_is_sequence(pod)) {
            // At 48000 Hz a frame lasts about 20833 ns. An event at offset 64 in a 256-frame cycle
            // is stamped 320 frames less half a frame after the cycle's start: 6666666 - 10416 =
            // 6656250 ns.
            const double nsPerFrame = 1e9 / static_cast<double>(rate);
            // One post per cycle is enough, as the reader empties the ring on each wake.
            bool queued = false;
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
                if (push(time, bytes, SPA_POD_BODY_SIZE(&control->value)))
                    queued = true;
                else
                    dropped_.fetch_add(1, std::memory_order_relaxed);
            }
            // Never blocks: wakes the MIDI thread if it sleeps.
            if (queued)
                sem_post(&ready_);
        }
    }
    pw_filter_queue_buffer(port_, buffer);
}

// Real-time thread.
bool PipeWireMIDIInput::push(uint64_t time, const uint8_t* data, uint32_t size) noexcept {
    uint32_t index = 0;
    const int32_t filled = spa_ringbuffer_get_write_index(&indices_, &index);
    const uint64_t needed = sizeof(EventHeader) + size;
    // An event that does not fit is refused whole, header included, so the reader never meets half
    // a message; process counts it as dropped.
    if (filled < 0 || static_cast<uint64_t>(filled) + needed > ring_.size())
        return false;
    const EventHeader header{time, size};
    // Indices run on freely and are masked only to find the offset, which requires a power-of-two
    // ring size: with 4096 bytes, index 5000 would be offset 904. The write helper splits data
    // that crosses the end.
    const auto mask = static_cast<uint32_t>(ring_.size() - 1);
    spa_ringbuffer_write_data(&indices_, ring_.data(), static_cast<uint32_t>(ring_.size()), index & mask, &header,
                              sizeof header);
    spa_ringbuffer_write_data(&indices_, ring_.data(), static_cast<uint32_t>(ring_.size()),
                              (index + sizeof header) & mask, data, size);
    // One update publishes the whole event.
    spa_ringbuffer_write_update(&indices_, static_cast<int32_t>(index + needed));
    return true;
}

bool PipeWireMIDIInput::pop(uint64_t& time, std::vector<uint8_t>& bytes) {
    uint32_t index = 0;
    // Since push publishes header and bytes in one update, a readable header means its bytes are
    // readable too.
    if (spa_ringbuffer_get_read_index(&indices_, &index) < static_cast<int32_t>(sizeof(EventHeader)))
        return false;
    const auto mask = static_cast<uint32_t>(ring_.size() - 1);
    EventHeader header{};
    spa_ringbuffer_read_data(&indices_, ring_.data(), static_cast<uint32_t>(ring_.size()), index & mask, &header,
                             sizeof header);
    bytes.resize(header.size);
    spa_ringbuffer_read_data(&indices_, ring_.data(), static_cast<uint32_t>(ring_.size()),
                             (index + sizeof header) & mask, bytes.data(), header.size);
    // Moved only after both copies: this gives the space back to push, which may overwrite it at
    // once.
    spa_ringbuffer_read_update(&indices_, static_cast<int32_t>(index + sizeof header + header.size));
    time = header.time;
    return true;
}

void PipeWireMIDIInput::run() {
    std::vector<uint8_t> bytes;
    uint64_t time = 0;
    for (;;) {
        while (sem_wait(&ready_) != 0 && errno == EINTR) {
        }
        if (stopping_.load())
            return;
        while (pop(time, bytes)) {
            // A packet holds at most 65535 bytes; a longer system exclusive
            // message goes out in pieces with the same time.
            size_t offset = 0;
            // 70000 bytes go out as 65535 and 4465. The condition comes last so that an empty
            // event still sends one packet of length 0.
            do {
                const size_t length = std::min<size_t>(bytes.size() - offset, std::numeric_limits<uint16_t>::max());
                const MIDIPacket packet{time, static_cast<uint16_t>(length), bytes.data() + offset};
                // The packet points into `bytes`, which the next pop overwrites, so the handler
                // has to use or copy the data before it returns.
                handler_(MIDIPacketList{1, &packet});
                offset += length;
            } while (offset < bytes.size());
        }
    }
}
