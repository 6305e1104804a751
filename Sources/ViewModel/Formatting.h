// How the window writes numbers, notes and channels: free functions, shared
// by the models so that one value reads the same everywhere.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace Formatting {

// 0.845 as 85: rounded half away from zero.
int wholePercent(double fraction);
// "85%".
QString percent(double fraction);
// A spacing with one decimal by the C library's rounding (an exact tie goes
// to the even digit: 0.25 ms reads "0.2 ms").
QString milliseconds(double ms);
// The shortest text that reads back as the same double, always with a
// fraction ("5.0", "7.5").
QString shortestDecimal(double value);
// 96000 as 96.
int64_t kilohertz(int64_t hertz);
// "C4", "C♯4", "G9" for 60, 61, 127 (middle C is C4).
QString noteName(int note);
// "0 (C-1)" to "127 (G9)".
QStringList noteNumbersAndNames();
// "1" to "16".
QStringList channelNumbers();
// A byte as two upper-case hex digits.
QString hexByte(uint8_t byte);

}  // namespace Formatting
