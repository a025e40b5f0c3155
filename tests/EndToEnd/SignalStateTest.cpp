// The built launcher started the ways scripts, daemons and containers start it: a parent that
// ignores SIGCHLD or blocks SIGTERM (both survive exec), standard output and error on a pipe
// nobody reads any more, the install mode as the first process of a PID namespace, and a user
// at the limit of processes, where no thread can be started. Every start ends with its work
// done or a message, with the exit status the README gives.
#include "Pellant/PellantApp.h"
#include "Platform/FileLock.h"
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::NewClient;
using LauncherRun::RunningFrom;
using LauncherRun::WaitFor;
using TestPeers::FileExists;
using TestPeers::ReadFile;

const std::string WithSignals = PELLANT_BINARY_DIR "/tests/WithSignals";

// Runs the launcher where this user may start no further thread or process. LeakSanitizer
// checks at exit from a thread of its own, which cannot start there either: it stays off.
std::vector<std::string> WithoutThreads()
{
    std::vector<std::string> wrapper;
    if (const char* options = getenv("ASAN_OPTIONS"))
        wrapper = {"/usr/bin/env", std::string("ASAN_OPTIONS=") + options + ":detect_leaks=0"};
    for (const char* word : {"/usr/bin/prlimit", "--nproc=1", "--"}) wrapper.emplace_back(word);
    return wrapper;
}

// How the start ends once the launcher runs.
enum class Then {
    RunsToItsEnd,
    EndedWhileItsToolRuns,  // SIGTERM once the held 7-Zip tool runs
};

struct StateCase {
    const char* Name;
    std::vector<std::string> Wrapper;  // runs the launcher
    std::vector<std::string> Options;
    bool OtherUser;     // runs as "nobody"
    bool ClosedOutput;  // standard output and error on a pipe whose reader is gone
    const char* Script;
    Then Ending;
    int Status;
    std::vector<std::string> Logged;
    bool ClientStarted;
};

// The scripted release server, the newest launcher (no self-update restarts it) and one full
// client archive; a console in English.
class SignalStateTest : public LauncherRunFixture {
protected:
    SignalStateTest()
        : LauncherRunFixture(
              {LauncherRun::ReleaseServer::Scripted, "Signals", {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        UseNewestLauncherInEnglish();
    }

    std::unique_ptr<Platform::Process> Start(const StateCase& c)
    {
        int pipeFds[2] = {-1, -1};
        LauncherRun::Start start {.Wrapper = c.Wrapper};
        if (c.ClosedOutput) {
            EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
            close(pipeFds[0]);
            start.Spawn.StdoutFd = pipeFds[1];
            start.Spawn.StderrFd = pipeFds[1];
        }
        auto process = c.OtherUser ? StartAsOtherUser(c.Options, c.Wrapper) : StartLauncher(c.Options, start);
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        return process;
    }

    std::string Log(const StateCase& c) const { return c.OtherUser ? OtherLog() : LauncherLog(); }
};

}  // namespace

TEST_F(SignalStateTest, EveryStartEndsWithItsWorkOrAMessage)
{
    const std::string ignoreChild = std::to_string(SIGCHLD);
    const StateCase cases[] = {
        {"parent ignores SIGCHLD: update", {WithSignals, "-ignore", ignoreChild}, {}, false, false, "{}",
            Then::RunsToItsEnd, 0, {"Client downloaded, extracted and started successfully.\n"}, true},
        {"parent ignores SIGCHLD: install mode", {WithSignals, "-ignore", ignoreChild}, {"-install-client"}, false,
            false, "{}", Then::RunsToItsEnd, 0, {"Client installation succeeded.\n"}, false},
        {"output on a pipe nobody reads", {}, {}, false, true, R"({"/connectiontest.html": {"status": 403}})",
            Then::RunsToItsEnd, 0, {"Message box \"Network error\": "}, false},
        {"install mode as PID 1 with a /proc of its own", {"/usr/bin/unshare", "-fp", "--mount-proc"},
            {"-install-client"}, false, false, "{}", Then::EndedWhileItsToolRuns, 128 + SIGTERM, {}, false},
        {"install mode as PID 1", {"/usr/bin/unshare", "-fp"}, {"-install-client"}, false, false, "{}",
            Then::EndedWhileItsToolRuns, 128 + SIGTERM, {}, false},
        {"no thread can start", WithoutThreads(), {}, true, false, "{}", Then::RunsToItsEnd, NoThreadExitCode,
            {"WARNING: no thread for the end signals (", "ERROR: Failed to start a task worker thread (",
                "Message box \"Start error\": The launcher cannot start a thread it needs ("},
            false},
    };
    if (getuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and another user";
    PrepareOtherUser();
    ShipClient();
    ASSERT_FALSE(HasFatalFailure());
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(LogPath());
        fs::remove(ClientOutput);
        fs::remove(ToolPid);
        fs::remove(Gate);
        if (c.Ending == Then::RunsToItsEnd) {
            ASSERT_TRUE(LetSevenZipGo());
        }
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, c.Script));
        auto launcher = Start(c);
        ASSERT_TRUE(launcher);
        if (c.Ending == Then::EndedWhileItsToolRuns) {
            ASSERT_TRUE(WaitFor([&] { return FileExists(ToolPid) || launcher->HasEnded(); }, TestWait::GenerousMs))
                << LauncherLog();
            ASSERT_FALSE(launcher->HasEnded()) << LauncherLog();
            std::vector<pid_t> running = RunningFrom(fs::weakly_canonical(Launcher).string());
            ASSERT_EQ(running.size(), 1u);
            ASSERT_EQ(kill(running[0], SIGTERM), 0);
        }
        ASSERT_TRUE(launcher->Wait(TestWait::GenerousMs)) << Log(c);
        int status = -1;
        EXPECT_TRUE(launcher->GetExitCode(status));
        EXPECT_EQ(status, c.Status) << Log(c);
        std::string log = Log(c);
        for (const std::string& line : c.Logged) EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
        if (c.ClientStarted) {
            // The client writes its record once it runs, and has gone before the next start.
            const std::string client = fs::weakly_canonical(Client() + "Tavrin.exe").string();
            EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
            EXPECT_TRUE(WaitFor([&] { return RunningFrom(client).empty(); }, TestWait::GenerousMs));
        } else {
            EXPECT_FALSE(FileExists(ClientOutput)) << log;
        }
        // Whatever ended the run, neither it nor a tool of its holds the install folder.
        Platform::FileLockFailure failure = Platform::FileLockFailure::None;
        EXPECT_TRUE(Platform::FileLock::Take(Install() + InstallFolderLockName, std::chrono::milliseconds(0), &failure))
            << log;
        if (c.Ending == Then::RunsToItsEnd && c.Options == std::vector<std::string> {"-install-client"}) ShipClient();
    }
}

// The older launcher's parent blocks SIGTERM: the younger still ends it (it waits until the
// older has a thread that takes the signal), and only the younger starts the client.
TEST_F(SignalStateTest, LauncherStartedWithSigtermBlockedIsEndedByTheNextOne)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, R"({"/connectiontest.html": {"status": 200, "after": "go"}})"));
    auto older = StartLauncher({}, {.Wrapper = {WithSignals, "-block", std::to_string(SIGTERM)}});
    ASSERT_TRUE(older);
    ASSERT_TRUE(WaitFor([&] { return Contains(LauncherLog(), "Commandline: "); }, TestWait::GenerousMs))
        << LauncherLog();
    auto younger = StartLauncher();
    ASSERT_TRUE(younger);
    ASSERT_TRUE(older->Wait(TestWait::GenerousMs)) << LauncherLog();
    int status = -1;
    EXPECT_TRUE(older->GetExitCode(status));
    EXPECT_EQ(status, 0) << LauncherLog();
    ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/go", ""));
    EXPECT_EQ(WaitForLaunchers(*younger), 0);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "\tTerminateProcess() succeeded.\n")) << log;
    EXPECT_FALSE(Contains(log, "has not gone within")) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
}
