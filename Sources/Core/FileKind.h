// What stands at a path, in the words an error message uses: the render
// command, the settings file and the instance socket each refuse what is not
// the kind of file they need, and say what they found.
#pragma once

#include <sys/types.h>

// "a folder", "a FIFO", "a character device", ... for a st_mode.
const char* fileKind(mode_t mode);
