#include "Platform/FileLock.h"

#include "Platform/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr mode_t LockFileMode = 0644;

// Non-blocking, so that a FIFO planted under the name cannot hold the open up.
constexpr int OpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Writable where this user may write the file, else read-only: a read-only open still locks
// on a local file system.
int OpenExisting(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | OpenFlags);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = open(path.c_str(), O_RDONLY | OpenFlags);
    return fd;
}

// An existing file is opened without O_CREAT: in a sticky folder the kernel may refuse
// O_CREAT on another user's file even when it exists (protected_regular).
int OpenLockFile(const std::string& path)
{
    for (;;) {
        Descriptor fd(OpenExisting(path));
        bool created = false;
        if (!fd.Valid()) {
            if (errno != ENOENT) return -1;
            fd.Reset(open(path.c_str(), O_RDWR | OpenFlags | O_CREAT | O_EXCL, LockFileMode));
            if (!fd.Valid()) {
                if (errno == EEXIST) continue;  // another process created it a moment ago
                return -1;
            }
            created = true;
        }
        struct stat info { };
        if (fstat(fd.Get(), &info) != 0) return -1;
        if (!S_ISREG(info.st_mode)) {
            errno = EINVAL;
            return -1;
        }
        if (created && fchmod(fd.Get(), LockFileMode) != 0) return -1;
        return fd.Release();
    }
}

// A holder that removed the file before letting go leaves its lock on a file that no
// longer has the name: only a lock on the file under the name counts.
bool StillNamed(int fd, const std::string& path)
{
    struct stat held {
    }, named {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino;
}

}  // namespace

std::unique_ptr<FileLock> FileLock::Take(
    const std::string& path, std::chrono::milliseconds wait, FileLockFailure* failure)
{
    const Clock::time_point deadline = Clock::now() + wait;
    auto fail = [&](FileLockFailure why, int error) {
        if (failure) *failure = why;
        errno = error;
        return nullptr;
    };
    Platform::Descriptor fd;
    for (;;) {
        if (!fd.Valid()) {
            fd.Reset(OpenLockFile(path));
            if (!fd.Valid()) return fail(FileLockFailure::Unopened, errno);
        }
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            if (StillNamed(fd.Get(), path)) {
                if (failure) *failure = FileLockFailure::None;
                return std::unique_ptr<FileLock>(new FileLock(fd.Release()));
            }
            fd.Reset();
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EWOULDBLOCK) {
            // Not another holder: the file system cannot lock this file, and waiting will not
            // change that.
            return fail(FileLockFailure::Unsupported, errno);
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) return fail(FileLockFailure::Busy, EWOULDBLOCK);
        std::this_thread::sleep_for(std::min<Clock::duration>(FileLockPollInterval, deadline - now));
    }
}

std::unique_ptr<FileLock> FileLock::Adopt(int fd, const std::string& path)
{
    struct stat info { };
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !StillNamed(fd, path)) return nullptr;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return nullptr;
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock()
{
    close(Fd);
}

}  // namespace Platform
