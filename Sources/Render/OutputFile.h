// The file the render command writes: made under a temporary name in the
// output's folder and renamed to the output only once complete, so that a
// full disk, an error, a signal or a crash never leaves a half-written WAV
// under the output's name nor harms an older file of that name. A symbolic
// link at the output is written through, to the file it names.
#pragma once

#include <stdexcept>
#include <string>

class OutputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
public:
    // Throws OutputFileError when nothing can be written there, or when the
    // output is something other than a file (a folder, a device, a FIFO).
    explicit OutputFile(const std::string& path);
    // Removes the temporary file unless it was committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Open for writing and seeking until committed.
    int descriptor() const { return fd_; }
    // Whether a file stood at the output when this one was made.
    bool replaces() const { return replaces_; }
    // Puts the complete file, flushed to the disk, in the output's place;
    // throws OutputFileError.
    void commit();

private:
    [[noreturn]] void fail(const std::string& why) const;

    std::string path_;       // as given, for messages
    std::string target_;     // where the file ends up
    std::string temporary_;  // beside it
    int fd_ = -1;  // -1 once closed
    bool replaces_ = false;
    bool committed_ = false;
};
