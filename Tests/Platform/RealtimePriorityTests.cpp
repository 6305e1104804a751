// The real-time policy: the byte path's place under the audio thread, read
// back from the kernel; the decisions, through a scripted system; and the
// RealtimeKit client, against a stand-in on a private bus.
#include "ThreadQueue.h"
#include "RealtimeKit.h"
#include "RealtimePriority.h"
#include "VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if __has_include(<systemd/sd-bus.h>)
#include <systemd/sd-bus.h>
#endif

namespace {

using Outcome = realtime::RealtimeKitAnswer::Outcome;

struct Scheduling {
    int policy;
    int priority;
    bool operator==(const Scheduling&) const = default;
};

Scheduling schedulingOf(pid_t tid) {
    sched_param param{};
    sched_getparam(tid, &param);
    return {sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, param.sched_priority};
}

pid_t workerOf(ThreadQueue& queue) {
    std::promise<pid_t> tid;
    queue.post([&] { tid.set_value(gettid()); });
    return tid.get_future().get();
}

class RealtimePriority : public testing::Test {
protected:
    void SetUp() override {
        sched_param param{};
        param.sched_priority = 1;
        std::thread probe([&] { allowed_ = sched_setscheduler(0, SCHED_FIFO, &param) == 0; });
        probe.join();
        if (!allowed_)
            GTEST_SKIP() << "real-time scheduling is not allowed here";
    }
    void TearDown() override { realtime::audioPriorityIs(realtime::kAudioPriority); }

    bool allowed_ = false;
};

TEST_F(RealtimePriority, TheBytePathFollowsTheAudioThreadAndNeverRanksAboveIt) {
    ThreadQueue queue("transport");
    const pid_t worker = workerOf(queue);
    EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_FIFO, realtime::kBytePathCeiling}));

    // A JACK server whose clients run at 5: the byte path goes to 4, at once.
    realtime::audioPriorityIs(5);
    EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_FIFO, 4}));
    // At 1 there is no room below it; at 0 the audio thread is not real-time.
    for (const int audio : {1, 0}) {
        realtime::audioPriorityIs(audio);
        EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_OTHER, 0})) << "audio at " << audio;
    }
    // A queue started now takes the current place too.
    ThreadQueue later("later");
    EXPECT_EQ(schedulingOf(workerOf(later)), (Scheduling{SCHED_OTHER, 0}));

    realtime::audioPriorityIs(realtime::kAudioPriority);
    EXPECT_EQ(schedulingOf(worker), (Scheduling{SCHED_FIFO, realtime::kBytePathCeiling}));
}

// Raised from another thread by its handle, as the ALSA output raises its render thread.
TEST_F(RealtimePriority, TheAudioThreadRanksAboveTheBytePath) {
    std::promise<pid_t> tid;
    std::promise<void> release;
    std::thread render([&] {
        tid.set_value(gettid());
        release.get_future().wait();
    });
    const pid_t renderTid = tid.get_future().get();
    EXPECT_TRUE(realtime::raiseAudioThread(render.native_handle()));
    EXPECT_EQ(schedulingOf(renderTid), (Scheduling{SCHED_FIFO, realtime::kAudioPriority}));
    ThreadQueue queue("transport");
    EXPECT_LT(schedulingOf(workerOf(queue)).priority, realtime::kAudioPriority);
    release.set_value();
    render.join();
}

// The policy's decisions, driven through its Scheduler: a scripted kernel and
// RealtimeKit whose answers take virtual time.
class ScriptedSystem final : public realtime::Scheduler {
public:
    enum class Kit { Grants, Refuses, Absent };
    enum class By { Normal, Kernel, RealtimeKit };
    struct Place {
        By by = By::Normal;
        int priority = 0;
        bool operator==(const Place&) const = default;
    };

    bool privileged = false;  // CAP_SYS_NICE: every priority
    int rtprio = 0;           // RLIMIT_RTPRIO
    Kit kit = Kit::Absent;
    int kitMax = 20;          // MaxRealtimePriority
    int kitThreads = 25;      // how many threads it grants
    std::chrono::nanoseconds kitLatency{std::chrono::milliseconds(2)};

    VirtualClock clock;
    int kitRequests = 0;
    std::vector<std::chrono::nanoseconds> bounds;

    Place placeOf(pid_t tid) const {
        const auto it = places_.find(tid);
        return it == places_.end() ? Place{} : it->second;
    }

    int setFifo(pid_t tid, int priority) override {
        if (!privileged && priority > rtprio)
            return EPERM;
        places_[tid] = {By::Kernel, priority};
        return 0;
    }
    int setNormal(pid_t tid) override {
        places_[tid] = {};
        return 0;
    }
    int rtprioLimit() override { return rtprio; }
    realtime::RealtimeKitAnswer realtimeKitCeiling(std::chrono::nanoseconds bound) override {
        if (!answersWithin(bound))
            return {Outcome::TimedOut, 0, "no answer"};
        // A service that refuses threads still answers its properties.
        return kit == Kit::Absent ? realtime::RealtimeKitAnswer{Outcome::Absent, 0, "The name is not activatable"}
                                  : realtime::RealtimeKitAnswer{Outcome::Granted, kitMax, {}};
    }
    realtime::RealtimeKitAnswer askRealtimeKit(pid_t tid, int priority, std::chrono::nanoseconds bound) override {
        if (!answersWithin(bound))
            return {Outcome::TimedOut, 0, "no answer"};
        if (kit == Kit::Absent)
            return {Outcome::Absent, 0, "The name is not activatable"};
        // The service refuses anything above its ceiling.
        if (kit == Kit::Refuses || priority > kitMax)
            return {Outcome::Refused, 0, "Operation not permitted"};
        if (kitThreads-- <= 0)
            return {Outcome::Refused, 0, "Too many real-time threads"};
        places_[tid] = {By::RealtimeKit, priority};
        return {Outcome::Granted, priority, {}};
    }

private:
    // The caller waits for the answer or the bound, whichever comes first.
    bool answersWithin(std::chrono::nanoseconds bound) {
        ++kitRequests;
        bounds.push_back(bound);
        clock.advance(static_cast<uint64_t>(std::min(kitLatency, bound).count()));
        return kitLatency <= bound;
    }

    std::map<pid_t, Place> places_;
};

using By = ScriptedSystem::By;
using Place = ScriptedSystem::Place;

// Three threads as the application starts them: the transport queue, a MIDI reader, the ALSA render thread.
constexpr pid_t kTransport = 101;
constexpr pid_t kReader = 102;
constexpr pid_t kRender = 200;

struct Decision {
    const char* name;
    std::function<void(ScriptedSystem&)> system;
    Place bytePath;
    Place audio;
    const char* said;  // a part of the one log line; null when nothing is said
};

std::ostream& operator<<(std::ostream& out, const Decision& d) {
    return out << d.name;
}

class RealtimeDecisions : public testing::TestWithParam<Decision> {};

TEST_P(RealtimeDecisions, EveryThreadTakesItsPlaceAndARefusalIsSaidOnce) {
    const Decision& d = GetParam();
    ScriptedSystem system;
    d.system(system);
    realtime::RealtimePolicy policy(system);
    std::vector<std::string> lines;
    policy.onRefused([&](const std::string& line) { lines.push_back(line); });

    const bool transport = policy.joinBytePath(kTransport);
    policy.joinBytePath(kReader);
    const bool render = policy.raiseAudioThread(kRender);

    EXPECT_EQ(system.placeOf(kTransport), d.bytePath);
    EXPECT_EQ(system.placeOf(kReader), d.bytePath);
    EXPECT_EQ(system.placeOf(kRender), d.audio);
    // The answer holds when it is given; a later refusal may still bring the thread down.
    if (d.bytePath.by != By::Normal) {
        EXPECT_TRUE(transport);
    }
    EXPECT_EQ(render, d.audio.by != By::Normal);
    EXPECT_EQ(policy.bytePathPriority(), d.bytePath.priority);
    // The byte path never ranks with or above the audio thread.
    if (d.bytePath.priority > 0) {
        EXPECT_LT(d.bytePath.priority, d.audio.priority);
    }
    // Every request to RealtimeKit waits at most the bound.
    for (const auto bound : system.bounds)
        EXPECT_EQ(bound, realtime::kRealtimeKitBound);

    if (d.said == nullptr) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(d.said), std::string::npos) << lines[0];
    // What it means for timing, and what to do about it.
    EXPECT_NE(lines[0].find("bytes can reach the line a period late"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("rtprio limit"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    RealtimePriority, RealtimeDecisions,
    testing::Values(
        Decision{"AllowedDirectly", [](ScriptedSystem& s) { s.privileged = true; }, {By::Kernel, 10},
                 {By::Kernel, 70}, nullptr},
        // An rtprio limit of 5, found by the first thread.
        Decision{"UnderAnRtprioLimit", [](ScriptedSystem& s) { s.rtprio = 5; }, {By::Kernel, 4}, {By::Kernel, 5},
                 nullptr},
        // A limit of 10 lets the byte path in at 10; the audio thread finds the limit and the byte path moves under it.
        Decision{"UnderAnRtprioLimitFoundLate", [](ScriptedSystem& s) { s.rtprio = 10; }, {By::Kernel, 9},
                 {By::Kernel, 10}, nullptr},
        Decision{"RefusedThenRealtimeKitGrants", [](ScriptedSystem& s) { s.kit = ScriptedSystem::Kit::Grants; },
                 {By::RealtimeKit, 10}, {By::RealtimeKit, 20}, nullptr},
        Decision{"RealtimeKitCapsTheAudioThread",
                 [](ScriptedSystem& s) {
                     s.kit = ScriptedSystem::Kit::Grants;
                     s.kitMax = 5;
                 },
                 {By::RealtimeKit, 4}, {By::RealtimeKit, 5}, nullptr},
        // No room under the audio thread: the byte path stays normal, and that is no refusal.
        Decision{"RealtimeKitLeavesNoRoomBelow",
                 [](ScriptedSystem& s) {
                     s.kit = ScriptedSystem::Kit::Grants;
                     s.kitMax = 1;
                 },
                 {By::Normal, 0}, {By::RealtimeKit, 1}, nullptr},
        Decision{"RefusedAndRealtimeKitAbsent", [](ScriptedSystem&) {}, {}, {},
                 "Operation not permitted; RealtimeKit is not available (The name is not activatable)"},
        Decision{"RefusedAndRealtimeKitRefuses", [](ScriptedSystem& s) { s.kit = ScriptedSystem::Kit::Refuses; }, {},
                 {}, "RealtimeKit refused (Operation not permitted)"},
        // What it raised comes down again, rather than rank above a refused audio thread.
        Decision{"RealtimeKitRefusesTheAudioThread",
                 [](ScriptedSystem& s) {
                     s.kit = ScriptedSystem::Kit::Grants;
                     s.kitThreads = 2;
                 },
                 {}, {}, "RealtimeKit refused (Too many real-time threads)"},
        Decision{"RefusedAndRealtimeKitSilent",
                 [](ScriptedSystem& s) {
                     s.kit = ScriptedSystem::Kit::Grants;
                     s.kitLatency = std::chrono::hours(1);
                 },
                 {}, {}, "RealtimeKit did not answer within 500 ms"}),
    [](const testing::TestParamInfo<Decision>& info) { return std::string(info.param.name); });

// A RealtimeKit that answers late or never costs one bound, once: the threads
// that start after it, and JACK's later priorities, do not wait for it again.
TEST(RealtimePolicy, ASlowRealtimeKitIsWaitedForOnceAndWithinTheBound) {
    for (const auto latency : {std::chrono::nanoseconds(std::chrono::seconds(2)),
                               std::chrono::nanoseconds(std::chrono::hours(24))}) {
        ScriptedSystem system;
        system.kit = ScriptedSystem::Kit::Grants;
        system.kitLatency = latency;
        realtime::RealtimePolicy policy(system);
        int said = 0;
        policy.onRefused([&](const std::string&) { ++said; });
        const uint64_t start = system.clock.now();

        EXPECT_FALSE(policy.joinBytePath(kTransport));
        EXPECT_FALSE(policy.raiseAudioThread(kRender));
        policy.audioPriorityIs(5);
        EXPECT_FALSE(policy.joinBytePath(kReader));
        policy.audioPriorityIs(realtime::kAudioPriority);

        EXPECT_EQ(system.kitRequests, 1);
        const auto waited = std::chrono::nanoseconds(system.clock.now() - start);
        EXPECT_EQ(waited, realtime::kRealtimeKitBound);
        EXPECT_EQ(said, 1);
    }
    EXPECT_LE(realtime::kRealtimeKitBound, std::chrono::seconds(1));
}

// JACK chooses the audio thread's priority; a byte path that RealtimeKit
// raised follows it there, and goes to normal priority with it.
TEST(RealtimePolicy, JacksPriorityMovesTheBytePathThroughRealtimeKit) {
    ScriptedSystem system;
    system.kit = ScriptedSystem::Kit::Grants;
    realtime::RealtimePolicy policy(system);
    policy.joinBytePath(kTransport);
    policy.joinBytePath(kReader);
    ASSERT_EQ(system.placeOf(kReader), (Place{By::RealtimeKit, 10}));

    policy.audioPriorityIs(5);
    EXPECT_EQ(system.placeOf(kTransport), (Place{By::RealtimeKit, 4}));
    EXPECT_EQ(system.placeOf(kReader), (Place{By::RealtimeKit, 4}));
    // Above RealtimeKit's ceiling, the byte path stays under the ceiling.
    policy.audioPriorityIs(80);
    EXPECT_EQ(system.placeOf(kTransport), (Place{By::RealtimeKit, 10}));
    policy.leaveBytePath(kReader);
    policy.audioPriorityIs(0);
    EXPECT_EQ(system.placeOf(kTransport), Place{});
    EXPECT_EQ(system.placeOf(kReader), (Place{By::RealtimeKit, 10})) << "a thread that left is not moved";
}

// The window's log may be set up after the first thread was refused.
TEST(RealtimePolicy, TheRefusalReachesAHandlerSetLaterOnce) {
    ScriptedSystem system;
    realtime::RealtimePolicy policy(system);
    policy.joinBytePath(kTransport);

    std::vector<std::string> lines;
    policy.onRefused([&](const std::string& line) { lines.push_back(line); });
    policy.raiseAudioThread(kRender);
    policy.joinBytePath(kReader);
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = "Real-time scheduling refused (Operation not permitted; RealtimeKit is not available";
    EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
}

TEST(RealtimePolicy, AThreadsKernelIdComesFromItsHandle) {
    std::promise<pid_t> tid;
    std::promise<void> release;
    std::thread thread([&] {
        tid.set_value(gettid());
        release.get_future().wait();
    });
    EXPECT_EQ(realtime::threadId(thread.native_handle()), tid.get_future().get());
    EXPECT_EQ(realtime::threadId(pthread_self()), gettid());
    release.set_value();
    thread.join();
}

#if __has_include(<systemd/sd-bus.h>)

// The client against a private bus, with a stand-in for the service on it.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char c = 0;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            address_ += c;
        close(out[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

constexpr int32_t kStandInMaxPriority = 20;
// Long enough that no thread of this test process ever meets it.
constexpr int64_t kStandInRTTimeUSecMax = 10'000'000;

class RealtimeKitStandIn {
public:
    enum class Mode { Grants, Refuses, Silent };

    RealtimeKitStandIn(const std::string& address, Mode mode) : mode_(mode) {
        int r = sd_bus_new(&bus_);
        if (r >= 0)
            r = sd_bus_set_address(bus_, address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0)
            r = sd_bus_start(bus_);
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
                                         kInterface, this);
        if (r >= 0)
            r = sd_bus_request_name(bus_, "org.freedesktop.RealtimeKit1", 0);
        ready_ = r >= 0;
        // A silent service holds its name and never reads a message.
        if (ready_ && mode_ != Mode::Silent)
            thread_ = std::thread([this] { serve(); });
    }
    ~RealtimeKitStandIn() {
        stopping_.store(true);
        if (thread_.joinable())
            thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    std::vector<std::pair<uint64_t, uint32_t>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_.load()) {
            if (sd_bus_process(bus_, nullptr) == 0)
                sd_bus_wait(bus_, 10'000);
        }
    }
    static int maxPriority(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return sd_bus_message_append(reply, "i", kStandInMaxPriority);
    }
    static int rttimeMax(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
        return sd_bus_message_append(reply, "x", kStandInRTTimeUSecMax);
    }
    static int makeThreadRealtime(sd_bus_message* call, void* self, sd_bus_error*) {
        auto& standIn = *static_cast<RealtimeKitStandIn*>(self);
        uint64_t tid = 0;
        uint32_t priority = 0;
        if (const int r = sd_bus_message_read(call, "tu", &tid, &priority); r < 0)
            return r;
        if (standIn.mode_ == Mode::Refuses)
            return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "Operation not permitted");
        // Only asks that meet its rule are granted.
        rlimit limit{};
        getrlimit(RLIMIT_RTTIME, &limit);
        if (limit.rlim_max > static_cast<rlim_t>(kStandInRTTimeUSecMax))
            return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "RLIMIT_RTTIME not set");
        {
            std::lock_guard lock(standIn.mutex_);
            standIn.requests_.emplace_back(tid, priority);
        }
        return sd_bus_reply_method_return(call, "");
    }

    static constexpr sd_bus_vtable kInterface[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("MaxRealtimePriority", "i", maxPriority, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("RTTimeUSecMax", "x", rttimeMax, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("MakeThreadRealtime", "tu", "", makeThreadRealtime, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    const Mode mode_;
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, uint32_t>> requests_;
};

struct BusCase {
    const char* name;
    bool bus;                               // a bus at the address
    std::optional<RealtimeKitStandIn::Mode> service;
    std::chrono::nanoseconds bound;
    Outcome ceiling;                        // maxRealtimePriority
    Outcome grant;                          // makeThreadRealtime
};

std::ostream& operator<<(std::ostream& out, const BusCase& c) {
    return out << c.name;
}

class RealtimeKitClient : public testing::TestWithParam<BusCase> {};

// Guards against a hang; never part of what is asserted.
constexpr auto kAnswered = std::chrono::seconds(10);
// What a silent service costs here: a few milliseconds of real time.
constexpr auto kShortBound = std::chrono::milliseconds(20);

TEST_P(RealtimeKitClient, AnswersEachRequestWithinItsBound) {
    const BusCase& c = GetParam();
    if (!realtime::RealtimeKit::supported())
        GTEST_SKIP() << "built without D-Bus support";
    std::optional<PrivateBus> bus;
    std::optional<RealtimeKitStandIn> service;
    std::string address = "unix:path=/nonexistent/kelvane-no-bus";
    if (c.bus) {
        bus.emplace();
        if (bus->address().empty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        address = bus->address();
    }
    if (c.service) {
        service.emplace(address, *c.service);
        ASSERT_TRUE(service->ready());
    }

    const auto start = std::chrono::steady_clock::now();
    realtime::RealtimeKit kit(address);
    const realtime::RealtimeKitAnswer ceiling = kit.maxRealtimePriority(c.bound);
    EXPECT_EQ(ceiling.outcome, c.ceiling) << ceiling.reason;
    if (ceiling.outcome == Outcome::Granted) {
        EXPECT_EQ(ceiling.value, kStandInMaxPriority);
    } else {
        EXPECT_FALSE(ceiling.reason.empty());
    }

    const realtime::RealtimeKitAnswer grant = kit.makeThreadRealtime(gettid(), 7, c.bound);
    EXPECT_EQ(grant.outcome, c.grant) << grant.reason;
    if (grant.outcome == Outcome::Granted) {
        EXPECT_EQ(service->requests(), (std::vector<std::pair<uint64_t, uint32_t>>{{gettid(), 7}}));
        rlimit limit{};
        getrlimit(RLIMIT_RTTIME, &limit);
        EXPECT_LE(limit.rlim_cur, static_cast<rlim_t>(kStandInRTTimeUSecMax));
    } else if (c.grant == Outcome::Refused) {
        EXPECT_NE(grant.reason.find("Operation not permitted"), std::string::npos) << grant.reason;
    }
    // Far above any bound here, far below sd-bus's own default of 25 s: catches a wait that ignores the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswered);
}

INSTANTIATE_TEST_SUITE_P(
    RealtimePriority, RealtimeKitClient,
    testing::Values(
        BusCase{"Grants", true, RealtimeKitStandIn::Mode::Grants, kAnswered, Outcome::Granted, Outcome::Granted},
        BusCase{"Refuses", true, RealtimeKitStandIn::Mode::Refuses, kAnswered, Outcome::Granted, Outcome::Refused},
        BusCase{"NeverAnswers", true, RealtimeKitStandIn::Mode::Silent, kShortBound, Outcome::TimedOut,
                Outcome::TimedOut},
        BusCase{"NotOnTheBus", true, std::nullopt, kAnswered, Outcome::Absent, Outcome::Absent},
        // As on a machine without a system bus.
        BusCase{"NoBus", false, std::nullopt, kShortBound, Outcome::Absent, Outcome::Absent}),
    [](const testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

#endif

}  // namespace
