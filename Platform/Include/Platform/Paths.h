#pragma once
// Paths keep their bytes: only '/' separates folders, and a '\' is an ordinary character
// of a Linux name, so a folder from the environment is the same folder for every caller.
// Any thread.
#include <string>
#include <vector>

#include <sys/types.h>

namespace Platform {

// How a user other than this process's user and root may change an entry.
enum class ForeignControl {
    Owner,     // the entry (a folder or a link) belongs to that user, Owner
    Everyone,  // the folder's mode lets every user change what it holds
    Group,     // the folder's own group, Id, which other users are in, may (its mode or access list)
    AclUser,   // an access list entry lets the user Id change what the folder holds
    AclGroup,  // an access list entry lets the group Id, which other users are in, do so
    Mount,     // the folder is a file system that the user Id mounted, who decides what it holds
};

// A file system entry that another user controls, and how.
struct ForeignEntry {
    std::string Path;
    // The entry's owner.
    uid_t Owner = 0;
    ForeignControl How = ForeignControl::Owner;
    // The user or group of How, where it names one.
    unsigned Id = 0;
    bool IsLink = false;
    // Owner (or the group Id) is the kernel's overflow id, and without /proc this process cannot
    // tell whether it runs in a user namespace, where that id stands for users it does not map.
    // For a Mount: a FUSE file system, and without /proc nobody can tell who mounted it.
    bool NamespaceUnknown = false;
    // A Mount of a user whom this process's user namespace does not map: Id is that user's id
    // outside it.
    bool OutsideNamespace = false;
    // Where a link among the checked folder's own entries leads (LinkTarget) lies in Path, which
    // others may add to: the link (Link) is named, as the folder beside its target is written in.
    std::string Link {};
    std::string LinkTarget {};
    // The folder whose tree this was found in, below the checked folder or where one of its
    // links leads; empty for an entry on a way.
    std::string Tree {};
};

// The owner that FindForeignEntries gives a Mount whose user nobody can tell.
inline constexpr uid_t UnknownMounter = static_cast<uid_t>(-1);

// The kernel's overflow user id (65534 unless the system says otherwise): the owner that a user
// namespace shows for the users it does not map, and a network file system for users it
// cannot map.
uid_t OverflowUserId();

// Whether /proc tells which ids this process's user namespace maps.
bool UserNamespaceKnown();

// A short English text of who controls entry, for the log: "the link X of the user Y", "the
// folder X, which every user may change" and the like.
std::string DescribeForeign(const ForeignEntry& entry);

// The user's name in the user database, else the number.
std::string UserName(uid_t user);

// A copy of path with every '\' made '/': only for a path written the Windows way, such
// as the program of a command text (Process.h), never for a path the system handed over.
std::string WithForwardSlashes(const std::string& path);

// A link may lead this process's writes where nobody but this process's user and root can
// change it or what it leads through: it lies in a folder that only they may change (or is
// theirs), and every folder on the way it names is one that only they may change
// (FindForeignFolder's rule).

// The path of the file that path finally names: each symbolic link is read in turn (a relative
// one against the folder that holds it), as many as the kernel follows in one path. A missing
// last part ends the walk, so a dangling link names the file it would create; a path that is
// no link is its own target. False (errno set) when the links go round or run too long, and
// (EPERM) at a link that may not lead this process's writes, with foreign then naming what
// another user controls, when given.
bool FollowLinks(const std::string& path, std::string& target, ForeignEntry* foreign = nullptr);

// open(2) of path with flags that write (O_CREAT, O_TRUNC and the like; O_CLOEXEC is added),
// following a symbolic link at the end only where it may lead this process's writes; each link
// is read from the very entry whose owner was checked. -1 with errno set otherwise, EPERM at a
// link that may not lead them, with foreign naming what another user controls.
int OpenFollowingOwnLinks(const std::string& path, int flags, mode_t mode, ForeignEntry& foreign);

// Everything that another user controls on the way to path or below it, each entry once, in the
// order found from '/' down. The rule is the kernel's: a folder is safe when only this
// process's user and root can change what it holds.
// Every folder from '/' down is looked at, each symbolic link followed part by part (a relative
// one from the folder that holds it) along the way it names: its owner, its mode, every entry of
// its access list, and for a group whether any other user is in it (a member, or with it as
// their primary group). A link is as safe as the folder that holds it; in a folder with the
// sticky bit, entries of this user's or root's are safe as well. A file system that another
// user mounted (FUSE, as the kernel's mount table names its user) is theirs, whatever owners it
// shows. Inside a user namespace the overflow id that stands for the users and groups it does
// not map counts as nobody who could act there. The missing end of path is not looked at: this
// process creates it. Where path exists, the folder that holds it, every folder and link below
// it and what the links among its own entries lead to (and the folder beside those) are looked
// at too, as this process writes there. A way stops at another user's entry or mount: what lies
// behind it is theirs.
std::vector<ForeignEntry> FindForeignEntries(const std::string& path);

// FindForeignEntries' one entry to name: the first of another user's (an entry or a mount),
// else the first folder that others may change. False when there is none.
bool FindForeignFolder(const std::string& path, ForeignEntry& found);

// True when path names an existing folder (symbolic links followed).
bool FolderExists(const char* path);

}  // namespace Platform
