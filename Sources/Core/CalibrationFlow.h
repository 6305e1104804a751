// The calibration wizard's rules, without Qt: which step is open, which test
// waits for an answer, what a "no" leads to, and the ladders it climbs. The
// commonest reason an instrument stays silent is the other TRS type, so the
// first "no" of a level round offers the A/B switch before any level is raised.
#pragma once

#include "AudioOutputEngine.h"

#include <cstdint>
#include <optional>

class CalibrationFlow {
public:
    enum class Step : int64_t { level = 1, spacing = 2 };
    // What an answer "no" asks for.
    enum class Remedy { none, offerTypeSwitch, raiseLevel, raiseSpacing };

    // The next rung above `amplitude` (by more than 0.001), else the top.
    static double nextAmplitude(double amplitude);
    // The next rung above `ms` (by more than 0.001), else the longest spacing.
    static double nextSpacing(double ms);
    // The tests play only on an output that is not muted and at full volume
    // (or has no volume of its own), compared as the device reports it.
    static bool volumeAllows(const OutputVolumeStatus& volume);

    // From what was stored: a stored step 1 or less is the level step.
    CalibrationFlow(int64_t storedStep, bool done);

    Step step() const { return step_; }
    // The step whose test was played and not answered yet.
    std::optional<Step> question() const { return question_; }
    // Whether the A/B switch is on offer after a "no" to the level test.
    bool offeringTypeSwitch() const { return offeringTypeSwitch_; }
    bool done() const { return done_; }

    // A test of `step` was played: its question opens, replacing any other.
    void played(Step step);
    // "Yes": the level step leads to the spacing step, the spacing step ends
    // the wizard. False when no question was open.
    bool passed();
    // "No": what to change before the test is played again. The question closes.
    Remedy failed();
    // The A/B switch offer answered, by switching or by asking for more level
    // instead. False when nothing was on offer.
    bool typeSwitchAnswered();
    // The level or spacing changed: what was confirmed no longer holds.
    void valuesChanged() { done_ = false; }
    // Back to the first step, for another instrument.
    void restart();

private:
    Step step_;
    std::optional<Step> question_;
    bool offeringTypeSwitch_ = false;
    bool typeSwitchOffered_ = false;  // in this round of the level step
    bool done_;
};
