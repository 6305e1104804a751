// The open or closed state of the window's four collapsible sections, kept in
// the settings store so that it survives a relaunch.
#pragma once

#include "PreferencesStore.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

// Each getter asks the store, so a flag changed there by another holder shows at the next read,
// but without a signal. QML can use the instance it is given, not create one.
class DisclosureFlags : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application keeps the one set of flags.")
    Q_PROPERTY(bool advanced READ advanced WRITE setAdvanced NOTIFY advancedChanged)
    Q_PROPERTY(bool tests READ tests WRITE setTests NOTIFY testsChanged)
    Q_PROPERTY(bool diagnostics READ diagnostics WRITE setDiagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(bool calibration READ calibration WRITE setCalibration NOTIFY calibrationChanged)

public:
    // These strings are the saved format: renaming one leaves the old value unread, and its
    // section starts closed.
    static constexpr const char* kAdvancedKey = "ui.advancedExpanded";
    static constexpr const char* kTestsKey = "ui.testsExpanded";
    static constexpr const char* kDiagnosticsKey = "ui.diagnosticsExpanded";
    static constexpr const char* kCalibrationKey = "ui.calibrationExpanded";

    explicit DisclosureFlags(std::shared_ptr<PreferencesStore> store, QObject* parent = nullptr);

    bool advanced() const { return read(kAdvancedKey); }
    bool tests() const { return read(kTestsKey); }
    bool diagnostics() const { return read(kDiagnosticsKey); }
    bool calibration() const { return read(kCalibrationKey); }
    void setAdvanced(bool value);
    void setTests(bool value);
    void setDiagnostics(bool value);
    void setCalibration(bool value);

signals:
    // Sent on every set, also when equal, and after the store was given the value.
    void advancedChanged();
    void testsChanged();
    void diagnosticsChanged();
    void calibrationChanged();

private:
    bool read(const char* key) const;

    // Must not be null: every read and write goes through it unchecked.
    std::shared_ptr<PreferencesStore> store_;
};
