#include "TransportHarness.h"

#include <gtest/gtest.h>

TransportHarness::TransportHarness(int64_t rate_, double intervalMS_, uint32_t bufferFrames_)
    : rate(rate_), intervalMS(intervalMS_), bufferFrames(bufferFrames_), origin(sim.clock->now()) {
    sim.addHeadphones();
    transport = std::make_shared<Transport>(sim.platform());
}

void TransportHarness::start() {
    onQueue([this](Transport& t) {
        t.startOutput(2, rate, 0.9f, false, intervalMS, 0);
    });
    ASSERT_NE(transport->engine.renderer, nullptr);
    outputOrigin = sim.clock->now();
}

void TransportHarness::run(double s) {
    const uint64_t end = sim.clock->now() + hostTicks(s);
    while (sim.clock->now() < end) {
        sim.scheduler.runReady();
        SimulatedOutputUnit* unit = sim.audio->unit();
        if (unit != nullptr && unit->running()) {
            unit->pull(bufferFrames, out.left, out.right);
        } else {
            const auto next = sim.scheduler.nextDeadline();
            sim.scheduler.runUntil(next && *next < end ? *next : end);
        }
    }
    sim.scheduler.runReady();
}

void TransportHarness::onQueue(std::function<void(Transport&)> work) {
    transport->queue->async([t = transport, work = std::move(work)] { work(*t); });
    sim.scheduler.runReady();
}

double TransportHarness::seconds() const {
    return static_cast<double>(sim.clock->now() - origin) / 1e9;
}

size_t TransportHarness::sampleAt(double secondsSinceStart) const {
    const double fromOutput = secondsSinceStart - static_cast<double>(outputOrigin - origin) / 1e9;
    return fromOutput <= 0 ? 0 : static_cast<size_t>(fromOutput * static_cast<double>(rate));
}

DecodedLine TransportHarness::decode() const {
    return decodeLine(lineLevels(out.left, out.right), static_cast<uint32_t>(rate));
}
