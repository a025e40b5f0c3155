// The start's looks at the display and the session bus against real peers: Xvfb running and
// stopped, a dbus-daemon, and sockets that take connections and never answer, in each address
// form the variables may give.
#include "Platform/PeerProbe.h"

#include "Support/Peers.h"
#include "Support/SilentListener.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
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
