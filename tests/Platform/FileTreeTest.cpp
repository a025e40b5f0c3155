#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FileTree.h"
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

TEST_F(FileTreeTest, RemovesADeepTree)
{
    // Deeper than a recursive walk would manage on a small worker stack.
    std::string path = root_ + "/deep";
    fs::create_directory(path);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    EXPECT_EQ(Platform::RemoveTree(path), 0);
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

    Write(root_ + "/file");
    EXPECT_EQ(Platform::CreateFolders(root_ + "/file"), ENOTDIR);
    EXPECT_EQ(Platform::CreateFolders(root_ + "/file/sub"), ENOTDIR);
    EXPECT_EQ(Platform::CreateFolders(""), ENOENT);
}
