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

class FileLock {
public:
    // Opens path read-only and takes the lock, trying again every FileLockPollInterval
    // until wait has passed. A missing file is created with mode 0644 whatever the umask,
    // so that other users of a shared folder can open it too; a symbolic link or anything
    // but a regular file is refused. Null with errno set: EWOULDBLOCK when another holder
    // kept the lock, else why the file could not be opened.
    static std::unique_ptr<FileLock> Take(const std::string& path, std::chrono::milliseconds wait);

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
