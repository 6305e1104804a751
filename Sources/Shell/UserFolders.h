// The user's folders by the XDG rules, without trusting the environment to
// hold them: a login manager or a service may start the application without
// HOME, or with it empty.
#pragma once

#include <QString>

namespace UserFolders {

// $XDG_CONFIG_HOME when it is an absolute path, else .config in the home
// folder: HOME when it is an absolute path other than the root, else the
// user database's. Empty when neither names a home.
QString config();

}  // namespace UserFolders
