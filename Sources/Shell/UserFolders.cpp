/*
 * Finds the user's configuration folder by trying XDG_CONFIG_HOME, then HOME, then the password
 * database.
 */
#include "UserFolders.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

namespace UserFolders {

QString config() {
    const QString folder = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (QDir::isAbsolutePath(folder))
        return folder;
    QString home = qEnvironmentVariable("HOME");
    // A HOME of "/" counts as missing; the database's answer has to pass the same test below.
    if (!QDir::isAbsolutePath(home) || QDir(home).isRoot()) {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr && user->pw_dir != nullptr ? QFile::decodeName(user->pw_dir) : QString();
    }
    if (!QDir::isAbsolutePath(home) || QDir(home).isRoot())
        return {};
    return QDir(home).filePath(QStringLiteral(".config"));
}

}  // namespace UserFolders
