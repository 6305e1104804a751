/*
 * Puts the monitor's hex lines into words, as MIDI messages. A line is parsed into bytes, these go
 * through the parser of their source, and describe() words each message as it completes. Input and
 * test lines have separate state that lasts between calls, so a message may begin in one line and
 * end in a later one; lines must therefore be read in order, with none skipped.
 */
#include "MonitorReader.h"

#include "Formatting.h"

#include <QStringList>

#include <array>
#include <charconv>

namespace {

// Returns the untranslated text, only marked for translation; describe() passes it to tr(), so the
// context here must stay the class name. Null means the controller is shown by number alone.
const char* controllerName(uint8_t controller) {
    switch (controller) {
    case 0: return QT_TRANSLATE_NOOP("MonitorReader", "Bank select");
    case 1: return QT_TRANSLATE_NOOP("MonitorReader", "Modulation");
    case 2: return QT_TRANSLATE_NOOP("MonitorReader", "Breath");
    case 4: return QT_TRANSLATE_NOOP("MonitorReader", "Foot pedal");
    case 5: return QT_TRANSLATE_NOOP("MonitorReader", "Portamento time");
    case 6: return QT_TRANSLATE_NOOP("MonitorReader", "Data entry");
    case 7: return QT_TRANSLATE_NOOP("MonitorReader", "Volume");
    case 8: return QT_TRANSLATE_NOOP("MonitorReader", "Balance");
    case 10: return QT_TRANSLATE_NOOP("MonitorReader", "Pan");
    case 11: return QT_TRANSLATE_NOOP("MonitorReader", "Expression");
    case 32: return QT_TRANSLATE_NOOP("MonitorReader", "Bank select (fine)");
    case 64: return QT_TRANSLATE_NOOP("MonitorReader", "Sustain pedal");
    case 65: return QT_TRANSLATE_NOOP("MonitorReader", "Portamento");
    case 66: return QT_TRANSLATE_NOOP("MonitorReader", "Sostenuto");
    case 67: return QT_TRANSLATE_NOOP("MonitorReader", "Soft pedal");
    case 71: return QT_TRANSLATE_NOOP("MonitorReader", "Resonance");
    case 74: return QT_TRANSLATE_NOOP("MonitorReader", "Brightness");
    case 91: return QT_TRANSLATE_NOOP("MonitorReader", "Reverb");
    case 93: return QT_TRANSLATE_NOOP("MonitorReader", "Chorus");
    case 98: return QT_TRANSLATE_NOOP("MonitorReader", "NRPN (fine)");
    case 99: return QT_TRANSLATE_NOOP("MonitorReader", "NRPN");
    case 100: return QT_TRANSLATE_NOOP("MonitorReader", "RPN (fine)");
    case 101: return QT_TRANSLATE_NOOP("MonitorReader", "RPN");
    case 120: return QT_TRANSLATE_NOOP("MonitorReader", "All Sound Off");
    case 121: return QT_TRANSLATE_NOOP("MonitorReader", "Reset All Controllers");
    case 122: return QT_TRANSLATE_NOOP("MonitorReader", "Local Control");
    case 123: return QT_TRANSLATE_NOOP("MonitorReader", "All Notes Off");
    default: return nullptr;
    }
}

// Covers only messages that are a single status byte; describe() words those with data bytes
// itself.
const char* systemName(uint8_t status) {
    switch (status) {
    case 0xF6: return QT_TRANSLATE_NOOP("MonitorReader", "Tune request");
    case 0xF8: return QT_TRANSLATE_NOOP("MonitorReader", "Clock");
    case 0xFA: return QT_TRANSLATE_NOOP("MonitorReader", "Start");
    case 0xFB: return QT_TRANSLATE_NOOP("MonitorReader", "Continue");
    case 0xFC: return QT_TRANSLATE_NOOP("MonitorReader", "Stop");
    case 0xFE: return QT_TRANSLATE_NOOP("MonitorReader", "Active sensing");
    case 0xFF: return QT_TRANSLATE_NOOP("MonitorReader", "Reset");
    default: return nullptr;
    }
}

// The batch of a monitor line, and whether the line left part of it out.
bool parseLine(std::string_view line, bool& test, std::vector<uint8_t>& bytes, bool& cut) {
    // Both prefixes are five characters long, which lets one remove_prefix() below serve either.
    static constexpr std::string_view kInput = "IN   ";
    static constexpr std::string_view kTest = "TEST ";
    static constexpr std::string_view kMore = " \u2026";
    if (line.starts_with(kInput))
        test = false;
    else if (line.starts_with(kTest))
        test = true;
    else
        return false;
    line.remove_prefix(kInput.size());
    // The mark has to come off before the hex loop, which would reject the whole line because of
    // it.
    cut = line.ends_with(kMore);
    if (cut)
        line.remove_suffix(kMore.size());
    bytes.clear();
    while (!line.empty()) {
        uint8_t b = 0;
        // Reads at most two digits and insists on both: "90 3C" gives 0x90 and 0x3C, while a lone
        // digit at the end stops one short and the line is refused.
        const auto [end, error] = std::from_chars(line.data(), line.data() + std::min<size_t>(2, line.size()), b, 16);
        if (error != std::errc() || end != line.data() + 2)
            return false;
        bytes.push_back(b);
        // Drops the pair and the separator after it; the last pair has none, and removing three
        // there would run past the end.
        line.remove_prefix(line.size() > 2 ? 3 : 2);
    }
    return true;
}

QString hex(const std::vector<uint8_t>& bytes) {
    QStringList pairs;
    for (const uint8_t b : bytes)
        pairs.append(Formatting::hexByte(b));
    return pairs.join(QLatin1Char(' '));
}

}  // namespace

QString MonitorReader::read(std::string_view line) {
    bool test = false;
    bool cut = false;
    std::vector<uint8_t> bytes;
    // A line in another form reads as nothing and leaves both sources untouched, as none has been
    // picked yet.
    if (!parseLine(line, test, bytes, cut))
        return {};
    return read(test ? tests_ : input_, bytes, cut);
}

QString MonitorReader::read(Source& source, const std::vector<uint8_t>& bytes, bool cut) {
    QStringList messages;
    // Reports what a new status byte interrupted: a system exclusive by its size, anything else by
    // its bytes. Both are then forgotten, so the new message starts empty.
    const auto finish = [&] {
        if (source.message.empty())
            return;
        if (source.message.front() == 0xF0 && source.message.back() != 0xF7)
            messages.append(tr("SysEx, %1 bytes, not ended").arg(source.message.size()));
        else if (source.message.front() != 0xF0)
            messages.append(tr("Incomplete: %1").arg(hex(source.message)));
        source.message.clear();
        source.cut = false;
    };
    for (const KVByte& record : source.parser.process(bytes, 0)) {
        // Real-time bytes stand alone, also in the middle of another message.
        if (record.byte >= 0xF8) {
            // The message being collected is left alone: a clock byte between 3C and 40 of a Note
            // On is listed first, and the note still completes.
            messages.append(describe(std::span(&record.byte, 1)));
            continue;
        }
        // A status byte begins a new message, except 0xF7, which closes the system exclusive being
        // collected and belongs to it.
        if (record.byte >= 0x80 && record.byte != 0xF7)
            finish();
        source.message.push_back(record.byte);
        // Without its end the message waits in the source for later bytes, perhaps from the next
        // line.
        if (!record.messageEnd)
            continue;
        // Part of this one was left out of a line, so the bytes collected are only a lower bound.
        if (source.cut)
            messages.append(tr("SysEx, over %1 bytes").arg(source.message.size()));
        else
            messages.append(describe(source.message));
        source.message.clear();
        source.cut = false;
    }
    if (cut) {
        // What the line left out is unknown: a system exclusive goes on, anything else starts afresh.
        if (!source.message.empty() && source.message.front() == 0xF0) {
            source.cut = true;
        } else {
            // The parser is reset along with the message; otherwise bytes after the gap would be
            // taken as a continuation of what came before it.
            source.parser.reset();
            source.message.clear();
            messages.append(tr("more not shown"));
        }
    }
    // Empty when the line completed nothing, for instance when it holds only the first half of a
    // message.
    return messages.join(QStringLiteral("; "));
}

QString MonitorReader::describe(std::span<const uint8_t> m) {
    if (m.empty())
        return {};
    const uint8_t status = m[0];
    if (status == 0xF0)
        return tr("SysEx, %1 bytes").arg(m.size());
    // System messages carry no channel, so they are dealt with before the low four bits are read
    // as one.
    if (status >= 0xF0) {
        if (const char* name = systemName(status))
            return tr(name);
        if (status == 0xF1 && m.size() > 1)
            return tr("Time code quarter frame %1").arg(m[1]);
        // Two data bytes of seven bits, the low one first: F2 10 02 gives 16 + 2 * 128 = 272.
        if (status == 0xF2 && m.size() > 2)
            return tr("Song position %1").arg(m[1] | (m[2] << 7));
        if (status == 0xF3 && m.size() > 1)
            return tr("Song select %1").arg(m[1]);
        return tr("System message %1").arg(Formatting::hexByte(status));
    }
    // Channels are 0 to 15 in the status byte and shown from 1: 0x93 is channel 4.
    const QString channel = tr("ch %1").arg((status & 0x0F) + 1);
    // A missing data byte reads as 0, so a short message never causes a read past its end.
    const auto data = [&](size_t i) { return i < m.size() ? int{m[i]} : 0; };
    const auto note = [&] { return QStringLiteral("%1 (%2)").arg(Formatting::noteName(data(1))).arg(data(1)); };
    const QString dot = QStringLiteral(" · ");
    switch (status & 0xF0) {
    case 0x80: return tr("Note Off") + QLatin1Char(' ') + note() + dot + channel + dot + tr("vel %1").arg(data(2));
    case 0x90:
        // MIDI treats a Note On with velocity 0 as a Note Off. 90 3C 00 is named so, with a note
        // of how it was sent.
        if (data(2) == 0)
            return tr("Note Off") + QLatin1Char(' ') + note() + dot + channel + dot + tr("as Note On, vel 0");
        return tr("Note On") + QLatin1Char(' ') + note() + dot + channel + dot + tr("vel %1").arg(data(2));
    case 0xA0: return tr("Key pressure") + QLatin1Char(' ') + note() + dot + channel + dot + QString::number(data(2));
    case 0xB0: {
        const char* name = controllerName(static_cast<uint8_t>(data(1)));
        const QString controller = name != nullptr ? tr("Controller %1 (%2)").arg(data(1)).arg(tr(name))
                                                   : tr("Controller %1").arg(data(1));
        return controller + QStringLiteral(" = %1").arg(data(2)) + dot + channel;
    }
    // Shown counted from 1, with the value on the line beside it: C0 00 is program 1, value 0.
    case 0xC0: return tr("Program %1 (value %2)").arg(data(1) + 1).arg(data(1)) + dot + channel;
    case 0xD0: return tr("Channel pressure %1").arg(data(1)) + dot + channel;
    case 0xE0: {
        // Fourteen bits around a centre of 8192: E0 00 40 is 64 * 128 - 8192 = 0, E0 7F 7F is
        // +8191 and E0 00 00 is -8192.
        const int bend = (data(1) | (data(2) << 7)) - 8192;
        return tr("Pitch bend %1").arg(bend > 0 ? QStringLiteral("+%1").arg(bend) : QString::number(bend)) + dot +
               channel;
    }
    // Reached only when the first byte is below 0x80 and so no status byte.
    default: return {};
    }
}
