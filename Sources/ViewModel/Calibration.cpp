/*
 * Turns the wizard's buttons into calls on the flow, and the flow's answers into settings, test
 * notes and stored progress. A step goes round as play, which opens the question, then answerYes
 * or answerNo; a "no" may lead through switchType or raiseLevel before the next play. Whatever
 * moves the flow ends in changed(), which stores the progress and tells the window. The
 * constructor resumes from the stored step and done flag.
 */
#include "Calibration.h"

#include "Formatting.h"

#include <cmath>

Calibration::Calibration(Adapter& adapter, DeviceList& devices, SettingsModel& settings, TestPanel& tests,
                         LogModel& log, QObject* parent)
    : QObject(parent),
      adapter_(adapter),
      devices_(devices),
      settings_(settings),
      tests_(tests),
      log_(log),
      flow_(settings.stored().calibrationStep(), settings.stored().calibrationDone()) {
    for (const auto signal : {&SettingsModel::amplitudeChanged, &SettingsModel::messageIntervalMSChanged}) {
        connect(&settings_, signal, this, [this] {
            emit resultChanged();
            // Values that change while the wizard is still under way, such as a raise from
            // answerNo, refresh the result text but leave the flow alone.
            if (!flow_.done())
                return;
            flow_.valuesChanged();
            changed();
        });
    }
    connect(&adapter_, &Adapter::lifecycleChanged, this, &Calibration::enabledChanged);
    connect(&devices_, &DeviceList::volumeChanged, this, &Calibration::enabledChanged);
}

void Calibration::changed() {
    Settings& stored = settings_.stored();
    if (stored.calibrationStep() != step())
        stored.setCalibrationStep(step());
    if (stored.calibrationDone() != flow_.done())
        stored.setCalibrationDone(flow_.done());
    // Sent even when nothing was stored, because the open question and the type offer can change
    // while step and done stay the same.
    emit progressChanged();
}

Calibration::CardState Calibration::card(CalibrationFlow::Step step) const {
    // On step 2 the level card is Done and the spacing card Current; once the flow is done both
    // are Done, whatever step it stands on.
    if (flow_.done() || step < flow_.step())
        return CardState::Done;
    return step == flow_.step() ? CardState::Current : CardState::Waiting;
}

QString Calibration::typeSwitchText() const {
    return tr("Before more level: most often the instrument expects the other TRS MIDI type. Switch to Type %1 and "
              "listen again.")
        .arg(settings_.reversed() ? tr("B") : tr("A"));
}

QString Calibration::typeSwitchButtonText() const {
    return tr("Switch to Type %1").arg(settings_.reversed() ? tr("B") : tr("A"));
}

QString Calibration::result() const {
    return tr("Calibration done: amplitude %1, message spacing %2. Both are saved.")
        .arg(settings_.amplitudeText(), settings_.messageIntervalText());
}

QString Calibration::stepText() const {
    return flow_.done() ? tr("Done") : tr("Step %1 of 2").arg(step());
}

bool Calibration::enabled() const {
    return adapter_.usable() && CalibrationFlow::volumeAllows(devices_.outputVolume());
}

QString Calibration::hint() const {
    if (enabled() || adapter_.busy())
        return {};
    if (!adapter_.running())
        return tr("Start the adapter to calibrate.");
    // Here the adapter runs and is not busy, so only the volume can be what disables calibration.
    return tr("Set the output volume to 100% to calibrate.");
}

void Calibration::setNote(qint64 note) {
    settings_.stored().setCalibrationNote(note);
    emit noteChanged();
}

QStringList Calibration::noteNames() {
    return Formatting::noteNumbersAndNames();
}

void Calibration::play(int step) {
    if (!CalibrationFlow::volumeAllows(devices_.outputVolume()))
        return;
    const Settings& s = settings_.stored();
    const uint8_t ch = s.zeroBasedChannel();
    const uint8_t note = s.clampedNote();
    const bool level = step == static_cast<int>(CalibrationFlow::Step::level);
    // Note on at velocity 100, then note off half a second later; zero-based channel 2 gives
    // status bytes 0x92 and 0x82.
    std::vector<TestEvent> events =
        level ? std::vector<TestEvent>{{0.0, {static_cast<uint8_t>(0x90 | ch), note, 100}},
                                       {0.5, {static_cast<uint8_t>(0x80 | ch), note, 0}}}
              : TestPattern::calibrationBurst(ch, note);
    // The flow hears of the test only after it was accepted, so a refused one opens no question.
    if (!tests_.play(std::move(events)))
        return;
    flow_.played(level ? CalibrationFlow::Step::level : CalibrationFlow::Step::spacing);
    changed();
    if (level) {
        // A hair of tolerance so that 0.57 reads 57 %, not 56 %, after binary rounding.
        const auto percent = static_cast<long long>(std::trunc(s.amplitude() * 100.0 + 1e-9));
        log_.append(tr("Calibration test note at %1%.").arg(percent));
    } else {
        log_.append(tr("Calibration burst at %1 ms spacing.").arg(Formatting::shortestDecimal(s.messageIntervalMS())));
    }
}

void Calibration::answerYes() {
    if (!flow_.passed())
        return;
    changed();
    if (flow_.done())
        log_.append(result());
}

void Calibration::answerNo() {
    switch (flow_.failed()) {
    case CalibrationFlow::Remedy::none: return;
    // Changes no setting: the offer only has to be published, and switchType or raiseLevel answers
    // it.
    case CalibrationFlow::Remedy::offerTypeSwitch: break;
    case CalibrationFlow::Remedy::raiseLevel:
        settings_.setAmplitude(CalibrationFlow::nextAmplitude(settings_.amplitude()));
        break;
    case CalibrationFlow::Remedy::raiseSpacing:
        settings_.setMessageIntervalMS(CalibrationFlow::nextSpacing(settings_.messageIntervalMS()));
        break;
    }
    changed();
}

void Calibration::switchType() {
    if (!flow_.typeSwitchAnswered())
        return;
    settings_.setReversed(!settings_.reversed());
    // Read after the flip, so the letters are swapped against typeSwitchText: reversed offers Type
    // B, and once flipped logs B.
    log_.append(tr("Calibration: trying TRS MIDI Type %1.").arg(settings_.reversed() ? tr("A") : tr("B")));
    // Published before the note, since play can return early without calling changed().
    changed();
    play(static_cast<int>(CalibrationFlow::Step::level));
}

void Calibration::raiseLevel() {
    if (!flow_.typeSwitchAnswered())
        return;
    // Takes the same rung as a plain "no" would, but plays nothing; the next test waits for play.
    settings_.setAmplitude(CalibrationFlow::nextAmplitude(settings_.amplitude()));
    changed();
}

void Calibration::restart() {
    // Only the flow goes back; amplitude, spacing and type keep their present values as the
    // starting point.
    flow_.restart();
    changed();
}
