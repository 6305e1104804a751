// One real-time policy for every thread that carries samples or bytes. The
// audio thread ranks highest; the byte path (MIDI readers, the transport
// queue) runs just below it, never above, so that an event is handed on
// within one period however busy the machine is. Where the system refuses
// real-time scheduling, the threads stay at normal priority and the log says
// once what that means for timing.
#pragma once

#include <pthread.h>

namespace realtime {

// The highest priority the byte path takes, where the audio thread leaves room.
constexpr int kBytePathCeiling = 10;
// Our own audio threads' priority (the ALSA render thread).
constexpr int kAudioPriority = 70;

// Raises `thread` to the audio tier. False when the system refuses.
bool raiseAudioThread(pthread_t thread);

// Puts the calling thread on the byte path until leaveBytePath(): real-time
// just below the audio thread, and moved whenever that thread's priority changes.
bool joinBytePath();
void leaveBytePath();

// The audio thread's priority when another party chose it (JACK's process
// thread); 0 when it runs at normal priority, and then the byte path does too.
void audioPriorityIs(int priority);

// The priority the byte path takes now; 0 for normal priority.
int bytePathPriority();

}  // namespace realtime
