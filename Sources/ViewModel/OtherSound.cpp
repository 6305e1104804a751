/*
 * Compares each poll's streams with the last ones kept, then renews the warning text, lets it
 * stand through a short gap, or clears it and logs the end.
 */
#include "OtherSound.h"

#include "FaultText.h"
#include "HostClock.h"

OtherSound::OtherSound(LogModel& log, QObject* parent) : QObject(parent), log_(log) {}

void OtherSound::update(const std::string& output, const std::vector<OtherStream>& others, bool running,
                        uint64_t now) {
    if (running && !others.empty()) {
        // Renewed before the comparison, so the hold runs from the last poll that saw other sound,
        // not from the last change in it.
        seenAt_ = now;
        if (others == streams_)
            return;
        streams_ = others;
        text_ = QString::fromStdString(FaultText::otherSound(output, others));
        emit changed();
        if (!logged_ || now - loggedAt_ >= hostTicks(kLogSeconds)) {
            log_.append(text_);
            logged_ = true;
            loggedAt_ = now;
        }
        return;
    }
    if (streams_.empty())
        return;
    // Gone for a moment is not gone: a stream that comes back within the hold keeps the warning.
    if (running && now - seenAt_ < hostTicks(kHoldSeconds))
        return;
    streams_.clear();
    text_.clear();
    emit changed();
    if (logged_)
        log_.append(QString::fromStdString(FaultText::otherSoundEnded(output)));
    logged_ = false;
}
