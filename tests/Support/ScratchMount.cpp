/*
 * Mounts scratch file systems for tests inside a private mount namespace that the process enters
 * on the first call that needs one. ScratchMount records each mount's Folder (and Size for tmpfs),
 * and its resize, remount, fill and unmount calls act on that path; its destructor unmounts
 * whatever is left. LoopDevice attaches an image file to a free loop device. UserFuseMounts binds
 * a fuse.conf and, when needed, a world-writable /dev/fuse node over the system's ones. Failures
 * come back as text built from errno, and an empty text means success.
 */
#include "Support/ScratchMount.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace TestPeers {

namespace {

// Attempts at a free loop device that another process may take first.
constexpr int LoopAttachAttempts = 20;
// A busy file system is tried again this often before the unmount gives up.
constexpr int UnmountAttempts = 100;
// With 100 attempts, Unmount waits about five seconds for a busy mount before it gives up.
constexpr std::chrono::milliseconds UnmountPause {50};

// Reads errno, so it must be called straight after the call that failed.
std::string Failed(const std::string& what)
{
    return what + ": " + strerror(errno);
}

// The namespace is made once; an error is kept for every later caller.
const std::string& PrivateNamespace()
{
    static const std::string error = [] {
        if (geteuid() != 0) return std::string("mounts need root");
        if (unshare(CLONE_NEWNS) != 0) return Failed("no mount namespace of our own");
        // Recursive and private, so mounts made here stay out of the parent namespace, and none of
        // its later mounts appear here.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("mounts not private");
        return std::string();
    }();
    return error;
}

}  // namespace

std::string MountsUnavailable()
{
    return PrivateNamespace();
}

LoopDevice::~LoopDevice()
{
    // Cleared on the last close, or once an unmount lets it go.
    if (Fd >= 0) close(Fd);
}

std::string LoopDevice::Attach(const std::string& image)
{
    int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) return Failed("open " + image);
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        close(file);
        return Failed("open /dev/loop-control");
    }
    std::string error = "no free loop device";
    // LOOP_CTL_GET_FREE only names a device that was free when asked, and another process may bind
    // it first. Each failure therefore moves on to a fresh number, and the last error is the one
    // reported.
    for (int attempt = 0; attempt < LoopAttachAttempts && Fd < 0; ++attempt) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = Failed("LOOP_CTL_GET_FREE");
            break;
        }
        std::string path = "/dev/loop" + std::to_string(number);
        int device = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (device < 0) {
            error = Failed("open " + path);
            continue;
        }
        if (ioctl(device, LOOP_SET_FD, file) != 0) {
            // Taken by another process meanwhile.
            error = Failed("LOOP_SET_FD " + path);
            close(device);
            continue;
        }
        loop_info64 info {};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(device, LOOP_SET_STATUS64, &info) != 0) {
            error = Failed("LOOP_SET_STATUS64 " + path);
            // Detaches the image again, so the device is free for the next attempt or for another
            // process.
            ioctl(device, LOOP_CLR_FD, 0);
            close(device);
            continue;
        }
        Fd = device;
        Device = path;
    }
    close(control);
    // The loop device keeps its own reference to the image, so the descriptor opened here can be
    // closed.
    close(file);
    return Fd >= 0 ? "" : error;
}

ScratchMount::~ScratchMount()
{
    // A mount must not outlive its object: the next test of the process may use the folder.
    if (!Unmount().empty()) umount2(Folder.c_str(), MNT_DETACH);
}

std::string ScratchMount::Tmpfs(const std::string& folder, size_t bytes)
{
    if (!PrivateNamespace().empty()) return PrivateNamespace();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("scratch", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return Failed("mount tmpfs");
    Folder = folder;
    Size = bytes;
    return "";
}

std::string ScratchMount::TmpfsWithContent(const std::string& folder, size_t bytes)
{
    if (!PrivateNamespace().empty()) return PrivateNamespace();
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) return Failed("stat " + folder);
    // Set aside first: the mount hides what the folder holds.
    const std::string aside = folder + ".content";
    std::error_code failed;
    std::filesystem::copy(folder, aside, std::filesystem::copy_options::recursive, failed);
    if (failed) return "copy " + folder + ": " + failed.message();
    char options[128];
    // The tmpfs takes the folder's own mode and owner, so a folder of mode 0750 owned by uid 1000
    // keeps both once mounted over.
    snprintf(options, sizeof options, "size=%zu,mode=%04o,uid=%u,gid=%u", bytes, info.st_mode & 07777,
        static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid));
    std::string error;
    if (mount("scratch", folder.c_str(), "tmpfs", 0, options) != 0) {
        error = Failed("mount tmpfs");
    } else {
        Folder = folder;
        Size = bytes;
        std::filesystem::copy(aside, folder, std::filesystem::copy_options::recursive, failed);
        if (failed) error = "copy into the tmpfs at " + folder + ": " + failed.message();
    }
    // The set-aside copy is removed whether or not the mount worked; an error from this removal is
    // not reported.
    std::filesystem::remove_all(aside, failed);
    return error;
}

std::string ScratchMount::ReadOnlyBind(const std::string& folder)
{
    if (!PrivateNamespace().empty()) return PrivateNamespace();
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return Failed("bind " + folder);
    // Folder is recorded before the remount, so a failed remount still leaves the bind for Unmount
    // and the destructor to undo.
    Folder = folder;
    // A bind takes the read-only flag only from a remount of its own.
    if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return Failed("remount read-only");
    return "";
}

std::string ScratchMount::Bind(const std::string& source, const std::string& target)
{
    if (!PrivateNamespace().empty()) return PrivateNamespace();
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return Failed("bind over " + target);
    Folder = target;
    return "";
}

std::string ScratchMount::Ext4(const std::string& device, const std::string& folder)
{
    if (!PrivateNamespace().empty()) return PrivateNamespace();
    if (mount(device.c_str(), folder.c_str(), "ext4", 0, nullptr) != 0) return Failed("mount " + device);
    Folder = folder;
    return "";
}

std::string ScratchMount::Overlay(const std::string& lower, const std::string& upper, const std::string& folder)
{
    if (!PrivateNamespace().empty()) return PrivateNamespace();
    // Overlay needs an empty work folder on the same file system as upper, so it is made next to
    // it: an upper of "/s/up" gives "/s/up.work".
    const std::string work = upper + ".work";
    std::error_code ignored;
    for (const std::string& made : {upper, work, folder}) std::filesystem::create_directories(made, ignored);
    // With redirect_dir off, renaming a folder that comes from lower fails with EXDEV instead of
    // being recorded in upper.
    std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work + ",redirect_dir=off";
    if (mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) return Failed("mount overlay");
    Folder = folder;
    return "";
}

// Only a tmpfs takes a size option. Size is updated here so that MakeReadOnly repeats the new
// size.
std::string ScratchMount::Resize(size_t bytes)
{
    std::string options = "size=" + std::to_string(bytes);
    if (mount(nullptr, Folder.c_str(), nullptr, MS_REMOUNT, options.c_str()) != 0) return Failed("remount");
    Size = bytes;
    return "";
}

std::string ScratchMount::MakeReadOnly()
{
    std::string options = "size=" + std::to_string(Size);
    if (mount(nullptr, Folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options.c_str()) != 0)
        return Failed("remount read-only");
    return "";
}

std::string ScratchMount::MakeNoExec()
{
    // A bind remount changes the mount's own flags only, whatever the file system.
    if (mount(nullptr, Folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC, nullptr) != 0)
        return Failed("remount noexec");
    return "";
}

std::string ScratchMount::Unmount()
{
    // An empty Folder means nothing is mounted or the mount was already undone, so a second call
    // does nothing.
    if (Folder.empty()) return "";
    // A program that has just ended may still hold it for a moment.
    for (int attempt = 0; attempt < UnmountAttempts; ++attempt) {
        if (umount(Folder.c_str()) == 0) {
            Folder.clear();
            return "";
        }
        // Only EBUSY is worth waiting for. Folder stays set on failure, so the destructor can fall
        // back to a lazy detach.
        if (errno != EBUSY) break;
        std::this_thread::sleep_for(UnmountPause);
    }
    return Failed("umount " + Folder);
}

size_t ScratchMount::FreeBytes() const
{
    struct statvfs info;
    if (statvfs(Folder.c_str(), &info) != 0) return 0;
    return static_cast<size_t>(info.f_bavail) * info.f_frsize;
}

std::string ScratchMount::Fill(size_t leave)
{
    const size_t free = FreeBytes();
    if (free < leave)
        return std::to_string(free) + " bytes free, fewer than the " + std::to_string(leave) + " to leave";
    const std::string path = Folder + "/ballast";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Failed("open " + path);
    std::vector<char> chunk(64 * 1024, 'b');
    std::string error;
    if (leave > 0) {
        // Example: with 1000000 bytes free and 100000 to leave, this writes 900000 bytes, as 13
        // full 64 KiB chunks and then 48032.
        for (size_t left = free - leave; left > 0 && error.empty();) {
            ssize_t written = write(fd, chunk.data(), std::min(left, chunk.size()));
            if (written > 0)
                left -= static_cast<size_t>(written);
            else if (errno != EINTR)
                error = Failed("write " + path);
        }
    } else {
        // Ever smaller writes take the last blocks, down to the last byte.
        for (size_t size = chunk.size(); size > 0 && error.empty(); size /= 2) {
            // Each size is written until the file system refuses it, then halved: 65536, 32768 and
            // so on down to 1, after which nothing more fits.
            while (write(fd, chunk.data(), size) > 0) { }
            // A full file system ends the writes with ENOSPC, which is the expected end and not an
            // error.
            if (errno != ENOSPC && errno != EINTR) error = Failed("write " + path);
        }
    }
    if (close(fd) != 0 && error.empty()) error = Failed("close " + path);
    return error;
}

std::string UserFuseMounts::Allow(const std::string& folder)
{
    const std::string conf = folder + "/fuse.conf";
    // The conf file is made in folder and bound over /etc/fuse.conf, because user_allow_other is
    // what lets a user's mount use allow_other.
    FILE* out = fopen(conf.c_str(), "w");
    if (!out) return Failed("write " + conf);
    bool written = fputs("user_allow_other\n", out) >= 0;
    if (fclose(out) != 0 || !written || chmod(conf.c_str(), 0644) != 0) return Failed("write " + conf);
    std::string error = Conf.Bind(conf, "/etc/fuse.conf");
    if (!error.empty()) return error;
    struct stat info;
    if (stat("/dev/fuse", &info) != 0) return Failed("/dev/fuse");
    // A /dev/fuse that is already readable and writable by everyone needs no node of its own.
    if ((info.st_mode & 0666) == 0666) return "";
    const std::string node = folder + "/fuse";
    // A character node with the same device number reaches the same driver. The chmod sets 0666
    // whatever the umask stripped from mknod's mode.
    if (mknod(node.c_str(), S_IFCHR | 0666, info.st_rdev) != 0 || chmod(node.c_str(), 0666) != 0)
        return Failed("a node of /dev/fuse");
    return Device.Bind(node, "/dev/fuse");
}

}  // namespace TestPeers
