// The built launcher against the scripted release server when a release goes wrong: a
// tampered or stale launcher, tampered or unfitting client archives, an unsigned 7-Zip tool,
// and a self-update cut short by kill -9. Every failed update leaves the launcher that starts
// and the installed client with its version file as they were; an interrupted update is
// finished by the next run, which also clears what the interruption left behind.
#include "Platform/Process.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Support/DemoRelease.h"
#include "Support/Peers.h"
#include "Support/ReleasePeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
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

// The bundled release's signed files, built once per test program.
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
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::vector<pid_t> RunningFrom(const std::string& path)
{
    std::vector<pid_t> found;
    for (pid_t id : Platform::ListProcessIds(SIZE_MAX))
        if (Platform::ProcessExecutablePath(id) == path) found.push_back(id);
    return found;
}

// Every file below folder by its relative path, with its content.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = TestPeers::ReadFile(entry.path().string());
    return files;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

void Tamper(const std::string& path)
{
    std::string bytes = TestPeers::ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    bytes[bytes.size() / 2] ^= 0x20;
    ASSERT_TRUE(TestPeers::WriteFile(path, bytes));
}

// The scripted release server over a copy of the release, and a launcher installed in a folder
// of its own under a name of its own (a launcher ends any other running launcher of its name).
// Public: the scenario tables below prepare it.
class BadReleaseTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Root = Dir.Path() + "/";
        Www = Root + "www/";
        fs::copy(Release() + "/www", Www, fs::copy_options::recursive);
        for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
            if (entry.path().filename().string().rfind("Pellant_", 0) == 0) Newest = entry.path().string();
        ASSERT_FALSE(Newest.empty());
        ASSERT_TRUE(TestPeers::StartReleaseServer(
            Server, Dir.Sub("server"), Www, Release() + "/tls/server.pem", Release() + "/tls/server.key"));
        RunTool({"deployment", "--out", Release(), "--port", std::to_string(Server.Port)}, Root + "deployment.log");
        fs::copy(Release() + "/launcher", Root + "run", fs::copy_options::recursive);
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '-';
        Launcher = Root + "run/Bad-" + name + "-" + std::to_string(getpid());
        fs::rename(Root + "run/Pellant", Launcher);
        OldLauncher = TestPeers::ReadFile(Launcher);
        Home = Dir.Sub("home");
        ClientOutput = Root + "client-arguments.txt";
        setenv("XDG_DATA_HOME", Home.c_str(), 1);
        setenv("DEMO_CLIENT_OUTPUT", ClientOutput.c_str(), 1);
        setenv("DEMO_CLIENT_NO_WINDOW", "1", 1);
        SavedDisplay = getenv("DISPLAY") ? getenv("DISPLAY") : "";
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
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
    std::string ServedArchive(const std::string& name) const { return Www + "tavrin/deve/client/" + name; }
    static std::string Delta() { return std::string("Client_") + NewClient + "_base_" + OldClient + ".7z"; }
    static std::string Full(const char* version) { return std::string("Client_") + version + ".7z"; }

    // The server offers only these client archives.
    void Offer(const std::vector<std::string>& archives)
    {
        for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
            if (entry.path().extension() == ".7z") fs::remove(entry.path());
        for (const std::string& name : archives) fs::copy_file(Release() + "/archives/" + name, ServedArchive(name));
    }

    // A client as an earlier run installed it.
    void InstallClient(const char* version)
    {
        fs::create_directories(Client());
        fs::copy(Release() + "/client-" + version, Client(), fs::copy_options::recursive);
        ASSERT_TRUE(TestPeers::WriteFile(Install() + "version.txt", Full(version)));
    }

    void UseNewestLauncher()
    {
        fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
        OldLauncher = TestPeers::ReadFile(Launcher);
    }

    std::unique_ptr<Platform::Process> StartLauncher()
    {
        fs::remove(ClientOutput);
        return Platform::Process::Start({Launcher});
    }

    // Waits for the launcher and every launcher that replaced it; the first one's exit code.
    int WaitForLaunchers(Platform::Process& process)
    {
        EXPECT_TRUE(process.Wait(120000)) << LauncherLog();
        int code = -1;
        process.GetExitCode(code);
        EXPECT_TRUE(WaitFor([&] { return RunningFrom(Launcher).empty(); }, 120000)) << LauncherLog();
        return code;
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
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, 10000)) << LauncherLog();
    }

    TestPeers::TempFolder Dir;
    std::string Root, Www, Newest, Launcher, OldLauncher, Home, ClientOutput, SavedDisplay;
    TestPeers::Peer Server;
};

struct BadRelease {
    const char* Name;
    std::function<void(BadReleaseTest&)> Prepare;
    const char* LogLine;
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
        "ERROR: Failed to extract full ("},
    {"TamperedDeltaArchive",
        [](BadReleaseTest& t) {
            t.UseNewestLauncher();
            t.Offer({BadReleaseTest::Delta()});
            Tamper(t.ServedArchive(BadReleaseTest::Delta()));
        },
        "ERROR: Failed to extract delta update ("},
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

// A kill -9 leaves the files beside the launcher as they are between two steps of the swap.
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

// The same with a real kill -9: while the server holds the download back, and the moment the
// swap begins (the kill lands somewhere among its last steps).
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
        {"swap", "{}", [&] { return LauncherLog().find("\tKeeping current file '") != std::string::npos; }},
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
        // A launcher that the swap may have started finishes on its own.
        EXPECT_TRUE(WaitFor([&] { return RunningFrom(Launcher).empty(); }, 120000)) << LauncherLog();
        std::string left = TestPeers::ReadFile(Launcher);
        EXPECT_TRUE(left == OldLauncher || left == TestPeers::ReadFile(Newest));
        EXPECT_EQ(access(Launcher.c_str(), X_OK), 0);

        ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, "{}"));
        EXPECT_EQ(RunLauncher(), 0);
        ExpectUpdatedAndStarted();
    }
}
