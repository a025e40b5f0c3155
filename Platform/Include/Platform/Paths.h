#pragma once
// Paths as the launcher's code writes them: '/' and '\' both separate folders,
// because settings files, command lines and patch folders name paths with either
// and the file system knows only '/'. Any thread.
#include <cstddef>
#include <string>

namespace Platform {

// Makes every '\' of the first length bytes of text a '/', in place.
void ToForwardSlashes(char* text, size_t length);
void ToForwardSlashes(std::string& text);
// A copy of path (null: empty) with every '\' made '/'.
std::string WithForwardSlashes(const char* path);

// True when path names an existing folder (symbolic links followed).
bool FolderExists(const char* path);

}  // namespace Platform
