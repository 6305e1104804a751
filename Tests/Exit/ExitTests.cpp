// The application itself, as a user runs it: under a private X server, on a
// private JACK server whose ports a recorder listens to. For each way the
// process can be asked to end, a Note On is left sounding, the request comes,
// and the line, the exit code, what the process said and the time it took
// are read. Without Xvfb, xdotool or jackd the suite is skipped.
#include "ChildProcess.h"
#include "JackHarness.h"
#include "SigrokDecoder.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kRate = 96000;
const std::string kDestinationPort = "Kelvane MIDI:Kelvane MIDI Out";
const std::string kLeftPort = "Kelvane MIDI:Left";
const std::string kRightPort = "Kelvane MIDI:Right";
const std::vector<uint8_t> kNoteOn = {0x90, 60, 100};

// What a window manager sends when the user closes the window.
bool askToClose(const std::string& display, uint32_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // A round trip before leaving: a server that sees the connection close
    // may drop requests it has not yet run (seen on a loaded machine).
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

struct Launch;

struct ExitPath {
    const char* name;
    // Asks the running application to end.
    void (*request)(Launch&);
    int exitCode;
    bool completePanic;  // else the Panic is cut where the process ends
    const char* says;    // on stderr
    double spacingMS = 0;
};

// One start of the application, up to a sounding note on the line.
struct Launch {
    fs::path folder;
    std::optional<XServer> x;
    pid_t pid = -1;
    std::string window;
    std::string display;

    ~Launch() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        x.reset();
        if (!folder.empty())
            fs::remove_all(folder);
    }

    std::string xdotool(const std::string& arguments) const {
        return shellOutput("DISPLAY=" + display + " xdotool " + arguments + " 2>/dev/null");
    }
};

void sendSignal(Launch& r, int number) {
    kill(r.pid, number);
}

class RealApplication : public ::testing::TestWithParam<ExitPath> {};

TEST_P(RealApplication, EndsAsStated) {
    const ExitPath& path = GetParam();
    for (const char* program : {"Xvfb", "xdotool", "jackd"})
        if (!installed(program))
            GTEST_SKIP() << program << " is not installed";

    JackServer server(kRate);
    ASSERT_TRUE(server.ok()) << server.error();

    Launch r;
    char pattern[] = "/tmp/kelvane-exit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    r.folder = pattern;
    fs::create_directories(r.folder / "config/Kelvane");
    fs::create_directories(r.folder / "runtime");
    fs::permissions(r.folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    if (path.spacingMS > 0)
        std::ofstream(r.folder / "config/Kelvane/Kelvane MIDI.conf")
            << "[General]\nsettings.messageIntervalMS=" << path.spacingMS << "\n";
    r.x.emplace(r.folder / "xvfb.log");
    r.display = r.x->display();
    ASSERT_FALSE(r.display.empty()) << slurp(r.folder / "xvfb.log");

    std::vector<std::string> environment = environmentWithoutSession();
    environment.push_back("DISPLAY=" + r.display);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    environment.push_back("XDG_CONFIG_HOME=" + (r.folder / "config").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (r.folder / "runtime").string());
    r.pid = spawn({KELVANE_APPLICATION}, environment, r.folder / "application.log");
    ASSERT_GT(r.pid, 0);

    // Each listing opens and closes a JACK client; libjack can deadlock in the
    // close when that churns beside a client that is connecting, so pace it.
    const auto listed = [](const std::string& pattern) {
        std::this_thread::sleep_for(100ms);
        return jackPorts(pattern);
    };
    ASSERT_TRUE(waitUntil([&] { return !listed("^" + kDestinationPort + "$").empty(); }, 30s))
        << slurp(r.folder / "application.log");
    ASSERT_TRUE(waitUntil(
        [&] {
            r.window = r.xdotool("search --onlyvisible --name '^Kelvane MIDI'");
            r.window = r.window.substr(0, r.window.find('\n'));
            return !r.window.empty();
        },
        30s));
    ASSERT_TRUE(waitUntil([&] { return listed("^Kelvane MIDI:(Left|Right)$").size() == 2; }, 10s));
    PortRecorder recorder("kelvane-exit-recorder", 6 * kRate);
    ASSERT_TRUE(recorder.connectFrom(kLeftPort, kRightPort));
    recorder.start();
    // The start button, centred under the connection card of the window as it first opens.
    r.xdotool("windowfocus --sync " + r.window);
    r.xdotool("mousemove --window " + r.window + " 360 231 click 1");
    std::this_thread::sleep_for(1500ms);
    MIDISender sender("kelvane-exit-sender", {{0, kNoteOn}});
    ASSERT_TRUE(sender.ok());
    // On a loaded machine the port may be a moment late after the start.
    ASSERT_TRUE(waitUntil([&] { return sender.connectTo(kDestinationPort); }, 5s))
        << slurp(r.folder / "application.log");
    sender.start(256);
    ASSERT_TRUE(waitUntil([&] { return sender.finished(); }, 5s));
    std::this_thread::sleep_for(500ms);

    const auto requested = std::chrono::steady_clock::now();
    path.request(r);
    int status = 0;
    const bool ended = waitUntil([&] { return waitpid(r.pid, &status, WNOHANG) == r.pid; }, 20s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - requested).count();
    ASSERT_TRUE(ended) << "still running after 20 s; the window " << r.window << " is "
                       << (r.xdotool("getwindowname " + r.window).empty() ? "gone" : "there") << "\n"
                       << slurp(r.folder / "application.log") << "\nthreads:\n"
                       << shellOutput("gdb -batch -p " + std::to_string(r.pid) + " -ex 'thread apply all bt 12' 2>&1 | "
                              "grep -E '^(Thread|#)'");
    r.pid = -1;
    const std::string said = slurp(r.folder / "application.log");
    std::printf("[ measured ] %-26s exit %s %d after %.3f s\n", path.name,
                WIFEXITED(status) ? "code" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
                seconds);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << said;
    EXPECT_EQ(WEXITSTATUS(status), path.exitCode) << said;
    EXPECT_NE(said.find(path.says), std::string::npos) << said;
    // The window's log reaches stderr too, and so the journal.
    EXPECT_NE(said.find("kelvane-midi: Output started at 96000 Hz on JACK ("), std::string::npos) << said;

    ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 10s));
    const DecodedLine line = decodeLine(lineLevels(recorder.left(), recorder.right()), kRate);
    const std::vector<uint8_t> bytes = line.values();
    ASSERT_GE(bytes.size(), kNoteOn.size()) << "the adapter did not start, or the note was not drawn";
    ASSERT_TRUE(std::equal(kNoteOn.begin(), kNoteOn.end(), bytes.begin())) << "the note came first";
    const std::vector<uint8_t> after(bytes.begin() + static_cast<ptrdiff_t>(kNoteOn.size()), bytes.end());
    const std::vector<uint8_t> panic = completePanic();
    std::printf("[ measured ] %-26s the line after the note: %zu of the Panic's %zu bytes\n", path.name, after.size(),
                panic.size());
    if (path.completePanic) {
        EXPECT_EQ(after, panic);
        EXPECT_TRUE(line.warnings.empty());
    } else {
        // At once: the line stops inside the Panic.
        ASSERT_LT(after.size(), panic.size());
        EXPECT_TRUE(std::equal(after.begin(), after.end(), panic.begin()));
    }
}

constexpr const char* kQuiet = "";

INSTANTIATE_TEST_SUITE_P(
    Exit, RealApplication,
    ::testing::Values(
        ExitPath{"SIGTERM", [](Launch& r) { sendSignal(r, SIGTERM); }, 0, true, kQuiet},
        ExitPath{"SIGINT", [](Launch& r) { sendSignal(r, SIGINT); }, 0, true, kQuiet},
        ExitPath{"SIGHUP", [](Launch& r) { sendSignal(r, SIGHUP); }, 0, true, kQuiet},
        ExitPath{"SIGQUIT", [](Launch& r) { sendSignal(r, SIGQUIT); }, 0, true, kQuiet},
        ExitPath{"WindowClose", [](Launch& r) { askToClose(r.display, static_cast<uint32_t>(std::stoul(r.window))); }, 0,
                 true, kQuiet},
        ExitPath{"CtrlQ", [](Launch& r) { r.xdotool("key --window " + r.window + " ctrl+q"); }, 0, true, kQuiet},
        ExitPath{"DisplayLost", [](Launch& r) { r.x->kill(); }, 1, true,
                 "Panic sent and output stopped; ending with exit code 1"},
        // With the window drawing (the pointer moving over it), the render
        // thread's Xlib may be the first to notice, as well as the main thread.
        ExitPath{"DisplayLostWhileDrawing",
                 [](Launch& r) {
                     std::thread([display = r.display, window = r.window] {
                         for (int k = 0; k < 100; ++k)
                             shellOutput("DISPLAY=" + display + " xdotool mousemove --window " + window + " " +
                                 std::to_string(100 + k % 2 * 500) + " " + std::to_string(100 + k % 3 * 150) +
                                 " 2>/dev/null");
                     }).detach();
                     std::this_thread::sleep_for(300ms);
                     r.x->kill();
                 },
                 1, true, "Panic sent and output stopped; ending with exit code 1"},
        ExitPath{"SecondSignalDuringALongDrain",
                 [](Launch& r) {
                     sendSignal(r, SIGTERM);
                     std::this_thread::sleep_for(300ms);
                     sendSignal(r, SIGINT);
                 },
                 128 + SIGINT, false, "a second termination signal; ending at once", 20.0}),
    [](const ::testing::TestParamInfo<ExitPath>& info) { return std::string(info.param.name); });

}  // namespace
