/*
 * Turns numbers into the text the window shows, each function working from its argument alone,
 * with no state between calls.
 */
#include "Formatting.h"

#include <QCoreApplication>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace Formatting {

int wholePercent(double fraction) {
    return static_cast<int>(std::lround(fraction * 100.0));
}

QString percent(double fraction) {
    return QStringLiteral("%1%").arg(wholePercent(fraction));
}

QString milliseconds(double ms) {
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", ms);
    return QCoreApplication::translate("Formatting", "%1 ms").arg(QString::fromLatin1(number));
}

QString shortestDecimal(double value) {
    char buffer[64];
    // to_chars writes no terminating zero, so the text ends at result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // 5 comes out as "5" and becomes "5.0"; "1e+22" already has its exponent, and infinities and
    // NaN stay bare words.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}

int64_t kilohertz(int64_t hertz) {
    // Whole kilohertz, the rest cut off: 44100 gives 44.
    return hertz / 1000;
}

QString noteName(int note) {
    static const char* const kPitchClasses[] = {"C",  "C♯", "D",  "D♯", "E",  "F",
                                                "F♯", "G",  "G♯", "A",  "A♯", "B"};
    // Out of range notes are clamped, keeping the table index within 0 to 11. For 61, 61 % 12 is 1
    // (C♯) and 61 / 12 - 1 is 4.
    const int n = note < 0 ? 0 : note > 127 ? 127 : note;
    return QString::fromUtf8(kPitchClasses[n % 12]) + QString::number(n / 12 - 1);
}

QStringList noteNumbersAndNames() {
    QStringList names;
    for (int n = 0; n < 128; ++n)
        names.append(QStringLiteral("%1 (%2)").arg(n).arg(noteName(n)));
    return names;
}

QStringList channelNumbers() {
    QStringList names;
    for (int c = 1; c <= 16; ++c)
        names.append(QString::number(c));
    return names;
}

QString hexByte(uint8_t byte) {
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

}  // namespace Formatting
