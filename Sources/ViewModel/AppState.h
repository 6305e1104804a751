// The one object the window observes: the settings (kept by Settings), the
// adapter's lifecycle over the transport, the 0.1 s poll and the log, the
// device list and volume, the test, diagnostic, Panic and calibration
// operations, and what the window derives from them. Main thread only.
//
// Every published property emits its change signal on each assignment, also
// when the value is equal; the periodic paths compare first.
#pragma once

#include "AudioOutputEngine.h"
#include "DevicePolicy.h"
#include "FaultText.h"
#include "LineView.h"
#include "LogModel.h"
#include "Platform.h"
#include "PreferencesStore.h"
#include "PulseStrategy.h"
#include "Settings.h"
#include "TestGenerator.h"
#include "Transport.h"

#include <QObject>
#include <QTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppState : public QObject {
    Q_OBJECT
    // {id, name, others}: others names the programs playing into it, or is empty.
    Q_PROPERTY(QVariantList devices READ devicesVariant NOTIFY devicesChanged)
    // False until the sound system has answered the first time.
    Q_PROPERTY(bool devicesKnown READ devicesKnown NOTIFY devicesChanged)
    Q_PROPERTY(QString selectedDeviceName READ selectedDeviceName NOTIFY selectedDeviceChanged)
    Q_PROPERTY(uint selectedDevice READ selectedDevice WRITE setSelectedDevice NOTIFY selectedDeviceChanged)
    Q_PROPERTY(int sampleRate READ sampleRate WRITE setSampleRate NOTIFY sampleRateChanged)
    Q_PROPERTY(int pulseStrategy READ pulseStrategyCode WRITE setPulseStrategyCode NOTIFY pulseStrategyChanged)
    Q_PROPERTY(double amplitude READ amplitude WRITE setAmplitude NOTIFY amplitudeChanged)
    Q_PROPERTY(bool reversed READ reversed WRITE setReversed NOTIFY reversedChanged)
    Q_PROPERTY(bool velocityZero READ velocityZero WRITE setVelocityZero NOTIFY velocityZeroChanged)
    Q_PROPERTY(bool startOnLaunch READ startOnLaunch WRITE setStartOnLaunch NOTIFY startOnLaunchChanged)
    Q_PROPERTY(double messageIntervalMS READ messageIntervalMS WRITE setMessageIntervalMS NOTIFY
                   messageIntervalMSChanged)
    Q_PROPERTY(int channel READ channel WRITE setChannel NOTIFY channelChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool repeating READ repeating NOTIFY repeatingChanged)
    Q_PROPERTY(bool portReady READ portReady NOTIFY portReadyChanged)
    // What to do while the port could not be published or was lost; empty otherwise.
    Q_PROPERTY(QString portHelp READ portHelp NOTIFY portReadyChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    // Whether the status reports a failure, and what the user can do about
    // it in plain words (empty when the status already says it).
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY statusChanged)
    Q_PROPERTY(QString statusHelp READ statusHelp NOTIFY statusChanged)
    // The line under the status: what to do about a failure, else what the adapter does.
    Q_PROPERTY(QString helpLine READ helpLine NOTIFY helpLineChanged)
    // Whether helpLine is advice about a failure rather than the routine line.
    Q_PROPERTY(bool helpIsAdvice READ helpIsAdvice NOTIFY helpLineChanged)
    // Other programs playing into the line's output while it runs; empty otherwise.
    Q_PROPERTY(QString otherSoundText READ otherSoundText NOTIFY otherSoundChanged)
    // Shown while the chosen output does not offer the chosen rate; empty otherwise.
    Q_PROPERTY(QString rateWarning READ rateWarning NOTIFY adapterStateChanged)
    // Status lines and the byte monitor, newest last.
    Q_PROPERTY(LogModel* log READ logModel CONSTANT)
    // The last few milliseconds of the line, read while shown.
    Q_PROPERTY(LineView* line READ lineView CONSTANT)
    Q_PROPERTY(quint64 received READ received NOTIFY receivedChanged)
    Q_PROPERTY(quint64 sent READ sent NOTIFY sentChanged)
    Q_PROPERTY(quint32 queued READ queued NOTIFY queuedChanged)
    Q_PROPERTY(quint64 dropped READ dropped NOTIFY droppedChanged)
    // The rest of the accounting: received + restored = sent + queued + dropped + flushed.
    Q_PROPERTY(quint64 flushed READ flushed NOTIFY countersChanged)
    Q_PROPERTY(quint64 restored READ restored NOTIFY countersChanged)
    // Losses before the adapter saw the bytes: MIDI events the service's
    // buffer dropped, and cycles the audio server missed while running.
    Q_PROPERTY(quint64 eventsLost READ eventsLost NOTIFY countersChanged)
    Q_PROPERTY(quint64 dropouts READ dropouts NOTIFY countersChanged)
    Q_PROPERTY(bool activity READ activity NOTIFY activityChanged)
    Q_PROPERTY(bool outputMuted READ outputMuted NOTIFY outputVolumeChanged)
    Q_PROPERTY(QVariant outputVolumeScalar READ outputVolumeScalar NOTIFY outputVolumeChanged)
    Q_PROPERTY(QVariant outputVolumePercent READ outputVolumePercentVariant NOTIFY outputVolumeChanged)
    Q_PROPERTY(QVariantList supportedRates READ supportedRatesVariant NOTIFY supportedRatesChanged)
    Q_PROPERTY(int calibrationStep READ calibrationStep WRITE setCalibrationStep NOTIFY calibrationStepChanged)
    Q_PROPERTY(int calibrationNote READ calibrationNote WRITE setCalibrationNote NOTIFY calibrationNoteChanged)
    Q_PROPERTY(QVariant calibrationQuestionStep READ calibrationQuestionStepVariant WRITE
                   setCalibrationQuestionStepVariant NOTIFY calibrationQuestionStepChanged)
    // Derived for the window, so that its QML only binds.
    // Muted, or a volume below full (compared in single precision, as the device reports it).
    Q_PROPERTY(bool volumeWarning READ volumeWarning NOTIFY outputVolumeChanged)
    // What the warning says; a volume just below full never reads "100%".
    Q_PROPERTY(QString volumeWarningText READ volumeWarningText NOTIFY outputVolumeChanged)
    Q_PROPERTY(bool rateSupported READ rateSupported NOTIFY adapterStateChanged)
    // Start needs the destination and a rate the device plays; Stop only an
    // output that runs, so that a destination lost meanwhile cannot keep it running.
    Q_PROPERTY(bool startStopEnabled READ startStopEnabled NOTIFY adapterStateChanged)
    // Calibration plays only with the output running at full volume.
    Q_PROPERTY(bool calibrationEnabled READ calibrationEnabled NOTIFY adapterStateChanged)
    // Both steps answered "yes" in this session, and what they settled on;
    // changing either setting afterwards reopens the second step.
    Q_PROPERTY(bool calibrationDone READ calibrationDone NOTIFY calibrationDoneChanged)
    Q_PROPERTY(QString calibrationResult READ calibrationResult NOTIFY calibrationDoneChanged)
    // Why calibration is unavailable, or empty.
    Q_PROPERTY(QString calibrationHint READ calibrationHint NOTIFY adapterStateChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY countersChanged)
    // Empty while nothing was lost before the adapter.
    Q_PROPERTY(QString lossText READ lossText NOTIFY countersChanged)
    Q_PROPERTY(QString messageIntervalText READ messageIntervalText NOTIFY messageIntervalMSChanged)
    // "96 kHz stereo · 50% amplitude · TRS MIDI Type A"
    Q_PROPERTY(QString adapterSummary READ adapterSummary NOTIFY summariesChanged)
    // "96 kHz · <pulse strategy> · Standard Note Off"
    Q_PROPERTY(QString advancedSummary READ advancedSummary NOTIFY summariesChanged)
    Q_PROPERTY(int sampleRateKHz READ sampleRateKHz NOTIFY sampleRateChanged)
    Q_PROPERTY(QString amplitudeText READ amplitudeText NOTIFY amplitudeChanged)
    // The amplitude as a position on calibrationLevels: the nearest level
    // (the lower one on a tie); setting a position sets its level.
    Q_PROPERTY(int amplitudeLevel READ amplitudeLevel WRITE setAmplitudeLevel NOTIFY amplitudeChanged)
    // Fixed lists the window shows, in declaration order.
    Q_PROPERTY(QStringList pulseStrategyTitles READ pulseStrategyTitles CONSTANT)
    Q_PROPERTY(QStringList pulseStrategyDescriptions READ pulseStrategyDescriptions CONSTANT)
    Q_PROPERTY(QStringList testPatterns READ testPatterns CONSTANT)
    // The test buttons: {pattern: the title runPattern() takes, label, symbol}.
    Q_PROPERTY(QVariantList testButtons READ testButtons CONSTANT)
    Q_PROPERTY(QVariantList calibrationLevels READ calibrationLevels CONSTANT)
    // "1" to "16", and "0 (C-1)" to "127 (G9)".
    Q_PROPERTY(QStringList channelNames READ channelNames CONSTANT)
    Q_PROPERTY(QStringList noteNames READ noteNames CONSTANT)

public:
    static constexpr int kLogLimit = 200;
    static constexpr int kPollsPerCheck = 20;
    static constexpr double kPollSeconds = 0.1;
    static constexpr const char* kDestinationName = "Kelvane MIDI Out";
    static constexpr const char* kPortLostMessage =
        "The MIDI service of Kelvane MIDI Out went away. The port comes back when the service runs again.";
    static constexpr const char* kPortHelp =
        "No program can send to Kelvane MIDI Out until a MIDI system runs: start PipeWire or a JACK server, or "
        "load the ALSA sequencer (sudo modprobe snd-seq). The port comes back by itself within two seconds.";
    static constexpr const char* kStartHelp =
        "The adapter did not start. Choose another output or sample rate, or close the program that holds the "
        "device, then start again.";

    // `mainQueue` is the main thread's queue (the Qt event loop in the
    // application, a virtual-time queue in tests).
    AppState(std::shared_ptr<PreferencesStore> defaults, const Platform& platform,
             std::shared_ptr<SerialQueue> mainQueue, QObject* parent = nullptr);
    ~AppState() override;

    // Settings.
    DeviceId selectedDevice() const { return selectedDevice_; }
    // The user's choice: stored, and returned to when it comes back after going away.
    void setSelectedDevice(DeviceId id);
    qint64 sampleRate() const { return settings_.sampleRate(); }
    void setSampleRate(qint64 rate);
    PulseStrategy pulseStrategy() const { return settings_.pulseStrategy(); }
    void setPulseStrategy(PulseStrategy strategy);
    uint pulseStrategyCode() const { return code(settings_.pulseStrategy()); }
    void setPulseStrategyCode(uint value);
    double amplitude() const { return settings_.amplitude(); }
    void setAmplitude(double amplitude);
    bool reversed() const { return settings_.reversed(); }
    void setReversed(bool reversed);
    bool velocityZero() const { return settings_.velocityZero(); }
    void setVelocityZero(bool velocityZero);
    bool startOnLaunch() const { return settings_.startOnLaunch(); }
    void setStartOnLaunch(bool start);
    double messageIntervalMS() const { return settings_.messageIntervalMS(); }
    // Within what calibration offers: a longer spacing would stretch the
    // Panic that ends every stop and quit to minutes.
    void setMessageIntervalMS(double ms);
    qint64 channel() const { return settings_.channel(); }
    void setChannel(qint64 channel);
    qint64 calibrationStep() const { return settings_.calibrationStep(); }
    void setCalibrationStep(qint64 step);
    qint64 calibrationNote() const { return settings_.calibrationNote(); }
    void setCalibrationNote(qint64 note);
    std::optional<qint64> calibrationQuestionStep() const { return calibrationQuestionStep_; }
    void setCalibrationQuestionStep(std::optional<qint64> step);
    void setCalibrationDone(bool value);
    void startIfPending();

    // Status.
    const std::vector<AudioDevice>& devices() const { return devices_; }
    bool devicesKnown() const { return devicesKnown_; }
    QString selectedDeviceName() const;
    bool running() const { return running_; }
    bool busy() const { return busy_; }
    bool repeating() const { return repeating_; }
    bool portReady() const { return portReady_; }
    QString portHelp() const { return portReady_ || portError_.isEmpty() ? QString() : QString::fromLatin1(kPortHelp); }
    QString status() const { return status_; }
    bool statusIsError() const { return statusIsError_; }
    QString statusHelp() const { return statusHelp_; }
    QString helpLine() const;
    bool helpIsAdvice() const;
    QString otherSoundText() const { return otherSoundText_; }
    QString rateWarning() const;
    QStringList log() const { return log_.lines(); }
    LogModel* logModel() { return &log_; }
    LineView* lineView() { return line_.get(); }
    quint64 received() const { return received_; }
    quint64 sent() const { return sent_; }
    quint32 queued() const { return queued_; }
    quint64 dropped() const { return dropped_; }
    quint64 flushed() const { return flushed_; }
    quint64 restored() const { return restored_; }
    quint64 eventsLost() const { return eventsLost_; }
    quint64 dropouts() const { return dropouts_; }
    bool activity() const { return activity_; }
    const OutputVolumeStatus& outputVolume() const { return outputVolume_; }
    bool outputMuted() const { return outputVolume_.muted; }
    std::optional<int> outputVolumePercent() const;
    std::vector<int64_t> supportedRates() const;
    bool volumeWarning() const;
    bool rateSupported() const;
    bool startStopEnabled() const;
    bool calibrationEnabled() const;
    bool calibrationDone() const { return calibrationDone_; }
    QString calibrationResult() const { return calibrationResult_; }
    QString volumeWarningText() const;
    QString calibrationHint() const;
    QString counterText() const;
    QString lossText() const;
    QString messageIntervalText() const;
    QString adapterSummary() const;
    QString advancedSummary() const;
    int sampleRateKHz() const { return static_cast<int>(settings_.sampleRate() / 1000); }
    QString amplitudeText() const;
    int amplitudeLevel() const;
    void setAmplitudeLevel(int position);

    static QStringList pulseStrategyTitles();
    static QStringList pulseStrategyDescriptions();
    // The patterns' titles, which runPattern() takes.
    static QStringList testPatterns();
    static QVariantList calibrationLevels();
    static QVariantList testButtons();
    static QStringList channelNames();
    static QStringList noteNames();

    // How long other sound must be gone before its warning goes: a stream
    // that comes and goes keeps one warning up, not a storm of them.
    static constexpr double kOtherSoundHoldSeconds = 2.0;
    // At most one log line about other sound this often, however it changes.
    static constexpr double kOtherSoundLogSeconds = 10.0;

    // Operations of the window.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // Ends with the Panic for the process's end; `completion` learns whether it was all drawn.
    void shutdown(std::function<void(bool panicDrawn)> completion);
    // The quit's Panic and stop alone, from any thread: for when the main
    // thread can no longer run (the display is gone). `completion` runs on the
    // transport queue.
    void panicAndStopFromAnyThread(std::function<void()> completion) const;
    Q_INVOKABLE void panic();
    void run(TestPattern pattern);
    Q_INVOKABLE void runPattern(const QString& title);
    Q_INVOKABLE void toggleDiagnostic();
    Q_INVOKABLE void playCalibrationTest(qint64 step);
    Q_INVOKABLE void calibrationFailed();
    // The answer "yes": the first step's level is kept and the spacing step
    // follows; after the second, calibration is done.
    Q_INVOKABLE void calibrationPassed();
    // Back to the first step, to calibrate for another instrument.
    Q_INVOKABLE void restartCalibration();
    Q_INVOKABLE void clearLog();
    // Starts the adapter as "Start adapter" would, as soon as the virtual port
    // is published (at once when it is): for a start without a click, at
    // launch or asked by a second start of the application.
    Q_INVOKABLE void startWhenReady();
    // The output the next start without a click is for, by the name the
    // desktop shows or the system's own; chosen as the user's choice.
    void setStartDevice(const QString& name) { startDevice_ = name; }

    void append(const QString& line);
    // A failure outside the adapter (a setting of the desktop that could not
    // be written): said in the status line and the log.
    void reportFailure(const QString& text);

    // Exposed for the window's tests and the application's shell.
    qint64 polls() const { return polls_; }
    // Polls whose snapshot has been published; the latest published one was
    // taken after every command given before poll number publishedPolls().
    qint64 publishedPolls() const { return publishedPolls_; }
    // Whether a Panic was still on its way out at the last published poll.
    bool panicking() const { return panicking_; }
    bool timerActive() const { return timerActive_; }

signals:
    void devicesChanged();
    void selectedDeviceChanged();
    void sampleRateChanged();
    // The rate, pulse strategy, amplitude, polarity or Note Off form changed.
    void summariesChanged();
    void pulseStrategyChanged();
    void amplitudeChanged();
    void reversedChanged();
    void velocityZeroChanged();
    void startOnLaunchChanged();
    void messageIntervalMSChanged();
    void channelChanged();
    void runningChanged();
    void busyChanged();
    void repeatingChanged();
    void portReadyChanged();
    void statusChanged();
    void logChanged();
    void receivedChanged();
    void sentChanged();
    void queuedChanged();
    void droppedChanged();
    void countersChanged();
    void activityChanged();
    void helpLineChanged();
    void otherSoundChanged();
    void outputVolumeChanged();
    void supportedRatesChanged();
    void calibrationStepChanged();
    void calibrationNoteChanged();
    void calibrationQuestionStepChanged();
    void calibrationDoneChanged();
    // Running, busy, the port, the devices, the selection, the rate or the volume changed.
    void adapterStateChanged();

private:
    Transport::LineSettings lineSettings() const;
    void configure();
    // Asks the transport for the virtual destination; retried at each device
    // check while there is none.
    void openPort();
    void portOpened(const std::optional<std::string>& error);
    // Logs a withdrawn destination and what the MIDI service and the audio server lost.
    void reportPortAndLosses(const Transport::Snapshot& snapshot);
    void schedulePoll(uint64_t deadline);
    void poll();
    void publish(const Transport::Snapshot& snapshot);
    void checkDevices();
    // Lists the outputs on the devices queue; the answer comes back to applyDevices.
    void refreshDevices();
    void applyDevices(std::vector<AudioDevice> fresh, std::optional<DeviceId> defaultDevice);
    void refreshOutputVolume();
    // Selects `id`; `store` makes it the stored choice.
    void select(DeviceId id, bool store);
    const AudioDevice* device(DeviceId id) const;
    void reportLoss(const LineLoss& loss);
    void updateOtherSound(const std::vector<OtherStream>& others);
    // Says a choice the device policy made, in the status and the log.
    void announce(const std::string& text);
    // Stores `value`, then announces it (and hands the line its settings when `reconfigure`).
    template <typename Value, typename Argument>
    void assign(void (Settings::*set)(Argument), Value value, void (AppState::*changed)(), bool reconfigure = false) {
        (settings_.*set)(value);
        emit(this->*changed)();
        if (reconfigure)
            configure();
    }
    // Runs `work` on the main queue unless the object whose life token this is has gone.
    static void postToMain(const std::shared_ptr<SerialQueue>& main, const std::weak_ptr<bool>& life,
                           std::function<void()> work);

    void setDevices(std::vector<AudioDevice> devices);
    void setRunning(bool value);
    void setBusy(bool value);
    void setRepeating(bool value);
    void setPortReady(bool value);
    void setStatus(const QString& value);
    void setErrorStatus(const QString& value, const QString& help = {});
    void setOutputVolume(const OutputVolumeStatus& value);

    QVariantList devicesVariant() const;
    QVariant outputVolumeScalar() const;
    QVariant outputVolumePercentVariant() const;
    QVariantList supportedRatesVariant() const;
    QVariant calibrationQuestionStepVariant() const;
    void setCalibrationQuestionStepVariant(const QVariant& value);

    Settings settings_;
    Platform platform_;
    std::shared_ptr<SerialQueue> mainQueue_;
    // Device queries run here: a sound server that does not answer never holds up the window.
    std::shared_ptr<SerialQueue> devicesQueue_;
    std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

    std::vector<AudioDevice> devices_;
    bool devicesKnown_ = false;
    bool listing_ = false;  // a listing is under way
    DeviceId selectedDevice_ = 0;
    // The selection stands in for the stored choice, which is not listed.
    bool onFallback_ = false;
    // The output the line runs on, as it was listed when it started.
    AudioDevice runningOn_;
    std::vector<OtherStream> otherStreams_;
    QString otherSoundText_;
    uint64_t otherSoundSeenAt_ = 0;
    uint64_t otherSoundLoggedAt_ = 0;
    bool otherSoundLogged_ = false;
    bool running_ = false;
    bool busy_ = false;
    bool repeating_ = false;
    bool portReady_ = false;
    QString status_ = QStringLiteral("Output stopped");
    bool statusIsError_ = false;
    QString statusHelp_;
    LogModel log_{kLogLimit};
    quint64 received_ = 0;
    quint64 sent_ = 0;
    quint32 queued_ = 0;
    quint64 dropped_ = 0;
    quint64 flushed_ = 0;
    quint64 restored_ = 0;
    quint64 eventsLost_ = 0;
    quint64 dropouts_ = 0;
    QTime firstLoss_;  // the wall-clock time of the first loss, which the orange line says
    bool activity_ = false;
    OutputVolumeStatus outputVolume_;
    std::optional<qint64> calibrationQuestionStep_;
    bool calibrationDone_ = false;
    bool startPending_ = false;
    QString startDevice_;
    QString calibrationResult_;

    std::shared_ptr<Transport> transport_;
    std::unique_ptr<LineView> line_;
    // The last failure to publish the destination, reported once.
    QString portError_;
    bool timerActive_ = false;
    qint64 polls_ = 0;
    qint64 publishedPolls_ = 0;
    bool panicking_ = false;
};
