// The application state over a real platform, driven from a main queue of its
// own as the window drives it: for the tests and benchmarks of the real backends.
#pragma once

#include "AppState.h"
#include "ThreadQueue.h"
#include "PreferencesStore.h"
#include "Waiting.h"

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

struct LiveApplication {
    // With `rate` stored as the chosen sample rate in `store` (a new one when null).
    LiveApplication(Platform platform, int64_t rate, std::shared_ptr<InMemoryPreferencesStore> store = nullptr);
    ~LiveApplication();

    // The answer of `question`, asked on the main queue.
    template <typename Question>
    auto ask(Question question) {
        decltype(question()) answer{};
        runOn(*main, [&] { answer = question(); });
        return answer;
    }
    std::string status();
    bool running();

    // Clicks Start; true once the output runs, false when the start failed or took over 5 s.
    bool start();
    // Clicks Stop; true once the output stopped within 10 s.
    bool stop();
    // Bytes sent on the line (the Panics not counted), and whether a Panic is
    // still going out, as a poll after this call saw them.
    std::pair<uint64_t, bool> line();
    // Returns once `count` polls begun after this call have been published.
    void waitForPolls(int count);

    Platform platform;
    std::shared_ptr<ThreadQueue> main = std::make_shared<ThreadQueue>("main");
    std::shared_ptr<InMemoryPreferencesStore> store;
    std::unique_ptr<AppState> app;
    // Polls published so far, as the adapter announces them. Main queue only.
    int polls = 0;
};
