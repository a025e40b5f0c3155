// The built launcher started with a umask of 000 and no data folder yet, against the scripted
// release server: the folders and files it makes (its data folder and the home folders above
// it, the log, the settings, the downloads, the client that 7-Zip unpacks) are writable by no
// one but the user, so that this and every later start accept them, while the client, the
// user's own program, gets the user's umask.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::NewClient;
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

    // One run to its end, as a user whose umask is 000 starts it; the first launcher's exit status.
    int RunWithUmask000()
    {
        LauncherRun::Start start {.Variables = {{"HOME", UserHome}, {"XDG_DATA_HOME", ""}}};
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start.Spawn.StderrFd = errors;
        const mode_t saved = umask(0);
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
        EXPECT_EQ(RunWithUmask000(), 0) << ReadFile(Root + "stderr.txt");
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
