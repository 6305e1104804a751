// The application binary started as a user would start it, without a sound
// server, in a folder of its own: its runtime folder (the instance socket),
// its configuration folder (the settings file) and what it prints.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

class LaunchedApplication {
public:
    // Makes the folders; nothing runs yet.
    LaunchedApplication();
    ~LaunchedApplication();
    LaunchedApplication(const LaunchedApplication&) = delete;
    LaunchedApplication& operator=(const LaunchedApplication&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path socketPath() const { return folder_ / "runtime" / "kelvane-midi"; }
    std::filesystem::path settingsPath() const { return folder_ / "config" / "Kelvane" / "Kelvane MIDI.conf"; }

    // Starts one more process of the application with `arguments`, on Qt's
    // offscreen platform unless `display` names an X server; its output goes
    // to a log of its own. `prepare` runs in the child before it starts;
    // `environment` adds variables ("NAME=value"), such as a sound server to use.
    pid_t start(const std::vector<std::string>& arguments = {}, const std::string& display = {},
                void (*prepare)() = nullptr, const std::vector<std::string>& environment = {});
    // What the process printed.
    std::string said(pid_t pid) const;
    // The exit status once it has ended, within `seconds`; -1 while it runs on.
    int waitForExit(pid_t pid, double seconds);
    bool running(pid_t pid);

    // A connection to the instance socket is taken.
    bool answers() const;

private:
    std::filesystem::path folder_;
    std::map<pid_t, std::filesystem::path> logs_;
    std::set<pid_t> ended_;  // reaped: the id may belong to another process now
};

// From /proc: the process's open descriptors, its peak resident memory in
// kilobytes, and the CPU time it has used in seconds.
int openDescriptors(pid_t pid);
long peakResidentKilobytes(pid_t pid);
double cpuSeconds(pid_t pid);
