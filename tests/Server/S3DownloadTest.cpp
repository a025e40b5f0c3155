// S3 requests against the scripted S3-compatible store, which checks signature version 2.
// Bucket hosts end in ".localhost", which libcurl resolves to 127.0.0.1 itself; the store's
// regional endpoints (bucket.s3.<region>.amazonaws.com.localhost) share that suffix.
#include <gtest/gtest.h>

#include <string>

#include "Server/DownloadFileTask.h"
#include "Server/TransferFixture.h"

using namespace TransferTest;
using TestPeers::FileExists;
using TestPeers::ReadFile;

namespace {

// A virtual-hosted bucket name: the store takes media-bucket from the host and the object key from
// the path.
const char* const Bucket = "media-bucket.s3.amazonaws.com.localhost";
const char* const KeyId = "AKIDTEST";
const char* const Secret = "c2VjcmV0/key+material";

// Both peers serve the same store with the same key; Https also presents a server certificate
// issued by Ca, which the tests trust through the certs option.
struct Peers {
    TestPeers::TempFolder Dir;
    TestPeers::TestCa Ca;
    TestPeers::Peer Http;
    TestPeers::Peer Https;
};

class S3DownloadTest : public SharedPeersTest<Peers> {
public:
    static void SetUpTestSuite()
    {
        Peers& p = StartSuite();
        std::string store = p.Dir.Sub("s3");
        TestPeers::WriteFile(store + "/media-bucket/dir/object.bin", "object body\n");
        TestPeers::WriteFile(store + "/regional-bucket/dir/object.bin", "regional body\n");
        std::string ca = p.Dir.Sub("ca");
        ASSERT_TRUE(p.Ca.Create(ca));
        ASSERT_TRUE(p.Ca.IssueServer(ca, "server"));
        TestPeers::HttpPeerOptions options;
        options.S3Root = store;
        options.S3Keys = {{KeyId, Secret}};
        // regional-bucket belongs to eu-west-1, so a request to its global host is redirected to
        // the regional one, as the redirect test checks.
        options.S3Regions = {{"regional-bucket", "eu-west-1"}};
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Http, p.Dir.Sub("http"), options));
        // The HTTPS peer reuses every option above and adds the certificate and key, so both peers
        // answer alike.
        options.CertFile = ca + "/server.pem";
        options.KeyFile = ca + "/server.key";
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Https, p.Dir.Sub("https"), options));
    }

protected:
    std::string ObjectUrl(bool tls = false) { return (tls ? P().Https : P().Http).HostUrl(Bucket, "/dir/object.bin"); }
    // Signatures the store refused so far: the peers serve the whole suite, and its refusal test makes some.
    static size_t Mismatches(const TestPeers::Peer& peer)
    {
        return TestPeers::LoggedRequests(peer, {"SignatureDoesNotMatch"}).size();
    }
};

// The digest expected, in quotes, in the .etag file written beside the downloaded object.
const char* const ObjectMd5 = "611e701edd2012bea0bb87d648a85afe";

}  // namespace

TEST_F(S3DownloadTest, SignedDownloadThenConditionalRequestFromTheFileDigest)
{
    // Counted before the test, since earlier tests on the shared peer may have logged mismatches.
    size_t mismatches = Mismatches(P().Http);
    std::string target = Files.Path() + "/object.bin";
    {
        Korvan::DownloadFileTask task(true);
        task.AddDownload(ObjectUrl().c_str(), target.c_str(), KeyId, Secret);
        RunLikeWorker(task);
        ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ("object body\n", ReadFile(target));
        EXPECT_EQ(std::string("\"") + ObjectMd5 + "\"", ReadFile(target + ".etag"));
    }
    // A stale entity-tag file is not read for S3: the digest of the local file decides.
    TestPeers::WriteFile(target + ".etag", "\"stale\"");
    {
        Korvan::DownloadFileTask task(true);
        task.AddDownload(ObjectUrl().c_str(), target.c_str(), KeyId, Secret);
        RunLikeWorker(task);
        ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
        // The second request carried If-None-Match with the digest of the file on disk and got
        // 304, so no body bytes count.
        EXPECT_EQ(0u, task.BytesDone.load());  // 304: no body
        EXPECT_EQ("object body\n", ReadFile(target));
        // The stale tag file is rewritten from the digest.
        EXPECT_EQ(std::string("\"") + ObjectMd5 + "\"", ReadFile(target + ".etag"));
    }
    // Only the second request could carry the condition, since before the first one no file
    // existed.
    EXPECT_EQ(1u, TestPeers::LoggedRequests(P().Http, {"If-None-Match", std::string("\"") + ObjectMd5 + "\"]"}).size());
    // No new mismatch: both requests were signed as the store expects.
    EXPECT_EQ(mismatches, Mismatches(P().Http));
}

TEST_F(S3DownloadTest, HeadRequestsAndHttpsAreSignedToo)
{
    ScopedOption certs("certs", P().Ca.CertFile.c_str());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        Korvan::DownloadFileTask head(false);
        // No file and no memory buffer: the transfer only asks for the headers.
        Transfer* t = head.AddTransfer(ObjectUrl(tls).c_str(), nullptr, nullptr, false, KeyId, Secret, true);
        t->HeadOnly = true;
        RunLikeWorker(head);
        EXPECT_EQ(StatusCode(Status::Succeeded), head.Status);
        // 12 is the length of object body\n, taken from the headers alone.
        EXPECT_EQ(12u, head.ContentLength);
        // A HEAD request opens no stream for a body.
        EXPECT_EQ(nullptr, head.Transfers[0].Stream);

        Korvan::DownloadFileTask get(false);
        get.AddDownloadToMemory(ObjectUrl(tls).c_str(), nullptr, true, KeyId, Secret);
        RunLikeWorker(get);
        EXPECT_EQ(StatusCode(Status::Succeeded), get.Status);
        EXPECT_STREQ("object body\n", get.ReadResponseText().CStr());
    }
}

TEST_F(S3DownloadTest, StoreRefusesBadOrMissingSignatures)
{
    // Only the wrong secret is checked against the store's own log of a failed signature check;
    // the other cases check the task's failure and the status lines after the loop.
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        std::string url;
        const char* peerError;
    } cases[] = {
        {"wrong secret", KeyId, "not-the-secret", ObjectUrl(), "SignatureDoesNotMatch"},
        {"unknown key id", "AKIDOTHER", Secret, ObjectUrl(), nullptr},
        {"unsigned", "", Secret, ObjectUrl(), nullptr},
        {"missing object", KeyId, Secret, P().Http.HostUrl(Bucket, "/dir/none.bin"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = Files.Path() + "/refused.bin";
        Korvan::DownloadFileTask task(true);
        task.AddDownload(c.url.c_str(), target.c_str(), c.user, c.password);
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Failed), task.Status);
        // A refused download leaves no target file behind.
        EXPECT_FALSE(FileExists(target));
        if (c.peerError) {
            EXPECT_FALSE(TestPeers::LoggedRequests(P().Http, {c.peerError}).empty());
        }
    }
    // Refusals answer 403 and the missing object 404; the log is per test, so these lines come
    // from the cases above.
    EXPECT_TRUE(Logged.Contains("Status: 403: Forbidden"));
    EXPECT_TRUE(Logged.Contains("Status: 404: Not Found"));
    // The unsigned request still carried its date.
    auto unsignedRequests = TestPeers::LoggedRequests(P().Http, {"x-amz-date"});
    bool sawUnsigned = false;
    for (const std::string& line : unsignedRequests)
        sawUnsigned = sawUnsigned || line.find("Authorization") == std::string::npos;
    EXPECT_TRUE(sawUnsigned);
}

TEST_F(S3DownloadTest, RegionalRedirectOfTheServiceIsSignedAgain)
{
    ScopedOption certs("certs", P().Ca.CertFile.c_str());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const TestPeers::Peer& peer = tls ? P().Https : P().Http;
        // Taken per peer and per pass, since the refusal test shares these peers.
        size_t mismatches = Mismatches(peer);
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(peer.HostUrl("regional-bucket.s3.amazonaws.com.localhost", "/dir/object.bin").c_str(),
            nullptr, true, KeyId, Secret);
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_STREQ("regional body\n", task.ReadResponseText().CStr());
        // The transfer's URL ends as the regional host the 307 pointed to.
        EXPECT_EQ(peer.HostUrl("regional-bucket.s3.eu-west-1.amazonaws.com.localhost", "/dir/object.bin"),
            task.Transfers[0].Url.CStr());
        // Each host got exactly one request signed with the suite's key: the first to the global
        // host, then one to the regional host, signed again for it.
        EXPECT_EQ(1u,
            TestPeers::LoggedRequests(
                peer, {"regional-bucket.s3.amazonaws.com.localhost", std::string("AWS ") + KeyId + ":"})
                .size());
        EXPECT_EQ(1u,
            TestPeers::LoggedRequests(
                peer, {"regional-bucket.s3.eu-west-1.amazonaws.com.localhost", std::string("AWS ") + KeyId + ":"})
                .size());
        EXPECT_EQ(mismatches, Mismatches(peer));
    }
    // One redirect per pass, HTTP and HTTPS.
    EXPECT_EQ(2u, Logged.Count("Status: 307: Temporary Redirect"));
}
