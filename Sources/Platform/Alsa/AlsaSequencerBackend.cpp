/*
 * Opens a sequencer client with one port and turns what arrives there into calls of a receiver.
 * openVirtualInput does the set-up in steps, then hands the sequencer handle and port to a
 * SequencerInput, whose start() launches the reader thread. That thread sleeps in poll, drains the
 * queued events, decodes each one and calls the receiver on itself. An eventfd in the same poll
 * set is how the destructor wakes and ends it. The overflow count is the one value the thread
 * shares with callers while it runs.
 */
#include "AlsaSequencerBackend.h"

#include "AlsaMidiEventDecoder.h"
#include "RealtimePriority.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads the port's events on a thread of its own until stop().
class SequencerInput final : public VirtualInput {
public:
    // Takes over both the handle and the port: the destructor gives them back, also when start()
    // has failed or was not called.
    SequencerInput(snd_seq_t* seq, int port, MidiReceiver receiver)
        : seq_(seq), port_(port), receiver_(std::move(receiver)) {}
    ~SequencerInput() override {
        // The thread must be gone first, because it reads from seq_ until it is joined.
        stop();
        snd_seq_delete_simple_port(seq_, port_);
        snd_seq_close(seq_);
    }

    // The sequencer is the kernel's: it does not go away under a running client.
    bool alive() const override { return true; }
    // The kernel says that its pool overflowed, not how many events it lost:
    // each overflow counts as one lost event, the least it can have been.
    uint64_t lostEvents() const override { return overflows_.load(std::memory_order_relaxed); }

    std::error_code start() {
        const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
        if (count < 0)
            return std::error_code(-count, std::generic_category());
        // One slot more than the sequencer needs, for the wake descriptor.
        fds_.assign(static_cast<size_t>(count) + 1, pollfd{});
        const int filled = snd_seq_poll_descriptors(seq_, fds_.data(), static_cast<unsigned>(count), POLLIN);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0)
            return std::error_code(errno, std::generic_category());
        // Cut to the slots really filled, so that the wake descriptor is the last one; run() finds
        // it with fds_.back().
        fds_.resize(static_cast<size_t>(filled) + 1);
        fds_.back() = pollfd{wakeFd_, POLLIN, 0};
        try {
            // Started last, as run() uses fds_ and wakeFd_ without a lock and nothing may change
            // them while it runs.
            thread_ = std::thread([this] {
                // Events are stamped where they arrive: a late wake-up would show on the line.
                realtime::joinBytePath();
                run();
                realtime::leaveBytePath();
            });
        } catch (const std::system_error& e) {
            return e.code();
        }
        return {};
    }

private:
    // Returns once the receiver is not running and will not be called again.
    void stop() {
        // Not joinable when start() failed before or while creating the thread; then just the
        // descriptor is left to close.
        if (thread_.joinable()) {
            const uint64_t one = 1;
            // The thread does not read the eventfd, so it stays readable: the wake-up also counts
            // if it comes while events are being delivered and poll is not waiting.
            [[maybe_unused]] const ssize_t woken = write(wakeFd_, &one, sizeof one);
            // Waits for a receiver call in progress, so the receiver must not destroy this input
            // from within its own call.
            thread_.join();
        }
        if (wakeFd_ >= 0) {
            close(wakeFd_);
            wakeFd_ = -1;
        }
    }

    void run() {
        for (;;) {
            const int ready = poll(fds_.data(), static_cast<nfds_t>(fds_.size()), -1);
            // A signal merely interrupts the wait; the pass goes on and finds no event or a few.
            if (ready < 0 && errno != EINTR)
                return;
            if ((fds_.back().revents & POLLIN) != 0)
                return;
            // Drains until the queue is empty, since alsa-lib fetches several events at once and
            // poll does not report those already in its own buffer.
            for (;;) {
                snd_seq_event_t* event = nullptr;
                const int left = snd_seq_event_input(seq_, &event);
                if (left == -ENOSPC) {
                    // The kernel's pool overflowed; the events after it are good.
                    overflows_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                // With a non-blocking handle an empty queue gives -EAGAIN, which leads back to
                // poll.
                if (left < 0)
                    break;
                if (event != nullptr)
                    deliver(*event);
            }
        }
    }

    void deliver(const snd_seq_event_t& event) {
        const std::span<const uint8_t> bytes = decoder_.decode(event);
        // Events for which the decoder yields no bytes do not reach the receiver.
        if (!bytes.empty())
            receiver_(bytes, 0);
    }

    snd_seq_t* seq_;
    const int port_;
    MidiReceiver receiver_;
    // Written by the reader thread and read by others; relaxed order is enough because no other
    // data depends on the count.
    std::atomic<uint64_t> overflows_{0};
    AlsaMidiEventDecoder decoder_;
    std::vector<pollfd> fds_;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace

AlsaSequencerBackend::AlsaSequencerBackend(std::string sequencer) : sequencer_(std::move(sequencer)) {}

MidiBackend::Opened AlsaSequencerBackend::openVirtualInput(const std::string& client, const std::string& port,
                                                           MidiReceiver receiver) {
    // ALSA reports errors as negative errno values and error_code wants them positive: -2 becomes
    // ENOENT.
    const auto failed = [](const char* step, int err) {
        return Opened{nullptr, {step, std::error_code(-err, std::generic_category()), {}}};
    };
    snd_seq_t* seq = nullptr;
    // Non-blocking mode is what lets the drain loop in run() end; otherwise the read would wait
    // there and miss the stop signal.
    if (const int err = snd_seq_open(&seq, sequencer_.c_str(), SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK); err < 0)
        return failed("Create MIDI client", err);
    if (const int err = snd_seq_set_client_name(seq, client.c_str()); err < 0) {
        snd_seq_close(seq);
        return failed("Create MIDI client", err);
    }
    const int portNumber = snd_seq_create_simple_port(
        seq, port.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION | SND_SEQ_PORT_TYPE_SOFTWARE);
    if (portNumber < 0) {
        snd_seq_close(seq);
        return failed("Create virtual MIDI destination", portNumber);
    }
    // From here the input owns seq and the port, so a failed start() needs no clean-up of its own:
    // the destructor does it on return.
    auto input = std::make_unique<SequencerInput>(seq, portNumber, std::move(receiver));
    if (const std::error_code error = input->start())
        return {nullptr, {"Create virtual MIDI destination", error, {}}};
    return {std::move(input), {}};
}
