/*
 * Hands a rendered line to sigrok-cli through a temporary file and sorts the annotations it prints
 * into bytes, MIDI messages and warnings. lineLevels prepares the input of decodeLine, frameStart
 * moves a decoded position back to its start bit, and completePanic supplies the bytes to compare
 * with.
 */
#include "SigrokDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::vector<uint8_t> DecodedLine::values() const {
    std::vector<uint8_t> out;
    out.reserve(bytes.size());
    for (const auto& b : bytes)
        out.push_back(b.byte);
    return out;
}

std::vector<uint8_t> lineLevels(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<uint8_t> levels(left.size());
    for (size_t i = 0; i < left.size(); ++i)
        levels[i] = (left[i] - right[i]) != 0.0f ? 0 : 1;
    return levels;
}

namespace {

std::string runCapture(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn
    // returns.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to close before the loop below, or read would never report the
    // end of the output.
    close(pipeFds[1]);
    std::string output;
    if (rc == 0) {
        char buffer[65536];
        ssize_t n;
        // Drained before waitpid: a child that fills the pipe would block on writing and never
        // exit.
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sigrok-cli failed";
    } else {
        ADD_FAILURE() << "cannot start sigrok-cli: " << std::strerror(rc);
    }
    close(pipeFds[0]);
    return output;
}

}  // namespace

DecodedLine decodeLine(const std::vector<uint8_t>& levels, uint32_t sampleRate) {
    // An array rather than a pointer to a literal, because mkstemp replaces the X characters in
    // place; `path` then names the file.
    char path[] = "/tmp/kelvane-line-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a temporary file";
        return {};
    }
    // Idle line before and after, so the decoder syncs and sees the last stop bit.
    std::vector<uint8_t> padded(levels.size() + 128, 1);
    // Sample 0 lands at position 64 of the file, an offset taken off again when the positions are
    // parsed.
    std::copy(levels.begin(), levels.end(), padded.begin() + 64);
    const bool written = write(fd, padded.data(), padded.size()) == static_cast<ssize_t>(padded.size());
    close(fd);
    EXPECT_TRUE(written);

    const std::string output = runCapture({
        "sigrok-cli", "-I", "binary:numchannels=1:samplerate=" + std::to_string(sampleRate), "-i", path,
        "-P", "uart:baudrate=31250:rx=0,midi", "-A", "uart=rx-data:rx-warnings,midi",
        "--protocol-decoder-samplenum",
    });
    // The file can go now, since runCapture returns only after the child it started has ended.
    std::remove(path);

    DecodedLine decoded;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "<start>-<end> <decoder>: <text>"
        const auto space = line.find(' ');
        const auto colon = line.find(": ");
        if (space == std::string::npos || colon == std::string::npos)
            continue;
        const std::string decoder = line.substr(space + 1, colon - space - 1);
        const std::string text = line.substr(colon + 2);
        // Parsing stops at the dash. The line "164-187 uart-1: 3C" gives start 164 and so byte
        // 0x3C at sample 100.
        const uint64_t start = std::strtoull(line.c_str(), nullptr, 10);
        // Matched as a prefix, so an instance number after the decoder's name makes no difference.
        if (decoder.rfind("midi", 0) == 0) {
            decoded.midi.push_back(text);
        } else if (text.size() == 2 && std::isxdigit(static_cast<unsigned char>(text[0])) &&
                   std::isxdigit(static_cast<unsigned char>(text[1]))) {
            // Clamped at 0, because a start inside the leading padding would wrap around when 64
            // is subtracted.
            decoded.bytes.push_back(
                DecodedByte{start < 64 ? 0 : start - 64, static_cast<uint8_t>(std::strtoul(text.c_str(), nullptr, 16))});
        } else {
            // Keeps the whole line, so a failed test also shows the samples the warning covers.
            decoded.warnings.push_back(line);
        }
    }
    return decoded;
}

// Needs at least one level. The first loop steps back over idle samples and the second to the
// start of the on run: in 1 1 0 0 0 1 1 1, position 6 goes to 4 and then to 2.
uint64_t frameStart(const std::vector<uint8_t>& levels, uint64_t decodedAt) {
    uint64_t s = std::min<uint64_t>(decodedAt, levels.size() - 1);
    while (s > 0 && levels[s] == 1)
        --s;
    while (s > 0 && levels[s - 1] == 0)
        --s;
    return s;
}

std::vector<uint8_t> completePanic() {
    std::vector<uint8_t> panic;
    // Channel 2 gives B2 7B 00 B2 78 00 E2 00 40; the 16 channels make 144 bytes.
    for (uint8_t c = 0; c < 16; ++c)
        panic.insert(panic.end(), {static_cast<uint8_t>(0xB0 | c), 0x7B, 0x00, static_cast<uint8_t>(0xB0 | c), 0x78,
                                   0x00, static_cast<uint8_t>(0xE0 | c), 0x00, 0x40});
    return panic;
}
