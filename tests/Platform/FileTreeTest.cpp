#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/FileTree.h"
#include "Support/Peers.h"
#include "Support/ScratchRoot.h"

namespace fs = std::filesystem;

namespace {

class FileTreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/filetreetest-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }
    void Write(const std::string& path, const std::string& text = "x")
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    std::string root_;
};

}  // namespace

TEST_F(FileTreeTest, RemovesNestedTreeWithoutFollowingLinks)
{
    // Content outside the tree that links inside it point at.
    std::string outside = root_ + "/outside";
    Write(outside + "/keep.txt", "keep");
    std::string tree = root_ + "/tree";
    Write(tree + "/a.txt");
    Write(tree + "/sub/b.txt");
    Write(tree + "/sub/deeper/c.txt");
    fs::create_directories(tree + "/empty");
    fs::create_directory_symlink(outside, tree + "/sub/link-to-folder");
    fs::create_symlink(outside + "/keep.txt", tree + "/link-to-file");
    fs::create_symlink(root_ + "/nowhere", tree + "/dangling");

    EXPECT_EQ(Platform::RemoveTree(tree + "/"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST_F(FileTreeTest, RemovesADeepTreeWithFewDescriptors)
{
    // Deeper than a recursive walk would manage on a small worker stack, and than a walk
    // holding one descriptor per level could under the limit set below.
    const int depth = 1000;
    std::string path = root_ + "/deep";
    fs::create_directory(path);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        ASSERT_EQ(close(openat(fd, "file", O_WRONLY | O_CREAT, 0644)), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit = {64, 64};
        _exit(setrlimit(RLIMIT_NOFILE, &limit) == 0 ? Platform::RemoveTree(path) : 255);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << strerror(WEXITSTATUS(status));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTreeTest, TopLevelFileOrLinkAndRefusals)
{
    std::string file = root_ + "/file.bin";
    Write(file);
    EXPECT_EQ(Platform::RemoveTree(file), 0);
    EXPECT_FALSE(fs::exists(file));

    std::string target = root_ + "/target";
    Write(target + "/inner.txt");
    std::string link = root_ + "/link";
    fs::create_directory_symlink(target, link);
    // With or without a trailing slash, only the link goes.
    EXPECT_EQ(Platform::RemoveTree(link + "/"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target + "/inner.txt"));

    EXPECT_EQ(Platform::RemoveTree(root_ + "/missing"), ENOENT);
    EXPECT_EQ(Platform::RemoveTree(root_ + "/missing/x/.."), ENOENT);
    EXPECT_EQ(Platform::RemoveTree(""), EINVAL);
    // The root only inside a sandbox, where a fault can empty nothing but the scratch.
    std::string report = TestPeers::RunInScratchRoot(root_, [] {
        std::ofstream("/keep") << "x";
        for (const char* path : {"/", "///", "/.", "/./..", "."}) {
            int error = Platform::RemoveTree(path);
            if (error != EINVAL || !fs::exists("/keep"))
                return std::string(path) + " gave " + std::to_string(error) + "\n";
        }
        return std::string();
    });
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// The walk works on the folder it opened, never on its name again: a folder swapped for
// a link to a folder of the same names right as the walk opens it empties the folder it
// opened, and the link's target keeps its files. The swap runs from a fanotify
// permission event, which holds the open until the swap is done.
TEST_F(FileTreeTest, FolderSwappedForALinkDuringTheWalkIsNotFollowed)
{
    fs::create_directory(root_ + "/scratch");
    std::string report = TestPeers::RunInPrivateScratchRoot(root_ + "/scratch", [] {
        fs::create_directories("/tree/a");
        fs::create_directories("/outside");
        std::ofstream("/tree/a/f") << "x";
        std::ofstream("/outside/f") << "keep";
        int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (fan < 0) return std::string("skip: no fanotify permission events here");
        if (fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, "/tree/a") != 0) {
            close(fan);
            return std::string("skip: cannot watch opens here");
        }
        std::string swap;
        std::thread swapper([&] {
            pollfd ready = {fan, POLLIN, 0};
            fanotify_event_metadata event;
            if (poll(&ready, 1, 60000) != 1 || read(fan, &event, sizeof event) != sizeof event) {
                swap = "the walk never opened the folder\n";
                return;
            }
            if (rename("/tree/a", "/aside") != 0 || symlink("/outside", "/tree/a") != 0) swap = "swap failed\n";
            fanotify_response allow = {event.fd, FAN_ALLOW};
            if (write(fan, &allow, sizeof allow) != sizeof allow) swap += "allow failed\n";
            close(event.fd);
        });
        int error = Platform::RemoveTree("/tree");
        swapper.join();
        close(fan);
        std::string failures = swap;
        if (error == 0) failures += "reported the tree as gone, with a link left in it\n";
        if (!fs::exists("/outside/f")) failures += "followed the link\n";
        if (fs::exists("/aside/f")) failures += "did not empty the folder it opened\n";
        if (!fs::is_symlink("/tree/a")) failures += "the link is gone or followed\n";
        return failures;
    });
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// Makes the entries of folder impossible to remove: read-only for a user, immutable for root.
static bool LockFolder(const std::string& folder, bool lock)
{
    if (geteuid() != 0) return chmod(folder.c_str(), lock ? 0555 : 0755) == 0;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = lock ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

TEST_F(FileTreeTest, GoesOnPastWhatCannotBeRemovedAndReportsIt)
{
    std::string locked = root_ + "/tree/locked";
    Write(locked + "/stays.txt");
    Write(root_ + "/tree/z-goes.txt");
    Write(root_ + "/tree/a-goes.txt");
    if (!LockFolder(locked, true)) GTEST_SKIP() << "this file system cannot lock a folder";
    int error = Platform::RemoveTree(root_ + "/tree");
    LockFolder(locked, false);
    EXPECT_TRUE(error == EACCES || error == EPERM) << error;
    EXPECT_TRUE(fs::exists(locked + "/stays.txt"));
    EXPECT_FALSE(fs::exists(root_ + "/tree/z-goes.txt"));
    EXPECT_FALSE(fs::exists(root_ + "/tree/a-goes.txt"));
}

TEST_F(FileTreeTest, CreatesFoldersWithParents)
{
    std::string path = root_ + "/x/y/z";
    EXPECT_EQ(Platform::CreateFolders(path), 0);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(Platform::CreateFolders(path + "/"), 0);  // already there

    // Not even a umask of 000 lets others write in them.
    const mode_t saved = umask(0);
    EXPECT_EQ(Platform::CreateFolders(root_ + "/open/made"), 0);
    umask(saved);
    for (const char* made : {"/open", "/open/made"}) {
        struct stat info { };
        ASSERT_EQ(stat((root_ + made).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
    }

    Write(root_ + "/file");
    EXPECT_EQ(Platform::CreateFolders(root_ + "/file"), ENOTDIR);
    EXPECT_EQ(Platform::CreateFolders(root_ + "/file/sub"), ENOTDIR);
    EXPECT_EQ(Platform::CreateFolders(""), ENOENT);
}

// Others lose write on every folder and file of the tree, whatever else their modes hold; what
// links in it lead to stays as it was, and so do the links.
TEST_F(FileTreeTest, TakesOthersWriteAwayWithoutFollowingLinks)
{
    std::string tree = root_ + "/tree";
    Write(tree + "/sub/file");
    Write(tree + "/tool");
    Write(root_ + "/outside/file");
    fs::create_directory_symlink(root_ + "/outside", tree + "/sub/link-to-folder");
    fs::create_symlink(root_ + "/outside/file", tree + "/link-to-file");
    const std::pair<std::string, mode_t> modes[] = {{tree, 0777}, {tree + "/sub", 01777}, {tree + "/sub/file", 0666},
        {tree + "/tool", 04775}, {root_ + "/outside", 0777}, {root_ + "/outside/file", 0666}};
    for (const auto& [path, mode] : modes) ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;

    EXPECT_EQ(Platform::TakeOthersWriteAway(tree + "/"), 0);
    for (const auto& [path, mode] : modes) {
        struct stat info { };
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        bool inside = path.rfind(tree, 0) == 0;
        EXPECT_EQ(info.st_mode & 07777, inside ? mode & ~022u : mode) << path;
    }
    EXPECT_TRUE(fs::is_symlink(tree + "/sub/link-to-folder"));
    EXPECT_EQ(Platform::TakeOthersWriteAway(root_ + "/missing"), ENOENT);
}

// Runs work in a child as a user without root's powers over files (root becomes nobody);
// the child's exit status is work's result.
static int AsUnprivilegedUser(const std::function<int()>& work)
{
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(254);
        _exit(work());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Mounts inside the tree and on its top are told by their mount ids on every kernel: from
// statx, or where statx gives none (kernels before 5.8) from a file handle or from fdinfo;
// a bind mount of the same file system is never entered or emptied, and a tree of which
// something went never reports the refusal that promises nothing was removed. Without any
// mount id the walk still never enters a mount, and enters no folder the kernel would not
// say is none (one in a folder the user may not write). The tree is removed by nobody, so
// that a walk entering a mount could empty it.
TEST_F(FileTreeTest, MountsAreLeftInPlaceWhereverTheMountIdComesFrom)
{
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    fs::create_directory(root_ + "/scratch");
    std::string report = TestPeers::RunInPrivateScratchRoot(root_ + "/scratch", [] {
        if (mkdir("/proc", 0555) != 0 || mount("proc", "/proc", "proc", 0, nullptr) != 0)
            return std::string("mounting /proc failed: ") + strerror(errno);
        auto write = [](const std::string& file) {
            fs::create_directories(fs::path(file).parent_path());
            std::ofstream(file) << "x";
        };
        auto bind = [](const std::string& from, const std::string& to) {
            return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        using Platform::MountIdSource;
        const std::pair<MountIdSource, const char*> sources[] = {{MountIdSource::Statx, "statx"},
            {MountIdSource::FileHandle, "file handle"}, {MountIdSource::FdInfo, "fdinfo"},
            {MountIdSource::None, "no mount id"}};
        std::string failures;
        for (const auto& [source, label] : sources) {
            std::string name = label;
            write("/outside/keep");
            write("/outside-file");
            write("/outside2/keep");
            write("/t/a/file");
            write("/t/z/file");
            fs::create_directories("/t/sub/bind");
            fs::create_directories("/w/top");
            write("/t/file-bind");
            write("/u/locked/sub/file");
            if (!bind("/outside", "/t/sub/bind") || !bind("/outside-file", "/t/file-bind") ||
                !bind("/outside2", "/w/top"))
                return failures + "a bind mount failed: " + strerror(errno);
            bool handed = true;
            for (const char* top : {"/outside", "/outside-file", "/outside2", "/t", "/u", "/w"}) {
                handed = handed && lchown(top, 65534, 65534) == 0;
                if (!fs::is_directory(top)) continue;
                for (const auto& entry : fs::recursive_directory_iterator(top))
                    handed = handed && lchown(entry.path().c_str(), 65534, 65534) == 0;
            }
            if (!handed || chmod("/u/locked", 0555) != 0) return failures + "handing the trees to nobody failed";

            int t = AsUnprivilegedUser([source = source] {
                Platform::SetMountIdSourceForTests(source);
                return Platform::RemoveTree("/t");
            });
            int top = AsUnprivilegedUser([source = source] {
                Platform::SetMountIdSourceForTests(source);
                return Platform::RemoveTree("/w/top");
            });
            int u = AsUnprivilegedUser([source = source] {
                Platform::SetMountIdSourceForTests(source);
                return Platform::RemoveTree("/u");
            });
            if (t != EXDEV) failures += name + ": /t gave " + std::to_string(t) + "\n";
            if (fs::exists("/t/a") || fs::exists("/t/z")) failures += name + ": /t kept what could go\n";
            if (!fs::exists("/outside/keep") || !fs::exists("/outside-file"))
                failures += name + ": /t emptied a bind mount\n";
            if (top != EBUSY) failures += name + ": /w/top gave " + std::to_string(top) + "\n";
            if (!fs::exists("/outside2/keep")) failures += name + ": /w/top was emptied\n";
            if (u != EACCES) failures += name + ": /u gave " + std::to_string(u) + "\n";
            bool entered = !fs::exists("/u/locked/sub/file");
            if (entered != (source != MountIdSource::None))
                failures += name + (entered ? ": entered" : ": did not enter") + " a folder in a locked one\n";

            umount("/t/sub/bind");
            umount("/t/file-bind");
            umount("/w/top");
            chmod("/u/locked", 0755);
            for (const char* path : {"/outside", "/outside-file", "/outside2", "/t", "/u", "/w"}) fs::remove_all(path);
        }
        return failures;
    });
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// A folder its user may not read goes when it is empty and stays (EACCES) when it is not,
// inside a tree and at its top, just as rm -rf treats it: each case is removed once by
// RemoveTree and once by rm -rf, and the two must leave the same.
TEST_F(FileTreeTest, UnreadableFoldersGoAsWithRmRf)
{
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    struct Case {
        const char* name;
        std::vector<const char*> files;   // made first, relative to the case's tree
        std::vector<const char*> locked;  // then made mode 000
        int error;
    };
    const Case cases[] = {
        {"empty inside", {"file", "sub/file"}, {"empty/"}, 0},
        {"full inside", {"file", "full/held"}, {"full"}, EACCES},
        {"empty top", {}, {""}, 0},
        {"full top", {"held"}, {""}, EACCES},
    };
    for (const Case& c : cases) {
        auto survivors = [](const std::string& tree) {
            std::vector<std::string> left;
            std::error_code ignored;
            if (fs::exists(fs::symlink_status(tree))) left.push_back(".");
            for (fs::recursive_directory_iterator it(tree, fs::directory_options::skip_permission_denied, ignored), end;
                 it != end; it.increment(ignored))
                left.push_back(fs::relative(it->path(), tree).string());
            std::sort(left.begin(), left.end());
            return left;
        };
        std::string ours = root_ + "/ours";
        std::string rms = root_ + "/rm";
        int rmStatus = -1;
        int error = AsUnprivilegedUser([&] {
            for (const std::string& tree : {ours, rms}) {
                fs::create_directories(tree);
                for (const char* file : c.files) Write(tree + "/" + file);
                for (const char* folder : c.locked) {
                    fs::create_directories(tree + "/" + folder);
                    chmod((tree + "/" + folder).c_str(), 0);
                }
            }
            return Platform::RemoveTree(ours);
        });
        rmStatus = AsUnprivilegedUser([&] { return TestPeers::RunCommand({"/bin/rm", "-rf", rms}, "/dev/null"); });
        EXPECT_EQ(error, c.error) << c.name << ": " << strerror(error);
        EXPECT_EQ(rmStatus == 0, error == 0) << c.name;
        // Read the survivors as root, who may read every folder.
        if (geteuid() == 0) {
            EXPECT_EQ(survivors(ours), survivors(rms)) << c.name;
        }
        for (const std::string& tree : {ours, rms}) {
            if (!fs::exists(tree)) continue;
            chmod(tree.c_str(), 0755);
            for (const char* folder : c.locked) chmod((tree + "/" + folder).c_str(), 0755);
            fs::remove_all(tree);
        }
    }
}
