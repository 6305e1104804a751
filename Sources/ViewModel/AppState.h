// What the window observes, as small models with one job each, made and wired
// here: the settings, the outputs, the adapter's life and status, the line's
// traffic, other sound on the output, the tests and Panic, calibration, the
// log and the line view. Main thread only.
#pragma once

#include "Adapter.h"
#include "Calibration.h"
#include "DeviceList.h"
#include "LineView.h"
#include "LogModel.h"
#include "OtherSound.h"
#include "Platform.h"
#include "PreferencesStore.h"
#include "SettingsModel.h"
#include "TestPanel.h"
#include "Traffic.h"

#include <QObject>

#include <memory>

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(SettingsModel* settings READ settings CONSTANT)
    Q_PROPERTY(DeviceList* devices READ devices CONSTANT)
    Q_PROPERTY(Adapter* adapter READ adapter CONSTANT)
    Q_PROPERTY(Traffic* traffic READ traffic CONSTANT)
    Q_PROPERTY(OtherSound* otherSound READ otherSound CONSTANT)
    Q_PROPERTY(TestPanel* tests READ tests CONSTANT)
    Q_PROPERTY(Calibration* calibration READ calibration CONSTANT)
    Q_PROPERTY(LogModel* log READ log CONSTANT)
    Q_PROPERTY(LineView* line READ line CONSTANT)

public:
    static constexpr int kLogLimit = 200;

    // `mainQueue` is the main thread's queue (the Qt event loop in the
    // application, a virtual-time queue in tests).
    AppState(std::shared_ptr<PreferencesStore> defaults, const Platform& platform,
             std::shared_ptr<SerialQueue> mainQueue, QObject* parent = nullptr);
    ~AppState() override;

    SettingsModel* settings() { return &settings_; }
    DeviceList* devices() { return &devices_; }
    Adapter* adapter() { return &adapter_; }
    Traffic* traffic() { return &traffic_; }
    OtherSound* otherSound() { return &otherSound_; }
    TestPanel* tests() { return &tests_; }
    Calibration* calibration() { return &calibration_; }
    LogModel* log() { return &log_; }
    LineView* line() { return &line_; }

private:
    // In the order they depend on each other.
    LogModel log_;
    SettingsModel settings_;
    DeviceList devices_;
    Traffic traffic_;
    OtherSound otherSound_;
    Adapter adapter_;
    TestPanel tests_;
    Calibration calibration_;
    LineView line_;
};
