// The user's settings in QSettings: organisation "Kelvane", application
// "Kelvane MIDI", one per-user INI file under the XDG config folder. The
// window's disclosure flags live in the same file. Every change is written at
// once; a file that cannot be written is said once in the log.
#pragma once

#include "PreferencesStore.h"

#include <QSettings>
#include <QString>

#include <memory>

class SettingsPreferencesStore final : public PreferencesStore {
public:
    // The per-user file of the application.
    SettingsPreferencesStore();
    static QString userFilePath();
    // An INI file of the caller's choice.
    explicit SettingsPreferencesStore(const QString& filePath);

    bool contains(const std::string& key) const override;
    std::optional<int64_t> integer(const std::string& key) const override;
    std::optional<double> real(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::string> string(const std::string& key) const override;

    void setInteger(const std::string& key, int64_t value) override;
    void setReal(const std::string& key, double value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;

    QString fileName() const { return settings_->fileName(); }
    void sync() { settings_->sync(); }

private:
    QVariant value(const std::string& key) const;
    void write(const std::string& key, const QVariant& value);

    std::unique_ptr<QSettings> settings_;
    bool writeFailureSaid_ = false;
};
