/*
 * Asks RealtimeKit over D-Bus for its priority ceiling and for real-time scheduling of a thread;
 * built without sd-bus, it answers each request with Absent. The constructor starts the connection
 * and keeps the cause of a failure for later answers. A request sets one deadline and hands its
 * messages to exchange, which drives the connection until a reply comes or time runs out. The
 * service's run-time limit is cached in rttimeUSecMax_ for makeThreadRealtime. An sd-bus
 * connection is not thread-safe and nothing here locks, so requests on one object must not
 * overlap.
 */
#include "RealtimeKit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>

// sd-bus rather than libdbus: libsystemd is on every desktop that runs
// RealtimeKit, and sd-bus lets us run the connection ourselves, so one
// deadline covers the handshake and every call, where libdbus does its
// handshake inside blocking calls of its own.
#ifdef KELVANE_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace realtime {

using Outcome = RealtimeKitAnswer::Outcome;

#ifdef KELVANE_HAVE_SDBUS

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
using Clock = std::chrono::steady_clock;

RealtimeKitAnswer answer(Outcome outcome, std::string reason) {
    return {outcome, 0, std::move(reason)};
}

// A passed deadline gives 0; cast directly, the negative remainder would become a huge unsigned
// wait.
uint64_t microsecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint64_t>(left) : 0;
}

std::string milliseconds(std::chrono::nanoseconds bound) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) + " ms";
}

// Owns one reference to a message.
struct Message {
    // Null means no reply yet, which is what exchange's loop tests. Unreferencing null does
    // nothing.
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

// Called from within sd_bus_process. sd-bus gives up its own reference after the callback, so the
// reply needs another one to outlive it.
int keepReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    static_cast<Message*>(userdata)->m = sd_bus_message_ref(reply);
    return 0;
}

// Sends `call` and runs the connection until its reply or the deadline. On
// Granted, `reply` holds the method's return.
RealtimeKitAnswer exchange(sd_bus* bus, sd_bus_message* call, Clock::time_point deadline,
                           std::chrono::nanoseconds bound, Message& reply) {
    sd_bus_slot* slot = nullptr;
    // A time-out of 0 would mean sd-bus's default of 25 s.
    const uint64_t timeout = std::max<uint64_t>(microsecondsLeft(deadline), 1);
    if (const int sent = sd_bus_call_async(bus, &slot, call, keepReply, &reply, timeout); sent < 0)
        return answer(Outcome::Absent, std::string("the bus refused the call: ") + std::strerror(-sent));
    int r = 0;
    while (reply.m == nullptr && r >= 0) {
        const uint64_t left = microsecondsLeft(deadline);
        if (left == 0)
            break;
        // A positive result means some work was done and more may be queued, so the loop goes
        // round without sleeping. Only 0 leads to a wait, bounded by the time left.
        r = sd_bus_process(bus, nullptr);
        if (r == 0)
            r = sd_bus_wait(bus, left);
    }
    // Releasing the slot cancels a call still pending. Otherwise a late reply could run keepReply
    // with a pointer to the caller's `reply` after that has gone.
    sd_bus_slot_unref(slot);
    // The reply is checked first: one that has arrived counts even if the connection failed right
    // after it.
    if (reply.m == nullptr && r < 0)
        return answer(Outcome::Absent, std::string("the bus connection failed: ") + std::strerror(-r));
    if (reply.m == nullptr)
        return answer(Outcome::TimedOut, "no answer within " + milliseconds(bound));
    if (sd_bus_message_is_method_error(reply.m, nullptr) == 0)
        return answer(Outcome::Granted, {});

    const sd_bus_error* error = sd_bus_message_get_error(reply.m);
    std::string reason = error->message != nullptr ? error->message : error->name;
    // The 33 characters compared are the whole prefix, so any failure to launch the service counts
    // as Absent, like a service nobody provides.
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
        std::strncmp(error->name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0)
        return answer(Outcome::Absent, std::move(reason));
    // sd-bus's own time-out, and the bus daemon's.
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT))
        return answer(Outcome::TimedOut, "no answer within " + milliseconds(bound));
    // Any other error is an answer in itself, such as a denied permission.
    return answer(Outcome::Refused, std::move(reason));
}

// One integer property of the service; the interface has both int32 and int64 ones.
RealtimeKitAnswer readProperty(sd_bus* bus, const char* name, Clock::time_point deadline,
                               std::chrono::nanoseconds bound, long long& value) {
    // Declared before the building starts, so that a half-built message is released on the error
    // returns too.
    Message call;
    int r = sd_bus_message_new_method_call(bus, &call.m, kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0)
        r = sd_bus_message_append(call.m, "ss", kService, name);
    if (r < 0)
        return answer(Outcome::Absent, std::string("cannot build a call: ") + std::strerror(-r));
    Message reply;
    RealtimeKitAnswer result = exchange(bus, call.m, deadline, bound, reply);
    if (result.outcome != Outcome::Granted)
        return result;
    char type = 0;
    const char* contents = nullptr;
    r = sd_bus_message_peek_type(reply.m, &type, &contents);
    // Get wraps the property in a variant, and `contents` is the signature inside it: "i" for
    // int32, "x" for int64. An empty reply has no contents and ends as EBADMSG.
    const bool integer = contents != nullptr && (std::strcmp(contents, "i") == 0 || std::strcmp(contents, "x") == 0);
    if (r >= 0 && (type != 'v' || !integer))
        r = -EBADMSG;
    if (r >= 0)
        r = sd_bus_message_enter_container(reply.m, 'v', contents);
    // sd-bus writes exactly as many bytes as the type has, so each width is read into its own
    // variable and then widened.
    if (r >= 0 && contents[0] == 'i') {
        int32_t v = 0;
        r = sd_bus_message_read_basic(reply.m, 'i', &v);
        value = v;
    } else if (r >= 0) {
        int64_t v = 0;
        r = sd_bus_message_read_basic(reply.m, 'x', &v);
        value = v;
    }
    if (r < 0)
        return answer(Outcome::Refused, std::string("unreadable ") + name + ": " + std::strerror(-r));
    return result;
}

}  // namespace

struct RealtimeKit::Bus {
    // Stays null when connecting failed; both requests test it before anything else.
    sd_bus* bus = nullptr;
    std::string absent;  // why there is no bus, for the log
    // Close without flushing: flushing waits for a bus that may be hung.
    ~Bus() { sd_bus_close_unref(bus); }
};

RealtimeKit::RealtimeKit(const std::string& address) : bus_(std::make_unique<Bus>()) {
    sd_bus*& bus = bus_->bus;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, address.c_str());
        // Makes sd-bus open with the Hello call that a message bus expects of its clients; without
        // it the address would be treated as a direct peer. It must be set before the start.
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
    }
    if (r < 0) {
        // Drops the half-opened connection and leaves the pointer null, so later requests answer
        // with the text in `absent`.
        bus = sd_bus_close_unref(bus);
        bus_->absent = (address.empty() ? "no system bus: " : "no bus at " + address + ": ") + std::strerror(-r);
    }
}

// Defaulted here because unique_ptr needs the complete Bus to delete it.
RealtimeKit::~RealtimeKit() = default;

bool RealtimeKit::supported() {
    return true;
}

RealtimeKitAnswer RealtimeKit::maxRealtimePriority(std::chrono::nanoseconds bound) {
    if (bus_->bus == nullptr)
        return answer(Outcome::Absent, bus_->absent);
    // Both reads share this deadline: with a bound of 100 ms, a first read that takes 70 leaves 30
    // for the second.
    const auto deadline = Clock::now() + bound;
    long long priority = 0;
    RealtimeKitAnswer result = readProperty(bus_->bus, "MaxRealtimePriority", deadline, bound, priority);
    if (result.outcome == Outcome::Granted)
        result = readProperty(bus_->bus, "RTTimeUSecMax", deadline, bound, rttimeUSecMax_);
    // Kept within 0 to 99, the highest real-time priority on Linux. A ceiling of 0 is still
    // Granted, so callers must check the value as well.
    if (result.outcome == Outcome::Granted)
        result.value = static_cast<int>(std::clamp<long long>(priority, 0, 99));
    return result;
}

RealtimeKitAnswer RealtimeKit::makeThreadRealtime(pid_t tid, int priority, std::chrono::nanoseconds bound) {
    if (bus_->bus == nullptr)
        return answer(Outcome::Absent, bus_->absent);
    const auto deadline = Clock::now() + bound;
    // Negative means not read yet. The read uses up part of this request's time, and is skipped if
    // maxRealtimePriority has already stored the limit.
    if (rttimeUSecMax_ < 0) {
        if (RealtimeKitAnswer read = readProperty(bus_->bus, "RTTimeUSecMax", deadline, bound, rttimeUSecMax_);
            read.outcome != Outcome::Granted)
            return read;
    }
    // The service grants only to a process whose real-time threads a runaway
    // loop cannot hold for longer than it allows.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return answer(Outcome::Refused, std::string("cannot read RLIMIT_RTTIME: ") + std::strerror(errno));
    // rlim_t is unsigned, so a negative limit would turn into an enormous one.
    const auto ceiling = static_cast<rlim_t>(std::max<long long>(rttimeUSecMax_, 0));
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > ceiling || limit.rlim_cur > ceiling) {
        // Limits are only ever lowered: with a ceiling of 200000, an unlimited hard limit becomes
        // 200000 and a soft limit of 100000 stays. The soft one is capped by the new hard one,
        // since setrlimit rejects a soft limit above it. This applies to the whole process and
        // remains even if the service then refuses.
        limit.rlim_max = std::min(limit.rlim_max, ceiling);
        limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
            return answer(Outcome::Refused, std::string("cannot lower RLIMIT_RTTIME: ") + std::strerror(errno));
    }
    Message call;
    int r = sd_bus_message_new_method_call(bus_->bus, &call.m, kService, kPath, kService, "MakeThreadRealtime");
    // The casts matter: the variadic call reads 64 bits for "t" and 32 for "u", whatever was
    // passed.
    if (r >= 0)
        r = sd_bus_message_append(call.m, "tu", static_cast<uint64_t>(tid), static_cast<uint32_t>(priority));
    if (r < 0)
        return answer(Outcome::Absent, std::string("cannot build a call: ") + std::strerror(-r));
    Message reply;
    RealtimeKitAnswer result = exchange(bus_->bus, call.m, deadline, bound, reply);
    // The reply carries no priority, so the one asked for is reported.
    if (result.outcome == Outcome::Granted)
        result.value = priority;
    return result;
}

#else  // without D-Bus support RealtimeKit is never there

// Completes the type for unique_ptr's deleter; bus_ itself stays null.
struct RealtimeKit::Bus {};

RealtimeKit::RealtimeKit(const std::string&) {}
RealtimeKit::~RealtimeKit() = default;

bool RealtimeKit::supported() {
    return false;
}

// Answers at once, without using the bound.
RealtimeKitAnswer RealtimeKit::maxRealtimePriority(std::chrono::nanoseconds) {
    return {Outcome::Absent, 0, "built without D-Bus support"};
}

RealtimeKitAnswer RealtimeKit::makeThreadRealtime(pid_t, int, std::chrono::nanoseconds) {
    return {Outcome::Absent, 0, "built without D-Bus support"};
}

#endif

}  // namespace realtime
