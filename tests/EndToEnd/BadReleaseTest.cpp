// The built launcher against the scripted release server when a release goes wrong: a
// tampered or stale launcher, tampered or unfitting client archives, an unsigned 7-Zip tool,
// and a self-update cut short by kill -9. Every failed update leaves the launcher that starts
// and the installed client with its version file as they were; an interrupted update is
// finished by the next run, which also clears what the interruption left behind.
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Count;
using LauncherRun::NewClient;
using LauncherRun::OldClient;
using LauncherRun::Release;
using LauncherRun::RunningFrom;
using LauncherRun::Snapshot;
using LauncherRun::WaitFor;

void Tamper(const std::string& path)
{
    std::string bytes = TestPeers::ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    bytes[bytes.size() / 2] ^= 0x20;
    ASSERT_TRUE(TestPeers::WriteFile(path, bytes));
}

// The scripted release server over a copy of the release, and the launcher installed as the
// fixture installs it. Public: the scenario tables below prepare it.
class BadReleaseTest : public LauncherRunFixture {
public:
    BadReleaseTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Bad", {"WAYLAND_DISPLAY"}}) { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        Newest = NewestLauncher();
        ASSERT_FALSE(Newest.empty());
        OldLauncher = TestPeers::ReadFile(Launcher);
    }

    // What the scenario tables prepare.
    using LauncherRunFixture::Client;
    using LauncherRunFixture::Launcher;
    using LauncherRunFixture::Offer;
    using LauncherRunFixture::ServedArchive;
    using LauncherRunFixture::Www;

    void UseNewestLauncher()
    {
        fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
        OldLauncher = TestPeers::ReadFile(Launcher);
    }

    std::unique_ptr<Platform::Process> StartLauncher()
    {
        fs::remove(ClientOutput);
        return LauncherRunFixture::StartLauncher();
    }

    int RunLauncher()
    {
        auto process = StartLauncher();
        EXPECT_TRUE(process);
        return process ? WaitForLaunchers(*process) : -1;
    }

    void ExpectNoLeftovers()
    {
        for (const char* suffix : {".old", ".new", ".new.etag"})
            EXPECT_FALSE(TestPeers::FileExists(Launcher + suffix)) << suffix;
        for (const char* folder : {"_NewVersion_", "_DeltaUpdate_", "_LastVersion_"})
            EXPECT_FALSE(fs::exists(Install() + folder)) << folder;
    }

    // After a finished job: the newest launcher under its name, the client started.
    void ExpectUpdatedAndStarted()
    {
        EXPECT_EQ(TestPeers::ReadFile(Launcher), TestPeers::ReadFile(Newest)) << LauncherLog();
        EXPECT_EQ(access(Launcher.c_str(), X_OK), 0);
        ExpectNoLeftovers();
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs))
            << LauncherLog();
    }

    std::string Newest, OldLauncher;
};

struct BadRelease {
    const char* Name;
    std::function<void(BadReleaseTest&)> Prepare;
    const char* LogLine;
    // What the user is told, when the run asks or tells anything.
    const char* Message = nullptr;
};

const BadRelease BadReleases[] = {
    {"TamperedLauncher", [](BadReleaseTest& t) { Tamper(t.Newest); }, "failed its signature check"},
    // A stale or mislabelled file: named as the newest release, the same version inside.
    {"LauncherNotNewer",
        [](BadReleaseTest& t) { fs::copy_file(t.Launcher, t.Newest, fs::copy_options::overwrite_existing); },
        "which is not newer than this launcher's 2026.01.01.1\n"},
    {"TamperedFullArchive",
        [](BadReleaseTest& t) {
            t.UseNewestLauncher();
            t.Offer({BadReleaseTest::Full(NewClient)});
            Tamper(t.ServedArchive(BadReleaseTest::Full(NewClient)));
        },
        "ERROR: Failed to extract full (",
        // A fresh download is not fetched again: the server itself sends these bytes.
        "Message box \"Download error\": The download of Korvan tavrin \xC2\xAE was damaged"},
    {"TamperedDeltaArchive",
        [](BadReleaseTest& t) {
            t.UseNewestLauncher();
            t.Offer({BadReleaseTest::Delta()});
            Tamper(t.ServedArchive(BadReleaseTest::Delta()));
        },
        "ERROR: Failed to extract delta update (",
        "Message box \"Configuration error\": An error occured while updating"},
    {"DeltaThatDoesNotFitTheClient",
        [](BadReleaseTest& t) {
            t.UseNewestLauncher();
            t.Offer({BadReleaseTest::Delta()});
            ASSERT_TRUE(TestPeers::WriteFile(t.Client() + "Data/level.dat", "edited by the user"));
        },
        "ERROR: Failed to apply delta patch ("},
    // Without a display nobody answers the security warning: the safe answer ends the run.
    {"UnsignedTool",
        [](BadReleaseTest& t) {
            t.UseNewestLauncher();
            t.Offer({BadReleaseTest::Full(NewClient)});
            fs::copy_file("/usr/bin/7zz", t.Www + "tavrin/deve/7za.exe", fs::copy_options::overwrite_existing);
        },
        "is not signed.\n"},
};

void PrintTo(const BadRelease& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class FailedUpdate : public BadReleaseTest, public ::testing::WithParamInterface<BadRelease> { };

// A kill -9 leaves the files beside the launcher as they are between two steps of a
// self-update: this release's (the new launcher downloaded) or the last one's, which kept its
// own file under a second name and renamed the new one over it.
struct Interruption {
    const char* Name;
    std::function<void(BadReleaseTest&)> Prepare;
};

const Interruption Interruptions[] = {
    {"DuringTheDownload",
        [](BadReleaseTest& t) {
            std::string bytes = TestPeers::ReadFile(t.Newest);
            ASSERT_TRUE(TestPeers::WriteFile(t.Launcher + ".new", bytes.substr(0, bytes.size() / 2)));
        }},
    {"AfterTheDownload",
        [](BadReleaseTest& t) {
            fs::copy_file(t.Newest, t.Launcher + ".new");
            ASSERT_TRUE(TestPeers::WriteFile(t.Launcher + ".new.etag", "\"stale\""));
        }},
    {"AfterKeepingTheOldName",
        [](BadReleaseTest& t) {
            fs::create_hard_link(t.Launcher, t.Launcher + ".old");
            fs::copy_file(t.Newest, t.Launcher + ".new");
            ASSERT_TRUE(TestPeers::WriteFile(t.Launcher + ".new.etag", "\"stale\""));
        }},
    {"AfterTheRename",
        [](BadReleaseTest& t) {
            fs::create_hard_link(t.Launcher, t.Launcher + ".old");
            fs::copy_file(t.Newest, t.Launcher + ".new");
            fs::permissions(t.Launcher + ".new", fs::perms::owner_exec, fs::perm_options::add);
            fs::rename(t.Launcher + ".new", t.Launcher);
            ASSERT_TRUE(TestPeers::WriteFile(t.Launcher + ".new.etag", "\"stale\""));
        }},
};

void PrintTo(const Interruption& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class InterruptedUpdate : public BadReleaseTest, public ::testing::WithParamInterface<Interruption> { };

}  // namespace

TEST_P(FailedUpdate, LeavesLauncherAndClientAsTheyWere)
{
    InstallClient(OldClient);
    GetParam().Prepare(*this);
    std::map<std::string, std::string> client = Snapshot(Client());
    std::string version = TestPeers::ReadFile(Install() + "version.txt");

    EXPECT_EQ(RunLauncher(), 0);
    std::string log = LauncherLog();
    EXPECT_NE(log.find(GetParam().LogLine), std::string::npos) << log;
    if (GetParam().Message) {
        EXPECT_NE(log.find(GetParam().Message), std::string::npos) << log;
    }
    EXPECT_EQ(Count(log, "downloading it again"), 0u) << log;
    // One run, no restart, the same launcher under its name.
    EXPECT_EQ(Count(log, "######### NEW LOG #########"), 1u) << log;
    EXPECT_EQ(TestPeers::ReadFile(Launcher), OldLauncher);
    EXPECT_EQ(access(Launcher.c_str(), X_OK), 0);
    EXPECT_TRUE(Snapshot(Client()) == client);
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), version);
    // A tool that failed its check is not kept.
    if (TestPeers::FileExists(Install() + "7za.exe")) {
        EXPECT_EQ(
            TestPeers::ReadFile(Install() + "7za.exe"), TestPeers::ReadFile(Release() + "/www/tavrin/deve/7za.exe"));
    }
    EXPECT_FALSE(TestPeers::FileExists(ClientOutput));
    ExpectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(BadReleases, FailedUpdate, ::testing::ValuesIn(BadReleases),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_P(InterruptedUpdate, NextRunFinishesTheJob)
{
    InstallClient(NewClient);
    GetParam().Prepare(*this);
    EXPECT_EQ(RunLauncher(), 0);
    ExpectUpdatedAndStarted();
}

INSTANTIATE_TEST_SUITE_P(KilledBetweenSteps, InterruptedUpdate, ::testing::ValuesIn(Interruptions),
    [](const auto& info) { return std::string(info.param.Name); });

// The same with a real kill -9: while the server holds the download back, and right after the
// new launcher was started (it goes on alone and takes over).
TEST_F(BadReleaseTest, KilledDuringTheSelfUpdateThenRunAgain)
{
    InstallClient(NewClient);
    struct KillPoint {
        const char* Name;
        const char* Script;
        std::function<bool()> Reached;
    };
    const KillPoint points[] = {
        {"download", R"({"/tavrin/deve/client/downloadlatestpcpellant.php": {"stall": 300}})",
            [&] { return !TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).empty(); }},
        {"hand-over", "{}",
            [&] { return LauncherLog().find("Trying to start the updated pellant: ") != std::string::npos; }},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.Name);
        fs::copy_file(Release() + "/launcher/Pellant", Launcher, fs::copy_options::overwrite_existing);
        fs::remove(Install() + "Logfiles/Launcher.log");
        fs::remove(Server.Folder + "/requests.log");
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, point.Script));

        auto process = StartLauncher();
        ASSERT_TRUE(process);
        ASSERT_TRUE(WaitFor(point.Reached, 60000)) << LauncherLog();
        ASSERT_TRUE(process->Kill());
        process->Wait(10000);
        // A launcher that the hand-over may have started finishes on its own.
        EXPECT_TRUE(
            WaitFor([&] { return RunningFrom(Launcher + ".new").empty() && RunningFrom(Launcher).empty(); }, 120000))
            << LauncherLog();
        std::string left = TestPeers::ReadFile(Launcher);
        EXPECT_TRUE(left == OldLauncher || left == TestPeers::ReadFile(Newest));
        EXPECT_EQ(access(Launcher.c_str(), X_OK), 0);

        ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, "{}"));
        EXPECT_EQ(RunLauncher(), 0);
        ExpectUpdatedAndStarted();
    }
}
