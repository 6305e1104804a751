// `kelvane-midi render INPUT.mid OUTPUT.wav [options]`: a MIDI file drawn as
// the adapter's line into a WAV file, to be played from any audio player into
// the cable. Needs no display, no audio device and no MIDI service.
#pragma once

#include "LineRenderer.h"
#include "PreferencesStore.h"

#include <iosfwd>
#include <string>
#include <vector>

// argv[1] is "render". Returns the exit status: 0 done, 1 the file could not
// be read, rendered or written, 2 the command line was wrong, 128 + the
// signal's number when SIGINT, SIGTERM or SIGHUP stopped it. Whatever ends it
// short, the output is not touched: an older file of that name stays as it was.
// The line's settings the window saved in `saved` (the level and spacing
// calibration settled on, the TRS type, the rate) are the defaults.
int runRenderCommand(int argc, char** argv, const PreferencesStore& saved);

// The line as the window's settings in `saved` draw it; nothing is written to `saved`.
LineOptions savedLineOptions(const PreferencesStore& saved);

// The same for the arguments after "render", with `defaults` for what they
// leave out; with `progress`, a bar goes to `err` once the work has taken two seconds.
int runRenderCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress,
                     const LineOptions& defaults = {});
