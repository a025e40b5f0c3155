#pragma once
// File systems of a test's own: a small tmpfs (a disk that fills, a second disk, a
// read-only one, one that runs no programs), an existing folder bound over itself read-only, or an ext4 image on a loop
// device (a disk that comes back under another device number). The first mount moves the
// calling thread into a mount namespace of its own with every mount private: the mounts are
// seen by that thread and the programs it starts, never by the machine, and vanish with the
// test process however it ends. Loop devices clear themselves once unmounted and closed.
// Root only; test thread only.
#include <cstddef>
#include <string>

namespace TestPeers {

// Empty when this process may mount; else why not, for a skip.
std::string MountsUnavailable();

// A loop device attached to an image file while the object lives.
class LoopDevice {
public:
    LoopDevice() = default;
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Attaches image to a free loop device. Empty on success, else why not.
    std::string Attach(const std::string& image);
    const std::string& Path() const { return Device; }

private:
    int Fd = -1;
    std::string Device;
};

// One mount at a folder, unmounted when the object goes.
class ScratchMount {
public:
    ScratchMount() = default;
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    // A tmpfs of the given size at folder, created when missing. Empty on success, else why not.
    std::string Tmpfs(const std::string& folder, size_t bytes);
    // A tmpfs of the given size over an existing folder, with a copy of what the folder holds
    // and its mode and owner; once unmounted, the folder shows its own content again.
    std::string TmpfsWithContent(const std::string& folder, size_t bytes);
    // The existing folder bound over itself, read-only.
    std::string ReadOnlyBind(const std::string& folder);
    // The file or folder source bound over target (a file over a file, say /etc/resolv.conf).
    std::string Bind(const std::string& source, const std::string& target);
    // The ext4 file system on device at folder.
    std::string Ext4(const std::string& device, const std::string& folder);
    // An overlay at folder of the read-only layer lower and the writable layer upper (created,
    // with overlay's work folder beside it), as container images mount theirs: without
    // redirect_dir, so that no folder of the lower layer can be renamed (EXDEV).
    std::string Overlay(const std::string& lower, const std::string& upper, const std::string& folder);
    // The tmpfs with another size, or read-only.
    std::string Resize(size_t bytes);
    std::string MakeReadOnly();
    // The mount without the right to run programs from it (noexec), as a hardened home is.
    std::string MakeNoExec();
    // Unmounts (not lazily: the file system is gone when this returns empty). The destructor
    // detaches one that stays busy.
    std::string Unmount();

    // Bytes that a user may still write there.
    size_t FreeBytes() const;
    // Writes the file "ballast" at the top of the mount until only leave bytes stay free for a
    // user (as the file system counts them, in whole blocks), or with leave 0 until not one byte
    // more fits.
    std::string Fill(size_t leave = 0);

private:
    std::string Folder;
    size_t Size = 0;
};

// Lets users besides root mount FUSE file systems that other users reach (allow_other), as
// admins allow for sshfs: a copy of /etc/fuse.conf with user_allow_other, and where /dev/fuse
// is not open to every user, a node of it that is, bound over the system's in this thread's
// mount namespace. Undone when the object goes.
class UserFuseMounts {
public:
    // Keeps its files in folder. Empty on success, else why not.
    std::string Allow(const std::string& folder);

private:
    ScratchMount Conf, Device;
};

}  // namespace TestPeers
