// The test peers' own promises: a peer holds none of the test's descriptors, and the peers of
// a test process end when that process ends in a way that runs no destructor. The session each
// test runs in: folders and a bus of its own, and nothing it started is left when it ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/Process.h"
#include "Support/Peers.h"
#include "Support/Waiting.h"

namespace fs = std::filesystem;

namespace {

// Set when this program runs as the helper of PeersEndWithTheTestProcess: how it ends, and
// the folder (the test's) for its peers' logs and their process ids, in "pids".
const char* const HelperEnding = "PELLANT_PEERS_HELPER_ENDING";
const char* const HelperFolder = "PELLANT_PEERS_HELPER_FOLDER";
// A sanitizer halts a process with _exit and the exit code the test presets give it.
constexpr int SanitizerHaltCode = 86;

std::set<std::string> Descriptors(pid_t pid)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.insert(entry.path().filename().string());
    return names;
}

// Starts three peers, a plain one, one that ignores SIGTERM and one with a child of its own,
// writes their process ids and ends without stopping them.
[[noreturn]] void RunHelper(const std::string& ending, const std::string& folder)
{
    static TestPeers::Peer plain, stubborn, parent;
    const std::string python = "/usr/bin/python3";
    bool started = plain.Spawn({"/bin/sleep", "600"}, folder + "/plain.log") &&
        stubborn.Spawn(
            {python, "-c", "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)"},
            folder + "/stubborn.log") &&
        parent.Spawn({python, "-c",
                         "import subprocess, time; child = subprocess.Popen(['/bin/sleep', '600']); "
                         "print(child.pid, flush=True); time.sleep(600)"},
            folder + "/parent.log");
    std::string child = started ? TestPeers::WaitForText(folder + "/parent.log", "\n") : "";
    std::ostringstream pids;
    pids << plain.Pid << ' ' << stubborn.Pid << ' ' << parent.Pid << ' ' << child;
    TestPeers::WriteFile(folder + "/pids", pids.str());
    if (ending == "abort") abort();
    if (ending == "kill") raise(SIGKILL);
    _exit(SanitizerHaltCode);
}

[[maybe_unused]] const bool HelperChecked = [] {
    const char* ending = std::getenv(HelperEnding);
    const char* folder = std::getenv(HelperFolder);
    if (ending && folder) RunHelper(ending, folder);
    return true;
}();

}  // namespace

TEST(TestPeers, PeerHoldsNoDescriptorOfTheTest)
{
    TestPeers::TempFolder dir;
    // Descriptors without close-on-exec, as CTest's output pipe is one.
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    struct Case {
        int passedFd;
        std::set<std::string> expected;
    } cases[] = {
        {-1, {"0", "1", "2"}},
        {held[1], {"0", "1", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passedFd);
        TestPeers::Peer peer;
        ASSERT_TRUE(peer.Spawn({"/bin/sleep", "600"}, dir.Path() + "/peer.log", c.passedFd));
        // Before its exec the peer's descriptors are still a copy of this process's.
        ASSERT_TRUE(TestWait::ForExec(peer.Pid, "sleep"));
        // The program opens files of its own as it starts (its locale): the descriptors it was
        // handed are those that stay.
        EXPECT_TRUE(TestWait::Until([&] { return Descriptors(peer.Pid) == c.expected; }));
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(peer.Pid) + "/fd/1"), dir.Path() + "/peer.log");
        if (c.passedFd >= 0) {
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(peer.Pid) + "/fd/3"),
                fs::read_symlink("/proc/self/fd/" + std::to_string(c.passedFd)));
        }
    }
    close(held[0]);
    close(held[1]);
}

TEST(TestPeers, PeersEndWithTheTestProcess)
{
    TestPeers::TempFolder dir;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* ending;
        int exitCode;  // a signal reads as 128 + signal
    } cases[] = {
        {"abort", 128 + SIGABRT},
        {"halt", SanitizerHaltCode},
        {"kill", 128 + SIGKILL},
    };
    // Started together: the stubborn peers take the keeper's grace time in each.
    std::vector<std::unique_ptr<Platform::Process>> helpers;
    for (const Case& c : cases) {
        setenv(HelperEnding, c.ending, 1);
        setenv(HelperFolder, dir.Sub(c.ending).c_str(), 1);
        helpers.push_back(Platform::Process::Start({self}));
        ASSERT_TRUE(helpers.back()) << c.ending;
    }
    unsetenv(HelperEnding);
    unsetenv(HelperFolder);
    for (size_t i = 0; i < helpers.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.ending);
        ASSERT_TRUE(helpers[i]->Wait(TestWait::GenerousMs));
        int code = 0;
        ASSERT_TRUE(helpers[i]->GetExitCode(code));
        EXPECT_EQ(code, c.exitCode);
        std::istringstream text(TestPeers::ReadFile(dir.Path() + "/" + c.ending + "/pids"));
        std::vector<int> pids;
        for (int pid; text >> pid;) pids.push_back(pid);
        ASSERT_EQ(pids.size(), 4u) << text.str();
        for (int pid : pids) EXPECT_TRUE(TestWait::Until([pid] { return !TestWait::ProcessRuns(pid); })) << pid;
    }
}

TEST(TestSession, FoldersAndBusOfItsOwnAndNothingLeft)
{
    TestPeers::TempFolder dir;
    // The test leaves a daemon that left its parent and its process group, and one that also
    // ignores SIGTERM; it has the caller's accessibility settings in its environment.
    const std::string script = "out=$1; env > \"$out/env\"\n"
                               "setsid -f /bin/sh -c 'echo $$ > \"$0/detached\"; exec /bin/sleep 600' \"$out\"\n"
                               "setsid -f /bin/sh -c 'trap \"\" TERM; echo $$ > \"$0/stubborn\"; "
                               "exec /bin/sleep 600' \"$out\"\n"
                               "while [ ! -s \"$out/detached\" ] || [ ! -s \"$out/stubborn\" ]; do sleep 0.05; done\n"
                               "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                               "org.freedesktop.DBus.GetId > \"$out/bus\" 2>&1 && echo answered >> \"$out/bus\"\n"
                               "[ \"$2\" = kill ] && kill -KILL $$\n"
                               "exit 7\n";
    struct Case {
        const char* name;
        bool bus;
        int exitCode;  // a signal reads as 128 + signal
    } cases[] = {{"bus", true, 7}, {"kill", false, 128 + SIGKILL}};
    // The caller's desktop: none of it reaches the test, but what the suite asks for does.
    const std::pair<const char*, const char*> desktop[] = {{"NO_AT_BRIDGE", "1"},
        {"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"},
        {"XAUTHORITY", "/nonexistent/xauth"}, {"GDK_SCALE", "2"}, {"GDK_DPI_SCALE", "1.5"}, {"LANG", "de_DE.UTF-8"},
        {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANGUAGE", "de"}, {"https_proxy", "http://127.0.0.1:9"},
        {"PELLANT_SESSION_GDK_DPI_SCALE", "2"}};
    std::vector<std::pair<std::string, std::string>> saved;
    for (auto [variable, value] : desktop) {
        if (const char* was = std::getenv(variable)) saved.emplace_back(variable, was);
        setenv(variable, value, 1);
    }
    std::vector<std::unique_ptr<Platform::Process>> sessions;
    for (const Case& c : cases) {
        std::vector<std::string> argv = {PELLANT_BINARY_DIR "/tests/TestSession"};
        if (!c.bus) argv.push_back("-no-bus");
        argv.insert(argv.end(), {"/bin/sh", "-c", script, "sh", dir.Sub(c.name), c.name});
        sessions.push_back(Platform::Process::Start(argv));
        ASSERT_TRUE(sessions.back()) << c.name;
    }
    for (auto [variable, value] : desktop) unsetenv(variable);
    for (const auto& [variable, value] : saved) setenv(variable.c_str(), value.c_str(), 1);
    const char* tmp = std::getenv("TMPDIR");
    const std::string sessionPrefix = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellant-session-";
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sessions[i]->Wait(TestWait::GenerousMs));
        int code = 0;
        ASSERT_TRUE(sessions[i]->GetExitCode(code));
        EXPECT_EQ(code, c.exitCode);

        std::map<std::string, std::string> env;
        std::istringstream lines(TestPeers::ReadFile(dir.Sub(c.name) + "/env"));
        for (std::string line; std::getline(lines, line);)
            if (size_t eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        const std::string home = env["HOME"];
        ASSERT_EQ(home.rfind(sessionPrefix, 0), 0u) << home;
        const std::string root = home.substr(0, home.rfind('/'));
        EXPECT_EQ(home, root + "/home");
        EXPECT_NE(home, std::getenv("HOME"));
        for (auto [variable, path] : {std::pair {"XDG_CONFIG_HOME", "/home/.config"},
                 {"XDG_CACHE_HOME", "/home/.cache"}, {"XDG_DATA_HOME", "/home/.local/share"},
                 {"XDG_STATE_HOME", "/home/.local/state"}, {"XDG_RUNTIME_DIR", "/runtime"}})
            EXPECT_EQ(env[variable], root + path) << variable;
        for (const char* variable : {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                 "GDK_SCALE", "LC_MESSAGES", "LANGUAGE", "https_proxy", "PELLANT_SESSION_GDK_DPI_SCALE"})
            EXPECT_EQ(env.count(variable), 0u) << variable;
        EXPECT_EQ(env["LANG"], "C.UTF-8");
        EXPECT_EQ(env["GDK_DPI_SCALE"], "2");
        std::string bus = TestPeers::ReadFile(dir.Sub(c.name) + "/bus");
        if (c.bus) {
            EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"].rfind("unix:path=" + root + "/bus,", 0), 0u)
                << env["DBUS_SESSION_BUS_ADDRESS"];
            EXPECT_NE(bus.find("answered"), std::string::npos) << bus;
        } else {
            EXPECT_EQ(env.count("DBUS_SESSION_BUS_ADDRESS"), 0u);
            EXPECT_EQ(bus.find("answered"), std::string::npos) << bus;
        }

        // Gone by the time the session has ended, with its folder.
        for (const char* daemon : {"detached", "stubborn"}) {
            int pid = std::atoi(TestPeers::ReadFile(dir.Sub(c.name) + "/" + daemon).c_str());
            ASSERT_GT(pid, 0) << daemon;
            EXPECT_FALSE(TestWait::ProcessRuns(pid)) << daemon;
        }
        EXPECT_FALSE(fs::exists(root)) << root;
    }
}
