/*
 * Gives a writer a descriptor on a temporary file and swaps that file into place on commit(). The
 * constructor settles the real target, its permissions and the temporary name; the caller then
 * writes through descriptor(), and commit() flushes, closes and renames, in that order. Until
 * committed_ is set, the destructor removes the temporary file.
 */
#include "OutputFile.h"

#include "FileKind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// A link is followed to the file it names, also when that file is not there yet.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    if (!fs::is_symlink(path, error))
        return path;
    if (fs::exists(path, error))
        return fs::canonical(path, error);
    const fs::path link = fs::read_symlink(path, error);
    return error ? path : fs::weakly_canonical(path.parent_path() / link, error);
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), target_(resolved(path).string()) {
    mode_t mode = 0;
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode))
            fail(std::string("this is ") + fileKind(existing.st_mode) + "; the WAV is written into a file");
        replaces_ = true;
        mode = existing.st_mode & 07777;
    } else {
        // What a plain create would give.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // mkostemp creates the file for its owner only, so these bits are set afterwards: a mask
        // of 022 gives 0644.
        mode = 0666 & ~mask;
    }
    fs::path folder = fs::path(target_).parent_path();
    if (folder.empty())
        folder = ".";
    // In the target's own folder, because rename cannot move a file between file systems.
    temporary_ = (folder / (fs::path(target_).filename().string() + ".partial-XXXXXX")).string();
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0)
        fail(std::strerror(errno));
    if (::fchmod(fd_, mode) != 0) {
        // No destructor runs for a constructor that throws, so the cleanup is done here, with
        // errno saved from the calls it makes.
        const int error = errno;
        ::close(fd_);
        ::unlink(temporary_.c_str());
        fail(std::strerror(error));
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_)
        ::unlink(temporary_.c_str());
}

void OutputFile::commit() {
    if (::fsync(fd_) != 0)
        fail(std::strerror(errno));
    // fd_ is given up before close, so the destructor cannot close the number twice.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
        fail(std::strerror(errno));
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        fail(std::strerror(errno));
    committed_ = true;
}

void OutputFile::fail(const std::string& why) const {
    throw OutputFileError("cannot write " + path_ + ": " + why);
}
