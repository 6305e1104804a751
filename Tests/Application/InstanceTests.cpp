// The single instance of the application binary against what a hostile
// process or an unlucky session puts in its way: a flood of idle connections
// at the usual limit of 1024 open files, running out of descriptors, a
// request line that never ends, something else at the socket's path. Through
// all of it there is one instance, and a later start either reaches it or
// says why it cannot, and ends.
#include "LaunchedApplication.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Connections a test holds open, closed with it.
class Connections {
public:
    explicit Connections(const fs::path& path) {
        address_.sun_family = AF_UNIX;
        std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    }
    ~Connections() {
        for (const int fd : open_)
            close(fd);
    }

    // One more, waiting up to `patience` while the instance's queue is full;
    // false (and errno says why) if it could not be made.
    bool add(int flags = SOCK_NONBLOCK, std::chrono::milliseconds patience = 5s) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | flags, 0);
        if (fd < 0)
            return false;
        int result = EAGAIN;
        waitUntil(
            [&] {
                result = connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 ? 0 : errno;
                return result != EAGAIN;
            },
            patience);
        if (result != 0) {
            close(fd);
            errno = result;
            return false;
        }
        open_.push_back(fd);
        return true;
    }
    int last() const { return open_.back(); }
    size_t size() const { return open_.size(); }

private:
    sockaddr_un address_{};
    std::vector<int> open_;
};

bool isSocket(const fs::path& path) {
    struct stat at {};
    return lstat(path.c_str(), &at) == 0 && S_ISSOCK(at.st_mode);
}

// The usual soft limit of a desktop session.
void usualFileLimit() {
    const rlimit limit{1024, 1024};
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A second start, without a window of its own: it ends, with this status.
int secondStart(LaunchedApplication& app, std::string& said) {
    const pid_t pid = app.start();
    const int status = app.waitForExit(pid, 20);
    said = app.said(pid);
    return status;
}

TEST(Instance, AFloodOfIdleConnectionsLeavesOneInstanceThatStillAnswers) {
    LaunchedApplication app;
    const pid_t first = app.start({}, {}, usualFileLimit);
    ASSERT_TRUE(waitUntil([&] { return app.answers(); }, 30s)) << app.said(first);

    // This side holds them all: far more than its own 1024.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2048)
        GTEST_SKIP() << "this process may open only " << limit.rlim_max << " files";
    const rlimit restore = limit;
    limit.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    {
        Connections flood(app.socketPath());
        for (int i = 0; i < 1100; ++i)
            ASSERT_TRUE(flood.add()) << i << ": " << std::strerror(errno);
        std::this_thread::sleep_for(500ms);
        const int descriptors = openDescriptors(first);
        std::printf("[ measured ] 1100 connections held: the instance has %d descriptors open\n", descriptors);
        EXPECT_LT(descriptors, 200);
        EXPECT_TRUE(app.running(first)) << app.said(first);
        EXPECT_TRUE(isSocket(app.socketPath())) << "the socket is gone";

        std::string said;
        const int status = secondStart(app, said);
        ASSERT_NE(status, -1) << "a second instance runs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

        // Out of descriptors: the instance may open no more (a connection it
        // ends for a newer one would otherwise make room for that one).
        const rlimit tight{static_cast<rlim_t>(openDescriptors(first)), 1024};
        ASSERT_EQ(prlimit(first, RLIMIT_NOFILE, &tight, nullptr), 0);
        const double before = cpuSeconds(first);
        for (int i = 0; i < 50; ++i)
            flood.add(SOCK_NONBLOCK, 0ms);
        std::this_thread::sleep_for(1s);
        const double used = cpuSeconds(first) - before;
        const rlimit usual{1024, 1024};
        ASSERT_EQ(prlimit(first, RLIMIT_NOFILE, &usual, nullptr), 0);
        std::printf("[ measured ] out of descriptors for 1 s: the instance used %.2f s of CPU\n", used);
        EXPECT_LT(used, 0.5) << "a busy loop takes the whole second";
        EXPECT_NE(app.said(first).find("cannot take a connection (Too many open files)"), std::string::npos)
            << app.said(first);
        EXPECT_TRUE(isSocket(app.socketPath())) << "the socket is gone";
        EXPECT_TRUE(app.running(first));
    }
    setrlimit(RLIMIT_NOFILE, &restore);

    std::string said;
    const int status = secondStart(app, said);
    ASSERT_NE(status, -1) << "a second instance runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_TRUE(app.running(first));
    kill(first, SIGTERM);
    EXPECT_NE(app.waitForExit(first, 20), -1);
    EXPECT_FALSE(fs::exists(app.socketPath())) << "an instance that ends takes its socket with it";
}

// 500 MB without a newline: the instance reads a short line's worth, ends the
// connection, and its memory stays where it was.
TEST(Instance, ALineWithoutAnEndIsCutOff) {
    LaunchedApplication app;
    const pid_t first = app.start();
    ASSERT_TRUE(waitUntil([&] { return app.answers(); }, 30s)) << app.said(first);
    std::this_thread::sleep_for(1s);
    const long peakBefore = peakResidentKilobytes(first);

    Connections line(app.socketPath());
    ASSERT_TRUE(line.add(0));
    const timeval patience{10, 0};
    setsockopt(line.last(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const std::vector<char> chunk(1 << 20, 'x');
    size_t sent = 0;
    int error = 0;
    while (sent < 500u << 20) {
        const ssize_t n = send(line.last(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0) {
            error = errno;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(500ms);
    const long peakAfter = peakResidentKilobytes(first);
    std::printf("[ measured ] %zu bytes taken before the connection was ended (%s); peak memory %ld -> %ld kB\n",
                sent, std::strerror(error), peakBefore, peakAfter);
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
    EXPECT_LT(sent, size_t{16} << 20);
    EXPECT_LT(peakAfter - peakBefore, 16 * 1024);
    ASSERT_TRUE(app.running(first)) << app.said(first);

    std::string said;
    const int status = secondStart(app, said);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
}

// Something that is not a socket at the socket's path (a folder, a file, a
// FIFO) stays as it is. The first start runs and says that later starts
// cannot reach it; a later start says why and ends instead of running as a
// second instance.
struct PlantedCase {
    const char* name;
    const char* kind;
    bool (*plant)(const fs::path& path);
};

class PlantedAtTheSocketPath : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedAtTheSocketPath, IsNamedAndNoSecondInstanceRuns) {
    const PlantedCase& c = GetParam();
    LaunchedApplication app;
    ASSERT_TRUE(c.plant(app.socketPath()));
    struct stat planted {};
    ASSERT_EQ(lstat(app.socketPath().c_str(), &planted), 0);

    const pid_t first = app.start();
    const std::string named = app.socketPath().string() + " is " + c.kind + ", not its socket";
    ASSERT_TRUE(waitUntil([&] { return app.said(first).find(named) != std::string::npos; }, 30s)) << app.said(first);
    EXPECT_NE(app.said(first).find("A second start of Kelvane MIDI cannot reach this one: " + named), std::string::npos)
        << app.said(first);

    std::string said;
    const int status = secondStart(app, said);
    ASSERT_NE(status, -1) << "a second instance runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("already running (process " + std::to_string(first) + "), but " + named), std::string::npos)
        << said;
    EXPECT_EQ(said.find("Unknown error"), std::string::npos) << said;
    EXPECT_TRUE(app.running(first));
    struct stat after {};
    ASSERT_EQ(lstat(app.socketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_ino, planted.st_ino);
}

INSTANTIATE_TEST_SUITE_P(
    Instance, PlantedAtTheSocketPath,
    testing::Values(PlantedCase{"Folder", "a folder", [](const fs::path& p) { return fs::create_directory(p); }},
                    PlantedCase{"File", "a file",
                                [](const fs::path& p) {
                                    std::FILE* f = std::fopen(p.c_str(), "w");
                                    return f != nullptr && std::fclose(f) == 0;
                                }},
                    PlantedCase{"FIFO", "a FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }}),
    [](const testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

}  // namespace
