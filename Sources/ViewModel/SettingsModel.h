// The user's settings as the window shows and changes them: each one stored
// at once (by Settings) and notified on every assignment, also when equal;
// the texts the window shows of them; the choices it offers. Main thread only.
#pragma once

#include "PulseStrategy.h"
#include "Settings.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class SettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 sampleRate READ sampleRate WRITE setSampleRate NOTIFY sampleRateChanged)
    // The rates the window offers, as labels, and the chosen one's place among them.
    Q_PROPERTY(QList<QString> rateChoices READ rateChoices CONSTANT)
    Q_PROPERTY(int rateIndex READ rateIndex WRITE setRateIndex NOTIFY sampleRateChanged)
    Q_PROPERTY(int pulseStrategy READ pulseStrategyCode WRITE setPulseStrategyCode NOTIFY pulseStrategyChanged)
    Q_PROPERTY(QStringList pulseStrategyTitles READ pulseStrategyTitles CONSTANT)
    // What the chosen strategy does to the bits.
    Q_PROPERTY(QString pulseStrategyDescription READ pulseStrategyDescription NOTIFY pulseStrategyChanged)
    Q_PROPERTY(double amplitude READ amplitude WRITE setAmplitude NOTIFY amplitudeChanged)
    Q_PROPERTY(QString amplitudeText READ amplitudeText NOTIFY amplitudeChanged)
    // The amplitude as a position on the calibration levels: the nearest
    // level (the lower one on a tie); setting a position sets its level.
    Q_PROPERTY(int amplitudeLevel READ amplitudeLevel WRITE setAmplitudeLevel NOTIFY amplitudeChanged)
    // "50" to "100", one under each level.
    Q_PROPERTY(QStringList amplitudeLevelLabels READ amplitudeLevelLabels CONSTANT)
    Q_PROPERTY(bool reversed READ reversed WRITE setReversed NOTIFY reversedChanged)
    // "A" and "B": the TRS MIDI types, the polarity of the drawn signal.
    Q_PROPERTY(QList<QString> trsTypes READ trsTypes CONSTANT)
    Q_PROPERTY(int trsTypeIndex READ trsTypeIndex WRITE setTrsTypeIndex NOTIFY reversedChanged)
    Q_PROPERTY(bool velocityZero READ velocityZero WRITE setVelocityZero NOTIFY velocityZeroChanged)
    Q_PROPERTY(QList<QString> noteOffForms READ noteOffForms CONSTANT)
    Q_PROPERTY(int noteOffIndex READ noteOffIndex WRITE setNoteOffIndex NOTIFY velocityZeroChanged)
    Q_PROPERTY(bool startOnLaunch READ startOnLaunch WRITE setStartOnLaunch NOTIFY startOnLaunchChanged)
    Q_PROPERTY(double messageIntervalMS READ messageIntervalMS WRITE setMessageIntervalMS NOTIFY
                   messageIntervalMSChanged)
    Q_PROPERTY(QString messageIntervalText READ messageIntervalText NOTIFY messageIntervalMSChanged)
    Q_PROPERTY(double longestMessageIntervalMS READ longestMessageIntervalMS CONSTANT)
    Q_PROPERTY(qint64 channel READ channel WRITE setChannel NOTIFY channelChanged)
    // The channel as a place in channelNames ("1" to "16").
    Q_PROPERTY(int channelIndex READ channelIndex WRITE setChannelIndex NOTIFY channelChanged)
    Q_PROPERTY(QStringList channelNames READ channelNames CONSTANT)
    // "Channel 10".
    Q_PROPERTY(QString channelText READ channelText NOTIFY channelChanged)
    // "96 kHz stereo · 50% amplitude · TRS MIDI Type A"
    Q_PROPERTY(QString adapterSummary READ adapterSummary NOTIFY summariesChanged)
    // "96 kHz · <pulse strategy> · Standard Note Off"
    Q_PROPERTY(QString advancedSummary READ advancedSummary NOTIFY summariesChanged)

public:
    explicit SettingsModel(std::shared_ptr<PreferencesStore> store, QObject* parent = nullptr);

    // The stored settings, for the models that keep their own keys (calibration) and read the others.
    Settings& stored() { return settings_; }
    const Settings& stored() const { return settings_; }

    qint64 sampleRate() const { return settings_.sampleRate(); }
    void setSampleRate(qint64 rate);
    static QStringList rateChoices();
    int rateIndex() const;
    void setRateIndex(int index);
    PulseStrategy pulseStrategy() const { return settings_.pulseStrategy(); }
    void setPulseStrategy(PulseStrategy strategy);
    int pulseStrategyCode() const { return static_cast<int>(code(settings_.pulseStrategy())); }
    void setPulseStrategyCode(int value);
    static QStringList pulseStrategyTitles();
    QString pulseStrategyDescription() const;
    double amplitude() const { return settings_.amplitude(); }
    void setAmplitude(double amplitude);
    QString amplitudeText() const;
    int amplitudeLevel() const;
    void setAmplitudeLevel(int position);
    static QStringList amplitudeLevelLabels();
    bool reversed() const { return settings_.reversed(); }
    void setReversed(bool reversed);
    static QStringList trsTypes();
    int trsTypeIndex() const { return settings_.reversed() ? 0 : 1; }
    void setTrsTypeIndex(int index) { setReversed(index == 0); }
    bool velocityZero() const { return settings_.velocityZero(); }
    void setVelocityZero(bool velocityZero);
    static QStringList noteOffForms();
    int noteOffIndex() const { return settings_.velocityZero() ? 1 : 0; }
    void setNoteOffIndex(int index) { setVelocityZero(index == 1); }
    bool startOnLaunch() const { return settings_.startOnLaunch(); }
    void setStartOnLaunch(bool start);
    double messageIntervalMS() const { return settings_.messageIntervalMS(); }
    // Within what calibration offers: a longer spacing would stretch the
    // Panic that ends every stop and quit to minutes.
    void setMessageIntervalMS(double ms);
    QString messageIntervalText() const;
    static double longestMessageIntervalMS() { return Settings::kLongestMessageIntervalMS; }
    qint64 channel() const { return settings_.channel(); }
    void setChannel(qint64 channel);
    int channelIndex() const { return settings_.zeroBasedChannel(); }
    void setChannelIndex(int index) { setChannel(index + 1); }
    static QStringList channelNames();
    QString channelText() const;
    QString adapterSummary() const;
    QString advancedSummary() const;

signals:
    void sampleRateChanged();
    void pulseStrategyChanged();
    void amplitudeChanged();
    void reversedChanged();
    void velocityZeroChanged();
    void startOnLaunchChanged();
    void messageIntervalMSChanged();
    void channelChanged();
    // The rate, pulse strategy, amplitude, polarity or Note Off form changed.
    void summariesChanged();
    // One of the settings the line draws with changed: it takes them live.
    void lineSettingsChanged();

private:
    Settings settings_;
};
