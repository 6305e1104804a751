// Counts the calls a real-time thread must never make: allocating, freeing,
// locking a mutex, sleeping. ForbiddenCalls.cpp interposes those functions;
// compile it into a test executable (never a sanitizer build, whose runtime
// interposes them itself).
#pragma once

namespace forbidden {

// Counting happens only while armed, and only on threads marked for it.
void markThisThread(bool counted);
void arm(bool armed);
int count();
void reset();
// True when the real lock and sleep functions were found at start-up.
bool ready();

struct Scope {
    Scope() { markThisThread(true); }
    ~Scope() { markThisThread(false); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace forbidden
