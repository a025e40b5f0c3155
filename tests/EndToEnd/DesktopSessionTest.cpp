// The built launcher with a window in the desktop session that every test gets
// (tests/peers/test_session.cpp), with the session's bus and with none, where GLib starts a bus
// of its own through dbus-launch and that bus starts the accessibility daemons: the run
// completes, and once the session has ended nothing started in it is left and nothing was
// written in the home folder around it.
#include "Support/LauncherRunFixture.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every entry below folder by its relative path: a file's content, or a folder's mark.
std::map<std::string, std::string> Tree(const std::string& folder)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::string name = fs::relative(it->path(), folder).string();
        entries[name] = it->is_directory() ? std::string("(folder)") : TestPeers::ReadFile(it->path().string());
    }
    return entries;
}

// Processes whose HOME is home: everything started in a session, also what a bus started.
std::vector<pid_t> RunningWithHome(const std::string& home)
{
    std::vector<pid_t> found;
    const std::string end(1, '\0');
    const std::string wanted = end + "HOME=" + home + end;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        char* rest = nullptr;
        long pid = strtol(entry->d_name, &rest, 10);
        if (pid <= 0 || *rest) continue;
        std::string environment = TestPeers::ReadFile(std::string("/proc/") + entry->d_name + "/environ");
        if ((end + environment).find(wanted) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

class DesktopSessionTest : public LauncherRunFixture {
protected:
    DesktopSessionTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Session",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        UseNewestLauncherInEnglish();
    }
};

}  // namespace

TEST_F(DesktopSessionTest, WindowWithTheSessionsBusAndWithNoneLeavesNothing)
{
    std::string display = SavedVariable("DISPLAY");
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    TestXServer x;
    if (!x.Ensure()) GTEST_SKIP() << "no X server";
    // This test's own session's home stands for the user's: the inner session must leave it as it was.
    const std::string ownHome = std::getenv("HOME");
    const std::map<std::string, std::string> before = Tree(ownHome);

    for (bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "the session's bus" : "no bus");
        fs::remove(ClientOutput);
        const std::string record = Root + "session-home.txt";
        fs::remove(record);
        // The launcher keeps the fixture's data folder; the rest of its session is the inner one's.
        LauncherRun::Start start {.Wrapper = {PELLANT_BINARY_DIR "/tests/TestSession"}};
        if (!bus) start.Wrapper.push_back("-no-bus");
        start.Wrapper.insert(start.Wrapper.end(),
            {"/bin/sh", "-c", "printf %s \"$HOME\" > \"$0\"; export XDG_DATA_HOME=\"$1\"; shift; exec \"$@\"", record,
                Home});
        auto process = StartLauncher({}, start);
        ASSERT_TRUE(process);
        EXPECT_EQ(WaitForLaunchers(*process), 0) << LauncherLog();
        EXPECT_TRUE(TestPeers::FileExists(ClientOutput)) << LauncherLog();

        const std::string sessionHome = TestPeers::ReadFile(record);
        ASSERT_FALSE(sessionHome.empty());
        EXPECT_NE(sessionHome, ownHome);
        EXPECT_EQ(RunningWithHome(sessionHome), std::vector<pid_t> {});
        EXPECT_FALSE(fs::exists(sessionHome)) << sessionHome;
    }
    EXPECT_EQ(Tree(ownHome), before);
}
