#include "PipeWireLine.h"

#include "HostClock.h"
#include "RenderSlot.h"

#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A stream the graph has not run for this long is no longer driven: the sink
// is gone, suspended or the daemon hangs.
constexpr uint64_t kStallNs = 1'000'000'000;

PlatformError startFailure(int error) {
    return errnoError("Start audio", error);
}

}  // namespace

PipeWireLine::PipeWireLine(std::shared_ptr<PipeWireConnection> connection, const PipeWireConnection::Sink& sink,
                           uint32_t rate, RenderCallback renderer)
    : connection_(std::move(connection)),
      sinkId_(sink.globalId),
      sinkName_(sink.name),
      rate_(rate),
      nsPerFrame_(1e9 / static_cast<double>(rate)),
      renderer_(renderer) {}

AudioBackend::Opened PipeWireLine::open(std::shared_ptr<PipeWireConnection> connection,
                                        const PipeWireConnection::Sink& sink, uint32_t rate, RenderCallback renderer) {
    if (!connection || !connection->alive())
        return {nullptr, errnoError("Open audio output", ENODEV)};
    if (rate == 0 || renderer.render == nullptr)
        return {nullptr, errnoError("Set stereo PCM format", EINVAL)};
    std::unique_ptr<PipeWireLine> self(new PipeWireLine(connection, sink, rate, renderer));
    const std::string rateText = std::to_string(rate);
    const uint32_t quantum = std::max<uint32_t>(64, static_cast<uint32_t>(uint64_t{kQuantumAt96k} * rate / 96000));
    self->quantum_.store(quantum, std::memory_order_relaxed);
    const std::string latency = std::to_string(quantum) + "/" + rateText;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_NAME, "kelvane-midi-line",
        PW_KEY_NODE_DESCRIPTION, "Kelvane MIDI line", PW_KEY_MEDIA_NAME, "MIDI line",
        // The sink the user chose, and no other: if it goes, the stream goes
        // with it instead of playing pulses into the speakers.
        PW_KEY_TARGET_OBJECT, sink.name.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
        // The graph runs at the line's rate while the stream exists, and goes
        // back by itself when it ends, however the process ends.
        PW_KEY_NODE_FORCE_RATE, rateText.c_str(), PW_KEY_NODE_RATE, ("1/" + rateText).c_str(),
        PW_KEY_NODE_LATENCY, latency.c_str(),
        // Driven by the same cycle as the MIDI port, so that an event from
        // the graph lands on the line at its own frame one cycle later.
        PW_KEY_NODE_GROUP, PipeWireConnection::kNodeGroup, nullptr);
    if (props == nullptr)
        return {nullptr, errnoError("Open audio output", ENOMEM)};

    PipeWireConnection::Lock lock(connection->loop());
    // Takes `props` in every case.
    self->stream_ = pw_stream_new(connection->core(), "Kelvane MIDI line", props);
    if (self->stream_ == nullptr)
        return {nullptr, errnoError("Open audio output", errno)};
    static constexpr pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.control_info = onControlInfo;
        e.io_changed = onIoChanged;
        e.process = onProcess;
        return e;
    }();
    pw_stream_add_listener(self->stream_, &self->listener_, &events, self.get());
    uint8_t buffer[512];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (const int result = pw_stream_connect(self->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        result < 0)
        return {nullptr, errnoError("Open audio output", -result)};
    if (PlatformError error = self->waitForRate())
        return {nullptr, std::move(error)};
    return {std::move(self), {}};
}

PlatformError PipeWireLine::waitForRate() {
    pw_thread_loop* loop = connection_->loop();
    const uint64_t begun = monotonicNanoseconds();
    uint64_t streamedAt = 0;
    for (;;) {
        if (!connection_->alive())
            return startFailure(ECONNRESET);
        if (failed_.load())
            return errnoError("Connect to " + sinkName_, ENODEV);
        const uint32_t graphRate = graphRate_.load();
        if (graphRate == rate_)
            return {};
        const uint64_t now = monotonicNanoseconds();
        if (streamed_.load() && streamedAt == 0)
            streamedAt = now;
        if (streamedAt != 0 && now - streamedAt > kRateWaitNs) {
            std::string detail = "The device did not switch to " + std::to_string(rate_) + " Hz.";
            if (graphRate != 0)
                detail += " Another program holds PipeWire at " + std::to_string(graphRate) +
                          " Hz: end it or set its rate, then start again.";
            else
                detail += " Pick a device and rate it supports, or end the program that holds it at another rate.";
            return {{}, std::make_error_code(std::errc::device_or_resource_busy), std::move(detail)};
        }
        if (streamedAt == 0 && now - begun > static_cast<uint64_t>(PipeWireConnection::kAnswerLimit.count()) * 1'000'000)
            return startFailure(ETIMEDOUT);
        // The data thread cannot signal the loop; a short wait lets the loop's own thread run meanwhile.
        timespec deadline{};
        pw_thread_loop_get_time(loop, &deadline, 10 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(loop, &deadline);
    }
}

PipeWireLine::~PipeWireLine() {
    if (stream_ == nullptr)
        return;
    PipeWireConnection::Lock lock(connection_->loop());
    spa_hook_remove(&listener_);
    // Waits for the data thread: no process callback runs once this returns.
    pw_stream_destroy(stream_);
    if (const uint32_t node = nodeId_.load(); node != 0)
        connection_->removeOwnNode(node);
}

uint64_t PipeWireLine::eventLatency() const {
    return graphEventLatency(quantum_.load(std::memory_order_relaxed), rate_);
}

LineLoss PipeWireLine::loss() const {
    if (!connection_->alive())
        return {LineLoss::Cause::serverStopped, 0};
    if (!connection_->sink(sinkId_))
        return {LineLoss::Cause::deviceRemoved, 0};
    if (failed_.load(std::memory_order_acquire))
        return {LineLoss::Cause::disconnected, 0};
    if (const uint32_t graphRate = graphRate_.load(std::memory_order_relaxed); graphRate != 0 && graphRate != rate_)
        return {LineLoss::Cause::rateChanged, graphRate};
    if (streamed_.load(std::memory_order_acquire) &&
        monotonicNanoseconds() - lastCycleNs_.load(std::memory_order_relaxed) > kStallNs)
        return {LineLoss::Cause::disconnected, 0};
    // The session manager unlinks the stream when it stops or restarts; the
    // stream then runs on, driven by nothing that reaches the sink.
    if (const uint32_t node = nodeId_.load(); node != 0 && !connection_->linked(node, sinkId_))
        return {LineLoss::Cause::disconnected, 0};
    return {};
}

std::vector<OtherStream> PipeWireLine::otherStreams() const {
    return connection_->playingInto(sinkId_);
}

void PipeWireLine::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PipeWireLine*>(data);
    switch (state) {
    case PW_STREAM_STATE_STREAMING:
        self->lastCycleNs_.store(monotonicNanoseconds(), std::memory_order_relaxed);
        self->streamed_.store(true, std::memory_order_release);
        self->forceUnityVolume();
        break;
    case PW_STREAM_STATE_PAUSED:
        if (const uint32_t node = pw_stream_get_node_id(self->stream_);
            node != SPA_ID_INVALID && self->nodeId_.load() == 0) {
            self->nodeId_.store(node);
            self->connection_->addOwnNode(node);
        }
        break;
    case PW_STREAM_STATE_ERROR:
    case PW_STREAM_STATE_UNCONNECTED:
        // The sink was removed (the stream may not move elsewhere), the
        // daemon failed the stream, or the connection broke.
        self->failed_.store(true, std::memory_order_release);
        break;
    default:
        break;
    }
    pw_thread_loop_signal(self->connection_->loop(), false);
}

void PipeWireLine::onControlInfo(void* data, uint32_t id, const pw_stream_control* control) {
    // The session manager restores a stored stream volume, and a mixer may
    // change it later: any level but full would shrink the pulses.
    bool atUnity = true;
    if (id == SPA_PROP_channelVolumes || id == SPA_PROP_volume) {
        for (uint32_t i = 0; i < control->n_values; ++i)
            atUnity = atUnity && control->values[i] == 1.0f;
    } else if (id == SPA_PROP_mute) {
        atUnity = control->n_values == 0 || control->values[0] == 0.0f;
    }
    if (!atUnity)
        static_cast<PipeWireLine*>(data)->forceUnityVolume();
}

void PipeWireLine::forceUnityVolume() {
    float unity[2] = {1.0f, 1.0f};
    float one = 1.0f;
    float unmuted = 0.0f;
    pw_stream_set_control(stream_, SPA_PROP_channelVolumes, 2, unity, SPA_PROP_volume, 1, &one, SPA_PROP_mute, 1,
                          &unmuted, 0);
}

void PipeWireLine::onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
    if (id != SPA_IO_Position)
        return;
    auto* position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
    static_cast<PipeWireLine*>(data)->position_.store(position, std::memory_order_release);
}

void PipeWireLine::onProcess(void* data) {
    static_cast<PipeWireLine*>(data)->process();
}

// Real-time thread.
void PipeWireLine::process() noexcept {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr)
        return;
    spa_buffer* spa = buffer->buffer;
    const spa_io_position* position = position_.load(std::memory_order_acquire);
    uint32_t capacity = UINT32_MAX;
    for (uint32_t c = 0; c < spa->n_datas; ++c)
        capacity = std::min(capacity, spa->datas[c].maxsize / static_cast<uint32_t>(sizeof(float)));
    uint64_t frames = buffer->requested;
    if (frames == 0 && position != nullptr)
        frames = position->clock.duration;
    frames = std::min<uint64_t>(frames, spa->n_datas >= 2 ? capacity : 0);

    float* left = spa->n_datas >= 2 ? static_cast<float*>(spa->datas[0].data) : nullptr;
    float* right = spa->n_datas >= 2 ? static_cast<float*>(spa->datas[1].data) : nullptr;
    bool rendered = false;
    if (position != nullptr && left != nullptr && right != nullptr) {
        const spa_io_clock& clock = position->clock;
        const uint32_t graphRate = clock.rate.num == 1 ? clock.rate.denom : 0;
        graphRate_.store(graphRate, std::memory_order_relaxed);
        if (clock.duration > 0)
            quantum_.store(static_cast<uint32_t>(clock.duration), std::memory_order_relaxed);
        const bool sameClock = havePrevious_ && graphRate == previousRate_ && clock.duration == previousDuration_;
        const uint64_t expected = previousPosition_ + previousDuration_;
        // Cycles the graph ran while this thread could not: the position moved
        // on by whole quanta. A late callback may see a cycle twice; only gaps count.
        if (sameClock && clock.duration > 0 && clock.position > expected)
            dropouts_.fetch_add((clock.position - expected + clock.duration - 1) / clock.duration,
                                std::memory_order_relaxed);
        // A buffer that directly follows the previous cycle is timed on from
        // that cycle's start, the same reference the graph's MIDI events are
        // stamped with, so an event keeps its place whatever the cycle's own
        // time estimate did in between.
        uint64_t firstFrameNs = clock.nsec;
        if (havePrevious_ && clock.position == expected)
            firstFrameNs = previousNs_ + static_cast<uint64_t>(static_cast<double>(previousDuration_) * nsPerFrame_);
        havePrevious_ = true;
        previousPosition_ = clock.position;
        previousDuration_ = clock.duration;
        previousNs_ = clock.nsec;
        previousRate_ = graphRate;
        // At another rate the stream's converter would resample the frames
        // into garbage: the line stays silent until the device check stops it.
        if (graphRate == rate_) {
            renderStereo(renderer_, firstFrameNs, static_cast<uint32_t>(frames), rate_, left, right);
            rendered = true;
        }
    }
    for (uint32_t c = 0; c < spa->n_datas; ++c) {
        spa_data& d = spa->datas[c];
        if (!rendered && d.data != nullptr)
            std::memset(d.data, 0, sizeof(float) * frames);
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        d.chunk->size = static_cast<uint32_t>(sizeof(float) * frames);
    }
    pw_stream_queue_buffer(stream_, buffer);
    lastCycleNs_.store(monotonicNanoseconds(), std::memory_order_relaxed);
}
