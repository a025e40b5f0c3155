// The hand-over from one launcher to the next, with the built launcher against the scripted
// release server: a new launcher that cannot run here leaves the old one in its place, one that
// ends early ends the old one first, and an older launcher that does not act on the end signal
// (stopped, or started with it blocked as the last release may be) is killed so that the next
// start goes on.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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

class HandOverTest : public LauncherRunFixture {
protected:
    HandOverTest()
        : LauncherRunFixture(
              {LauncherRun::ReleaseServer::Scripted, "HandOver", {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        setenv("LANG", "en_US.UTF-8", 1);
        Offer({Full(NewClient)});
        Newest = NewestLauncher();
        ASSERT_FALSE(Newest.empty());
        OldLauncher = ReadFile(Launcher);
    }

    void TearDown() override
    {
        for (const std::string& copy : Copies)
            for (pid_t id : RunningFrom(copy)) kill(id, SIGKILL);
        LauncherRunFixture::TearDown();
        unsetenv("LANG");
    }

    // The server offers the built launcher with one text in it changed (the same length), signed
    // as a release is.
    void OfferChangedLauncher(const std::string& from, const std::string& to)
    {
        std::string bytes = ReadFile(PELLANT_BINARY_DIR "/Pellant");
        size_t at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        ASSERT_EQ(from.size(), to.size());
        bytes.replace(at, from.size(), to);
        std::string unsigned_ = Root + "changed-launcher";
        ASSERT_TRUE(TestPeers::WriteFile(unsigned_, bytes));
        fs::permissions(unsigned_, fs::perms::owner_all);
        ASSERT_EQ(TestPeers::RunCommand({"/bin/sh", TestPeers::PeersFolder() + "/sign-executable.sh", unsigned_, Newest,
                                            LauncherRun::Release() + "/codesign/signer.pem",
                                            LauncherRun::Release() + "/codesign/signer.key"},
                      Root + "sign.log"),
            0)
            << ReadFile(Root + "sign.log");
        LauncherRun::RunTool({"tag", Newest}, Root + "tag.log");
    }

    // Starts the fixture's launcher with its standard error into a file of its own; every
    // launcher it starts writes there too.
    std::unique_ptr<Platform::Process> StartWithErrorsTo(const std::string& path)
    {
        ErrorFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(ErrorFd, 0);
        LauncherRun::Start start;
        start.Spawn.StderrFd = ErrorFd;
        auto process = StartLauncher({}, start);
        close(ErrorFd);
        return process;
    }

    // Waits for a process started by the test; its exit code, -1 when it did not end in time.
    static int ExitCodeOf(Platform::Process& process)
    {
        if (!process.Wait(120000)) return -1;
        int code = -1;
        process.GetExitCode(code);
        return code;
    }

    std::string Newest, OldLauncher;
    std::vector<std::string> Copies;
    int ErrorFd = -1;
};

}  // namespace

// The release offers a launcher that cannot run on this machine: one that needs a library that
// is not here (the loader ends it with 127 once it is started) and one whose program
// interpreter is missing (found before the swap). The old launcher stays in its place or is put
// back, says why, and starts the client; so does every later start.
TEST_F(HandOverTest, NewLauncherThatCannotRunLeavesTheOldOneInPlace)
{
    struct Case {
        const char* Name;
        const char* From;
        const char* To;
        const char* Logged;
    };
    const Case cases[] = {
        {"missing library", "libduktape.so.207", "libduktape.so.299",
            " ended with exit code 127 before it took over from this one\n"},
        {"missing interpreter", "/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.9",
            "cannot run on this machine: its program interpreter /lib64/ld-linux-x86-64.so.9 cannot run here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OfferChangedLauncher(c.From, c.To);
        ASSERT_FALSE(HasFatalFailure());
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first start" : "later start");
            fs::remove(LogPath());
            fs::remove(ClientOutput);
            auto process = StartLauncher();
            ASSERT_TRUE(process);
            EXPECT_EQ(WaitForLaunchers(*process), 0);
            std::string log = LauncherLog();
            EXPECT_TRUE(Contains(log, c.Logged)) << log;
            EXPECT_TRUE(ReadFile(Launcher) == OldLauncher) << log;
            EXPECT_EQ(access(Launcher.c_str(), X_OK), 0);
            for (const char* suffix : {".old", ".new"}) EXPECT_FALSE(FileExists(Launcher + suffix)) << suffix;
            EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
        }
    }
    EXPECT_TRUE(Contains(LauncherLog(), "\tSkipping the self-update in this run\n"));
}

// The new launcher hangs before it takes over (its log has become a pipe that nobody reads; once
// it waits there the pipe goes, so that the old one opens a file again): after the bounded wait
// the old one ends it, puts its own file back and starts the client.
TEST_F(HandOverTest, NewLauncherThatDoesNotTakeOverInTimeIsEnded)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(
        Server, R"({"/tavrin/deve/client/downloadlatestpcpellant.php": {"stall-mid-body": 0, "after": "go-on"}})"));
    auto old = StartLauncher();
    ASSERT_TRUE(old);
    ASSERT_TRUE(WaitFor([&] { return !TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).empty(); },
        TestWait::GenerousMs))
        << LauncherLog();
    fs::remove(LogPath());
    ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
    ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/go-on", ""));
    // The kernel's name for the wait of an open of a pipe without a reader.
    auto waitsForReader = [&] {
        for (pid_t id : RunningFrom(Launcher))
            if (id != old->Id() && ReadFile("/proc/" + std::to_string(id) + "/wchan") == "wait_for_partner")
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(waitsForReader, TestWait::GenerousMs));
    fs::remove(LogPath());

    ASSERT_TRUE(
        WaitFor([&] { return Contains(LauncherLog(), "has not taken over from this one within 60 s"); }, 180000))
        << LauncherLog();
    EXPECT_EQ(WaitForLaunchers(*old), 0);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, " is back in place\n")) << log;
    EXPECT_TRUE(ReadFile(Launcher) == OldLauncher) << log;
    EXPECT_FALSE(FileExists(Launcher + ".old"));
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
}

// The new launcher refuses the data folder (another user could change it since the old one
// started): it ends the old launcher that handed over to it before it says so and ends, so
// that no launcher waits for it and its message is the run's last word.
TEST_F(HandOverTest, NewLauncherThatRefusesTheDataFolderEndsTheOldOneFirst)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(
        Server, R"({"/tavrin/deve/client/downloadlatestpcpellant.php": {"stall-mid-body": 0, "after": "go-on"}})"));
    std::string errors = Root + "errors.txt";
    auto old = StartWithErrorsTo(errors);
    ASSERT_TRUE(old);
    ASSERT_TRUE(WaitFor([&] { return !TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).empty(); },
        TestWait::GenerousMs))
        << LauncherLog();
    // Writable for everyone now: no launcher started from here on keeps its files there.
    ASSERT_EQ(chmod(Install().c_str(), 0777), 0);
    ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/go-on", ""));

    EXPECT_EQ(ExitCodeOf(*old), 0) << LauncherLog();
    EXPECT_TRUE(WaitFor([&] { return RunningFrom(Launcher).empty(); }, TestWait::GenerousMs));
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "Trying to start the updated pellant: ")) << log;
    // The old one was ended, not left to put its file back and go on.
    EXPECT_FALSE(Contains(log, "before it took over")) << log;
    EXPECT_TRUE(ReadFile(Launcher) == ReadFile(Newest));
    EXPECT_FALSE(FileExists(ClientOutput));
    std::string text = ReadFile(errors);
    EXPECT_TRUE(Contains(text, "Message box \"Start error\": ")) << text;
    EXPECT_TRUE(Contains(text, Install().substr(0, Install().size() - 1))) << text;
}

// A launcher stopped with Ctrl+Z while its 7-Zip tool unpacks does not act on the end signal:
// the next start continues and kills it with its tool, and goes on to start the client.
TEST_F(HandOverTest, StoppedOlderLauncherIsKilledWithItsTool)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    HoldSevenZip(Www + "tavrin/deve/7za.exe");
    ASSERT_FALSE(HasFatalFailure());
    std::string firstRecord = Root + "first-client.txt";
    auto first = StartLauncher({}, {.Variables = {{"DEMO_CLIENT_OUTPUT", firstRecord}}});
    ASSERT_TRUE(first);
    pid_t tool = WaitForHeldTool();
    ASSERT_GT(tool, 0) << LauncherLog();
    fs::remove(ToolPid);
    ASSERT_EQ(kill(tool, SIGSTOP), 0);
    ASSERT_EQ(kill(first->Id(), SIGSTOP), 0);

    auto second = StartLauncher();
    ASSERT_TRUE(second);
    // Once continued it may take the end signal that waited for it before the kill lands.
    int firstExit = ExitCodeOf(*first);
    EXPECT_TRUE(firstExit == Platform::Process::SignalExitBase + SIGKILL || firstExit == 0) << firstExit << "\n"
                                                                                            << LauncherLog();
    EXPECT_TRUE(WaitFor([&] { return !TestWait::ProcessRuns(tool); }, TestWait::GenerousMs));
    ASSERT_TRUE(LetSevenZipGo());
    EXPECT_EQ(WaitForLaunchers(*second), 0);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "\tKilled the old process " + std::to_string(first->Id()) + "\n")) << log;
    EXPECT_FALSE(Contains(log, "Launcher busy")) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
    EXPECT_FALSE(FileExists(firstRecord));
    EXPECT_EQ(ReadFile(Install() + "version.txt"), Full(NewClient));
}

// The last release's launcher, started by a parent that leaves it SIGTERM blocked or ignored,
// hands over to the new one (its child) with -processID and never ends on the signal. Stood in
// for by a shell under the launcher's file name (which keeps an ignored signal, where it would
// unblock a blocked one) that starts the new launcher and a tool of its own: the new launcher
// kills it and its tool, but not itself, and starts the client.
TEST_F(HandOverTest, OlderLauncherThatDoesNotTakeTheEndSignalIsKilled)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    std::string older = Dir.Sub("last-release") + "/" + fs::path(Launcher).filename().string();
    fs::copy_file("/bin/dash", older);
    Copies.push_back(older);
    std::string toolPid = Root + "older-tool.pid";
    auto old =
        StartLauncher({"-c", "/bin/sleep 600 & echo $! > '" + toolPid + "'; '" + Launcher + "' -processID $$; wait"},
            {.Program = older, .Wrapper = {WithSignals, "-ignore", std::to_string(SIGTERM)}});
    ASSERT_TRUE(old);
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(toolPid).empty(); }, TestWait::GenerousMs));
    pid_t tool = static_cast<pid_t>(std::stoi(ReadFile(toolPid)));

    EXPECT_EQ(ExitCodeOf(*old), Platform::Process::SignalExitBase + SIGKILL) << LauncherLog();
    EXPECT_TRUE(WaitFor([&] { return !TestWait::ProcessRuns(tool); }, TestWait::GenerousMs));
    EXPECT_TRUE(WaitFor([&] { return RunningFrom(fs::weakly_canonical(Launcher).string()).empty(); }, 120000));
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "\tKilled the old process " + std::to_string(old->Id()) + "\n")) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
}
