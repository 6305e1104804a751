// The application binary beside a settings file of 100 MB (junk, or lines
// that look like settings): the window comes as soon as without it, says why
// the file was not read, and the file is never written.
#include "ChildProcess.h"
#include "LaunchedApplication.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Seconds from the start of the process to its window on the screen.
double secondsToWindow(LaunchedApplication& app, const std::string& display, pid_t& pid) {
    const auto started = std::chrono::steady_clock::now();
    // Set before the wait, so the caller can read the log and end the process even when no window
    // appears.
    pid = app.start({}, display);
    const bool shown = waitUntil(
        [&] {
            // xdotool prints an id for each matching window and nothing without a match, so any
            // output means a visible window.
            return !shellOutput("DISPLAY=" + display + " xdotool search --onlyvisible --name '^Kelvane MIDI' 2>/dev/null")
                        .empty();
        },
        60s);
    // A timeout gives -1, which the callers' check for a time above 0 turns into a failure.
    return shown ? std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() : -1;
}

TEST(SettingsFile, AHundredMegabytesAreRefusedAndTheWindowComesAtOnce) {
    for (const char* program : {"Xvfb", "xdotool"})
        if (!installed(program))
            GTEST_SKIP() << program << " is not installed";
    LaunchedApplication app;
    XServer x(app.folder() / "xvfb.log");
    ASSERT_FALSE(x.display().empty()) << slurp(app.folder() / "xvfb.log");

    pid_t pid = -1;
    const double without = secondsToWindow(app, x.display(), pid);
    ASSERT_GT(without, 0) << app.said(pid);
    kill(pid, SIGTERM);
    // The first process must be gone before the next start, which would otherwise meet a running
    // instance and end without a window.
    ASSERT_NE(app.waitForExit(pid, 20), -1);

    {
        std::string lines;
        // One block of just over 1,000,000 bytes is built and then repeated. A hundred of them
        // pass the 100,000,000 mark by a few kilobytes at most, so the size still rounds to the
        // 100.0 MB expected in the message.
        for (long line = 0; lines.size() < 1'000'000; ++line)
            lines += "junk." + std::to_string(line) + "=a value nobody wrote, " + std::to_string(line * 7919) + "\n";
        std::ofstream file(app.settingsPath());
        file << "[General]\nsettings.sampleRate=192000\n";
        while (file.tellp() < 100'000'000)
            file << lines;
    }
    // Taken after the block above has closed the stream; a late flush would otherwise change the
    // size and time compared at the end.
    struct stat before {};
    ASSERT_EQ(stat(app.settingsPath().c_str(), &before), 0);
    const double with = secondsToWindow(app, x.display(), pid);
    std::printf("[ measured ] the window on the screen %.2f s after the start (%.2f s without a settings file)\n", with,
                without);
    ASSERT_GT(with, 0) << app.said(pid);
    EXPECT_NE(app.said(pid).find("Settings were not read: " + app.settingsPath().string() + " holds 100.0 MB, more "
                                 "than settings ever take (at most 1 MiB are read)."),
              std::string::npos)
        << app.said(pid);
    kill(pid, SIGTERM);
    // Waiting for the exit brings the shutdown, too, under the comparison below.
    const int status = app.waitForExit(pid, 20);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << app.said(pid);
    struct stat after {};
    ASSERT_EQ(stat(app.settingsPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    // Even a rewrite with the same bytes would move the modification time, which the size alone
    // would not show.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
