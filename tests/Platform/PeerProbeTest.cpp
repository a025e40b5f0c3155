// The start's looks at the display and the session bus against real peers: Xvfb running,
// stopped and refusing a cookie, weston, a dbus-daemon, and sockets that take connections and
// never answer, in each address form the variables may give.
#include "Platform/PeerProbe.h"
#include "Platform/ProcessTree.h"

#include "Support/Peers.h"
#include "Support/SilentListener.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

using Platform::PeerAnswer;
using Platform::ProbeDisplay;
using Platform::ProbeSessionBus;

namespace {

// A peer that is there answers well within this, also on a loaded machine.
constexpr std::chrono::milliseconds AnswerWait {20000};
// A silent peer costs the whole wait.
constexpr std::chrono::milliseconds SilenceWait {1000};

const char* Name(PeerAnswer answer)
{
    switch (answer) {
    case PeerAnswer::Answers: return "Answers";
    case PeerAnswer::Silent: return "Silent";
    case PeerAnswer::Unreachable: return "Unreachable";
    }
    return "?";
}

// An X display number with nothing behind it, in either socket namespace.
std::string UnusedLocalDisplay()
{
    for (int n = 900; n < 1000; ++n) {
        std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        SilentListener probe;
        if (!TestPeers::FileExists(path) && probe.ListenUnix(path, true)) return ":" + std::to_string(n);
    }
    return "";
}

}  // namespace

TEST(PeerProbe, DisplayThatTakesConnectionsAndNeverAnswersIsSilent)
{
    SilentListener tcp;
    std::string display = tcp.ListenAsTcpDisplay();
    ASSERT_FALSE(display.empty());
    std::string number = display.substr(display.rfind(':') + 1);
    // A local display that only its abstract socket serves, as Xlib tries that first.
    std::string local = UnusedLocalDisplay();
    ASSERT_FALSE(local.empty());
    SilentListener abstract;
    ASSERT_TRUE(abstract.ListenUnix("/tmp/.X11-unix/X" + local.substr(1), true));
    for (const std::string& form :
        {display, display + ".0", "tcp/127.0.0.1:" + number, "localhost:" + number, local, "unix" + local + ".1"}) {
        SCOPED_TRACE(form);
        EXPECT_STREQ(Name(ProbeDisplay(form, SilenceWait)), Name(PeerAnswer::Silent));
    }
}

TEST(PeerProbe, RunningXServerAnswersAndStoppedOneIsSilent)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    EXPECT_STREQ(Name(ProbeDisplay(x.Display(), AnswerWait)), Name(PeerAnswer::Answers));
    EXPECT_STREQ(Name(ProbeDisplay("unix" + x.Display() + ".0", AnswerWait)), Name(PeerAnswer::Answers));
    ASSERT_EQ(kill(x.Pid(), SIGSTOP), 0);
    PeerAnswer stopped = ProbeDisplay(x.Display(), SilenceWait);
    kill(x.Pid(), SIGCONT);
    EXPECT_STREQ(Name(stopped), Name(PeerAnswer::Silent));
}

// An X server whose last client leaves resets, and fails a connection made meanwhile: the
// probe keeps its connection until the toolkit has its own.
TEST(PeerProbe, ToolkitConnectionAfterTheProbeMeetsNoReset)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    int failed = 0;
    int checked = 0;
    for (int i = 0; i < 300; ++i) {
        // The probe itself may meet the reset that the last round's leaving started.
        if (ProbeDisplay(x.Display(), AnswerWait) != PeerAnswer::Answers) continue;
        ++checked;
        xcb_connection_t* toolkit = xcb_connect(x.Display().c_str(), nullptr);
        if (xcb_connection_has_error(toolkit)) ++failed;
        xcb_disconnect(toolkit);
        Platform::ReleaseDisplayProbe();
    }
    EXPECT_GT(checked, 150);
    EXPECT_EQ(failed, 0);
}

// Refusals and missing sockets fail fast in the toolkit already; the probe leaves them to it.
TEST(PeerProbe, DisplayWithNothingBehindItOrUnreadIsUnreachable)
{
    SilentListener taken;
    std::string display = taken.ListenAsTcpDisplay(300);
    ASSERT_FALSE(display.empty());
    taken = SilentListener();
    std::string local = UnusedLocalDisplay();
    ASSERT_FALSE(local.empty());
    for (const std::string& form : {display, local, std::string("nodisplay"), std::string(":x"),
             std::string("/tmp/launch-x/org.x:0"), std::string("127.0.0.1:70000")}) {
        SCOPED_TRACE(form);
        EXPECT_STREQ(Name(ProbeDisplay(form, AnswerWait)), Name(PeerAnswer::Unreachable));
    }
}

TEST(PeerProbe, SessionBusAddresses)
{
    TestPeers::TempFolder dir;
    // A path with a character that the address escapes.
    std::string silentPath = dir.Path() + "/silent,bus";
    SilentListener silentFile, silentAbstract, silentTcp;
    ASSERT_TRUE(silentFile.ListenUnix(silentPath));
    std::string abstractName = dir.Path() + "/abstract-bus";
    ASSERT_TRUE(silentAbstract.ListenUnix(abstractName, true));
    int port = TestPeers::FreePort();
    ASSERT_TRUE(silentTcp.ListenTcp(port));
    std::string escapedPath = dir.Path() + "/silent%2cbus";

    TestPeers::Peer daemon;
    std::string busPath = dir.Path() + "/bus";
    bool daemonUp =
        daemon.Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + busPath},
            dir.Path() + "/dbus.log");
    for (int i = 0; daemonUp && i < 6000 && !TestPeers::FileExists(busPath); ++i) usleep(10000);
    daemonUp = daemonUp && TestPeers::FileExists(busPath);

    struct BusCase {
        std::string Address;
        PeerAnswer Expected;
    };
    std::vector<BusCase> cases = {
        {"unix:path=" + escapedPath, PeerAnswer::Silent},
        {"unix:abstract=" + abstractName + ",guid=0123", PeerAnswer::Silent},
        {"tcp:host=127.0.0.1,port=" + std::to_string(port), PeerAnswer::Silent},
        // A client tries the entries in order: the first that connects is the bus.
        {"unix:path=" + dir.Path() + "/none" + ";unix:path=" + escapedPath, PeerAnswer::Silent},
        {"unix:path=" + dir.Path() + "/none", PeerAnswer::Unreachable},
        {"autolaunch:", PeerAnswer::Unreachable},
        {"garbage", PeerAnswer::Unreachable},
    };
    if (daemonUp) {
        cases.push_back({"unix:path=" + busPath, PeerAnswer::Answers});
        cases.push_back(
            {"unix:path=" + dir.Path() + "/none" + ";unix:path=" + busPath + ",guid=00", PeerAnswer::Answers});
    } else {
        ADD_FAILURE() << "no dbus-daemon: " << TestPeers::ReadFile(dir.Path() + "/dbus.log");
    }
    for (const BusCase& c : cases) {
        SCOPED_TRACE(c.Address);
        bool silent = c.Expected == PeerAnswer::Silent;
        EXPECT_STREQ(Name(ProbeSessionBus(c.Address, silent ? SilenceWait : AnswerWait)), Name(c.Expected));
    }
}

TEST(PeerProbe, WaylandSocketIsFoundAsTheToolkitFindsIt)
{
    struct SocketCase {
        const char* Display;
        const char* RuntimeDir;
        std::string Expected;
    };
    const SocketCase cases[] = {
        {nullptr, "/run/user/7", "/run/user/7/wayland-0"},
        {"", "/run/user/7", "/run/user/7/wayland-0"},
        {"wayland-1", "/run/user/7", "/run/user/7/wayland-1"},
        {"/tmp/forwarded/wl", "/run/user/7", "/tmp/forwarded/wl"},
        {"/tmp/forwarded/wl", "relative", "/tmp/forwarded/wl"},
        // The toolkit does not try Wayland without a runtime folder; libwayland refuses a
        // relative name in a relative one.
        {"/tmp/forwarded/wl", nullptr, ""},
        {"wayland-0", nullptr, ""},
        {"wayland-0", "relative", ""},
    };
    for (const SocketCase& c : cases) {
        SCOPED_TRACE(
            std::string(c.Display ? c.Display : "(unset)") + " in " + (c.RuntimeDir ? c.RuntimeDir : "(unset)"));
        EXPECT_EQ(Platform::WaylandSocketPath(c.Display, c.RuntimeDir), c.Expected);
    }
}

// A compositor answers the first round trip; a socket that takes the connection and never
// answers (a hung compositor, a stale forward) is silent; a missing one is left to the toolkit,
// which turns to X at once. Looked at beside a silent X display, each within the one wait.
TEST(PeerProbe, WaylandSocketsAnswerOrStaySilentBesideTheXDisplay)
{
    TestPeers::TempFolder dir;
    std::string silentSocket = dir.Path() + "/wayland-silent";
    SilentListener silentWayland, silentX;
    ASSERT_TRUE(silentWayland.ListenUnix(silentSocket));
    std::string silentDisplay = silentX.ListenAsTcpDisplay();
    ASSERT_FALSE(silentDisplay.empty());
    TestCompositor weston;
    bool westonUp = weston.Start(dir.Path());
    if (!westonUp) ADD_FAILURE() << "no weston: " << TestPeers::ReadFile(dir.Path() + "/weston.log");

    struct WaylandCase {
        std::string Socket;
        PeerAnswer Expected;
    };
    std::vector<WaylandCase> cases = {
        {silentSocket, PeerAnswer::Silent},
        {dir.Path() + "/wayland-none", PeerAnswer::Unreachable},
    };
    if (westonUp) cases.push_back({weston.Socket(), PeerAnswer::Answers});
    for (const WaylandCase& c : cases) {
        SCOPED_TRACE(c.Socket);
        bool silent = c.Expected == PeerAnswer::Silent;
        Platform::DisplayAnswers answers = Platform::ProbeDisplays("", c.Socket, silent ? SilenceWait : AnswerWait);
        EXPECT_STREQ(Name(answers.Wayland), Name(c.Expected));
        EXPECT_STREQ(Name(answers.X), Name(PeerAnswer::Unreachable));
    }

    // Both silent cost one wait, not one each.
    constexpr std::chrono::milliseconds wait {2000};
    auto start = std::chrono::steady_clock::now();
    Platform::DisplayAnswers both = Platform::ProbeDisplays(silentDisplay, silentSocket, wait);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(Name(both.X), Name(PeerAnswer::Silent));
    EXPECT_STREQ(Name(both.Wayland), Name(PeerAnswer::Silent));
    EXPECT_LT(took, wait * 7 / 4);
}

// An X server that refuses the connection says why; the probe passes that on for the log.
TEST(PeerProbe, RefusedXConnectionGivesTheServersReason)
{
    TestPeers::TempFolder dir;
    std::string serverAuth = dir.Path() + "/server.auth";
    std::string cookie = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/xauth", "-f", serverAuth, "add", ":0", ".", cookie}), 0);
    TestXServer x;
    if (!x.StartOwn(0, 0, serverAuth)) GTEST_SKIP() << "no Xvfb";
    std::string rightAuth = dir.Path() + "/right.auth";
    std::string wrongAuth = dir.Path() + "/wrong.auth";
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/xauth", "-f", rightAuth, "add", x.Display(), ".", cookie}), 0);
    ASSERT_EQ(TestPeers::RunCommand(
                  {"/usr/bin/xauth", "-f", wrongAuth, "add", x.Display(), ".", "fedcba9876543210fedcba9876543210"}),
        0);
    struct CookieCase {
        std::string AuthFile;
        PeerAnswer Expected;
        std::string Refusal;
    };
    const CookieCase cases[] = {
        {dir.Path() + "/missing.auth", PeerAnswer::Unreachable,
            "Authorization required, but no authorization protocol specified"},
        {wrongAuth, PeerAnswer::Unreachable, "Invalid MIT-MAGIC-COOKIE-1 key"},
        {rightAuth, PeerAnswer::Answers, ""},
    };
    const char* saved = getenv("XAUTHORITY");
    std::string savedValue = saved ? saved : "";
    for (const CookieCase& c : cases) {
        SCOPED_TRACE(c.AuthFile);
        setenv("XAUTHORITY", c.AuthFile.c_str(), 1);
        Platform::DisplayAnswers answers = Platform::ProbeDisplays(x.Display(), "", AnswerWait);
        Platform::ReleaseDisplayProbe();
        EXPECT_STREQ(Name(answers.X), Name(c.Expected));
        EXPECT_EQ(answers.XRefusal, c.Refusal);
    }
    if (saved)
        setenv("XAUTHORITY", savedValue.c_str(), 1);
    else
        unsetenv("XAUTHORITY");
}

// The probe's child waits in its connection for as long as the display is silent. It must
// not outlive the program that started it, however that ends, nor hold the program's output,
// which a caller may be reading, nor keep the end signals blocked as the program does.
TEST(PeerProbe, ProbeChildEndsWithItsProgramAndHoldsNoneOfItsOutput)
{
    SilentListener forward;
    std::string display = forward.ListenAsTcpDisplay();
    ASSERT_FALSE(display.empty());
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    pid_t program = fork();
    if (program == 0) {
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        sigset_t ends;
        sigemptyset(&ends);
        sigaddset(&ends, SIGTERM);
        sigaddset(&ends, SIGINT);
        pthread_sigmask(SIG_BLOCK, &ends, nullptr);
        Platform::ProbeDisplay(display, std::chrono::minutes(5));
        _exit(0);
    }
    close(output[1]);
    ASSERT_GT(program, 0);
    pid_t probe = 0;
    ASSERT_TRUE(TestWait::Until([&] {
        std::vector<pid_t> below = Platform::DescendantProcessIds(program);
        probe = below.empty() ? 0 : below.front();
        return probe > 0;
    }));
    std::string status = TestPeers::ReadFile("/proc/" + std::to_string(probe) + "/status");
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    ASSERT_EQ(kill(program, SIGKILL), 0);
    int programStatus = 0;
    ASSERT_EQ(waitpid(program, &programStatus, 0), program);
    // The caller's read of the output ends with the program.
    pollfd ended {output[0], POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, TestWait::GenerousMs), 1);
    char byte;
    EXPECT_EQ(read(output[0], &byte, 1), 0);
    close(output[0]);
    EXPECT_TRUE(TestWait::Until([&] { return kill(probe, 0) != 0; }));
}
