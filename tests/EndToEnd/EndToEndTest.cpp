// The built launcher run as a user runs it, against the bundled release served on loopback:
// its whole job from the network check to the started demo client.
#include "Pellant/Credentials.h"
#include "Pellant/Deployment.h"
#include "Platform/Process.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Support/DemoRelease.h"
#include "Support/Peers.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const OldClient = "2026.01.10.1000";
const char* const NewClient = "2026.02.20.2000";
const char* const ProxyVariables[] = {
    "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

void RunTool(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<std::string> argv = {"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(TestPeers::RunCommand(argv, log), 0) << TestPeers::ReadFile(log);
}

// Built once per test program.
const std::string& Release()
{
    static TestPeers::TempFolder folder;
    static bool built = false;
    if (!built) {
        RunTool({"release", "--build", PELLANT_BINARY_DIR, "--out", folder.Path()}, folder.Path() + "/build.log");
        built = true;
    }
    return folder.Path();
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Processes that run from path, by their resolved executable.
std::vector<pid_t> RunningFrom(const std::string& path)
{
    std::vector<pid_t> found;
    for (pid_t id : Platform::ListProcessIds(SIZE_MAX))
        if (Platform::ProcessExecutablePath(id) == path) found.push_back(id);
    return found;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Root = Dir.Path() + "/";
        Www = Root + "www/";
        fs::copy(Release() + "/www", Www, fs::copy_options::recursive);
        ASSERT_TRUE(TestPeers::StartDemoReleaseServer(Server, Dir.Sub("server"), Www, Release() + "/tls/server.pem",
            Release() + "/tls/server.key", Root + "run/deployment.cfg"));
        RunTool({"deployment", "--out", Release(), "--port", std::to_string(Server.Port)}, Root + "deployment.log");
        // The launcher starts as an older version from a folder of its own, as installed.
        fs::copy(Release() + "/launcher", Root + "run", fs::copy_options::recursive);
        // A name of its own: a launcher ends any other running launcher of its name, and these
        // tests may run beside others.
        Launcher = Root + "run/E2E-" + testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(getpid());
        fs::rename(Root + "run/Pellant", Launcher);
        Home = Dir.Sub("home");
        ClientOutput = Root + "client-arguments.txt";
        setenv("XDG_DATA_HOME", Home.c_str(), 1);
        setenv("DEMO_CLIENT_OUTPUT", ClientOutput.c_str(), 1);
        setenv("DEMO_CLIENT_NO_WINDOW", "1", 1);
        SavedDisplay = getenv("DISPLAY") ? getenv("DISPLAY") : "";
        unsetenv("DISPLAY");
        for (const char* name : ProxyVariables) unsetenv(name);
    }

    void TearDown() override
    {
        for (pid_t id : RunningFrom(Launcher)) Platform::EndProcessTree(id, 2000);
        unsetenv("DEMO_CLIENT_OUTPUT");
        unsetenv("DEMO_CLIENT_NO_WINDOW");
        if (!SavedDisplay.empty()) setenv("DISPLAY", SavedDisplay.c_str(), 1);
    }

    std::string Install() const { return Home + "/Korvan/tavrin/deve/"; }
    std::string Client() const { return Install() + "Tavrin Client/"; }
    std::string LauncherLog() const { return TestPeers::ReadFile(Install() + "Logfiles/Launcher.log"); }
    std::string ClientUrl(const std::string& name) const { return Www + "tavrin/deve/client/" + name; }

    // Offers only these client archives.
    void Offer(const std::vector<std::string>& archives)
    {
        for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
            if (entry.path().extension() == ".7z") fs::remove(entry.path());
        for (const std::string& name : archives) fs::copy_file(Release() + "/archives/" + name, ClientUrl(name));
    }

    // Runs the launcher (and the launcher that replaces it) to the end; its exit code.
    int RunLauncher(const std::vector<std::string>& options = {})
    {
        // Each run's client records into a file of its own: the client of an earlier run
        // may still be writing when the next run starts.
        ClientOutput = Root + "client-arguments-" + std::to_string(++Runs) + ".txt";
        setenv("DEMO_CLIENT_OUTPUT", ClientOutput.c_str(), 1);
        std::vector<std::string> argv = {Launcher};
        argv.insert(argv.end(), options.begin(), options.end());
        auto process = Platform::Process::Start(argv);
        EXPECT_TRUE(process);
        if (!process) return -1;
        EXPECT_TRUE(process->Wait(120000)) << LauncherLog();
        int code = -1;
        process->GetExitCode(code);
        // A launcher started by the self-update runs on after the first one has ended.
        EXPECT_TRUE(WaitFor([&] { return RunningFrom(Launcher).empty(); }, 120000)) << LauncherLog();
        return code;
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

    TestPeers::TempFolder Dir;
    std::string Root, Www, Launcher, Home, ClientOutput, SavedDisplay;
    int Runs = 0;
    TestPeers::Peer Server;
};

}  // namespace

TEST_F(EndToEndTest, FirstInstallThroughTheSelfUpdateChain)
{
    std::string newest;
    for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
        if (entry.path().filename().string().rfind("Pellant_", 0) == 0) newest = entry.path().string();
    ASSERT_FALSE(newest.empty());

    EXPECT_EQ(RunLauncher(), 0);
    std::string log = LauncherLog();
    // The old launcher replaced itself and the new one, ending the old, did the rest.
    EXPECT_NE(log.find("\tStarting auto update from 2026.01.01.1 to "), std::string::npos) << log;
    EXPECT_NE(log.find("Trying to start the updated pellant: "), std::string::npos);
    EXPECT_NE(log.find("\tPellant is up to date\n"), std::string::npos);
    EXPECT_EQ(TestPeers::ReadFile(Launcher), TestPeers::ReadFile(newest));
    EXPECT_TRUE(WaitFor([&] { return !TestPeers::FileExists(Launcher + ".old"); }, 5000));
    EXPECT_FALSE(TestPeers::FileExists(Launcher + ".new"));

    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + NewClient + ".7z");
    std::string base = "https://127.0.0.1:" + std::to_string(Server.Port);
    EXPECT_EQ(ClientArguments(),
        (std::vector<std::string> {"-silent-crashes", "-updateurl", base + "/tavrin/deve/", "-backend", base,
            "-logFile", Install() + "Logfiles/Client_crash_log_currently_open.txt", "-launcher", Launcher}));

    // One statistics record, sent with the password from the deployment file.
    ASSERT_TRUE(WaitFor([&] { return !TestPeers::StatisticsRecords(Server).empty(); }, 5000));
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
    if (!SavedDisplay.empty()) setenv("DISPLAY", SavedDisplay.c_str(), 1);
    TestXServer x;
    if (!x.Ensure()) GTEST_SKIP() << "no X server";
    unsetenv("DEMO_CLIENT_NO_WINDOW");
    fs::remove(ClientOutput);
    auto process = Platform::Process::Start({Launcher});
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
