/*
 * Reads the outputs on a queue of its own, hands the answer back to the main queue, and there
 * replaces the model's rows and settles which output is selected. refresh() starts a listing,
 * apply() installs it, choose() decides what the new list means for the selection, and select()
 * carries that out. The selection is kept as an id and looked up in devices_ at each use, so an
 * output that has gone simply yields no device. held_ keeps a listing from moving the choice, and
 * onFallback_ remembers that the selection only stands in for the stored one.
 */
#include "DeviceList.h"

#include "DevicePolicy.h"
#include "FaultText.h"
#include "Formatting.h"

#include <algorithm>
#include <cmath>

DeviceList::DeviceList(const Platform& platform, std::shared_ptr<SerialQueue> mainQueue, SettingsModel& settings,
                       QObject* parent)
    : QAbstractListModel(parent),
      settings_(settings),
      audio_(platform.audio),
      mainQueue_(std::move(mainQueue)),
      queue_(platform.makeQueue("Kelvane.devices")) {
    // A new sample rate leaves the device alone but changes what rateSupported() and rateWarning()
    // answer, so it is passed on as ratesChanged.
    connect(&settings_, &SettingsModel::sampleRateChanged, this, &DeviceList::ratesChanged);
}

DeviceList::~DeviceList() = default;

int DeviceList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(devices_.size());
}

QVariant DeviceList::data(const QModelIndex& index, int role) const {
    // An index kept from before a reset can point past a shorter list; it gets an empty value
    // instead of a read out of range.
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= devices_.size())
        return {};
    const AudioDevice& d = devices_[static_cast<size_t>(index.row())];
    const QString name = QString::fromStdString(d.name);
    const QString others =
        d.otherStreams.empty() ? QString()
                               : tr("Also playing: %1").arg(QString::fromStdString(FaultText::programs(d.otherStreams)));
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return name;
    case OthersRole: return others;
    case TooltipRole: return others.isEmpty() ? name : name + QLatin1Char('\n') + others;
    default: return {};
    }
}

QHash<int, QByteArray> DeviceList::roleNames() const {
    return {{NameRole, "name"}, {OthersRole, "others"}, {TooltipRole, "tooltip"}};
}

const AudioDevice* DeviceList::device(DeviceId id) const {
    // The pointer leads into devices_ and holds only until apply() installs another list, so keep
    // the id, not the pointer.
    const auto it = std::find_if(devices_.begin(), devices_.end(), [id](const AudioDevice& d) { return d.id == id; });
    return it != devices_.end() ? &*it : nullptr;
}

std::optional<DeviceId> DeviceList::find(const QString& name) const {
    const std::string wanted = name.toStdString();
    // The first output in list order that matches in any of the three ways wins, so of two with
    // the same name the earlier is found. The comparison is exact, including case.
    for (const AudioDevice& d : devices_) {
        if (d.name == wanted || d.systemName == wanted || d.systemId == wanted)
            return d.id;
    }
    return std::nullopt;
}

void DeviceList::setSelectedDevice(DeviceId id) {
    // A choice by hand ends the standing in; left set, the next listing could move the selection
    // back to the stored output.
    onFallback_ = false;
    select(id, true);
}

int DeviceList::selectedIndex() const {
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].id == selected_)
            return static_cast<int>(i);
    }
    return -1;
}

void DeviceList::setSelectedIndex(int row) {
    // Rows out of range, -1 included, are ignored, so a view that loses its current row does not
    // clear the choice.
    if (row >= 0 && static_cast<size_t>(row) < devices_.size())
        setSelectedDevice(devices_[static_cast<size_t>(row)].id);
}

QString DeviceList::selectedName() const {
    const AudioDevice* d = device(selected_);
    return d != nullptr ? QString::fromStdString(d->name) : tr("No output selected");
}

QString DeviceList::pickerText() const {
    if (const AudioDevice* d = device(selected_))
        return QString::fromStdString(d->name);
    return known_ ? tr("No stereo output devices") : tr("Looking for outputs…");
}

void DeviceList::setHeld(bool held) {
    if (held == held_)
        return;
    // Only the flag changes here. choose() looks at it after a listing, so releasing the hold
    // moves nothing by itself.
    held_ = held;
    emit heldChanged();
}

void DeviceList::select(DeviceId id, bool store) {
    selected_ = id;
    emit selectionChanged();
    emit ratesChanged();
    // Only a listed output has a name to store; an id that is not in the list is selected but
    // leaves the stored name as it was.
    if (const AudioDevice* d = device(id); d != nullptr && store)
        settings_.stored().setDeviceName(d->name);
    refreshVolume();
}

std::vector<int64_t> DeviceList::supportedRates() const {
    const AudioDevice* d = device(selected_);
    return d != nullptr ? d->rates : std::vector<int64_t>{};
}

bool DeviceList::rateSupported() const {
    // Without a device the list is empty and the answer is false; rateWarning() therefore checks
    // for the device first.
    const std::vector<int64_t> rates = supportedRates();
    return std::find(rates.begin(), rates.end(), settings_.sampleRate()) != rates.end();
}

QString DeviceList::rateWarning() const {
    // Without a device there is no rate to speak of: the picker says why.
    if (device(selected_) == nullptr || rateSupported())
        return {};
    return tr("This device does not advertise %1 kHz. Select another device or change the rate in Advanced "
              "settings.")
        .arg(Formatting::kilohertz(settings_.sampleRate()));
}

std::optional<int> DeviceList::outputVolumePercent() const {
    if (!volume_.volume)
        return std::nullopt;
    return static_cast<int>(std::lround(static_cast<double>(*volume_.volume) * 100.0));
}

bool DeviceList::volumeWarning() const {
    // The margin lets a volume reported as 0.9995 count as full. An output without a volume warns
    // only when muted.
    return volume_.muted || (volume_.volume && *volume_.volume < 0.999f);
}

QString DeviceList::volumeWarningText() const {
    // Mute comes first, whatever the volume. Otherwise 0.996, which is below 0.999 but rounds to
    // 100, is shown as 99%.
    if (volume_.muted)
        return tr("Output is muted. Unmute it and set it to 100% to enable calibration.");
    // Below full by the warning's own rule: at most 99, whatever the rounding.
    const int percent = std::min(outputVolumePercent().value_or(0), 99);
    return tr("Output volume is %1%. Set it to 100% to enable calibration.").arg(percent);
}

void DeviceList::refreshVolume() {
    const AudioDevice* d = device(selected_);
    const OutputVolumeStatus fresh = d != nullptr ? d->volume : OutputVolumeStatus{};
    // Listings repeat, so volumeChanged goes out only when the status differs from the one last
    // shown.
    if (fresh == volume_)
        return;
    volume_ = fresh;
    emit volumeChanged();
}

void DeviceList::refresh() {
    // One listing at a time: a request made while one is under way is dropped, so requests cannot
    // pile up behind a slow query. apply() clears the flag.
    if (listing_)
        return;
    listing_ = true;
    // The task may outlive this object, so it shares the backend and the main queue and holds
    // life_ only weakly. `this` is not used until the main queue has found life_ still there; the
    // object belongs to that same thread, so it cannot go away between the check and apply().
    queue_->post([audio = audio_, main = mainQueue_, life = std::weak_ptr<bool>(life_), this] {
        std::vector<AudioDevice> fresh = AudioOutputEngine::devices(*audio);
        std::optional<DeviceId> defaultDevice = audio->defaultDevice();
        main->post([life, this, fresh = std::move(fresh), defaultDevice]() mutable {
            if (!life.expired())
                apply(std::move(fresh), defaultDevice);
        });
    });
}

void DeviceList::apply(std::vector<AudioDevice> fresh, std::optional<DeviceId> defaultDevice) {
    listing_ = false;
    // Read before known_ is set. An empty first answer equals the empty devices_, and only `first`
    // makes it count as a change, so that the picker stops saying it is still looking.
    const bool first = !known_;
    known_ = true;
    const bool changed = first || fresh != devices_;
    // Copied before devices_ is replaced: choose() compares the two lists and takes the name of a
    // removed output from the old one.
    const std::vector<AudioDevice> previous = devices_;
    if (changed) {
        beginResetModel();
        devices_ = std::move(fresh);
        endResetModel();
    }
    // Runs for an unchanged list too, since the default device may differ or a hold may have
    // ended.
    choose(previous, first, defaultDevice);
    // Last, when the choice is made: a start waiting for the list may go ahead.
    if (changed) {
        // Sent even if choose() kept the selection: its row, name or rates may have changed with
        // the list.
        emit selectionChanged();
        emit ratesChanged();
        emit devicesChanged();
    }
}

// The order of the checks matters: launch, then a hold, then the return of the stored output, then
// the policy. With "Adapter" stored and unplugged, a listing selects "Speakers" unstored and sets
// onFallback_; a later listing that has "Adapter" again finds it by the stored name and goes back.
void DeviceList::choose(const std::vector<AudioDevice>& previous, bool first, std::optional<DeviceId> defaultDevice) {
    std::optional<std::string> stored = settings_.stored().deviceName();
    // An empty name counts as no stored choice, so it cannot set onFallback_.
    if (stored && stored->empty())
        stored.reset();
    const auto named = [&](const std::string& name) {
        return std::find_if(devices_.begin(), devices_.end(), [&](const AudioDevice& d) { return d.name == name; });
    };
    if (first) {
        const DeviceId chosen = DevicePolicy::atLaunch(devices_, stored, defaultDevice);
        // A stored choice that is not listed stays stored: the adapter returns to it.
        onFallback_ = stored && named(*stored) == devices_.end() && chosen != 0;
        // With nothing stored, the automatic pick is stored here, and the next launch asks for it
        // by name.
        select(chosen, !onFallback_);
        return;
    }
    // The running line keeps its output; only what it shows is refreshed.
    if (held_) {
        // onFallback_ stays as it is, so a listing after the hold can still bring the stored
        // output back.
        refreshVolume();
        return;
    }
    if (onFallback_ && stored) {
        if (const auto back = named(*stored); back != devices_.end()) {
            onFallback_ = false;
            if (back->id != selected_) {
                // Not stored again: it was found by the stored name.
                select(back->id, false);
                emit choiceMoved(QString::fromStdString(FaultText::returnedTo(back->name)));
            }
            return;
        }
    }
    const auto choice = DevicePolicy::afterRelist(previous, devices_, selected_, defaultDevice);
    if (!choice) {
        refreshVolume();
        return;
    }
    // Looked up before select() overwrites selected_; a removed output has its name only in
    // `previous`.
    const auto was = std::find_if(previous.begin(), previous.end(),
                                  [this](const AudioDevice& d) { return d.id == selected_; });
    const bool stillListed = device(selected_) != nullptr;
    const AudioDevice* to = device(*choice);
    if (stillListed) {
        // Headphones plugged in: that is where the user wants the signal now.
        select(*choice, true);
        if (to != nullptr)
            emit choiceMoved(QString::fromStdString(FaultText::switchedToHeadphones(to->name)));
        return;
    }
    // A stand-in while the choice is gone: never stored.
    onFallback_ = stored.has_value();
    select(*choice, false);
    if (was != previous.end() && to != nullptr)
        emit choiceMoved(QString::fromStdString(FaultText::switchedAfterRemoval(was->name, to->name)));
}
