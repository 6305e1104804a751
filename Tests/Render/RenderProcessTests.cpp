// `kelvane-midi render` as its own process, where only a process shows what
// it does: stopped by a signal half-way through a long render, and out of
// disk space half-way through the WAV. Either way the output's name keeps
// what it held before, and nothing half-written stays beside it.
#include "ChildProcess.h"
#include "SMFWriter.h"
#include "TemporaryFolder.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A note held for `seconds` at 120 quarter notes a minute.
smf::Bytes heldNote(uint64_t seconds) {
    smf::Track track;
    track.event(0, {0x90, 0x3C, 0x64}).event(seconds * 192, {0x80, 0x3C, 0x40}).end();
    return smf::file(0, 96, {track});
}

// Ends the process if it has not ended within the limit; its exit status.
int finish(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "still running after " << limit.count() << " s";
    }
    return status;
}

struct StopCase {
    const char* name;
    int signal;
    bool older;  // a WAV of the output's name is there before
};

class StoppedRender : public testing::TestWithParam<StopCase> {};

// A long render says what it is about to write, and a signal during it stops
// it at once with its own exit status.
TEST_P(StoppedRender, LeavesTheOutputAsItWas) {
    const StopCase& c = GetParam();
    TemporaryFolder folder;
    const fs::path input = folder.path() / "song.mid";
    const fs::path output = folder.path() / "song.wav";
    const fs::path log = folder.path().parent_path() / (folder.path().filename().string() + ".log");
    writeFile(input, heldNote(110 * 60));
    const smf::Bytes older(1000, 'o');
    if (c.older)
        writeFile(output, older);

    const pid_t pid = spawn({KELVANE_APPLICATION, "render", input.string(), output.string()},
                            environmentWithoutSession(), log);
    ASSERT_GT(pid, 0);
    const std::string announced =
        output.string() + ": 1:50:00 of line at 96000 Hz, 32-bit float, 5.1 GB; rendering it now\n" + output.string() +
        ": larger than 4 GB, so it is written as RF64, which some players cannot open (--pcm24 makes it a quarter "
        "smaller)\n";
    const bool started = waitUntil([&] { return slurp(log) == announced; }, 30s);
    kill(pid, c.signal);
    const int status = finish(pid, 30s);
    const std::string said = slurp(log);
    fs::remove(log);
    ASSERT_TRUE(started) << said;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << said;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    EXPECT_EQ(said, announced + "kelvane-midi render: stopped by SIG" + sigabbrev_np(c.signal) + "; " +
                        output.string() + (c.older ? " is left as it was\n" : " was not written\n"));
    if (c.older) {
        EXPECT_EQ(readFile(output), older);
        EXPECT_EQ(names(folder.path()), (std::set<std::string>{"song.mid", "song.wav"}));
    } else {
        EXPECT_EQ(names(folder.path()), (std::set<std::string>{"song.mid"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedRender,
                         testing::Values(StopCase{"SIGINT", SIGINT, true}, StopCase{"SIGTERM", SIGTERM, false},
                                         StopCase{"SIGHUP", SIGHUP, true}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A 1 MiB tmpfs of this process's own, where the system allows mounting one.
bool mountSmallDisk(const fs::path& at) {
    static const bool ownMounts =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ownMounts && mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
}

// The disk fills half-way through the WAV: the render ends with one line that
// says so, the older WAV is as it was and nothing else takes room there.
TEST(RenderProcess, AFullDiskLeavesTheOlderWavAsItWas) {
    TemporaryFolder folder;
    const fs::path input = folder.path() / "song.mid";
    writeFile(input, heldNote(20));  // 15 MB of WAV
    const fs::path disk = folder.path() / "disk";
    fs::create_directory(disk);
    const bool tmpfs = mountSmallDisk(disk);
    // Elsewhere the file size limit fails the write as a full disk would.
    void (*const limitFileSize)() = [] {
        const rlimit limit{1 << 20, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
    };
    std::printf("[ measured ] the disk is %s\n", tmpfs ? "a 1 MiB tmpfs" : "limited by RLIMIT_FSIZE to 1 MiB a file");
    const fs::path output = disk / "song.wav";
    const smf::Bytes older(300000, 'o');
    writeFile(output, older);

    const fs::path log = folder.path() / "render.log";
    const pid_t pid =
        spawn({KELVANE_APPLICATION, "render", input.string(), output.string()}, environmentWithoutSession(), log,
              -1, tmpfs ? nullptr : limitFileSize);
    ASSERT_GT(pid, 0);
    const int status = finish(pid, 60s);
    const std::string said = slurp(log);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << said;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(said.rfind("kelvane-midi render: cannot write the WAV file: ", 0), 0u) << said;
    EXPECT_NE(said.find(tmpfs ? "No space left on device" : "File too large"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(readFile(output), older);
    EXPECT_EQ(names(disk), (std::set<std::string>{"song.wav"}));
    if (tmpfs)
        umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
