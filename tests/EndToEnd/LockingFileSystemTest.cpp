// The built launcher with its lock files on a file system that answers flock as NFS does (the
// FUSE file system of tests/peers/lock_fs.py, mounted over each lock file): with a lock file it
// may write it locks as on a local disk; where the file system refuses the lock (a read-only
// open on NFS, an NFS mount without its lock service) it says so in the log once and goes on
// as before it had locks: it updates itself and starts the client.
#include "Support/LauncherRunFixture.h"
#include "Support/Peers.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Count;

class LockingFileSystemTest : public LauncherRunFixture {
protected:
    LockingFileSystemTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Locks", {"WAYLAND_DISPLAY"}})
    { }
};

}  // namespace

TEST_F(LockingFileSystemTest, RefusedLocksAreLoggedAndTheRunGoesOn)
{
    if (getuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse to mount the lock file system";
    Offer({Full(LauncherRun::NewClient)});
    const std::string newest = NewestLauncher();
    ASSERT_FALSE(newest.empty());
    const std::string oldLauncher = TestPeers::ReadFile(Launcher);
    struct Case {
        const char* Name;
        TestPeers::LockFsMode Mode;
        bool ReadOnly;
        const char* Refusal;  // the error text the log names, empty when the locks work
    };
    const Case cases[] = {
        {"nfs", TestPeers::LockFsMode::Nfs, false, ""},
        {"nfs, lock files only readable", TestPeers::LockFsMode::Nfs, true, "Bad file descriptor"},
        {"nfs without its lock service", TestPeers::LockFsMode::NoLock, false, "No locks available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Install());
        fs::create_directories(Install());
        ASSERT_TRUE(TestPeers::WriteFile(Launcher, oldLauncher));
        fs::permissions(Launcher, fs::perms::owner_all, fs::perm_options::add);
        fs::remove(ClientOutput);
        const std::string installLock = Install() + "launcher.lock";
        const std::string launcherLock = Launcher + ".lock";
        ASSERT_TRUE(TestPeers::WriteFile(installLock, ""));
        ASSERT_TRUE(TestPeers::WriteFile(launcherLock, ""));
        TestPeers::LockFs installFs, launcherFs;
        ASSERT_TRUE(TestPeers::StartLockFs(installFs, Dir.Sub("install-fs"), installLock, c.Mode, c.ReadOnly));
        ASSERT_TRUE(TestPeers::StartLockFs(launcherFs, Dir.Sub("launcher-fs"), launcherLock, c.Mode, c.ReadOnly));

        auto launcher = StartLauncher();
        ASSERT_TRUE(launcher);
        EXPECT_EQ(WaitForLaunchers(*launcher), 0);
        std::string log = LauncherLog();
        EXPECT_TRUE(LauncherRun::WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs))
            << log;
        // The self-update ran and the updated launcher started the client.
        EXPECT_TRUE(TestPeers::ReadFile(Launcher) == TestPeers::ReadFile(newest));
        EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), Full(LauncherRun::NewClient));
        EXPECT_EQ(log.find("this launcher ends"), std::string::npos) << log;
        EXPECT_EQ(log.find("Skipping the self-update"), std::string::npos) << log;
        // Once per lock and start: the old launcher's start and the updated one's.
        size_t refusals = *c.Refusal ? 2 : 0;
        EXPECT_EQ(Count(log,
                      "WARNING: couldn't lock " + installLock + " (" + c.Refusal +
                          "); this launcher goes on without the lock\n"),
            refusals)
            << log;
        EXPECT_EQ(Count(log,
                      "WARNING: couldn't lock " + launcherLock + " (" + c.Refusal +
                          "); this launcher goes on without the lock\n"),
            refusals)
            << log;
        launcherFs.Stop();
        installFs.Stop();
    }
}
