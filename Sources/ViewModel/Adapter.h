// The adapter's life: the virtual input "Kelvane MIDI Out" published (and
// published again when its MIDI service comes back), the line started and
// stopped on the chosen output, the 0.1 s poll that brings the line's counts
// and faults, and what the window says about all of it: the status line, the
// line of advice under it, the connection's title. Main thread only.
#pragma once

#include "DeviceList.h"
#include "LogModel.h"
#include "OtherSound.h"
#include "Platform.h"
#include "SettingsModel.h"
#include "Traffic.h"
#include "Transport.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class Adapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY lifecycleChanged)
    // A start, stop or quit is under way.
    Q_PROPERTY(bool busy READ busy NOTIFY lifecycleChanged)
    // Running and not busy: what tests, Panic and calibration need.
    Q_PROPERTY(bool usable READ usable NOTIFY lifecycleChanged)
    Q_PROPERTY(bool portReady READ portReady NOTIFY lifecycleChanged)
    // Start needs the input published and a rate the output plays; Stop only
    // a line that runs, so that an input lost meanwhile cannot keep it running.
    Q_PROPERTY(bool startStopEnabled READ startStopEnabled NOTIFY startStopEnabledChanged)
    Q_PROPERTY(QString startStopText READ startStopText NOTIFY lifecycleChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    // Whether the status reports a failure, and what the user can do about it
    // (empty when the status already says it).
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY statusChanged)
    Q_PROPERTY(QString statusHelp READ statusHelp NOTIFY statusChanged)
    // The line under the status: what to do about a failure, else what the adapter does.
    Q_PROPERTY(QString helpLine READ helpLine NOTIFY helpLineChanged)
    // Whether helpLine is advice about a failure rather than the routine line.
    Q_PROPERTY(bool helpIsAdvice READ helpIsAdvice NOTIFY helpLineChanged)
    // "Listening for MIDI", "MIDI is arriving: press Start adapter", ..., and its light.
    Q_PROPERTY(QString connectionTitle READ connectionTitle NOTIFY connectionChanged)
    Q_PROPERTY(Tone connectionTone READ connectionTone NOTIFY connectionChanged)
    // Running, stopped, or failed, as the tray icon shows it.
    Q_PROPERTY(Condition condition READ condition NOTIFY conditionChanged)

public:
    enum class Tone { Neutral, Good, Warning };
    Q_ENUM(Tone)
    enum class Condition { Stopped, Running, Failed };
    Q_ENUM(Condition)

    static constexpr int kPollsPerCheck = 20;
    static constexpr double kPollSeconds = 0.1;
    // MIDI that came in while stopped keeps the reminder to start this long.
    static constexpr double kArrivingHoldSeconds = 3.0;
    static constexpr const char* kDestinationName = "Kelvane MIDI Out";
    static constexpr const char* kPortLostMessage = QT_TR_NOOP(
        "The MIDI service of Kelvane MIDI Out went away. The port comes back when the service runs again.");
    static constexpr const char* kPortHelp = QT_TR_NOOP(
        "No program can send to Kelvane MIDI Out until a MIDI system runs: start PipeWire or a JACK server, or load "
        "the ALSA sequencer (sudo modprobe snd-seq). The port comes back by itself within two seconds.");
    static constexpr const char* kStartHelp = QT_TR_NOOP(
        "The adapter did not start. Choose another output or sample rate, or close the program that holds the "
        "device, then start again.");

    // `mainQueue` is the window's queue (the Qt event loop in the
    // application, a virtual-time queue in tests).
    Adapter(const Platform& platform, std::shared_ptr<SerialQueue> mainQueue, SettingsModel& settings,
            DeviceList& devices, Traffic& traffic, OtherSound& otherSound, LogModel& log, QObject* parent = nullptr);
    ~Adapter() override;

    bool running() const { return running_; }
    bool busy() const { return busy_; }
    bool usable() const { return running_ && !busy_; }
    bool portReady() const { return portReady_; }
    bool startStopEnabled() const;
    QString startStopText() const;
    QString status() const { return status_; }
    bool statusIsError() const { return statusIsError_; }
    QString statusHelp() const { return statusHelp_; }
    // What to do while the port could not be published or was lost; empty otherwise.
    QString portHelp() const;
    QString helpLine() const;
    bool helpIsAdvice() const;
    QString connectionTitle() const;
    Tone connectionTone() const;
    Condition condition() const;

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // "Start adapter" or "Stop adapter", whichever the button shows.
    Q_INVOKABLE void startOrStop();
    // Starts as "Start adapter" would, as soon as the virtual input is
    // published and the outputs are listed: at launch, or asked by a second
    // start of the application.
    Q_INVOKABLE void startWhenReady();
    // The output the next start without a click is for, by the name the
    // desktop shows or the system's own; chosen as the user's choice.
    void setStartDevice(const QString& name) { startDevice_ = name; }
    // Ends with the Panic for the process's end; `completion` learns whether it was all drawn.
    void shutdown(std::function<void(bool panicDrawn)> completion);
    // The quit's Panic and stop alone, from any thread: for when the main
    // thread can no longer run (the display is gone). `completion` runs on the
    // transport queue.
    void panicAndStopFromAnyThread(std::function<void()> completion) const;
    // A failure outside the adapter (a setting of the desktop that could not
    // be written): said in the status line and the log.
    void reportFailure(const QString& text);

    // For the models that play on the line (tests, Panic, calibration) and the line view.
    Transport& transport() const { return *transport_; }

signals:
    void lifecycleChanged();
    void startStopEnabledChanged();
    void statusChanged();
    void helpLineChanged();
    void connectionChanged();
    void conditionChanged();
    // The line stopped, was lost or refused a batch: tests and the diagnostic loop are over.
    void testsEnded();
    // A poll's snapshot was published: everything asked of the line before
    // the poll before it is in what the models show.
    void polled();

private:
    Transport::LineSettings lineSettings() const;
    void configure();
    // Asks the transport for the virtual input; retried at each device check while there is none.
    void openPort();
    void portOpened(const std::optional<std::string>& error);
    void startIfPending();
    void schedulePoll(uint64_t deadline);
    void poll();
    void publish(const Transport::Snapshot& snapshot);
    void reportLoss(const LineLoss& loss);
    // Says a choice the device list made by itself, in the status and the log.
    void announce(const QString& text);
    void refreshConnection();
    // Runs `work` on the main queue unless the object whose life token this is has gone.
    static void postToMain(const std::shared_ptr<SerialQueue>& main, const std::weak_ptr<bool>& life,
                           std::function<void()> work);

    void setRunning(bool value);
    void setBusy(bool value);
    void setPortReady(bool value);
    void setStatus(const QString& value);
    void setErrorStatus(const QString& value, const QString& help = {});
    void changeLifecycle();

    SettingsModel& settings_;
    DeviceList& devices_;
    Traffic& traffic_;
    OtherSound& otherSound_;
    LogModel& log_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
    std::shared_ptr<Transport> transport_;

    bool running_ = false;
    bool busy_ = false;
    bool portReady_ = false;
    QString status_;
    bool statusIsError_ = false;
    QString statusHelp_;
    // The last failure to publish the input, reported once.
    QString portError_;
    // The output the line runs on, as it was listed when it started.
    AudioDevice runningOn_;
    // How long unstamped input waits for the line, in host ticks; 0 while none runs.
    uint64_t eventLatency_ = 0;
    bool startPending_ = false;
    QString startDevice_;
    bool polling_ = true;
    int polls_ = 0;
    // When input last came in, in host ticks; whether the window shows it as arriving.
    std::optional<uint64_t> inputAt_;
    QString connectionTitle_;
    Tone connectionTone_ = Tone::Neutral;
    Condition condition_ = Condition::Stopped;
};
