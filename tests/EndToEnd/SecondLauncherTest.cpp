// Launchers that meet: two of one name started at once (a double click), the launchers of two
// users sharing one launcher folder, and another user's files beside the launcher. The built
// launcher against the scripted release server, installed as the fixture installs it; the
// other user is "nobody", which needs the tests to run as root.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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

    // Starts argv with these variables changed for it alone.
    static std::unique_ptr<Platform::Process> Spawn(
        const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& variables)
    {
        std::vector<std::pair<std::string, std::string>> saved;
        for (const auto& [name, value] : variables) {
            const char* old = getenv(name.c_str());
            saved.emplace_back(name, old ? old : "");
            setenv(name.c_str(), value.c_str(), 1);
        }
        auto process = Platform::Process::Start(argv);
        for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
        return process;
    }

    // The other user gets a data folder and a client record of its own, and may read the
    // launcher's files as a user of the machine may.
    void PrepareOtherUser()
    {
        OtherHome = Dir.Sub("other-home");
        OtherRecord = OtherHome + "/client-arguments.txt";
        ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
        fs::permissions(Root + "run/deployment.cfg",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }

    // The launcher as the other user, who is also in the group "users".
    std::unique_ptr<Platform::Process> StartAsOtherUser()
    {
        return Spawn({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=users", "--", Launcher},
            {{"HOME", OtherHome}, {"XDG_DATA_HOME", OtherHome}, {"DEMO_CLIENT_OUTPUT", OtherRecord}});
    }

    std::string OtherLog() const { return ReadFile(OtherHome + "/Korvan/tavrin/deve/Logfiles/Launcher.log"); }

    std::string Newest, OldLauncher, OtherHome, OtherRecord;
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
                launchers.push_back(Spawn({Launcher}, {{"DEMO_CLIENT_OUTPUT", records.back()}}));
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
            for (auto& launcher : launchers) {
                ASSERT_TRUE(launcher->Wait(120000)) << LauncherLog();
                int code = -1;
                EXPECT_TRUE(launcher->GetExitCode(code));
                EXPECT_EQ(code, 0) << LauncherLog();
            }
            auto started = [&] { return std::count_if(records.begin(), records.end(), FileExists); };
            ASSERT_TRUE(WaitFor([&] { return started() > 0; }, TestWait::GenerousMs)) << LauncherLog();
            // Every client that was started has written its record once none runs any more.
            EXPECT_TRUE(WaitFor([&] { return RunningFrom(client).empty(); }, TestWait::GenerousMs));
            EXPECT_EQ(started(), 1);
            EXPECT_GE(Count(LauncherLog(), "\tTerminateProcess() succeeded.\n") - endedBefore, c.Launchers - 1)
                << LauncherLog();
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
    ASSERT_TRUE(second->Wait(120000)) << OtherLog();
    int code = -1;
    EXPECT_TRUE(second->GetExitCode(code));
    EXPECT_EQ(code, 0);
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
