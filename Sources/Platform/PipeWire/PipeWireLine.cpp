/*
 * Plays one renderer into one sink at a fixed rate through the process's shared node. open
 * attaches the renderer to the node, then blocks in waitForRate until the graph runs at that rate;
 * only then does the caller get the line. From then on dropouts, eventLatency and loss are worked
 * out from the node's and the connection's current state when asked. Destroying the line detaches
 * it, also when open fails after attaching.
 */
#include "PipeWireLine.h"

#include "HostClock.h"

#include <cerrno>

namespace {

// A line the graph has not run for this long is no longer driven: the sink
// is gone, suspended or the daemon hangs.
constexpr uint64_t kStallNs = 1'000'000'000;

}  // namespace

PipeWireLine::PipeWireLine(std::shared_ptr<PipeWireNode> node, const PipeWireConnection::Sink& sink, uint32_t rate,
                           RenderCallback renderer)
    : node_(std::move(node)), sinkId_(sink.globalId), sinkName_(sink.name), rate_(rate), renderer_(renderer) {}

AudioBackend::Opened PipeWireLine::open(std::shared_ptr<PipeWireConnection> connection,
                                        const PipeWireConnection::Sink& sink, uint32_t rate, RenderCallback renderer) {
    // Rate 0 has to be refused here: a graph rate of 0 counts as not running yet, so waitForRate
    // would take it as a match at once.
    if (rate == 0 || renderer.render == nullptr)
        return {nullptr, errnoError("Set stereo PCM format", EINVAL)};
    std::error_code error;
    auto node = PipeWireNode::shared(connection, error);
    if (!node)
        return {nullptr, {"Open audio output", error, {}}};
    std::unique_ptr<PipeWireLine> self(new PipeWireLine(std::move(node), sink, rate, renderer));
    // Taken before attaching, so that dropouts() counts only what this line missed: 7 here and 9
    // later make 2.
    self->missedAtOpen_ = self->node_->missedCycles();
    if (PlatformError failed = self->node_->attachLine(&self->renderer_, sink.globalId, rate))
        return {nullptr, std::move(failed)};
    // Set before the wait, so that a failed wait detaches the node when `self` is destroyed.
    self->attached_ = true;
    if (PlatformError failed = self->waitForRate())
        return {nullptr, std::move(failed)};
    return {std::move(self), {}};
}

PlatformError PipeWireLine::waitForRate() {
    const std::shared_ptr<PipeWireConnection>& connection = node_->connection();
    const uint64_t begun = monotonicNanoseconds();
    uint64_t runningSince = 0;
    // Held for the whole loop and given up only inside the timed wait; connection->sink() takes it
    // again, which the recursive lock allows. The loop's own thread must not call this, as the
    // wait relies on it running.
    PipeWireConnection::Lock lock(connection->loop());
    for (;;) {
        if (!connection->alive())
            return errnoError("Start audio", ECONNRESET);
        if (!node_->alive() || !connection->sink(sinkId_))
            return errnoError("Connect to " + sinkName_, ENODEV);
        const uint32_t graphRate = node_->graphRate();
        if (graphRate == rate_)
            return {};
        const uint64_t now = monotonicNanoseconds();
        // Two limits apply: 1.5 s for the graph to start, counted from `begun`, and 500 ms for it
        // to change rate, counted from the first rate seen. A graph first seen at 48000 Hz after
        // 200 ms, with 44100 asked, fails after about 700 ms.
        if (graphRate != 0 && runningSince == 0)
            runningSince = now;
        if (runningSince != 0 && now - runningSince > kRateWaitNs) {
            std::string detail = "The device did not switch to " + std::to_string(rate_) + " Hz.";
            detail += " Another program holds PipeWire at " + std::to_string(graphRate) +
                      " Hz: end it or set its rate, then start again.";
            return {{}, std::make_error_code(std::errc::device_or_resource_busy), std::move(detail)};
        }
        if (runningSince == 0 &&
            now - begun > static_cast<uint64_t>(PipeWireConnection::kAnswerLimit.count()) * 1'000'000)
            return errnoError("Start audio", ETIMEDOUT);
        // The data thread cannot signal the loop; a short wait lets the loop's own thread run meanwhile.
        timespec deadline{};
        pw_thread_loop_get_time(connection->loop(), &deadline, 10 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(connection->loop(), &deadline);
    }
}

PipeWireLine::~PipeWireLine() {
    if (attached_)
        node_->detachLine();
}

uint64_t PipeWireLine::eventLatency() const {
    return graphEventLatency(node_->quantum(), rate_);
}

uint64_t PipeWireLine::dropouts() const {
    return node_->missedCycles() - missedAtOpen_;
}

LineLoss PipeWireLine::loss() const {
    const std::shared_ptr<PipeWireConnection>& connection = node_->connection();
    // The order decides which cause is reported: a removed sink has no links either, so testing
    // the links first would report a plain disconnection.
    if (!connection->alive())
        return {LineLoss::Cause::serverStopped, 0};
    if (!connection->sink(sinkId_))
        return {LineLoss::Cause::deviceRemoved, 0};
    if (!node_->alive())
        return {LineLoss::Cause::disconnected, 0};
    if (const uint32_t graphRate = node_->graphRate(); graphRate != 0 && graphRate != rate_)
        return {LineLoss::Cause::rateChanged, graphRate};
    if (const uint64_t last = node_->lastCycleNs(); last != 0 && monotonicNanoseconds() - last > kStallNs)
        return {LineLoss::Cause::disconnected, 0};
    // Someone took the links away (pw-link -d, a patchbay).
    if (!connection->linked(node_->id(), sinkId_))
        return {LineLoss::Cause::disconnected, 0};
    return {};
}

std::vector<OtherStream> PipeWireLine::otherStreams() const {
    return node_->connection()->playingInto(sinkId_);
}
