#pragma once

// Folder trees: create with every missing parent, remove with everything inside.
// Any thread. Paths are UTF-8 with '/' separators.

#include <string>

namespace Platform {

// Removes path: a file or a symbolic link is unlinked (a link is never followed, neither
// at the top nor inside the tree), a folder is emptied depth first and removed. Goes on
// past entries it cannot remove. 0 when everything is gone, else the errno of the first
// failure (ENOENT when path did not exist). The path is resolved first ("/x/..", links
// in its folders); an empty path, and one that resolves to the root, the user's home,
// an XDG base folder or a folder holding one of them, are refused with EINVAL.
int RemoveTree(const std::string& path);

// Creates path and every missing parent (mode 0777 less the umask). 0 when the folder
// exists afterwards; ENOTDIR or EEXIST when something that is not a folder is in the way,
// else the errno of the failed step.
int CreateFolders(const std::string& path);

}  // namespace Platform
