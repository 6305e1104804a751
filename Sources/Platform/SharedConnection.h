// The process's one connection to a sound server (a PipeWire core, a JACK
// client), made on first use and shared while anyone holds it. `Connection`
// says whether it still works through alive().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

template <typename Connection>
class SharedConnection {
public:
    using Open = std::function<std::shared_ptr<Connection>(std::error_code& error)>;

    // What to do while a connection whose server went away is still held.
    enum class WhileDeadHeld {
        openAnother,  // a new one serves the newcomers
        refuse,       // none until the dead one is released (libjack crashes otherwise)
    };

    SharedConnection(Open open, WhileDeadHeld policy) : open_(std::move(open)), policy_(policy) {}

    // The live connection, else a new one; null, with the cause in `error`, when none can be had.
    std::shared_ptr<Connection> get(std::error_code& error) {
        std::lock_guard lock(mutex_);
        error.clear();
        if (auto held = current_.lock()) {
            if (held->alive())
                return held;
            if (policy_ == WhileDeadHeld::refuse) {
                error = std::make_error_code(std::errc::no_such_device);
                return nullptr;
            }
        }
        auto fresh = open_(error);
        if (fresh)
            current_ = fresh;
        return fresh;
    }

private:
    std::mutex mutex_;
    std::weak_ptr<Connection> current_;
    const Open open_;
    const WhileDeadHeld policy_;
};
