/*
 * Runs the application in child processes whose configuration, runtime folder and logs lie in one
 * temporary folder. Each successful start files its log path under the process id, which is the
 * key for reading its output, waiting for it and checking whether it runs. Ids that have been
 * reaped move into a set, so that neither the destructor nor a later check touches them. The free
 * functions at the end read their figures from /proc and work for any process id.
 */
#include "LaunchedApplication.h"

#include "ChildProcess.h"
#include "Waiting.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

LaunchedApplication::LaunchedApplication() {
    char pattern[] = "/tmp/kelvane-app-XXXXXX";
    // mkdtemp fills in the X's in place, hence the array. On failure folder_ stays empty, which
    // tells the destructor to remove nothing.
    if (mkdtemp(pattern) == nullptr)
        return;
    folder_ = pattern;
    fs::create_directories(folder_ / "config" / "Kelvane");
    fs::create_directories(folder_ / "runtime");
    // The XDG specification asks for mode 0700 on the runtime folder; replace sets exactly that,
    // whatever the umask left.
    fs::permissions(folder_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

LaunchedApplication::~LaunchedApplication() {
    for (const auto& [pid, log] : logs_) {
        // A child not yet reaped keeps its id, so the signal cannot reach a stranger. The blocking
        // wait ensures it is dead before its folder is removed.
        if (!ended_.contains(pid) && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty())
        fs::remove_all(folder_, ignored);
}

pid_t LaunchedApplication::start(const std::vector<std::string>& arguments, const std::string& display,
                                 void (*prepare)(), const std::vector<std::string>& added) {
    std::vector<std::string> environment = environmentWithoutSession();
    if (display.empty()) {
        environment.push_back("QT_QPA_PLATFORM=offscreen");
    } else {
        environment.push_back("QT_QPA_PLATFORM=xcb");
        environment.push_back("DISPLAY=" + display);
    }
    environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (folder_ / "runtime").string());
    // No sound server is asked to start for it.
    environment.push_back("JACK_NO_START_SERVER=1");
    environment.insert(environment.end(), added.begin(), added.end());
    std::vector<std::string> argv = {KELVANE_APPLICATION};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const fs::path log = folder_ / ("process-" + std::to_string(logs_.size()) + ".log");
    const pid_t pid = spawn(argv, environment, log, -1, prepare);
    // A failed start must not be recorded: the destructor would pass -1 to kill, which signals
    // every process the user may signal.
    if (pid > 0)
        logs_[pid] = log;
    return pid;
}

std::string LaunchedApplication::said(pid_t pid) const {
    const auto log = logs_.find(pid);
    return log != logs_.end() ? slurp(log->second) : std::string();
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. A status can be
// collected once; a second call for the same process finds no child and gives -1.
int LaunchedApplication::waitForExit(pid_t pid, double seconds) {
    int status = -1;
    const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                 std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
    if (!ended)
        return -1;
    ended_.insert(pid);
    return status;
}

// Checking also reaps: if the process has just ended, its status is consumed here and a later
// waitForExit cannot report it.
bool LaunchedApplication::running(pid_t pid) {
    return !ended_.contains(pid) && waitForExit(pid, 0) == -1;
}

bool LaunchedApplication::answers() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    // Non-blocking, so a full connection queue counts as no answer instead of stalling the caller.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

int openDescriptors(pid_t pid) {
    std::error_code error;
    const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? -1 : static_cast<int>(std::distance(entries, fs::directory_iterator()));
}

long peakResidentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
