#pragma once

// Folder trees: create with every missing parent, remove with everything inside.
// Any thread. Paths are UTF-8 with '/' separators.

#include <string>

namespace Platform {

// Removes path: a file or a symbolic link is unlinked (a link is never followed, neither
// at the top nor inside the tree), a folder is emptied depth first and removed. The walk
// goes by descriptors (openat with O_NOFOLLOW, unlinkat), so a folder swapped for a link
// while it runs is not followed either; it holds a bounded number of descriptors at any
// depth. Goes on past entries it cannot remove. The path is resolved first ("/x/..",
// links in its folders), its last part not: a link there is removed itself. Results:
//   0       everything is gone
//   ENOENT  path did not exist
//   EINVAL  refused, nothing removed: an empty path, or a folder that is (by device and
//           inode, so through any link or bind mount) the root, the user's home, an XDG
//           base folder, or a folder holding one of them
//   EBUSY   refused, nothing removed: path is a mount point
//   EXDEV   another mount inside the tree was left in place (not entered); the rest went
//   ESTALE  a folder of the tree was moved away while a deep tree was walked; the walk
//           stopped there
//   else    the errno of the first entry that could not be removed
// Where several of the last four occur, the first one met is reported.
int RemoveTree(const std::string& path);

// Creates path and every missing parent (mode 0777 less the umask). 0 when the folder
// exists afterwards; ENOTDIR or EEXIST when something that is not a folder is in the way,
// else the errno of the failed step.
int CreateFolders(const std::string& path);

}  // namespace Platform
