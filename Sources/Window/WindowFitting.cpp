#include "WindowFitting.h"

#include <algorithm>
#include <cmath>

namespace WindowFitting {

std::optional<double> fittedContentHeight(double reported, double current,
                                          std::optional<double> availableScreenHeight) {
    if (!(reported > 0))
        return std::nullopt;
    const double limit = availableScreenHeight ? *availableScreenHeight - kScreenMargin : kFallbackLimit;
    // Taller content scrolls inside the window.
    const double target = std::min(std::max(limit, 1.0), std::ceil(reported));
    if (std::fabs(current - target) <= kTolerance)
        return std::nullopt;
    return target;
}

double keptOnScreenTop(double top, double height, double frameAbove, double frameBelow, double availableTop,
                       double availableHeight) {
    const double lowest = availableTop + availableHeight - frameBelow - height;
    return std::max(std::min(top, lowest), availableTop + frameAbove);
}

}  // namespace WindowFitting
