// The built launcher in the desktop states that used to hold it or end it silently: a display
// or session bus that takes the connection and never answers (a dead ssh -X forward, a stopped
// X server, a stuck bus), an X server that goes away while 7-Zip unpacks, and "See the log
// file?" answered Yes where no program can show the log.
#include "Pellant/PellantApp.h"
#include "Platform/FileLock.h"
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/SilentListener.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::NewClient;
using LauncherRun::WaitFor;

const char* const Done = "Client downloaded, extracted and started successfully.\n";

// Whether the process has gone; one that ended and waits for its parent counts as gone.
bool Gone(pid_t pid)
{
    if (kill(pid, 0) != 0) return true;
    std::string stat = TestPeers::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The scripted release server offering one full archive, the newest launcher (no self-update
// restarts it), English texts, and none of the caller's desktop session.
class DisplayTest : public LauncherRunFixture {
protected:
    DisplayTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Display",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        UseNewestLauncherInEnglish();
    }

    std::string Errors() const { return TestPeers::ReadFile(Root + "stderr.txt"); }

    std::unique_ptr<Platform::Process> Start(const std::vector<std::pair<std::string, std::string>>& variables)
    {
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        LauncherRun::Start start {.Variables = variables};
        start.Spawn.StderrFd = errors;
        auto process = StartLauncher({}, start);
        close(errors);
        return process;
    }

    int ExitCode(Platform::Process& process)
    {
        EXPECT_TRUE(process.Wait(TestWait::GenerousMs * 2)) << LauncherLog();
        int code = -1;
        EXPECT_TRUE(process.GetExitCode(code));
        return code;
    }

    // Presses Return (the first button, the default) in the window of that title on display
    // once it shows, until it has gone; false when none showed or it stayed. A key that came
    // before the window took it is given again.
    bool PressReturnIn(const std::string& display, const std::string& title)
    {
        bool pressed = false;
        bool gone = WaitFor(
            [&] {
                // The command's output is added to the file.
                std::string found = Root + "window.txt";
                fs::remove(found);
                if (TestPeers::RunCommand({"/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool", "search",
                                              "--onlyvisible", "--name", title},
                        found) != 0)
                    return pressed;
                std::string id = TestPeers::ReadFile(found);
                id = id.substr(0, id.find('\n'));
                TestPeers::RunCommand({"/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool", "windowfocus", id,
                    "sleep", "0.2", "key", "--clearmodifiers", "Return"});
                pressed = true;
                // The box takes a moment to go; one more key would answer the next.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                return false;
            },
            TestWait::GenerousMs);
        return gone && pressed;
    }

    bool WindowShows(const std::string& display, const std::string& title)
    {
        return WaitFor(
            [&] {
                return TestPeers::RunCommand({"/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool", "search",
                           "--onlyvisible", "--name", title}) == 0;
            },
            TestWait::GenerousMs);
    }
};

}  // namespace

// A display that gives no answer counts as none: the run goes on with the console back end
// (the update done, the client started), says so on standard error and leaves a log line.
TEST_F(DisplayTest, DisplayThatNeverAnswersIsTakenAsNone)
{
    SilentListener forward;
    std::string deadForward = forward.ListenAsTcpDisplay();
    ASSERT_FALSE(deadForward.empty());
    TestXServer stopped;
    if (!stopped.StartOwn()) GTEST_SKIP() << "no Xvfb";
    ASSERT_EQ(kill(stopped.Pid(), SIGSTOP), 0);
    for (const std::string& display : {deadForward, stopped.Display()}) {
        SCOPED_TRACE(display);
        fs::remove(LogPath());
        fs::remove(ClientOutput);
        auto launcher = Start({{"DISPLAY", display}});
        ASSERT_TRUE(launcher);
        EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
        std::string log = LauncherLog();
        EXPECT_TRUE(Contains(log,
            "WARNING: the display \"" + display +
                "\" gives no answer within 5 s; this run goes "
                "on without a window\n"))
            << log;
        EXPECT_TRUE(Contains(log, Done)) << log;
        EXPECT_TRUE(Contains(Errors(), "The display " + display + " gives no answer within 5 seconds")) << Errors();
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs));
    }
    kill(stopped.Pid(), SIGCONT);
}

// A session bus that takes the connection and never answers held the toolkit's accessibility
// bridge for minutes: the window now comes up without the bridge and does the update.
TEST_F(DisplayTest, SessionBusThatNeverAnswersLeavesTheWindowWorking)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    SilentListener bus;
    std::string busPath = Root + "bus";
    ASSERT_TRUE(bus.ListenUnix(busPath));
    // The window is looked for while 7-Zip is held.
    HoldSevenZip(Www + "tavrin/deve/7za.exe");
    auto launcher = Start({{"DISPLAY", x.Display()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busPath}});
    ASSERT_TRUE(launcher);
    ASSERT_GT(WaitForHeldTool(), 0) << LauncherLog();
    EXPECT_TRUE(WindowShows(x.Display(), "^Korvan tavrin")) << LauncherLog();
    ASSERT_TRUE(LetSevenZipGo());
    EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log,
        "WARNING: the session bus \"unix:path=" + busPath +
            "\" gives no answer within 5 s; the window goes without the accessibility bridge\n"))
        << log;
    EXPECT_TRUE(Contains(log, Done)) << log;
    EXPECT_FALSE(Contains(log, "WARNING: the display")) << log;
}

// The X server ends while 7-Zip unpacks: the launcher ends its tool, logs why and ends as a
// window run that SIGTERM ends, with 0; nothing holds the install folder afterwards.
TEST_F(DisplayTest, LostDisplayEndsTheToolsAndTheRun)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    HoldSevenZip(Www + "tavrin/deve/7za.exe");
    auto launcher = Start({{"DISPLAY", x.Display()}});
    ASSERT_TRUE(launcher);
    pid_t tool = WaitForHeldTool();
    ASSERT_GT(tool, 0) << LauncherLog();
    ASSERT_FALSE(launcher->HasEnded());
    ASSERT_EQ(kill(x.Pid(), SIGKILL), 0);
    EXPECT_EQ(ExitCode(*launcher), 0) << Errors() << LauncherLog();
    EXPECT_TRUE(Gone(tool));
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "The display \"" + x.Display() + "\" is gone; the launcher ends\n")) << log;
    EXPECT_FALSE(Contains(log, Done)) << log;
    // The held tool's own children (its pauses) may outlive it by a moment.
    EXPECT_TRUE(WaitFor(
        [&] {
            Platform::FileLockFailure failure = Platform::FileLockFailure::None;
            return Platform::FileLock::Take(
                       Install() + InstallFolderLockName, std::chrono::milliseconds(0), &failure) != nullptr;
        },
        TestWait::GenerousMs))
        << log;
}

// Yes on "See the log file?" where no program opens files: the log says why, and a message
// shows where the log is.
TEST_F(DisplayTest, LogThatNoProgramCanShowIsNamed)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(
        Server, R"({"/tavrin/deve/client/)" + Full(NewClient) + R"(": {"status": 404}})"));
    std::string emptyPath = Dir.Sub("no-programs");
    auto launcher = Start({{"DISPLAY", x.Display()}, {"PATH", emptyPath}});
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(PressReturnIn(x.Display(), "^Download error$")) << LauncherLog();
    EXPECT_TRUE(PressReturnIn(x.Display(), "^Log file$")) << LauncherLog();
    EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log,
        "The log file " + LogPath() +
            " cannot be shown (no xdg-open on PATH); a message says "
            "where it is\n"))
        << log;
}
