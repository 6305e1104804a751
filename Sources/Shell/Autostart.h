// "Open at login": the XDG autostart entry the application writes and removes.
#pragma once

#include <QString>

namespace Autostart {

// <configHome>/autostart/kelvane-midi.desktop; configHome is $XDG_CONFIG_HOME
// or ~/.config, empty when the user has no known home (then there is no entry).
QString entryPath(const QString& configHome);
// The entry that starts `executable` to its tray icon at login.
QString entryText(const QString& executable);
// The program path as one argument of an Exec key, quoted where it needs to be.
QString execArgument(const QString& program);

bool enabled(const QString& configHome);
// Both return an error in words, or an empty string.
QString enable(const QString& configHome, const QString& executable);
QString disable(const QString& configHome);

}  // namespace Autostart
