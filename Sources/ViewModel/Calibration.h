// The calibration wizard over its rules (CalibrationFlow): the level step,
// then the spacing step; a "no" offers the other TRS type first, then climbs
// a ladder; a finished calibration is kept across restarts until the level or
// the spacing changes. The tests play only while the adapter runs, at full
// volume. Main thread only.
#pragma once

#include "Adapter.h"
#include "CalibrationFlow.h"
#include "DeviceList.h"
#include "LogModel.h"
#include "SettingsModel.h"
#include "TestPanel.h"

#include <QObject>
#include <QString>
#include <QStringList>

class Calibration : public QObject {
    Q_OBJECT
    // 1, the signal level, or 2, the message spacing.
    Q_PROPERTY(int step READ step NOTIFY progressChanged)
    // The step whose test waits for "Did it work?", 0 when none does.
    Q_PROPERTY(int asking READ asking NOTIFY progressChanged)
    // After a "no" to the level test: the other TRS type is on offer before any more level.
    Q_PROPERTY(bool offeringTypeSwitch READ offeringTypeSwitch NOTIFY progressChanged)
    Q_PROPERTY(QString typeSwitchText READ typeSwitchText NOTIFY progressChanged)
    Q_PROPERTY(QString typeSwitchButtonText READ typeSwitchButtonText NOTIFY progressChanged)
    // How far each card is: waiting, the step to do now, or done.
    Q_PROPERTY(CardState levelCard READ levelCard NOTIFY progressChanged)
    Q_PROPERTY(CardState spacingCard READ spacingCard NOTIFY progressChanged)
    // Both steps answered "yes" for the level and spacing now set, and what they settled on.
    Q_PROPERTY(bool done READ done NOTIFY progressChanged)
    Q_PROPERTY(QString result READ result NOTIFY resultChanged)
    // "Step 1 of 2", "Step 2 of 2" or "Done".
    Q_PROPERTY(QString stepText READ stepText NOTIFY progressChanged)
    // The tests play only with the adapter running at full volume.
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    // Why calibration is unavailable, or empty.
    Q_PROPERTY(QString hint READ hint NOTIFY enabledChanged)
    Q_PROPERTY(qint64 note READ note WRITE setNote NOTIFY noteChanged)
    // "0 (C-1)" to "127 (G9)"; the note as a place among them.
    Q_PROPERTY(QStringList noteNames READ noteNames CONSTANT)
    Q_PROPERTY(int noteIndex READ noteIndex WRITE setNoteIndex NOTIFY noteChanged)

public:
    enum class CardState { Waiting, Current, Done };
    Q_ENUM(CardState)

    Calibration(Adapter& adapter, DeviceList& devices, SettingsModel& settings, TestPanel& tests, LogModel& log,
                QObject* parent = nullptr);

    int step() const { return static_cast<int>(flow_.step()); }
    int asking() const { return flow_.question() ? static_cast<int>(*flow_.question()) : 0; }
    bool offeringTypeSwitch() const { return flow_.offeringTypeSwitch(); }
    QString typeSwitchText() const;
    QString typeSwitchButtonText() const;
    CardState levelCard() const { return card(CalibrationFlow::Step::level); }
    CardState spacingCard() const { return card(CalibrationFlow::Step::spacing); }
    bool done() const { return flow_.done(); }
    QString result() const;
    QString stepText() const;
    bool enabled() const;
    QString hint() const;
    qint64 note() const { return settings_.stored().calibrationNote(); }
    void setNote(qint64 note);
    static QStringList noteNames();
    int noteIndex() const { return settings_.stored().clampedNote(); }
    void setNoteIndex(int index) { setNote(index); }

    // Plays step 1's note (half a second long) or step 2's burst; the question opens.
    Q_INVOKABLE void play(int step);
    Q_INVOKABLE void answerYes();
    Q_INVOKABLE void answerNo();
    // The other TRS type, then the note again.
    Q_INVOKABLE void switchType();
    // More level instead of the other type.
    Q_INVOKABLE void raiseLevel();
    // Back to the first step, to calibrate for another instrument.
    Q_INVOKABLE void restart();

signals:
    void progressChanged();
    void resultChanged();
    void enabledChanged();
    void noteChanged();

private:
    CardState card(CalibrationFlow::Step step) const;
    // Stores the step and whether it is done, then tells the window.
    void changed();

    Adapter& adapter_;
    DeviceList& devices_;
    SettingsModel& settings_;
    TestPanel& tests_;
    LogModel& log_;
    CalibrationFlow flow_;
};
