// Where and how large the main window opens, so that the whole of it (its
// frame and title bar with the close button included) is on the screen at
// any size and scale. After that the window is the user's: it never moves or
// resizes itself, and the content scrolls inside it.
#pragma once

#include <optional>

namespace WindowFitting {

// The content is at most this wide; a wider window centres it.
constexpr double kContentWidth = 720;
// Narrower or shorter, the rows would crowd: the least the user can make it,
// where the screen has room for that.
constexpr double kMinimumWidth = 560;
constexpr double kMinimumHeight = 240;
// Room left above and below a window whose content is taller than the screen.
constexpr double kScreenMargin = 100;
// Without a screen to measure.
constexpr double kFallbackHeight = 800;

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const Rect&) const = default;
};

// The window system's frame around the window: title bar above, borders.
struct Frame {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    bool operator==(const Frame&) const = default;
};

// What a window manager draws around a window, for as long as the frame is
// not known yet (before the window is first shown).
constexpr Frame kAssumedFrame = {8, 36, 8, 8};

struct Opening {
    Rect geometry;  // of the window's inside, without the frame
    double minimumWidth = 0;
    double minimumHeight = 0;

    bool operator==(const Opening&) const = default;
};

// The content's width (up to 720) and height (up to the room left less a
// margin of at most a quarter of it), centred in the available area with the
// frame inside it. A frame of all zeros stands for one not known yet.
Opening opening(double contentHeight, std::optional<Rect> available, Frame frame);

}  // namespace WindowFitting
