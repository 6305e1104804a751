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

}  // namespace WindowFitting
