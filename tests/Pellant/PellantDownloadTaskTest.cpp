// The launcher's download task against real peers: the scripted release server over HTTPS
// with a test CA, squid with Basic and fake NTLM, and the release server as a scripted proxy.
#include "Pellant/PellantDownloadTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "Base/CommandLine.h"
#include "Pellant/AuthenticationDlg.h"
#include "Pellant/Deployment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/ProxyList.h"
#include "Pellant/ReleaseServer.h"
#include "Platform/UiHeadless.h"
#include "Server/TransferFixture.h"
#include "Support/LogCapture.h"
#include "Support/ReleasePeer.h"
#include "Support/TaskWindow.h"
#include "Support/TestDeployment.h"
#include "Support/Waiting.h"

namespace {

using TransferTest::ScopedOption;

// Peers the whole suite shares. SetUpTestSuite starts the CA and both release-server instances.
// Squid() starts Basic and Ntlm on first use. Deleting the struct in TearDownTestSuite ends all of
// them together.
struct Peers {
    TestPeers::TempFolder Dir;
    TestPeers::TestCa Ca;
    TestPeers::Peer Release;  // HTTPS
    TestPeers::Peer Proxy;    // plain: answers CONNECT as scripted
    TestPeers::Peer Basic;
    TestPeers::Peer Ntlm;
};
// Null outside the suite. SetUp asserts it is set, and the Certs member checks it because fixture
// members are built before SetUp runs.
Peers* Shared = nullptr;

// Status a task holds after it succeeds. Every test compares task Status against this value rather
// than against a literal.
const uint32_t Ok = StatusCode(Status::Succeeded);

class PellantDownloadTaskTest : public ::testing::Test {
public:
    // Runs once for all tests. curl is initialised before any transfer. The served root gets the
    // connection-test page and two client archives. A test CA issues the certificate the HTTPS
    // instance serves. A failed ASSERT here only leaves this function, so the remaining peers are
    // not started.
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        Shared = new Peers;
        Peers& p = *Shared;
        std::string root = p.Dir.Sub("root");
        TestPeers::WriteFile(root + "/connectiontest.html", "<html>ok</html>\n");
        // Two archives so that a version query from 2019.01.01.1000 has exactly one newer file to
        // report, Client_2019.03.15.1234.7z. The contents are never checked.
        TestPeers::WriteFile(root + "/tavrin/deve/client/Client_2019.01.01.1000.7z", "old");
        TestPeers::WriteFile(root + "/tavrin/deve/client/Client_2019.03.15.1234.7z", "new");
        std::string ca = p.Dir.Sub("ca");
        ASSERT_TRUE(p.Ca.Create(ca));
        ASSERT_TRUE(p.Ca.IssueServer(ca, "server"));
        ASSERT_TRUE(TestPeers::StartReleaseServer(
            p.Release, p.Dir.Sub("release"), root, ca + "/server.pem", ca + "/server.key"));
        // Empty certificate and key paths start this instance without TLS. Each test scripts how
        // it answers CONNECT.
        ASSERT_TRUE(TestPeers::StartReleaseServer(p.Proxy, p.Dir.Sub("proxy"), root, "", ""));
    }

    // Reverses SetUpTestSuite: the peers go first, and curl_global_cleanup comes last to match
    // curl_global_init coming first.
    static void TearDownTestSuite()
    {
        delete Shared;
        Shared = nullptr;
        curl_global_cleanup();
    }

protected:
    // Before each test, the deployment is reloaded so that ReleaseHost and CdnHost2 both name the
    // HTTPS peer. Both servers' scripts are reset to "{}" so a 407 scripted by an earlier test
    // cannot leak into this one. The loop limit bounds how long the headless UI loop may run.
    void SetUp() override
    {
        ASSERT_NE(nullptr, Shared);
        InitLocalization(LanguageEnglish);
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(),
            {{"ReleaseHost", ReleaseHost()}, {"CdnHost1", "127.0.0.1:1"}, {"CdnHost2", ReleaseHost()}})
                         .empty());
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, "{}"));
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Proxy, "{}"));
        Backend.SetLoopLimit(std::chrono::seconds(60));
    }

    // Problems the headless backend noticed, such as unexpected windows, become failures of the
    // current test. Deployment and localization are then undone in reverse of SetUp.
    void TearDown() override
    {
        for (const std::string& problem : Backend.Problems()) ADD_FAILURE() << problem;
        ResetDeployment();
        FreeLocalization();
    }

    Peers& P() { return *Shared; }
    std::string ReleaseHost() { return "127.0.0.1:" + std::to_string(Shared->Release.Port); }

    // Starts the squid for the given scheme only when it is not yet running, so later tests reuse
    // it. Both squids accept ann / s3cret, which the credential tests type. EXPECT_TRUE is used
    // because ASSERT macros need a void function.
    const TestPeers::Peer& Squid(TestPeers::ProxyAuth auth)
    {
        TestPeers::Peer& peer = auth == TestPeers::ProxyAuth::Basic ? P().Basic : P().Ntlm;
        if (!peer.Running()) {
            std::string name = auth == TestPeers::ProxyAuth::Basic ? "squid-basic" : "squid-ntlm";
            EXPECT_TRUE(TestPeers::StartSquid(peer, P().Dir.Sub(name), auth, "ann", "s3cret"));
        }
        return peer;
    }

    // Builds an HTTPS-type proxy entry on loopback. With port 0 the task treats the entry as
    // incomplete: ConstructorSettings shows an empty ProxyAddress and no auth.
    static ProxyEx Entry(int port)
    {
        ProxyEx entry;
        entry.Host = "127.0.0.1";
        entry.Port = static_cast<uint16_t>(port);
        entry.Type = ProxyType::Https;
        return entry;
    }

    // Runs the task on a worker while the UI thread answers its messages, then hands it
    // back as the pool's pump would.
    void RunTask(PellantDownloadTask& task)
    {
        // The first lambda runs on the worker. The second runs after it and calls OnFinished,
        // which the progress tests see as the final 1000 message.
        Window.RunOnWorker([&task] { TransferTest::RunLikeWorker(task); }, [&task] { task.OnFinished(); });
    }

    // Queues two window actions in the order the windows appear. The first leaves the task window
    // alone. The second checks that the credentials dialog is showing, types into it, optionally
    // ticks save, and then confirms or cancels.
    void AnswerCredentials(const char* user, const char* password, bool save, bool ok)
    {
        Backend.ActOnNextWindow([](Ui::HeadlessWindow&) {});  // the task window
        Backend.ActOnNextWindow([=](Ui::HeadlessWindow& w) {
            EXPECT_EQ(w.GetTitle(), "Proxy-Authentication");
            w.Type(AuthenticationDlg::IDC_USER, user);
            w.Type(AuthenticationDlg::IDC_PASSWORD, password);
            if (save) w.Click(AuthenticationDlg::IDC_SAVE_CREDENTIALS);
            w.Click(ok ? AuthenticationDlg::IDC_OK : AuthenticationDlg::IDC_CANCEL);
        });
    }

    TestPeers::TempFolder Deployments;
    Ui::HeadlessBackend Backend;
    TaskWindow Window;
    // Points the "certs" option at the test CA file so the task accepts the HTTPS peer's
    // certificate. The option is restored when the fixture is destroyed.
    ScopedOption Certs {"certs", Shared ? Shared->Ca.CertFile.c_str() : ""};
};

// Uses made-up hosts, since only the string rewrite is checked and nothing is fetched.
TEST_F(PellantDownloadTaskTest, CdnRewriteRows)
{
    ASSERT_FALSE(LoadTestDeployment(Deployments.Path(),
        {{"ReleaseHost", "release.example.test"}, {"CdnHost1", "cdn1.example.test"}, {"CdnHost2", "cdn2.example.test"}})
                     .empty());
    // Two rows. The /qmr/ prefix maps to CdnHost1 and is listed first, so it wins over the bare
    // root prefix that maps to CdnHost2.
    CdnRewriteRow rows[CdnRewriteRowCount];
    GetCdnRewriteTable(rows);
    EXPECT_STREQ("https://release.example.test/qmr/", rows[0].Prefix.CStr());
    EXPECT_STREQ("https://cdn1.example.test/qmr/", rows[0].Replacement.CStr());
    EXPECT_STREQ("https://release.example.test/", rows[1].Prefix.CStr());
    EXPECT_STREQ("https://cdn2.example.test/", rows[1].Replacement.CStr());

    // Scheme and host match regardless of case, and the rewritten URL takes the row's lower-case
    // prefix while the path keeps its own case. "/qmrx" misses the /qmr/ row and falls to the root
    // row. Plain http, another host, and a host that merely starts with the release host all stay
    // unchanged.
    struct Row {
        const char* Url;
        const char* Rewritten;
    } cases[] = {
        {"HTTPS://Release.Example.TEST/qmr/Some/Path.7z", "https://cdn1.example.test/qmr/Some/Path.7z"},
        {"https://release.example.test/", "https://cdn2.example.test/"},
        {"https://release.example.test/tavrin/deve/7za.exe", "https://cdn2.example.test/tavrin/deve/7za.exe"},
        {"https://release.example.test/qmrx", "https://cdn2.example.test/qmrx"},
        {"https://other.example.test/qmr/a", nullptr},
        {"http://release.example.test/", nullptr},
        {"https://release.example.testing/", nullptr},
    };
    for (const Row& row : cases) {
        // A fresh capture for each row, so a "CDN match" line is attributed to the URL that
        // produced it.
        LogCapture log;
        String url(row.Url);
        // ApplyCdnRewrite edits the string in place and returns whether any row matched.
        EXPECT_EQ(row.Rewritten != nullptr, ApplyCdnRewrite(url)) << row.Url;
        EXPECT_STREQ(row.Rewritten ? row.Rewritten : row.Url, url.CStr());
        EXPECT_EQ(row.Rewritten != nullptr, log.Contains("CDN match: ")) << row.Url;
        if (row.Rewritten) {
            EXPECT_TRUE(log.Contains(std::string("CDN match: ") + row.Rewritten + "\n"));
        }
    }
}

// UseCdn needs all three conditions: the caller allows CDN, enable-cloud-cache is set, and
// disable-cloud-cache is not. Disable beats enable. Each row also checks the fixed defaults.
TEST_F(PellantDownloadTaskTest, ConstructorSettings)
{
    struct Row {
        bool AllowCdn;
        bool Enable;
        bool Disable;
        bool UseCdn;
    } rows[] = {
        {true, true, false, true},
        {true, true, true, false},
        {false, true, false, false},
        {true, false, false, false},
        {true, false, true, false},
    };
    for (const Row& row : rows) {
        if (row.Enable) AddCommandLineOption("enable-cloud-cache", nullptr);
        if (row.Disable) AddCommandLineOption("disable-cloud-cache", nullptr);
        PellantDownloadTask task(nullptr, nullptr, nullptr, 3, row.AllowCdn);
        EXPECT_EQ(row.UseCdn, task.UseCdn) << row.AllowCdn << row.Enable << row.Disable;
        EXPECT_EQ(10u, task.ConnectTimeout);
        EXPECT_TRUE(task.WriteEtagFiles);
        EXPECT_FALSE(task.SsoTried);
        EXPECT_FALSE(task.Verbose);
        // Options are removed in reverse order of adding, so the list is back to its earlier state
        // before the next row.
        if (row.Disable) CommandLineOptions.RemoveLast();
        if (row.Enable) CommandLineOptions.RemoveLast();
    }

    // A default proxy from the options gives way to the entry; an incomplete entry means none.
    ScopedOption host("proxyhost", "proxy.example.test");
    ScopedOption port("proxyport", "3128");
    ScopedOption verbose("verbose", nullptr);
    // Port 0 keeps the entry pointer but yields no address and no auth. The proxyhost/proxyport
    // options are not used in its place. Verbose comes from the "verbose" option alone.
    ProxyEx incomplete = Entry(0);
    PellantDownloadTask none(&incomplete, nullptr, nullptr, 3, false);
    EXPECT_EQ(&incomplete, none.ProxyEntry);
    EXPECT_STREQ("", none.ProxyAddress.CStr());
    EXPECT_EQ(0u, none.ProxyAuth);
    EXPECT_TRUE(none.Verbose);

    ProxyEx complete = Entry(8080);
    complete.User = "ann";
    complete.Password = "s3cret";
    complete.ForceBasicAuth = true;
    PellantDownloadTask with(&complete, nullptr, nullptr, 3, false);
    EXPECT_STREQ("127.0.0.1:8080", with.ProxyAddress.CStr());
    EXPECT_EQ(static_cast<uint32_t>(CURLAUTH_BASIC), with.ProxyAuth);
    EXPECT_STREQ("ann", with.ProxyUser.CStr());
    EXPECT_STREQ("s3cret", with.ProxyPassword.CStr());
}

TEST_F(PellantDownloadTaskTest, VersionQueryAndProgress)
{
    // Allocated with new and ended with Release() rather than living on the stack like the other
    // tasks.
    auto* task = new PellantDownloadTask(nullptr, nullptr, nullptr, 5, false);
    ASSERT_TRUE(AddVersionQuery(*task, ClientFilePrefix, ClientFileSuffix, "2019.01.01.1000"));
    RunTask(*task);
    ASSERT_EQ(Ok, task->Status);
    EXPECT_STREQ("Client_2019.03.15.1234.7z", task->ReadResponseText().CStr());
    // Exactly one logged request must match the query path with the current version. It must carry
    // both no-cache headers so that no cache answers with a stale version.
    auto requests = TestPeers::LoggedRequests(
        P().Release, {"getlatestversion.php?startsWith=Client_&endsWith=.7z&curVer=2019.01.01.1000"});
    ASSERT_EQ(1u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("[\"Cache-Control\", \"no-cache\"]"));
    EXPECT_NE(std::string::npos, requests[0].find("[\"Pragma\", \"no-cache\"]"));
    // The body's progress and then 1000 from OnFinished, all under step 5, transfer 0.
    ASSERT_FALSE(Window.Messages.empty());
    for (const TaskWindow::Progress& p : Window.Messages) EXPECT_EQ(5u, p.Step);
    EXPECT_EQ((TaskWindow::Progress {1000, 5, 0}), Window.Messages.back());
    task->Release();

    // A negative step id posts nothing at all.
    Window.Messages.clear();
    // Step id -1: the transfer still succeeds, but no progress message is posted.
    PellantDownloadTask quiet(nullptr, nullptr, nullptr, -1, false);
    quiet.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(quiet);
    EXPECT_EQ(Ok, quiet.Status);
    EXPECT_TRUE(Window.Messages.empty());
}

// Progress is tagged with the transfer's position in the task, so the second download's completion
// arrives as Transfer 1 with 1000.
TEST_F(PellantDownloadTaskTest, SecondTransferReportsItsIndex)
{
    PellantDownloadTask task(nullptr, nullptr, nullptr, 6, false);
    task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    task.AddDownloadToMemory(GetClientArchiveUrl("Client_2019.03.15.1234.7z").CStr());
    RunTask(task);
    ASSERT_EQ(Ok, task.Status);
    bool sawSecond = false;
    for (const TaskWindow::Progress& p : Window.Messages) sawSecond |= p.Transfer == 1 && p.PerMille == 1000;
    EXPECT_TRUE(sawSecond);
    // OnFinished reports the whole task under index 0.
    EXPECT_EQ((TaskWindow::Progress {1000, 6, 0}), Window.Messages.back());
}

// 24 MiB arrives in many pieces. The loop stops before the last message because OnFinished's 1000
// may repeat the body's own 1000. Every earlier message must be strictly higher than the one
// before it.
TEST_F(PellantDownloadTaskTest, ProgressIsPostedOnlyWhenItsValueChanges)
{
    // Thousands of pieces, while the bar moves in thousandths.
    TestPeers::WriteFile(P().Dir.Sub("root") + "/large.bin", std::string(24 * 1024 * 1024, 'x'));
    TestPeers::TempFolder out;
    PellantDownloadTask task(nullptr, nullptr, nullptr, 6, false);
    task.AddDownload(("https://" + ReleaseHost() + "/large.bin").c_str(), (out.Path() + "/large.bin").c_str());
    RunTask(task);
    ASSERT_EQ(Ok, task.Status);
    ASSERT_GE(Window.Messages.size(), 2u);
    for (size_t i = 1; i + 1 < Window.Messages.size(); ++i)
        EXPECT_GT(Window.Messages[i].PerMille, Window.Messages[i - 1].PerMille) << "message " << i;
    EXPECT_EQ((TaskWindow::Progress {1000, 6, 0}), Window.Messages.back());
}

// Written by RecordStatus on the worker and read by the test thread, hence atomic. TestThread is
// set by the test before the task runs.
std::atomic<int> CallbackStatus {0};
std::atomic<bool> CallbackOnOtherThread {false};
std::thread::id TestThread;

// Matches the task's status callback signature. It records the status and whether it ran off the
// test thread.
void RecordStatus(CKorvanPellantDlg*, int32_t status)
{
    CallbackStatus = status;
    CallbackOnOtherThread = std::this_thread::get_id() != TestThread;
}

// A 404 fails the task. The callback receives the HTTP code 404 itself, on the worker, and the
// response header is logged.
TEST_F(PellantDownloadTaskTest, HttpErrorGoesToTheCallbackOnTheWorker)
{
    TestThread = std::this_thread::get_id();
    CallbackStatus = 0;
    LogCapture log;
    PellantDownloadTask task(nullptr, RecordStatus, nullptr, 3, false);
    task.AddDownloadToMemory((ReleaseRootUrl() + "missing.html").CStr());
    RunTask(task);
    EXPECT_NE(Ok, task.Status);
    EXPECT_EQ(404, CallbackStatus.load());
    EXPECT_TRUE(CallbackOnOtherThread.load());
    EXPECT_TRUE(log.Contains("Received HTTP Header:\nHTTP/1.1 404"));
    // A failed task does not report completion.
    EXPECT_TRUE(Window.PerMilleOf(3).empty());
}

// ReleaseHost is a free local port, so only the rewrite to CdnHost2 can reach the peer. The second
// task has AllowCdn false and is not rewritten even though enable-cloud-cache is still set, so it
// fails against the dead host.
TEST_F(PellantDownloadTaskTest, CdnRewriteReachesTheMirror)
{
    // The release host itself does not answer; the second CDN host is the peer.
    ASSERT_FALSE(LoadTestDeployment(Deployments.Path(),
        {{"ReleaseHost", "127.0.0.1:" + std::to_string(TestPeers::FreePort())}, {"CdnHost2", ReleaseHost()}})
                     .empty());
    ScopedOption cloud("enable-cloud-cache", nullptr);
    LogCapture log;
    PellantDownloadTask task(nullptr, nullptr, nullptr, 1, true);
    task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(task);
    EXPECT_EQ(Ok, task.Status);
    EXPECT_TRUE(log.Contains("CDN match: https://" + ReleaseHost() + "/connectiontest.html\n"));

    PellantDownloadTask plain(nullptr, nullptr, nullptr, 1, false);
    plain.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(plain);
    EXPECT_NE(Ok, plain.Status);
}

// Squid answers the first CONNECT with 407. That leads to one dialog, after which the typed
// values, the save choice and ForceBasicAuth are written back into the entry. The log shows the
// 407 but never the password.
TEST_F(PellantDownloadTaskTest, BasicProxyAsksForCredentialsAndSendsThemBasicOnly)
{
    ProxyEx entry = Entry(Squid(TestPeers::ProxyAuth::Basic).Port);
    AnswerCredentials("ann", "s3cret", true, true);
    LogCapture log;
    PellantDownloadTask task(&entry, nullptr, nullptr, 1, false);
    task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(task);
    EXPECT_EQ(Ok, task.Status);
    EXPECT_EQ(1, Window.CredentialRequests);
    EXPECT_TRUE(entry.ForceBasicAuth);
    EXPECT_STREQ("ann", entry.User.CStr());
    EXPECT_STREQ("s3cret", entry.Password.CStr());
    EXPECT_TRUE(entry.SaveCredentials);
    EXPECT_EQ(static_cast<uint32_t>(CURLAUTH_BASIC), task.ProxyAuth);
    EXPECT_TRUE(log.Contains("Received HTTP Header:\nHTTP/1.1 407"));
    EXPECT_FALSE(log.Contains("s3cret"));
}

// The dialog answer takes 1.5 s against a 1 s TotalTimeout. Success shows that time spent waiting
// on the user is excluded from the limit.
TEST_F(PellantDownloadTaskTest, TimeTheUserTakesDoesNotCountAgainstTheTotalTimeout)
{
    ProxyEx entry = Entry(Squid(TestPeers::ProxyAuth::Basic).Port);
    Backend.ActOnNextWindow([](Ui::HeadlessWindow&) {});  // the task window
    Backend.ActOnNextWindow([](Ui::HeadlessWindow& w) {
        // A user who answers after the task's whole time has passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        w.Type(AuthenticationDlg::IDC_USER, "ann");
        w.Type(AuthenticationDlg::IDC_PASSWORD, "s3cret");
        w.Click(AuthenticationDlg::IDC_OK);
    });
    PellantDownloadTask task(&entry, nullptr, nullptr, 1, false);
    task.TotalTimeout = std::chrono::seconds(1);
    task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(task);
    EXPECT_EQ(1, Window.CredentialRequests);
    EXPECT_EQ(Ok, task.Status);
}

// Cancelling the dialog fails the transfer, but the status callback is never called (it stays 0)
// and the entry gains no user.
TEST_F(PellantDownloadTaskTest, CancelledCredentialsFailTheTransferWithoutCallback)
{
    CallbackStatus = 0;
    ProxyEx entry = Entry(Squid(TestPeers::ProxyAuth::Basic).Port);
    AnswerCredentials("ann", "wrong", false, false);
    PellantDownloadTask task(&entry, RecordStatus, nullptr, 1, false);
    task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(task);
    EXPECT_NE(Ok, task.Status);
    EXPECT_EQ(1, Window.CredentialRequests);
    EXPECT_EQ(0, CallbackStatus.load());
    EXPECT_STREQ("", entry.User.CStr());
}

TEST_F(PellantDownloadTaskTest, NtlmProxyWithoutSystemSignOnAsksTheUser)
{
    ASSERT_FALSE(Korvan::FileTask::HasSspiSupport());
    ProxyEx entry = Entry(Squid(TestPeers::ProxyAuth::Ntlm).Port);
    AnswerCredentials("CORP\\bob", "any", false, true);
    PellantDownloadTask task(&entry, nullptr, nullptr, 1, false);
    task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(task);
    EXPECT_EQ(Ok, task.Status);
    EXPECT_TRUE(task.SsoTried);
    EXPECT_FALSE(entry.ForceBasicAuth);
    EXPECT_EQ(1, Window.CredentialRequests);
    EXPECT_STREQ("CORP\\bob", entry.User.CStr());
}

TEST_F(PellantDownloadTaskTest, ChallengesThatCredentialsCannotAnswerAreNotAsked)
{
    // The scripted proxy offers only schemes that typed credentials cannot answer.
    for (const char* scheme : {"Kerberos", "Negotiate", "Bearer"}) {
        // Script: every CONNECT gets a 407 with a single Proxy-Authenticate header naming only
        // this scheme.
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Proxy,
            std::string(R"({"CONNECT": {"status": 407, "headers": [["Proxy-Authenticate", ")") + scheme + "\"]]}}"));
        ProxyEx entry = Entry(P().Proxy.Port);
        LogCapture log;
        PellantDownloadTask task(&entry, nullptr, nullptr, 1, false);
        task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
        RunTask(task);
        EXPECT_NE(Ok, task.Status) << scheme;
        // Kerberos and Negotiate lead to a sign-on attempt, while Bearer does not. None of the
        // three opens a dialog.
        EXPECT_EQ(std::string(scheme) != "Bearer", task.SsoTried) << scheme;
        EXPECT_EQ(0, Window.CredentialRequests) << scheme;
        EXPECT_TRUE(log.Contains("not asking for credentials")) << scheme;
    }

    // A 407 on a direct connection has no proxy to ask for.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release,
        R"({"/connectiontest.html": {"status": 407, "headers": [["Proxy-Authenticate", "Basic realm=\"x\""]]}})"));
    PellantDownloadTask direct(nullptr, nullptr, nullptr, 1, false);
    direct.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    RunTask(direct);
    EXPECT_NE(Ok, direct.Status);
    EXPECT_EQ(0, Window.CredentialRequests);
}

// The 407 is scripted "after" the challenge gate file, which the helper thread writes only after
// cancelling. Any leftover file is removed first. The helper waits until a new CONNECT is logged,
// so the cancel lands while the task waits for the proxy. The task must then fail without opening
// a dialog.
TEST_F(PellantDownloadTaskTest, CancelledTaskAnswersALaterRequestAtOnce)
{
    // The proxy's challenge comes only after the task was cancelled: no dialog.
    const std::string gate = P().Proxy.Folder + "/challenge";
    std::remove(gate.c_str());
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Proxy,
        R"({"CONNECT": {"status": 407, "after": "challenge", "headers": [["Proxy-Authenticate", "Basic realm=\"x\""]]}})"));
    const size_t before = TestPeers::LoggedRequests(P().Proxy, {"CONNECT"}).size();
    ProxyEx entry = Entry(P().Proxy.Port);
    PellantDownloadTask task(&entry, nullptr, nullptr, 1, false);
    task.AddDownloadToMemory(GetConnectionTestUrl().CStr());
    Window.RunOnWorker([&] {
        std::thread cancel([&] {
            TestWait::Until([&] { return TestPeers::LoggedRequests(P().Proxy, {"CONNECT"}).size() > before; });
            task.Cancel(false);
            TestPeers::WriteFile(gate, "");
        });
        TransferTest::RunLikeWorker(task);
        cancel.join();
    });
    EXPECT_NE(Ok, task.Status);
    EXPECT_EQ(0, Window.CredentialRequests);
    EXPECT_STREQ("", entry.User.CStr());
}

}  // namespace
