#include "AppState.h"

#include <QTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Shortest text that reads back as the same double, always with a fraction ("5.0", "7.5").
QString shortestDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}

}  // namespace

AppState::AppState(std::shared_ptr<PreferencesStore> defaults, const Platform& platform,
                   std::shared_ptr<SerialQueue> mainQueue, QObject* parent)
    : QObject(parent),
      settings_(std::move(defaults)),
      platform_(platform),
      mainQueue_(std::move(mainQueue)),
      devicesQueue_(platform_.makeQueue("Kelvane.devices")) {
    transport_ = std::make_shared<Transport>(platform_);
    line_ = std::make_unique<LineView>(transport_->lineTap());
    for (const auto changed : {&AppState::sampleRateChanged, &AppState::pulseStrategyChanged,
                               &AppState::amplitudeChanged, &AppState::reversedChanged,
                               &AppState::velocityZeroChanged})
        connect(this, changed, this, &AppState::summariesChanged);
    for (const auto changed : {&AppState::amplitudeChanged, &AppState::messageIntervalMSChanged})
        connect(this, changed, this, [this] { setCalibrationDone(false); });
    for (const auto changed : {&AppState::statusChanged, &AppState::portReadyChanged, &AppState::runningChanged,
                               &AppState::selectedDeviceChanged, &AppState::devicesChanged})
        connect(this, changed, this, &AppState::helpLineChanged);
    configure();
    refreshDevices();
    openPort();
    timerActive_ = true;
    schedulePoll(mainQueue_->now() + hostTicks(kPollSeconds));
}

AppState::~AppState() = default;

void AppState::postToMain(const std::shared_ptr<SerialQueue>& main, const std::weak_ptr<bool>& life,
                          std::function<void()> work) {
    main->post([life, work = std::move(work)] {
        if (!life.expired())
            work();
    });
}

// ---- Settings ---------------------------------------------------------------

void AppState::setSampleRate(qint64 rate) {
    assign(&Settings::setSampleRate, rate, &AppState::sampleRateChanged);
    emit adapterStateChanged();
}

void AppState::setPulseStrategy(PulseStrategy strategy) {
    assign(&Settings::setPulseStrategy, strategy, &AppState::pulseStrategyChanged, true);
}

void AppState::setPulseStrategyCode(uint value) {
    if (const auto strategy = pulseStrategyFromCode(value))
        setPulseStrategy(*strategy);
}

void AppState::setAmplitude(double amplitude) {
    assign(&Settings::setAmplitude, amplitude, &AppState::amplitudeChanged, true);
}

void AppState::setReversed(bool reversed) {
    assign(&Settings::setReversed, reversed, &AppState::reversedChanged, true);
}

void AppState::setVelocityZero(bool velocityZero) {
    assign(&Settings::setVelocityZero, velocityZero, &AppState::velocityZeroChanged, true);
}

void AppState::setStartOnLaunch(bool start) {
    assign(&Settings::setStartOnLaunch, start, &AppState::startOnLaunchChanged);
}

void AppState::setMessageIntervalMS(double ms) {
    assign(&Settings::setMessageIntervalMS, ms, &AppState::messageIntervalMSChanged, true);
}

void AppState::setChannel(qint64 channel) {
    assign(&Settings::setChannel, channel, &AppState::channelChanged);
}

void AppState::setCalibrationStep(qint64 step) {
    assign(&Settings::setCalibrationStep, step, &AppState::calibrationStepChanged);
}

void AppState::setCalibrationNote(qint64 note) {
    assign(&Settings::setCalibrationNote, note, &AppState::calibrationNoteChanged);
}

void AppState::setCalibrationQuestionStep(std::optional<qint64> step) {
    calibrationQuestionStep_ = step;
    emit calibrationQuestionStepChanged();
}

void AppState::setSelectedDevice(DeviceId id) {
    onFallback_ = false;
    select(id, true);
}

void AppState::select(DeviceId id, bool store) {
    selectedDevice_ = id;
    emit selectedDeviceChanged();
    emit supportedRatesChanged();
    emit adapterStateChanged();
    if (const AudioDevice* d = device(id); d != nullptr && store)
        settings_.setDeviceName(d->name);
    refreshOutputVolume();
}

const AudioDevice* AppState::device(DeviceId id) const {
    const auto it = std::find_if(devices_.begin(), devices_.end(), [id](const AudioDevice& d) { return d.id == id; });
    return it != devices_.end() ? &*it : nullptr;
}

QString AppState::selectedDeviceName() const {
    const AudioDevice* d = device(selectedDevice_);
    return d != nullptr ? QString::fromStdString(d->name) : QStringLiteral("No output selected");
}

Transport::LineSettings AppState::lineSettings() const {
    return {static_cast<float>(settings_.amplitude()), settings_.reversed(), settings_.velocityZero(),
            settings_.messageIntervalMS(), code(settings_.pulseStrategy())};
}

void AppState::configure() {
    transport_->configure(lineSettings());
}

void AppState::append(const QString& line) {
    log_.append({line});
    emit logChanged();
}

void AppState::reportFailure(const QString& text) {
    setErrorStatus(text);
    append(text);
}

void AppState::clearLog() {
    log_.clear();
    emit logChanged();
}

// ---- Lifecycle --------------------------------------------------------------

void AppState::openPort() {
    transport_->openPort(kDestinationName, [main = mainQueue_, life = std::weak_ptr<bool>(life_),
                                            this](std::optional<std::string> error) {
        postToMain(main, life, [this, error = std::move(error)] { portOpened(error); });
    });
}

void AppState::portOpened(const std::optional<std::string>& error) {
    if (!error) {
        if (portReady_)
            return;
        setPortReady(true);
        append(QStringLiteral("Virtual destination ready: Kelvane MIDI Out"));
        // The port's own failure no longer describes the adapter.
        if (!portError_.isEmpty() && status_ == portError_ && !running_ && !busy_)
            setStatus(QStringLiteral("Output stopped"));
        portError_.clear();
        startIfPending();
        return;
    }
    const QString text = QString::fromStdString(*error);
    // Retried every device check: one report per cause, not one per try.
    if (text == portError_)
        return;
    portError_ = text;
    emit portReadyChanged();
    setErrorStatus(text);
    append(text);
}

void AppState::reportPortAndLosses(const Transport::Snapshot& s) {
    if (s.portLost) {
        portError_ = QString::fromLatin1(kPortLostMessage);
        setPortReady(false);
        append(portError_);
        if (!running_ && !busy_)
            setErrorStatus(portError_);
    }
    if ((s.eventsLost > 0 || s.dropouts > 0) && eventsLost_ == 0 && dropouts_ == 0)
        firstLoss_ = QTime::currentTime();
    if (s.eventsLost > 0) {
        append(QStringLiteral("%1 MIDI events were lost before the adapter could take them: the input came "
                              "faster than it could be handed on.")
                   .arg(s.eventsLost));
        eventsLost_ += s.eventsLost;
        emit countersChanged();
    }
    if (s.dropouts > 0) {
        append(QStringLiteral("The audio server missed %1 cycles; MIDI input in them may be lost. Close other "
                              "programs or raise the server's period.")
                   .arg(s.dropouts));
        dropouts_ += s.dropouts;
        emit countersChanged();
    }
}

void AppState::start() {
    if (busy_ || running_ || !portReady_)
        return;
    setBusy(true);
    setStatus(QStringLiteral("Starting output…"));
    const DeviceId device = selectedDevice_;
    const int64_t rate = settings_.sampleRate();
    transport_->start(device, rate, lineSettings(),
                      [this, main = mainQueue_, life = std::weak_ptr<bool>(life_), rate,
                       device](std::optional<std::string> error) {
                          postToMain(main, life, [this, error = std::move(error), rate, device] {
                              setBusy(false);
                              if (error) {
                                  const QString text = QString::fromStdString(*error);
                                  setErrorStatus(text, QString::fromLatin1(kStartHelp));
                                  append(text);
                                  return;
                              }
                              setRunning(true);
                              setStatus(QStringLiteral("Running %1 kHz stereo").arg(rate / 1000));
                              const AudioDevice* d = this->device(device);
                              runningOn_ = d != nullptr ? *d : AudioDevice{};
                              if (runningOn_.name.empty())
                                  runningOn_.name = "the output";
                              append(QStringLiteral("Output started at %1 Hz on %2 (id %3).")
                                         .arg(rate)
                                         .arg(QString::fromStdString(d != nullptr ? d->name : std::string()))
                                         .arg(QString::fromStdString(d != nullptr ? d->systemId : std::string())));
                          });
                      });
}

void AppState::startWhenReady() {
    startPending_ = true;
    startIfPending();
}

void AppState::startIfPending() {
    if (!startPending_ || !portReady_ || busy_ || !devicesKnown_)
        return;
    startPending_ = false;
    if (running_)
        return;
    if (!startDevice_.isEmpty()) {
        const std::string wanted = startDevice_.toStdString();
        startDevice_.clear();
        const auto named = std::find_if(devices_.begin(), devices_.end(), [&](const AudioDevice& d) {
            return d.name == wanted || d.systemName == wanted || d.systemId == wanted;
        });
        if (named == devices_.end()) {
            const QString text =
                QStringLiteral("The adapter did not start by itself: no output called %1 is listed. "
                               "kelvane-midi --list-devices shows the outputs.")
                    .arg(QString::fromStdString(wanted));
            setErrorStatus(text, QString::fromLatin1(kStartHelp));
            append(text);
            return;
        }
        setSelectedDevice(named->id);
    }
    // What would leave "Start adapter" disabled, said instead of a silent no.
    if (selectedDevice_ == 0 || !rateSupported()) {
        const QString text =
            selectedDevice_ == 0
                ? QStringLiteral("The adapter did not start by itself: no stereo output device is listed.")
                : QStringLiteral("The adapter did not start by itself: the selected output does not offer %1 kHz.")
                      .arg(settings_.sampleRate() / 1000);
        setErrorStatus(text, QString::fromLatin1(kStartHelp));
        append(text);
        return;
    }
    start();
}

void AppState::stop() {
    if (busy_ || !running_)
        return;
    setBusy(true);
    setRepeating(false);
    setStatus(QStringLiteral("Sending Panic, then stopping…"));
    transport_->stop([this, main = mainQueue_, life = std::weak_ptr<bool>(life_)] {
        postToMain(main, life, [this] {
            setRunning(false);
            setBusy(false);
            setStatus(QStringLiteral("Output stopped"));
            append(QStringLiteral("Panic sent; output stopped."));
        });
    });
}

void AppState::shutdown(std::function<void(bool panicDrawn)> completion) {
    timerActive_ = false;
    transport_->closePort();
    setBusy(true);
    setStatus(QStringLiteral("Sending Panic before quitting…"));
    transport_->quit([main = mainQueue_, completion = std::move(completion)](bool drawn) {
        main->post([completion, drawn] { completion(drawn); });
    });
}

void AppState::panicAndStopFromAnyThread(std::function<void()> completion) const {
    // transport_ never changes after construction and takes commands from any thread.
    transport_->stop(std::move(completion));
}

// ---- Polling ----------------------------------------------------------------

void AppState::schedulePoll(uint64_t deadline) {
    // Fixed deadlines, so polls do not drift with the main thread's load.
    mainQueue_->postAt(deadline, [this, life = std::weak_ptr<bool>(life_), deadline] {
        if (life.expired() || !timerActive_)
            return;
        schedulePoll(deadline + hostTicks(kPollSeconds));
        poll();
    });
}

void AppState::poll() {
    polls_ += 1;
    line_->update();
    const bool check = polls_ % kPollsPerCheck == 0;
    transport_->poll(check, [this, main = mainQueue_, life = std::weak_ptr<bool>(life_),
                             check](Transport::Snapshot s) {
        postToMain(main, life, [this, s = std::move(s), check] {
            publish(s);
            if (check && timerActive_)
                checkDevices();
        });
    });
}

void AppState::checkDevices() {
    // After the transport has withdrawn a destination whose server went away:
    // the devices are looked at again before a new one is published.
    refreshDevices();
    if (!portReady_)
        openPort();
}

void AppState::publish(const Transport::Snapshot& s) {
    publishedPolls_ += 1;
    panicking_ = s.panicking;
    reportPortAndLosses(s);
    const bool active = s.received != received_;
    if (active != activity_) {
        activity_ = active;
        emit activityChanged();
    }
    const bool counted = s.received != received_ || s.sent != sent_ || s.queued != queued_ ||
                         s.dropped != dropped_ || s.flushed != flushed_ || s.restored != restored_;
    if (s.received != received_) {
        received_ = s.received;
        emit receivedChanged();
    }
    if (s.sent != sent_) {
        sent_ = s.sent;
        emit sentChanged();
    }
    if (s.queued != queued_) {
        queued_ = s.queued;
        emit queuedChanged();
    }
    if (s.dropped != dropped_) {
        dropped_ = s.dropped;
        emit droppedChanged();
    }
    flushed_ = s.flushed;
    restored_ = s.restored;
    if (counted)
        emit countersChanged();
    if (!s.monitor.empty()) {
        QStringList lines;
        lines.reserve(static_cast<qsizetype>(s.monitor.size()));
        for (const auto& line : s.monitor)
            lines.append(QString::fromStdString(line));
        log_.append(lines);
        emit logChanged();
    }
    if (s.error) {
        const QString text = QString::fromStdString(*s.error);
        append(text);
        setErrorStatus(text);
        setRepeating(false);
    }
    if (s.deviceLost) {
        setRunning(false);
        setBusy(false);
        setRepeating(false);
        reportLoss(s.loss);
    }
    updateOtherSound(running_ ? s.otherStreams : std::vector<OtherStream>{});
}

void AppState::reportLoss(const LineLoss& loss) {
    // The output as it was when the line started: a listing may already have dropped it.
    const QString status = QString::fromStdString(FaultText::lostStatus(loss, runningOn_.name));
    const QString help = QString::fromStdString(
        FaultText::lostHelp(loss, runningOn_.name, runningOn_.soundServer, settings_.sampleRate()));
    setErrorStatus(status, help);
    append(status);
    append(help);
}

void AppState::updateOtherSound(const std::vector<OtherStream>& others) {
    const uint64_t now = mainQueue_->now();
    const std::string name = selectedDeviceName().toStdString();
    if (!others.empty()) {
        otherSoundSeenAt_ = now;
        if (others == otherStreams_)
            return;
        otherStreams_ = others;
        otherSoundText_ = QString::fromStdString(FaultText::otherSound(name, others));
        emit otherSoundChanged();
        if (!otherSoundLogged_ || now - otherSoundLoggedAt_ >= hostTicks(kOtherSoundLogSeconds)) {
            append(otherSoundText_);
            otherSoundLogged_ = true;
            otherSoundLoggedAt_ = now;
        }
        return;
    }
    if (otherStreams_.empty())
        return;
    // Gone for a moment is not gone: a stream that comes back within the hold keeps the warning.
    if (running_ && now - otherSoundSeenAt_ < hostTicks(kOtherSoundHoldSeconds))
        return;
    otherStreams_.clear();
    otherSoundText_.clear();
    emit otherSoundChanged();
    if (otherSoundLogged_)
        append(QString::fromStdString(FaultText::otherSoundEnded(name)));
    otherSoundLogged_ = false;
}

// ---- Devices and volume -----------------------------------------------------

void AppState::refreshDevices() {
    if (listing_)
        return;
    listing_ = true;
    devicesQueue_->post([audio = platform_.audio, main = mainQueue_, life = std::weak_ptr<bool>(life_), this] {
        std::vector<AudioDevice> fresh = AudioOutputEngine::devices(*audio);
        std::optional<DeviceId> defaultDevice = audio->defaultDevice();
        postToMain(main, life, [this, fresh = std::move(fresh), defaultDevice]() mutable {
            applyDevices(std::move(fresh), defaultDevice);
        });
    });
}

void AppState::applyDevices(std::vector<AudioDevice> fresh, std::optional<DeviceId> defaultDevice) {
    listing_ = false;
    const bool first = !devicesKnown_;
    devicesKnown_ = true;
    const std::vector<AudioDevice> previous = devices_;
    if (first || fresh != devices_)
        setDevices(std::move(fresh));
    std::optional<std::string> stored = settings_.deviceName();
    if (stored && stored->empty())
        stored.reset();
    const auto named = [&](const std::string& name) {
        return std::find_if(devices_.begin(), devices_.end(), [&](const AudioDevice& d) { return d.name == name; });
    };
    if (first) {
        const DeviceId chosen = DevicePolicy::atLaunch(devices_, stored, defaultDevice);
        // A stored choice that is not listed stays stored: the adapter returns to it.
        onFallback_ = stored && named(*stored) == devices_.end() && chosen != 0;
        select(chosen, !onFallback_);
        startIfPending();
        return;
    }
    // The running line keeps its output; only what it shows is refreshed.
    if (running_ || busy_) {
        refreshOutputVolume();
        return;
    }
    if (onFallback_ && stored) {
        if (const auto back = named(*stored); back != devices_.end()) {
            onFallback_ = false;
            if (back->id != selectedDevice_) {
                select(back->id, false);
                announce(FaultText::returnedTo(back->name));
            }
            return;
        }
    }
    const auto choice = DevicePolicy::afterRelist(previous, devices_, selectedDevice_, defaultDevice);
    if (!choice) {
        refreshOutputVolume();
        return;
    }
    const auto was = std::find_if(previous.begin(), previous.end(),
                                  [this](const AudioDevice& d) { return d.id == selectedDevice_; });
    const bool stillListed = device(selectedDevice_) != nullptr;
    const AudioDevice* to = device(*choice);
    if (stillListed) {
        // Headphones plugged in: that is where the user wants the signal now.
        select(*choice, true);
        if (to != nullptr)
            announce(FaultText::switchedToHeadphones(to->name));
        return;
    }
    // A stand-in while the choice is gone: never stored.
    onFallback_ = stored.has_value();
    select(*choice, false);
    if (was != previous.end() && to != nullptr)
        announce(FaultText::switchedAfterRemoval(was->name, to->name));
}

void AppState::announce(const std::string& text) {
    const QString line = QString::fromStdString(text);
    append(line);
    if (!statusIsError_ && !running_ && !busy_)
        setStatus(line);
}

void AppState::refreshOutputVolume() {
    const AudioDevice* d = device(selectedDevice_);
    const OutputVolumeStatus fresh = d != nullptr ? d->volume : OutputVolumeStatus{};
    if (fresh != outputVolume_)
        setOutputVolume(fresh);
}

std::optional<int> AppState::outputVolumePercent() const {
    if (!outputVolume_.volume)
        return std::nullopt;
    return static_cast<int>(std::lround(static_cast<double>(*outputVolume_.volume) * 100.0));
}

std::vector<int64_t> AppState::supportedRates() const {
    for (const auto& d : devices_) {
        if (d.id == selectedDevice_)
            return d.rates;
    }
    return {};
}

bool AppState::volumeWarning() const {
    return outputVolume_.muted || (outputVolume_.volume && *outputVolume_.volume < 0.999f);
}

bool AppState::rateSupported() const {
    const std::vector<int64_t> rates = supportedRates();
    return std::find(rates.begin(), rates.end(), settings_.sampleRate()) != rates.end();
}

bool AppState::startStopEnabled() const {
    if (busy_)
        return false;
    return running_ || (portReady_ && rateSupported());
}

bool AppState::calibrationEnabled() const {
    return running_ && !busy_ && !volumeWarning();
}

QString AppState::volumeWarningText() const {
    if (outputVolume_.muted)
        return QStringLiteral("Output is muted. Unmute it and set it to 100% to enable calibration.");
    // Below full by the warning's own rule: at most 99, whatever the rounding.
    const int percent = std::min(outputVolumePercent().value_or(0), 99);
    return QStringLiteral("Output volume is %1%. Set it to 100% to enable calibration.").arg(percent);
}

QString AppState::helpLine() const {
    if (const QString help = portHelp(); !help.isEmpty())
        return help;
    if (running_)
        return QStringLiteral("Forwarding incoming MIDI to %1.").arg(selectedDeviceName());
    if (!statusHelp_.isEmpty())
        return statusHelp_;
    return QStringLiteral("The virtual port stays available. Start the adapter to forward incoming MIDI.");
}

bool AppState::helpIsAdvice() const {
    return !portHelp().isEmpty() || (!running_ && !statusHelp_.isEmpty());
}

QString AppState::rateWarning() const {
    // Without a device there is no rate to speak of: the picker says why.
    if (device(selectedDevice_) == nullptr || rateSupported())
        return {};
    return QStringLiteral("This device does not advertise %1 kHz. Select another device or change the rate in "
                          "Advanced settings.")
        .arg(settings_.sampleRate() / 1000);
}

QString AppState::calibrationHint() const {
    if (calibrationEnabled() || busy_)
        return {};
    if (!running_)
        return QStringLiteral("Start the adapter to calibrate.");
    return QStringLiteral("Set the output volume to 100% to calibrate.");
}

QString AppState::counterText() const {
    // Adds up: what came in, plus the statuses written back for running
    // status, is sent, queued, dropped or flushed by a Panic.
    QString text = QStringLiteral("%1 bytes in").arg(received_);
    if (restored_ > 0)
        text += QStringLiteral(" (+%1 running status)").arg(restored_);
    return text + QStringLiteral(" · %1 sent · %2 queued · %3 dropped · %4 flushed by Panic")
                      .arg(sent_)
                      .arg(queued_)
                      .arg(dropped_)
                      .arg(flushed_);
}

QString AppState::lossText() const {
    QStringList parts;
    if (eventsLost_ > 0)
        parts.append(QStringLiteral("%1 MIDI event%2 lost before the adapter")
                         .arg(eventsLost_)
                         .arg(eventsLost_ == 1 ? "" : "s"));
    if (dropouts_ > 0)
        parts.append(QStringLiteral("%1 audio dropout%2").arg(dropouts_).arg(dropouts_ == 1 ? "" : "s"));
    if (parts.isEmpty())
        return {};
    return parts.join(QStringLiteral(" · ")) +
           QStringLiteral(" since %1").arg(firstLoss_.toString(QStringLiteral("HH:mm:ss")));
}

QString AppState::messageIntervalText() const {
    // The C library's rounding: an exact tie goes to the even digit (0.25 ms reads 0.2).
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", settings_.messageIntervalMS());
    return QString::fromLatin1(text);
}

namespace {

int wholePercent(double fraction) {
    return static_cast<int>(std::lround(fraction * 100.0));
}

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QString AppState::adapterSummary() const {
    return QStringLiteral("%1 kHz stereo · %2% amplitude · TRS MIDI %3")
        .arg(sampleRateKHz())
        .arg(wholePercent(settings_.amplitude()))
        .arg(settings_.reversed() ? QStringLiteral("Type A") : QStringLiteral("Type B"));
}

QString AppState::advancedSummary() const {
    return QStringLiteral("%1 kHz · %2 · %3")
        .arg(sampleRateKHz())
        .arg(fromView(title(settings_.pulseStrategy())))
        .arg(settings_.velocityZero() ? QStringLiteral("Velocity-zero Note Off")
                                      : QStringLiteral("Standard Note Off"));
}

QString AppState::amplitudeText() const {
    return QStringLiteral("%1%").arg(wholePercent(settings_.amplitude()));
}

int AppState::amplitudeLevel() const {
    const auto& levels = Settings::kCalibrationAmplitudeLevels;
    const double amplitude = settings_.amplitude();
    size_t best = 0;
    for (size_t i = 1; i < levels.size(); ++i) {
        if (std::abs(levels[i] - amplitude) < std::abs(levels[best] - amplitude))
            best = i;
    }
    return static_cast<int>(best);
}

void AppState::setAmplitudeLevel(int position) {
    const auto& levels = Settings::kCalibrationAmplitudeLevels;
    setAmplitude(levels[static_cast<size_t>(std::clamp(position, 0, static_cast<int>(levels.size()) - 1))]);
}

QStringList AppState::channelNames() {
    QStringList names;
    for (int c = 1; c <= 16; ++c)
        names.append(QString::number(c));
    return names;
}

QStringList AppState::noteNames() {
    static const char* const kPitchClasses[] = {"C",  "C♯", "D",  "D♯", "E",  "F",
                                                "F♯", "G",  "G♯", "A",  "A♯", "B"};
    QStringList names;
    for (int n = 0; n < 128; ++n)
        names.append(QStringLiteral("%1 (%2%3)").arg(n).arg(QString::fromUtf8(kPitchClasses[n % 12])).arg(n / 12 - 1));
    return names;
}

QStringList AppState::pulseStrategyTitles() {
    QStringList list;
    for (const PulseStrategy s : kPulseStrategies)
        list.append(fromView(title(s)));
    return list;
}

QStringList AppState::pulseStrategyDescriptions() {
    QStringList list;
    for (const PulseStrategy s : kPulseStrategies)
        list.append(fromView(description(s)));
    return list;
}

QStringList AppState::testPatterns() {
    QStringList list;
    for (const TestPattern p : TestPattern::all())
        list.append(fromView(p.title()));
    return list;
}

QVariantList AppState::testButtons() {
    // Short labels and symbols, in the patterns' own order.
    struct Button {
        TestPattern pattern;
        const char* label;
        const char* symbol;
    };
    static constexpr std::array<Button, 8> kButtons = {{
        {TestPattern::single, "Single note", "note"},
        {TestPattern::scale, "C major scale", "bar-chart"},
        {TestPattern::chord, "C major chord", "chord"},
        {TestPattern::velocity, "Velocity", "bar-chart"},
        {TestPattern::fast, "Fast notes", "notes"},
        {TestPattern::program, "Program change", "text-x-generic"},
        {TestPattern::bend, "Pitch bend", "waveform"},
        {TestPattern::stress, "Stress test", "lightning"},
    }};
    QVariantList list;
    for (const Button& b : kButtons) {
        list.append(QVariantMap{{"pattern", fromView(b.pattern.title())},
                                {"label", QString::fromUtf8(b.label)},
                                {"symbol", QString::fromUtf8(b.symbol)}});
    }
    return list;
}

QVariantList AppState::calibrationLevels() {
    QVariantList list;
    for (const double level : Settings::kCalibrationAmplitudeLevels)
        list.append(level);
    return list;
}

// ---- Tests, diagnostics and calibration -------------------------------------

void AppState::panic() {
    setRepeating(false);
    transport_->panic();
    append(running_ ? QStringLiteral("PANIC · CC123, CC120, pitch center on all 16 channels; queued MIDI cleared.")
                    : QStringLiteral("Output is stopped. Start output to transmit Panic."));
}

void AppState::run(TestPattern pattern) {
    if (!running_ || busy_)
        return;
    setRepeating(false);
    const uint8_t ch = settings_.zeroBasedChannel();
    transport_->playTest(pattern.events(ch), false, ch);
    // The channel the notes really go out on, also for a hand-edited channel.
    append(QStringLiteral("Test: %1, MIDI channel %2")
               .arg(QString::fromUtf8(pattern.title().data(), static_cast<int>(pattern.title().size())))
               .arg(ch + 1));
}

void AppState::runPattern(const QString& title) {
    if (const auto pattern = TestPattern::fromTitle(title.toStdString()))
        run(*pattern);
}

void AppState::toggleDiagnostic() {
    if (!running_ || busy_)
        return;
    if (repeating_) {
        panic();
        return;
    }
    setRepeating(true);
    const uint8_t ch = settings_.zeroBasedChannel();
    transport_->playTest(TestPattern::diagnostic(ch), true, ch);
    append(QStringLiteral("Repeating C4 → E4 → G4 → C5 on channel %1.").arg(ch + 1));
}

void AppState::playCalibrationTest(qint64 step) {
    if (volumeWarning())
        return;
    if (!running_ || busy_)
        return;
    setRepeating(false);
    const uint8_t ch = settings_.zeroBasedChannel();
    const uint8_t note = settings_.clampedNote();
    std::vector<TestEvent> events =
        step == 1 ? std::vector<TestEvent>{{0.0, {static_cast<uint8_t>(0x90 | ch), note, 100}},
                                           {0.5, {static_cast<uint8_t>(0x80 | ch), note, 0}}}
                  : TestPattern::calibrationBurst(ch, note);
    transport_->playTest(std::move(events), false, ch);
    setCalibrationQuestionStep(step);
    setCalibrationDone(false);
    if (step == 1) {
        // A hair of tolerance so that 0.57 reads 57 %, not 56 %, after binary rounding.
        const auto percent = static_cast<long long>(std::trunc(settings_.amplitude() * 100.0 + 1e-9));
        append(QStringLiteral("Calibration test note at %1%.").arg(percent));
    } else {
        append(QStringLiteral("Calibration burst at %1 ms spacing.").arg(shortestDecimal(settings_.messageIntervalMS())));
    }
}

void AppState::calibrationPassed() {
    if (!calibrationQuestionStep_)
        return;
    const qint64 step = *calibrationQuestionStep_;
    setCalibrationQuestionStep(std::nullopt);
    if (step == 1) {
        setCalibrationStep(2);
        return;
    }
    calibrationResult_ = QStringLiteral("Calibration done: amplitude %1, message spacing %2. Both are saved.")
                             .arg(amplitudeText(), messageIntervalText());
    setCalibrationDone(true);
    append(calibrationResult_);
}

void AppState::restartCalibration() {
    setCalibrationQuestionStep(std::nullopt);
    setCalibrationDone(false);
    setCalibrationStep(1);
}

void AppState::setCalibrationDone(bool value) {
    if (calibrationDone_ == value)
        return;
    calibrationDone_ = value;
    emit calibrationDoneChanged();
}


void AppState::calibrationFailed() {
    if (!calibrationQuestionStep_)
        return;
    if (*calibrationQuestionStep_ == 1) {
        double next = 1.0;
        for (const double level : Settings::kCalibrationAmplitudeLevels) {
            if (level > settings_.amplitude() + 0.001) {
                next = level;
                break;
            }
        }
        setAmplitude(next);
    } else {
        double next = 20.0;
        for (const double level : Settings::kCalibrationSpacingLevels) {
            if (level > settings_.messageIntervalMS() + 0.001) {
                next = level;
                break;
            }
        }
        setMessageIntervalMS(next);
    }
    setCalibrationQuestionStep(std::nullopt);
}

// ---- Published status -------------------------------------------------------

void AppState::setDevices(std::vector<AudioDevice> devices) {
    devices_ = std::move(devices);
    emit devicesChanged();
    emit supportedRatesChanged();
    emit adapterStateChanged();
}

void AppState::setRunning(bool value) {
    running_ = value;
    emit runningChanged();
    emit adapterStateChanged();
}

void AppState::setBusy(bool value) {
    busy_ = value;
    emit busyChanged();
    emit adapterStateChanged();
}

void AppState::setRepeating(bool value) {
    repeating_ = value;
    emit repeatingChanged();
}

void AppState::setPortReady(bool value) {
    portReady_ = value;
    emit portReadyChanged();
    emit adapterStateChanged();
}

void AppState::setStatus(const QString& value) {
    status_ = value;
    statusIsError_ = false;
    statusHelp_.clear();
    emit statusChanged();
}

void AppState::setErrorStatus(const QString& value, const QString& help) {
    status_ = value;
    statusIsError_ = true;
    statusHelp_ = help;
    emit statusChanged();
}

void AppState::setOutputVolume(const OutputVolumeStatus& value) {
    outputVolume_ = value;
    emit outputVolumeChanged();
    emit adapterStateChanged();
}

QVariantList AppState::devicesVariant() const {
    QVariantList list;
    for (const auto& d : devices_) {
        QVariantList rates;
        for (const int64_t r : d.rates)
            rates.append(QVariant::fromValue<qint64>(r));
        list.append(QVariantMap{{"id", QVariant::fromValue<uint>(d.id)},
                                {"name", QString::fromStdString(d.name)},
                                {"rates", rates},
                                {"others", QString::fromStdString(FaultText::programs(d.otherStreams))}});
    }
    return list;
}

QVariant AppState::outputVolumeScalar() const {
    return outputVolume_.volume ? QVariant(static_cast<double>(*outputVolume_.volume)) : QVariant();
}

QVariant AppState::outputVolumePercentVariant() const {
    const auto percent = outputVolumePercent();
    return percent ? QVariant(*percent) : QVariant();
}

QVariantList AppState::supportedRatesVariant() const {
    QVariantList list;
    for (const int64_t r : supportedRates())
        list.append(QVariant::fromValue<qint64>(r));
    return list;
}

QVariant AppState::calibrationQuestionStepVariant() const {
    return calibrationQuestionStep_ ? QVariant::fromValue<qint64>(*calibrationQuestionStep_) : QVariant();
}

void AppState::setCalibrationQuestionStepVariant(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        setCalibrationQuestionStep(std::nullopt);
    else
        setCalibrationQuestionStep(value.toLongLong());
}
