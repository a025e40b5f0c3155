// The built launcher in the desktop states that used to hold it or end it silently: a display,
// Wayland socket or session bus that takes the connection and never answers (a dead ssh -X
// forward, a stopped X server, a hung compositor, a stuck bus), an X server that refuses the
// cookie, an end during the display's check, no session bus at all, an X server that goes away
// while 7-Zip unpacks, and "See the log file?" answered Yes where no program can show the log.
// No process of a run outlives it: each run carries a mark in its environment, which every
// process it starts, by its own code or inside a library, inherits.
#include "Pellant/PellantApp.h"
#include "Platform/Descriptor.h"
#include "Platform/FileLock.h"
#include "Platform/Process.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/SilentListener.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// The variable that marks the processes of one run.
const char* const RunMark = "PELLANT_TEST_RUN";

// One line of a process's status ("SigBlk", "SigIgn") as the number it shows; all ones for a
// process that has ended.
uint64_t StatusMask(pid_t pid, const std::string& field)
{
    std::string status = TestPeers::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(field + ":\t");
    return at == std::string::npos ? ~0ull : strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

// The scripted release server offering one full archive, the newest launcher (no self-update
// restarts it), English texts, and none of the caller's desktop session.
class DisplayTest : public LauncherRunFixture {
protected:
    DisplayTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Display",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE",
                  "XDG_RUNTIME_DIR", "GDK_BACKEND", "XAUTHORITY"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        UseNewestLauncherInEnglish();
        Mark = Root;
    }

    void TearDown() override
    {
        // What a failed check left running goes with the test.
        for (pid_t id : ProcessesOfRun()) kill(id, SIGKILL);
        LauncherRunFixture::TearDown();
    }

    std::string Errors() const { return TestPeers::ReadFile(Root + "stderr.txt"); }

    std::unique_ptr<Platform::Process> Start(
        const std::vector<std::pair<std::string, std::string>>& variables, LauncherRun::Start start = {})
    {
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start.Variables = variables;
        start.Variables.emplace_back(RunMark, Mark);
        if (start.Spawn.StderrFd < 0) start.Spawn.StderrFd = errors;
        auto process = StartLauncher({}, start);
        close(errors);
        return process;
    }

    // Every process that carries this run's mark, whoever started it: a bus that a library
    // starts leaves the launcher's tree.
    std::vector<pid_t> ProcessesOfRun() const
    {
        return TestPeers::ProcessesWithVariable(std::string(RunMark) + "=" + Mark);
    }

    // The processes of the run still there once they had time to go, the client and what it
    // started aside: their ids and names, empty when none is.
    std::string LeftOfTheRun(pid_t client = 0) const
    {
        std::string left;
        WaitFor(
            [&] {
                left.clear();
                std::vector<pid_t> below = client ? Platform::DescendantProcessIds(client) : std::vector<pid_t>();
                for (pid_t id : ProcessesOfRun())
                    if (id != client && std::find(below.begin(), below.end(), id) == below.end())
                        left += std::to_string(id) + " " + Platform::ProcessExecutableName(id) + "\n";
                return left.empty();
            },
            TestWait::GenerousMs);
        return left;
    }

    std::string Mark;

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
        EXPECT_EQ(LeftOfTheRun(), "");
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
    EXPECT_EQ(LeftOfTheRun(), "");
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

// A Wayland socket that takes the connection and never answers (a hung compositor, a stale
// forward, an environment carried into su) held the toolkit's first round trip for ever, also
// where WAYLAND_DISPLAY is unset and the toolkit tries wayland-0. The window now goes on the X
// display that answers, and without one the run goes on the console, with a message.
TEST_F(DisplayTest, SilentWaylandSocketLeavesTheWindowToXOrTheRunToTheConsole)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    std::string runtime = Dir.Sub("runtime");
    SilentListener compositor;
    ASSERT_TRUE(compositor.ListenUnix(runtime + "/wayland-0"));
    std::string socket = runtime + "/wayland-0";
    struct WaylandCase {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Variables;
        std::string Logged;
        std::string Said;  // on standard error
    };
    const WaylandCase cases[] = {
        {"beside a display, the default name", {{"DISPLAY", x.Display()}, {"XDG_RUNTIME_DIR", runtime}},
            "WARNING: the Wayland display \"" + socket +
                "\" gives no answer within 5 s; the window goes on the display \"" + x.Display() + "\"\n",
            ""},
        {"alone", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}},
            "WARNING: the Wayland display \"" + socket +
                "\" gives no answer within 5 s; this run goes on without a window\n",
            "The Wayland display " + socket +
                " gives no answer within 5 seconds: the launcher goes on without a window."},
    };
    for (const WaylandCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(LogPath());
        fs::remove(ClientOutput);
        bool window = c.Said.empty();
        if (window) HoldSevenZip(Www + "tavrin/deve/7za.exe");
        auto launcher = Start(c.Variables);
        ASSERT_TRUE(launcher);
        if (window) {
            ASSERT_GT(WaitForHeldTool(), 0) << LauncherLog();
            EXPECT_TRUE(WindowShows(x.Display(), "^Korvan tavrin")) << LauncherLog();
            ASSERT_TRUE(LetSevenZipGo());
        }
        EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
        std::string log = LauncherLog();
        EXPECT_TRUE(Contains(log, c.Logged)) << log;
        EXPECT_TRUE(Contains(log, Done)) << log;
        EXPECT_TRUE(window || Contains(Errors(), c.Said)) << Errors();
        EXPECT_EQ(LeftOfTheRun(), "");
    }
}

// A compositor that answers gets the window, with no display named but WAYLAND_DISPLAY: weston,
// on an Xvfb of the test's own for its keyboard and pointer.
TEST_F(DisplayTest, CompositorThatAnswersGetsTheWindow)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    std::string runtime = Dir.Sub("runtime");
    chmod(runtime.c_str(), 0700);
    TestCompositor weston;
    if (!weston.Start(runtime, x.Display()))
        GTEST_SKIP() << "no weston: " << TestPeers::ReadFile(runtime + "/weston.log");
    auto launcher = Start({{"WAYLAND_DISPLAY", weston.Name()}, {"XDG_RUNTIME_DIR", runtime}});
    ASSERT_TRUE(launcher);
    EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "Checking the Wayland display \"" + weston.Socket() + "\" (up to 5 s)\n")) << log;
    EXPECT_FALSE(Contains(log, "without a window")) << log;
    EXPECT_FALSE(Contains(log, "Message box")) << log;
    EXPECT_TRUE(Contains(log, Done)) << log;
}

// Ended during the display's check (a newer launcher, Ctrl+C, timeout): the probe's child was
// left stuck in its X connection with the end signals blocked, holding the caller's output, so
// that a caller reading it never got its end, and the start wrote no log. Now the caller's read
// ends with the run, nothing of it is left, and the log has the start's lines.
TEST_F(DisplayTest, EndedDuringTheDisplayCheckLeavesNothingButItsLog)
{
    SilentListener forward;
    std::string display = forward.ListenAsTcpDisplay();
    ASSERT_FALSE(display.empty());
    struct EndCase {
        const char* Name;
        int Signal;  // sent once the check runs; 0: the wrapper ends it
        std::vector<std::string> Wrapper;
        int Status;
    };
    const EndCase cases[] = {
        {"SIGTERM", SIGTERM, {}, 0},
        {"SIGINT", SIGINT, {}, 128 + SIGINT},
        {"timeout", 0, {"/usr/bin/timeout", "3"}, 124},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(LogPath());
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        LauncherRun::Start start {.Wrapper = c.Wrapper};
        start.Spawn.StdoutFd = output[1];
        start.Spawn.StderrFd = output[1];
        auto launcher = Start({{"DISPLAY", display}}, start);
        close(output[1]);
        ASSERT_TRUE(launcher);
        std::string checking = "Checking the display \"" + display + "\" (up to 5 s)\n";
        ASSERT_TRUE(WaitFor([&] { return Contains(LauncherLog(), checking); }, TestWait::GenerousMs)) << LauncherLog();
        if (c.Signal) {
            ASSERT_EQ(kill(launcher->Id(), c.Signal), 0);
        }
        // The caller reads the output to its end, as out=$(launcher) does.
        std::string said;
        for (;;) {
            pollfd more {output[0], POLLIN, 0};
            ASSERT_EQ(poll(&more, 1, TestWait::GenerousMs), 1) << "the output stays open";
            char buffer[256];
            ssize_t got = read(output[0], buffer, sizeof(buffer));
            if (got <= 0) break;
            said.append(buffer, static_cast<size_t>(got));
        }
        close(output[0]);
        EXPECT_EQ(ExitCode(*launcher), c.Status) << said;
        EXPECT_EQ(LeftOfTheRun(), "");
        std::string log = LauncherLog();
        EXPECT_TRUE(Contains(log, "######### NEW LOG #########")) << log;
        EXPECT_TRUE(Contains(log, checking)) << log;
    }
}

// Without any session bus the desktop libraries started one for the window (dbus-launch, its
// bus, the accessibility bus and its registry), with SIGTERM and SIGINT blocked as the launcher
// has them: they ignored SIGTERM and outlived the run. The window now goes without the bridge
// that would start them, and every process of the run takes SIGTERM and ends with it.
TEST_F(DisplayTest, NoSessionBusStartsNoBusAndEveryProcessOfTheRunTakesSigterm)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    std::string runtime = Dir.Sub("runtime");
    HoldSevenZip(Www + "tavrin/deve/7za.exe");
    auto launcher = Start({{"DISPLAY", x.Display()}, {"XDG_RUNTIME_DIR", runtime}});
    ASSERT_TRUE(launcher);
    pid_t tool = WaitForHeldTool();
    ASSERT_GT(tool, 0) << LauncherLog();
    EXPECT_TRUE(WindowShows(x.Display(), "^Korvan tavrin")) << LauncherLog();
    std::vector<pid_t> run = ProcessesOfRun();
    EXPECT_NE(std::find(run.begin(), run.end(), tool), run.end());
    for (pid_t id : run) {
        if (id == launcher->Id()) continue;
        std::string name = Platform::ProcessExecutableName(id);
        SCOPED_TRACE(name + " " + std::to_string(id));
        EXPECT_FALSE(Contains(name, "dbus") || Contains(name, "at-spi"));
        // A shell blocks every signal for a moment while it forks: a mask that stays is the fault.
        EXPECT_TRUE(WaitFor(
            [&] {
                std::string status = TestPeers::ReadFile("/proc/" + std::to_string(id) + "/status");
                return status.empty() || StatusMask(id, "SigBlk") == 0;
            },
            TestWait::GenerousMs / 10));
        uint64_t ignored = StatusMask(id, "SigIgn");
        EXPECT_TRUE(ignored == ~0ull || (ignored & (1ull << (SIGTERM - 1))) == 0) << ignored;
    }
    ASSERT_EQ(kill(launcher->Id(), SIGTERM), 0);
    EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
    EXPECT_EQ(LeftOfTheRun(), "");
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log,
        "No session bus (no DBUS_SESSION_BUS_ADDRESS, no bus in XDG_RUNTIME_DIR): the window goes without the "
        "accessibility bridge, which would start a bus that outlives the run\n"))
        << log;
}

// A session bus slow at the start (a busy login) cost the client its accessibility bridge: it
// inherited the NO_AT_BRIDGE=1 that the launcher's window got. The client now gets the user's
// own environment unless the bus is still silent when it starts.
TEST_F(DisplayTest, ClientKeepsTheAccessibilityBridgeWhenTheBusAnswersByItsStart)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    std::string busPath = Root + "bus";
    TestPeers::Peer daemon;
    ASSERT_TRUE(
        daemon.Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + busPath},
            Root + "dbus.log"));
    ASSERT_TRUE(WaitFor([&] { return TestPeers::FileExists(busPath); }, TestWait::GenerousMs));
    std::string bus = "unix:path=" + busPath;
    struct BusCase {
        const char* Name;
        bool AnswersByTheClientsStart;
        std::string Logged;
    };
    const BusCase cases[] = {
        {"answers by then", true,
            "The session bus \"" + bus + "\" answers now; the client keeps the accessibility bridge\n"},
        {"still silent", false,
            "WARNING: the session bus \"" + bus +
                "\" still gives no answer within 5 s; the client goes without the accessibility bridge\n"},
    };
    for (const BusCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case installs the client afresh; the tool of the case before let go already.
        fs::remove_all(Install());
        fs::remove(ClientOutput);
        fs::remove(Gate);
        fs::remove(ToolPid);
        // The client waits in its record's opening until the test has read its environment.
        std::string held = ClientOutput + ".partial";
        fs::remove(held);
        ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
        ASSERT_EQ(kill(daemon.Pid, SIGSTOP), 0);
        HoldSevenZip(Www + "tavrin/deve/7za.exe");
        auto launcher = Start({{"DISPLAY", x.Display()}, {"DBUS_SESSION_BUS_ADDRESS", bus}});
        ASSERT_TRUE(launcher);
        ASSERT_GT(WaitForHeldTool(), 0) << LauncherLog();
        EXPECT_TRUE(Contains(LauncherLog(),
            "WARNING: the session bus \"" + bus +
                "\" gives no answer within 5 s; the window goes without the accessibility bridge\n"))
            << LauncherLog();
        if (c.AnswersByTheClientsStart) kill(daemon.Pid, SIGCONT);
        ASSERT_TRUE(LetSevenZipGo());
        EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
        kill(daemon.Pid, SIGCONT);
        std::vector<pid_t> clients;
        ASSERT_TRUE(WaitFor([&] { return !(clients = LauncherRun::RunningFrom(Client() + "Tavrin.exe")).empty(); },
            TestWait::GenerousMs))
            << LauncherLog();
        std::string environment = '\0' + TestPeers::ReadFile("/proc/" + std::to_string(clients.front()) + "/environ");
        Platform::Descriptor record(open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(
            WaitFor([&] { return LauncherRun::RunningFrom(Client() + "Tavrin.exe").empty(); }, TestWait::GenerousMs));
        EXPECT_EQ(Contains(environment, std::string("\0NO_AT_BRIDGE=1\0", 16)), !c.AnswersByTheClientsStart);
        EXPECT_FALSE(Contains(environment, std::string("\0GDK_BACKEND=", 13)));
        std::string log = LauncherLog();
        EXPECT_TRUE(Contains(log, c.Logged)) << log;
        EXPECT_TRUE(Contains(log, Done)) << log;
    }
}

// A wrong or missing X cookie sent the run to the console with the X server's reason on standard
// error alone: the log says it too.
TEST_F(DisplayTest, RefusedXConnectionIsLoggedWithTheServersReason)
{
    std::string serverAuth = Root + "server.auth";
    ASSERT_EQ(TestPeers::RunCommand(
                  {"/usr/bin/xauth", "-f", serverAuth, "add", ":0", ".", "0123456789abcdef0123456789abcdef"}),
        0);
    TestXServer x;
    if (!x.StartOwn(0, 0, serverAuth)) GTEST_SKIP() << "no Xvfb";
    std::string wrongAuth = Root + "wrong.auth";
    ASSERT_EQ(TestPeers::RunCommand(
                  {"/usr/bin/xauth", "-f", wrongAuth, "add", x.Display(), ".", "fedcba9876543210fedcba9876543210"}),
        0);
    struct CookieCase {
        std::string AuthFile;
        std::string Reason;
    };
    const CookieCase cases[] = {
        {Root + "missing.auth", "Authorization required, but no authorization protocol specified"},
        {wrongAuth, "Invalid MIT-MAGIC-COOKIE-1 key"},
    };
    for (const CookieCase& c : cases) {
        SCOPED_TRACE(c.AuthFile);
        fs::remove(LogPath());
        fs::remove(ClientOutput);
        auto launcher = Start({{"DISPLAY", x.Display()}, {"XAUTHORITY", c.AuthFile}});
        ASSERT_TRUE(launcher);
        EXPECT_EQ(ExitCode(*launcher), 0) << Errors();
        std::string log = LauncherLog();
        EXPECT_TRUE(Contains(log,
            "WARNING: the display \"" + x.Display() + "\" refuses the connection (\"" + c.Reason +
                "\"); this run goes on without a window\n"))
            << log;
        EXPECT_TRUE(Contains(log, Done)) << log;
        EXPECT_TRUE(Contains(Errors(),
            "The display " + x.Display() + " refuses the connection (" + c.Reason +
                "): the launcher goes on without a window."))
            << Errors();
    }
}
