#pragma once
// Paths keep their bytes: only '/' separates folders, and a '\' is an ordinary character
// of a Linux name, so a folder from the environment is the same folder for every caller.
// Any thread.
#include <string>

namespace Platform {

// A copy of path with every '\' made '/': only for a path written the Windows way, such
// as the program of a command text (Process.h), never for a path the system handed over.
std::string WithForwardSlashes(const std::string& path);

// The path of the file that path finally names: each symbolic link is read in turn (a relative
// one against the folder that holds it), as many as the kernel follows in one path. A missing
// last part ends the walk, so a dangling link names the file it would create; a path that is
// no link is its own target. False (errno set) when the links go round or run too long.
bool FollowLinks(const std::string& path, std::string& target);

// True when path names an existing folder (symbolic links followed).
bool FolderExists(const char* path);

}  // namespace Platform
