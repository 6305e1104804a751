/*
 * Finds which process has a sound device open by walking the numbered directories of a proc tree
 * and comparing the target of each descriptor link with the device's path. A process whose
 * descriptors cannot be listed is passed over, so an empty result does not prove that the device
 * is free.
 */
#include "AlsaDeviceHolder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

std::string alsaPlaybackDeviceFile(int cardIndex, int device) {
    return "/dev/snd/pcmC" + std::to_string(cardIndex) + "D" + std::to_string(device) + "p";
}

std::optional<std::string> alsaDeviceHolder(const std::string& deviceFile, const std::string& procRoot) {
    // Processes come and go during the walk: every step takes an error code
    // instead of throwing, and whatever vanished is skipped.
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (fs::directory_iterator process(procRoot, error), end; !error && process != end; process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        // Kept apart from `error`, so that one unreadable fd directory does not end the walk over
        // the processes.
        std::error_code fdError;
        for (fs::directory_iterator fd(process->path() / "fd", fdError); !fdError && fd != end;
             fd.increment(fdError)) {
            std::error_code gone;
            // A link that cannot be read yields an empty path, which does not match a device path.
            if (fs::read_symlink(fd->path(), gone).string() != deviceFile)
                continue;
            std::string name;
            std::ifstream comm(process->path() / "comm");
            std::getline(comm, name);
            return (name.empty() ? std::string("a program") : name) + " (pid " + pid + ")";
        }
    }
    return std::nullopt;
}
