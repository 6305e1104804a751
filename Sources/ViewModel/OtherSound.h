// Other programs playing into the line's output while it runs: their sound
// mixes into the signal and reaches the instrument as wrong notes. Said in
// red and once in the log; a stream that comes and goes keeps one warning up
// rather than a storm of them. Main thread only; fed each poll.
#pragma once

#include "AudioOutputEngine.h"
#include "LogModel.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class OtherSound : public QObject {
    Q_OBJECT
    // Empty while nothing else plays into the line's output.
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    // How long other sound must be gone before its warning goes.
    static constexpr double kHoldSeconds = 2.0;
    // At most one log line about other sound this often, however it changes.
    static constexpr double kLogSeconds = 10.0;

    explicit OtherSound(LogModel& log, QObject* parent = nullptr);

    QString text() const { return text_; }

    // What plays into `output` at host time `now`; nothing while the line is
    // stopped, when the warning goes at once.
    void update(const std::string& output, const std::vector<OtherStream>& others, bool running, uint64_t now);

signals:
    void changed();

private:
    LogModel& log_;
    std::vector<OtherStream> streams_;
    QString text_;
    uint64_t seenAt_ = 0;
    uint64_t loggedAt_ = 0;
    bool logged_ = false;
};
