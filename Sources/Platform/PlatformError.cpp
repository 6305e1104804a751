#include "PlatformError.h"

#include <cstring>

std::string PlatformError::message() const {
    // A backend that can say the whole of it in words has no step to name.
    if (step.empty())
        return detail;
    std::string text = step + " failed: ";
    const int number = cause.value();
    if (cause.category() == std::generic_category() && number > 0 && number < 4096) {
        const std::string words = cause.message();
        text += (words.rfind("Unknown error", 0) == 0 ? "error" : words) + " (-" + std::to_string(number) + ").";
    } else {
        text += cause.message() + " (" + std::to_string(number) + ").";
    }
    if (!detail.empty())
        text += " " + detail;
    return text;
}
