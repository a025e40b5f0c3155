#pragma once
// Paths keep their bytes: only '/' separates folders, and a '\' is an ordinary character
// of a Linux name, so a folder from the environment is the same folder for every caller.
// Any thread.
#include <string>

namespace Platform {

// A copy of path with every '\' made '/': only for a path written the Windows way, such
// as the program of a command text (Process.h), never for a path the system handed over.
std::string WithForwardSlashes(const std::string& path);

// True when path names an existing folder (symbolic links followed).
bool FolderExists(const char* path);

}  // namespace Platform
