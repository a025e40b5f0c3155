// Downloads through squid on 127.0.0.1: no authentication, Basic, and NTLM through squid's
// fake helper; plain HTTP and HTTPS through CONNECT.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Server/DownloadFileTask.h"
#include "Server/TransferFixture.h"

using namespace TransferTest;

namespace {

struct Peers {
    TestPeers::TempFolder Dir;
    TestPeers::TestCa Ca;
    TestPeers::Peer Http;
    TestPeers::Peer Https;
    TestPeers::Peer Open;
    TestPeers::Peer Basic;
    TestPeers::Peer Ntlm;
};

class ProxyDownloadTest : public SharedPeersTest<Peers> {
public:
    static void SetUpTestSuite()
    {
        Peers& p = StartSuite();
        std::string root = p.Dir.Sub("www");
        TestPeers::WriteFile(root + "/small.txt", "hello world\n");
        std::string ca = p.Dir.Sub("ca");
        ASSERT_TRUE(p.Ca.Create(ca));
        ASSERT_TRUE(p.Ca.IssueServer(ca, "server"));
        TestPeers::HttpPeerOptions plain;
        plain.WebRoot = root;
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Http, p.Dir.Sub("http"), plain));
        TestPeers::HttpPeerOptions tls = plain;
        tls.CertFile = ca + "/server.pem";
        tls.KeyFile = ca + "/server.key";
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Https, p.Dir.Sub("https"), tls));
    }

protected:
    // Each squid starts when a test first needs it: a stop takes a second or more.
    const TestPeers::Peer& Squid(TestPeers::ProxyAuth auth)
    {
        TestPeers::Peer& peer = auth == TestPeers::ProxyAuth::None ? P().Open
            : auth == TestPeers::ProxyAuth::Basic                  ? P().Basic
                                                                   : P().Ntlm;
        if (!peer.Running()) {
            std::string name = "squid-" + std::to_string(static_cast<int>(auth));
            EXPECT_TRUE(TestPeers::StartSquid(peer, P().Dir.Sub(name), auth, "ann", "s3cret"));
        }
        return peer;
    }

    // Downloads small.txt over HTTP and over HTTPS through the proxy; returns both statuses.
    std::pair<uint32_t, uint32_t> Fetch(
        const TestPeers::Peer& proxy, const char* user, const char* password, bool forceBasic)
    {
        ScopedOption certs("certs", P().Ca.CertFile.c_str());
        uint32_t results[2];
        const TestPeers::Peer* servers[2] = {&P().Http, &P().Https};
        for (int i = 0; i < 2; ++i) {
            Korvan::DownloadFileTask task(false);
            task.SetProxy("127.0.0.1", static_cast<uint16_t>(proxy.Port), user, password, forceBasic);
            task.AddDownloadToMemory(servers[i]->Url("/files/small.txt").c_str());
            RunLikeWorker(task);
            results[i] = task.Status;
            if (task.Status == StatusCode(Status::Succeeded)) {
                EXPECT_STREQ("hello world\n", task.ReadResponseText().CStr());
            }
        }
        return {results[0], results[1]};
    }
};

const uint32_t Ok = StatusCode(Status::Succeeded);
const uint32_t Failed = StatusCode(Status::Failed);

}  // namespace

TEST_F(ProxyDownloadTest, OpenProxyCarriesHttpAndHttps)
{
    EXPECT_EQ(std::make_pair(Ok, Ok), Fetch(Squid(TestPeers::ProxyAuth::None), nullptr, nullptr, false));
    // squid logs a tunnel when it closes, a moment after the task let go of its connection.
    std::string connect = "CONNECT 127.0.0.1:" + std::to_string(P().Https.Port);
    std::string access = TestPeers::WaitForText(P().Open.Folder + "/access.log", connect);
    EXPECT_NE(std::string::npos, access.find(connect));
    EXPECT_NE(
        std::string::npos, access.find("GET http://127.0.0.1:" + std::to_string(P().Http.Port) + "/files/small.txt"));
}

TEST_F(ProxyDownloadTest, BasicProxyAnswersTheChallengeWithGoodCredentialsOnly)
{
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool forceBasic;
        uint32_t expected;
    } cases[] = {
        {"no credentials", nullptr, nullptr, false, Failed},
        {"any method", "ann", "s3cret", false, Ok},
        {"basic only", "ann", "s3cret", true, Ok},
        {"wrong password, any method", "ann", "wrong", false, Failed},
        {"wrong password, basic only", "ann", "wrong", true, Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::make_pair(c.expected, c.expected),
            Fetch(Squid(TestPeers::ProxyAuth::Basic), c.user, c.password, c.forceBasic));
    }
    EXPECT_TRUE(Logged.Contains("Status: 407: Proxy Authentication Required\r\n"));
}

TEST_F(ProxyDownloadTest, NtlmProxyNegotiatesWithAnyMethod)
{
    EXPECT_EQ(std::make_pair(Ok, Ok), Fetch(Squid(TestPeers::ProxyAuth::Ntlm), "DOMAIN\\ann", "whatever", false));
    EXPECT_EQ(std::make_pair(Failed, Failed), Fetch(Squid(TestPeers::ProxyAuth::Ntlm), nullptr, nullptr, false));
}

TEST_F(ProxyDownloadTest, CommandLineProxyIsTheDefault)
{
    std::string port = std::to_string(Squid(TestPeers::ProxyAuth::Basic).Port);
    ScopedOption host("proxyhost", "127.0.0.1");
    ScopedOption portOption("proxyport", port.c_str());
    ScopedOption user("proxyuser", "ann");
    ScopedOption password("proxypassword", "s3cret");
    Korvan::DownloadFileTask task(false);
    task.AddDownloadToMemory(P().Http.Url("/files/small.txt").c_str());
    RunLikeWorker(task);
    EXPECT_EQ(Ok, task.Status);
    EXPECT_TRUE(Logged.Contains("Using proxy information from commandline as default: 127.0.0.1, " + port));
}
