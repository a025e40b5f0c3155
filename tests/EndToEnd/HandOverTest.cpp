// The hand-over from one launcher to the next, with the built launcher against the scripted
// release server and signed new launchers that fail here: the new launcher runs from its staged
// file and takes the launcher's name only once it has run here, so that no end of either
// launcher at any moment leaves a launcher that cannot start; a release that failed here is not
// fetched again; an older launcher that does not act on the end signal (stopped, or started
// with it blocked as the last release may be) is killed with its tools only, so that the next
// start goes on.
#include "Platform/Process.h"
#include "Platform/ProcessTree.h"
#include "Support/LauncherRunFixture.h"
#include "Support/Peers.h"
#include "Support/ReleasePeer.h"
#include "Support/ScratchMount.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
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
const std::string StandIn = PELLANT_BINARY_DIR "/tests/StandInLauncher";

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
        Staged = Launcher + ".new";
    }

    void TearDown() override
    {
        for (const std::string& copy : Copies)
            for (pid_t id : RunningFrom(copy)) kill(id, SIGKILL);
        for (pid_t id : Strays) {
            for (pid_t below : Platform::DescendantProcessIds(id)) kill(below, SIGKILL);
            kill(id, SIGKILL);
        }
        LauncherRunFixture::TearDown();
        unsetenv("LANG");
    }

    // The server offers program, signed as a release is, as its newest launcher (at path).
    void OfferSigned(const std::string& program, const std::string& path)
    {
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
        ASSERT_EQ(TestPeers::RunCommand({"/bin/sh", TestPeers::PeersFolder() + "/sign-executable.sh", program, path,
                                            LauncherRun::Release() + "/codesign/signer.pem",
                                            LauncherRun::Release() + "/codesign/signer.key"},
                      Root + "sign.log"),
            0)
            << ReadFile(Root + "sign.log");
        LauncherRun::RunTool({"tag", path}, Root + "tag.log");
    }

    // The built launcher with one text in it changed (the same length).
    void OfferChangedLauncher(const std::string& from, const std::string& to)
    {
        std::string bytes = ReadFile(PELLANT_BINARY_DIR "/Pellant");
        size_t at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        ASSERT_EQ(from.size(), to.size());
        bytes.replace(at, from.size(), to);
        ASSERT_TRUE(TestPeers::WriteFile(Root + "changed-launcher", bytes));
        OfferSigned(Root + "changed-launcher", Newest);
    }

    void OfferStandIn()
    {
        fs::copy_file(StandIn, Root + "stand-in", fs::copy_options::overwrite_existing);
        OfferSigned(Root + "stand-in", Newest);
    }

    // A signed launcher that is no program for this machine at all.
    void OfferScript()
    {
        ASSERT_TRUE(TestPeers::WriteFile(Root + "script-launcher", "#!/bin/sh\nexit 0\n"));
        OfferSigned(Root + "script-launcher", Newest);
    }

    // The same launcher once more under a greater version name: another release.
    std::string AnotherRelease() const { return Newest.substr(0, Newest.size() - 4) + "0.exe"; }
    void OfferAnotherRelease()
    {
        fs::copy_file(Newest, AnotherRelease(), fs::copy_options::overwrite_existing);
        LauncherRun::RunTool({"tag", AnotherRelease()}, Root + "tag.log");
    }

    size_t LauncherDownloads() const
    {
        return TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).size();
    }

    // Starts the launcher afresh, the new launcher's ending in its environment.
    std::unique_ptr<Platform::Process> StartWithEnding(
        const std::string& ending, const Platform::SpawnOptions& spawn = {})
    {
        fs::remove(LogPath());
        fs::remove(ClientOutput);
        return StartLauncher({}, {.Variables = {{"STAND_IN_ENDING", ending}}, .Spawn = spawn});
    }

    // One start to its end: the old launcher is still under the name, the new one's file is
    // gone and the client runs. Its log.
    std::string RunKeepingTheOldLauncher(const std::string& ending = "")
    {
        auto process = StartWithEnding(ending);
        EXPECT_TRUE(process);
        if (!process) return "";
        EXPECT_EQ(WaitForLaunchers(*process), 0);
        std::string log = LauncherLog();
        // Compared as a whole: a failure message with two launchers in it would fill the memory.
        EXPECT_TRUE(ReadFile(Launcher) == OldLauncher) << log;
        EXPECT_EQ(access(Launcher.c_str(), X_OK), 0);
        for (const char* suffix : {".old", ".new", ".new.etag"}) EXPECT_FALSE(FileExists(Launcher + suffix)) << suffix;
        EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
        return log;
    }

    // Starts the fixture's launcher with its standard error into a file of its own; every
    // launcher it starts writes there too.
    std::unique_ptr<Platform::Process> StartWithErrorsTo(const std::string& path)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        LauncherRun::Start start;
        start.Spawn.StderrFd = fd;
        auto process = StartLauncher({}, start);
        close(fd);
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

    // Holds the launcher download half-way until the test writes the file go-on.
    void HoldTheLauncherDownload()
    {
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(
            Server, R"({"/tavrin/deve/client/downloadlatestpcpellant.php": {"stall-mid-body": 0, "after": "go-on"}})"));
    }
    bool LauncherDownloadBegan() const
    {
        return WaitFor([&] { return LauncherDownloads() > 0; }, TestWait::GenerousMs);
    }
    bool LetTheDownloadGoOn() const { return TestPeers::WriteFile(Server.Folder + "/go-on", ""); }

    std::string Newest, OldLauncher, Staged;
    std::vector<std::string> Copies;
    std::vector<pid_t> Strays;
};

}  // namespace

// The release offers a launcher that fails here before it has run: the loader refuses it (a
// library it needs is missing), it aborts in its start-up, or it finds out late that it cannot
// work here; or one that is refused before its start (its program interpreter is missing, it is
// no ELF program at all). The launcher's name keeps the old launcher, which says why and starts
// the client. A later start offered the same release downloads nothing for it; another release
// is fetched and tried.
TEST_F(HandOverTest, LauncherReleaseThatFailsHereIsTriedOnce)
{
    struct Case {
        const char* Name;
        std::function<void()> Offer;
        const char* Ending;
        const char* Logged;
    };
    const Case cases[] = {
        {"missing library", [&] { OfferChangedLauncher("libduktape.so.207", "libduktape.so.299"); }, "",
            " ended with exit code 127 before it took over from this one\n"},
        {"abort in its start-up", [&] { OfferStandIn(); }, "abort",
            " ended with exit code 134 before it took over from this one\n"},
        {"ends with 127 after 4 s", [&] { OfferStandIn(); }, "exit:127:4",
            " ended with exit code 127 before it took over from this one\n"},
        {"missing interpreter",
            [&] { OfferChangedLauncher("/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.9"); }, "",
            "cannot run on this machine: its program interpreter /lib64/ld-linux-x86-64.so.9 cannot run here"},
        {"no ELF program", [&] { OfferScript(); }, "", "cannot run on this machine: it is no ELF program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Install() + "launcher-release.cfg");
        fs::remove(AnotherRelease());
        c.Offer();
        ASSERT_FALSE(HasFatalFailure());
        size_t downloads = LauncherDownloads();

        std::string log = RunKeepingTheOldLauncher(c.Ending);
        EXPECT_TRUE(Contains(log, c.Logged)) << log;
        EXPECT_EQ(LauncherDownloads(), downloads + 1);

        log = RunKeepingTheOldLauncher(c.Ending);
        EXPECT_TRUE(Contains(log, " is not fetched: it failed on this machine before (")) << log;
        EXPECT_EQ(LauncherDownloads(), downloads + 1);

        OfferAnotherRelease();
        log = RunKeepingTheOldLauncher(c.Ending);
        EXPECT_TRUE(Contains(log, c.Logged)) << log;
        EXPECT_EQ(LauncherDownloads(), downloads + 2);
    }
}

// The new launcher hangs before it has run here: after the bounded wait the old one ends it and
// starts the client, and later starts leave that release alone.
TEST_F(HandOverTest, NewLauncherThatDoesNotTakeOverInTimeIsEnded)
{
    OfferStandIn();
    ASSERT_FALSE(HasFatalFailure());
    auto old = StartWithEnding("exit:1:3600");
    ASSERT_TRUE(old);
    ASSERT_TRUE(
        WaitFor([&] { return Contains(LauncherLog(), "has not taken over from this one within 60 s"); }, 180000))
        << LauncherLog();
    EXPECT_EQ(WaitForLaunchers(*old), 0);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, " stays in place\n")) << log;
    EXPECT_TRUE(ReadFile(Launcher) == OldLauncher) << log;
    EXPECT_TRUE(RunningFrom(Staged).empty());
    EXPECT_FALSE(FileExists(Staged));
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;

    log = RunKeepingTheOldLauncher();
    EXPECT_TRUE(Contains(log, "is not fetched: it failed on this machine before (it did not take over within 60 s)"))
        << log;
    EXPECT_EQ(LauncherDownloads(), 1u);
}

// The old launcher watches a new one that finds out late that it cannot work here, and is quit
// (Ctrl+C on the console, as its close box), ended (SIGTERM, the session's end) or killed
// meanwhile: the launcher's name keeps it, and the next start, which tries that release once more
// (nobody saw how the first try ended), starts the client.
TEST_F(HandOverTest, OldLauncherEndedWhileItWatchesStaysInPlace)
{
    OfferStandIn();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* Name;
        int Signal;
        int ExitCode;
    };
    const Case cases[] = {
        {"quit", SIGINT, 0},
        {"ended", SIGTERM, 0},
        {"killed", SIGKILL, Platform::Process::SignalExitBase + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Install() + "launcher-release.cfg");
        size_t downloads = LauncherDownloads();
        auto old = StartWithEnding("exit:127:8");
        ASSERT_TRUE(old);
        ASSERT_TRUE(WaitFor([&] { return !RunningFrom(Staged).empty(); }, TestWait::GenerousMs)) << LauncherLog();
        pid_t staged = RunningFrom(Staged)[0];
        ASSERT_EQ(kill(old->Id(), c.Signal), 0);
        EXPECT_EQ(ExitCodeOf(*old), c.ExitCode) << LauncherLog();
        EXPECT_TRUE(ReadFile(Launcher) == OldLauncher) << LauncherLog();
        EXPECT_EQ(access(Launcher.c_str(), X_OK), 0);
        // A quit run ends the new launcher it watched, with its file.
        if (c.Signal == SIGINT) {
            EXPECT_TRUE(WaitFor([&] { return RunningFrom(Staged).empty(); }, TestWait::GenerousMs));
            EXPECT_FALSE(FileExists(Staged));
        }
        EXPECT_FALSE(FileExists(ClientOutput));

        std::string log = RunKeepingTheOldLauncher("exit:127:1");
        EXPECT_TRUE(Contains(log, " ended with exit code 127 before it took over from this one\n")) << log;
        EXPECT_EQ(LauncherDownloads(), downloads + 2);
        // The new launcher that nobody watched any more was still at work: the next start ended it.
        if (c.Signal != SIGINT) {
            EXPECT_TRUE(Contains(log,
                "Found legacy process: " + fs::path(Staged).filename().string() + ", " + std::to_string(staged) + "\n"))
                << log;
        }
    }
}

// The X server goes away while the old launcher, in its window, watches the new one: it logs why
// it ends, and its file stays under the launcher's name.
TEST_F(HandOverTest, DisplayLostWhileTheOldLauncherWatchesIsLogged)
{
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    OfferStandIn();
    ASSERT_FALSE(HasFatalFailure());
    auto old = StartLauncher({}, {.Variables = {{"DISPLAY", x.Display()}, {"STAND_IN_ENDING", "exit:127:4"}}});
    ASSERT_TRUE(old);
    ASSERT_TRUE(WaitFor([&] { return !RunningFrom(Staged).empty(); }, TestWait::GenerousMs)) << LauncherLog();
    ASSERT_EQ(kill(x.Pid(), SIGKILL), 0);
    EXPECT_EQ(ExitCodeOf(*old), 0) << LauncherLog();
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "The display \"" + x.Display() + "\" is gone; the launcher ends\n")) << log;
    EXPECT_TRUE(ReadFile(Launcher) == OldLauncher) << log;
}

// The new launcher crashes right after it took over: it is the launcher under the name now, the
// old one has gone, and the next start runs it and starts the client.
TEST_F(HandOverTest, NewLauncherThatCrashesAfterTakingOverKeepsTheName)
{
    HoldTheLauncherDownload();
    auto old = StartLauncher();
    ASSERT_TRUE(old);
    ASSERT_TRUE(LauncherDownloadBegan()) << LauncherLog();
    // The new launcher's network check waits: it has taken over by then.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(
        Server, R"({"/connectiontest.html": {"status": 200, "after": "network-may-go"}})"));
    ASSERT_TRUE(LetTheDownloadGoOn());
    ASSERT_TRUE(WaitFor(
        [&] {
            return Contains(LauncherLog(), "\tRenaming succeeded. File path of the new version is now " + Launcher);
        },
        TestWait::GenerousMs))
        << LauncherLog();
    EXPECT_EQ(ExitCodeOf(*old), 0);
    std::vector<pid_t> running = RunningFrom(fs::weakly_canonical(Launcher).string());
    ASSERT_EQ(running.size(), 1u) << LauncherLog();
    ASSERT_EQ(kill(running[0], SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { return RunningFrom(fs::weakly_canonical(Launcher).string()).empty(); }, 10000));
    EXPECT_TRUE(ReadFile(Launcher) == ReadFile(Newest));
    EXPECT_FALSE(FileExists(Staged));
    EXPECT_FALSE(FileExists(ClientOutput));

    ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, "{}"));
    fs::remove(LogPath());
    auto next = StartLauncher();
    ASSERT_TRUE(next);
    EXPECT_EQ(WaitForLaunchers(*next), 0);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "\tPellant is up to date\n")) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
}

// The new launcher refuses the data folder (another user could change it since the old one
// started): it ends nobody and renames nothing; the old launcher, whose name it keeps, ends after
// it without a word of its own, so that the new one's message is the run's last word.
TEST_F(HandOverTest, NewLauncherThatRefusesTheDataFolderLeavesTheOldOneInPlace)
{
    HoldTheLauncherDownload();
    std::string errors = Root + "errors.txt";
    auto old = StartWithErrorsTo(errors);
    ASSERT_TRUE(old);
    ASSERT_TRUE(LauncherDownloadBegan()) << LauncherLog();
    // Writable for everyone now: no launcher started from here on keeps its files there.
    ASSERT_EQ(chmod(Install().c_str(), 0777), 0);
    ASSERT_TRUE(LetTheDownloadGoOn());

    EXPECT_EQ(ExitCodeOf(*old), 0) << LauncherLog();
    EXPECT_TRUE(WaitFor([&] { return RunningFrom(Staged).empty(); }, TestWait::GenerousMs));
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "Trying to start the updated pellant: ")) << log;
    EXPECT_TRUE(Contains(log, " ended with exit code 73 before it took over from this one\n")) << log;
    EXPECT_FALSE(Contains(log, "TerminateProcess()")) << log;
    EXPECT_TRUE(ReadFile(Launcher) == OldLauncher);
    EXPECT_FALSE(FileExists(Staged));
    EXPECT_FALSE(FileExists(ClientOutput));
    std::string text = ReadFile(errors);
    EXPECT_TRUE(Contains(text, "Message box \"Start error\": ")) << text;
    EXPECT_TRUE(Contains(text, Install().substr(0, Install().size() - 1))) << text;
}

// The launcher's folder is on a disk that cannot put the new launcher's bytes on it (its sync
// fails): the new launcher, which has run here, leaves the name to the old one, whose file is
// whole on the disk, and goes on to start the client. The next start leaves that release alone.
TEST_F(HandOverTest, NewLauncherWhoseFileCannotReachTheDiskLeavesTheNameToTheOldOne)
{
    if (std::string why = TestPeers::MountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (TestPeers::RunCommand({"/usr/bin/python3", "-c", "import fusepy"}, Root + "fusepy.log") != 0 ||
        !fs::exists("/dev/fuse"))
        GTEST_SKIP() << "no FUSE file systems of python3-fusepy here: " << ReadFile(Root + "fusepy.log");
    const std::string folder = fs::path(Launcher).parent_path().string();
    const std::string backing = Root + "launcher-backing";
    fs::rename(folder, backing);
    fs::create_directory(folder);
    TestPeers::NoSyncFs disk;
    ASSERT_TRUE(TestPeers::StartNoSyncFs(disk, Root, backing, folder, "EIO")) << ReadFile(Root + "nosync_fs.log");

    std::string log = RunKeepingTheOldLauncher();
    EXPECT_TRUE(Contains(log, "This launcher runs here: it takes the place of " + Launcher + "\n")) << log;
    EXPECT_TRUE(Contains(log,
        "ERROR: " + Staged + " couldn't be written to the disk (Input/output error); " + Launcher +
            " stays as it is\n"))
        << log;
    EXPECT_FALSE(Contains(log, "\tRenaming succeeded.")) << log;

    const size_t downloads = LauncherDownloads();
    log = RunKeepingTheOldLauncher();
    EXPECT_EQ(LauncherDownloads(), downloads) << log;
    EXPECT_TRUE(Contains(log, "it failed on this machine before")) << log;
    disk.Stop();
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
// unblock a blocked one) that starts the new launcher and, before it, a tool as a launcher starts
// one (marked in its environment), a tool as the last release started one (the install folder's
// lock as its descriptor 3), its client (a shell script that runs the program) and what its log
// opener started. The new launcher kills it and its two tools, but neither itself nor the client
// nor the opened program, and starts the client.
TEST_F(HandOverTest, OlderLauncherThatDoesNotTakeTheEndSignalIsKilledWithItsToolsOnly)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    std::string older = Dir.Sub("last-release") + "/" + fs::path(Launcher).filename().string();
    fs::copy_file("/bin/dash", older);
    Copies.push_back(older);
    fs::create_directories(Install());
    const std::string wrapper = Dir.Sub("client") + "/Tavrin.exe";
    ASSERT_TRUE(TestPeers::WriteFile(wrapper, "#!/bin/sh\n/bin/sleep 600\n"));
    fs::permissions(wrapper, fs::perms::owner_all);
    auto pidFile = [&](const char* name) { return Root + name + ".pid"; };
    // What it starts writes nowhere that the test's caller reads.
    std::string script = "exec >/dev/null 2>&1; PELLANT_TOOL_OF=$$ /bin/sleep 600 & echo $! > '" + pidFile("tool") +
        "'; /bin/sleep 600 3>>'" + Install() + "launcher.lock' & echo $! > '" + pidFile("lock-tool") + "'; '" +
        wrapper + "' & echo $! > '" + pidFile("client") + "'; /bin/sh -c '/bin/sleep 600' & echo $! > '" +
        pidFile("opened") + "'; '" + Launcher + "' -processID $$; wait";
    auto old =
        StartLauncher({"-c", script}, {.Program = older, .Wrapper = {WithSignals, "-ignore", std::to_string(SIGTERM)}});
    ASSERT_TRUE(old);
    std::vector<pid_t> started;
    for (const char* name : {"tool", "lock-tool", "client", "opened"}) {
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(pidFile(name)).empty(); }, TestWait::GenerousMs)) << name;
        started.push_back(static_cast<pid_t>(std::stoi(ReadFile(pidFile(name)))));
        Strays.push_back(started.back());
    }
    // The client's program below its script.
    ASSERT_TRUE(WaitFor([&] { return !Platform::DescendantProcessIds(started[2]).empty(); }, TestWait::GenerousMs));

    EXPECT_EQ(ExitCodeOf(*old), Platform::Process::SignalExitBase + SIGKILL) << LauncherLog();
    for (pid_t tool : {started[0], started[1]})
        EXPECT_TRUE(WaitFor([&] { return !TestWait::ProcessRuns(tool); }, TestWait::GenerousMs));
    EXPECT_TRUE(WaitFor([&] { return RunningFrom(fs::weakly_canonical(Launcher).string()).empty(); }, 120000));
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "\tKilled the old process " + std::to_string(old->Id()) + "\n")) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
    for (pid_t id : {started[2], started[3]}) EXPECT_TRUE(TestWait::ProcessRuns(id)) << id;
    EXPECT_FALSE(Platform::DescendantProcessIds(started[2]).empty());
}
