// The application binary as a musician runs it, on a private PipeWire
// session: what it says on stderr (its log) and how it ends when the graph
// fails under it.
#include "../Application/LaunchedApplication.h"
#include "PipeWireHarness.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool says(const LaunchedApplication& application, pid_t pid, const std::string& text) {
    return application.said(pid).find(text) != std::string::npos;
}

// The application started with the adapter on the session's sink, once its
// output has run for a moment; -1 when it did not get there.
pid_t startOnTheSink(LaunchedApplication& application) {
    const pid_t pid = application.start({"--start", "--device", PipeWireSession::kSinkDescription}, {}, nullptr,
                                        {std::string("PIPEWIRE_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR")});
    if (pid <= 0 || !waitUntil([&] { return says(application, pid, "Output started at 96000 Hz"); }, 15s))
        return -1;
    std::this_thread::sleep_for(500ms);
    return pid;
}

}  // namespace

// The whole process stopped for 300 ms (SIGSTOP, as a loaded machine or a slow
// swap does): the cycles the graph ran without it reach the user's log.
TEST(PipeWireBinary, APausedApplicationCountsTheCyclesItMissed) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    LaunchedApplication application;
    const pid_t pid = startOnTheSink(application);
    ASSERT_GT(pid, 0) << "the adapter did not start on the sink";

    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGCONT);

    EXPECT_TRUE(waitUntil([&] { return says(application, pid, "The audio server missed "); }, 5s))
        << application.said(pid);
    kill(pid, SIGTERM);
    const int status = application.waitForExit(pid, 10);
    ASSERT_TRUE(WIFEXITED(status)) << application.said(pid);
    EXPECT_EQ(WEXITSTATUS(status), 0) << application.said(pid);
}

// A quit while the graph hangs cannot draw its Panic: it is tried for the
// quit's limit, then the process says so and ends as a failure.
TEST(PipeWireBinary, AQuitWhileTheGraphHangsEndsAsAFailureAndSaysWhy) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    LaunchedApplication application;
    const pid_t pid = startOnTheSink(application);
    ASSERT_GT(pid, 0) << "the adapter did not start on the sink";

    session.pauseDaemon(true);
    kill(pid, SIGTERM);
    const int status = application.waitForExit(pid, 15);
    session.pauseDaemon(false);
    ASSERT_NE(status, -1) << "still running 15 s after SIGTERM\n" << application.said(pid);
    ASSERT_TRUE(WIFEXITED(status)) << application.said(pid);
    EXPECT_EQ(WEXITSTATUS(status), 1) << application.said(pid);
    EXPECT_TRUE(says(application, pid, "ending without it")) << application.said(pid);
}
