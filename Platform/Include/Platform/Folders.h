#pragma once

// The user's folders, after the XDG base-directory and user-dirs conventions. Every
// result is an absolute path that ends in '/', or empty when the home folder is unknown.
// Any thread; each call reads the environment anew.

#include <string>

namespace Platform {

// $HOME when absolute, else the home folder of the password database.
std::string HomeFolder();

// Where per-user application data lives: $XDG_DATA_HOME when it is absolute, else
// ~/.local/share.
std::string LocalAppDataFolder();

// The desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs ($XDG_CONFIG_HOME when absolute,
// else ~/.config), else ~/Desktop.
std::string DesktopFolder();

// The first of the folders where programs keep a user's files that this process's user does not
// own: the home folder (which must exist), the XDG config, cache, data and state folders (their
// defaults below the home folder included) and $XDG_RUNTIME_DIR when set; one that does not exist
// yet by the nearest folder above it that does. Empty when all are this user's own, as they are
// unless the environment names another user's (root with a user's HOME, say): a program started
// then would write there as this user.
std::string ForeignUserFolder();

}  // namespace Platform
