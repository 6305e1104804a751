/*
 * Drives a Transport in virtual time and collects its line's samples in `out`. The helpers post
 * work to the transport and drain the scheduler with runReady before they rely on the result.
 * start marks where the output begins, run moves time on, and takeNow lets the line take waiting
 * bytes without drawing.
 */
#include "TransportHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

TransportHarness::TransportHarness(int64_t rate_, double intervalMS_, uint32_t bufferFrames_)
    : rate(rate_), intervalMS(intervalMS_), bufferFrames(bufferFrames_), origin(sim.clock->now()) {
    sim.addHeadphones();
    transport = std::make_shared<Transport>(sim.platform());
    input = transport->input();
}

void TransportHarness::start() {
    // Stays in place if the completion never runs, so the assertion catches that too.
    std::optional<std::string> error = "not started";
    transport->start(2, rate, {0.9f, false, false, intervalMS, 0},
                     [&](std::optional<std::string> result) { error = std::move(result); });
    sim.scheduler.runReady();
    ASSERT_FALSE(error) << *error;
    outputOrigin = sim.clock->now();
}

void TransportHarness::run(double s) {
    const uint64_t end = sim.clock->now() + hostTicks(s);
    while (sim.clock->now() < end) {
        sim.scheduler.runReady();
        // Asked for again on each pass, since the work just run may have started or stopped the
        // output.
        if (SimulatedLine* line = sim.audio->line()) {
            // The last buffer is not shortened, so a run can end a little past `end`.
            line->pull(bufferFrames, out.left, out.right);
        } else {
            const auto next = sim.scheduler.nextDeadline();
            // With no line to render, time jumps to the next deadline, or to `end` if that comes
            // first.
            sim.scheduler.runUntil(next && *next < end ? *next : end);
        }
    }
    sim.scheduler.runReady();
}

void TransportHarness::send(const std::vector<uint8_t>& bytes, uint64_t time) {
    input(bytes, time);
    sim.scheduler.runReady();
    takeNow();
}

void TransportHarness::sendTest(const std::vector<uint8_t>& bytes) {
    transport->playTest({{0.0, bytes}}, false, 0);
    sim.scheduler.runReady();
    // Past the test's lead: due in the cycle that takes it.
    sim.scheduler.advance(hostTicks(0.005) + 1);
    takeNow();
}

void TransportHarness::takeNow() {
    if (SimulatedLine* line = sim.audio->line())
        line->pull(0, out.left, out.right, false);
}

void TransportHarness::fillLine() {
    const uint32_t queued = snapshot().queued;
    // Active Sensing: one record per byte, and nothing for a decoder to mistake.
    std::vector<uint8_t> fill(KV_RING_SIZE - 1 - queued, 0xFE);
    // Each chunk is taken before the next arrives; 10000 bytes would go as 4096, 4096 and 1808.
    for (size_t at = 0; at < fill.size(); at += 4096) {
        input(std::span<const uint8_t>(fill).subspan(at, std::min<size_t>(4096, fill.size() - at)), 0);
        takeNow();
    }
    sim.scheduler.runReady();
}

Transport::Snapshot TransportHarness::snapshot(bool checkDevice) {
    Transport::Snapshot result;
    transport->poll(checkDevice, [&](Transport::Snapshot s) { result = std::move(s); });
    sim.scheduler.runReady();
    return result;
}

double TransportHarness::seconds() const {
    return static_cast<double>(sim.clock->now() - origin) / 1e9;
}

// Times before the output began map to 0. If it began at 0.5 s, 0.75 s at 96000 Hz is sample
// 24000.
size_t TransportHarness::sampleAt(double secondsSinceStart) const {
    const double fromOutput = secondsSinceStart - static_cast<double>(outputOrigin - origin) / 1e9;
    return fromOutput <= 0 ? 0 : static_cast<size_t>(fromOutput * static_cast<double>(rate));
}

DecodedLine TransportHarness::decode() const {
    return decodeLine(lineLevels(out.left, out.right), static_cast<uint32_t>(rate));
}
