// The JACK backend: the running server as one output, and the virtual input
// as a MIDI input port, both on one client "Kelvane MIDI".
#pragma once

#include "JackAudioBackend.h"
#include "JackMidiBackend.h"
