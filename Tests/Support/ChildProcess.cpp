/*
 * Starts and ends the processes a test needs. spawn() forks, points the child's output at a file
 * and replaces the child with the program; the caller owns the pid and has to wait for it, as
 * XServer::kill() does. XServer builds on spawn() and learns its display number through a pipe
 * kept open across it.
 */
#include "ChildProcess.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool installed(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::filesystem::path& output, int keepOpen, void (*prepare)()) {
    // Built before fork(), because in a process with other threads the child should not allocate
    // until exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl() would send no signal; the changed parent pid shows
        // that case.
        if (getppid() != parent)
            _exit(127);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        // `out` is closed here too; its copies at 1 and 2 stay open.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepOpen)
                close(fd);
        if (prepare != nullptr)
            prepare();
        execvpe(args[0], args.data(), env.data());
        // Reached only if exec fails. _exit() keeps the child from running the parent's exit
        // handlers or flushing its buffers.
        _exit(127);
    }
    return pid;
}

std::vector<std::string> environmentWithoutSession() {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_", 0) != 0 &&
            entry.rfind("XDG_", 0) != 0)
            environment.push_back(entry);
    }
    return environment;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string shellOutput(const std::string& command) {
    std::string result;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe) != nullptr)
            result += buffer.data();
        pclose(pipe);
    }
    while (!result.empty() && (result.back() == '\n' || result.back() == ' '))
        result.pop_back();
    return result;
}

XServer::XServer(const std::filesystem::path& log) {
    int ready[2];
    if (pipe(ready) != 0)
        return;
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                 {"PATH=/usr/bin:/bin"}, log, ready[1]);
    // With this copy closed only the child holds the write end, so a server that dies ends the
    // read below instead of leaving it waiting.
    close(ready[1]);
    std::string number;
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (!number.empty())
        display_ = ":" + number;
}

void XServer::kill() {
    // A second call must do nothing: ::kill() with -1 would signal every process this one may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}
