#include "JackProduct.h"

#include "DispatchQueue.h"
#include "JackBackend.h"

#include <chrono>
#include <future>
#include <pthread.h>
#include <sched.h>

JackProduct::JackProduct() {
    platform.clock = std::make_shared<SystemHostClock>();
    platform.audio = makeJackAudioHardware(kDevice);
    platform.midi = makeJackMIDIService();
    platform.makeQueue = [](const std::string& label) { return std::make_shared<DispatchQueue>(label); };
    transport = std::make_shared<Transport>(platform);
    // The queue asks for real-time priority only within RLIMIT_RTPRIO; give it
    // what it gets on a machine set up for audio, where this process may.
    onQueue([](Transport&) {
        sched_param param{};
        param.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    });
    try {
        port = std::make_unique<MIDIVirtualPort>(platform.midi, "Kelvane MIDI Out", Transport::forwarder(transport));
    } catch (const AudioError& error) {
        portError = error.message();
    }
}

JackProduct::~JackProduct() {
    port.reset();
    onQueue([](Transport& t) {
        t.accepting = false;
        t.engine.stop();
    });
}

bool JackProduct::onQueue(std::function<void(Transport&)> work, double seconds) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Not an owner: the transport must go with the product, and its client with it.
    transport->queue->async([t = transport.get(), work = std::move(work), done] {
        work(*t);
        done->set_value();
    });
    return future.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

std::optional<std::string> JackProduct::start(int64_t rate, double messageIntervalMS) {
    auto error = std::make_shared<std::optional<std::string>>();
    const bool finished = onQueue([error, rate, messageIntervalMS](Transport& t) {
        try {
            t.startOutput(kDevice, rate, 0.9f, true, messageIntervalMS, 0);
        } catch (const AudioError& e) {
            *error = e.message();
        }
    });
    if (!finished)
        return "the start did not finish";
    return *error;
}
