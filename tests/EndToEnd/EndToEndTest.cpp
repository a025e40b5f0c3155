// The built launcher run as a user runs it, against the bundled release served on loopback:
// its whole job from the network check to the started demo client.
#include "Pellant/Credentials.h"
#include "Pellant/Deployment.h"
#include "Platform/Process.h"
#include "Platform/ProcessTree.h"
#include "Support/DemoRelease.h"
#include "Support/LauncherRunFixture.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using LauncherRun::NewClient;
using LauncherRun::OldClient;
using LauncherRun::RunningFrom;
using LauncherRun::WaitFor;

// The demo's own release server, so that the statistics records arrive.
class EndToEndTest : public LauncherRunFixture {
protected:
    EndToEndTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Demo, "E2E", {}}) { }

    // Runs the launcher (and the launcher that replaces it) to the end; its exit code.
    int RunLauncher(const std::vector<std::string>& options = {})
    {
        // Each run's client records into a file of its own: the client of an earlier run
        // may still be writing when the next run starts.
        ClientOutput = Root + "client-arguments-" + std::to_string(++Runs) + ".txt";
        setenv("DEMO_CLIENT_OUTPUT", ClientOutput.c_str(), 1);
        auto process = StartLauncher(options);
        EXPECT_TRUE(process);
        return process ? WaitForLaunchers(*process) : -1;
    }

    std::vector<std::string> ClientArguments()
    {
        // The client renames its finished record into place.
        WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, 60000);
        std::vector<std::string> args;
        std::ifstream in(ClientOutput);
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }

    int Runs = 0;
};

}  // namespace

TEST_F(EndToEndTest, FirstInstallThroughTheSelfUpdateChain)
{
    std::string newest = NewestLauncher();
    ASSERT_FALSE(newest.empty());

    EXPECT_EQ(RunLauncher(), 0);
    std::string log = LauncherLog();
    // The old launcher replaced itself and the new one, ending the old, did the rest.
    EXPECT_NE(log.find("\tStarting auto update from 2026.01.01.1 to "), std::string::npos) << log;
    EXPECT_NE(log.find("Trying to start the updated pellant: "), std::string::npos);
    EXPECT_NE(log.find("\tPellant is up to date\n"), std::string::npos);
    EXPECT_EQ(TestPeers::ReadFile(Launcher), TestPeers::ReadFile(newest));
    EXPECT_TRUE(WaitFor([&] { return !TestPeers::FileExists(Launcher + ".old"); }, TestWait::GenerousMs));
    EXPECT_FALSE(TestPeers::FileExists(Launcher + ".new"));

    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + NewClient + ".7z");
    std::string base = "https://127.0.0.1:" + std::to_string(Server.Port);
    EXPECT_EQ(ClientArguments(),
        (std::vector<std::string> {"-silent-crashes", "-updateurl", base + "/tavrin/deve/", "-backend", base,
            "-logFile", Install() + "Logfiles/Client_crash_log_currently_open.txt", "-launcher", Launcher}));

    // One statistics record, sent with the password from the deployment file.
    ASSERT_TRUE(WaitFor([&] { return !TestPeers::StatisticsRecords(Server).empty(); }, TestWait::GenerousMs));
    std::string record = TestPeers::StatisticsRecords(Server)[0];
    EXPECT_NE(record.find("\"AppName\": \"Korvan tavrin\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"Stamp\": \""), std::string::npos);
}

TEST_F(EndToEndTest, DeltaUpdateOnTheNextRunAndClientSwitches)
{
    Offer({std::string("Client_") + OldClient + ".7z"});
    EXPECT_EQ(RunLauncher(), 0);
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + OldClient + ".7z");
    EXPECT_TRUE(TestPeers::FileExists(Client() + "Data/only-in-first.txt"));

    std::string delta = std::string("Client_") + NewClient + "_base_" + OldClient + ".7z";
    Offer({std::string("Client_") + NewClient + ".7z", delta});
    EXPECT_EQ(RunLauncher({"-join", "77", "-user", "anna maria", "-pw", "two words", "-mediapath", "/media/x y"}), 0);
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), delta);
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"/tavrin/deve/client/" + delta}).size(), 1u);
    EXPECT_EQ(TestPeers::ReadFile(Client() + "version-info.txt"), std::string("Demo client ") + NewClient + "\n");
    EXPECT_FALSE(TestPeers::FileExists(Client() + "Data/only-in-first.txt"));

    std::vector<std::string> args = ClientArguments();
    std::vector<std::string> expected = {"-join", "77", "-mediapath", "/media/x y", "-logFile",
        Install() + "Logfiles/Client_crash_log_currently_open.txt", "-user", "anna maria", "-pw", "two words"};
    ASSERT_GE(args.size(), 5 + expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end() - 2), expected);
    // The launcher's log never shows the password.
    EXPECT_EQ(LauncherLog().find("two words"), std::string::npos);
}

TEST_F(EndToEndTest, FailingDeltaLeavesTheClientForTheNextTry)
{
    Offer({std::string("Client_") + OldClient + ".7z"});
    EXPECT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(TestPeers::WriteFile(Client() + "Data/level.dat", "edited since"));

    // The delta cannot rebuild the edited client; without an answer to the repair prompt the
    // launcher ends, and the client it could not update is still there as it was.
    Offer({std::string("Client_") + NewClient + ".7z",
        std::string("Client_") + NewClient + "_base_" + OldClient + ".7z"});
    EXPECT_EQ(RunLauncher(), 0);
    EXPECT_NE(LauncherLog().find("ERROR: Failed to apply delta patch ("), std::string::npos);
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Data/level.dat"), "edited since");
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + OldClient + ".7z");
    EXPECT_FALSE(TestPeers::FileExists(Install() + "_NewVersion_"));

    // Once the server offers only the full archive, the next run installs it.
    Offer({std::string("Client_") + NewClient + ".7z"});
    EXPECT_EQ(RunLauncher(), 0);
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + NewClient + ".7z");
    EXPECT_FALSE(ClientArguments().empty());
}

TEST_F(EndToEndTest, ThroughAProxyWithSavedCredentials)
{
    TestPeers::Peer squid;
    ASSERT_TRUE(TestPeers::StartSquid(squid, Dir.Sub("squid"), TestPeers::ProxyAuth::Basic, "proxyuser", "proxy pass"));
    // The credentials a user saved with an earlier run, enciphered with the deployment's keys.
    ASSERT_TRUE(LoadDeployment(String((Root + "run/deployment.cfg").c_str())));
    std::string port = std::to_string(squid.Port);
    std::string config = "WorkingHttpsProxy.Host = 127.0.0.1\nWorkingHttpsProxy.Port = " + port +
        "\nWorkingHttpsProxy.Username = " + EncryptString("proxyuser", HttpsProxyUserKeyPair).CStr() +
        "\nWorkingHttpsProxy.Password = " + EncryptString("proxy pass", HttpsProxyPasswordKeyPair).CStr() +
        "\nConfigVersion = 2026.01.01.1\n";
    ResetDeployment();
    ASSERT_TRUE(TestPeers::WriteFile(Install() + "tavrin.cfg", config));
    setenv("GSETTINGS_BACKEND", "memory", 1);

    EXPECT_EQ(RunLauncher(), 0);
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + NewClient + ".7z")
        << LauncherLog();
    // Everything went through the proxy: squid saw the tunnels to the release server.
    std::string access = TestPeers::ReadFile(squid.Folder + "/access.log");
    EXPECT_NE(access.find("CONNECT 127.0.0.1:" + std::to_string(Server.Port)), std::string::npos) << access;
    std::vector<std::string> args = ClientArguments();
    auto host = std::find(args.begin(), args.end(), "-proxyhost");
    ASSERT_NE(host, args.end());
    ASSERT_LT(host + 4, args.end());
    EXPECT_EQ(*(host + 1), "127.0.0.1");
    EXPECT_EQ(*(host + 3), port);
    EXPECT_NE(std::find(args.begin(), args.end(), "-proxyauth"), args.end());
    EXPECT_EQ(LauncherLog().find("proxy pass"), std::string::npos);
}

TEST_F(EndToEndTest, WindowUnderXvfbWithScreenshot)
{
    std::string display = SavedVariable("DISPLAY");
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    TestXServer x;
    if (!x.Ensure()) GTEST_SKIP() << "no X server";
    unsetenv("DEMO_CLIENT_NO_WINDOW");
    fs::remove(ClientOutput);
    auto process = StartLauncher();
    ASSERT_TRUE(process);
    ASSERT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, 120000)) << LauncherLog();
    std::string client = Client() + "Tavrin.exe";
    std::string resolved = fs::weakly_canonical(client).string();
    EXPECT_TRUE(WaitFor([&] { return !RunningFrom(resolved).empty(); }, 60000));
    std::string shots = std::string(PELLANT_BINARY_DIR) + "/end-to-end-screenshots";
    fs::create_directories(shots);
    // The shot waits for the client's window itself: xwd finds it by its title once it is mapped.
    EXPECT_TRUE(WaitFor(
        [&] {
            return TestPeers::RunCommand({"/usr/bin/xwd", "-name", "Korvan tavrin demo client", "-out",
                       shots + "/demo-client-window.xwd"}) == 0;
        },
        60000));
    EXPECT_EQ(TestPeers::RunCommand({"/usr/bin/import", "-window", "root", shots + "/demo-client-started.png"}), 0);
    EXPECT_TRUE(TestPeers::FileExists(shots + "/demo-client-started.png"));
    for (pid_t id : RunningFrom(resolved)) Platform::EndProcessTree(id, 2000);
    process->Wait(120000);
}

// An archive in the download cache that fails its check (damaged on the disk, or by a program
// that rewrote it) beside the server's entity tag: the server confirms the tag with a 304, not
// the bytes. The failed check deletes both and the same run downloads the archive again,
// without the tag, and installs it; a delta as much as a full archive.
TEST_F(EndToEndTest, DamagedArchiveInTheCacheIsDownloadedAnewInTheSameRun)
{
    fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing);
    // The server names the delta beside the full archive it was made for.
    const std::vector<std::vector<std::string>> offers = {{Full(NewClient)}, {Full(NewClient), Delta()}};
    for (const std::vector<std::string>& offered : offers) {
        const std::string& archive = offered.back();
        SCOPED_TRACE(archive);
        fs::remove_all(Client());
        InstallClient(OldClient);
        fs::remove(LogPath());
        Offer(offered);
        LauncherRun::RunTool({"tag", ServedArchive(archive)}, Root + "tag.log");
        // The tag as the server sends it, from the record the release tool stores beside the file.
        std::string stored = TestPeers::ReadFile(Www + "tavrin/deve/client/." + archive + ".etag");
        size_t start = stored.find("\"\\\"");
        size_t end = stored.find("\\\"\"", start + 3);
        ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << stored;
        std::string tag = "\"" + stored.substr(start + 3, end - start - 3) + "\"";
        const std::string cached = Install() + "Release/" + archive;
        std::string bytes = TestPeers::ReadFile(ServedArchive(archive));
        bytes[bytes.size() / 2] ^= 0x20;
        ASSERT_TRUE(TestPeers::WriteFile(cached, bytes));
        ASSERT_TRUE(TestPeers::WriteFile(cached + ".etag", tag));

        EXPECT_EQ(RunLauncher(), 0);
        std::string log = LauncherLog();
        std::vector<std::string> requests = TestPeers::LoggedRequests(Server, {"/tavrin/deve/client/" + archive});
        ASSERT_EQ(requests.size(), 2u) << log;
        EXPECT_NE(requests[0].find("If-None-Match"), std::string::npos) << requests[0];
        EXPECT_EQ(requests[1].find("If-None-Match"), std::string::npos) << requests[1];
        EXPECT_NE(log.find("Error: Signature doesn't match\n"), std::string::npos) << log;
        EXPECT_NE(log.find("failed its check: downloading it again\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Message box"), std::string::npos) << log;
        EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), archive) << log;
        EXPECT_FALSE(TestPeers::FileExists(cached));
        EXPECT_FALSE(TestPeers::FileExists(cached + ".etag"));
        EXPECT_FALSE(ClientArguments().empty());
    }
}
