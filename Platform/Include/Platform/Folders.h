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

}  // namespace Platform
