#include "SettingsPreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <pwd.h>
#include <unistd.h>

// Values come back from the file as text, whatever type they were written
// with, and a hand-edited file may hold anything: every read parses strictly
// and answers nothing for what does not parse as the asked type.

namespace {

QString key(const std::string& k) {
    return QString::fromStdString(k);
}

std::optional<double> parseReal(const QString& text) {
    const QByteArray bytes = text.trimmed().toUtf8();
    if (bytes.isEmpty())
        return std::nullopt;
    double d = 0.0;
    const auto [end, ec] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), d);
    if (ec != std::errc() || end != bytes.constData() + bytes.size())
        return std::nullopt;
    return d;
}

std::optional<int64_t> truncated(double d) {
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
        return std::nullopt;
    return static_cast<int64_t>(d);
}

std::optional<int64_t> parseInteger(const QString& text) {
    const QByteArray bytes = text.trimmed().toUtf8();
    int64_t i = 0;
    const auto [end, ec] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), i);
    if (!bytes.isEmpty() && ec == std::errc() && end == bytes.constData() + bytes.size())
        return i;
    // "5.0" as written by a real, read as an integer like a typed read would.
    const auto real = parseReal(text);
    return real ? truncated(*real) : std::nullopt;
}

bool isIntegral(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

bool isFloating(const QVariant& v) {
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

}  // namespace

QString SettingsPreferencesStore::userFilePath() {
    // The XDG rules: $XDG_CONFIG_HOME, else ~/.config, the home folder from
    // HOME or else from the user database. Without any home the settings stay
    // in memory (a path that cannot be written) rather than land in /.config.
    QString folder = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!QDir::isAbsolutePath(folder)) {
        QString home = qEnvironmentVariable("HOME");
        if (!QDir::isAbsolutePath(home) || QDir(home).isRoot()) {
            const passwd* user = getpwuid(getuid());
            home = user != nullptr && user->pw_dir != nullptr ? QFile::decodeName(user->pw_dir) : QString();
        }
        folder = QDir::isAbsolutePath(home) && !QDir(home).isRoot() ? QDir(home).filePath(QStringLiteral(".config"))
                                                                     : QStringLiteral("/dev/null");
    }
    return QDir(folder).filePath(QStringLiteral("Kelvane/Kelvane MIDI.conf"));
}

SettingsPreferencesStore::SettingsPreferencesStore() : SettingsPreferencesStore(userFilePath()) {}

SettingsPreferencesStore::SettingsPreferencesStore(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

QVariant SettingsPreferencesStore::value(const std::string& k) const {
    return settings_->value(key(k));
}

bool SettingsPreferencesStore::contains(const std::string& k) const {
    return settings_->contains(key(k));
}

std::optional<int64_t> SettingsPreferencesStore::integer(const std::string& k) const {
    const QVariant v = value(k);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? 1 : 0;
    if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong) {
        const qulonglong u = v.toULongLong();
        return u <= static_cast<qulonglong>(INT64_MAX) ? std::optional<int64_t>(static_cast<int64_t>(u)) : std::nullopt;
    }
    if (isIntegral(v))
        return v.toLongLong();
    if (isFloating(v))
        return truncated(v.toDouble());
    if (v.typeId() == QMetaType::QString)
        return parseInteger(v.toString());
    return std::nullopt;
}

std::optional<double> SettingsPreferencesStore::real(const std::string& k) const {
    const QVariant v = value(k);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? 1.0 : 0.0;
    if (isIntegral(v) || isFloating(v) || v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong)
        return v.toDouble();
    if (v.typeId() == QMetaType::QString)
        return parseReal(v.toString());
    return std::nullopt;
}

std::optional<bool> SettingsPreferencesStore::boolean(const std::string& k) const {
    const QVariant v = value(k);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (isIntegral(v) || v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong)
        return v.toLongLong() != 0;
    if (isFloating(v)) {
        const double d = v.toDouble();
        return std::isnan(d) ? std::nullopt : std::optional<bool>(d != 0.0);
    }
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1"))
            return true;
        if (s == QLatin1String("false") || s == QLatin1String("0"))
            return false;
    }
    return std::nullopt;
}

std::optional<std::string> SettingsPreferencesStore::string(const std::string& k) const {
    const QVariant v = value(k);
    if (v.typeId() == QMetaType::QString)
        return v.toString().toStdString();
    // An unquoted value with commas reads as a list; it was one text.
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QStringLiteral(", ")).toStdString();
    return std::nullopt;
}

void SettingsPreferencesStore::write(const std::string& k, const QVariant& v) {
    settings_->setValue(key(k), v);
    settings_->sync();
    if (settings_->status() == QSettings::AccessError && !writeFailureSaid_) {
        writeFailureSaid_ = true;
        qWarning("Kelvane MIDI: settings cannot be saved to %s; changes last until the application ends.",
                 qPrintable(settings_->fileName()));
    }
}

void SettingsPreferencesStore::setInteger(const std::string& k, int64_t value) {
    write(k, QVariant::fromValue<qlonglong>(value));
}

void SettingsPreferencesStore::setReal(const std::string& k, double value) {
    write(k, value);
}

void SettingsPreferencesStore::setBoolean(const std::string& k, bool value) {
    write(k, value);
}

void SettingsPreferencesStore::setString(const std::string& k, const std::string& value) {
    write(k, QString::fromStdString(value));
}
