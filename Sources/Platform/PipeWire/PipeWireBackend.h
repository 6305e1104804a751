// The PipeWire backend: the daemon's sinks as outputs, and the virtual input
// as a port in its graph.
#pragma once

#include "PipeWireAudioBackend.h"
#include "PipeWireMidiBackend.h"
