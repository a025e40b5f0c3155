// The built launcher without a display, as on a server or through a remote shell, against the
// scripted release server serving the bundled release: an interrupt quits it in every step
// however silent the server or the name server is, a name lookup that hangs ends at the connect
// limit, NO_PROXY keeps the release host off a proxy, a dead statistics host does not stop the
// update, a download
// that outlasts any fixed loop limit completes while a dead one ends with the download error,
// and every message box shows on the console.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/PeakMemory.h"
#include "Support/ReleasePeer.h"
#include "Support/SilentNameServer.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::WaitFor;

const char* const NewArchive = "Client_2026.02.20.2000.7z";

// The scripted release server, and a console in English whatever the caller's locale.
class ConsoleLauncherTest : public LauncherRunFixture {
protected:
    ConsoleLauncherTest()
        : LauncherRunFixture(
              {LauncherRun::ReleaseServer::Scripted, "Console", {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        // One full archive: the scripted server offers the greatest name, which a delta would be.
        for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
            if (Contains(entry.path().filename().string(), "_base_")) fs::remove(entry.path());
        setenv("LANG", "en_US.UTF-8", 1);
    }

    // The running launcher is the newest release, so that no self-update restarts it.
    void UseNewestLauncher() { fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing); }

    bool Script(const std::string& json) { return TestPeers::ScriptReleaseServer(Server, json); }

    std::string Errors() const { return TestPeers::ReadFile(Root + "stderr.txt"); }

    std::unique_ptr<Platform::Process> Start(LauncherRun::Start start = {})
    {
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start.Spawn.StderrFd = errors;
        auto process = StartLauncher({}, start);
        close(errors);
        return process;
    }

    // An interrupt is the user's Quit: the process is gone within two seconds and ends as the
    // main window's close box ends it.
    void ExpectInterruptEndsItWithinTwoSeconds(Platform::Process& process)
    {
        auto interrupted = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(process.Id(), SIGINT), 0);
        ASSERT_TRUE(process.Wait(60000)) << LauncherLog();
        auto took = std::chrono::steady_clock::now() - interrupted;
        // A sanitizer's own work at the exit is not the launcher's: those builds get a margin.
        EXPECT_LT(took, std::chrono::seconds(TestMemory::Sanitized() ? 4 : 2))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
            << LauncherLog();
        int code = -1;
        EXPECT_TRUE(process.GetExitCode(code));
        EXPECT_EQ(code, 0) << LauncherLog();
        EXPECT_TRUE(Contains(Errors(), "Interrupted: closing ")) << Errors() << LauncherLog();
        EXPECT_TRUE(Contains(LauncherLog(), "CKorvanPellantDlg::OnDestroy()\n")) << LauncherLog();
    }

    // Runs the launcher to its end; its exit code, -1 when it did not end in timeoutMs.
    int RunToEnd(int timeoutMs, LauncherRun::Start start = {})
    {
        auto process = Start(std::move(start));
        if (!process) return -1;
        if (!process->Wait(timeoutMs)) return -1;
        int code = -1;
        process->GetExitCode(code);
        return code;
    }
};

// A machine whose name server has gone silent (a VPN that went down, a dead entry in
// resolv.conf) and whose resolver would try for 30 s: every lookup of a name hangs.
class SilentNameServerTest : public ConsoleLauncherTest {
protected:
    void SetUp() override
    {
        ConsoleLauncherTest::SetUp();
        if (HasFatalFailure()) return;
        if (std::string why = Dns.Start(Dir.Sub("dns"), "timeout:10 attempts:3"); !why.empty()) GTEST_SKIP() << why;
        UseNewestLauncher();
    }

    // The deployment names the host of key (ReleaseHost, say) by a name only the name server
    // could give.
    void NameHost(const std::string& key)
    {
        std::string deployment = (fs::path(Launcher).parent_path() / "deployment.cfg").string();
        std::string text = TestPeers::ReadFile(deployment);
        std::string line = key + " = 127.0.0.1:";
        size_t host = text.find(line);
        ASSERT_NE(host, std::string::npos) << text;
        text.replace(host, line.size() - 1, key + " = unanswered.example");
        ASSERT_TRUE(TestPeers::WriteFile(deployment, text));
    }

    TestPeers::SilentNameServer Dns;
};

struct LookupCase {
    const char* Name;
    const char* Key;      // the deployment's host that is looked up in that step
    const char* LogLine;  // the launcher has begun the step
};

const LookupCase LookupCases[] = {
    {"NetworkCheck", "ReleaseHost", "No working HTTPS Proxy found, checking direct connection\n"},
    {"StatisticsUpload", "StatisticsHost", "Networkcheck successfully completed\n"},
};

void PrintTo(const LookupCase& c, std::ostream* out)
{
    *out << c.Name;
}

class SilentNameServerQuitTest : public SilentNameServerTest, public ::testing::WithParamInterface<LookupCase> { };

struct QuitCase {
    const char* Name;
    const char* Script;   // the server's misbehaviour in that step
    const char* LogLine;  // the launcher has begun the step
    const char* Request;  // the server has the step's request
    bool OlderLauncher;   // a self-update is due
};

const QuitCase QuitCases[] = {
    {"NetworkCheck", R"({"/connectiontest.html": {"stall": 120}})",
        "No working HTTPS Proxy found, checking direct connection\n", "/connectiontest.html", false},
    {"StatisticsUpload", R"({"/write.php": {"silent": 120}})", "Networkcheck successfully completed\n", "/write.php",
        false},
    {"LauncherQuery", R"({"/tavrin/deve/client/getlatestversion.php?startsWith=Pellant_": {"stall": 120}})",
        "InitAutoUpdateCheck\n", "startsWith=Pellant_", false},
    {"LauncherDownload", R"({"/tavrin/deve/client/downloadlatestpcpellant.php": {"stall-mid-body": 120}})",
        "\tStarting auto update from ", "downloadlatestpcpellant.php", true},
    {"ClientQuery", R"({"/tavrin/deve/client/getlatestversion.php?startsWith=Client_": {"stall": 120}})",
        "InitClientUpdateCheck\n", "startsWith=Client_", false},
    {"ClientArchiveDownload", R"({"/tavrin/deve/client/Client_2026.02.20.2000.7z": {"stall-mid-body": 120}})",
        "Enqueued download of ", "Client_2026.02.20.2000.7z", false},
    {"SevenZipToolDownload", R"({"/tavrin/deve/7za.exe": {"stall-mid-body": 120}})", "Enqueued download of ",
        "/tavrin/deve/7za.exe", false},
};

void PrintTo(const QuitCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ConsoleLauncherQuitTest : public ConsoleLauncherTest, public ::testing::WithParamInterface<QuitCase> { };

}  // namespace

// The server has taken the step's request and then falls silent; an interrupt is the user's
// Quit, and the process is gone within two seconds whatever the transfer was doing.
TEST_P(ConsoleLauncherQuitTest, InterruptEndsTheLauncherWithinTwoSeconds)
{
    const QuitCase& c = GetParam();
    if (!c.OlderLauncher) UseNewestLauncher();
    ASSERT_TRUE(Script(c.Script));
    auto process = Start();
    ASSERT_TRUE(process);
    ASSERT_TRUE(WaitFor([&] { return Contains(LauncherLog(), c.LogLine); }, 60000)) << LauncherLog();
    ASSERT_TRUE(WaitFor([&] { return !TestPeers::LoggedRequests(Server, {c.Request}).empty(); }, 60000))
        << LauncherLog();

    ExpectInterruptEndsItWithinTwoSeconds(*process);
    // The interrupt, not a transfer that failed before it, ended the step.
    EXPECT_FALSE(Contains(LauncherLog(), "cURL returned error ")) << LauncherLog();
}

INSTANTIATE_TEST_SUITE_P(EachStep, ConsoleLauncherQuitTest, ::testing::ValuesIn(QuitCases),
    [](const testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.Name); });

// A Quit while a step waits for a host's address ends the launcher within two seconds: nothing
// waits for the lookup.
TEST_P(SilentNameServerQuitTest, InterruptDuringTheNameLookupEndsTheLauncherWithinTwoSeconds)
{
    const LookupCase& c = GetParam();
    NameHost(c.Key);
    auto process = Start();
    ASSERT_TRUE(process);
    ASSERT_TRUE(WaitFor([&] { return Contains(LauncherLog(), c.LogLine); }, 60000)) << LauncherLog();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ExpectInterruptEndsItWithinTwoSeconds(*process);
    EXPECT_FALSE(Contains(Errors(), "Network error")) << Errors();
}

INSTANTIATE_TEST_SUITE_P(EachLookup, SilentNameServerQuitTest, ::testing::ValuesIn(LookupCases),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.Name); });

// The connect limit of 10 s holds the lookup too: the network error comes after it, not after
// the resolver's 30 s.
TEST_F(SilentNameServerTest, LookupThatHangsEndsAtTheConnectLimit)
{
    NameHost("ReleaseHost");
    auto process = Start();
    ASSERT_TRUE(process);
    ASSERT_TRUE(WaitFor(
        [&] { return Contains(LauncherLog(), "No working HTTPS Proxy found, checking direct connection\n"); }, 60000))
        << LauncherLog();
    auto checking = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return Contains(Errors(), "Message box \"Network error\""); }, 60000)) << LauncherLog();
    auto took = std::chrono::steady_clock::now() - checking;
    EXPECT_GT(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(14))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
        << LauncherLog();
    ASSERT_TRUE(process->Wait(10000)) << LauncherLog();
    EXPECT_TRUE(Contains(LauncherLog(), "Timeout was reached")) << LauncherLog();
}

// A proxy variable that names a dead proxy, with NO_PROXY covering the release host as corporate
// profiles set it: the host is reached directly, the log says why, and the client gets no switch
// for a proxy that was never used.
TEST_F(ConsoleLauncherTest, ReleaseHostThatNoProxyCoversIsReachedDirectly)
{
    UseNewestLauncher();
    LauncherRun::Start start;
    start.Variables = {{"https_proxy", "http://127.0.0.1:1"}, {"NO_PROXY", "localhost,127.0.0.1,.corp.example"}};
    EXPECT_EQ(RunToEnd(120000, start), 0) << LauncherLog();
    ASSERT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs)) << LauncherLog();
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log,
        "The proxy settings' exceptions (localhost,127.0.0.1,.corp.example) cover 127.0.0.1:" +
            std::to_string(Server.Port) + ": it is reached without a proxy\n"))
        << log;
    EXPECT_FALSE(Contains(log, "Checking HTTPS Proxy")) << log;
    EXPECT_TRUE(Contains(log, "No proxy required, direct connection seems to work\n")) << log;
    std::string arguments = TestPeers::ReadFile(ClientOutput);
    EXPECT_FALSE(Contains(arguments, "-proxyhost")) << arguments;
    EXPECT_FALSE(Contains(arguments, "-proxyport")) << arguments;
}

// A '*' inside the NO_PROXY list is no wildcard, as libcurl reads it: the working proxy of
// https_proxy carries the update, and the client is told of it.
TEST_F(ConsoleLauncherTest, StarInsideNoProxyListKeepsTheProxy)
{
    UseNewestLauncher();
    TestPeers::Peer squid;
    ASSERT_TRUE(TestPeers::StartSquid(squid, Dir.Sub("squid"), TestPeers::ProxyAuth::None));
    std::string port = std::to_string(squid.Port);
    LauncherRun::Start start;
    start.Variables = {{"https_proxy", "http://127.0.0.1:" + port}, {"NO_PROXY", "other.test,*"}};
    EXPECT_EQ(RunToEnd(120000, start), 0) << LauncherLog() << Errors();
    ASSERT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs)) << LauncherLog();
    std::string log = LauncherLog();
    EXPECT_FALSE(Contains(log, "The proxy settings' exceptions")) << log;
    EXPECT_FALSE(Contains(Errors(), "Network error")) << Errors();
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), NewArchive) << log;
    std::string access = TestPeers::ReadFile(squid.Folder + "/access.log");
    EXPECT_TRUE(Contains(access, "CONNECT 127.0.0.1:" + std::to_string(Server.Port))) << access;
    std::string arguments = TestPeers::ReadFile(ClientOutput);
    EXPECT_TRUE(Contains(arguments, "-proxyhost\n127.0.0.1\n-proxyport\n" + port + "\n")) << arguments;
}

// A statistics host that accepts and never answers costs the update a few seconds, not the run.
TEST_F(ConsoleLauncherTest, DeadStatisticsHostDoesNotStopTheUpdate)
{
    UseNewestLauncher();
    ASSERT_TRUE(Script(R"({"/write.php": {"silent": 600}})"));
    EXPECT_EQ(RunToEnd(120000), 0) << LauncherLog();
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), NewArchive) << LauncherLog();
    EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs));
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"/write.php"}).size(), 1u);
}

// Without a display no loop has a time limit: a download that keeps moving for longer than two
// minutes completes and the client starts.
TEST_F(ConsoleLauncherTest, DownloadLongerThanTwoMinutesCompletes)
{
    UseNewestLauncher();
    ASSERT_TRUE(Script(std::string(R"({"/tavrin/deve/client/)") + NewArchive + R"(": {"trickle": 125}})"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunToEnd(280000), 0) << LauncherLog();
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(125));
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), NewArchive) << LauncherLog();
    EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs)) << LauncherLog();
}

// A server that stops halfway through the client archive and keeps its connection open: after
// two minutes without a byte the download ends as failed and says why, and the usual download
// error ends the run instead of a launcher that waits for ever.
TEST_F(ConsoleLauncherTest, DeadDownloadEndsWithTheDownloadError)
{
    UseNewestLauncher();
    ASSERT_TRUE(Script(std::string(R"({"/tavrin/deve/client/)") + NewArchive + R"(": {"stall-mid-body": 900}})"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunToEnd(280000), 0) << LauncherLog();
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    std::string log = LauncherLog();
    EXPECT_TRUE(
        Contains(log, "No data moved for 120 seconds, the connection is taken as dead and the transfer ended: "))
        << log;
    EXPECT_TRUE(Contains(log, "Client download failed\n")) << log;
    EXPECT_TRUE(Contains(Errors(), "Message box \"Download error\": An error occured while downloading.")) << Errors();
    EXPECT_NE(TestPeers::ReadFile(Install() + "version.txt"), NewArchive);
    EXPECT_FALSE(TestPeers::FileExists(ClientOutput));
}

// Each box, shown on the UI thread or for the worker, reaches standard error and the log with
// the answer that nobody could give: the safe one.
TEST_F(ConsoleLauncherTest, MessageBoxesGoToTheConsoleWithTheSafeAnswer)
{
    struct BoxCase {
        std::string Script;
        std::string Caption;
        std::string Text;
        std::string Answer;
    };
    const BoxCase cases[] = {
        // The failed network check asks whether to open the settings: No.
        {R"({"/connectiontest.html": {"status": 403}})", "Network error",
            "It wasn't possible to establish a connection to the internet.\n", "No"},
        // A refused download, reported from the worker, only informs: OK.
        {std::string(R"({"/tavrin/deve/client/)") + NewArchive + R"(": {"status": 403}})", "Proxy error",
            "The configured proxy server refused the transmission.\n", "OK"},
    };
    UseNewestLauncher();
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.Caption);
        fs::remove(LogPath());
        ASSERT_TRUE(Script(c.Script));
        EXPECT_EQ(RunToEnd(60000), 0) << LauncherLog();
        std::string shown = "Message box \"" + c.Caption + "\": " + c.Text;
        std::string answered = "Answered without a display: " + c.Answer + "\n";
        for (const std::string& output : {Errors(), LauncherLog()}) {
            EXPECT_TRUE(Contains(output, shown)) << output;
            EXPECT_TRUE(Contains(output, answered)) << output;
        }
        EXPECT_FALSE(TestPeers::FileExists(ClientOutput));
    }
}
