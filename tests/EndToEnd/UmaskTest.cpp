// The built launcher started with a umask of 000 and no data folder yet, against the scripted
// release server: the folders and files it makes (its data folder and the home folders above
// it, the log, the settings, the downloads, the client that 7-Zip unpacks) are writable by no
// one but the user, so that this and every later start accept them, while the client, the
// user's own program, gets the user's umask. The same holds in a home whose default access
// list names another user, where the umask does not count.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::NewClient;
using LauncherRun::OldClient;
using TestPeers::FileExists;
using TestPeers::ReadFile;

class UmaskTest : public LauncherRunFixture {
protected:
    UmaskTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Umask",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "HOME", "XDG_DATA_HOME"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        Offer({Full(NewClient)});
        UserHome = Root + "user-home";
        fs::create_directory(UserHome);
        fs::permissions(UserHome,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
    }

    // One run to its end in UserHome, as a user whose umask is mask starts it; the first
    // launcher's exit status.
    int RunWithUmask(mode_t mask, std::vector<std::string> wrapper = {})
    {
        LauncherRun::Start start {
            .Variables = {{"HOME", UserHome}, {"XDG_DATA_HOME", ""}}, .Wrapper = std::move(wrapper)};
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start.Spawn.StderrFd = errors;
        const mode_t saved = umask(mask);
        auto process = StartLauncher({}, start);
        umask(saved);
        close(errors);
        if (!process) return -1;
        return WaitForLaunchers(*process);
    }

    std::string Data() const { return UserHome + "/.local/share/Korvan/tavrin/deve/"; }

    // Everything below the home folder that others may write.
    std::vector<std::string> WritableByOthers() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(UserHome)) {
            struct stat info { };
            if (lstat(entry.path().c_str(), &info) == 0 && !S_ISLNK(info.st_mode) &&
                (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                found.push_back(entry.path().string());
        }
        return found;
    }

    std::string UserHome;
};

}  // namespace

TEST_F(UmaskTest, OwnFoldersAreNotWritableByOthersAndTheClientGetsTheUsersUmask)
{
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(ClientOutput);
        EXPECT_EQ(RunWithUmask(0), 0) << ReadFile(Root + "stderr.txt");
        std::string log = ReadFile(Data() + "Logfiles/Launcher.log");
        EXPECT_EQ(ReadFile(Data() + "version.txt"), Full(NewClient)) << log << ReadFile(Root + "stderr.txt");
        ASSERT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
        EXPECT_EQ(WritableByOthers(), std::vector<std::string> {}) << log;
        for (const std::string& folder :
            {UserHome + "/.local", UserHome + "/.local/share", Data(), Data() + "Logfiles", Data() + "Tavrin Client"}) {
            struct stat info { };
            ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
            EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
        }
        // The client made its record with the user's umask: readable and writable by all.
        struct stat record { };
        ASSERT_EQ(stat(ClientOutput.c_str(), &record), 0);
        EXPECT_EQ(record.st_mode & 07777, 0666u);
    }
}

namespace {

// A user the system does not know, named for the launcher alone in a private copy of
// /etc/passwd (the name shows in a refusal), as a backup account would be.
constexpr uid_t BackupId = 64103;

// The wrapper that runs the launcher with that user known.
std::vector<std::string> WithBackupUser(const std::string& folder)
{
    TestPeers::WriteFile(
        folder + "/passwd", ReadFile("/etc/passwd") + "pellant-backup:x:64103:64103::/nonexistent:/bin/sh\n");
    chmod((folder + "/passwd").c_str(), 0644);
    return {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
        "mount --bind \"$0/passwd\" /etc/passwd && exec \"$@\"", folder};
}

// What that user may write below folder, as the kernel answers when asked as them; a folder they
// may not enter hides what it holds from them.
std::vector<std::string> WritableForBackupUser(const std::string& folder, const std::string& output)
{
    std::string id = std::to_string(BackupId);
    fs::remove(output);
    TestPeers::RunCommand({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                              "/usr/bin/find", folder, "!", "-type", "l", "-writable"},
        output);
    std::vector<std::string> found;
    std::istringstream lines(ReadFile(output));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("/usr/bin/find: ", 0) != 0) found.push_back(line);
    return found;
}

}  // namespace

// A home whose default access list lets another user (a backup account, say) write in whatever
// is made there, where the umask does not count: every start accepts what the starts before it
// made and starts the client, which arrives once whole and once as a delta, and that user may
// write nothing below the home. A default entry that lets them only read is accepted as well;
// either entry stays as the user set it.
TEST_F(UmaskTest, DefaultAccessListOfTheHomeLetsNoOtherUserWrite)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root: private mounts, and a look as another user";
    for (const char* entry : {"rwx", "rx"}) {
        SCOPED_TRACE(std::string("default entry ") + entry);
        bool writes = std::string(entry) == "rwx";
        UserHome = Dir.Sub(std::string("acl-home-") + entry);
        fs::permissions(UserHome,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
        ASSERT_EQ(TestPeers::RunCommand(
                      {"/usr/bin/setfacl", "-d", "-m", "u:" + std::to_string(BackupId) + ":" + entry, UserHome}),
            0);
        std::vector<std::string> wrapper = WithBackupUser(Dir.Sub(std::string("db-") + entry));
        int run = 0;
        for (const std::string& offered : {Full(OldClient), Delta()}) {
            SCOPED_TRACE("run " + std::to_string(++run));
            Offer({offered});
            fs::remove(ClientOutput);
            EXPECT_EQ(RunWithUmask(run == 1 ? 022 : 0, wrapper), 0) << ReadFile(Root + "stderr.txt");
            std::string log = ReadFile(Data() + "Logfiles/Launcher.log");
            EXPECT_EQ(ReadFile(Data() + "version.txt"), offered) << log << ReadFile(Root + "stderr.txt");
            EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
            EXPECT_EQ(WritableForBackupUser(UserHome, Root + "writable.txt"), std::vector<std::string> {}) << log;
        }
        // The user's default entry is left as it stands, for what the client makes.
        std::string inherited = Root + "acl.txt";
        TestPeers::RunCommand({"/usr/bin/getfacl", "-n", Data()}, inherited);
        EXPECT_NE(ReadFile(inherited).find(
                      std::string("default:user:") + std::to_string(BackupId) + ":" + (writes ? "rwx" : "r-x")),
            std::string::npos)
            << ReadFile(inherited);
    }
}
