// How tall the main window's content may be for a reported content height.
#pragma once

#include <optional>

namespace WindowFitting {

constexpr double kContentWidth = 720;
constexpr double kInitialContentHeight = 400;
constexpr double kScreenMargin = 100;
constexpr double kFallbackLimit = 800;
constexpr double kTolerance = 0.5;

// The content height to resize to, or nothing when the window stays as it is:
// a report of 0 or less (or not a number) is ignored, the height is capped at
// the screen's available height less the margin (800 without a screen), and
// a change within the tolerance is not worth a resize.
std::optional<double> fittedContentHeight(double reported, double current,
                                          std::optional<double> availableScreenHeight);

// The top edge for a window `height` tall whose frame adds `frameAbove` and
// `frameBelow`: unchanged while the whole frame fits between `availableTop`
// and its bottom, else moved up just enough to show the bottom edge, and never
// so far that the title bar leaves the screen.
double keptOnScreenTop(double top, double height, double frameAbove, double frameBelow, double availableTop,
                       double availableHeight);

}  // namespace WindowFitting
