// The file lock between descriptors, threads and processes: one holder at a time, a killed
// holder lets go, a child handed the descriptor holds on, the lock file is one that other
// users can open, and a file system that refuses the lock itself (NFS) is told apart from
// another holder.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FileLock.h"
#include "Platform/Process.h"
#include "Support/PausedChild.h"
#include "Support/Peers.h"
#include "Support/Waiting.h"

namespace fs = std::filesystem;
using Platform::FileLock;
using std::chrono::milliseconds;

namespace {

// How many of this process's descriptors are open on path.
int OpenDescriptorsOn(const std::string& path, const std::string& process = "self")
{
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + process + "/fd", ignored))
        if (fs::read_symlink(entry.path(), ignored) == path) ++count;
    return count;
}

}  // namespace

TEST(FileLockTest, OneHolderAtATimeAndAWaiterGetsItWhenItIsLetGo)
{
    TestPeers::TempFolder dir;
    std::string path = dir.Path() + "/a.lock";
    auto first = FileLock::Take(path, milliseconds(0));
    ASSERT_TRUE(first);
    // A second open of the same file in the same process counts as another holder.
    errno = 0;
    EXPECT_FALSE(FileLock::Take(path, milliseconds(0)));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_FALSE(FileLock::Take(path, milliseconds(120)));
    EXPECT_EQ(errno, EWOULDBLOCK);

    std::unique_ptr<FileLock> waited;
    std::thread waiter([&] { waited = FileLock::Take(path, milliseconds(TestWait::GenerousMs)); });
    EXPECT_TRUE(TestWait::Until([&] { return OpenDescriptorsOn(path) == 2; }));
    first.reset();
    waiter.join();
    EXPECT_TRUE(waited);
}

// A holder that removes the file before it lets go (an uninstall) leaves its lock on a file
// without a name: a waiter that opened that file must not count it as the lock.
TEST(FileLockTest, LockOnARemovedFileDoesNotCount)
{
    TestPeers::TempFolder dir;
    std::string path = dir.Path() + "/a.lock";
    auto first = FileLock::Take(path, milliseconds(0));
    ASSERT_TRUE(first);
    std::unique_ptr<FileLock> waited;
    std::thread waiter([&] { waited = FileLock::Take(path, milliseconds(TestWait::GenerousMs)); });
    EXPECT_TRUE(TestWait::Until([&] { return OpenDescriptorsOn(path) == 2; }));
    ASSERT_TRUE(fs::remove(path));
    first.reset();
    waiter.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(FileLock::Take(path, milliseconds(0)));
}

TEST(FileLockTest, KilledHolderLetsGoAndAChildHandedTheDescriptorHoldsOn)
{
    TestPeers::TempFolder dir;
    std::string path = dir.Path() + "/a.lock";
    // Set in the child's copy of this process, which holds the lock until it is killed.
    std::unique_ptr<FileLock> held;
    PausedChild holder([&] { return (held = FileLock::Take(path, milliseconds(0))) != nullptr; });
    ASSERT_TRUE(holder.SetUpDone);
    EXPECT_FALSE(FileLock::Take(path, milliseconds(0)));
    holder.Kill();

    auto lock = FileLock::Take(path, milliseconds(0));
    ASSERT_TRUE(lock);
    Platform::SpawnOptions options;
    options.InheritedFd = lock->Descriptor();
    auto child = Platform::Process::Start({"/bin/sleep", "600"}, options);
    ASSERT_TRUE(child);
    // Before its exec the child's descriptors are still a copy of this process's.
    ASSERT_TRUE(TestWait::ForExec(child->Id(), "sleep"));
    std::error_code ignored;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child->Id()) + "/fd/3", ignored), path);
    // Only that one: the child's own start-up opens its libraries and locale files above it.
    EXPECT_EQ(OpenDescriptorsOn(path, std::to_string(child->Id())), 1);
    lock.reset();
    EXPECT_FALSE(FileLock::Take(path, milliseconds(0)));
    child->Kill();
    ASSERT_TRUE(child->Wait(TestWait::GenerousMs));
    EXPECT_TRUE(FileLock::Take(path, milliseconds(0)));
}

TEST(FileLockTest, MadeReadableForOthersAndOnlyOnARegularFile)
{
    TestPeers::TempFolder dir;
    std::string path = dir.Path() + "/a.lock";
    mode_t mask = umask(077);
    auto lock = FileLock::Take(path, milliseconds(0));
    umask(mask);
    ASSERT_TRUE(lock);
    struct stat info { };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    lock.reset();

    struct Case {
        const char* Name;
        std::function<bool(const std::string&)> Make;
        int Error;
    };
    const Case cases[] = {
        {"link", [&](const std::string& p) { return symlink(path.c_str(), p.c_str()) == 0; }, ELOOP},
        // A FIFO would block a plain open until a writer came.
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, EINVAL},
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, EISDIR},
        {"no folder", [](const std::string&) { return true; }, ENOENT},
    };
    for (const Case& c : cases) {
        std::string other = dir.Path() + "/" + c.Name + (c.Error == ENOENT ? "/x.lock" : ".lock");
        ASSERT_TRUE(c.Make(other)) << c.Name;
        errno = 0;
        EXPECT_FALSE(FileLock::Take(other, milliseconds(0))) << c.Name;
        EXPECT_EQ(errno, c.Error) << c.Name;
    }
}

// The kernel hands flock on a FUSE file to its file system, which answers here as NFS does.
TEST(FileLockTest, AFileSystemThatRefusesTheLockIsToldApartFromAHolder)
{
    if (getuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse to mount the lock file system";
    using Platform::FileLockFailure;
    using TestPeers::LockFsMode;
    struct Case {
        const char* Name;
        LockFsMode Mode;
        bool ReadOnly;
        FileLockFailure Failure;
        int Error;
    };
    const Case cases[] = {
        // Opened for writing: NFS grants the lock.
        {"nfs", LockFsMode::Nfs, false, FileLockFailure::None, 0},
        // Only a read-only open is possible, on which NFS refuses an exclusive lock.
        {"nfs mounted read-only", LockFsMode::Nfs, true, FileLockFailure::Unsupported, EBADF},
        {"nfs without its lock service", LockFsMode::NoLock, false, FileLockFailure::Unsupported, ENOLCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestPeers::TempFolder dir;
        std::string path = dir.Path() + "/a.lock";
        ASSERT_TRUE(TestPeers::WriteFile(path, ""));
        TestPeers::LockFs fs;
        ASSERT_TRUE(TestPeers::StartLockFs(fs, dir.Path(), path, c.Mode, c.ReadOnly))
            << TestPeers::ReadFile(dir.Path() + "/lock_fs.log");
        FileLockFailure failure = FileLockFailure::Busy;
        errno = 0;
        // A refusal is final: no waiting for a holder that is not there.
        auto lock =
            FileLock::Take(path, milliseconds(c.Failure == FileLockFailure::None ? 0 : TestWait::GenerousMs), &failure);
        EXPECT_EQ(failure, c.Failure);
        if (c.Failure != FileLockFailure::None) {
            EXPECT_FALSE(lock);
            EXPECT_EQ(errno, c.Error);
            continue;
        }
        ASSERT_TRUE(lock);
        EXPECT_FALSE(FileLock::Take(path, milliseconds(0), &failure));
        EXPECT_EQ(failure, FileLockFailure::Busy);
        EXPECT_EQ(errno, EWOULDBLOCK);
        lock.reset();
        EXPECT_TRUE(FileLock::Take(path, milliseconds(0)));
    }
}
