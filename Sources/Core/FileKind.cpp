/*
 * Turns the type bits of a mode into a phrase with its article, ignoring the permission bits; the
 * strings are literals, never freed.
 */
#include "FileKind.h"

#include <sys/stat.h>

const char* fileKind(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a file";
    case S_IFDIR:
        return "a folder";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "not a file";
    }
}
