// The byte monitor's lines read as messages: "IN   90 3C 64" reads "Note On
// C4 (60) · ch 1 · vel 100". Running status and system exclusive carry over
// from one line to the next of the same source (other programs' input, the
// window's tests), split by the serializer the line itself uses.
#pragma once

#include "MIDISerializer.h"

#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

class MonitorReader {
    Q_DECLARE_TR_FUNCTIONS(MonitorReader)

public:
    // The messages of one line the transport's monitor wrote ("IN   " or
    // "TEST " and the batch in hex, " …" where the batch was longer than the
    // line shows), in words; empty for a line that is not one of those.
    QString read(std::string_view line);

    // One complete message (status first) in words.
    static QString describe(std::span<const uint8_t> message);

private:
    struct Source {
        MIDISerializer parser;
        std::vector<uint8_t> message;
        bool cut = false;  // a system exclusive went on beyond what a line showed
    };

    QString read(Source& source, const std::vector<uint8_t>& bytes, bool cut);

    Source input_;
    Source tests_;
};
