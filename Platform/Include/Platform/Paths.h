#pragma once
// Paths keep their bytes: only '/' separates folders, and a '\' is an ordinary character
// of a Linux name, so a folder from the environment is the same folder for every caller.
// Any thread.
#include <string>

#include <sys/types.h>

namespace Platform {

// A file system entry that another user controls, and who that is.
struct ForeignEntry {
    std::string Path;
    uid_t Owner = 0;
    // True: the entry belongs to Owner. False: Owner's folder, but other users may change
    // what it holds.
    bool OwnedByOther = false;
};

// Whether what a user owns may lead this process's writes: this process's effective user
// and root only.
bool IsTrustedOwner(uid_t owner);

// The user's name in the user database, else the number.
std::string UserName(uid_t user);

// A copy of path with every '\' made '/': only for a path written the Windows way, such
// as the program of a command text (Process.h), never for a path the system handed over.
std::string WithForwardSlashes(const std::string& path);

// The path of the file that path finally names: each symbolic link is read in turn (a relative
// one against the folder that holds it), as many as the kernel follows in one path. A missing
// last part ends the walk, so a dangling link names the file it would create; a path that is
// no link is its own target. False (errno set) when the links go round or run too long, and
// (EPERM) at a link that another user owns, which foreign then names when given: such a
// link could lead this process's writes anywhere that user chose.
bool FollowLinks(const std::string& path, std::string& target, ForeignEntry* foreign = nullptr);

// open(2) of path with flags that write (O_CREAT, O_TRUNC and the like; O_CLOEXEC is added),
// following a symbolic link at the end only where this process's user or root owns it, as the
// kernel's protected_symlinks rule does in shared folders; each link is read from the very
// entry whose owner was checked. -1 with errno set otherwise, EPERM at another user's link,
// which foreign then names.
int OpenFollowingOwnLinks(const std::string& path, int flags, mode_t mode, ForeignEntry& foreign);

// The first folder on the way to path, from '/' down and also along the real path that its
// links lead to, that another user owns (or a link of theirs on the way); else the first
// that others may change: writable for all, or for a group other than this process's and
// root's (a folder with the sticky bit excepted). Another user could put links there that
// lead this process's files elsewhere. The missing end of path is not looked at: this process
// creates it. False when there is none.
bool FindForeignFolder(const std::string& path, ForeignEntry& found);

// True when path names an existing folder (symbolic links followed).
bool FolderExists(const char* path);

}  // namespace Platform
