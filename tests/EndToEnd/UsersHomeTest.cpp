// The built launcher run by root with a user's HOME and a data folder of root's own, as sudo
// with a kept HOME leaves it, against the scripted release server: the desktop's proxy settings
// are still read, but the gsettings it starts for them (the real one, through a wrapper that
// records what it was given) keeps its cache in a folder of its own that is gone afterwards, and
// nothing appears in the user's home. Needs root.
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

using LauncherRun::Contains;
using LauncherRun::NewClient;
using TestPeers::FileExists;
using TestPeers::ReadFile;

class UsersHomeTest : public LauncherRunFixture {
protected:
    UsersHomeTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "UsersHome",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                  "XDG_CONFIG_HOME", "XDG_STATE_HOME", "GSETTINGS_BACKEND"}})
    { }
};

// Every entry below folder, by its path.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path().string());
    return found;
}

// The value of name in a record of `env` output; empty when it has none.
std::string RecordedVariable(const std::string& record, const std::string& name)
{
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    return "";
}

}  // namespace

TEST_F(UsersHomeTest, DesktopProxyQueryWritesNothingInTheUsersHome)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    Offer({Full(NewClient)});
    std::string userHome = Dir.Sub("user-home");
    ASSERT_TRUE(TestPeers::ChownTree(userHome, "nobody"));
    fs::permissions(userHome,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
            fs::perms::others_exec);
    std::string tools = Dir.Sub("tools");
    std::string record = Root + "gsettings-record.txt";
    ASSERT_TRUE(TestPeers::WriteFile(
        tools + "/gsettings", "#!/bin/sh\nenv > '" + record + "'\nexec /usr/bin/gsettings \"$@\"\n"));
    fs::permissions(tools + "/gsettings",
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
            fs::perms::others_exec);

    LauncherRun::Start start {.Variables = {{"HOME", userHome}, {"PATH", tools + ":/usr/bin:/bin"}}};
    int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    start.Spawn.StderrFd = errors;
    auto process = StartLauncher({}, start);
    close(errors);
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForLaunchers(*process), 0) << ReadFile(Root + "stderr.txt");
    std::string log = LauncherLog();
    EXPECT_EQ(ReadFile(Install() + "version.txt"), Full(NewClient)) << log;
    EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;

    // gsettings ran, on its own cache and runtime folder, which the launcher removed again.
    std::string given = ReadFile(record);
    ASSERT_FALSE(given.empty()) << log;
    EXPECT_EQ(RecordedVariable(given, "HOME"), userHome);
    std::string runtime = RecordedVariable(given, "XDG_RUNTIME_DIR");
    EXPECT_EQ(RecordedVariable(given, "XDG_CACHE_HOME"), runtime + "/cache") << given;
    EXPECT_FALSE(runtime.empty()) << given;
    EXPECT_NE(runtime.rfind(userHome, 0), 0u) << given;
    EXPECT_FALSE(fs::exists(runtime)) << runtime;
    EXPECT_EQ(Entries(userHome), std::vector<std::string> {}) << log;
}
