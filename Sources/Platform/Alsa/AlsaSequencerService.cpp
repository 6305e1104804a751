/*
 * Implements client and destination calls on the ALSA sequencer, with reference numbers standing
 * for handles and ports. A client owns an open sequencer handle; a destination adds a port to it
 * and a Reader, whose thread polls the handle, decodes events and calls the read handler. The
 * Reader borrows the handle, so the order of teardown matters throughout: stop the reader, delete
 * the port, close the client. The maps have no lock, so calls on the service must not overlap; the
 * handler runs on the reader thread.
 */
#include "AlsaSequencerService.h"

#include "AlsaMidiEventDecoder.h"
#include "RealtimePriority.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// Reads the port's events on a thread of its own until stop().
class AlsaSequencerService::Reader {
public:
    // The handle is borrowed: the service closes it, and must destroy the reader before doing so.
    Reader(snd_seq_t* seq, MIDIService::ReadHandler handler) : seq_(seq), handler_(std::move(handler)) {}
    ~Reader() { stop(); }

    OSStatus start() {
        const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
        if (count < 0)
            return count;
        fds_.assign(static_cast<size_t>(count) + 1, pollfd{});
        const int filled = snd_seq_poll_descriptors(seq_, fds_.data(), static_cast<unsigned>(count), POLLIN);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0)
            return -errno;
        // The wake descriptor has to come last, because run() tells it from the sequencer's own by
        // fds_.back().
        fds_.resize(static_cast<size_t>(filled) + 1);
        fds_.back() = pollfd{wakeFd_, POLLIN, 0};
        try {
            thread_ = std::thread([this] {
                // Events are stamped where they arrive: a late wake-up would show on the line.
                realtime::joinBytePath();
                run();
                realtime::leaveBytePath();
            });
        } catch (const std::system_error& e) {
            // Failures go back as negative errno values, so a positive code is negated; a code of
            // 0 or below is replaced, so that it cannot be taken for success.
            return e.code().value() > 0 ? -e.code().value() : -EAGAIN;
        }
        return kNoErr;
    }

    // Returns once the handler is not running and will not be called again.
    void stop() {
        // A second call does nothing: after the first, the thread is no longer joinable and
        // wakeFd_ is -1.
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t woken = write(wakeFd_, &one, sizeof one);
            // Joining from the handler's own thread cannot work, so the handler must not dispose
            // of its endpoint or client.
            thread_.join();
        }
        if (wakeFd_ >= 0) {
            close(wakeFd_);
            wakeFd_ = -1;
        }
    }

private:
    void run() {
        for (;;) {
            const int ready = poll(fds_.data(), static_cast<nfds_t>(fds_.size()), -1);
            if (ready < 0 && errno != EINTR)
                return;
            // Checked before the events, so once the stop signal is seen, what is still queued
            // stays undelivered.
            if ((fds_.back().revents & POLLIN) != 0)
                return;
            for (;;) {
                snd_seq_event_t* event = nullptr;
                const int left = snd_seq_event_input(seq_, &event);
                if (left == -ENOSPC)
                    continue;  // the kernel's pool overflowed; the events after it are good
                // Usually -EAGAIN, the sign that a non-blocking handle has nothing more to read.
                if (left < 0)
                    break;
                if (event != nullptr)
                    deliver(*event);
            }
        }
    }

    void deliver(const snd_seq_event_t& event) {
        const std::span<const uint8_t> bytes = decoder_.decode(event);
        // A packet holds at most 65535 bytes; longer system exclusive goes on
        // in the next packets, in order.
        for (size_t at = 0; at < bytes.size(); at += 0xFFFF) {
            // 70000 bytes go out as two packets, of 65535 and 4465 bytes. With no bytes the loop
            // does not run and the handler is not called.
            const size_t length = std::min<size_t>(bytes.size() - at, 0xFFFF);
            const MIDIPacket packet{0, static_cast<uint16_t>(length), bytes.data() + at};
            // The list points at a local packet, so the handler must not keep that pointer after
            // it returns.
            handler_(MIDIPacketList{1, &packet});
        }
    }

    snd_seq_t* seq_;
    MIDIService::ReadHandler handler_;
    AlsaMidiEventDecoder decoder_;
    std::vector<pollfd> fds_;
    int wakeFd_ = -1;
    std::thread thread_;
};

AlsaSequencerService::AlsaSequencerService(std::string sequencer) : sequencer_(std::move(sequencer)) {}

AlsaSequencerService::~AlsaSequencerService() {
    // Destinations go first, as their threads read from the clients' handles. The loop ends
    // because endpointDispose erases the entry even when deleting the port fails.
    while (!destinations_.empty())
        endpointDispose(destinations_.begin()->first);
    while (!clients_.empty())
        clientDispose(clients_.begin()->first);
}

OSStatus AlsaSequencerService::clientCreate(const std::string& name, MIDIClientRef& client) {
    snd_seq_t* seq = nullptr;
    if (const int err = snd_seq_open(&seq, sequencer_.c_str(), SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK); err < 0)
        return err;
    if (const int err = snd_seq_set_client_name(seq, name.c_str()); err < 0) {
        snd_seq_close(seq);
        return err;
    }
    // Clients and destinations draw from one counter that starts at 1, so their numbers differ
    // from each other. The caller's variable is set just on success.
    client = nextRef_++;
    clients_[client] = seq;
    return kNoErr;
}

OSStatus AlsaSequencerService::destinationCreate(MIDIClientRef client, const std::string& name, ReadHandler handler,
                                                 MIDIEndpointRef& endpoint) {
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return kParamErr;
    // A second reader on the same handle would compete with the first for the events, as both
    // would read one queue.
    if (std::any_of(destinations_.begin(), destinations_.end(),
                    [client](const auto& d) { return d.second.client == client; }))
        return -EBUSY;
    snd_seq_t* seq = it->second;
    const int port = snd_seq_create_simple_port(
        seq, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION | SND_SEQ_PORT_TYPE_SOFTWARE);
    if (port < 0)
        return port;
    auto reader = std::make_unique<Reader>(seq, std::move(handler));
    if (const OSStatus status = reader->start(); status != kNoErr) {
        // Destroyed by hand, so that the reader is gone before its port is; the client stays open
        // and can be tried again.
        reader.reset();
        snd_seq_delete_simple_port(seq, port);
        return status;
    }
    endpoint = nextRef_++;
    destinations_[endpoint] = Destination{client, port, std::move(reader)};
    return kNoErr;
}

OSStatus AlsaSequencerService::endpointDispose(MIDIEndpointRef endpoint) {
    const auto it = destinations_.find(endpoint);
    if (it == destinations_.end())
        return -ENOENT;
    // Joins the thread, so the handler makes no more calls once this returns. The port is deleted
    // after that.
    it->second.reader.reset();
    OSStatus status = kNoErr;
    if (const auto client = clients_.find(it->second.client); client != clients_.end())
        status = snd_seq_delete_simple_port(client->second, it->second.port);
    // The entry goes whatever the status says; an error from deleting the port is reported but
    // cannot be retried with this reference.
    destinations_.erase(it);
    return status;
}

OSStatus AlsaSequencerService::clientDispose(MIDIClientRef client) {
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return -ENOENT;
    for (auto d = destinations_.begin(); d != destinations_.end();) {
        // Taken before the disposal, which erases d and makes it invalid; iterators to other map
        // entries stay good.
        const auto next = std::next(d);
        if (d->second.client == client)
            endpointDispose(d->first);
        d = next;
    }
    // By now no reader uses the handle. The reference is dropped even if closing reports an error.
    const OSStatus status = snd_seq_close(it->second);
    clients_.erase(it);
    return status;
}
