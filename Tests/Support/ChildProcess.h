// Processes a test starts: the application binary, and the servers it needs.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// Whether `program` is on the PATH.
bool installed(const char* program);

// A child process that dies with this one; `output` receives its stdout and
// stderr. Descriptors other than `keepOpen` are closed in it; `prepare` runs
// in the child just before the program starts (limits, signal dispositions).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::filesystem::path& output, int keepOpen = -1, void (*prepare)() = nullptr);

// This process's environment without the variables that name a display, a
// desktop session or Qt's settings, which a test sets itself.
std::vector<std::string> environmentWithoutSession();

std::string slurp(const std::filesystem::path& path);

// What `command` prints, run by the shell, without the trailing newline.
std::string shellOutput(const std::string& command);

// `Xvfb` on a display number of its own choosing.
class XServer {
public:
    explicit XServer(const std::filesystem::path& log);
    ~XServer() { kill(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }
    // Ends the server at once, as a crash or a lost session would.
    void kill();

private:
    pid_t pid_ = -1;
    std::string display_;
};
