// The test peers' own promises: a peer holds none of the test's descriptors, and the peers of
// a test process end when that process ends in a way that runs no destructor.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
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
