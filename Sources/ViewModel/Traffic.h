// What the line carried, as the polls count it: the bytes in and what became
// of them, what was lost before the adapter saw it, whether MIDI is coming
// in and going out now, and whether a Panic is still on its way out. Main
// thread only; the adapter hands it each poll's snapshot.
#pragma once

#include "LogModel.h"
#include "Transport.h"

#include <QObject>
#include <QString>
#include <QTime>

#include <cstdint>

class Traffic : public QObject {
    Q_OBJECT
    Q_PROPERTY(quint64 received READ received NOTIFY countersChanged)
    Q_PROPERTY(quint64 sent READ sent NOTIFY countersChanged)
    Q_PROPERTY(quint32 queued READ queued NOTIFY countersChanged)
    Q_PROPERTY(quint64 dropped READ dropped NOTIFY countersChanged)
    // The rest of the accounting: received + restored = sent + queued + dropped + flushed.
    Q_PROPERTY(quint64 flushed READ flushed NOTIFY countersChanged)
    Q_PROPERTY(quint64 restored READ restored NOTIFY countersChanged)
    // Losses before the adapter saw the bytes: MIDI events the service's
    // buffer dropped, and cycles the audio server missed while running.
    Q_PROPERTY(quint64 eventsLost READ eventsLost NOTIFY lossesChanged)
    Q_PROPERTY(quint64 dropouts READ dropouts NOTIFY lossesChanged)
    // The activity lights: bytes came in, or went out on the line, since the poll before.
    Q_PROPERTY(bool midiIn READ midiIn NOTIFY midiInChanged)
    Q_PROPERTY(bool midiOut READ midiOut NOTIFY midiOutChanged)
    // A Panic is still on its way out.
    Q_PROPERTY(bool panicking READ panicking NOTIFY panickingChanged)
    // "6 bytes in (+1 running status) · 6 sent · 0 queued · 1 dropped · 0 flushed by Panic"
    Q_PROPERTY(QString counterText READ counterText NOTIFY countersChanged)
    // Empty while nothing was lost before the adapter; else what, and since when.
    Q_PROPERTY(QString lossText READ lossText NOTIFY lossesChanged)

public:
    explicit Traffic(LogModel& log, QObject* parent = nullptr);

    quint64 received() const { return s_.received; }
    quint64 sent() const { return s_.sent; }
    quint32 queued() const { return s_.queued; }
    quint64 dropped() const { return s_.dropped; }
    quint64 flushed() const { return s_.flushed; }
    quint64 restored() const { return s_.restored; }
    quint64 eventsLost() const { return eventsLost_; }
    quint64 dropouts() const { return dropouts_; }
    bool midiIn() const { return midiIn_; }
    bool midiOut() const { return midiOut_; }
    bool panicking() const { return s_.panicking; }
    QString counterText() const;
    QString lossText() const;

    // One poll's counts, monitor lines and losses: changes only are notified,
    // and each loss is logged once with its number.
    void publish(const Transport::Snapshot& snapshot);

signals:
    void countersChanged();
    void lossesChanged();
    void midiInChanged();
    void midiOutChanged();
    void panickingChanged();

private:
    void addLosses(uint64_t eventsLost, uint64_t dropouts);

    LogModel& log_;
    Transport::Snapshot s_;
    quint64 eventsLost_ = 0;
    quint64 dropouts_ = 0;
    QTime firstLoss_;  // the wall-clock time of the first loss, which the orange line says
    bool midiIn_ = false;
    bool midiOut_ = false;
};
