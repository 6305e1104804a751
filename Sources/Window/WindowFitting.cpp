/*
 * Works out the main window's first position, size and least size in one pure calculation. The
 * frame comes off the available area, the size is fitted to the room left, and the result is
 * centred there. The least size never exceeds the size chosen.
 */
#include "WindowFitting.h"

#include <algorithm>
#include <cmath>

namespace WindowFitting {

Opening opening(double contentHeight, std::optional<Rect> available, Frame frame) {
    const double wanted = contentHeight > 0 ? std::ceil(contentHeight) : kMinimumHeight;
    if (!available) {
        const double height = std::min(wanted, kFallbackHeight);
        return {{0, 0, kContentWidth, height}, kMinimumWidth, std::min(kMinimumHeight, height)};
    }
    if (frame == Frame{})
        frame = kAssumedFrame;
    const double roomWidth = std::max(1.0, available->width - frame.left - frame.right);
    const double roomHeight = std::max(1.0, available->height - frame.top - frame.bottom);
    const double width = std::floor(std::min(kContentWidth, roomWidth));
    // A room 200 high keeps a margin of 50, so the window is at most 150 high; from 400 up the
    // margin is 100.
    const double margin = std::min(kScreenMargin, roomHeight / 4);
    const double height = std::floor(std::max(1.0, std::min(wanted, roomHeight - margin)));
    return {{std::floor(available->x + frame.left + (roomWidth - width) / 2),
             std::floor(available->y + frame.top + (roomHeight - height) / 2), width, height},
            std::min(kMinimumWidth, width), std::min(kMinimumHeight, height)};
}

}  // namespace WindowFitting
