/*
 * Keeps the preferences in a map in memory, filled once from an INI file, and saves changes from a
 * thread of its own so that setters never wait for the disk. A setter updates the map, then queues
 * the change and wakes the writer, which saves whatever has gathered as one batch. The mutex
 * covers the queue, the change counters, the stop flag and the reported lines, but not the map, so
 * getters and setters belong on one thread. Trouble with the file is reported as text, and the
 * values in memory go on working.
 */
#include "SettingsPreferencesStore.h"

#include "FileKind.h"
#include "UserFolders.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <sys/stat.h>

#include <charconv>
#include <cmath>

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
    // The whole text must be consumed: "1.5x" stops at the x and gives nothing.
    if (ec != std::errc() || end != bytes.constData() + bytes.size())
        return std::nullopt;
    return d;
}

std::optional<int64_t> truncated(double d) {
    // Casting a double outside the target's range is undefined, so it is refused first. The bound
    // is 2^63, one more than INT64_MAX and hence excluded, while -2^63 itself fits. The cast drops
    // the fraction: 5.9 gives 5 and -5.9 gives -5.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
        return std::nullopt;
    return static_cast<int64_t>(d);
}

std::optional<int64_t> parseInteger(const QString& text) {
    // Read as an integer first because a double is exact only up to 2^53: 9007199254740993 would
    // come back as 9007199254740992.
    const QByteArray bytes = text.trimmed().toUtf8();
    int64_t i = 0;
    const auto [end, ec] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), i);
    if (!bytes.isEmpty() && ec == std::errc() && end == bytes.constData() + bytes.size())
        return i;
    // "5.0" as written by a real, read as an integer like a typed read would.
    const auto real = parseReal(text);
    return real ? truncated(*real) : std::nullopt;
}

// The unsigned 64-bit types are left out since they can exceed int64_t; callers handle them
// separately.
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

// Why the settings cannot be kept at `path`, or nothing: a file small enough,
// or nothing there yet. Only stat: a FIFO or a device is never opened.
std::optional<QString> refusal(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // stat follows a symbolic link, so the target is what gets judged; the lstat below only serves
    // the wording of the message.
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return std::nullopt;  // not there yet, or unreachable, which writing says
    struct stat link {};
    const bool linked = ::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode);
    const QString through = linked ? QStringLiteral(" (through a symbolic link)") : QString();
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("%1 is %2%3, not a file").arg(path, QString::fromLatin1(fileKind(info.st_mode)), through);
    if (info.st_size > SettingsPreferencesStore::kMaxFileBytes) {
        return QStringLiteral("%1%2 holds %3 MB, more than settings ever take (at most %4 MiB are read)")
            .arg(path, through)
            .arg(static_cast<double>(info.st_size) / 1e6, 0, 'f', 1)
            .arg(SettingsPreferencesStore::kMaxFileBytes >> 20);
    }
    return std::nullopt;
}

}  // namespace

QString SettingsPreferencesStore::userFilePath() {
    // Without any home the settings stay in memory (a path that cannot be
    // written) rather than land in /.config.
    const QString folder = UserFolders::config();
    return QDir(folder.isEmpty() ? QStringLiteral("/dev/null") : folder)
        .filePath(QStringLiteral("Kelvane/Kelvane MIDI.conf"));
}

SettingsPreferencesStore::SettingsPreferencesStore() : SettingsPreferencesStore(userFilePath()) {}

SettingsPreferencesStore::SettingsPreferencesStore(const QString& filePath) : path_(filePath) {
    if (const auto why = refusal(path_)) {
        refused_ = true;
        say(QStringLiteral("Settings were not read: %1. They start from their defaults and are not saved there.")
                .arg(*why));
    } else {
        const QSettings file(path_, QSettings::IniFormat);
        for (const QString& key : file.allKeys())
            values_.insert(key, file.value(key));
    }
    // Started last, once the file is loaded and refused_ is settled. From here on only the writer
    // touches refused_, which is why it needs no lock.
    writer_ = std::thread([this] { writeChanges(); });
}

SettingsPreferencesStore::~SettingsPreferencesStore() {
    {
        // Set under the mutex so that the writer cannot miss it between testing its condition and
        // falling asleep. The join then lasts until the changes still queued have been handled.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

// Waits for the changes made before the call, not for later ones: with changes_ at 7 and done_ at
// 5 it returns once done_ reaches 7, even if an eighth has come in. A batch that could not be
// saved counts as done too, so a refused file does not block it.
void SettingsPreferencesStore::sync() {
    std::unique_lock lock(mutex_);
    const uint64_t wanted = changes_;
    written_.wait(lock, [&] { return done_ >= wanted; });
}

void SettingsPreferencesStore::reportTo(std::function<void(const QString&)> reporter) {
    std::vector<QString> before;
    {
        // Swapping the reporter and copying the earlier lines under one lock, as say() does with
        // its own pair, gives the new reporter each line exactly once. A line said meanwhile may
        // arrive ahead of the older ones.
        const std::lock_guard lock(mutex_);
        reporter_ = std::move(reporter);
        before = said_;
    }
    for (const QString& line : before)
        reporter_(line);
}

void SettingsPreferencesStore::say(const QString& line) {
    qWarning("Kelvane MIDI: %s", qPrintable(line));
    std::function<void(const QString&)> reporter;
    {
        const std::lock_guard lock(mutex_);
        said_.push_back(line);
        // Copied so that the call happens without the mutex: a reporter that sets a preference
        // would otherwise deadlock. It may run on the writer thread.
        reporter = reporter_;
    }
    if (reporter)
        reporter(line);
}

void SettingsPreferencesStore::writeChanges() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.isEmpty(); });
        // Awake with nothing queued means stopping. Changes still pending at that moment are saved
        // first, and the next round ends the thread.
        if (pending_.isEmpty())
            return;
        // Takes the whole batch; a key set several times since the last round is in it once, with
        // its latest value.
        const QVariantMap changes = std::exchange(pending_, {});
        const uint64_t upTo = changes_;
        // Unlocked during the disk work so that write() can go on queueing.
        lock.unlock();
        save(changes);
        lock.lock();
        // The number taken with the batch, not the current changes_: if change 4 arrives while 1
        // to 3 are being saved, done_ becomes 3 and the next round takes the fourth.
        done_ = upTo;
        written_.notify_all();
    }
}

void SettingsPreferencesStore::save(const QVariantMap& changes) {
    if (refused_)
        return;
    // Checked again before every write: the file may have become something else.
    if (const auto why = refusal(path_)) {
        refused_ = true;
        say(QStringLiteral("Settings are not saved: %1. Changes last until the application ends.").arg(*why));
        return;
    }
    // Bounded: QSettings reads the file again before it writes, and it was
    // just seen to be small.
    QSettings file(path_, QSettings::IniFormat);
    // Only the changed keys are set; the others keep what the file holds.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        file.setValue(it.key(), it.value());
    // Forces the write now, so that status() tells how it went. The failure is said once, though
    // later changes are still tried.
    file.sync();
    if (file.status() == QSettings::AccessError && !writeFailureSaid_) {
        writeFailureSaid_ = true;
        say(QStringLiteral("Settings cannot be saved to %1; changes last until the application ends.").arg(path_));
    }
}

QVariant SettingsPreferencesStore::value(const std::string& k) const {
    return values_.value(key(k));
}

bool SettingsPreferencesStore::contains(const std::string& k) const {
    return values_.contains(key(k));
}

std::optional<int64_t> SettingsPreferencesStore::integer(const std::string& k) const {
    const QVariant v = value(k);
    // Values set during this run keep their type, while those loaded from the file are usually
    // text, hence a branch for each.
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
        // NaN is neither true nor false, so it gives no answer.
        return std::isnan(d) ? std::nullopt : std::optional<bool>(d != 0.0);
    }
    if (v.typeId() == QMetaType::QString) {
        // Text is stricter than numbers: " TRUE " is true, but "2" or "yes" gives nothing.
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1"))
            return true;
        if (s == QLatin1String("false") || s == QLatin1String("0"))
            return false;
    }
    return std::nullopt;
}

// Joining restores the text only up to its spacing: a,b in the file comes back as "a, b". Numbers
// and booleans set in this run are not converted.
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
    // Visible to the getters at once, whether or not the file can be saved.
    values_.insert(key(k), v);
    {
        const std::lock_guard lock(mutex_);
        pending_.insert(key(k), v);
        // Counted under the same lock as the insertion, so a number seen by sync() covers every
        // change queued up to it.
        ++changes_;
    }
    wake_.notify_one();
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
