// The view-model's types as the window's QML knows them, so that bindings are
// typed and checked.
#pragma once

#include "AppState.h"

#include <QtQml/qqml.h>

// A stand-alone struct carries the QML registration, so AppState's own header needs no QML macros.
// QML can name the type and bind to its properties, but creating one there fails with the text
// given.
struct AppStateForeign {
    // The QML macros store class information in the meta-object, which moc generates for a struct
    // only with this macro.
    Q_GADGET
    QML_FOREIGN(AppState)
    QML_NAMED_ELEMENT(AppState)
    QML_UNCREATABLE("The application makes the one AppState.")
};

struct SettingsModelForeign {
    Q_GADGET
    QML_FOREIGN(SettingsModel)
    QML_NAMED_ELEMENT(SettingsModel)
    QML_UNCREATABLE("The state keeps the settings.")
};

// Without the explicit element name, QML would know the type by the name of this struct.
struct DeviceListForeign {
    Q_GADGET
    QML_FOREIGN(DeviceList)
    QML_NAMED_ELEMENT(DeviceList)
    QML_UNCREATABLE("The state keeps the device list.")
};

struct AdapterForeign {
    Q_GADGET
    QML_FOREIGN(Adapter)
    QML_NAMED_ELEMENT(Adapter)
    QML_UNCREATABLE("The state keeps the adapter.")
};

struct TrafficForeign {
    Q_GADGET
    QML_FOREIGN(Traffic)
    QML_NAMED_ELEMENT(Traffic)
    QML_UNCREATABLE("The state keeps the traffic counters.")
};

struct OtherSoundForeign {
    Q_GADGET
    QML_FOREIGN(OtherSound)
    QML_NAMED_ELEMENT(OtherSound)
    QML_UNCREATABLE("The state keeps the other-sound warning.")
};

struct TestPanelForeign {
    Q_GADGET
    QML_FOREIGN(TestPanel)
    QML_NAMED_ELEMENT(TestPanel)
    QML_UNCREATABLE("The state keeps the test panel.")
};

struct CalibrationForeign {
    Q_GADGET
    QML_FOREIGN(Calibration)
    QML_NAMED_ELEMENT(Calibration)
    QML_UNCREATABLE("The state keeps the calibration.")
};

struct LogModelForeign {
    Q_GADGET
    QML_FOREIGN(LogModel)
    QML_NAMED_ELEMENT(LogModel)
    QML_UNCREATABLE("The state keeps the one log.")
};

// Registered like the others: bindings are checked against LineView's meta-object, while the
// object itself comes from C++.
struct LineViewForeign {
    Q_GADGET
    QML_FOREIGN(LineView)
    QML_NAMED_ELEMENT(LineView)
    QML_UNCREATABLE("The state keeps the one line view.")
};
