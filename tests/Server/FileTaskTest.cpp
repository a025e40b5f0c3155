#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "Server/DownloadFileTask.h"
#include "Server/FileTasks.h"
#include "Server/S3.h"
#include "Server/TransferFixture.h"

using namespace TransferTest;

namespace {

// Records what the header parser asks, and answers like the base class.
class RecordingTask : public Korvan::FileTask {
public:
    std::vector<int> Asked;
    void Run() override { }
    bool CheckStatus(int status, uint64_t contentLength, int reserved) override
    {
        Asked.push_back(status);
        return FileTask::CheckStatus(status, contentLength, reserved);
    }
    // Feeds a header block line by line as libcurl does; returns false when a line was refused.
    bool Feed(const std::string& block)
    {
        size_t start = 0;
        while (start < block.size()) {
            size_t end = block.find('\n', start);
            end = end == std::string::npos ? block.size() : end + 1;
            std::string line = block.substr(start, end - start);
            if (HeaderCallback(line.data(), 1, line.size(), this) != line.size()) return false;
            start = end;
        }
        return true;
    }
};

class FileTaskTest : public ::testing::Test {
protected:
    TestPeers::TempFolder Dir;
    LogCapture Logged {Dir.Path() + "/test.log"};
};

}  // namespace

TEST_F(FileTaskTest, CommandLineProxyNeedsHostAndPortInSixteenBits)
{
    struct Case {
        const char* port;
        bool used;
    } cases[] = {{nullptr, false}, {"0", false}, {"65536", false}, {"8080", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port ? c.port : "(absent)");
        ScopedOption host("proxyhost", "proxy.example");
        std::unique_ptr<ScopedOption> port(c.port ? new ScopedOption("proxyport", c.port) : nullptr);
        ScopedOption user("proxyuser", "ann");
        RecordingTask task;
        EXPECT_EQ(c.used, task.ProxyAddress.Length != 0);
        if (c.used) {
            EXPECT_STREQ("proxy.example:8080", task.ProxyAddress.CStr());
            EXPECT_EQ(0x7FFFFFEFu, task.ProxyAuth);
            EXPECT_STREQ("ann", task.ProxyUser.CStr());
            EXPECT_TRUE(Logged.Contains("Using proxy information from commandline as default: proxy.example, 8080. "
                                        "Expecting SSO or no auth at all.\n"));
        } else {
            EXPECT_EQ(0u, task.ProxyAuth);
            EXPECT_FALSE(Logged.Contains("Using proxy information"));
        }
    }
}

TEST_F(FileTaskTest, ProxySettingsAndCredentials)
{
    RecordingTask task;
    EXPECT_FALSE(task.SetProxy(nullptr, 3128, "u", "p", false));
    EXPECT_FALSE(task.SetProxy("", 3128, "u", "p", false));
    EXPECT_EQ(0u, task.ProxyAuth);

    ASSERT_TRUE(task.SetProxy("127.0.0.1", 3128, nullptr, nullptr, false));
    EXPECT_STREQ("127.0.0.1:3128", task.ProxyAddress.CStr());
    EXPECT_EQ(0x7FFFFFEFu, task.ProxyAuth);
    EXPECT_EQ(0u, task.ProxyUser.Length);
    EXPECT_FALSE(Logged.Contains("Forcing Basic"));

    task.SetProxy("127.0.0.1", 3128, "ann", "secret", true);
    EXPECT_EQ(1u, task.ProxyAuth);
    EXPECT_TRUE(Logged.Contains("Forcing Basic auth for proxy server\n"));

    // Null credentials keep the stored ones.
    task.SetProxy("127.0.0.1", 3129, nullptr, nullptr, false);
    EXPECT_STREQ("ann", task.ProxyUser.CStr());
    EXPECT_STREQ("secret", task.ProxyPassword.CStr());
    EXPECT_EQ(0x7FFFFFEFu, task.ProxyAuth);

    // The address is libcurl's: an IPv6 literal in brackets, a proxy scheme kept in front.
    for (auto [host, address] : {std::pair {"::1", "[::1]:3128"}, std::pair {"[::1]", "[::1]:3128"},
             std::pair {"socks5h://fe80::1%25lo", "socks5h://[fe80::1%25lo]:3128"},
             std::pair {"https://p.example", "https://p.example:3128"}}) {
        task.SetProxy(host, 3128, nullptr, nullptr, false);
        EXPECT_STREQ(address, task.ProxyAddress.CStr()) << host;
    }

    // Clearing the proxy leaves none.
    EXPECT_FALSE(task.SetProxy(nullptr, 0, nullptr, nullptr, false));
    EXPECT_EQ(0u, task.ProxyAddress.Length);
    EXPECT_EQ(0u, task.ProxyAuth);
}

TEST_F(FileTaskTest, SetHeaderReplacesCaseInsensitivelyByMovingTheLastLine)
{
    RecordingTask task;
    task.SetHeader("Accept", "a");
    task.SetHeader("Cache-Control", "no-cache");
    task.SetHeader("Pragma", "no-cache");
    task.SetHeader("accept", "b");
    ASSERT_EQ(3u, task.HeaderLines.Count());
    EXPECT_STREQ("Pragma: no-cache", task.HeaderLines[0].CStr());
    EXPECT_STREQ("Cache-Control: no-cache", task.HeaderLines[1].CStr());
    EXPECT_STREQ("accept: b", task.HeaderLines[2].CStr());
    EXPECT_FALSE(task.RemoveHeader("Accept-Language"));
    EXPECT_TRUE(task.RemoveHeader("PRAGMA"));
    EXPECT_EQ(2u, task.HeaderLines.Count());
    EXPECT_STREQ("accept: b", task.HeaderLines[0].CStr());
}

TEST_F(FileTaskTest, AddTransferRules)
{
    Korvan::DownloadFileTask task;
    MemoryBuffer buffer(16);
    EXPECT_EQ(nullptr, task.AddTransfer(nullptr, "a", nullptr, false, nullptr, nullptr, true));

    // The local path keeps its bytes: a '\' is part of a name.
    Transfer* t = task.AddTransfer("http://h/x", "/data/a\\b/file.bin", &buffer, true, "u", nullptr, true);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("/data/a\\b/file.bin", t->LocalPath.CStr());
    EXPECT_EQ(nullptr, t->Stream);
    EXPECT_FALSE(t->OwnsStream);
    EXPECT_EQ(-1, t->RangeLength);
    EXPECT_STREQ("u", t->User.CStr());
    EXPECT_EQ(0u, t->Password.Length);

    ASSERT_TRUE(task.AddDownloadToMemory("http://h/y", &buffer, false, nullptr, nullptr, false));
    EXPECT_EQ(&buffer, task.Transfers[1].Stream);
    EXPECT_FALSE(task.Transfers[1].VerifyPeer);

    // Once the task ran, nothing can be added until Reset.
    ScopedOption offline("offline", nullptr);
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_FALSE(task.AddDownload("http://h/z", "z"));
    task.Reset(true);
    EXPECT_EQ(2u, task.Transfers.Count());
    EXPECT_TRUE(task.AddDownload("http://h/z", "z"));
}

// A stream has one owner: a transfer only moves, the move hands the stream over, and the
// list's growth keeps each owned stream with its own entry until the task frees it once.
TEST_F(FileTaskTest, TransfersHandTheirStreamOverAndKeepItThroughTheListGrowth)
{
    static_assert(!std::is_copy_constructible_v<Transfer> && !std::is_copy_assignable_v<Transfer>);

    Transfer original;
    original.Url = "http://h/a";
    original.Stream = new MemoryBuffer(16);
    original.OwnsStream = true;
    Transfer moved(std::move(original));
    EXPECT_EQ(nullptr, original.Stream);
    EXPECT_FALSE(original.OwnsStream);
    ASSERT_NE(nullptr, moved.Stream);
    EXPECT_TRUE(moved.OwnsStream);
    EXPECT_STREQ("http://h/a", moved.Url.CStr());
    delete moved.Stream;

    RecordingTask task;
    const uint32_t count = 3 * Korvan::FileTask::InitialTransferSlots;
    std::vector<MemoryBuffer*> streams;
    for (uint32_t i = 0; i < count; ++i) {
        streams.push_back(new MemoryBuffer(16));
        std::string url = "http://h/" + std::to_string(i);
        ASSERT_TRUE(task.AddDownloadToMemory(url.c_str(), streams.back(), true));
    }
    ASSERT_EQ(count, task.Transfers.Count());
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(streams[i], task.Transfers[i].Stream);
        EXPECT_TRUE(task.Transfers[i].OwnsStream);
        EXPECT_STREQ(("http://h/" + std::to_string(i)).c_str(), task.Transfers[i].Url.CStr());
    }
}

TEST_F(FileTaskTest, ReadResponseTextConsumesTheBuffer)
{
    RecordingTask task;
    EXPECT_EQ(0u, task.ReadResponseText().Length);
    auto* buffer = new MemoryBuffer(64);
    buffer->Write("1.2.3.4", 7);
    ASSERT_TRUE(task.AddDownloadToMemory("http://h/v", buffer, true));
    EXPECT_STREQ("1.2.3.4", task.ReadResponseText().CStr());
    EXPECT_EQ(0u, task.ReadResponseText().Length);
}

TEST_F(FileTaskTest, ProgressAndRunsWithoutNetwork)
{
    TestPeers::TempFolder files;
    std::string target = files.Path() + "/never.bin";
    {
        // offline: success without touching the network or files.
        ScopedOption offline("offline", nullptr);
        Korvan::DownloadFileTask task;
        task.AddDownload("http://127.0.0.1:1/never", target.c_str());
        EXPECT_EQ(0.0f, task.GetProgress());
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ(1.0f, task.GetProgress());
        EXPECT_EQ(1.0f, task.Progress.load());
        EXPECT_FALSE(TestPeers::FileExists(target));
    }
    {
        // No transfers: success.
        Korvan::DownloadFileTask task;
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        task.OnFinished();
        EXPECT_TRUE(Logged.Contains("Download succeeded for: . Status: 0\n"));
    }
    {
        // Cancelled before the run: fails without a request, until Reset.
        Korvan::DownloadFileTask task;
        task.AddDownload("http://127.0.0.1:1/never", target.c_str());
        EXPECT_TRUE(task.Cancel(false));
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Failed), task.Status);
        EXPECT_EQ(1.0f, task.GetProgress());
        EXPECT_EQ(0u, task.CurlCode);
        task.Quiet = true;
        size_t before = Logged.Text().size();
        task.OnFinished();
        EXPECT_EQ(before, Logged.Text().size());
        task.Reset(true);
        EXPECT_FALSE(task.Abort);
        EXPECT_EQ(0.0f, task.GetProgress());
    }
}

TEST_F(FileTaskTest, StatusFromCurlCode)
{
    struct Case {
        uint32_t code;
        Status status;
    } cases[] = {{0, Status::Succeeded}, {5, Status::ProxyNotResolved}, {6, Status::HostNotResolved},
        {7, Status::ConnectFailed}, {9, Status::AccessDenied}, {28, Status::Timeout}, {55, Status::SendReceiveError},
        {56, Status::SendReceiveError}, {23, Status::Failed}, {77, Status::Failed}, {1, Status::Failed}};
    for (const Case& c : cases) EXPECT_EQ(StatusCode(c.status), Korvan::FileTask::StatusFromCurlCode(c.code)) << c.code;
}

TEST_F(FileTaskTest, HeaderBlocksAreJudged)
{
    struct Case {
        const char* name;
        std::string block;
        bool accepted;
        std::vector<int> asked;
        uint64_t contentLength;
        const char* etag;
    } cases[] = {
        {"ok with length and etag", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nETag:  \"abc\"  \r\n\r\n", true, {200},
            42, "\"abc\""},
        {"names in any case", "HTTP/1.1 200 OK\r\ncontent-length: 7\r\netag: W/\"x\"\r\n\r\n", true, {200}, 7,
            "W/\"x\""},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", false, {404}, 9, ""},
        {"HTTP/1.0 judged like 1.1", "HTTP/1.0 500 Oops\r\n\r\n", false, {500}, 0, ""},
        {"tunnel answer passes unasked", "HTTP/1.1 200 Connection Established\r\n\r\n", true, {}, 0, ""},
        {"other protocols pass", "HTTP/2 404\r\n\r\n", true, {}, 0, ""},
        {"no length announced", "HTTP/1.1 204 No Content\r\n\r\n", true, {204}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTask task;
        task.AddDownloadToMemory("http://h/", nullptr, true);
        EXPECT_EQ(c.accepted, task.Feed(c.block));
        EXPECT_EQ(c.asked, task.Asked);
        EXPECT_EQ(c.contentLength, task.ContentLength);
        EXPECT_STREQ(c.etag, task.Transfers[0].ETag.CStr());
    }
    EXPECT_TRUE(Logged.Contains("Status: 404: Not Found\r\n"));
    EXPECT_TRUE(Logged.Contains("Status: 500: Oops\r\n"));
}

TEST_F(FileTaskTest, BlocksFollowEachOtherAndAProxyChallengeWaitsForTheFinalAnswer)
{
    RecordingTask task;
    task.AddDownloadToMemory("http://h/", nullptr, true);
    task.SetProxy("127.0.0.1", 3128, "ann", "pw", false);
    // libcurl answers this challenge itself: not judged yet.
    EXPECT_TRUE(task.Feed("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"));
    EXPECT_TRUE(task.Asked.empty());
    EXPECT_EQ(407u, task.DeferredStatus);
    EXPECT_TRUE(task.Feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"));
    EXPECT_EQ(std::vector<int> {200}, task.Asked);
    EXPECT_EQ(0u, task.DeferredStatus);

    // Basic only: libcurl sent the credentials already, so a 407 is final at once.
    RecordingTask basic;
    basic.AddDownloadToMemory("http://h/", nullptr, true);
    basic.SetProxy("127.0.0.1", 3128, "ann", "pw", true);
    EXPECT_FALSE(basic.Feed("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
    EXPECT_EQ(std::vector<int> {407}, basic.Asked);
}

TEST_F(FileTaskTest, OversizedHeaderBlockIsNotStoredBeyondTheBuffer)
{
    RecordingTask task;
    task.AddDownloadToMemory("http://h/", nullptr, true);
    std::string block = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(Korvan::FileTask::HeaderSize, 'f') +
        "\r\nContent-Length: 5\r\n\r\n";
    EXPECT_TRUE(task.Feed(block));
    EXPECT_LT(task.HeaderLength, Korvan::FileTask::HeaderSize);
    EXPECT_EQ(5u, task.ContentLength);
    EXPECT_TRUE(Logged.Contains("Assertion failed: me->HeaderLength + bufferSize < sizeof(me->Header)"));
}

TEST_F(FileTaskTest, VerboseTraceMasksSecretsAndSkipsSchannelText)
{
    auto trace = [](curl_infotype type, std::string text) {
        Korvan::FileTask::DebugCallback(nullptr, type, text.data(), text.size(), nullptr);
    };
    trace(CURLINFO_HEADER_OUT,
        "GET / HTTP/1.1\r\nAuthorization: Basic YW5uOnNlY3JldA==\r\n"
        "Proxy-Authorization: NTLM TlRMTVNTUAAB\r\n\r\n");
    trace(CURLINFO_HEADER_OUT, "authorization: AWS AKID:c2lnbmF0dXJl\r\n");
    trace(CURLINFO_HEADER_OUT, "Authorization: b25lLXdvcmQtc2VjcmV0\r\n");
    trace(CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n");
    trace(CURLINFO_TEXT, "schannel: something\n");
    trace(CURLINFO_TEXT, "Closing connection 0\n");
    trace(CURLINFO_DATA_IN, "body bytes");
    std::string log = Logged.Text();
    EXPECT_EQ(std::string::npos, log.find("YW5uOnNlY3JldA"));
    EXPECT_EQ(std::string::npos, log.find("TlRMTVNTUAAB"));
    EXPECT_EQ(std::string::npos, log.find("c2lnbmF0dXJl"));
    EXPECT_EQ(std::string::npos, log.find("b25lLXdvcmQtc2VjcmV0"));
    EXPECT_NE(std::string::npos, log.find("Authorization: Basic ****"));
    EXPECT_NE(std::string::npos, log.find("Recv header: HTTP/1.1 200 OK \n"));
    EXPECT_NE(std::string::npos, log.find("Info: Closing connection 0\n"));
    EXPECT_EQ(std::string::npos, log.find("schannel"));
    EXPECT_EQ(std::string::npos, log.find("body bytes"));
}

TEST_F(FileTaskTest, FtpAndS3UrlTests)
{
    EXPECT_TRUE(Korvan::IsFtpUrl("ftp://h/a"));
    EXPECT_FALSE(Korvan::IsFtpUrl("FTP://h/a"));
    EXPECT_FALSE(Korvan::IsFtpUrl(String("http://h/ftp://")));
    EXPECT_TRUE(Korvan::IsAmazonUrl("https://b.s3.amazonaws.com/k"));
    EXPECT_FALSE(Korvan::IsAmazonUrl(String("https://example.com/k")));
    EXPECT_FALSE(Korvan::FileTask::HasSspiSupport());

    RecordingTask task;
    EXPECT_FALSE(task.IsFtpUrl());  // no transfer: logs the assertion and reads the spare element
    EXPECT_TRUE(Logged.Contains("Assertion failed: CurrentTransfer < Transfers.Count()"));
}

TEST_F(FileTaskTest, S3CanonicalResource)
{
    struct Case {
        const char* url;
        const char* resource;
    } cases[] = {
        {"https://my-bucket.s3.amazonaws.com/a/b.7z?versionId=3", "/my-bucket/a/b.7z"},
        {"http://bkt.s3.amazonaws.com.localhost:8080/dir/o.txt", "/bkt/dir/o.txt"},
        {"https://bkt.s3.amazonaws.com/", "/bkt/"},
        {"https://bkt.s3.amazonaws.com", "/bkt"},
        {"https://s3.amazonaws.com/bkt/key", "/s3/bkt/key"},
    };
    for (const Case& c : cases) {
        char out[1024];
        Korvan::S3CanonicalResource(c.url, out);
        EXPECT_STREQ(c.resource, out) << c.url;
    }
    std::string longUrl = "https://b.s3.amazonaws.com/" + std::string(1100, 'k');
    char out[1024];
    Korvan::S3CanonicalResource(longUrl.c_str(), out);
    EXPECT_EQ(1023u, strlen(out));
    EXPECT_EQ(0, strncmp(out, "/b/kkk", 6));
}

TEST_F(FileTaskTest, S3EndpointDomainIsASuffixOfTheSameBucket)
{
    struct Case {
        const char* from;
        const char* to;
        bool same;
    } cases[] = {
        {"b.s3.amazonaws.com", "b.s3.eu-west-1.amazonaws.com", true},
        {"b.s3.amazonaws.com", "b.s3-eu-west-1.amazonaws.com", true},
        {"b.s3.eu-west-1.amazonaws.com", "b.s3.amazonaws.com", true},
        {"B.S3.AmazonAWS.com", "b.s3.eu-west-1.amazonaws.com", true},
        {"b.s3.amazonaws.com.localhost", "b.s3.eu-west-1.amazonaws.com.localhost", true},
        {"b.s3.amazonaws.com", "other.s3.eu-west-1.amazonaws.com", false},  // another bucket
        {"b.s3.amazonaws.com", "b.s3.amazonaws.com.evil.example", false},   // marker inside, not a suffix
        {"b.s3.amazonaws.com", "b.s3.evilamazonaws.com", false},
        {"b.s3.amazonaws.com", "b.ec2.amazonaws.com", false},  // not an S3 endpoint
        {"b.s3.amazonaws.com", "b.s3x.amazonaws.com", false},
        {"b.s3.amazonaws.com", "b.amazonaws.com", false},
        {"b.s3.amazonaws.com.localhost", "b.s3.eu-west-1.amazonaws.com", false},
        {"b.example.com", "b.s3.amazonaws.com", false},
        {"", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.same, Korvan::IsSameS3Endpoint(c.from, c.to)) << c.from << " -> " << c.to;
}

TEST_F(FileTaskTest, S3AuthorizationMatchesThePublishedExample)
{
    char line[256];
    ASSERT_TRUE(
        Korvan::BuildS3Authorization(line, "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg",
            "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"));
    EXPECT_STREQ("Authorization: AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU=", line);
    // A line that does not fit is refused.
    std::string longUser(240, 'u');
    EXPECT_FALSE(Korvan::BuildS3Authorization(line, "x", longUser.c_str(), "k"));
}

TEST_F(FileTaskTest, S3FileETagIsTheMd5OfTheFile)
{
    std::string empty = Dir.Path() + "/empty.bin";
    std::string abc = Dir.Path() + "/abc.bin";
    ASSERT_TRUE(TestPeers::WriteFile(empty, ""));
    ASSERT_TRUE(TestPeers::WriteFile(abc, "abc"));
    char tag[33];
    ASSERT_TRUE(Korvan::S3FileETag(String(empty.c_str()), tag));
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", tag);
    ASSERT_TRUE(Korvan::S3FileETag(String(abc.c_str()), tag));
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", tag);
    EXPECT_FALSE(Korvan::S3FileETag(String((Dir.Path() + "/missing").c_str()), tag));
}

TEST_F(FileTaskTest, S3StringToSignAndHeaders)
{
    struct Case {
        bool headOnly;
        const char* user;
        const char* verb;
        bool signedLine;
    } cases[] = {{false, "AKID", "GET", true}, {true, "AKID", "HEAD", true}, {false, "", "GET", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        RecordingTask task;
        Transfer* t = task.AddTransfer(
            "https://my-bucket.s3.amazonaws.com/a/b.7z?versionId=3", nullptr, nullptr, false, c.user, "secret", true);
        t->HeadOnly = c.headOnly;
        task.SetupTransfer(0);
        task.SignS3Request(c.verb);
        std::vector<std::string> lines;
        for (curl_slist* l = task.RequestHeaders; l; l = l->next) lines.push_back(l->data);
        ASSERT_GE(lines.size(), 1u);
        ASSERT_EQ(0u, lines[0].find("x-amz-date: "));
        std::string date = lines[0].substr(12);
        EXPECT_EQ(29u, date.size());  // "Tue, 05 Mar 2024 09:07:03 GMT"
        EXPECT_EQ(c.signedLine ? 2u : 1u, lines.size());
        if (c.signedLine) {
            std::string toSign = std::string(c.verb) + "\n\n\n\nx-amz-date:" + date + "\n/my-bucket/a/b.7z";
            char expected[256];
            ASSERT_TRUE(Korvan::BuildS3Authorization(expected, toSign.c_str(), "AKID", "secret"));
            EXPECT_EQ(expected, lines[1]);
        }
    }
}

TEST_F(FileTaskTest, UrlsInLogLinesHideCredentials)
{
    Korvan::DownloadFileTask task;
    task.AddDownloadToMemory("ftp://ann:secret@127.0.0.1:1/file", nullptr, true);
    task.Status = StatusCode(Status::Failed);
    task.OnFinished();
    EXPECT_TRUE(Logged.Contains("Download failed for: ftp://***@127.0.0.1:1/file. Status: 0\n"));
    EXPECT_FALSE(Logged.Contains("secret"));
}
