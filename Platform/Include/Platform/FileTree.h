#pragma once

// Folder trees: create with every missing parent, remove with everything inside.
// Any thread. Paths are UTF-8 with '/' separators.

#include <string>

#include <sys/types.h>

namespace Platform {

// Removes path: a file or a symbolic link is unlinked (a link is never followed, neither
// at the top nor inside the tree), a folder is emptied depth first and removed. The walk
// goes by descriptors (openat with O_NOFOLLOW, unlinkat), so a folder swapped for a link
// while it runs is not followed either; it holds a bounded number of descriptors at any
// depth. Goes on past entries it cannot remove; a folder it may not read goes when it is
// empty, as with rm -rf. The path is resolved first ("/x/..", links in its folders), its
// last part not: a link there is removed itself. Mounts are told apart by mount id (from
// statx, or on kernels before 5.8 from a file handle or the descriptor's fdinfo), so a bind
// mount of the same file system is never entered. Results:
//   0       everything is gone
//   ENOENT  path did not exist
//   EINVAL  refused, nothing removed: an empty path, or a folder that is (by device and
//           inode, so through any link or bind mount) the root, the user's home, an XDG
//           base folder, or a folder holding one of them
//   EBUSY   refused, nothing removed: path is a mount point
//   EXDEV   a mount was left in place (not entered) with what is on it; the rest went.
//           Once anything was removed, a mount met on the way (also path itself, when
//           something was mounted on it while the walk ran) is reported so, never as EBUSY
//   ESTALE  a folder of the tree was moved away while a deep tree was walked; the walk
//           stopped there
//   else    the errno of the first entry that could not be removed
// Where several of the last four occur, the first one met is reported.
int RemoveTree(const std::string& path);

// Where RemoveTree learns which mount an object lies on, tried in this order. Tests force
// an older kernel's ways on a newer one by naming the first one to try; None leaves only
// device numbers and the kernel's refusal to remove a mount point. Any thread, but not
// while a RemoveTree runs.
enum class MountIdSource { Statx, FileHandle, FdInfo, None };
void SetMountIdSourceForTests(MountIdSource first);

// The mode this program makes its folders with: a default access list of the folder above
// overrides the umask, so the mode itself must keep others' write out.
constexpr mode_t OwnFolderMode = 0755;

// Creates path and every missing parent with OwnFolderMode, which the umask or a default access
// list of the folder above narrows. 0 when the folder exists afterwards; ENOTDIR or EEXIST when
// something that is not a folder is in the way, else the errno of the failed step.
int CreateFolders(const std::string& path);

// Takes group and world write away from path and, when it is a folder, from everything below it,
// so that whatever a default access list or the modes a tool was given left to others, nobody but
// the owner and root may change it (where an access list has a mask, the mask loses write, and
// every named entry with it). Folders are changed before what they hold. Links are neither
// followed nor changed, and no other mount is entered. 0, or the errno of the first entry that
// could not be changed; the walk goes on past it.
int TakeOthersWriteAway(const std::string& path);

}  // namespace Platform
