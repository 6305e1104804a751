/*
 * Passes each change to the stored settings first and then signals it, so whoever reads back on
 * the signal gets what the store now holds. The constructor chains the single signals into two
 * collective ones, one for the summary texts and one for the running line. Setters that take a
 * position or a code from the window translate it and end in the plain setter, so storing and
 * signalling happen in one place. The texts and positions are worked out anew at each read;
 * nothing is cached here.
 */
#include "SettingsModel.h"

#include "Formatting.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The rates the adapter draws at: the frames' bits fit whole samples at both.
constexpr std::array<qint64, 2> kRates = {96000, 192000};

}  // namespace

SettingsModel::SettingsModel(std::shared_ptr<PreferencesStore> store, QObject* parent)
    : QObject(parent), settings_(std::move(store)) {
    // Signal chained to signal: a setter emits only its own, and the summaries follow by
    // themselves. A setting newly shown in either summary needs its signal in this list, or the
    // text goes stale.
    for (const auto changed : {&SettingsModel::sampleRateChanged, &SettingsModel::pulseStrategyChanged,
                               &SettingsModel::amplitudeChanged, &SettingsModel::reversedChanged,
                               &SettingsModel::velocityZeroChanged})
        connect(this, changed, this, &SettingsModel::summariesChanged);
    // The message interval is here but not above, since no summary shows it; the sample rate is
    // above but not here, so changing it does not raise lineSettingsChanged.
    for (const auto changed : {&SettingsModel::pulseStrategyChanged, &SettingsModel::amplitudeChanged,
                               &SettingsModel::reversedChanged, &SettingsModel::velocityZeroChanged,
                               &SettingsModel::messageIntervalMSChanged})
        connect(this, changed, this, &SettingsModel::lineSettingsChanged);
}

void SettingsModel::setSampleRate(qint64 rate) {
    settings_.setSampleRate(rate);
    emit sampleRateChanged();
}

QStringList SettingsModel::rateChoices() {
    QStringList labels;
    for (const qint64 rate : kRates)
        labels.append(tr("%1 kHz").arg(Formatting::kilohertz(rate)));
    return labels;
}

// Gives -1 when the stored rate is not in kRates: 96000 gives 0, 192000 gives 1, and 48000 would
// select nothing.
int SettingsModel::rateIndex() const {
    for (size_t i = 0; i < kRates.size(); ++i) {
        if (kRates[i] == settings_.sampleRate())
            return static_cast<int>(i);
    }
    return -1;
}

// An index outside the table, such as the -1 of rateIndex(), is ignored: nothing is stored or
// signalled.
void SettingsModel::setRateIndex(int index) {
    if (index >= 0 && static_cast<size_t>(index) < kRates.size())
        setSampleRate(kRates[static_cast<size_t>(index)]);
}

void SettingsModel::setPulseStrategy(PulseStrategy strategy) {
    settings_.setPulseStrategy(strategy);
    emit pulseStrategyChanged();
}

// A number that stands for no strategy leaves the stored one as it is, without a signal.
void SettingsModel::setPulseStrategyCode(int value) {
    if (const auto strategy = pulseStrategyFromCode(value))
        setPulseStrategy(*strategy);
}

// In the order of kPulseStrategies. tr() reads up to a terminating null, so each title must be
// null-terminated text.
QStringList SettingsModel::pulseStrategyTitles() {
    QStringList list;
    for (const PulseStrategy s : kPulseStrategies)
        list.append(tr(title(s).data()));
    return list;
}

QString SettingsModel::pulseStrategyDescription() const {
    return tr(description(settings_.pulseStrategy()).data()) + QLatin1Char(' ') +
           tr("This setting does not alter 192 kHz timing.");
}

void SettingsModel::setAmplitude(double amplitude) {
    settings_.setAmplitude(amplitude);
    emit amplitudeChanged();
}

QString SettingsModel::amplitudeText() const {
    return Formatting::percent(settings_.amplitude());
}

// Searches for the smallest distance. The strict comparison keeps the earlier index on a tie: an
// amplitude midway between levels 2 and 3 gives 2. An amplitude between levels is only shown at
// the nearest one, not changed.
int SettingsModel::amplitudeLevel() const {
    const auto& levels = Settings::kCalibrationAmplitudeLevels;
    const double amplitude = settings_.amplitude();
    size_t best = 0;
    for (size_t i = 1; i < levels.size(); ++i) {
        if (std::abs(levels[i] - amplitude) < std::abs(levels[best] - amplitude))
            best = i;
    }
    return static_cast<int>(best);
}

// Positions beyond the ends are clamped, not ignored: -1 sets the first level.
void SettingsModel::setAmplitudeLevel(int position) {
    const auto& levels = Settings::kCalibrationAmplitudeLevels;
    setAmplitude(levels[static_cast<size_t>(std::clamp(position, 0, static_cast<int>(levels.size()) - 1))]);
}

QStringList SettingsModel::amplitudeLevelLabels() {
    QStringList labels;
    for (const double level : Settings::kCalibrationAmplitudeLevels)
        labels.append(QString::number(Formatting::wholePercent(level)));
    return labels;
}

void SettingsModel::setReversed(bool reversed) {
    settings_.setReversed(reversed);
    emit reversedChanged();
}

// The order is bound to trsTypeIndex(): place 0, "A", is reversed, and place 1, "B", is not.
QStringList SettingsModel::trsTypes() {
    return {tr("A"), tr("B")};
}

void SettingsModel::setVelocityZero(bool velocityZero) {
    settings_.setVelocityZero(velocityZero);
    emit velocityZeroChanged();
}

// The order is bound to noteOffIndex(): place 1 is the velocity-zero form.
QStringList SettingsModel::noteOffForms() {
    return {tr("Standard 0x8n"), tr("Note On, velocity 0")};
}

void SettingsModel::setStartOnLaunch(bool start) {
    settings_.setStartOnLaunch(start);
    emit startOnLaunchChanged();
}

void SettingsModel::setMessageIntervalMS(double ms) {
    settings_.setMessageIntervalMS(ms);
    emit messageIntervalMSChanged();
}

QString SettingsModel::messageIntervalText() const {
    return Formatting::milliseconds(settings_.messageIntervalMS());
}

void SettingsModel::setChannel(qint64 channel) {
    settings_.setChannel(channel);
    emit channelChanged();
}

QStringList SettingsModel::channelNames() {
    return Formatting::channelNumbers();
}

QString SettingsModel::channelText() const {
    return tr("Channel %1").arg(settings_.channel());
}

// Each arg() fills the lowest marker left, so the calls must keep the order of the numbers. The
// second percent sign in "%2%" has no digit after it and stays as text.
QString SettingsModel::adapterSummary() const {
    return tr("%1 kHz stereo · %2% amplitude · TRS MIDI %3")
        .arg(Formatting::kilohertz(settings_.sampleRate()))
        .arg(Formatting::wholePercent(settings_.amplitude()))
        .arg(settings_.reversed() ? tr("Type A") : tr("Type B"));
}

QString SettingsModel::advancedSummary() const {
    return tr("%1 kHz · %2 · %3")
        .arg(Formatting::kilohertz(settings_.sampleRate()))
        .arg(tr(title(settings_.pulseStrategy()).data()))
        .arg(settings_.velocityZero() ? tr("Velocity-zero Note Off") : tr("Standard Note Off"));
}
