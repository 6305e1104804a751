// The user's settings: their keys in the preferences store, the values a
// hand-edited or damaged file may hold brought back into range when loaded,
// and every assignment written through at once.
#pragma once

#include "PreferencesStore.h"
#include "PulseStrategy.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Settings {
public:
    // The levels calibration steps through; the spacing's last one is also the longest allowed.
    static constexpr std::array<double, 11> kCalibrationAmplitudeLevels = {0.5,  0.6,  0.7,  0.8,  0.85, 0.9,
                                                                          0.92, 0.94, 0.96, 0.98, 1.0};
    static constexpr std::array<double, 10> kCalibrationSpacingLevels = {0, 0.5, 1, 2, 3, 5, 7.5, 10, 15, 20};
    static constexpr double kLongestMessageIntervalMS = kCalibrationSpacingLevels.back();
    static constexpr double kLowestAmplitude = kCalibrationAmplitudeLevels.front();
    static constexpr double kHighestAmplitude = kCalibrationAmplitudeLevels.back();

    // Loads what `store` holds. A key that is present but cannot be read as
    // its type, or lies outside its range, gets the initial or nearest
    // allowed value, which is written back.
    explicit Settings(std::shared_ptr<PreferencesStore> store);

    int64_t sampleRate() const { return sampleRate_; }
    void setSampleRate(int64_t rate);
    PulseStrategy pulseStrategy() const { return pulseStrategy_; }
    void setPulseStrategy(PulseStrategy strategy);
    double amplitude() const { return amplitude_; }
    // Within the levels calibration offers, as loading holds it; a value
    // that is not a number changes nothing.
    void setAmplitude(double amplitude);
    bool reversed() const { return reversed_; }
    void setReversed(bool reversed);
    bool velocityZero() const { return velocityZero_; }
    void setVelocityZero(bool velocityZero);
    double messageIntervalMS() const { return messageIntervalMS_; }
    // Within what calibration offers; a value that is not a number changes nothing.
    void setMessageIntervalMS(double ms);
    int64_t channel() const { return channel_; }
    void setChannel(int64_t channel);
    int64_t calibrationStep() const { return calibrationStep_; }
    void setCalibrationStep(int64_t step);
    int64_t calibrationNote() const { return calibrationNote_; }
    void setCalibrationNote(int64_t note);
    // Whether both calibration steps were answered "yes" for the level and
    // spacing now set: a finished calibration stays finished after a restart.
    bool calibrationDone() const { return calibrationDone_; }
    void setCalibrationDone(bool done);
    // Whether the adapter starts as soon as the application is open.
    bool startOnLaunch() const { return startOnLaunch_; }
    void setStartOnLaunch(bool start);
    // The name of the output device last chosen, found again after a restart.
    std::optional<std::string> deviceName() const;
    void setDeviceName(const std::string& name);

    // The channel and note as a message can carry them, also for hand-edited values.
    uint8_t zeroBasedChannel() const;
    uint8_t clampedNote() const;

private:
    std::shared_ptr<PreferencesStore> store_;
    int64_t sampleRate_ = 96000;
    PulseStrategy pulseStrategy_ = PulseStrategy::tail;
    double amplitude_ = 0.5;
    bool reversed_ = true;
    bool velocityZero_ = false;
    double messageIntervalMS_ = 5.0;
    int64_t channel_ = 1;
    int64_t calibrationStep_ = 1;
    int64_t calibrationNote_ = 60;
    bool calibrationDone_ = false;
    bool startOnLaunch_ = false;
};
