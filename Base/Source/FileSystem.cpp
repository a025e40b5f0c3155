#include "Base/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "Base/Log.h"
#include "Base/String.h"
#include "Platform/FileTree.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Utf.h"

char LocalAppDataPath[LocalAppDataPathSize];

namespace {

// What a new file gets, less the umask or as a default access list of its folder narrows it.
constexpr mode_t OwnFileMode = 0644;

// The longest mode text fopen is handed.
constexpr size_t MaxModeLength = 31;

// Copies len bytes of path as they stand; false when the text is longer than the limit in
// UTF-16 units.
bool ToPlatformPath(const char* path, size_t len, size_t maxUnits, std::string& out)
{
    if (Platform::Utf8ToUtf16(path, len, nullptr, 0) > maxUnits) {
        errno = ENAMETOOLONG;
        return false;
    }
    out.assign(path, len);
    return true;
}

bool ToPlatformPath(const char* path, std::string& out)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    return ToPlatformPath(path, strlen(path), MaxPathUnits, out);
}

std::atomic<bool> LocalAppDataFilled {false};
std::mutex LocalAppDataLock;

}  // namespace

FILE* OpenFileUtf8(const char* path, const char* mode)
{
    std::string native;
    if (!ToPlatformPath(path, native) || !mode || strlen(mode) > MaxModeLength || !*mode) return nullptr;
    bool update = strchr(mode, '+') != nullptr;
    if (mode[0] == 'r' && !update) {
        // Opened without waiting: a pipe under the name would hold the open until someone writes
        // (without a writer it reads as empty).
        int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        int flags = fcntl(fd, F_GETFL);
        FILE* file = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
        if (!file) {
            int error = errno;
            close(fd);
            errno = error;
        }
        return file;
    }
    int flags = update ? O_RDWR : O_WRONLY;
    if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    else if (mode[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    else if (mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    if (strchr(mode, 'x')) flags |= O_EXCL;
    // Never waits either: a pipe under the name without a reader fails with ENXIO instead of
    // holding the run until someone reads.
    flags |= O_NONBLOCK | O_NOCTTY;
    Platform::ForeignEntry foreign;
    // A default access list of the folder overrides the umask: the mode keeps others' write out.
    int fd = Platform::OpenFollowingOwnLinks(native, flags, OwnFileMode, foreign);
    if (fd < 0) {
        int error = errno;
        if (!foreign.Path.empty())
            Log("Refusing to write %s through %s\n", native.c_str(), Platform::DescribeForeign(foreign).c_str());
        errno = error;
        return nullptr;
    }
    std::string streamMode(1, mode[0]);
    if (update) streamMode += '+';
    int status = fcntl(fd, F_GETFL);
    FILE* file =
        status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0 ? fdopen(fd, streamMode.c_str()) : nullptr;
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

FILE* OpenFileUtf8(const String& path, const char* mode)
{
    return OpenFileUtf8(path.CStr(), mode);
}

bool MoveFileUtf8(const char* from, const char* to)
{
    // Only the very same text is a move onto itself. Names that differ in letter case
    // are different files here, so such a move is a real rename.
    if (from && to && strcmp(from, to) == 0) return true;
    std::string source, target;
    if (!ToPlatformPath(from, source) || !ToPlatformPath(to, target)) return false;
    return rename(source.c_str(), target.c_str()) == 0;
}

bool DeleteFileUtf8(const char* path)
{
    std::string native;
    if (!ToPlatformPath(path, native)) return false;
    return unlink(native.c_str()) == 0;
}

bool DeleteFileUtf8(const String& path)
{
    return DeleteFileUtf8(path.CStr());
}

bool SyncFile(int fd, const char* path)
{
    if (fsync(fd) == 0) return true;
    int error = errno;
    if (error != EINVAL && error != EOPNOTSUPP) return false;
    // Every later file on such a disk would say the same.
    static std::atomic<bool> told {false};
    if (!told.exchange(true))
        Log("NOTE: The file system of %s cannot sync files to the disk (%s): written without waiting for the disk\n",
            path, SystemErrorText(error).c_str());
    return true;
}

bool DeleteDirectoryTree(const char* path)
{
    std::string native;
    if (!path || strlen(path) >= PathBufferUnits || !ToPlatformPath(path, native)) {
        std::string shown = path ? std::string(path).substr(0, MaxPathUnits) : std::string();
        Log("Failed to delete directory: %s, %d\n", shown.c_str(), 0);
        errno = ENAMETOOLONG;
        return false;
    }
    int error = Platform::RemoveTree(native);
    if (error == EINVAL)
        Log("Refusing to delete %s: it is or holds the root, the home folder or a base folder of the user\n",
            native.c_str());
    else if (error == EBUSY)
        Log("Refusing to delete %s: it is a mount point\n", native.c_str());
    else if (error == EXDEV)
        Log("Not deleted whole: %s holds another mount, which was left in place\n", native.c_str());
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

bool CreateDirectoryRecursive(const char* path, int len, bool /*utf8*/)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    size_t n = len < 1 ? strlen(path) : strnlen(path, static_cast<size_t>(len));
    std::string native;
    if (n >= PathBufferUnits || !ToPlatformPath(path, n, PathBufferUnits, native)) {
        native.assign(path, n < MaxPathUnits ? n : MaxPathUnits);
        Log("Failed to create directory: %s, %d\n", native.c_str(), 0);
        errno = ENAMETOOLONG;
        return false;
    }
    // A drive root, as a path written for Windows names it, always exists.
    if (native.size() == 3 && native[1] == ':' && (native[2] == '/' || native[2] == '\\')) return true;
    int error = Platform::CreateFolders(native);
    if (error != 0) {
        Log("Failed to create directory: %s, %d\n", native.c_str(), error);
        errno = error;
        return false;
    }
    return true;
}

const char* GetLocalAppDataPath()
{
    if (LocalAppDataFilled.load(std::memory_order_acquire)) return LocalAppDataPath;
    std::lock_guard<std::mutex> lock(LocalAppDataLock);
    if (!LocalAppDataFilled.load(std::memory_order_relaxed)) {
        std::string folder = Platform::LocalAppDataFolder();
        // The trailing '/' included.
        if (!folder.empty() && folder.size() <= LocalAppDataPathLimit) {
            memcpy(LocalAppDataPath, folder.c_str(), folder.size() + 1);
            LocalAppDataFilled.store(true, std::memory_order_release);
        }
    }
    return LocalAppDataPath;
}
