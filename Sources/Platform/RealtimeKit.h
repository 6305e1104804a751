// A client of RealtimeKit, the desktop's D-Bus service that grants real-time
// scheduling to a user's threads when the user has no rtprio limit of their
// own. Every request has a deadline: a bus or a service that is absent, hung
// or slow costs at most that long and is answered as such.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

namespace realtime {

struct RealtimeKitAnswer {
    enum class Outcome {
        Granted,   // value: MaxRealtimePriority for the ceiling, the priority for a thread
        Refused,   // the service said no
        Absent,    // no bus, no service, or built without D-Bus support
        TimedOut,  // no answer before the deadline
    };
    Outcome outcome = Outcome::Absent;
    int value = 0;
    std::string reason;  // for the log: the bus's own words
};

class RealtimeKit {
public:
    // Connects to the bus at `address`, the system bus when empty. Never waits:
    // the handshake goes on within the first request's deadline.
    explicit RealtimeKit(const std::string& address = {});
    ~RealtimeKit();
    RealtimeKit(const RealtimeKit&) = delete;
    RealtimeKit& operator=(const RealtimeKit&) = delete;

    // Reads MaxRealtimePriority (the answer's value) and RTTimeUSecMax, kept for makeThreadRealtime.
    RealtimeKitAnswer maxRealtimePriority(std::chrono::nanoseconds bound);

    // Lowers RLIMIT_RTTIME to RTTimeUSecMax, as the service demands, then asks for
    // SCHED_RR at `priority` for `tid`, a thread of this process.
    RealtimeKitAnswer makeThreadRealtime(pid_t tid, int priority, std::chrono::nanoseconds bound);

    // False when built without D-Bus support: every answer is then Absent.
    static bool supported();

private:
    struct Bus;
    std::unique_ptr<Bus> bus_;
    long long rttimeUSecMax_ = -1;
};

}  // namespace realtime
