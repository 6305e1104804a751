// A failed platform call: the step that failed, its cause as an error code
// (errno's category where the cause is an errno), and what the backend can
// add in words (who holds a busy device, which rate another program forced).
#pragma once

#include <string>
#include <system_error>

struct PlatformError {
    std::string step;
    std::error_code cause;
    std::string detail;

    explicit operator bool() const { return static_cast<bool>(cause); }

    // "<step> failed: <the cause in words> (-<errno>)." and the detail after it.
    std::string message() const;
};

inline PlatformError errnoError(std::string step, int error, std::string detail = {}) {
    return {std::move(step), std::error_code(error, std::generic_category()), std::move(detail)};
}
