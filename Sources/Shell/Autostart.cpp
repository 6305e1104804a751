/*
 * Switches start at login on and off by creating or deleting one desktop entry below the
 * configuration folder. The file's existence is the only state, so nothing has to be kept in step
 * with it. When enabling, the program path is escaped for the Exec key, placed in the entry's text
 * and written out. Failures come back as sentences for the user, and an empty string means
 * success.
 */
#include "Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace Autostart {

namespace {

// Never under the root folder's /.config, which no login reads.
const QString kNoHome = QStringLiteral("The home folder is unknown: HOME is not set and the user database names none.");

}  // namespace

QString entryPath(const QString& configHome) {
    return QDir(configHome).filePath(QStringLiteral("autostart/kelvane-midi.desktop"));
}

QString execArgument(const QString& program) {
    // Desktop entries split Exec like a shell would, and expand % codes.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=");
    QString escaped = program;
    // Doubled before the quoting test: '%' is not in the reserved set, so /opt/50% becomes
    // /opt/50%% and stays unquoted.
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    bool quote = false;
    for (const QChar c : escaped)
        quote = quote || reserved.contains(c);
    if (!quote)
        return escaped;
    // Two layers of escaping, in this order: /opt/a$b first becomes /opt/a\$b, then /opt/a\\$b
    // inside the quotes. A backslash in the path ends up as four.
    QString quoted;
    for (const QChar c : escaped) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The entry's string type escapes backslashes once more.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString entryText(const QString& executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Kelvane MIDI\n"
                          "Comment=Virtual MIDI output drawn as TRS MIDI on the headphone jack\n"
                          "Exec=%1 --hidden\n"
                          "Icon=kelvane-midi\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execArgument(executable));
}

bool enabled(const QString& configHome) {
    return !configHome.isEmpty() && QFileInfo::exists(entryPath(configHome));
}

QString enable(const QString& configHome, const QString& executable) {
    if (configHome.isEmpty())
        return kNoHome;
    const QString path = entryPath(configHome);
    if (!QDir().mkpath(QFileInfo(path).path()))
        return QStringLiteral("Could not create %1.").arg(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and replaces the entry only at commit, so a failed
    // write leaves an earlier entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entryText(executable).toUtf8()) < 0 || !file.commit())
        return QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
    return {};
}

QString disable(const QString& configHome) {
    if (configHome.isEmpty())
        return {};
    QFile file(entryPath(configHome));
    // An entry that is already gone counts as success.
    if (file.exists() && !file.remove())
        return QStringLiteral("Could not remove %1: %2").arg(file.fileName(), file.errorString());
    return {};
}

}  // namespace Autostart
