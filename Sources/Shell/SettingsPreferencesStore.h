// The user's settings in an INI file through QSettings: organisation
// "Kelvane", application "Kelvane MIDI", under the XDG config folder. The
// window's disclosure flags live in the same file.
//
// The file is read once, when the store is made, and only when it is a file
// of at most kMaxFileBytes. A larger one, or a path that leads to a folder, a
// device or a FIFO, is neither read nor written: the settings start from
// their defaults and last until the application ends. Values are read from
// memory; changes are written by a thread of the store's own, the latest ones
// together, so the window never waits for the disk. A file that cannot be
// written is said once, on stderr and to the reporter.
#pragma once

#include "PreferencesStore.h"

#include <QString>
#include <QVariantMap>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class SettingsPreferencesStore final : public PreferencesStore {
public:
    // Far more than the settings take (a few hundred bytes).
    static constexpr qint64 kMaxFileBytes = 1 << 20;

    // The per-user file of the application.
    SettingsPreferencesStore();
    static QString userFilePath();
    // An INI file of the caller's choice.
    explicit SettingsPreferencesStore(const QString& filePath);
    // Waits for the changes made so far to be written.
    ~SettingsPreferencesStore() override;
    SettingsPreferencesStore(const SettingsPreferencesStore&) = delete;
    SettingsPreferencesStore& operator=(const SettingsPreferencesStore&) = delete;

    bool contains(const std::string& key) const override;
    std::optional<int64_t> integer(const std::string& key) const override;
    std::optional<double> real(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::string> string(const std::string& key) const override;

    void setInteger(const std::string& key, int64_t value) override;
    void setReal(const std::string& key, double value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;

    QString fileName() const { return path_; }
    // Waits until every change made so far is written, or refused.
    void sync();
    // Where problems are told besides stderr, one line each: what was said
    // before at once, later ones from the writing thread.
    void reportTo(std::function<void(const QString&)> reporter);

private:
    QVariant value(const std::string& key) const;
    void write(const std::string& key, const QVariant& value);
    void writeChanges();                // the writing thread
    void save(const QVariantMap& changes);  // the writing thread
    void say(const QString& line);      // any thread

    const QString path_;
    QVariantMap values_;  // the owner's thread only
    // Nothing goes to the file: it was refused when the store was made, or since.
    bool refused_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    QVariantMap pending_;
    uint64_t changes_ = 0;  // given to the writer, and of those written or refused
    uint64_t done_ = 0;
    bool stopping_ = false;
    bool writeFailureSaid_ = false;
    std::vector<QString> said_;
    std::function<void(const QString&)> reporter_;
    std::thread writer_;
};
