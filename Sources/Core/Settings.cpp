/*
 * Keeps each setting in a member and mirrors it to the preferences store. The constructor loads
 * through the same setters that callers use, so a corrected value is written back straight away.
 * Range checks are split: amplitude and message interval are held in range by their setters, while
 * sample rate, channel, calibration step and note are checked on loading and stored as given
 * afterwards. The device name has no member and lives in the store alone.
 */
#include "Settings.h"

#include <algorithm>
#include <cmath>

namespace {

// The keys are the stored format: after a rename, values saved under the old key are no longer
// found. Being strings built at run time, they are not ready for a Settings constructed during
// another file's static initialisation.
const std::string kSampleRateKey = "settings.sampleRate";
const std::string kPulseStrategyKey = "settings.pulseStrategy";
const std::string kAmplitudeKey = "settings.amplitude";
const std::string kReversedKey = "settings.reversed";
const std::string kVelocityZeroKey = "settings.velocityZero";
const std::string kMessageIntervalKey = "settings.messageIntervalMS";
const std::string kChannelKey = "settings.channel";
const std::string kCalibrationStepKey = "settings.calibrationStep";
const std::string kCalibrationNoteKey = "settings.calibrationNote";
const std::string kDeviceNameKey = "settings.deviceName";
const std::string kStartOnLaunchKey = "settings.startOnLaunch";
const std::string kCalibrationDoneKey = "settings.calibrationDone";

}  // namespace

// The store must not be null, as it is used unchecked here and in the setters. Apart from the
// pulse strategy, an absent key leaves the member's initial value and writes nothing.
Settings::Settings(std::shared_ptr<PreferencesStore> store) : store_(std::move(store)) {
    PreferencesStore& s = *store_;
    if (s.contains(kSampleRateKey)) {
        const auto rate = s.integer(kSampleRateKey);
        // Zero, negative and unreadable rates, and those too large for 32 bits, fall back to the
        // initial 96000.
        setSampleRate(rate && *rate > 0 && *rate <= UINT32_MAX ? *rate : sampleRate_);
    }
    // Read even when absent (as 0); a value outside the strategies leaves `tail`, written back.
    setPulseStrategy(pulseStrategyFromCode(s.integer(kPulseStrategyKey).value_or(0)).value_or(pulseStrategy_));
    if (s.contains(kAmplitudeKey))
        setAmplitude(s.real(kAmplitudeKey).value_or(amplitude_));
    if (s.contains(kReversedKey))
        setReversed(s.boolean(kReversedKey).value_or(reversed_));
    if (s.contains(kVelocityZeroKey))
        setVelocityZero(s.boolean(kVelocityZeroKey).value_or(velocityZero_));
    if (s.contains(kMessageIntervalKey))
        setMessageIntervalMS(s.real(kMessageIntervalKey).value_or(messageIntervalMS_));
    // Clamped here because setChannel() takes what it is given: a stored 0 becomes 1 and 99
    // becomes 16.
    if (s.contains(kChannelKey))
        setChannel(std::clamp<int64_t>(s.integer(kChannelKey).value_or(channel_), 1, 16));
    // There are only two steps, so anything below 2 loads as 1 and anything above as 2.
    if (s.contains(kCalibrationStepKey))
        setCalibrationStep(s.integer(kCalibrationStepKey).value_or(calibrationStep_) < 2 ? 1 : 2);
    if (s.contains(kCalibrationNoteKey))
        setCalibrationNote(std::clamp<int64_t>(s.integer(kCalibrationNoteKey).value_or(calibrationNote_), 0, 127));
    if (s.contains(kStartOnLaunchKey))
        setStartOnLaunch(s.boolean(kStartOnLaunchKey).value_or(startOnLaunch_));
    if (s.contains(kCalibrationDoneKey))
        setCalibrationDone(s.boolean(kCalibrationDoneKey).value_or(calibrationDone_));
}

void Settings::setStartOnLaunch(bool start) {
    startOnLaunch_ = start;
    store_->setBoolean(kStartOnLaunchKey, startOnLaunch_);
}

void Settings::setSampleRate(int64_t rate) {
    sampleRate_ = rate;
    store_->setInteger(kSampleRateKey, sampleRate_);
}

void Settings::setPulseStrategy(PulseStrategy strategy) {
    pulseStrategy_ = strategy;
    store_->setInteger(kPulseStrategyKey, code(pulseStrategy_));
}

// 0.2 becomes 0.5 and 1.7 becomes 1.0. NaN compares false with both bounds, so clamp alone would
// let it through; infinities also keep the current level instead of moving to a bound.
void Settings::setAmplitude(double amplitude) {
    // The engine would hold a lower level at its own floor: the window must say what is drawn.
    amplitude_ = std::isfinite(amplitude) ? std::clamp(amplitude, kLowestAmplitude, kHighestAmplitude) : amplitude_;
    store_->setReal(kAmplitudeKey, amplitude_);
}

void Settings::setReversed(bool reversed) {
    reversed_ = reversed;
    store_->setBoolean(kReversedKey, reversed_);
}

void Settings::setVelocityZero(bool velocityZero) {
    velocityZero_ = velocityZero;
    store_->setBoolean(kVelocityZeroKey, velocityZero_);
}

// Negative spacings become 0 and 45 becomes 20, the last calibration level.
void Settings::setMessageIntervalMS(double ms) {
    // A longer spacing would stretch the Panic that ends every stop and quit to minutes.
    messageIntervalMS_ = std::isfinite(ms) ? std::clamp(ms, 0.0, kLongestMessageIntervalMS) : messageIntervalMS_;
    store_->setReal(kMessageIntervalKey, messageIntervalMS_);
}

void Settings::setChannel(int64_t channel) {
    channel_ = channel;
    store_->setInteger(kChannelKey, channel_);
}

void Settings::setCalibrationStep(int64_t step) {
    calibrationStep_ = step;
    store_->setInteger(kCalibrationStepKey, calibrationStep_);
}

void Settings::setCalibrationNote(int64_t note) {
    calibrationNote_ = note;
    store_->setInteger(kCalibrationNoteKey, calibrationNote_);
}

// setAmplitude() and setMessageIntervalMS() do not touch this flag, so whoever changes the level
// or spacing has to clear it.
void Settings::setCalibrationDone(bool done) {
    calibrationDone_ = done;
    store_->setBoolean(kCalibrationDoneKey, calibrationDone_);
}

// Asks the store on each call, so the result is whatever is stored at that moment, or empty if
// there is no name.
std::optional<std::string> Settings::deviceName() const {
    return store_->string(kDeviceNameKey);
}

void Settings::setDeviceName(const std::string& name) {
    store_->setString(kDeviceNameKey, name);
}

// Channels 1 to 16 become 0 to 15. Clamping comes before the subtraction, or channel 0 would turn
// into 255.
uint8_t Settings::zeroBasedChannel() const {
    // The setter does not clamp; a status byte has room for 0..15 only.
    return static_cast<uint8_t>(std::clamp<int64_t>(channel_, 1, 16) - 1);
}

// Clamped before narrowing: 200 gives 127, whereas a plain cast of 316 would wrap to 60.
uint8_t Settings::clampedNote() const {
    return static_cast<uint8_t>(std::clamp<int64_t>(calibrationNote_, 0, 127));
}
