#include "Platform/FileTree.h"

#include "Platform/Descriptor.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Platform/Folders.h"
#include "Platform/OwnExecutable.h"

namespace Platform {

namespace {

// The walk keeps at most this many folders of the tree open; the folders above them
// are closed and reopened through ".." on the way back up, checked by identity. So the
// depth of a tree costs memory for its names, never descriptors.
constexpr size_t MaxOpenLevels = 32;

// Steps from a protected folder up to the root before the walk up gives up; no real
// folder is nested that deep.
constexpr int MaxAncestorSteps = 4096;

// Room for the fdinfo of a folder or a path descriptor: a few short fields.
constexpr size_t FdInfoRoom = 512;

using Platform::Descriptor;

// The same file-system object, whatever path or mount it is reached through.
struct Identity {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const Identity& other) const { return Device == other.Device && Inode == other.Inode; }
};

// What the walk needs to know of one object, as statx tells it without following a link
// or triggering an automount.
struct Entry {
    Identity Id;
    mode_t Mode = 0;
    bool HasMountId = false;
    uint64_t MountId = 0;
};

std::atomic<MountIdSource> FirstMountIdSource {MountIdSource::Statx};

bool MayUse(MountIdSource source)
{
    return static_cast<int>(source) >= static_cast<int>(FirstMountIdSource.load(std::memory_order_relaxed));
}

// The mount id that a file handle request reports (kernels since 2.6.39), for file systems
// that can make handles. It comes back also when the handle itself does not fit.
bool FileHandleMountId(int dirFd, const char* name, uint64_t& id)
{
    alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(room);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(dirFd, name, handle, &mountId, name[0] == '\0' ? AT_EMPTY_PATH : 0) != 0 &&
        errno != EOVERFLOW)
        return false;
    id = static_cast<uint64_t>(mountId);
    return true;
}

// The mount id in the descriptor's fdinfo (kernels since 3.15), for any file system.
bool FdInfoMountId(int dirFd, const char* name, uint64_t& id)
{
    Descriptor own;
    int fd = dirFd;
    if (name[0] != '\0') {
        // O_PATH opens neither the object nor an automount on it.
        own.Reset(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!own.Valid()) return false;
        fd = own.Get();
    }
    Descriptor info(open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!info.Valid()) return false;
    char text[FdInfoRoom];
    ssize_t n = read(info.Get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* field = strstr(text, "\nmnt_id:");
    if (field == nullptr) return false;
    char* end = nullptr;
    id = strtoull(field + strlen("\nmnt_id:"), &end, 10);
    return end != field + strlen("\nmnt_id:");
}

bool Inspect(int dirFd, const char* name, int flags, Entry& entry)
{
    struct statx info;
    if (statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MNT_ID,
            &info) != 0)
        return false;
    entry.Id.Device = makedev(info.stx_dev_major, info.stx_dev_minor);
    entry.Id.Inode = info.stx_ino;
    entry.Mode = info.stx_mode;
    entry.HasMountId = MayUse(MountIdSource::Statx) && (info.stx_mask & STATX_MNT_ID) != 0;
    entry.MountId = info.stx_mnt_id;
    // Kernels before 5.8 leave the mount id out of statx; older ways still give it.
    if (!entry.HasMountId && MayUse(MountIdSource::FileHandle))
        entry.HasMountId = FileHandleMountId(dirFd, name, entry.MountId);
    // Without /proc there is no fdinfo; the walk then asks the kernel before it enters a folder.
    if (!entry.HasMountId && MayUse(MountIdSource::FdInfo) && ProcAvailable())
        entry.HasMountId = FdInfoMountId(dirFd, name, entry.MountId);
    return true;
}

// Whether two objects lie on the same mount. The mount id tells bind mounts of one file
// system apart, which the device number cannot. Without one only a different device shows
// a mount; the walk then asks the kernel (RemovedOrEntered) before it enters a folder.
bool SameMount(const Entry& a, const Entry& b)
{
    if (a.HasMountId && b.HasMountId) return a.MountId == b.MountId;
    return a.Id.Device == b.Id.Device;
}

enum class Probe { Removed, MountPoint, Enter, Refused };

// Where no mount id is known, a folder is first removed as if it were empty: the kernel
// refuses that for a mount point (EBUSY) before it looks at the content, so a bind mount of
// the same file system is never entered. An empty folder simply goes. A folder the kernel
// will not say that much of (its parent is not writable) is not entered either: Refused,
// errno set.
Probe RemovedOrEntered(int dirFd, const char* name, const Entry& entry)
{
    if (entry.HasMountId) return Probe::Enter;
    if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Probe::Removed;
    if (errno == EBUSY) return Probe::MountPoint;
    return errno == ENOTEMPTY || errno == EEXIST ? Probe::Enter : Probe::Refused;
}

// Once removing has begun, a refusal as busy can only mean a mount point the walk could
// not tell as one beforehand (or one mounted meanwhile): it is reported as a mount left in
// place, never as the refusal that promises nothing was removed.
void Note(int& first, int error)
{
    if (first == 0) first = error == EBUSY ? EXDEV : error;
}

// One folder being emptied: its descriptor (closed while the walk is deep below it), its
// identity for reopening, and the names read from it. Names are read before anything is
// removed, since removing while reading a folder may skip entries.
struct Level {
    Descriptor Fd;
    Identity Id;
    std::vector<std::string> Names;
    size_t Next = 0;
};

void ReadNames(int fd, Level& level, int& first)
{
    // The stream reads through a copy of the descriptor, so the level keeps its own
    // without the stream's buffer.
    Descriptor copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(copy.Valid() ? fdopendir(copy.Get()) : nullptr, closedir);
    if (!dir) {
        Note(first, errno);
        return;
    }
    copy.Release();
    errno = 0;
    while (dirent* e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") level.Names.push_back(std::move(name));
        errno = 0;
    }
    if (errno != 0) Note(first, errno);
}

// Empties the folder open at top, all by descriptors: every entry is looked at without
// following links, a folder is opened with O_NOFOLLOW and checked on its descriptor, and
// removed through its parent's descriptor. So a folder swapped for a link at any moment
// is never followed, and an entry on another mount (a bind mount of the same file system
// included) is left in place and reported as EXDEV. The walk keeps its own stack: worker
// threads have small stacks and trees may be deep.
class TreeWalk {
public:
    explicit TreeWalk(const Entry& top) : top_(top) { }

    int Empty(Descriptor fd)
    {
        Push(std::move(fd), top_.Id);
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.Next == level.Names.size()) {
                if (!Finish()) break;
                continue;
            }
            const std::string& name = level.Names[level.Next++];
            Visit(level.Fd.Get(), name.c_str());
        }
        return first_;
    }

private:
    void Push(Descriptor fd, const Identity& id)
    {
        if (open_ == MaxOpenLevels) {
            levels_[levels_.size() - open_].Fd.Reset();
            --open_;
        }
        Level level;
        ReadNames(fd.Get(), level, first_);
        level.Fd = std::move(fd);
        level.Id = id;
        levels_.push_back(std::move(level));
        ++open_;
    }

    // Removes the finished top level's folder from its parent, reopening the parent from
    // below when it was closed. False when the walk must stop: the parent reached through
    // ".." is not the folder it was, so the tree was moved under the walk.
    bool Finish()
    {
        Descriptor done = std::move(levels_.back().Fd);
        levels_.pop_back();
        --open_;
        if (levels_.empty()) return true;
        Level& parent = levels_.back();
        if (!parent.Fd.Valid()) {
            Descriptor up(openat(done.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            Entry entry;
            if (!up.Valid() || !Inspect(up.Get(), "", AT_EMPTY_PATH, entry) || !(entry.Id == parent.Id) ||
                !SameMount(entry, top_)) {
                Note(first_, ESTALE);
                return false;
            }
            parent.Fd = std::move(up);
            ++open_;
        }
        done.Reset();
        const std::string& name = parent.Names[parent.Next - 1];
        if (unlinkat(parent.Fd.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) Note(first_, errno);
        return true;
    }

    void Visit(int dirFd, const char* name)
    {
        Entry entry;
        if (!Inspect(dirFd, name, 0, entry)) {
            if (errno != ENOENT) Note(first_, errno);
            return;
        }
        if (!SameMount(entry, top_)) {
            Note(first_, EXDEV);
            return;
        }
        if (!S_ISDIR(entry.Mode)) {
            if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) Note(first_, errno);
            return;
        }
        switch (RemovedOrEntered(dirFd, name, entry)) {
        case Probe::Removed: return;
        case Probe::MountPoint: Note(first_, EXDEV); return;
        case Probe::Refused: Note(first_, errno); return;
        case Probe::Enter: break;
        }
        Descriptor child(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.Valid()) {
            int error = errno;
            // Swapped for a link or a file since it was looked at: that goes itself.
            if (error == ELOOP || error == ENOTDIR) {
                if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) Note(first_, errno);
            } else if (error == EACCES) {
                // A folder that cannot be read goes when it is empty, as rm -rf removes it.
                if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) Note(first_, error);
            } else if (error != ENOENT) {
                Note(first_, error);
            }
            return;
        }
        // Something may have been mounted on it since it was looked at.
        Entry opened;
        if (!Inspect(child.Get(), "", AT_EMPTY_PATH, opened)) {
            Note(first_, errno);
            return;
        }
        if (!SameMount(opened, top_)) {
            Note(first_, EXDEV);
            return;
        }
        Push(std::move(child), opened.Id);
    }

    Entry top_;
    std::vector<Level> levels_;
    size_t open_ = 0;
    int first_ = 0;
};

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The path with every link, "." and ".." resolved; empty (errno set) when a part of it
// is missing.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::string();
    return resolved;
}

// Where path really is, its last part left unresolved unless it is "." or "..": a
// link there is removed itself, never its target. Always absolute; empty (errno set)
// when the folder that holds it is missing.
std::string ResolvedPath(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path == "/" || last == "." || last == "..") return RealPath(path);
    std::string parent = slash == std::string::npos ? "." : WithoutTrailingSlashes(path.substr(0, slash + 1));
    std::string folder = RealPath(parent);
    if (folder.empty()) return folder;
    return folder == "/" ? "/" + last : folder + "/" + last;
}

void AddVariable(std::vector<std::string>& folders, const char* name, const std::string& fallback)
{
    const char* value = getenv(name);
    folders.push_back(value && value[0] == '/' ? std::string(value) : fallback);
}

void AddList(std::vector<std::string>& folders, const char* name, const std::string& fallback)
{
    const char* value = getenv(name);
    std::string list = value && *value ? value : fallback;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
}

// The root, the user's home and the XDG base folders: removing one of them, or a folder
// that holds one, would take the user's data or the system's with it.
std::vector<std::string> ProtectedFolders()
{
    std::vector<std::string> folders = {"/"};
    std::string home = HomeFolder();
    folders.push_back(home);
    if (!home.empty()) {
        AddVariable(folders, "XDG_DATA_HOME", home + ".local/share");
        AddVariable(folders, "XDG_CONFIG_HOME", home + ".config");
        AddVariable(folders, "XDG_CACHE_HOME", home + ".cache");
        AddVariable(folders, "XDG_STATE_HOME", home + ".local/state");
    }
    AddVariable(folders, "XDG_RUNTIME_DIR", std::string());
    AddList(folders, "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    AddList(folders, "XDG_CONFIG_DIRS", "/etc/xdg");
    return folders;
}

// True when target is a protected folder or holds one, by identity as rm's
// --preserve-root compares: each protected folder is walked up through ".." to the root,
// which crosses mounts as the kernel does, so no spelling, link or bind mount of the
// target hides what it is. A protected folder that does not exist cannot be lost.
bool IsOrHoldsProtected(const Identity& target)
{
    for (const std::string& folder : ProtectedFolders()) {
        if (folder.empty() || folder[0] != '/') continue;
        Descriptor fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Entry entry;
        if (!fd.Valid() || !Inspect(fd.Get(), "", AT_EMPTY_PATH, entry)) continue;
        for (int step = 0; step < MaxAncestorSteps; ++step) {
            if (entry.Id == target) return true;
            Descriptor up(openat(fd.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            Entry above;
            if (!up.Valid() || !Inspect(up.Get(), "", AT_EMPTY_PATH, above) || above.Id == entry.Id) break;
            fd = std::move(up);
            entry = above;
        }
    }
    return false;
}

}  // namespace

int RemoveTree(const std::string& given)
{
    std::string trimmed = WithoutTrailingSlashes(given);
    if (trimmed.empty()) return EINVAL;
    std::string path = ResolvedPath(trimmed);
    if (path.empty()) return errno;
    if (path == "/") return EINVAL;
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    Descriptor parent(open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Entry above;
    Entry entry;
    if (!parent.Valid() || !Inspect(parent.Get(), "", AT_EMPTY_PATH, above) ||
        !Inspect(parent.Get(), name.c_str(), 0, entry))
        return errno;
    // A mount point is somebody's file system, not a folder of ours to empty. Told apart
    // before the folder is opened, so an automount there is not set off.
    if (!SameMount(entry, above)) return S_ISDIR(entry.Mode) && IsOrHoldsProtected(entry.Id) ? EINVAL : EBUSY;
    if (!S_ISDIR(entry.Mode)) return unlinkat(parent.Get(), name.c_str(), 0) == 0 ? 0 : errno;
    Descriptor top(openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.Valid()) {
        int error = errno;
        if (error == ENOTDIR || error == ELOOP) return unlinkat(parent.Get(), name.c_str(), 0) == 0 ? 0 : errno;
        if (error != EACCES) return error;
        // A folder that cannot be read goes when it is empty, as rm -rf removes it; an empty
        // folder holds nothing, so only being a protected one refuses it.
        if (IsOrHoldsProtected(entry.Id)) return EINVAL;
        if (unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0) return 0;
        return errno == EBUSY ? EBUSY : error;
    }
    // Checked on the folder now open, which is the one the walk empties.
    Entry folder;
    if (!Inspect(top.Get(), "", AT_EMPTY_PATH, folder)) return errno;
    if (IsOrHoldsProtected(folder.Id)) return EINVAL;
    if (!SameMount(folder, above)) return EBUSY;
    switch (RemovedOrEntered(parent.Get(), name.c_str(), folder)) {
    case Probe::Removed: return 0;
    case Probe::MountPoint: return EBUSY;
    case Probe::Refused: return errno;
    case Probe::Enter: break;
    }
    int error = TreeWalk(folder).Empty(std::move(top));
    if (error != 0) return error;
    if (unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0) return 0;
    return errno == EBUSY ? EXDEV : errno;
}

void SetMountIdSourceForTests(MountIdSource first)
{
    FirstMountIdSource.store(first, std::memory_order_relaxed);
}

namespace {

constexpr mode_t OthersWrite = S_IWGRP | S_IWOTH;

// The entry name in the folder at folderFd, found as info says (not followed); a folder is changed
// first and then walked, on the same device only. Nobody else can swap the entries of a folder
// whose others' write is gone, so a name changed after its look is the one looked at.
int TakeOthersWriteAwayAt(int folderFd, const char* name, const struct stat& info, dev_t device)
{
    if (S_ISLNK(info.st_mode)) return 0;
    int error = 0;
    if ((info.st_mode & OthersWrite) != 0 && fchmodat(folderFd, name, info.st_mode & 07777 & ~OthersWrite, 0) != 0)
        error = errno;
    if (!S_ISDIR(info.st_mode) || info.st_dev != device) return error;
    Descriptor folder(openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (!folder.Valid() || fstat(folder.Get(), &opened) != 0) return error ? error : errno;
    // Swapped since the look: by this user or root, whose folder it then is.
    if (opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) return error;
    int listed = dup(folder.Get());
    std::unique_ptr<DIR, int (*)(DIR*)> listing(listed >= 0 ? fdopendir(listed) : nullptr, closedir);
    if (!listing) {
        if (listed >= 0) close(listed);
        return error ? error : errno;
    }
    std::vector<std::string> names;
    while (const dirent* item = readdir(listing.get()))
        if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
    for (const std::string& entry : names) {
        struct stat inner;
        int failed = fstatat(folder.Get(), entry.c_str(), &inner, AT_SYMLINK_NOFOLLOW) != 0
            ? errno
            : TakeOthersWriteAwayAt(folder.Get(), entry.c_str(), inner, device);
        if (error == 0 && failed != ENOENT) error = failed;
    }
    return error;
}

}  // namespace

int TakeOthersWriteAway(const std::string& given)
{
    std::string path = WithoutTrailingSlashes(given);
    if (path.empty()) return ENOENT;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return errno;
    return TakeOthersWriteAwayAt(AT_FDCWD, path.c_str(), info, info.st_dev);
}

int CreateFolders(const std::string& given)
{
    std::string path = WithoutTrailingSlashes(given);
    if (path.empty()) return ENOENT;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), OwnFolderMode) != 0 && errno != EEXIST) return errno;
        if (pos == std::string::npos) break;
    }
    // EEXIST above also covers a file in the way: only a folder counts as success.
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace Platform
