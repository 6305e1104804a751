// The outputs the adapter can play on, as the desktop names them, with the
// programs playing into each; which one is chosen, what rates it offers and
// its volume. The list is read off the window's thread, at launch and at
// each device check. The stored choice is the user's: a stand-in while it is
// gone is not stored, and the choice returns when its output does; headphones
// plugged in take over from built-in speakers. Main thread only.
#pragma once

#include "AudioOutputEngine.h"
#include "Platform.h"
#include "SettingsModel.h"

#include <QAbstractListModel>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class DeviceList : public QAbstractListModel {
    Q_OBJECT
    // False until the sound system has answered the first time.
    Q_PROPERTY(bool known READ known NOTIFY devicesChanged)
    Q_PROPERTY(uint selectedDevice READ selectedDevice WRITE setSelectedDevice NOTIFY selectionChanged)
    // The chosen output's row, -1 when none is.
    Q_PROPERTY(int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectionChanged)
    // The chosen output's name, or "No output selected".
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectionChanged)
    // What the picker shows: the chosen output, or why there is none.
    Q_PROPERTY(QString pickerText READ pickerText NOTIFY selectionChanged)
    // While a line runs on the chosen output (or starts or stops), the choice holds.
    Q_PROPERTY(bool held READ held NOTIFY heldChanged)
    // Whether the chosen output offers the chosen rate.
    Q_PROPERTY(bool rateSupported READ rateSupported NOTIFY ratesChanged)
    // Shown while the chosen output does not offer the chosen rate; empty otherwise.
    Q_PROPERTY(QString rateWarning READ rateWarning NOTIFY ratesChanged)
    Q_PROPERTY(bool outputMuted READ outputMuted NOTIFY volumeChanged)
    // Muted, or a volume below full (compared as the device reports it).
    Q_PROPERTY(bool volumeWarning READ volumeWarning NOTIFY volumeChanged)
    // What the warning says; a volume just below full never reads "100%".
    Q_PROPERTY(QString volumeWarningText READ volumeWarningText NOTIFY volumeChanged)

public:
    // The output's name; "Also playing: <programs>" or nothing; both for a tooltip.
    enum Role { NameRole = Qt::UserRole + 1, OthersRole, TooltipRole };

    // `mainQueue` is the window's queue; listings run on a queue of their own.
    DeviceList(const Platform& platform, std::shared_ptr<SerialQueue> mainQueue, SettingsModel& settings,
               QObject* parent = nullptr);
    ~DeviceList() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<AudioDevice>& devices() const { return devices_; }
    const AudioDevice* device(DeviceId id) const;
    // The output called `name` as the desktop shows it or by its system name or id.
    std::optional<DeviceId> find(const QString& name) const;
    bool known() const { return known_; }

    DeviceId selectedDevice() const { return selected_; }
    // The user's choice: stored, and returned to when it comes back after going away.
    void setSelectedDevice(DeviceId id);
    int selectedIndex() const;
    void setSelectedIndex(int row);
    QString selectedName() const;
    QString pickerText() const;
    bool held() const { return held_; }
    void setHeld(bool held);

    std::vector<int64_t> supportedRates() const;
    bool rateSupported() const;
    QString rateWarning() const;

    const OutputVolumeStatus& outputVolume() const { return volume_; }
    bool outputMuted() const { return volume_.muted; }
    // Rounded half away from zero; nothing when the output has no volume of its own.
    std::optional<int> outputVolumePercent() const;
    bool volumeWarning() const;
    QString volumeWarningText() const;

    // Lists the outputs again; the answer arrives later on the main queue.
    void refresh();

signals:
    void devicesChanged();
    void selectionChanged();
    void heldChanged();
    void ratesChanged();
    void volumeChanged();
    // The list moved the choice by itself: headphones plugged in, the chosen output gone or back.
    void choiceMoved(const QString& text);

private:
    void apply(std::vector<AudioDevice> fresh, std::optional<DeviceId> defaultDevice);
    // After a listing: the choice at launch, or what the change from `previous` asks for.
    void choose(const std::vector<AudioDevice>& previous, bool first, std::optional<DeviceId> defaultDevice);
    // Selects `id`; `store` makes it the stored choice.
    void select(DeviceId id, bool store);
    void refreshVolume();

    SettingsModel& settings_;
    std::shared_ptr<AudioBackend> audio_;
    std::shared_ptr<SerialQueue> mainQueue_;
    // Device queries run here: a sound server that does not answer never holds up the window.
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

    std::vector<AudioDevice> devices_;
    bool known_ = false;
    bool listing_ = false;
    DeviceId selected_ = 0;
    // The selection stands in for the stored choice, which is not listed.
    bool onFallback_ = false;
    bool held_ = false;
    OutputVolumeStatus volume_;
};
