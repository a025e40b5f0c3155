// Launchers that meet: two of one name started at once (a double click), a second start while
// the first unpacks, a copy of another name that must wait for the install folder, launchers
// among more than a thousand processes, the launchers of two users sharing one launcher
// folder, and another user's files beside the launcher. The built launcher against the
// scripted release server, installed as the fixture installs it; the other user is "nobody",
// which needs the tests to run as root.
#include "Pellant/PellantApp.h"
#include "Platform/Process.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Platform/UiImage.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::Count;
using LauncherRun::NewClient;
using LauncherRun::RunningFrom;
using LauncherRun::WaitFor;
using TestPeers::FileExists;
using TestPeers::ReadFile;

class SecondLauncherTest : public LauncherRunFixture {
protected:
    SecondLauncherTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Second", {"WAYLAND_DISPLAY"}}) { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        // The full archive only: the scripted server offers the greatest name, which a delta would be.
        Offer({std::string("Client_") + NewClient + ".7z"});
        Newest = NewestLauncher();
        ASSERT_FALSE(Newest.empty());
        OldLauncher = ReadFile(Launcher);
    }

    // A launcher copy (the fixture's unless program is given) whose client writes its record
    // to record.
    std::unique_ptr<Platform::Process> StartRecordingTo(
        const std::string& record, const std::string& program = "", int pidfdError = 0)
    {
        return StartLauncher(
            {}, {.Variables = {{"DEMO_CLIENT_OUTPUT", record}}, .Program = program, .PidfdError = pidfdError});
    }

    // Waits for a launcher that ends by itself or is ended by another; false when it has not
    // ended in time. Its exit code must be 0.
    bool EndsWithZero(Platform::Process& launcher, int timeoutMs, bool otherUser = false)
    {
        if (!launcher.Wait(timeoutMs)) return false;
        int code = -1;
        EXPECT_TRUE(launcher.GetExitCode(code));
        EXPECT_EQ(code, 0) << (otherUser ? OtherLog() : LauncherLog());
        return true;
    }

    void HoldSevenZip() { LauncherRunFixture::HoldSevenZip(Www + "tavrin/deve/7za.exe"); }

    void TearDown() override
    {
        for (const std::string& copy : Copies)
            for (pid_t id : RunningFrom(copy)) Platform::EndProcessTree(id, 2000);
        LauncherRunFixture::TearDown();
    }

    std::string Newest, OldLauncher;
    // Launcher copies of other names that the test started.
    std::vector<std::string> Copies;
};

}  // namespace

// Launchers of one name started together (a double click, or three): the youngest ends the
// others, which exit with 0, and only it goes on to start the client.
TEST_F(SecondLauncherTest, LaunchersStartedTogetherEndWithOneLauncherAndOneClient)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    const std::string client = fs::weakly_canonical(Client() + "Tavrin.exe").string();
    struct Case {
        size_t Launchers;
        int Trials;
    };
    for (const Case& c : {Case {2, 30}, Case {3, 10}}) {
        for (int trial = 0; trial < c.Trials; ++trial) {
            SCOPED_TRACE(std::to_string(c.Launchers) + " launchers, trial " + std::to_string(trial));
            size_t endedBefore = Count(LauncherLog(), "\tTerminateProcess() succeeded.\n");
            size_t finishedBefore = Count(LauncherLog(), "CKorvanPellantDlg::OnDestroy()\n");
            size_t pastSearchBefore = Count(LauncherLog(), "Commandline: ");
            // Started together: none gets past the network check before every one has looked
            // for the others (a slow start, under a sanitizer say, would otherwise let the
            // first finish its whole job before the second begins, as a later start by hand).
            std::string gate = "together-" + std::to_string(c.Launchers) + "-" + std::to_string(trial);
            ASSERT_TRUE(TestPeers::ScriptReleaseServer(
                Server, R"({"/connectiontest.html": {"status": 200, "after": ")" + gate + R"("}})"));
            std::vector<std::string> records;
            std::vector<std::unique_ptr<Platform::Process>> launchers;
            for (size_t i = 0; i < c.Launchers; ++i) {
                records.push_back(Root + "client-" + std::to_string(c.Launchers) + "-" + std::to_string(trial) + "-" +
                    std::to_string(i) + ".txt");
                launchers.push_back(StartRecordingTo(records.back()));
                ASSERT_TRUE(launchers.back());
            }
            // Each launcher has searched once it logged its command line or was ended by one that did.
            auto searched = [&] {
                size_t ended = std::count_if(
                    launchers.begin(), launchers.end(), [](const auto& launcher) { return launcher->HasEnded(); });
                return Count(LauncherLog(), "Commandline: ") - pastSearchBefore + ended >= c.Launchers;
            };
            ASSERT_TRUE(WaitFor(searched, TestWait::GenerousMs)) << LauncherLog();
            ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/" + gate, ""));
            for (auto& launcher : launchers) ASSERT_TRUE(EndsWithZero(*launcher, 120000)) << LauncherLog();
            auto started = [&] { return std::count_if(records.begin(), records.end(), FileExists); };
            ASSERT_TRUE(WaitFor([&] { return started() > 0; }, TestWait::GenerousMs)) << LauncherLog();
            // Every client that was started has written its record once none runs any more.
            EXPECT_TRUE(WaitFor([&] { return RunningFrom(client).empty(); }, TestWait::GenerousMs));
            EXPECT_EQ(started(), 1) << LauncherLog();
            // Only one went through its whole job; every other one was ended. A launcher may be ended
            // right after it sent its own end signal, before it logged so: the youngest always logs.
            EXPECT_EQ(Count(LauncherLog(), "CKorvanPellantDlg::OnDestroy()\n") - finishedBefore, 1u) << LauncherLog();
            EXPECT_GE(Count(LauncherLog(), "\tTerminateProcess() succeeded.\n") - endedBefore, 1u) << LauncherLog();
        }
    }
}

// Users of one machine share the launcher folder through the group "users". While the first
// user's launcher downloads its update, the second user's launcher leaves that download alone,
// skips its own self-update and starts its client; then the first one finishes the update.
TEST_F(SecondLauncherTest, TwoUsersShareTheLauncherFolder)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a launcher as another user";
    PrepareOtherUser();
    ASSERT_EQ(chown((Root + "run").c_str(), 0, 100), 0);
    fs::permissions(Root + "run", fs::perms::group_write, fs::perm_options::add);
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(
        Server, R"({"/tavrin/deve/client/downloadlatestpcpellant.php": {"stall-mid-body": 0, "after": "go-on"}})"));

    auto first = StartLauncher();
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitFor([&] { return !TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).empty(); },
        TestWait::GenerousMs))
        << LauncherLog();
    auto second = StartAsOtherUser();
    ASSERT_TRUE(second);
    ASSERT_TRUE(EndsWithZero(*second, 120000, true)) << OtherLog();
    std::string log = OtherLog();
    EXPECT_NE(log.find("\tSkipping the self-update in this run"), std::string::npos) << log;
    EXPECT_EQ(log.find("Update error"), std::string::npos) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(OtherRecord); }, TestWait::GenerousMs)) << log;
    EXPECT_TRUE(FileExists(Launcher + ".new"));
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).size(), 1u);

    ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/go-on", ""));
    EXPECT_EQ(WaitForLaunchers(*first), 0);
    log = LauncherLog();
    EXPECT_EQ(log.find("Update error"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed its signature check"), std::string::npos) << log;
    EXPECT_TRUE(ReadFile(Launcher) == ReadFile(Newest));
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
}

// Another user's file under the old name, in a folder with the sticky bit, cannot be removed:
// each start says so once, without waiting for it, and the self-update and the client go on.
TEST_F(SecondLauncherTest, AnotherUsersOldLauncherDoesNotStopTheUpdate)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a launcher as another user";
    PrepareOtherUser();
    fs::permissions(Root + "run", fs::perms::all | fs::perms::sticky_bit);
    ASSERT_TRUE(TestPeers::WriteFile(Launcher + ".old", "another user's"));
    ASSERT_TRUE(TestPeers::ChownTree(Launcher, "nobody"));

    auto process = StartAsOtherUser();
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForLaunchers(*process), 0);
    std::string log = OtherLog();
    // Compared as a whole: a failure message with two launchers in it would fill the memory.
    EXPECT_TRUE(ReadFile(Launcher) == ReadFile(Newest)) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(OtherRecord); }, TestWait::GenerousMs)) << log;
    EXPECT_EQ(log.find("Update error"), std::string::npos) << log;
    // The old launcher and the updated one each tried once.
    EXPECT_EQ(Count(log, "######### NEW LOG #########"), 2u) << log;
    EXPECT_EQ(Count(log, "Failed to delete the old file: " + Launcher + ".old.\n"), 2u) << log;
    EXPECT_EQ(Count(log, "(1): Operation not permitted\n"), 2u) << log;
    EXPECT_EQ(ReadFile(Launcher + ".old"), "another user's");
}

// A launcher file this user may not replace (another user's, in a folder with the sticky bit):
// the self-update is skipped before anything is downloaded, and the client starts.
TEST_F(SecondLauncherTest, LauncherOfAnotherUserInAStickyFolderIsLeftAlone)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a launcher as another user";
    PrepareOtherUser();
    fs::permissions(Root + "run", fs::perms::all | fs::perms::sticky_bit);

    auto process = StartAsOtherUser();
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForLaunchers(*process), 0);
    std::string log = OtherLog();
    EXPECT_NE(log.find("has the sticky bit and the launcher belongs to another user\n"), std::string::npos) << log;
    EXPECT_TRUE(TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).empty());
    EXPECT_TRUE(WaitFor([&] { return FileExists(OtherRecord); }, TestWait::GenerousMs)) << log;
    EXPECT_TRUE(ReadFile(Launcher) == OldLauncher);
    EXPECT_FALSE(FileExists(Launcher + ".new"));
}

namespace {

// Sleeping processes of the test, ended with it.
struct Crowd {
    ~Crowd()
    {
        for (pid_t pid : Pids) kill(pid, SIGKILL);
        for (pid_t pid : Pids) waitpid(pid, nullptr, 0);
    }
    void Add(size_t count)
    {
        char sleep[] = "sleep";
        char duration[] = "600";
        char* argv[] = {sleep, duration, nullptr};
        for (size_t i = 0; i < count; ++i) {
            pid_t pid = -1;
            if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) Pids.push_back(pid);
        }
    }
    std::vector<pid_t> Pids;
};

// The search once stopped at the first 1024 processes in the order of their ids.
constexpr size_t FormerSearchLimit = 1024;

// The kernels a launcher meets: one with pidfds, one before 5.3 that knows no such call, and a
// container whose profile refuses calls it does not know.
struct Kernel {
    const char* Name;
    int PidfdError;
};

const Kernel Kernels[] = {{"WithPidfds", 0}, {"WithoutPidfds", ENOSYS}, {"ProfileRefusingPidfds", EPERM}};

void PrintTo(const Kernel& kernel, std::ostream* out)
{
    *out << kernel.Name;
}

class SecondStart : public SecondLauncherTest, public ::testing::WithParamInterface<Kernel> { };

}  // namespace

// A second start of one name while the first unpacks (a double click, an impatient second
// click): the first one ends its 7-Zip tool before it goes, so the second takes the install
// folder at once, unpacks the client itself and starts it.
TEST_P(SecondStart, WhileTheFirstUnpacksTakesOver)
{
    const int pidfdError = GetParam().PidfdError;
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    HoldSevenZip();
    ASSERT_FALSE(HasFatalFailure());
    std::string firstRecord = Root + "first-client.txt";
    auto first = StartRecordingTo(firstRecord, "", pidfdError);
    ASSERT_TRUE(first);
    pid_t tool = WaitForHeldTool();
    ASSERT_GT(tool, 0) << LauncherLog();
    fs::remove(ToolPid);

    auto second = StartLauncher({}, {.PidfdError = pidfdError});
    ASSERT_TRUE(second);
    ASSERT_TRUE(EndsWithZero(*first, TestWait::GenerousMs)) << LauncherLog();
    // Its tool went before it did, while the tool still waited to unpack.
    EXPECT_FALSE(TestWait::ProcessRuns(tool)) << LauncherLog();
    // The second unpacks with the same held tool: it may go on now.
    ASSERT_TRUE(LetSevenZipGo());
    EXPECT_EQ(WaitForLaunchers(*second), 0);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "\tTerminateProcess() succeeded.\n")) << log;
    EXPECT_FALSE(Contains(log, "Another launcher is at work")) << log;
    // The first one's end of its tool is no failure to report.
    EXPECT_FALSE(Contains(log, "Message box")) << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
    EXPECT_FALSE(FileExists(firstRecord));
    EXPECT_EQ(ReadFile(Install() + "version.txt"), Full(NewClient));
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, SecondStart, ::testing::ValuesIn(Kernels), [](const auto& info) { return std::string(info.param.Name); });

// A launcher copy of another name does not end the one at work in the install folder: it
// shows its window with the wait and goes on once the folder is free, or, when the other keeps
// the folder past the wait, says so in a message that names the folder and ends.
TEST_F(SecondLauncherTest, CopyOfAnotherNameWaitsForTheInstallFolder)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    std::string other = Launcher + "-other";
    fs::copy_file(Newest, other);
    Copies.push_back(other);
    HoldSevenZip();
    ASSERT_FALSE(HasFatalFailure());
    std::string otherRecord = Root + "other-client.txt";
    struct Case {
        const char* Name;
        bool FreedInTime;
    };
    for (const Case& c : {Case {"freed while it waits", true}, Case {"kept past the wait", false}}) {
        SCOPED_TRACE(c.Name);
        // The first launcher installs the client afresh each time, with the held tool.
        fs::remove_all(Client());
        for (const std::string& file : {Install() + "version.txt", Gate, ToolPid, LogPath(), ClientOutput, otherRecord})
            fs::remove(file);
        auto first = StartLauncher();
        ASSERT_TRUE(first);
        ASSERT_GT(WaitForHeldTool(), 0) << LauncherLog();
        auto second = StartRecordingTo(otherRecord, other);
        ASSERT_TRUE(second);
        ASSERT_TRUE(WaitFor(
            [&] { return Contains(LauncherLog(), "Waiting up to 30 s for another launcher"); }, TestWait::GenerousMs))
            << LauncherLog();
        if (c.FreedInTime) {
            ASSERT_TRUE(LetSevenZipGo());
        }
        ASSERT_TRUE(EndsWithZero(*second, 120000)) << LauncherLog();
        std::string log = LauncherLog();
        EXPECT_EQ(Contains(log,
                      "Message box \"Launcher busy\": Another launcher, or a program it started, is still at work in " +
                          Install()),
            !c.FreedInTime)
            << log;
        EXPECT_EQ(Contains(log, "Another launcher is at work in " + Install() + "; this one ends"), !c.FreedInTime);
        if (!c.FreedInTime) {
            EXPECT_FALSE(FileExists(otherRecord));
            ASSERT_TRUE(LetSevenZipGo());
        }
        EXPECT_EQ(WaitForLaunchers(*first), 0);
        log = LauncherLog();
        EXPECT_FALSE(Contains(log, "TerminateProcess() succeeded")) << log;
        EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
        if (c.FreedInTime) {
            EXPECT_TRUE(WaitFor([&] { return FileExists(otherRecord); }, TestWait::GenerousMs)) << log;
        }
        EXPECT_EQ(ReadFile(Install() + "version.txt"), Full(NewClient));
    }
}

// The wait for the install folder in German with the desktop's larger text, the folder as long
// as a real user's: the window keeps its picture's size and shows the whole sentence inside
// its light band, one line above the bar (the picture is saved in the build folder).
TEST_F(SecondLauncherTest, WaitShowsALongFolderWholeAtLargerText)
{
    std::string display = SavedVariable("DISPLAY");
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    TestXServer x;
    if (!x.Ensure()) GTEST_SKIP() << "no X server";
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    std::string other = Launcher + "-other";
    fs::copy_file(Newest, other);
    Copies.push_back(other);
    HoldSevenZip();
    ASSERT_FALSE(HasFatalFailure());
    const std::string home = Root + "home/maximilian.mustermann/.local/share";
    fs::create_directories(home);
    const std::string install = home + "/Korvan/tavrin/deve/";
    const std::string log = install + "Logfiles/Launcher.log";
    const std::vector<std::pair<std::string, std::string>> desktop = {
        {"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"GDK_DPI_SCALE", "1.5"}};
    auto first = StartLauncher({}, {.Home = home, .Variables = desktop});
    ASSERT_TRUE(first);
    ASSERT_GT(WaitForHeldTool(), 0) << ReadFile(log);
    auto second = StartLauncher({}, {.Home = home, .Variables = desktop, .Program = other});
    ASSERT_TRUE(second);
    ASSERT_TRUE(WaitFor(
        [&] { return Contains(ReadFile(log), "Waiting up to 30 s for another launcher"); }, TestWait::GenerousMs))
        << ReadFile(log);
    // The second launcher's window, once it is mapped and painted.
    const std::string windows = Root + "windows.txt";
    std::string id;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (TestPeers::RunCommand({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid",
                                          std::to_string(second->Id()), "--name", "Korvan"},
                    windows) != 0)
                return false;
            id = ReadFile(windows);
            id = id.substr(0, id.find('\n'));
            return !id.empty();
        },
        TestWait::GenerousMs));
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, windows), 0);
    std::map<std::string, int> geometry;
    std::istringstream lines(ReadFile(windows));
    for (std::string line; std::getline(lines, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    EXPECT_EQ(geometry["WIDTH"], 840);
    EXPECT_EQ(geometry["HEIGHT"], 420);
    // The screen holds it above the first launcher's window once it is painted, which a busy
    // machine may take a while to do: the picture is taken until the sentence shows.
    const std::string shot = std::string(PELLANT_BINARY_DIR) + "/SecondLauncherTest-waiting-large-text-de.png";
    int left = 0;
    int right = -1;
    int top = 0;
    int bottom = -1;
    bool captured = false;
    WaitFor(
        [&] {
            Ui::Bitmap picture;
            captured = CaptureScreen(Ui::MakeRect(geometry["X"], geometry["Y"], 840, 420), shot, picture);
            if (!captured) return false;
            // Dark text in the light band (from y 300 to the bar at 360) lies only between the
            // status line's ends and spans most of it: the sentence with the folder on its line.
            left = picture.Width;
            right = -1;
            top = picture.Height;
            bottom = -1;
            for (int y = 300; y < 358; ++y)
                for (int x = 0; x < picture.Width; ++x) {
                    uint32_t p = picture.At(x, y);
                    if (((p >> 16) & 0xFF) < 90 && ((p >> 8) & 0xFF) < 90 && (p & 0xFF) < 90) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
                }
            return right - left > 600;
        },
        TestWait::GenerousMs);
    ASSERT_TRUE(captured);
    EXPECT_GE(left, 13);
    EXPECT_LT(right, 828);
    EXPECT_GT(right - left, 600) << "the wait sentence is missing or cut";
    EXPECT_GE(top, 320);
    EXPECT_LT(bottom, 358);
    ASSERT_TRUE(LetSevenZipGo());
    EXPECT_TRUE(EndsWithZero(*second, 120000)) << ReadFile(log);
    EXPECT_EQ(WaitForLaunchers(*first), 0);
}

// Every process is looked at: among more than a thousand processes with lower ids, a second
// start still finds the first one, ends it and alone starts the client.
TEST_F(SecondLauncherTest, LaunchersMeetAmongMoreThanAThousandProcesses)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    // The first one stays in its network check until the test lets it go.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(
        Server, R"({"/connectiontest.html": {"status": 200, "after": "crowd-may-go"}})"));
    std::string firstRecord = Root + "first-client.txt";
    Crowd crowd;
    std::unique_ptr<Platform::Process> first;
    size_t lower = 0;
    // Process ids wrap around: a crowd started just before the wrap has the higher ids.
    for (int attempt = 0; attempt < 3 && lower <= FormerSearchLimit; ++attempt) {
        crowd.Add(FormerSearchLimit + 100);
        if (first) {
            first->Kill();
            first->Wait(-1);
        }
        first = StartRecordingTo(firstRecord);
        ASSERT_TRUE(first);
        std::vector<pid_t> ids = Platform::ListProcessIds();
        lower = static_cast<size_t>(std::count_if(ids.begin(), ids.end(), [&](pid_t id) { return id < first->Id(); }));
    }
    ASSERT_GT(lower, FormerSearchLimit);
    ASSERT_TRUE(WaitFor([&] { return Contains(LauncherLog(), "Commandline: "); }, TestWait::GenerousMs))
        << LauncherLog();

    auto second = StartLauncher();
    ASSERT_TRUE(second);
    ASSERT_TRUE(EndsWithZero(*first, TestWait::GenerousMs)) << LauncherLog();
    ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/crowd-may-go", ""));
    EXPECT_EQ(WaitForLaunchers(*second), 0);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(
        log, "Found legacy process: " + fs::path(Launcher).filename().string() + ", " + std::to_string(first->Id())))
        << log;
    EXPECT_TRUE(WaitFor([&] { return FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
    EXPECT_FALSE(FileExists(firstRecord));
}
