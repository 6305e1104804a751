// Fails when the ALSA render thread allocates, frees, locks a mutex or sleeps
// once it renders: the calls the render thread makes from its first buffer
// until the test stops it are counted. alsa-lib's own locking of plugin PCMs
// is turned off for this run (LIBASOUND_THREAD_SAFE=0), as a hardware PCM
// does not lock.
#include "AudioOutputEngine.h"
#include "AlsaLine.h"
#include "ForbiddenCalls.h"
#include "Rendering.h"
#include "VirtualAlsaCard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

// Marks the render thread at its first buffer.
void markingCallback(void* reference, const LineCycle& cycle) noexcept {
    forbidden::markThisThread(true);
    const RenderCallback engine = drawing(static_cast<KVEngine*>(reference));
    engine.render(engine.reference, cycle);
}

TEST(AlsaRenderSafety, TheRenderLoopNeitherAllocatesNorLocksNorSleepsThroughUnderruns) {
    ASSERT_TRUE(forbidden::ready());
    VirtualAlsaCard::Config config;
    config.formats = {SND_PCM_FORMAT_S24_3LE};
    config.delay = 400;
    config.frameLimit = 60000;
    config.underrunsAt = {5000, 20000, 40000};
    VirtualAlsaCard card(config);
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(card.open(pcm), 0);
    EnginePtr engine = makeEngine(96000);
    for (int i = 0; i < 40; ++i)
        enqueue(engine.get(), {0x90, 0x3C, 0x64});
    forbidden::reset();
    // Armed before the open: the thread starts inside it, and what it calls
    // before its first buffer is not counted (it is not marked yet).
    forbidden::arm(true);
    PlatformError error;
    std::unique_ptr<AlsaLine> line = AlsaLine::open(pcm, 96000, RenderCallback{&markingCallback, engine.get()},
                                                    AlsaOutputOptions{.realtimePriority = false}, error);
    ASSERT_NE(line, nullptr) << error.message();
    ASSERT_TRUE(card.waitUntilDone());
    forbidden::arm(false);
    EXPECT_EQ(card.underrunsReported(), 3u);
    EXPECT_EQ(line->dropouts(), 3u);
    line.reset();
    EXPECT_EQ(kv_pending(engine.get()), 0u);
    EXPECT_EQ(forbidden::count(), 0);
}

}  // namespace
