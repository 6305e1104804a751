/*
 * Keeps the wizard's state between a played test and its answer. played() opens a question and
 * passed() or failed() consumes it, so a second answer to the same test changes nothing. A "no"
 * only returns what to change, as the amplitude and spacing themselves are not held here.
 */
#include "CalibrationFlow.h"

#include "Settings.h"

namespace {

// A value within the margin below a rung counts as that rung, so the next one is taken.
constexpr double kMargin = 0.001;

template <typename Ladder>
double above(const Ladder& ladder, double value) {
    // The first match is taken, so the ladder must ascend and hold at least one rung. With rungs
    // 0.5 and 0.7, a value of 0.4995 gives 0.7, since 0.5 is not above 0.5005.
    for (const double rung : ladder) {
        if (rung > value + kMargin)
            return rung;
    }
    return ladder.back();
}

}  // namespace

double CalibrationFlow::nextAmplitude(double amplitude) {
    return above(Settings::kCalibrationAmplitudeLevels, amplitude);
}

double CalibrationFlow::nextSpacing(double ms) {
    return above(Settings::kCalibrationSpacingLevels, ms);
}

bool CalibrationFlow::volumeAllows(const OutputVolumeStatus& volume) {
    return !volume.muted && (!volume.volume || *volume.volume >= 0.999f);
}

CalibrationFlow::CalibrationFlow(int64_t storedStep, bool done)
    : step_(storedStep < 2 ? Step::level : Step::spacing), done_(done) {}

void CalibrationFlow::played(Step step) {
    question_ = step;
    offeringTypeSwitch_ = false;
    done_ = false;
}

bool CalibrationFlow::passed() {
    if (!question_)
        return false;
    const Step answered = *question_;
    question_.reset();
    offeringTypeSwitch_ = false;
    if (answered == Step::level) {
        step_ = Step::spacing;
        typeSwitchOffered_ = false;
    } else {
        done_ = true;
    }
    return true;
}

CalibrationFlow::Remedy CalibrationFlow::failed() {
    if (!question_)
        return Remedy::none;
    const Step answered = *question_;
    question_.reset();
    if (answered == Step::spacing)
        return Remedy::raiseSpacing;
    // The first "no" of a round sets the flag, so the next one raises the level; a passed level
    // test or restart() clears it.
    if (!typeSwitchOffered_) {
        typeSwitchOffered_ = true;
        offeringTypeSwitch_ = true;
        return Remedy::offerTypeSwitch;
    }
    return Remedy::raiseLevel;
}

bool CalibrationFlow::typeSwitchAnswered() {
    if (!offeringTypeSwitch_)
        return false;
    offeringTypeSwitch_ = false;
    return true;
}

void CalibrationFlow::restart() {
    step_ = Step::level;
    question_.reset();
    offeringTypeSwitch_ = false;
    typeSwitchOffered_ = false;
    done_ = false;
}
