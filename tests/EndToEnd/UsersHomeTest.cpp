// The built launcher run by root with a user's HOME and a data folder of root's own, as sudo
// with a kept HOME leaves it, or with a user's TMPDIR and XDG_RUNTIME_DIR, as su without '-'
// leaves them, against the scripted release server: the desktop's proxy settings are still read,
// but the gsettings it starts for them (the real one, through a wrapper that records what it was
// given) keeps its cache in a folder of its own outside the user's folders, which is gone
// afterwards, and nothing appears in the user's folders. Needs root.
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
#include <utility>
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
                  "XDG_CONFIG_HOME", "XDG_STATE_HOME", "GSETTINGS_BACKEND", "TMPDIR"}})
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

TEST_F(UsersHomeTest, DesktopProxyQueryWritesNothingInTheUsersFolders)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    Offer({Full(NewClient)});
    std::string tools = Dir.Sub("tools");
    std::string record = Root + "gsettings-record.txt";
    ASSERT_TRUE(TestPeers::WriteFile(
        tools + "/gsettings", "#!/bin/sh\nenv > '" + record + "'\nexec /usr/bin/gsettings \"$@\"\n"));
    fs::permissions(tools + "/gsettings",
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
            fs::perms::others_exec);
    // The user's folders, as the user keeps them.
    auto usersFolder = [&](const std::string& name, fs::perms perms) {
        std::string folder = Dir.Sub(name);
        EXPECT_TRUE(TestPeers::ChownTree(folder, "nobody"));
        fs::permissions(folder, perms);
        return folder;
    };
    const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
        fs::perms::others_read | fs::perms::others_exec;
    std::string userHome = usersFolder("user-home", readable);
    std::string userTmp = usersFolder("user-tmp", fs::perms::owner_all);
    std::string userRuntime = usersFolder("user-runtime", fs::perms::owner_all);
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Variables;
    };
    const Case cases[] = {
        // sudo with a kept HOME.
        {"the user's home", {{"HOME", userHome}}},
        // su without '-': root's own home, the user's temporary and runtime folders.
        {"the user's temporary and runtime folders",
            {{"HOME", Dir.Sub("root-home")}, {"TMPDIR", userTmp}, {"XDG_RUNTIME_DIR", userRuntime}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(record);
        fs::remove(ClientOutput);
        LauncherRun::Start start {.Variables = c.Variables};
        start.Variables.emplace_back("PATH", tools + ":/usr/bin:/bin");
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start.Spawn.StderrFd = errors;
        auto process = StartLauncher({}, start);
        close(errors);
        ASSERT_TRUE(process);
        EXPECT_EQ(WaitForLaunchers(*process), 0) << ReadFile(Root + "stderr.txt");
        std::string log = LauncherLog();
        EXPECT_EQ(ReadFile(Install() + "version.txt"), Full(NewClient)) << log;
        EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;

        // gsettings ran, on a cache, runtime and temporary folder of its own, which the launcher
        // removed again.
        std::string given = ReadFile(record);
        ASSERT_FALSE(given.empty()) << log;
        std::string runtime = RecordedVariable(given, "XDG_RUNTIME_DIR");
        EXPECT_FALSE(runtime.empty()) << given;
        EXPECT_EQ(RecordedVariable(given, "XDG_CACHE_HOME"), runtime + "/cache") << given;
        EXPECT_EQ(RecordedVariable(given, "TMPDIR"), runtime) << given;
        for (const std::string& folder : {userHome, userTmp, userRuntime}) {
            EXPECT_NE(runtime.rfind(folder, 0), 0u) << given;
            EXPECT_EQ(Entries(folder), std::vector<std::string> {}) << log;
        }
        EXPECT_FALSE(fs::exists(runtime)) << runtime;
    }
}
