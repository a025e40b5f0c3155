// Downloads against real peers on 127.0.0.1: the scripted server over HTTP and HTTPS, and
// nginx with HTTP/2 offered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/CommandLine.h"
#include "Base/Timer.h"
#include "Platform/Curl.h"
#include "Server/DownloadFileTask.h"
#include "Server/TransferFixture.h"
#include "Support/ScratchMount.h"
#include "Support/Waiting.h"

using namespace TransferTest;
using TestPeers::FileExists;
using TestPeers::ReadFile;
using TestPeers::WriteFile;

namespace {

// Returns n bytes where byte i is i % 256, so the content repeats every 256 bytes. Pattern(300)
// ends with bytes 0 to 43 again, and the expected bytes at any offset come from a plain substr.
std::string Pattern(size_t n)
{
    std::string data(n, 0);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i % 256);
    return data;
}

// Returns the unread part of a memory target, from ReadPtr for UnreadSize bytes. A null buffer, or
// one with no storage yet, gives an empty string.
std::string BufferText(const MemoryBuffer* buffer)
{
    if (!buffer || !buffer->Start) return std::string();
    return std::string(reinterpret_cast<const char*>(buffer->ReadPtr), buffer->UnreadSize());
}

// Peers and files shared by every test in the suite: the scripted HTTP and HTTPS servers, nginx,
// the test CA, the web root they all serve, and the entity tag expected for small.txt.
struct Peers {
    TestPeers::TempFolder Dir;
    TestPeers::TestCa Ca;
    TestPeers::Peer Http;
    TestPeers::Peer Https;
    TestPeers::Peer Nginx;
    std::string Root;
    std::string SmallTag;
};

class DownloadFileTaskTest : public SharedPeersTest<Peers> {
public:
    static void SetUpTestSuite()
    {
        // StartSuite supplies the suite-wide Peers. The files go into the web root before any
        // server starts, so every peer serves the same small.txt and the same 300-byte range.bin.
        Peers& p = StartSuite();
        p.Root = p.Dir.Sub("www");
        WriteFile(p.Root + "/small.txt", "hello world\n");
        WriteFile(p.Root + "/range.bin", Pattern(300));
        std::string ca = p.Dir.Sub("ca");
        ASSERT_TRUE(p.Ca.Create(ca));
        ASSERT_TRUE(p.Ca.IssueServer(ca, "server"));
        TestPeers::HttpPeerOptions plain;
        plain.WebRoot = p.Root;
        // The plain peer also gets a blackhole port, which the tests use where a connection must
        // hang or a proxy must point nowhere.
        plain.Blackhole = true;
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Http, p.Dir.Sub("http"), plain));
        TestPeers::HttpPeerOptions tls;
        tls.WebRoot = p.Root;
        // The scripted TLS peer and nginx both present the certificate issued here by the test CA,
        // so an HTTPS transfer verifies only when that CA's certificate is the trusted bundle.
        tls.CertFile = ca + "/server.pem";
        tls.KeyFile = ca + "/server.key";
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Https, p.Dir.Sub("https"), tls));
        ASSERT_TRUE(TestPeers::StartNginx(p.Nginx, p.Dir.Sub("nginx"), p.Root, tls.CertFile, tls.KeyFile));
        p.SmallTag = "\"6f5902ac237024bdd0c176cb93063dc4\"";  // MD5 of "hello world\n"
    }
};

}  // namespace

TEST_F(DownloadFileTaskTest, FileDownloadKeepsAnEtagFileAndA304LeavesTheFileAlone)
{
    // The folders sub/dir do not exist yet, so the download has to create them.
    std::string target = Local("sub/dir/small.txt");
    {
        Korvan::DownloadFileTask task(true);
        ASSERT_TRUE(task.AddDownload(P().Http.Url("/files/small.txt").c_str(), target.c_str()));
        RunLikeWorker(task);
        ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ("hello world\n", ReadFile(target));
        // The entity tag from the 200 answer is kept, quotes included, in target + ".etag".
        // BytesDone counts the 12 body bytes of "hello world\n".
        EXPECT_EQ(P().SmallTag, ReadFile(target + ".etag"));
        EXPECT_EQ(12u, task.BytesDone.load());
        // Progress reaches exactly 1.0, and BodyStored records that the body was written to the
        // target.
        EXPECT_EQ(1.0f, task.Transfers[0].Progress.load());
        EXPECT_TRUE(task.Transfers[0].BodyStored);
        // OnFinished is what logs the result line, with the URL and status 0.
        task.OnFinished();
        EXPECT_TRUE(Logged.Contains("Download succeeded for: " + P().Http.Url("/files/small.txt") + ". Status: 0\n"));
    }
    // Only the first line of the entity-tag file is sent; the 304 rewrites the file exactly.
    WriteFile(target + ".etag", P().SmallTag + "\nleft over");
    // The local file differs from the server's copy, so finding it unchanged after the run shows
    // the 304 wrote nothing into it.
    WriteFile(target, "local copy");
    {
        Korvan::DownloadFileTask task(true);
        task.AddDownload(P().Http.Url("/files/small.txt").c_str(), target.c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ("local copy", ReadFile(target));
        EXPECT_EQ(P().SmallTag, ReadFile(target + ".etag"));
        // The caller learns that the file is the copy it had.
        EXPECT_FALSE(task.Transfers[0].BodyStored);
    }
    // Exactly one logged request carries an If-None-Match value that ends right after the tag,
    // which shows that the "left over" line was not sent.
    EXPECT_EQ(
        1u, TestPeers::LoggedRequests(P().Http, {"If-None-Match", "6f5902ac237024bdd0c176cb93063dc4\\\"\"]"}).size());
}

TEST_F(DownloadFileTaskTest, LongEtagFileLineIsCut)
{
    std::string target = Local("cut.txt");
    WriteFile(target, "x");
    // The etag file holds a single 1100-character line. /echo returns the request as its body, and
    // the check shows that only the first 1008 characters reached If-None-Match.
    WriteFile(target + ".etag", std::string(1100, 'e'));
    Korvan::DownloadFileTask task(false);
    task.AddDownload(P().Http.Url("/echo").c_str(), target.c_str());
    RunLikeWorker(task);
    ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
    std::string echoed = ReadFile(target);
    EXPECT_NE(std::string::npos, echoed.find("If-None-Match: " + std::string(1008, 'e') + "\n"));
}

TEST_F(DownloadFileTaskTest, EmptyBodyNeitherCreatesNorEmptiesTheFile)
{
    std::string kept = Local("kept.txt");
    std::string fresh = Local("fresh.txt");
    WriteFile(kept, "keep me");
    Korvan::DownloadFileTask task(false);
    // Both targets get an answer with no body. The existing file keeps its content, the new one is
    // never created, and the task still succeeds.
    task.AddDownload(P().Http.Url("/empty").c_str(), kept.c_str());
    task.AddDownload(P().Http.Url("/empty").c_str(), fresh.c_str());
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_EQ("keep me", ReadFile(kept));
    EXPECT_FALSE(FileExists(fresh));
}

TEST_F(DownloadFileTaskTest, FailedTransferDeletesFileAndEtagAndStopsTheRun)
{
    std::string first = Local("first.txt");
    std::string failed = Local("failed.txt");
    std::string third = Local("third.txt");
    WriteFile(failed, "old");
    WriteFile(failed + ".etag", "\"old\"");
    Korvan::DownloadFileTask task(true);
    task.AddDownload(P().Http.Url("/files/small.txt").c_str(), first.c_str());
    // The 404 fails the run at the second transfer, so CurrentTransfer stays at 1 and the third
    // download never starts. The failed target loses both its old content and its etag file.
    task.AddDownload(P().Http.Url("/status/404").c_str(), failed.c_str());
    task.AddDownload(P().Http.Url("/files/small.txt").c_str(), third.c_str());
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Failed), task.Status);
    // The curl code is set even though no write failed (WriteError is 0). The 404 is logged with
    // its status line, not as a cURL error.
    EXPECT_EQ(23u, task.CurlCode);
    EXPECT_EQ(0, task.WriteError);
    EXPECT_EQ(1u, task.CurrentTransfer.load());
    EXPECT_TRUE(FileExists(first));
    EXPECT_FALSE(FileExists(failed));
    EXPECT_FALSE(FileExists(failed + ".etag"));
    EXPECT_FALSE(FileExists(third));
    EXPECT_TRUE(Logged.Contains("Status: 404: Not Found\r\n"));
    EXPECT_FALSE(Logged.Contains("cURL returned error"));
    task.OnFinished();
    EXPECT_TRUE(Logged.Contains("Download failed for: " + P().Http.Url("/status/404") + ". Status: 23\n"));
}

// A disk that fills up names the file and the reason in the log and keeps the reason for the
// caller, whether the write that fails is one of the body's or the last one, at the close.
TEST_F(DownloadFileTaskTest, FullDiskIsLoggedWithTheFileAndKept)
{
    if (std::string why = TestPeers::MountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    TestPeers::ScratchMount disk;
    std::string folder = Local("full");
    // A 64 KiB tmpfs is mounted at the folder and then filled, so the first bytes written by any
    // download have no room.
    ASSERT_EQ(disk.Tmpfs(folder, 64 * 1024), "");
    ASSERT_EQ(disk.Fill(), "");
    struct Case {
        const char* Name;
        const char* Path;
    } cases[] = {
        {"larger than the stream's buffer", "/bytes/300000"},
        {"within the stream's buffer", "/bytes/300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string target = folder + "/download.bin";
        Korvan::DownloadFileTask task(true);
        task.AddDownload(P().Http.Url(c.Path).c_str(), target.c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Failed), task.Status);
        // The errno of the failed write is kept in WriteError, ENOSPC here, where the caller can
        // read it.
        EXPECT_EQ(ENOSPC, task.WriteError);
        EXPECT_TRUE(Logged.Contains("ERROR: Failed to write " + target + ": No space left on device\n"))
            << Logged.Text();
        // A failed write removes the partial file and leaves no etag file behind.
        EXPECT_FALSE(FileExists(target) || FileExists(target + ".etag"));
    }
}

TEST_F(DownloadFileTaskTest, StatusMapping)
{
    // Each case pairs a URL with the Status and curl code the run must end with. HTTP error
    // answers fail, even from an HTTP/1.0 server, and a 204 succeeds. A port with no listener
    // fails to connect, the blackhole port times out, and a file: URL fails.
    struct Case {
        std::string url;
        Status status;
        uint32_t curlCode;
    } cases[] = {
        {P().Http.Url("/status/500"), Status::Failed, 23},
        {P().Http.Url("/status/403"), Status::Failed, 23},
        {P().Http.Url("/http10/404"), Status::Failed, 23},  // HTTP/1.0 answers are judged too
        {P().Http.Url("/status/204"), Status::Succeeded, 0},
        {"http://127.0.0.1:" + std::to_string(TestPeers::FreePort()) + "/", Status::ConnectFailed, 7},
        {"http://127.0.0.1:" + std::to_string(P().Http.BlackholePort) + "/", Status::Timeout, 28},
        {"file:///etc/hostname", Status::Failed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Korvan::DownloadFileTask task(false);
        // Kept short so that the blackhole case reaches its timeout quickly.
        task.ConnectTimeout = 1;
        task.AddDownloadToMemory(c.url.c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(c.status), task.Status);
        EXPECT_EQ(c.curlCode, task.CurlCode);
    }
    // The timeout case logs curl's code 28 with its message and the request URL.
    EXPECT_TRUE(Logged.Contains("cURL returned error 28: Timeout was reached, for request to: http://127.0.0.1:"));
}

TEST_F(DownloadFileTaskTest, MemoryTargetsStayUnderTenMebibytes)
{
    // The limit is 10 MiB, which is 10 × 1024 × 1024 = 10485760 bytes. One byte less passes, and
    // exactly that size fails in the default, chunked and close modes alike. Smaller chunked and
    // close bodies pass.
    struct Case {
        const char* path;
        Status status;
        uint64_t size;
    } cases[] = {
        {"/bytes/10485759", Status::Succeeded, 10485759},
        {"/bytes/10485760", Status::Failed, 0},
        {"/bytes/10485760?mode=chunked", Status::Failed, 0},
        {"/bytes/10485760?mode=close", Status::Failed, 0},
        {"/bytes/5000?mode=chunked", Status::Succeeded, 5000},
        {"/bytes/70000?mode=close", Status::Succeeded, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(P().Http.Url(c.path).c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(c.status), task.Status);
        if (c.status == Status::Succeeded) {
            ASSERT_NE(nullptr, task.Transfers[0].Stream);
            // The task allocated this buffer itself and owns it.
            EXPECT_TRUE(task.Transfers[0].OwnsStream);
            EXPECT_EQ(Pattern(c.size), BufferText(task.Transfers[0].Stream));
        }
    }
    // A caller's own buffer takes what the caller lets it take.
    MemoryBuffer mine(16);
    Korvan::DownloadFileTask task(false);
    // Starting at 16 bytes, the caller's buffer ends up holding the full 10485760 bytes that a
    // task-owned buffer refuses.
    task.AddDownloadToMemory(P().Http.Url("/bytes/10485760?mode=chunked").c_str(), &mine, false);
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_EQ(10485760u, mine.UnreadSize());
}

TEST_F(DownloadFileTaskTest, ByteRanges)
{
    // A RangeLength of -1 asks for everything from RangeStart, so start 100 gives "bytes=100-" and
    // 200 of the 300 bytes. Otherwise the last byte is start + length - 1, so start 5 with length
    // 1 sends "bytes=5-5".
    struct Case {
        uint64_t start;
        int64_t length;
        size_t from, count;
        const char* header;
    } cases[] = {{100, -1, 100, 200, "bytes=100-"}, {0, 10, 0, 10, "bytes=0-9"}, {5, 1, 5, 1, "bytes=5-5"}};
    std::string all = Pattern(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        Korvan::DownloadFileTask task(false);
        Transfer* t =
            task.AddTransfer(P().Http.Url("/files/range.bin").c_str(), nullptr, nullptr, false, nullptr, nullptr, true);
        t->RangeStart = c.start;
        t->RangeLength = c.length;
        RunLikeWorker(task);
        ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ(all.substr(c.from, c.count), BufferText(task.Transfers[0].Stream));
        // The peer's request log must show the Range header exactly as computed.
        EXPECT_FALSE(
            TestPeers::LoggedRequests(P().Http, {"range.bin", std::string("\"Range\", \"") + c.header + "\""}).empty());
    }
}

TEST_F(DownloadFileTaskTest, RedirectsAreFollowedWithinBounds)
{
    std::string small = P().Http.Url("/files/small.txt");
    {
        // Absolute target: the transfer keeps the new URL.
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(P().Http.Url("/redirect/302?to=" + small).c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        // After an absolute redirect, the transfer's Url holds the target, not the /redirect URL
        // that was added.
        EXPECT_STREQ(small.c_str(), task.Transfers[0].Url.CStr());
        EXPECT_EQ("hello world\n", BufferText(task.Transfers[0].Stream));
    }
    {
        // Relative target, resolved against the old URL.
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(P().Http.Url("/redirect/301?to=/files/small.txt").c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        // A relative Location resolves to the same full URL as in the absolute case.
        EXPECT_STREQ(small.c_str(), task.Transfers[0].Url.CStr());
    }
    // These redirects must fail the run: one with no Location, ones to file: or ftp: URLs, and an
    // endless loop.
    struct Failing {
        std::string url;
        const char* why;
    } failing[] = {
        {P().Http.Url("/redirect/301"), "no Location"},
        {P().Http.Url("/redirect/302?to=file:///etc/passwd"), "not http"},
        {P().Http.Url("/redirect/302?to=ftp://127.0.0.1/x"), "not http"},
        {P().Http.Url("/loop"), "circular"},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.why);
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(f.url.c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Failed), task.Status);
    }
    // The loop is fetched once and then once more for each allowed redirect, so 1 + MaxRedirects
    // requests reach the peer before the run gives up.
    EXPECT_EQ(1u + Korvan::DownloadFileTask::MaxRedirects, TestPeers::LoggedRequests(P().Http, {"\"/loop\""}).size());
    EXPECT_TRUE(Logged.Contains("Too many redirects for: "));
    EXPECT_TRUE(Logged.Contains("Refusing redirect to: file:///etc/passwd\n"));
}

TEST_F(DownloadFileTaskTest, TotalTimeoutCoversTheWholeRun)
{
    Korvan::DownloadFileTask task(false);
    // The 1000 ms cover the whole run, across every hop, not each request.
    task.TotalTimeout = std::chrono::milliseconds(1000);
    // Each hop answers after 0.4 s: the redirect limit alone would allow 11 requests.
    std::string slowLoop = P().Http.Url("/loop?delay=0.4");
    task.AddDownloadToMemory(slowLoop.c_str());
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Timeout), task.Status);
    // Hops start at about 0, 0.4 and 0.8 s. A fourth would start at 1.2 s, past the limit, so no
    // more than 3 requests reach the peer.
    EXPECT_LE(TestPeers::LoggedRequests(P().Http, {"/loop?delay=0.4"}).size(), 3u);

    // The next run after a Reset has its own time.
    task.Reset(false);
    task.AddDownloadToMemory(P().Http.Url("/files/small.txt").c_str());
    RunLikeWorker(task);
    // Succeeding here shows that the earlier timeout used up none of this run's time.
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
}

TEST_F(DownloadFileTaskTest, LongLocationIsCut)
{
    Korvan::DownloadFileTask task(false);
    task.AddDownloadToMemory(P().Http.Url("/longredirect?len=5000").c_str());
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Failed), task.Status);  // the cut URL names no file
    // The 5000-character Location is cut to LocationLimit characters, and the cut URL is what the
    // transfer keeps.
    EXPECT_EQ(Korvan::DownloadFileTask::LocationLimit, task.Transfers[0].Url.Length);
}

TEST_F(DownloadFileTaskTest, RedirectRestartsMemoryTargets)
{
    std::string small = P().Http.Url("/files/small.txt");
    // The redirect answer has a body that must not reach the caller's buffer.
    MemoryBuffer mine(64);
    // After the run, neither these 5 bytes nor the redirect answer's body are in the buffer; only
    // the final 12 bytes are.
    mine.Write("stale", 5);
    Korvan::DownloadFileTask task(false);
    task.AddDownloadToMemory(P().Http.Url("/redirect/307?to=" + small).c_str(), &mine, false);
    RunLikeWorker(task);
    ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_EQ("hello world\n", BufferText(&mine));
}

TEST_F(DownloadFileTaskTest, CredentialsStayWithTheirHost)
{
    std::string basic = "/basic?user=ann%26pass=secret";  // %26: the & stays inside "to"
    {
        Korvan::DownloadFileTask task(false);
        // The relative redirect stays on the same host, so the credentials go along and /basic
        // answers with "welcome".
        task.AddDownloadToMemory(P().Http.Url("/redirect/302?to=" + basic).c_str(), nullptr, true, "ann", "secret");
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ("welcome\n", BufferText(task.Transfers[0].Stream));
    }
    {
        // localhost names the same server by another host name, so the redirect counts as a new
        // host. No Authorization header is sent, and the transfer's User is emptied.
        std::string other = "http://localhost:" + std::to_string(P().Http.Port) + "/echo";
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(P().Http.Url("/redirect/302?to=" + other).c_str(), nullptr, true, "ann", "secret");
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        std::string echoed = BufferText(task.Transfers[0].Stream);
        EXPECT_NE(std::string::npos, echoed.find("GET /echo HTTP/1.1"));
        EXPECT_EQ(std::string::npos, echoed.find("Authorization"));
        EXPECT_EQ(0u, task.Transfers[0].User.Length);
    }
    {
        // Only a password: sent unchanged as the Authorization value.
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(P().Http.Url("/echo").c_str(), nullptr, true, nullptr, "Bearer token-1");
        RunLikeWorker(task);
        EXPECT_NE(std::string::npos, BufferText(task.Transfers[0].Stream).find("Authorization: Bearer token-1\n"));
    }
}

TEST_F(DownloadFileTaskTest, VerboseTraceHidesCredentials)
{
    Korvan::DownloadFileTask task(false);
    // With Verbose on, the sent and received headers go to the log. The Authorization value is
    // masked after its scheme, while the request line and the answer's status line stay readable.
    task.Verbose = true;
    task.AddDownloadToMemory(P().Http.Url("/basic?user=ann&pass=secret").c_str(), nullptr, true, "ann", "secret");
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_TRUE(Logged.Contains("Send header: GET /basic?user=ann&pass=secret HTTP/1.1"));
    EXPECT_TRUE(Logged.Contains("Authorization: Basic ****"));
    EXPECT_FALSE(Logged.Contains("YW5uOnNlY3JldA"));
    EXPECT_TRUE(Logged.Contains("Recv header: HTTP/1.1 200 OK"));
}

TEST_F(DownloadFileTaskTest, SizePassFillsTotalBytes)
{
    Korvan::DownloadFileTask task(false);
    // SizeFirst adds a HEAD pass that fills TotalBytes with the sizes: 12 + 300 = 312 bytes. Since
    // BytesDone matches that total, progress ends at exactly 1.0.
    task.SizeFirst = true;
    task.AddDownloadToMemory(P().Http.Url("/files/small.txt").c_str());
    task.AddDownloadToMemory(P().Http.Url("/files/range.bin").c_str());
    RunLikeWorker(task);
    ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_EQ(312u, task.TotalBytes.load());
    EXPECT_EQ(312u, task.BytesDone.load());
    EXPECT_EQ(1.0f, task.GetProgress());
    EXPECT_GE(TestPeers::LoggedRequests(P().Http, {"\"HEAD\"", "/files/"}).size(), 2u);
}

TEST_F(DownloadFileTaskTest, CancelStopsARunningDownload)
{
    std::string target = Local("slow.bin");
    Korvan::DownloadFileTask task(false);
    // 600 pieces of 1024 bytes with 0.05 s between them take about 30 s, which leaves ample time
    // to cancel mid-body.
    task.AddDownload(P().Http.Url("/slow?pieces=600&delay=0.05").c_str(), target.c_str());
    std::thread worker([&] { RunLikeWorker(task); });
    // Waits until some bytes have arrived, so the cancel hits a transfer that is in progress.
    EXPECT_TRUE(TestWait::Until([&] { return task.BytesDone >= 2048; }));
    // Cancel(true) returns true with the task at least in StateRan. The worker then ends the run
    // as Failed and removes the partial file.
    EXPECT_TRUE(task.Cancel(true));
    EXPECT_GE(task.State.load(), Korvan::Task::StateRan);
    worker.join();
    EXPECT_EQ(StatusCode(Status::Failed), task.Status);
    EXPECT_LT(task.BytesDone.load(), 600u * 1024u);
    EXPECT_FALSE(FileExists(target));
}

TEST_F(DownloadFileTaskTest, HttpsUsesTheCertsOptionOrTheBundleBesideTheExecutable)
{
    std::string url = P().Https.Url("/files/small.txt");
    {
        // ScopedOption sets the certs option to the test CA's certificate for this block only.
        ScopedOption certs("certs", P().Ca.CertFile.c_str());
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(url.c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ("hello world\n", BufferText(task.Transfers[0].Stream));
    }
    {
        std::string missing = Local("nowhere/ca.pem");
        ScopedOption certs("certs", missing.c_str());
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(url.c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Failed), task.Status);
        // A certs option that names a missing file fails with a fixed curl code and a log line
        // pointing at cacert.pem.
        EXPECT_EQ(77u, task.CurlCode);
        EXPECT_TRUE(Logged.Contains(
            "Certificate file not found, make sure the directory of the executable contains \"cacert.pem\"!\n"));
    }
    // ExecutableDirectory is a global char array that later tests read, so its bytes are saved
    // here and copied back at the end.
    char saved[sizeof(ExecutableDirectory)];
    memcpy(saved, ExecutableDirectory, sizeof(saved));
    {
        // No option: cacert.pem beside the executable; an untrusted server fails.
        std::string folder = Files.Path() + "/exe/";
        WriteFile(folder + "cacert.pem", ReadFile(P().Ca.CertFile));
        // With no certs option, the bundle is looked up in ExecutableDirectory. Here that points
        // at a folder holding the test CA's certificate as cacert.pem.
        snprintf(ExecutableDirectory, sizeof(ExecutableDirectory), "%s", folder.c_str());
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(url.c_str());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);

        TestPeers::TestCa other;
        ASSERT_TRUE(other.Create(Files.Sub("other-ca"), "Someone Else"));
        // Replacing the bundle with another CA's certificate makes the same server untrusted.
        WriteFile(folder + "cacert.pem", ReadFile(other.CertFile));
        Korvan::DownloadFileTask refused(false);
        refused.AddDownloadToMemory(url.c_str());
        RunLikeWorker(refused);
        EXPECT_EQ(StatusCode(Status::Failed), refused.Status);
        EXPECT_EQ(60u, refused.CurlCode);

        // Without verification no bundle is needed.
        Korvan::DownloadFileTask unchecked(false);
        // Passing false as the last argument skips verification, so the other CA's bundle does not
        // matter.
        unchecked.AddDownloadToMemory(url.c_str(), nullptr, true, nullptr, nullptr, false);
        RunLikeWorker(unchecked);
        EXPECT_EQ(StatusCode(Status::Succeeded), unchecked.Status);
    }
    memcpy(ExecutableDirectory, saved, sizeof(saved));
}

TEST_F(DownloadFileTaskTest, NginxOverHttpsSpeaksHttp11WithEtagsAndRanges)
{
    ScopedOption certs("certs", P().Ca.CertFile.c_str());
    std::string target = Local("nginx/small.txt");
    std::string url = P().Nginx.TlsUrl("/small.txt");
    // Two rounds: the first gets a 200 and stores the etag, and the second sends it and gets a
    // 304. Both answers are checked in the access log below.
    for (int round = 0; round < 2; ++round) {
        Korvan::DownloadFileTask task(true);
        task.AddDownload(url.c_str(), target.c_str());
        RunLikeWorker(task);
        ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ("hello world\n", ReadFile(target));
        EXPECT_FALSE(ReadFile(target + ".etag").empty());
    }
    Korvan::DownloadFileTask ranged(false);
    Transfer* t =
        ranged.AddTransfer(P().Nginx.TlsUrl("/range.bin").c_str(), nullptr, nullptr, false, nullptr, nullptr, true);
    // RangeStart 290 on its own yields the last 10 of the 300 bytes, which nginx answers with a
    // 206.
    t->RangeStart = 290;
    RunLikeWorker(ranged);
    ASSERT_EQ(StatusCode(Status::Succeeded), ranged.Status);
    EXPECT_EQ(Pattern(300).substr(290), BufferText(ranged.Transfers[0].Stream));

    // nginx can write its log line after it answers, so the test waits for the last request's line
    // before reading the whole log.
    std::string access = TestPeers::WaitForText(P().Nginx.Folder + "/access.log", "\"GET /range.bin HTTP/1.1\"");
    EXPECT_NE(std::string::npos, access.find("\"GET /small.txt HTTP/1.1\" 200"));
    EXPECT_NE(std::string::npos, access.find("\"GET /small.txt HTTP/1.1\" 304"));
    EXPECT_NE(std::string::npos, access.find("\"GET /range.bin HTTP/1.1\" 206"));
    // nginx offers HTTP/2, yet every logged request is HTTP/1.1.
    EXPECT_EQ(std::string::npos, access.find("HTTP/2"));
}

TEST_F(DownloadFileTaskTest, CancelStopsATransferThatWaitsForItsBody)
{
    // The server sends its header block and then nothing for a minute.
    InitTimer();
    // The peer's request log spans the whole suite, so the test counts earlier /stall requests and
    // then waits for that count to grow.
    const size_t before = TestPeers::LoggedRequests(P().Http, {"\"GET\"", "/stall?seconds=60"}).size();
    Korvan::DownloadFileTask task(false);
    task.AddDownloadToMemory(P().Http.Url("/stall?seconds=60").c_str());
    task.AddDownloadToMemory(P().Http.Url("/files/small.txt").c_str());
    std::thread worker([&] { RunLikeWorker(task); });
    EXPECT_TRUE(TestWait::Until([&] {
        return TestPeers::LoggedRequests(P().Http, {"\"GET\"", "/stall?seconds=60"}).size() > before;
    }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(task.Cancel(true));
    // Far below the stall; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Cancel returns with the task in StateRan, and the worker finishes the run as Failed.
    EXPECT_EQ(Korvan::Task::StateRan, task.State.load());
    worker.join();
    EXPECT_EQ(StatusCode(Status::Failed), task.Status);
    // A cancel ends the run with this curl code, and it is not logged as a cURL error.
    EXPECT_EQ(42u, task.CurlCode);
    EXPECT_EQ(0u, task.CurrentTransfer.load());  // the second transfer never started
    EXPECT_FALSE(Logged.Contains("cURL returned error"));
    EXPECT_LE(Logged.Count("Waiting\n"), 3u);  // about one line a second at most
}

TEST_F(DownloadFileTaskTest, TransferWithoutProxyIgnoresTheProxyVariables)
{
    // A proxy variable pointing nowhere must not catch a transfer that is meant to go direct.
    std::string nowhere = "http://127.0.0.1:" + std::to_string(P().Http.BlackholePort);
    // Both spellings point at the blackhole port, so a transfer that used either variable would
    // hang instead of fetching the file.
    setenv("http_proxy", nowhere.c_str(), 1);
    setenv("HTTP_PROXY", nowhere.c_str(), 1);
    Korvan::DownloadFileTask task(true);
    task.AddDownload(P().Http.Url("/files/small.txt").c_str(), Local("direct.txt").c_str());
    RunLikeWorker(task);
    // Unset right after the run so that later tests in this process never see them.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_EQ("hello world\n", ReadFile(Local("direct.txt")));
}

// A server that stops in the middle of a body and keeps its connection open: once nothing has
// moved for the no-progress time the transfer ends as timed out and says why, while a transfer
// whose pieces keep coming completes however much longer than that it takes.
TEST_F(DownloadFileTaskTest, ADeadConnectionEndsTheTransferWhileASlowOneCompletes)
{
    // Two seconds without data movement ends a transfer.
    const std::chrono::seconds noProgress(2);
    // The stall case sends 100 KB and then nothing, so it must end after 2 s of idling. The slow
    // case's 1.5 s gaps stay under 2 s, and its 7.5 s total is more than three times the limit (6
    // s). This shows the timer measures idle time, not total time.
    struct Case {
        const char* Name;
        std::string Path;
        bool Completes;
    } cases[] = {
        {"100 KB, then nothing for a minute", "/stall?bytes=102400&seconds=60", false},
        {"a piece every 1.5 s for 7.5 s", "/slow?pieces=5&delay=1.5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string url = P().Http.Url(c.Path);
        std::string target = Local("noprogress.bin");
        Korvan::DownloadFileTask task(false);
        task.NoProgressTimeout = noProgress;
        task.AddDownload(url.c_str(), target.c_str());
        auto start = std::chrono::steady_clock::now();
        RunLikeWorker(task);
        auto took = std::chrono::steady_clock::now() - start;
        std::string dead = "No data moved for 2 seconds, the connection is taken as dead and the transfer ended: ";
        if (c.Completes) {
            EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
            EXPECT_GT(took, noProgress * 3);
            // 5 pieces of 1024 bytes each.
            EXPECT_EQ(ReadFile(target).size(), 5u * 1024u);
            EXPECT_FALSE(Logged.Contains(dead + url)) << Logged.Text();
        } else {
            EXPECT_EQ(StatusCode(Status::Timeout), task.Status);
            EXPECT_EQ(28u, task.CurlCode);
            // The 102400 bytes sent before the stall were all counted, so the timer fired only
            // after data stopped.
            EXPECT_GE(task.BytesDone.load(), 102400u);
            EXPECT_GE(took, noProgress);
            // Far below the stall; the bound leaves room for a loaded machine.
            EXPECT_LT(took, std::chrono::seconds(40));
            EXPECT_TRUE(Logged.Contains(dead + url + "\n")) << Logged.Text();
            EXPECT_FALSE(FileExists(target));
        }
    }

    // Every connection has TCP keep-alive on, so that a peer that vanished without a word ends
    // the transfer as a receive error.
    Korvan::DownloadFileTask task(false);
    task.AddDownloadToMemory(P().Http.Url("/files/small.txt").c_str());
    RunLikeWorker(task);
    ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
    // The test requires the finished handle to still report its open socket, so that socket's
    // options can be read.
    curl_socket_t socket = CURL_SOCKET_BAD;
    ASSERT_EQ(CURLE_OK, curl_easy_getinfo(task.Curl, CURLINFO_ACTIVESOCKET, &socket));
    ASSERT_NE(CURL_SOCKET_BAD, socket);
    int on = 0, idle = 0, interval = 0;
    // size is both input and output for each getsockopt call; every option read here is an int, so
    // it stays sizeof(int).
    socklen_t size = sizeof(int);
    EXPECT_EQ(0, getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, &size));
    EXPECT_EQ(0, getsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size));
    EXPECT_EQ(0, getsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size));
    EXPECT_EQ(1, on);
    // Idle time and interval must match the platform's KeepAliveIdle and KeepAliveInterval counts.
    EXPECT_EQ(Platform::KeepAliveIdle.count(), idle);
    EXPECT_EQ(Platform::KeepAliveInterval.count(), interval);
}
