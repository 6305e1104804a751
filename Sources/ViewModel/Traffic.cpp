/*
 * Takes one snapshot per poll, compares it with the one before, and signals only the groups that
 * differ. Byte counts arrive as running totals and replace the old ones; losses arrive as the
 * amount since the last poll and are added up here.
 */
#include "Traffic.h"

#include <QStringList>

Traffic::Traffic(LogModel& log, QObject* parent) : QObject(parent), log_(log) {}

void Traffic::publish(const Transport::Snapshot& s) {
    addLosses(s.eventsLost, s.dropouts);
    const bool in = s.received != s_.received;
    const bool out = s.sent != s_.sent;
    const bool counted = in || out || s.queued != s_.queued || s.dropped != s_.dropped || s.flushed != s_.flushed ||
                         s.restored != s_.restored;
    const bool panicking = s.panicking != s_.panicking;
    // All fields are stored before the first counter signal, so a slot reading several of them
    // sees one poll's numbers, which still add up.
    s_.received = s.received;
    s_.sent = s.sent;
    s_.queued = s.queued;
    s_.dropped = s.dropped;
    s_.flushed = s.flushed;
    s_.restored = s.restored;
    s_.panicking = s.panicking;
    if (counted)
        emit countersChanged();
    // The light follows movement, not the total: with 6, 9, 9 bytes received in successive polls
    // it goes on at the second and off at the third.
    if (in != midiIn_) {
        midiIn_ = in;
        emit midiInChanged();
    }
    if (out != midiOut_) {
        midiOut_ = out;
        emit midiOutChanged();
    }
    if (panicking)
        emit panickingChanged();
    log_.appendMonitor(s.monitor);
}

void Traffic::addLosses(uint64_t eventsLost, uint64_t dropouts) {
    if (eventsLost == 0 && dropouts == 0)
        return;
    // Must come before the totals grow, as zero totals are what mark the first loss; later losses
    // keep that time.
    if (eventsLost_ == 0 && dropouts_ == 0)
        firstLoss_ = QTime::currentTime();
    if (eventsLost > 0) {
        log_.append(tr("%1 MIDI events were lost before the adapter could take them: the input came faster than it "
                       "could be handed on.")
                        .arg(eventsLost));
        eventsLost_ += eventsLost;
    }
    if (dropouts > 0) {
        log_.append(tr("The audio server missed %1 cycles; MIDI input in them may be lost. Close other programs or "
                       "raise the server's period.")
                        .arg(dropouts));
        dropouts_ += dropouts;
    }
    emit lossesChanged();
}

// For example, 6 in + 1 restored = 6 sent + 0 queued + 1 dropped + 0 flushed.
QString Traffic::counterText() const {
    // Adds up: what came in, plus the statuses written back for running
    // status, is sent, queued, dropped or flushed by a Panic.
    QString text = tr("%1 bytes in").arg(s_.received);
    if (s_.restored > 0)
        text += tr(" (+%1 running status)").arg(s_.restored);
    return text + tr(" · %1 sent · %2 queued · %3 dropped · %4 flushed by Panic")
                      .arg(s_.sent)
                      .arg(s_.queued)
                      .arg(s_.dropped)
                      .arg(s_.flushed);
}

// Either kind of loss may stand alone; the time covers both.
QString Traffic::lossText() const {
    QStringList parts;
    if (eventsLost_ > 0)
        parts.append((eventsLost_ == 1 ? tr("%1 MIDI event lost before the adapter")
                                       : tr("%1 MIDI events lost before the adapter"))
                         .arg(eventsLost_));
    if (dropouts_ > 0)
        parts.append((dropouts_ == 1 ? tr("%1 audio dropout") : tr("%1 audio dropouts")).arg(dropouts_));
    if (parts.isEmpty())
        return {};
    return parts.join(QStringLiteral(" · ")) + tr(" since %1").arg(firstLoss_.toString(QStringLiteral("HH:mm:ss")));
}
