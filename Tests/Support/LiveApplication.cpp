#include "LiveApplication.h"


#include <chrono>
#include <thread>

LiveApplication::LiveApplication(Platform platformToUse, int64_t rate, std::shared_ptr<InMemoryPreferencesStore> preferences)
    : platform(std::move(platformToUse)),
      store(preferences ? std::move(preferences) : std::make_shared<InMemoryPreferencesStore>()) {
    store->setValue("settings.sampleRate", rate);
    runOn(*main, [&] { app = std::make_unique<AppState>(store, platform, main); });
    // The first poll comes back after the first try to publish the destination.
    waitUntil([&] { return ask([&] { return app->publishedPolls() > 0; }); }, std::chrono::seconds(5));
}

LiveApplication::~LiveApplication() {
    // Ends as the application does, so that nothing of this one is still at
    // work on its transport (a destination being published) when the next begins.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    runOn(*main, [&] { app->shutdown([ended](bool) { ended->set_value(); }); });
    done.wait_for(std::chrono::seconds(10));
    runOn(*main, [&] { app.reset(); });
}

std::string LiveApplication::status() {
    return ask([&] { return app->status().toStdString(); });
}

bool LiveApplication::running() {
    return ask([&] { return app->running(); });
}

bool LiveApplication::start() {
    runOn(*main, [&] { app->start(); });
    return waitUntil([&] { return ask([&] { return app->running() || !app->busy(); }); }, std::chrono::seconds(5)) &&
           running();
}

bool LiveApplication::stop() {
    runOn(*main, [&] { app->stop(); });
    return waitUntil([&] { return ask([&] { return !app->running() && !app->busy(); }); }, std::chrono::seconds(10));
}

std::pair<uint64_t, bool> LiveApplication::line() {
    // A poll started after this call has seen every command given before it.
    const qint64 started = ask([&] { return app->polls(); });
    waitUntil([&] { return ask([&] { return app->publishedPolls() > started; }); }, std::chrono::seconds(5));
    return ask([&] { return std::pair<uint64_t, bool>{app->sent(), app->panicking()}; });
}
