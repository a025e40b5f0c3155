#include "Platform/Paths.h"

#include "Platform/Descriptor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

std::string WithForwardSlashes(const std::string& path)
{
    std::string converted = path;
    for (char& c : converted)
        if (c == '\\') c = '/';
    return converted;
}

namespace {

// Links followed before the walk gives up, as many as the kernel follows in one path.
constexpr int MaxLinkHops = 40;
// The room for a password entry when the system names none.
constexpr size_t FallbackPasswdBufferSize = 16384;

}  // namespace

bool IsTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

std::string UserName(uid_t user)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : FallbackPasswdBufferSize);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return found->pw_name;
    return std::to_string(user);
}

namespace {

// Reads the link at path, its owner taken from the same entry, so that a link swapped in
// between cannot pass with another's owner. NotLink when path is no link (or is missing).
enum class LinkRead { Read, NotLink, Failed };

LinkRead ReadOwnedLink(const std::string& path, std::string& next, uid_t& owner)
{
    Descriptor link(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!link.Valid()) return errno == ENOENT || errno == ENOTDIR ? LinkRead::NotLink : LinkRead::Failed;
    if (fstat(link.Get(), &info) != 0) return LinkRead::Failed;
    if (!S_ISLNK(info.st_mode)) return LinkRead::NotLink;
    owner = info.st_uid;
    char text[PATH_MAX];
    ssize_t n = readlinkat(link.Get(), "", text, sizeof text);
    if (n < 0) return LinkRead::Failed;
    if (n == 0 || static_cast<size_t>(n) == sizeof text) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return LinkRead::Failed;
    }
    next.assign(text, static_cast<size_t>(n));
    // A relative link counts from the folder that holds it.
    size_t slash = path.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    return LinkRead::Read;
}

bool RefuseLink(const std::string& path, uid_t owner, ForeignEntry* foreign)
{
    if (foreign) *foreign = {path, owner, true};
    errno = EPERM;
    return false;
}

// Writable by users whom this process does not trust with its files' way.
bool OthersMayChange(const struct stat& info)
{
    if (info.st_mode & S_ISVTX) return false;
    if (info.st_mode & S_IWOTH) return true;
    return (info.st_mode & S_IWGRP) && info.st_gid != 0 && info.st_gid != getegid();
}

// Looks at the folders of path from '/' down to the first one missing, following links on the
// way (by the kernel) once their owners are checked: the first entry that another user owns
// goes into owned, which ends the walk, the first folder that others may change into open,
// and the last folder that exists into real.
void ExamineTheWay(const std::string& path, ForeignEntry& owned, ForeignEntry& open, std::string& real)
{
    real = "/";
    size_t end = 0;
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        std::string part = path.substr(0, end);
        if (part.empty() || part.back() == '/') continue;
        struct stat info;
        if (lstat(part.c_str(), &info) != 0) return;
        if (S_ISLNK(info.st_mode)) {
            if (!IsTrustedOwner(info.st_uid)) {
                owned = {part, info.st_uid, true};
                return;
            }
            if (stat(part.c_str(), &info) != 0) return;
        }
        if (!S_ISDIR(info.st_mode)) return;
        if (!IsTrustedOwner(info.st_uid)) {
            owned = {part, info.st_uid, true};
            return;
        }
        if (open.Path.empty() && OthersMayChange(info)) open = {part, info.st_uid, false};
        real = part;
    }
}

}  // namespace

bool FollowLinks(const std::string& path, std::string& target, ForeignEntry* foreign)
{
    target = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        std::string next;
        uid_t owner = 0;
        switch (ReadOwnedLink(target, next, owner)) {
        // Not a link, or nothing there yet: this is the file. Any other trouble shows when
        // the file is used.
        case LinkRead::NotLink: return true;
        case LinkRead::Failed: return errno != ENAMETOOLONG;
        case LinkRead::Read: break;
        }
        if (!IsTrustedOwner(owner)) return RefuseLink(target, owner, foreign);
        target = std::move(next);
    }
    errno = ELOOP;
    return false;
}

int OpenFollowingOwnLinks(const std::string& path, int flags, mode_t mode, ForeignEntry& foreign)
{
    std::string target = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        int fd = open(target.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        // ELOOP from O_NOFOLLOW: the last part is a link.
        if (fd >= 0 || errno != ELOOP) return fd;
        std::string next;
        uid_t owner = 0;
        LinkRead read = ReadOwnedLink(target, next, owner);
        // Swapped for a file or removed since the open: open again.
        if (read == LinkRead::NotLink) continue;
        if (read == LinkRead::Failed) return -1;
        if (!IsTrustedOwner(owner)) {
            RefuseLink(target, owner, &foreign);
            return -1;
        }
        target = std::move(next);
    }
    errno = ELOOP;
    return -1;
}

bool FindForeignFolder(const std::string& path, ForeignEntry& found)
{
    ForeignEntry owned, open;
    std::string existing;
    ExamineTheWay(path, owned, open, existing);
    // The folders that the links on the way lead to, and theirs.
    if (owned.Path.empty()) {
        std::unique_ptr<char, void (*)(void*)> real(realpath(existing.c_str(), nullptr), free);
        if (real) ExamineTheWay(real.get(), owned, open, existing);
    }
    // Its owner's name is the more useful one: running as that user is the way out.
    found = owned.Path.empty() ? open : owned;
    return !found.Path.empty();
}

bool FolderExists(const char* path)
{
    struct stat info;
    return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace Platform
