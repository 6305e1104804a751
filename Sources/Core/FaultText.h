// What the window and the log say when the line fails or when other sound
// reaches it: what happened and what to do, naming the output and the cause.
// Pure words, no state.
#pragma once

#include "AudioOutputEngine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace FaultText {

// The status line when the line was lost.
std::string lostStatus(const LineLoss& loss, const std::string& output);
// The line under it: what happened and what to do. `rate` is the line's own.
std::string lostHelp(const LineLoss& loss, const std::string& output, const std::string& soundServer, int64_t rate);

// Other programs mixing into the output the line plays on.
std::string otherSound(const std::string& output, const std::vector<OtherStream>& others);
std::string otherSoundEnded(const std::string& output);
// "Firefox (Video), Chromium and 3 more": at most three named.
std::string programs(const std::vector<OtherStream>& others);

// The device policy moved the choice: headphones were plugged in, or the chosen output went away.
std::string switchedToHeadphones(const std::string& to);
std::string switchedAfterRemoval(const std::string& from, const std::string& to);
std::string returnedTo(const std::string& output);

}  // namespace FaultText
