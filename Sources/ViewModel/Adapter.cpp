/*
 * Runs the life of the MIDI output for the window: it opens the virtual port, starts and stops the
 * line, and turns the transport's reports into status, help and connection texts. Commands go to
 * the transport, whose answers return through the main queue before they touch any member. A
 * repeating poll brings traffic, errors and losses, and at intervals looks at the devices again
 * and retries a missing port. running_, busy_ and portReady_ decide what is allowed; they change
 * through setters that also refresh the derived title, tone and condition.
 */
#include "Adapter.h"

#include "FaultText.h"
#include "Formatting.h"
#include "HostClock.h"

Adapter::Adapter(const Platform& platform, std::shared_ptr<SerialQueue> mainQueue, SettingsModel& settings,
                 DeviceList& devices, Traffic& traffic, OtherSound& otherSound, LogModel& log, QObject* parent)
    : QObject(parent),
      settings_(settings),
      devices_(devices),
      traffic_(traffic),
      otherSound_(otherSound),
      log_(log),
      mainQueue_(std::move(mainQueue)),
      transport_(std::make_shared<Transport>(platform)),
      status_(tr("Output stopped")) {
    connect(&settings_, &SettingsModel::lineSettingsChanged, this, &Adapter::configure);
    connect(&devices_, &DeviceList::choiceMoved, this, &Adapter::announce);
    connect(&devices_, &DeviceList::devicesChanged, this, &Adapter::startIfPending);
    connect(&devices_, &DeviceList::ratesChanged, this, &Adapter::startStopEnabledChanged);
    connect(this, &Adapter::lifecycleChanged, this, &Adapter::startStopEnabledChanged);
    for (const auto changed : {&DeviceList::selectionChanged, &DeviceList::devicesChanged})
        connect(&devices_, changed, this, &Adapter::helpLineChanged);
    for (const auto changed : {&Adapter::statusChanged, &Adapter::lifecycleChanged})
        connect(this, changed, this, &Adapter::helpLineChanged);
    // The title of a running adapter depends on whether MIDI is coming in, so it is worked out
    // again when that changes.
    connect(&traffic_, &Traffic::midiInChanged, this, &Adapter::refreshConnection);
    refreshConnection();
    configure();
    devices_.refresh();
    // The answer comes through the main queue, so portOpened finds the line configured and the
    // devices already refreshed once.
    openPort();
    schedulePoll(mainQueue_->now() + hostTicks(kPollSeconds));
}

Adapter::~Adapter() = default;

// Queue and life token are passed in, so a late transport callback need not read them from an
// adapter that may be gone. The token is tested on the main queue just before the work runs, which
// holds only if the adapter is also destroyed there.
void Adapter::postToMain(const std::shared_ptr<SerialQueue>& main, const std::weak_ptr<bool>& life,
                         std::function<void()> work) {
    main->post([life, work = std::move(work)] {
        if (!life.expired())
            work();
    });
}

Transport::LineSettings Adapter::lineSettings() const {
    const Settings& s = settings_.stored();
    return {static_cast<float>(s.amplitude()), s.reversed(), s.velocityZero(), s.messageIntervalMS(),
            code(s.pulseStrategy())};
}

void Adapter::configure() {
    transport_->configure(lineSettings());
}

// ---- The virtual input ------------------------------------------------------------

void Adapter::openPort() {
    transport_->openPort(kDestinationName, [this, main = mainQueue_, life = std::weak_ptr<bool>(life_)](
                                               std::optional<std::string> error) {
        postToMain(main, life, [this, error = std::move(error)] { portOpened(error); });
    });
}

void Adapter::portOpened(const std::optional<std::string>& error) {
    if (!error) {
        // A second success changes nothing, so readiness is logged once for each time the port
        // comes up.
        if (portReady_)
            return;
        setPortReady(true);
        log_.append(tr("Virtual destination ready: Kelvane MIDI Out"));
        // The port's own failure no longer describes the adapter.
        if (!portError_.isEmpty() && status_ == portError_ && !running_ && !busy_)
            setStatus(tr("Output stopped"));
        portError_.clear();
        // A start asked for before the port existed may have been waiting for this.
        startIfPending();
        return;
    }
    const QString text = QString::fromStdString(*error);
    // Retried every device check: one report per cause, not one per try.
    if (text == portError_)
        return;
    portError_ = text;
    changeLifecycle();
    setErrorStatus(text);
    log_.append(text);
}

QString Adapter::portHelp() const {
    return portReady_ || portError_.isEmpty() ? QString() : tr(kPortHelp);
}

// ---- Start and stop -----------------------------------------------------------------

bool Adapter::startStopEnabled() const {
    if (busy_)
        return false;
    // Stopping needs neither port nor rate, so a running adapter can be stopped after either has
    // gone.
    return running_ || (portReady_ && devices_.rateSupported());
}

QString Adapter::startStopText() const {
    return running_ ? tr("Stop adapter") : tr("Start adapter");
}

void Adapter::startOrStop() {
    if (running_)
        stop();
    else
        start();
}

// Marks the adapter busy, hands device, rate and line settings to the transport and leaves the
// rest to its answer. Until then busy_ turns away a second start or a stop. On failure running_
// was never set, so clearing busy_ is enough to allow another try.
void Adapter::start() {
    if (busy_ || running_ || !portReady_)
        return;
    setBusy(true);
    setStatus(tr("Starting output…"));
    const DeviceId device = devices_.selectedDevice();
    const int64_t rate = settings_.sampleRate();
    transport_->start(device, rate, lineSettings(),
                      [this, main = mainQueue_, life = std::weak_ptr<bool>(life_), rate,
                       device](std::optional<std::string> error) {
                          postToMain(main, life, [this, error = std::move(error), rate, device] {
                              setBusy(false);
                              if (error) {
                                  const QString text = QString::fromStdString(*error);
                                  setErrorStatus(text, tr(kStartHelp));
                                  log_.append(text);
                                  return;
                              }
                              // Forgets input seen while paused; otherwise a quick stop could
                              // bring back the "MIDI is arriving" title from before the start.
                              inputAt_.reset();
                              setRunning(true);
                              setStatus(tr("Running %1 kHz stereo").arg(Formatting::kilohertz(rate)));
                              // The device may have left the list while the line was starting, so
                              // the lookup can be null. The copy in runningOn_ serves helpLine and
                              // reportLoss later, whatever the list holds by then.
                              const AudioDevice* d = devices_.device(device);
                              runningOn_ = d != nullptr ? *d : AudioDevice{};
                              if (runningOn_.name.empty())
                                  runningOn_.name = "the output";
                              log_.append(tr("Output started at %1 Hz on %2 (id %3).")
                                              .arg(rate)
                                              .arg(QString::fromStdString(d != nullptr ? d->name : std::string()))
                                              .arg(QString::fromStdString(d != nullptr ? d->systemId : std::string())));
                          });
                      });
}

// Leaves a wish that startIfPending carries out now, or later when the port opens or the devices
// change.
void Adapter::startWhenReady() {
    startPending_ = true;
    startIfPending();
}

void Adapter::startIfPending() {
    if (!startPending_ || !portReady_ || busy_ || !devices_.known())
        return;
    // The wish is used up before its outcome is known: a refusal below is reported once and not
    // repeated at every device change.
    startPending_ = false;
    if (running_)
        return;
    const auto refuse = [this](const QString& text) {
        setErrorStatus(text, tr(kStartHelp));
        log_.append(text);
    };
    if (!startDevice_.isEmpty()) {
        const QString wanted = startDevice_;
        // The named output counts for this one attempt; a later wish starts on whatever is
        // selected.
        startDevice_.clear();
        const auto named = devices_.find(wanted);
        if (!named) {
            refuse(tr("The adapter did not start by itself: no output called %1 is listed. "
                      "kelvane-midi --list-devices shows the outputs.")
                       .arg(wanted));
            return;
        }
        devices_.setSelectedDevice(*named);
    }
    // What would leave "Start adapter" disabled, said instead of a silent no.
    if (devices_.selectedDevice() == 0) {
        refuse(tr("The adapter did not start by itself: no stereo output device is listed."));
        return;
    }
    if (!devices_.rateSupported()) {
        refuse(tr("The adapter did not start by itself: the selected output does not offer %1 kHz.")
                   .arg(Formatting::kilohertz(settings_.sampleRate())));
        return;
    }
    start();
}

void Adapter::stop() {
    if (busy_ || !running_)
        return;
    // running_ stays true until the transport has finished, so busy_ alone keeps a second stop
    // from being sent meanwhile.
    setBusy(true);
    emit testsEnded();
    setStatus(tr("Sending Panic, then stopping…"));
    transport_->stop([this, main = mainQueue_, life = std::weak_ptr<bool>(life_)] {
        postToMain(main, life, [this] {
            setRunning(false);
            setBusy(false);
            setStatus(tr("Output stopped"));
            log_.append(tr("Panic sent; output stopped."));
        });
    });
}

// Ends the polling, closes the port and has the transport send its Panic. busy_ is not cleared
// again, which keeps Start and Stop disabled until the application quits. The completion is posted
// without the life token, so it runs even if the adapter has been destroyed by then.
void Adapter::shutdown(std::function<void(bool panicDrawn)> completion) {
    polling_ = false;
    transport_->closePort();
    setBusy(true);
    setStatus(tr("Sending Panic before quitting…"));
    transport_->quit([main = mainQueue_, completion = std::move(completion)](bool drawn) {
        main->post([completion, drawn] { completion(drawn); });
    });
}

// Leaves the adapter's own state and texts alone, and the completion does not pass through the
// main queue: it runs wherever the transport calls it.
void Adapter::panicAndStopFromAnyThread(std::function<void()> completion) const {
    // transport_ never changes after construction and takes commands from any thread.
    transport_->stop(std::move(completion));
}

void Adapter::reportFailure(const QString& text) {
    setErrorStatus(text);
    log_.append(text);
}

// ---- The poll ---------------------------------------------------------------------

void Adapter::schedulePoll(uint64_t deadline) {
    // Fixed deadlines, so polls do not drift with the main thread's load.
    mainQueue_->postAt(deadline, [this, life = std::weak_ptr<bool>(life_), deadline] {
        // The token comes first: polling_ is a member and may be read only while the adapter
        // exists.
        if (life.expired() || !polling_)
            return;
        schedulePoll(deadline + hostTicks(kPollSeconds));
        poll();
    });
}

// Asks the transport for a snapshot and publishes it on the main queue. Each kPollsPerCheck-th
// poll also refreshes the devices and retries a missing port; polling_ is tested again there,
// because a shutdown may have begun while the snapshot was on its way.
void Adapter::poll() {
    polls_ += 1;
    const bool check = polls_ % kPollsPerCheck == 0;
    transport_->poll(check, [this, main = mainQueue_, life = std::weak_ptr<bool>(life_),
                             check](Transport::Snapshot s) {
        postToMain(main, life, [this, s = std::move(s), check] {
            publish(s);
            // After the transport has withdrawn an input whose server went away:
            // the outputs are looked at again before a new one is published.
            if (check && polling_) {
                devices_.refresh();
                if (!portReady_)
                    openPort();
            }
        });
    });
}

void Adapter::publish(const Transport::Snapshot& s) {
    if (s.portLost) {
        // Set before setPortReady, whose signal makes the help line be read again: portHelp needs
        // the text by then. It also keeps portOpened from reporting a retry that fails with the
        // same words.
        portError_ = tr(kPortLostMessage);
        setPortReady(false);
        log_.append(portError_);
        if (!running_ && !busy_)
            setErrorStatus(portError_);
    }
    // Compares with the count traffic_ held before this snapshot, hence its place ahead of
    // traffic_.publish. Only input that arrives while the adapter is idle feeds the "press Start
    // adapter" title.
    if (s.received != traffic_.received() && !running_ && !busy_)
        inputAt_ = mainQueue_->now();
    traffic_.publish(s);
    if (s.eventLatency != eventLatency_) {
        eventLatency_ = s.eventLatency;
        emit helpLineChanged();
    }
    if (s.error) {
        const QString text = QString::fromStdString(*s.error);
        log_.append(text);
        setErrorStatus(text);
        emit testsEnded();
    }
    // Handled after the plain error, so when one snapshot carries both, the loss is what the
    // status shows. Its help text is already in place when running_ falls and helpLine starts to
    // show it.
    if (s.deviceLost) {
        reportLoss(s.loss);
        setRunning(false);
        setBusy(false);
        emit testsEnded();
    }
    otherSound_.update(devices_.selectedName().toStdString(), s.otherStreams, running_, mainQueue_->now());
    // Needed at every poll even if nothing was reported: the arriving title runs out by time
    // alone, with no signal to end it.
    refreshConnection();
    emit polled();
}

void Adapter::reportLoss(const LineLoss& loss) {
    // The output as it was when the line started: a listing may already have dropped it.
    const QString status = QString::fromStdString(FaultText::lostStatus(loss, runningOn_.name));
    const QString help = QString::fromStdString(
        FaultText::lostHelp(loss, runningOn_.name, runningOn_.soundServer, settings_.sampleRate()));
    setErrorStatus(status, help);
    log_.append(status);
    log_.append(help);
}

// A moved choice is always logged, but it replaces the status only while idle and without an error
// on show.
void Adapter::announce(const QString& text) {
    log_.append(text);
    if (!statusIsError_ && !running_ && !busy_)
        setStatus(text);
}

// ---- What the window says -------------------------------------------------------------

QString Adapter::helpLine() const {
    // The order is the priority: a port failure outranks everything, even a running line, and help
    // kept from an earlier error appears only when the adapter is not running.
    if (const QString help = portHelp(); !help.isEmpty())
        return help;
    if (running_ && eventLatency_ == 0)
        return tr("Forwarding incoming MIDI to %1.").arg(devices_.selectedName());
    if (running_) {
        // Ticks to milliseconds with one decimal: at 1000000000 ticks a second, 2500000 ticks read
        // 2.5.
        const QString ms = QString::number(static_cast<double>(eventLatency_) * 1000.0 / HostClock::ticksPerSecond(), 'f', 1);
        if (runningOn_.drawsGraphMidi)
            return tr("Forwarding incoming MIDI to %1: MIDI from the graph starts on the cable in the cycle it "
                      "arrives, from the ALSA sequencer %2 ms later.")
                .arg(devices_.selectedName(), ms);
        return tr("Forwarding incoming MIDI to %1, %2 ms after it arrives.").arg(devices_.selectedName(), ms);
    }
    if (!statusHelp_.isEmpty())
        return statusHelp_;
    return tr("The virtual port stays available. Start the adapter to forward incoming MIDI.");
}

bool Adapter::helpIsAdvice() const {
    // Mirrors the branches of helpLine: true exactly when that returns port help or an error's
    // help. A change to the order there has to be made here too.
    return !portHelp().isEmpty() || (!running_ && !statusHelp_.isEmpty());
}

QString Adapter::connectionTitle() const {
    return connectionTitle_;
}

Adapter::Tone Adapter::connectionTone() const {
    return connectionTone_;
}

Adapter::Condition Adapter::condition() const {
    return condition_;
}

// Derives title, tone and condition afresh from the flags and signals only real changes, so it can
// be called freely, several times within one transition.
void Adapter::refreshConnection() {
    const bool arriving = !running_ && !busy_ && portReady_ && inputAt_ &&
                          mainQueue_->now() - *inputAt_ < hostTicks(kArrivingHoldSeconds);
    // Busy wins in the title, a missing port in the light.
    QString title;
    if (busy_)
        title = tr("Updating adapter…");
    else if (!portReady_)
        title = tr("MIDI port unavailable");
    else if (!running_)
        title = arriving ? tr("MIDI is arriving: press Start adapter") : tr("Adapter paused");
    else
        title = traffic_.midiIn() ? tr("Receiving MIDI") : tr("Listening for MIDI");
    // Read from left to right: a missing port or waiting input warns, a settled running line is
    // good, and the rest, including a running line that is being stopped, is neutral.
    const Tone tone = !portReady_ || arriving ? Tone::Warning : running_ && !busy_ ? Tone::Good : Tone::Neutral;
    if (title != connectionTitle_ || tone != connectionTone_) {
        connectionTitle_ = title;
        connectionTone_ = tone;
        emit connectionChanged();
    }
    // An error outranks running: a line that goes on after a reported error shows Failed until
    // setStatus clears it.
    const Condition condition = statusIsError_ ? Condition::Failed : running_ ? Condition::Running : Condition::Stopped;
    if (condition != condition_) {
        condition_ = condition;
        emit conditionChanged();
    }
}

// ---- Assignments ------------------------------------------------------------------

void Adapter::changeLifecycle() {
    // The device list is told first, so receivers of lifecycleChanged find it in agreement with
    // the flags.
    devices_.setHeld(running_ || busy_);
    emit lifecycleChanged();
    refreshConnection();
}

void Adapter::setRunning(bool value) {
    running_ = value;
    changeLifecycle();
}

void Adapter::setBusy(bool value) {
    busy_ = value;
    changeLifecycle();
}

void Adapter::setPortReady(bool value) {
    portReady_ = value;
    changeLifecycle();
}

void Adapter::setStatus(const QString& value) {
    status_ = value;
    // An ordinary status ends the error state and drops its help, which also lets the condition
    // leave Failed.
    statusIsError_ = false;
    statusHelp_.clear();
    emit statusChanged();
    refreshConnection();
}

void Adapter::setErrorStatus(const QString& value, const QString& help) {
    status_ = value;
    statusIsError_ = true;
    // Replaced together with the text, so advice from an earlier error does not stay beside a new
    // one.
    statusHelp_ = help;
    emit statusChanged();
    refreshConnection();
}
