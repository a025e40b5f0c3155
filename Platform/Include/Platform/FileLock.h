#pragma once

// An exclusive advisory lock on a file (flock). The kernel lets go of it when the last
// descriptor of the holder's open file is closed, also when the holder is killed; a child
// that was handed the descriptor holds it on. Any thread; one FileLock object is used by
// one thread at a time.

#include <chrono>
#include <memory>
#include <string>

namespace Platform {

// How often a waiting Take tries the lock again.
inline constexpr std::chrono::milliseconds FileLockPollInterval {50};

// Why Take gave no lock.
enum class FileLockFailure {
    None,
    Busy,         // another holder kept the lock (EWOULDBLOCK)
    Unopened,     // the lock file could not be opened or made, or is no regular file
    Unsupported,  // the file system refused the lock itself (NFS without a lock service, say)
};

class FileLock {
public:
    // Opens path for reading and writing (read-only where this user may not write it: some
    // file systems, NFS among them, grant an exclusive lock only on a file open for writing)
    // and takes the lock, trying again every FileLockPollInterval until wait has passed while
    // another holder keeps it. A missing file is created with mode 0644 whatever the umask,
    // so that other users of a shared folder can open it too; a symbolic link or anything but
    // a regular file is refused. Null with errno set and, where failure is given, why:
    // EWOULDBLOCK for Busy, the open's or the lock's own error otherwise.
    static std::unique_ptr<FileLock> Take(
        const std::string& path, std::chrono::milliseconds wait, FileLockFailure* failure = nullptr);

    // Takes over the lock that the program which started this one handed on as descriptor fd:
    // only when fd is open on the regular file that path names now and the lock is held through
    // fd (taken here when nobody holds it). Null otherwise, fd left as it is; an adopted fd gets
    // close-on-exec.
    static std::unique_ptr<FileLock> Adopt(int fd, const std::string& path);

    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // The open lock file (close-on-exec set): whoever holds a copy holds the lock.
    int Descriptor() const { return Fd; }

private:
    explicit FileLock(int fd) : Fd(fd) { }
    int Fd;
};

}  // namespace Platform
