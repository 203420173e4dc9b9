// The user's folders as the desktop knows them.
#pragma once

#include <string>

namespace zent::pal {

// The user's home folder: $HOME, else the password database's entry; empty when neither is known.
std::string homeFolder();

// The user's settings folder, without a trailing slash: $XDG_CONFIG_HOME when it is absolute, else
// the home folder + "/.config". Read at each call; never created here. Empty when no home is known.
std::string configFolder();

// The user's Documents folder, absolute and without a trailing slash: XDG_DOCUMENTS_DIR from the
// user-dirs file, else $HOME/Documents, else the password database's home + "/Documents".
// Read at each call; the folder is never created here. Empty when no home folder is known.
std::string documentsFolder();

}  // namespace zent::pal
