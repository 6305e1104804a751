/*
 * Writes each section's flag straight to the store under its own key, then signals the change; no
 * copy is kept here.
 */
#include "DisclosureFlags.h"

DisclosureFlags::DisclosureFlags(std::shared_ptr<PreferencesStore> store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

// Where the store yields no value, the section counts as closed.
bool DisclosureFlags::read(const char* key) const {
    return store_->boolean(key).value_or(false);
}

void DisclosureFlags::setAdvanced(bool value) {
    store_->setBoolean(kAdvancedKey, value);
    emit advancedChanged();
}

void DisclosureFlags::setTests(bool value) {
    store_->setBoolean(kTestsKey, value);
    emit testsChanged();
}

void DisclosureFlags::setDiagnostics(bool value) {
    store_->setBoolean(kDiagnosticsKey, value);
    emit diagnosticsChanged();
}

void DisclosureFlags::setCalibration(bool value) {
    store_->setBoolean(kCalibrationKey, value);
    emit calibrationChanged();
}
