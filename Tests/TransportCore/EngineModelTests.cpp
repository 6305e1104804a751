// The renderer against the plain sample-by-sample model, over random traffic
// with Panics, reconfiguration and overflows, in buffers of random sizes.
#include "ReferenceEngine.h"
#include "Rendering.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVANE_SANITIZED 1
#endif
#endif

namespace {

struct Traffic {
    uint32_t rate;
    double ticksPerSecond;
    uint32_t seed;
};

// Drives the real engine and the model with the same calls and compares
// every sample. Returns the number of samples compared.
class Lockstep {
public:
    Lockstep(uint32_t rate, double ticksPerSecond, uint32_t seed)
        : tps_(ticksPerSecond / rate), engine_(kv_create(rate, ticksPerSecond)),
          model_(rate, ticksPerSecond), rng_(seed) {
        configure(0.9f, true, 0, 0, 0.0);
    }

    void configure(float amplitude, bool reversed, uint32_t idle, uint32_t strategy, double ms) {
        kv_configure(engine_.get(), amplitude, reversed, idle);
        kv_set_pulse_strategy(engine_.get(), strategy);
        kv_set_message_interval(engine_.get(), ms);
        model_.configure(amplitude, reversed, idle);
        model_.setPulseStrategy(strategy);
        model_.setMessageInterval(ms);
    }

    bool enqueue(const std::vector<KVByte>& batch) {
        const bool a = kv_enqueue(engine_.get(), batch.data(), static_cast<uint32_t>(batch.size()));
        const bool b = model_.enqueue(batch.data(), static_cast<uint32_t>(batch.size()));
        EXPECT_EQ(a, b);
        return a;
    }

    void panic() {
        kv_panic(engine_.get());
        model_.panic();
    }

    // Renders `frames` samples in one call to each and compares them.
    bool render(uint32_t frames) {
        if (left_.size() < frames) {
            left_.resize(frames);
            right_.resize(frames);
            refLeft_.resize(frames);
            refRight_.resize(frames);
        }
        const uint64_t host = origin_ + static_cast<uint64_t>(static_cast<double>(samples_) * tps_);
        kv_render(engine_.get(), left_.data(), right_.data(), frames, host);
        model_.render(refLeft_.data(), refRight_.data(), frames, host);
        for (uint32_t i = 0; i < frames; ++i) {
            if (left_[i] != refLeft_[i] || right_[i] != refRight_[i]) {
                ADD_FAILURE() << "sample " << samples_ + i << " differs: engine " << left_[i] << "/" << right_[i]
                              << ", model " << refLeft_[i] << "/" << refRight_[i];
                return false;
            }
        }
        samples_ += frames;
        if (kv_transmitted(engine_.get()) != model_.transmitted || kv_pending(engine_.get()) != model_.pending() ||
            kv_dropped(engine_.get()) != model_.dropped ||
            kv_panic_pending(engine_.get()) != model_.panicPending()) {
            ADD_FAILURE() << "counters differ after sample " << samples_;
            return false;
        }
        return true;
    }

    // A random MIDI-like batch: a few complete messages, sometimes unfinished
    // ones, stamped now or a little in the future.
    std::vector<KVByte> randomBatch(size_t maxBytes) {
        std::uniform_int_distribution<int> len(1, static_cast<int>(maxBytes));
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_int_distribution<int> flag(0, 3);
        std::uniform_int_distribution<int> ahead(0, 2000);
        const uint64_t now = origin_ + static_cast<uint64_t>(static_cast<double>(samples_) * tps_);
        const uint64_t stamp = flag(rng_) == 0 ? 0 : now + static_cast<uint64_t>(ahead(rng_) * tps_);
        std::vector<KVByte> batch(static_cast<size_t>(len(rng_)));
        for (auto& b : batch)
            b = KVByte{static_cast<uint8_t>(byte(rng_)), flag(rng_) != 0, stamp};
        return batch;
    }

    std::mt19937& rng() { return rng_; }
    uint64_t samples() const { return samples_; }
    const ReferenceEngine& model() const { return model_; }
    KVEngine* engine() { return engine_.get(); }

private:
    double tps_;
    EnginePtr engine_;
    ReferenceEngine model_;
    std::mt19937 rng_;
    uint64_t origin_ = 5'000'000'000ull;
    uint64_t samples_ = 0;
    std::vector<float> left_, right_, refLeft_, refRight_;
};

// One step of random traffic. Returns false on the first difference.
bool randomStep(Lockstep& s, uint32_t maxBuffer) {
    std::uniform_int_distribution<int> action(0, 99);
    std::uniform_int_distribution<uint32_t> buffer(1, maxBuffer);
    const int a = action(s.rng());
    if (a < 40) {
        s.enqueue(s.randomBatch(24));
    } else if (a < 42) {
        s.panic();
    } else if (a < 44) {
        std::uniform_real_distribution<float> amp(0.3f, 1.2f);
        std::uniform_int_distribution<uint32_t> small(0, 5);
        std::uniform_real_distribution<double> ms(-1.0, 3.0);
        s.configure(amp(s.rng()), small(s.rng()) % 2 == 0, small(s.rng()), small(s.rng()) % 4, ms(s.rng()));
    } else if (a < 45) {
        // A flood: far more than the queue holds, as a burst of input would be.
        for (int i = 0; i < 40; ++i)
            s.enqueue(s.randomBatch(4096));
    }
    return s.render(buffer(s.rng()));
}

class EngineAgainstModel : public ::testing::TestWithParam<Traffic> {};

TEST_P(EngineAgainstModel, SameSamplesAndCounters) {
    const Traffic t = GetParam();
    Lockstep s(t.rate, t.ticksPerSecond, t.seed);
    for (int step = 0; step < 4000; ++step)
        ASSERT_TRUE(randomStep(s, 4096)) << "seed " << t.seed << " step " << step;
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineAgainstModel,
                         ::testing::Values(Traffic{96000, 1e9, 1}, Traffic{96000, 96000.0 * 1000, 2},
                                           Traffic{192000, 1e9, 3}, Traffic{44100, 1e9, 4},
                                           Traffic{31250, 31250.0 * 7, 5}, Traffic{192000, 192000.0 * 3, 6}));

long residentKiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

// A long run at 192 kHz: random traffic near the line's capacity, Panics
// every few seconds, reconfiguration and floods that overflow the queue.
// Every accepted byte is either transmitted or flushed by a Panic, the
// counters add up, and memory stays put. KELVANE_SOAK_SECONDS sets the
// simulated duration (default 60 s; scripts/test runs the full hour).
TEST(EngineSoak, SimulatedTimeAt192kHz) {
    const char* env = std::getenv("KELVANE_SOAK_SECONDS");
    const double seconds = env != nullptr ? std::atof(env) : 60.0;
    const uint32_t rate = 192000;
    Lockstep s(rate, 1e9, 20261215);
    s.configure(0.9f, true, 0, 0, 1.0);
    std::uniform_int_distribution<int> action(0, 999);
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t panics = 0;
    const uint64_t total = static_cast<uint64_t>(seconds * rate);
    uint64_t nextPanic = rate * 5;
    long residentAfterWarmUp = 0;
    while (s.samples() < total) {
        const int a = action(s.rng());
        if (a < 700) {
            const auto batch = s.randomBatch(6);
            (s.enqueue(batch) ? accepted : refused) += batch.size();
        } else if (a == 700) {
            std::vector<KVByte> flood(70000, KVByte{0x90, false, 0});
            if (!s.enqueue(flood)) {
                s.panic();  // the transport's reaction to an overflow
                panics += 1;
            }
            refused += flood.size();
        } else if (a == 701) {
            s.configure(0.9f, true, 0, static_cast<uint32_t>(s.samples() % 3), 1.0 + (s.samples() % 5));
        }
        if (s.samples() >= nextPanic) {
            s.panic();
            panics += 1;
            nextPanic += rate * 5;
        }
        ASSERT_TRUE(s.render(512));
        if (residentAfterWarmUp == 0 && s.samples() >= total / 10)
            residentAfterWarmUp = residentKiB();
    }
    // Let everything still queued leave the line.
    while (kv_pending(s.engine()) > 0 || kv_panic_pending(s.engine()))
        ASSERT_TRUE(s.render(4096));
    ASSERT_TRUE(s.render(4096));

    const ReferenceEngine& m = s.model();
    EXPECT_EQ(kv_dropped(s.engine()), refused);
    EXPECT_EQ(kv_transmitted(s.engine()), m.transmitted);
    EXPECT_EQ(accepted, (m.transmitted - m.panicTransmitted) + m.flushed);
    // A request during a sequence restarts it, so some sequences are cut short.
    EXPECT_GE(m.panicTransmitted, 144 * m.panicsCompleted);
    EXPECT_GT(m.panicsCompleted, 0u);
#ifndef KELVANE_SANITIZED
    // Sanitizer runtimes keep freed memory in quarantine; only a plain build measures growth.
    EXPECT_LT(residentKiB() - residentAfterWarmUp, 4096);
#endif
    std::printf("soak: %.0f s at %u Hz; %llu bytes accepted, %llu transmitted (%llu of them Panic), %llu flushed, "
                "%llu refused; %llu Panics requested, %llu completed\n",
                seconds, rate, static_cast<unsigned long long>(accepted),
                static_cast<unsigned long long>(m.transmitted), static_cast<unsigned long long>(m.panicTransmitted),
                static_cast<unsigned long long>(m.flushed), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(panics), static_cast<unsigned long long>(m.panicsCompleted));
}

}  // namespace
