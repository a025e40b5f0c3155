// The network check against real peers: the release server's connection-test page over HTTPS,
// reached directly, through squid (open, Basic) or not at all.
#include "Pellant/CheckProxyTask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "Base/CommandLine.h"
#include "Base/Encoders.h"
#include "Pellant/AuthenticationDlg.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Platform/UiHeadless.h"
#include "Server/TransferFixture.h"
#include "Support/LauncherPeers.h"
#include "Support/LogCapture.h"
#include "Support/ProxyEnvironment.h"
#include "Support/ReleasePeer.h"
#include "Support/TaskWindow.h"
#include "Support/TestDeployment.h"
#include "Support/Waiting.h"

namespace {

using LauncherTest::Candidate;
using TestPeers::ProxyAuth;

LauncherTest::Peers* Shared = nullptr;

class CheckProxyTaskTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        LauncherTest::DataHome();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        Shared = new LauncherTest::Peers;
        ASSERT_TRUE(Shared->Start());
    }

    static void TearDownTestSuite()
    {
        delete Shared;
        Shared = nullptr;
        curl_global_cleanup();
    }

protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, Shared);
        ASSERT_TRUE(P().ResetScripts());
        LauncherTest::SetOptions({"-certs", P().Ca.CertFile});
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(), {{"ReleaseHost", P().ReleaseHost()}}).empty());
        InitLocalization(LanguageEnglish);
        Env = std::make_unique<Environment>();
        Env->HttpProxies.Empty();
        Env->HttpsProxies.Empty();
        Backend.SetLoopLimit(std::chrono::seconds(60));
    }

    void TearDown() override
    {
        for (const std::string& problem : Backend.Problems()) ADD_FAILURE() << problem;
        Env.reset();
        FreeLocalization();
        ResetDeployment();
        FreeCommandLineBuffers();
    }

    LauncherTest::Peers& P() { return *Shared; }

    // Runs the check on a worker while the UI thread answers its messages.
    void Check(CheckProxyTask& task)
    {
        Window.RunOnWorker([&task] { TransferTest::RunLikeWorker(task); }, [&task] { task.OnFinished(); });
    }

    ScopedProxyEnvironment ProxyVariables;
    TestPeers::TempFolder Deployments;
    Ui::HeadlessBackend Backend;
    TaskWindow Window;
    std::unique_ptr<Environment> Env;
};

TEST_F(CheckProxyTaskTest, FirstWorkingHttpsCandidateEndsTheStageWithoutDirectTest)
{
    int open = P().Squid(ProxyAuth::None).Port;
    int closed = TestPeers::FreePort();
    Env->HttpsProxies.Enqueue(Candidate(open, ProxyType::Https));
    Env->HttpsProxies.Enqueue(Candidate(closed, ProxyType::Https));
    Env->HttpProxies.Enqueue(Candidate(closed, ProxyType::Http));
    Env->HttpProxies.Enqueue(Candidate(open, ProxyType::Http));
    LogCapture log;
    CheckProxyTask task(Env.get());
    Check(task);

    EXPECT_TRUE(task.Found);
    EXPECT_EQ(open, Env->WorkingHttpsProxy.Port);
    EXPECT_EQ(open, Env->WorkingHttpProxy.Port);
    // The untested HTTPS candidate stays queued; the HTTP list is used up to the one that passed.
    ASSERT_EQ(1u, Env->HttpsProxies.Count());
    EXPECT_EQ(closed, Env->HttpsProxies.Peek(0).Port);
    EXPECT_EQ(0u, Env->HttpProxies.Count());
    std::string text = log.Text();
    EXPECT_EQ(std::string::npos, text.find("checking direct connection"));
    std::string https = "Checking HTTPS Proxy: 127.0.0.1 : " + std::to_string(open) + "\n";
    std::string httpFailed = "Checking HTTP Proxy: 127.0.0.1 : " + std::to_string(closed) + "\n";
    std::string httpPassed = "Checking HTTP Proxy: 127.0.0.1 : " + std::to_string(open) + "\n";
    EXPECT_NE(std::string::npos, text.find("Start checking Proxies\n"));
    ASSERT_NE(std::string::npos, text.find(https)) << text;
    EXPECT_EQ(text.find("Success\n", text.find(https)), text.find("Success\n"));
    // One HTTPS test only.
    EXPECT_EQ(std::string::npos, text.find("Checking HTTPS", text.find(https) + 1));
    ASSERT_NE(std::string::npos, text.find(httpFailed));
    EXPECT_NE(std::string::npos, text.find("Failed\n", text.find(httpFailed)));
    EXPECT_LT(text.find(httpFailed), text.find(httpPassed));
}

TEST_F(CheckProxyTaskTest, DirectConnectionAndHttpCandidate)
{
    int open = P().Squid(ProxyAuth::None).Port;
    Env->HttpProxies.Enqueue(Candidate(open, ProxyType::Http));
    LogCapture log;
    CheckProxyTask task(Env.get());
    Check(task);
    EXPECT_TRUE(task.Found);
    EXPECT_FALSE(Env->WorkingHttpsProxy.IsComplete());
    EXPECT_EQ(open, Env->WorkingHttpProxy.Port);
    std::string text = log.Text();
    const char* lines[] = {"Start checking Proxies\n", "No working HTTPS Proxy found, checking direct connection\n",
        "No proxy required, direct connection seems to work\n", "Checking HTTP Proxy: 127.0.0.1 : ", "Success\n"};
    size_t at = 0;
    for (const char* line : lines) {
        at = text.find(line, at);
        ASSERT_NE(std::string::npos, at) << line;
    }
}

TEST_F(CheckProxyTaskTest, HttpCandidateAloneDoesNotMakeAPath)
{
    // The server refuses what does not come through squid: no direct path.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    int open = P().Squid(ProxyAuth::None).Port;
    Env->HttpProxies.Enqueue(Candidate(open, ProxyType::Http));
    LogCapture log;
    CheckProxyTask task(Env.get());
    Check(task);
    EXPECT_FALSE(task.Found);
    EXPECT_EQ(open, Env->WorkingHttpProxy.Port);
    EXPECT_FALSE(log.Contains("No proxy required"));
}

TEST_F(CheckProxyTaskTest, PathOnlyThroughAnHttpsProxy)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    int open = P().Squid(ProxyAuth::None).Port;
    Env->HttpsProxies.Enqueue(Candidate(TestPeers::FreePort(), ProxyType::Https));
    Env->HttpsProxies.Enqueue(Candidate(open, ProxyType::Https));
    CheckProxyTask task(Env.get());
    Check(task);
    EXPECT_TRUE(task.Found);
    EXPECT_EQ(open, Env->WorkingHttpsProxy.Port);

    // Without the proxy nothing passes.
    Env->WorkingHttpsProxy.Clear();
    CheckProxyTask direct(Env.get());
    Check(direct);
    EXPECT_FALSE(direct.Found);
}

TEST_F(CheckProxyTaskTest, HttpCandidateEqualToTheWorkingHttpsProxyTakesItsCredentials)
{
    int basic = P().Squid(ProxyAuth::Basic).Port;
    ProxyEx https = Candidate(basic, ProxyType::Https);
    https.User = "ann";
    https.Password = "s3cret";
    https.ForceBasicAuth = true;
    ProxyEx http = Candidate(basic, ProxyType::Https);  // same host, port and type
    http.User = "someone";
    http.Password = "else";
    Env->HttpsProxies.Enqueue(https);
    Env->HttpProxies.Enqueue(http);
    CheckProxyTask task(Env.get());
    Check(task);
    EXPECT_TRUE(task.Found);
    EXPECT_STREQ("ann", Env->WorkingHttpProxy.User.CStr());
    EXPECT_STREQ("s3cret", Env->WorkingHttpProxy.Password.CStr());
    EXPECT_TRUE(Env->WorkingHttpProxy.ForceBasicAuth);
    EXPECT_EQ(0, Window.CredentialRequests);
}

TEST_F(CheckProxyTaskTest, CredentialsTypedForACandidateReachTheWorkingProxy)
{
    int basic = P().Squid(ProxyAuth::Basic).Port;
    Env->HttpsProxies.Enqueue(Candidate(basic, ProxyType::Https));
    Backend.ActOnNextWindow([](Ui::HeadlessWindow&) {});
    Backend.ActOnNextWindow([](Ui::HeadlessWindow& w) {
        w.Type(AuthenticationDlg::IDC_USER, "ann");
        w.Type(AuthenticationDlg::IDC_PASSWORD, "s3cret");
        w.Click(AuthenticationDlg::IDC_SAVE_CREDENTIALS);
        w.Click(AuthenticationDlg::IDC_OK);
    });
    CheckProxyTask task(Env.get());
    Check(task);
    EXPECT_TRUE(task.Found);
    EXPECT_EQ(1, Window.CredentialRequests);
    EXPECT_STREQ("ann", Env->WorkingHttpsProxy.User.CStr());
    EXPECT_STREQ("s3cret", Env->WorkingHttpsProxy.Password.CStr());
    EXPECT_TRUE(Env->WorkingHttpsProxy.SaveCredentials);
    EXPECT_TRUE(Env->WorkingHttpsProxy.ForceBasicAuth);
}

// A candidate's own credentials (from the user's proxy settings) are tried first; the ones
// saved for that proxy follow when the proxy refuses them, and only then is the user asked,
// with the saved name. squid logs which credentials each request carried.
TEST_F(CheckProxyTaskTest, OwnCredentialsFirstThenTheSavedOnesThenTheUser)
{
    const TestPeers::Peer& squid = P().Squid(ProxyAuth::Basic);  // ann / s3cret
    const std::string requests = squid.Folder + "/credentials.log";
    size_t caseStart = 0;
    // Where squid logged the credentials first in this case (it writes the blank after "Basic"
    // as %20); npos when never.
    auto sent = [&](const std::string& pair) {
        char encoded[256];
        Base64Encode(pair.data(), static_cast<int>(pair.size()), encoded, sizeof(encoded));
        return TestPeers::ReadFile(requests).find(std::string("Basic%20") + encoded, caseStart);
    };
    const struct {
        const char* Name;
        const char* Own;
        const char* Saved;
        bool Asked;
        const char* Working;  // the password that passed; null: none did
    } cases[] = {
        {"own credentials work", "s3cret", "saved-unused", false, "s3cret"},
        {"own refused, saved work", "env-stale", "s3cret", false, "s3cret"},
        {"both refused", "env-stale-2", "saved-stale", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ProxyEx candidate = Candidate(squid.Port, ProxyType::Https);
        candidate.User = "ann";
        candidate.Password = c.Own;
        candidate.SavedUser = "ann";
        candidate.SavedPassword = c.Saved;
        Env->HttpsProxies.Empty();
        Env->HttpsProxies.Enqueue(candidate);
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
        std::string shownUser = "-";
        Backend.ActOnNextWindow([](Ui::HeadlessWindow&) {});
        if (c.Asked) {
            Backend.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
                shownUser = w.GetText(AuthenticationDlg::IDC_USER);
                EXPECT_TRUE(w.GetCheck(AuthenticationDlg::IDC_SAVE_CREDENTIALS));
                w.PressEscape();
            });
        }
        Window.CredentialRequests = 0;
        caseStart = TestPeers::ReadFile(requests).size();
        LogCapture log;
        CheckProxyTask task(Env.get());
        Check(task);
        EXPECT_EQ(task.Found, c.Working != nullptr);
        EXPECT_EQ(Window.CredentialRequests, c.Asked ? 1 : 0);
        if (c.Asked) {
            EXPECT_EQ(shownUser, "ann");
        }
        if (c.Working) {
            EXPECT_STREQ(Env->WorkingHttpsProxy.Password.CStr(), c.Working);
            // Saved ones stay saved; the settings' own are used, not saved.
            EXPECT_EQ(Env->WorkingHttpsProxy.SaveCredentials, strcmp(c.Working, c.Saved) == 0);
        }
        EXPECT_EQ(log.Contains("trying the saved ones"), strcmp(c.Own, "s3cret") != 0) << log.Text();
        ASSERT_TRUE(TestWait::Until([&] { return sent(std::string("ann:") + c.Own) != std::string::npos; }))
            << TestPeers::ReadFile(requests);
        if (strcmp(c.Own, "s3cret") == 0) {
            EXPECT_EQ(sent(std::string("ann:") + c.Saved), std::string::npos);
        } else {
            ASSERT_TRUE(TestWait::Until([&] { return sent(std::string("ann:") + c.Saved) != std::string::npos; }));
            EXPECT_LT(sent(std::string("ann:") + c.Own), sent(std::string("ann:") + c.Saved));
        }
    }
}

// A proxy variable is a URL: an IPv6 literal, percent-encoded credentials and a SOCKS scheme
// reach the candidate list from the user's settings, and the check finds its path through that
// proxy with those credentials.
TEST_F(CheckProxyTaskTest, ProxyVariablesMakeWorkingProxiesAsTheyAreWritten)
{
    TestPeers::TempFolder dir;
    TestPeers::Peer squid;
    ASSERT_TRUE(TestPeers::StartSquid(squid, dir.Sub("squid"), ProxyAuth::Basic, "ann", "p@ss:1", true));
    TestPeers::Peer socks;
    ASSERT_TRUE(TestPeers::StartSocksPeer(socks, dir.Sub("socks"), "bob", "s@cret"));
    std::string squidPort = std::to_string(squid.Port);
    std::string socksPort = std::to_string(socks.Port);
    struct Case {
        const char* Name;
        std::string Variable;
        const char* Host;
        int Port;
        const char* User;
        const char* Password;
    } cases[] = {
        {"IPv6 literal", "http://ann:p%40ss%3A1@[::1]:" + squidPort, "[::1]", squid.Port, "ann", "p@ss:1"},
        {"no scheme", "ann:p%40ss%3A1@127.0.0.1:" + squidPort, "127.0.0.1", squid.Port, "ann", "p@ss:1"},
        {"SOCKS5", "SOCKS5H://bob:s%40cret@127.0.0.1:" + socksPort, "socks5h://127.0.0.1", socks.Port, "bob", "s@cret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ProxyVariables.Set("https_proxy", c.Variable.c_str());
        Env->HttpsProxies.Empty();
        AddSystemProxies(Env->HttpProxies, Env->HttpsProxies, DefaultBackendUrl());
        ASSERT_EQ(1u, Env->HttpsProxies.Count());
        CheckProxyTask task(Env.get());
        Check(task);
        EXPECT_TRUE(task.Found);
        EXPECT_STREQ(c.Host, Env->WorkingHttpsProxy.Host.CStr());
        EXPECT_EQ(c.Port, Env->WorkingHttpsProxy.Port);
        EXPECT_STREQ(c.User, Env->WorkingHttpsProxy.User.CStr());
        EXPECT_STREQ(c.Password, Env->WorkingHttpsProxy.Password.CStr());
        EXPECT_EQ(0, Window.CredentialRequests);
    }
    // squid tunnelled the test from ::1 and from 127.0.0.1, each time for the user of the URL.
    auto tunnelled = [&](const char* client) {
        std::istringstream lines(TestPeers::ReadFile(squid.Folder + "/access.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.find(client) != std::string::npos && line.find("TCP_TUNNEL/200") != std::string::npos &&
                line.find(" ann ") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(TestWait::Until([&] { return tunnelled(" ::1 ") && tunnelled(" 127.0.0.1 "); }))
        << TestPeers::ReadFile(squid.Folder + "/access.log");
    EXPECT_EQ(1u, TestPeers::LoggedRequests(socks, {"\"user\": \"bob\""}).size());
}

// no_proxy covers the release server: a candidate where nothing listens still fails its test,
// since libcurl must not go around the proxy it is checking, and the path found is direct.
TEST_F(CheckProxyTaskTest, ProxyTestGoesThroughTheProxyWhateverNoProxySays)
{
    ProxyVariables.Set("no_proxy", "localhost,127.0.0.1");
    ProxyVariables.Set("NO_PROXY", "*");
    int closed = TestPeers::FreePort();
    Env->HttpsProxies.Enqueue(Candidate(closed, ProxyType::Https));
    Env->HttpProxies.Enqueue(Candidate(closed, ProxyType::Http));
    LogCapture log;
    CheckProxyTask task(Env.get());
    Check(task);
    EXPECT_TRUE(task.Found);
    EXPECT_FALSE(Env->WorkingHttpsProxy.IsComplete());
    EXPECT_FALSE(Env->WorkingHttpProxy.IsComplete());
    EXPECT_EQ(2u, log.Count("Failed\n")) << log.Text();
    EXPECT_TRUE(log.Contains("No proxy required, direct connection seems to work\n")) << log.Text();
}

TEST_F(CheckProxyTaskTest, ProgressValues)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    int closed = TestPeers::FreePort();
    Env->HttpsProxies.Enqueue(Candidate(closed, ProxyType::Https));
    Env->HttpsProxies.Enqueue(Candidate(closed + 0, ProxyType::Https));
    Env->HttpProxies.Enqueue(Candidate(closed, ProxyType::Http));
    CheckProxyTask task(Env.get());
    Check(task);
    EXPECT_FALSE(task.Found);
    EXPECT_EQ((std::vector<uint32_t> {250, 500, 500, 501, 751, 1000}), Window.PerMilleOf(1));
    EXPECT_FALSE(Env->WorkingHttpsProxy.IsComplete());
    EXPECT_FALSE(Env->WorkingHttpProxy.IsComplete());

    // No candidates: only the direct test.
    Window.Messages.clear();
    CheckProxyTask none(Env.get());
    Check(none);
    EXPECT_EQ((std::vector<uint32_t> {0, 1, 1000}), Window.PerMilleOf(1));

    // A negative step id posts nothing, neither the check nor its test downloads.
    ASSERT_TRUE(P().ResetScripts());
    Window.Messages.clear();
    CheckProxyTask quiet(Env.get());
    quiet.ProgressStepId = -1;
    Check(quiet);
    EXPECT_TRUE(quiet.Found);
    EXPECT_TRUE(Window.Messages.empty());
}

TEST_F(CheckProxyTaskTest, CancelBeforeRunTestsNothing)
{
    Env->WorkingHttpsProxy = Candidate(3128, ProxyType::Https);
    Env->WorkingHttpProxy = Candidate(3128, ProxyType::Http);
    Env->HttpsProxies.Enqueue(Candidate(P().Squid(ProxyAuth::None).Port, ProxyType::Https));
    LogCapture log;
    CheckProxyTask task(Env.get());
    EXPECT_TRUE(task.Cancel(false));
    Check(task);
    EXPECT_FALSE(task.Found);
    EXPECT_TRUE(log.Contains("Start checking Proxies\n"));
    EXPECT_FALSE(log.Contains("Checking"));
    EXPECT_FALSE(log.Contains("direct connection"));
    // A cancel before the run did not wait for it: the UI thread may be changing the
    // environment by now, so the run leaves it alone.
    EXPECT_TRUE(Env->WorkingHttpsProxy.IsComplete());
    EXPECT_TRUE(Env->WorkingHttpProxy.IsComplete());
    EXPECT_EQ(1u, Env->HttpsProxies.Count());
}

TEST_F(CheckProxyTaskTest, WaitingCancelReturnsOnlyAfterTheTestDownloadEnded)
{
    // The test download stalls until the cancel has begun.
    const std::string gate = P().Release.Folder + "/cancelled";
    std::remove(gate.c_str());
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(
        P().Release, R"({"/connectiontest.html": {"stall": 0.2, "after": "cancelled"}})"));
    Env->HttpProxies.Enqueue(Candidate(P().Squid(ProxyAuth::None).Port, ProxyType::Http));
    CheckProxyTask task(Env.get());
    std::thread worker([&task] { TransferTest::RunLikeWorker(task); });
    ASSERT_TRUE(TestWait::Until([&] {
        return task.State == Korvan::Task::StateRunning &&
            !TestPeers::LoggedRequests(P().Release, {"connectiontest.html"}).empty();
    }));
    std::thread opener([&] {
        TestWait::Until([&] { return task.Abort.load(); });
        TestPeers::WriteFile(gate, "");
    });
    EXPECT_TRUE(task.Cancel(true));
    opener.join();
    EXPECT_EQ(Korvan::Task::StateRan, task.State.load());
    worker.join();
    EXPECT_FALSE(task.Found);
    // The HTTP stage saw the cancel before its first candidate.
    EXPECT_EQ(1u, Env->HttpProxies.Count());
}

}  // namespace
