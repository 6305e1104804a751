#include "LiveApplication.h"


#include <chrono>
#include <thread>

LiveApplication::LiveApplication(Platform platformToUse, int64_t rate, std::shared_ptr<InMemoryPreferencesStore> preferences)
    : platform(std::move(platformToUse)),
      store(preferences ? std::move(preferences) : std::make_shared<InMemoryPreferencesStore>()) {
    store->setValue("settings.sampleRate", rate);
    runOn(*main, [&] {
        app = std::make_unique<AppState>(store, platform, main);
        QObject::connect(app->adapter(), &Adapter::polled, [this] { ++polls; });
    });
    // The first poll comes back after the first try to publish the destination.
    waitUntil([&] { return ask([&] { return polls > 0; }); }, std::chrono::seconds(5));
}

LiveApplication::~LiveApplication() {
    // Ends as the application does, so that nothing of this one is still at
    // work on its transport (a destination being published) when the next begins.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    runOn(*main, [&] { app->adapter()->shutdown([ended](bool) { ended->set_value(); }); });
    done.wait_for(std::chrono::seconds(10));
    runOn(*main, [&] { app.reset(); });
}

std::string LiveApplication::status() {
    return ask([&] { return app->adapter()->status().toStdString(); });
}

bool LiveApplication::running() {
    return ask([&] { return app->adapter()->running(); });
}

bool LiveApplication::start() {
    Adapter& adapter = *app->adapter();
    runOn(*main, [&] { adapter.start(); });
    return waitUntil([&] { return ask([&] { return adapter.running() || !adapter.busy(); }); },
                     std::chrono::seconds(5)) &&
           running();
}

bool LiveApplication::stop() {
    Adapter& adapter = *app->adapter();
    runOn(*main, [&] { adapter.stop(); });
    return waitUntil([&] { return ask([&] { return !adapter.running() && !adapter.busy(); }); },
                     std::chrono::seconds(10));
}

void LiveApplication::waitForPolls(int count) {
    // The poll under way at the call may have begun before it: one more than asked.
    const int from = ask([&] { return polls; });
    waitUntil([&] { return ask([&] { return polls; }) > from + count; }, std::chrono::milliseconds(5000 + 250 * count));
}

std::pair<uint64_t, bool> LiveApplication::line() {
    waitForPolls(1);
    const Traffic& traffic = *app->traffic();
    return ask([&] { return std::pair<uint64_t, bool>{traffic.sent(), traffic.panicking()}; });
}
