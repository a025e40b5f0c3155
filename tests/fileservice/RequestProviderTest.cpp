/*
 * Drives RequestProvider against a local test server that records every request it receives, so a
 * test can count the requests containing given text fragments. Before a request, a response sink
 * is chosen (XML tree, callback, file or discard); Post also needs a body source. The request then
 * returns a status or throws HttpException, whose Code is an HTTP status or one of the provider's
 * own codes, with a curl result in Detail where one applies. Cases cover headers, proxy choice,
 * size and node bounds, cancelling from another thread, dead connections, certificate checks and
 * proxy authentication. The fixture resets command-line options around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "Base/File.h"
#include "Base/Log.h"
#include "Support/PeakMemory.h"
#include "Support/Waiting.h"
#include "fileservice/FileServicePeer.h"
#include "fileservice/HttpException.h"
#include "fileservice/RequestProvider.h"

using FileServiceTest::Server;
using FileServiceTest::SetOptions;
using Korvan::HttpException;
using Korvan::RequestProvider;

namespace {

// Owns the tree a request writes through &Tree and frees it at scope end. It starts null because
// the provider fills the pointer, and a test that reuses it must free the old tree first.
struct TreeHolder {
    mxml_node_t* Tree = nullptr;
    ~TreeHolder()
    {
        if (Tree) mxmlDelete(Tree);
    }
};

// Runs call and returns the exception it threw; Code -1 when it threw none.
HttpException Thrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const HttpException& e) {
        return e;
    }
    // Code and Detail of -1 mark that nothing was thrown, and tests compare against them directly.
    return HttpException("", -1, -1);
}

// Collects the log of one test in a file of its own.
struct LogCapture {
    // Members initialize in declaration order, so Dir exists before Path is built from it. Members
    // are destroyed after the destructor body, so the log is closed before its folder goes away.
    TestPeers::TempFolder Dir;
    std::string Path = Dir.Path() + "/test.log";
    LogCapture() { OpenLog(Path.c_str()); }
    ~LogCapture() { CloseLog(); }
    std::string Text() const { return TestPeers::ReadFile(Path); }
};

// Returns the MD5 of data as lowercase hex, two digits per byte. piece holds those two digits plus
// the NUL that snprintf writes.
std::string Md5(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char piece[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(piece, sizeof(piece), "%02x", digest[i]);
        hex += piece;
    }
    return hex;
}

// Accepts either the string element itself or a tree above it, such as a document that starts with
// an XML declaration. It returns the text of the first string element found, or a String built
// from null when there is none.
String FirstText(mxml_node_t* tree)
{
    const char* name = mxmlGetElement(tree);
    mxml_node_t* node = name && strcmp(name, "string") == 0
        ? tree
        : mxmlFindElement(tree, tree, "string", nullptr, nullptr, MXML_DESCEND);
    return String(node ? mxmlGetOpaque(node) : nullptr);
}

class RequestProviderTest : public ::testing::Test {
protected:
    // SetUp gives each test the default command-line options and TearDown frees them. Options one
    // test sets, such as a proxy, therefore never reach the next test.
    void SetUp() override { SetOptions(); }
    void TearDown() override { FreeCommandLineBuffers(); }
};

}  // namespace

TEST_F(RequestProviderTest, BaseUrlGivesHostAndPort)
{
    struct Case {
        const char* Url;
        const char* Base;
        uint16_t Port;
    } cases[] = {
        {"https://h.invalid:8443/", "https://h.invalid", 8443},
        {"https://h.invalid/", "https://h.invalid", 443},
        {"HTTPS://h.invalid", "HTTPS://h.invalid", 443},
        {"http://h.invalid", "http://h.invalid", 80},
        {"https://h.invalid:8443/fms", "https://h.invalid", 8443},
        {"https://h.invalid:x", "https://h.invalid", 0},
        {"https://h.invalid//", "https://h.invalid/", 443},
        {"http:/", "http:", 80},
        {"https://[::1]:8443/fms", "https://[::1]", 8443},
        {"http://[fe80::1%25eth0]", "http://[fe80::1%25eth0]", 80},
    };
    // The port is split off into Port and left out of BaseUrl. With no port given, it follows the
    // scheme in either letter case (443 for https, 80 for http); a port that is not a number gives
    // 0, and bracketed IPv6 hosts keep their colons.
    for (const Case& c : cases) {
        RequestProvider provider(c.Url, true, "", "", "");
        EXPECT_STREQ(provider.BaseUrl.CStr(), c.Base) << c.Url;
        EXPECT_EQ(provider.Port, c.Port) << c.Url;
    }
}

TEST_F(RequestProviderTest, ProxyOfConstructorWinsOverCommandLine)
{
    struct Case {
        const char* Proxy;
        std::vector<std::pair<std::string, std::string>> Options;
        const char* WantProxy;
        const char* WantUser;
        const char* WantPassword;
    } cases[] = {
        {"", {{"proxyhost", "127.0.0.1"}, {"proxyport", "3128"}, {"proxyuser", "u"}, {"proxypassword", "p"}},
            "127.0.0.1:3128", "u", "p"},
        {"", {{"proxyhost", "127.0.0.1"}, {"proxyport", "3128"}}, "127.0.0.1:3128", "cu", "cp"},
        {"127.0.0.1:1", {{"proxyhost", "127.0.0.1"}, {"proxyport", "3128"}, {"proxyuser", "u"}}, "127.0.0.1:1", "cu",
            "cp"},
        {"", {{"proxyhost", "127.0.0.1"}}, "", "cu", "cp"},
        {"", {{"proxyhost", "127.0.0.1"}, {"proxyport", "0"}}, "", "cu", "cp"},
    };
    // A command-line proxy needs both a host and a non-zero port, else no proxy is used. A proxy
    // given to the constructor wins and keeps the constructor's user and password. The
    // command-line user and password replace the constructor's only for a command-line proxy that
    // names them both.
    for (const Case& c : cases) {
        SetOptions(c.Options);
        RequestProvider provider("https://h.invalid", true, c.Proxy, "cu", "cp");
        EXPECT_STREQ(provider.Proxy.CStr(), c.WantProxy) << c.Proxy;
        EXPECT_STREQ(provider.ProxyUser.CStr(), c.WantUser) << c.Proxy;
        EXPECT_STREQ(provider.ProxyPassword.CStr(), c.WantPassword) << c.Proxy;
    }
}

TEST_F(RequestProviderTest, GetSendsServiceHeadersAndParsesAnswer)
{
    Server server;
    ASSERT_TRUE(server.Start(true));
    ASSERT_TRUE(server.WriteDoc("a", "<?xml version=\"1.0\"?>\r\n<string>hello</string>"));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");

    TreeHolder tree;
    ASSERT_TRUE(provider.SetXmlResponse(&tree.Tree));
    EXPECT_EQ(provider.Get("test/doc/a", "tok"), 200);
    ASSERT_NE(tree.Tree, nullptr);
    EXPECT_STREQ(FirstText(tree.Tree).CStr(), "hello");

    // The Host header carries the numeric loopback address and the server's port. Date is checked
    // apart below because its value changes.
    std::string host = "\"Host\", \"127.0.0.1:" + std::to_string(server.Peer.Port) + "\"";
    // Requests keeps the recorded requests that contain every fragment given, so exactly one match
    // shows that all these headers went out in the same request.
    auto sent =
        server.Requests({"\"/test/doc/a\"", host, "\"Accept\", \"text/xml\"", "\"Accept-Encoding\", \"identity\"",
            "\"Cache-Control\", \"no-cache\"", "\"Authorization\", \"rvzbkp-kmcv tok\"", " GMT\"", "\"HTTP/1.1\""});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"Date\", \""), std::string::npos);

    // No token, no authorization line.
    ASSERT_TRUE(provider.SetXmlResponse(&tree.Tree));
    // The first answer's tree is freed and the pointer nulled, so the second answer neither leaks
    // it nor is mistaken for it.
    mxmlDelete(tree.Tree);
    tree.Tree = nullptr;
    EXPECT_EQ(provider.Get("test/doc/a", ""), 200);
    EXPECT_EQ(server.Requests({"\"/test/doc/a\""}).size(), 2u);
    // Only the first request, sent with a token, matches "Authorization".
    EXPECT_EQ(server.Requests({"Authorization"}).size(), 1u);
}

TEST_F(RequestProviderTest, XmlSinkKeepsTreeForEmptyBodyAndNullsBadXml)
{
    Server server;
    ASSERT_TRUE(server.Start(true));
    ASSERT_TRUE(server.WriteDoc("empty", ""));
    ASSERT_TRUE(server.WriteDoc("bad", "<a><b></a>"));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");

    // The holder keeps owning the marker; tree is a separate pointer the provider may overwrite.
    // Nulling it at the end therefore cannot leak the marker.
    TreeHolder marker;
    marker.Tree = mxmlNewElement(nullptr, "marker");
    mxml_node_t* tree = marker.Tree;
    provider.SetXmlResponse(&tree);
    EXPECT_EQ(provider.Get("test/doc/empty", ""), 200);
    // An empty body writes nothing into the pointer, so it still points at the marker.
    EXPECT_EQ(tree, marker.Tree);

    provider.SetXmlResponse(&tree);
    EXPECT_EQ(provider.Get("test/doc/bad", ""), 200);
    // Malformed XML sets the pointer to null instead of leaving a partial tree.
    EXPECT_EQ(tree, nullptr);
}

TEST_F(RequestProviderTest, StatusesMapToResultsAndExceptions)
{
    Server server;
    ASSERT_TRUE(server.Start(true));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");
    LogCapture log;
    struct Case {
        const char* Path;
        int32_t Code;  // -1: no exception
        int32_t Detail;
        const char* What;
        int32_t Result;
    } cases[] = {
        {"test/status/404", 404, CURLE_WRITE_ERROR, "Not Found\r", 0},
        {"test/status/503", 503, CURLE_WRITE_ERROR, "Service Unavailable\r", 0},
        {"test/http10", 904, 0, "CURL error, see CURL result", 0},
        {"test/redirect", -1, -1, "", 302},
        // XML answers are held in memory: one that reaches 10 MiB, announced or not, stops.
        {"test/big?size=-1", 904, CURLE_WRITE_ERROR, "CURL error, see CURL result", 0},
        {"test/big?size=10485760", 904, CURLE_WRITE_ERROR, "CURL error, see CURL result", 0},
        {"test/big?size=10485760&announce=1", 904, CURLE_WRITE_ERROR, "CURL error, see CURL result", 0},
    };
    // For an error status, Code is the status, Detail is CURLE_WRITE_ERROR and what() is the
    // reason phrase with the status line's carriage return. An HTTP/1.0 answer throws 904 with no
    // curl code. A redirect is not followed, and its 302 comes back as the result. The tree stays
    // null in every case.
    for (const Case& c : cases) {
        TreeHolder tree;
        provider.SetXmlResponse(&tree.Tree);
        int32_t result = 0;
        HttpException e = Thrown([&] { result = provider.Get(c.Path, ""); });
        EXPECT_EQ(e.Code, c.Code) << c.Path;
        EXPECT_EQ(e.Detail, c.Detail) << c.Path;
        EXPECT_STREQ(e.what(), c.What) << c.Path;
        EXPECT_EQ(result, c.Result) << c.Path;
        EXPECT_EQ(tree.Tree, nullptr) << c.Path;
    }
    const std::string why = "XML answer reaches the limit of 10485760 bytes, request stopped\n";
    std::string text = log.Text();
    size_t stops = 0;
    // Each of the three oversized answers must log its stop once. The search resumes one byte past
    // each match.
    for (size_t at = text.find(why); at != std::string::npos; at = text.find(why, at + 1)) ++stops;
    EXPECT_EQ(stops, 3u);
    // The provider stays usable after a throw, and an answer just below the bound is parsed.
    ASSERT_TRUE(server.WriteDoc("a", "<string>again</string>"));
    TreeHolder tree;
    provider.SetXmlResponse(&tree.Tree);
    EXPECT_EQ(provider.Get("test/doc/a", ""), 200);
    EXPECT_NE(tree.Tree, nullptr);
    TreeHolder big;
    provider.SetXmlResponse(&big.Tree);
    // 10485759 is one byte under 10 MiB (10485760), so this answer is parsed while the
    // 10485760-byte ones above stop.
    EXPECT_EQ(provider.Get("test/big?size=10485759", ""), 200);
    EXPECT_NE(big.Tree, nullptr);
}

TEST_F(RequestProviderTest, DenseAnswerJustUnderTheCapIsRefusedWithinTheMemoryGoal)
{
    Server server;
    ASSERT_TRUE(server.Start(true));
    // 10484736 is 10 MiB less 1024, so the body stays under the byte bound. Only the bound of
    // 16384 kept nodes can refuse it, and the status still comes back as 200 with no tree.
    std::string filler;
    while (filler.size() < 10484736 - 64) filler += "<a/>";
    ASSERT_TRUE(server.WriteDoc("dense", "<string>text" + filler + "</string>"));
    LogCapture log;
    // The request runs in a child process so its peak memory is measured on its own. The child
    // reports the status, and whether a tree was kept, as text.
    TestMemory::ChildRun run = TestMemory::RunInChild([&] {
        RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");
        TreeHolder tree;
        provider.SetXmlResponse(&tree.Tree);
        int32_t status = provider.Get("test/doc/dense", "");
        return std::to_string(status) + (tree.Tree ? " tree" : " no tree");
    });
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(run.Output, "200 no tree");
    EXPECT_NE(log.Text().find("XML answer refused: more than 16384 nodes kept at once\n"), std::string::npos);
    // Under a sanitizer the figure counts its shadow memory (and AddressSanitizer's quarantine).
    if (!TestMemory::Sanitized()) {
        EXPECT_LT(run.PeakKiB, TestMemory::AnswerGoalKiB);
    }
}

TEST_F(RequestProviderTest, HeaderBlockLimitAndContentLength)
{
    Server server;
    ASSERT_TRUE(server.Start(false));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");
    LogCapture log;

    provider.SetDiscardResponse();
    // 131071 header bytes pass and 131072 fail with a write error, so 131072 is the first size
    // refused.
    EXPECT_EQ(provider.Get("test/header?size=131071", ""), 200);
    EXPECT_EQ(log.Text().find("Header data exceeds"), std::string::npos);

    provider.SetDiscardResponse();
    HttpException e = Thrown([&] { provider.Get("test/header?size=131072", ""); });
    EXPECT_EQ(e.Code, 904);
    EXPECT_EQ(e.Detail, CURLE_WRITE_ERROR);
    EXPECT_NE(log.Text().find("ERROR: Header data exceeds max supported range of 131072\n"), std::string::npos);

    // The first "Content-Length: " may be the tail of the service's own length header.
    provider.SetDiscardResponse();
    EXPECT_EQ(provider.Get("test/kvlength", ""), 200);
    EXPECT_EQ(provider.ContentLength, 77u);
}

TEST_F(RequestProviderTest, SelectionAndCancelBeforeRequest)
{
    Server server;
    ASSERT_TRUE(server.Start(false));
    ASSERT_TRUE(server.WriteDoc("a", "<string>x</string>"));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");

    // With no response sink selected, Get throws 901.
    EXPECT_EQ(Thrown([&] { provider.Get("test/doc/a", ""); }).Code, 901);
    TreeHolder tree;
    provider.SetXmlResponse(&tree.Tree);
    // Post also needs a body source; an XML sink alone gives "Invalid config".
    HttpException noBody = Thrown([&] { provider.Post("test/upload", ""); });
    EXPECT_EQ(noBody.Code, 901);
    EXPECT_STREQ(noBody.what(), "Invalid config");

    // A token cannot add header lines of its own.
    EXPECT_EQ(Thrown([&] { provider.Get("test/doc/a", "t\r\nX-Injected: 1"); }).Code, 901);

    // A Cancel made before the sink is chosen does not outlast the selection, so this Get runs. A
    // Cancel made after SetXmlResponse aborts the next Get with 902 and no curl code.
    provider.Cancel();
    provider.SetXmlResponse(&tree.Tree);
    EXPECT_EQ(provider.Get("test/doc/a", ""), 200);

    mxmlDelete(tree.Tree);
    tree.Tree = nullptr;
    provider.SetXmlResponse(&tree.Tree);
    provider.Cancel();
    HttpException aborted = Thrown([&] { provider.Get("test/doc/a", ""); });
    EXPECT_EQ(aborted.Code, 902);
    EXPECT_EQ(aborted.Detail, 0);
    EXPECT_STREQ(aborted.what(), "User aborted");
    // Only the request at 520 reached the server. The unselected, injected and cancelled calls all
    // stopped before sending.
    EXPECT_EQ(server.Requests({"\"/test/doc/a\""}).size(), 1u);
}

TEST_F(RequestProviderTest, CancelDuringRequestEndsItEarly)
{
    Server server;
    ASSERT_TRUE(server.Start(false));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");

    // Before the status line: the transfer is stopped and no status came.
    provider.SetDiscardResponse();
    auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        // Cancel waits until Running is set and the server holds the request, so it hits a
        // transfer in flight rather than one not yet started.
        TestWait::Until([&] { return provider.Running && !server.Requests({"\"/test/stall"}).empty(); });
        provider.Cancel();
    });
    HttpException e = Thrown([&] { provider.Get("test/stall?when=before&seconds=60", ""); });
    canceller.join();
    EXPECT_EQ(e.Code, 904);
    EXPECT_EQ(e.Detail, CURLE_ABORTED_BY_CALLBACK);
    // The server stalls for a minute; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // After a status below 400: the call returns 902. The first body byte shows the status came.
    static std::atomic<bool> bodyStarted;
    // The flag is static because a lambda passed as a plain function pointer cannot capture. It is
    // reset because static storage keeps its value across runs of the test.
    bodyStarted = false;
    provider.SetResponseCallback(
        [](const char*, size_t size, size_t count, RequestProvider*, void*) {
            bodyStarted = true;
            // Accepting all size * count bytes keeps the transfer going; taking fewer ends it with
            // a write error, as SinkThatStopsMakesTheCallFail shows.
            return size * count;
        },
        nullptr);
    std::thread canceller2([&] {
        TestWait::Until([] { return bodyStarted.load(); });
        provider.Cancel();
    });
    int32_t result = 0;
    HttpException none = Thrown([&] { result = provider.Get("test/stall?when=after&seconds=60", ""); });
    canceller2.join();
    // Cancelled after a status below 400, the call returns 902 as its result instead of throwing.
    EXPECT_EQ(none.Code, -1);
    EXPECT_EQ(result, 902);
}

// A service that stops answering and keeps the connection open, before its status line or in
// the middle of a body: the request throws once nothing has moved for the no-progress time.
TEST_F(RequestProviderTest, ADeadConnectionEndsTheRequest)
{
    Server server;
    ASSERT_TRUE(server.Start(false));
    LogCapture log;
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");
    // A two-second no-progress time ends each stalled request long before the server's sixty
    // seconds.
    provider.NoProgressTimeout = std::chrono::seconds(2);
    for (const char* path : {"test/stall?when=before&seconds=60", "test/stall?when=after&seconds=60"}) {
        SCOPED_TRACE(path);
        provider.SetDiscardResponse();
        auto start = std::chrono::steady_clock::now();
        HttpException e = Thrown([&] { provider.Get(path, ""); });
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(e.Code, 904);
        EXPECT_EQ(e.Detail, CURLE_OPERATION_TIMEDOUT);
        // The request cannot end before the timeout, and the log line names the full URL of the
        // request ended.
        EXPECT_GE(took, provider.NoProgressTimeout);
        // Far below the stall; the bound leaves room for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(40));
        EXPECT_NE(log.Text().find("No data moved for 2 seconds, the connection is taken as dead and the request "
                                  "ended: " +
                      server.BaseUrl(std::string("/") + path) + "\n"),
            std::string::npos)
            << log.Text();
    }
}

TEST_F(RequestProviderTest, DestructorWaitsForRunningRequest)
{
    Server server;
    ASSERT_TRUE(server.Start(false));
    LogCapture log;
    // The provider is on the heap so the main thread can delete it while worker is still inside
    // Get.
    auto* provider = new RequestProvider(server.BaseUrl().c_str(), true, "", "", "");
    provider->SetDiscardResponse();
    std::atomic<int32_t> code {0};
    std::thread worker([&] { code = Thrown([&] { provider->Get("test/stall?when=before&seconds=60", ""); }).Code; });
    ASSERT_TRUE(TestWait::Until([&] { return provider->Running && !server.Requests({"\"/test/stall"}).empty(); }));
    auto start = std::chrono::steady_clock::now();
    // delete returns well within the stall and worker sees 904, so the destructor ends the running
    // transfer rather than waiting it out. The log records the wait.
    delete provider;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    worker.join();
    EXPECT_EQ(code, 904);
    EXPECT_NE(log.Text().find("Wait for running request to finish\n"), std::string::npos);
}

TEST_F(RequestProviderTest, PostStreamsChunkedBodyFromEachSource)
{
    Server server;
    ASSERT_TRUE(server.Start(true));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");

    std::string big(300000, 0);
    // The 300000 body bytes come from a formula, NUL bytes included, so any lost, repeated or
    // shifted chunk changes the MD5 the server reports.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    TestPeers::TempFolder dir;
    std::string path = dir.Path() + "/body.bin";
    // The file starts with four bytes that must not be sent. The seek to offset 4 shows that an
    // upload file is read from its current position.
    ASSERT_TRUE(TestPeers::WriteFile(path, "skip" + big));
    Korvan::File file(path.c_str(), FileMode::Read);
    ASSERT_NE(file.Handle, nullptr);
    ASSERT_TRUE(file.Seek(4, 0));

    struct Source {
        std::string Data;
        size_t Offset = 0;
    } source {big};
    // Copies up to the buffer size from the current offset. Returning 0 once everything is sent
    // ends the chunked body.
    auto read = [](char* buffer, size_t size, size_t count, RequestProvider*, void* data) -> size_t {
        Source* s = static_cast<Source*>(data);
        size_t n = std::min(size * count, s->Data.size() - s->Offset);
        memcpy(buffer, s->Data.data() + s->Offset, n);
        s->Offset += n;
        return n;
    };

    // Each kind selects a different body source: memory, callback or file. The server answers with
    // the byte count and MD5 it received, which are compared with the local ones.
    for (int kind = 0; kind < 3; ++kind) {
        bool selected = kind == 0 ? provider.SetRequestMemory(big.data(), big.size())
            : kind == 1           ? provider.SetRequestCallback(read, &source)
                                  : provider.SetUploadFile(&file);
        ASSERT_TRUE(selected) << kind;
        TreeHolder tree;
        provider.SetXmlResponse(&tree.Tree);
        EXPECT_EQ(provider.Post("test/upload", "tok"), 200) << kind;
        ASSERT_NE(tree.Tree, nullptr) << kind;
        EXPECT_EQ(std::string(FirstText(tree.Tree).CStr()), std::to_string(big.size()) + ":" + Md5(big)) << kind;
    }
    // All three posts went out chunked, as octet streams, with the token, and none asked for
    // 100-continue.
    auto posts = server.Requests({"\"POST\"", "\"chunked\": true", "\"Content-Type\", \"application/octet-stream\"",
        "\"Authorization\", \"rvzbkp-kmcv tok\""});
    EXPECT_EQ(posts.size(), 3u);
    EXPECT_TRUE(server.Requests({"100-continue"}).empty());

    // The other response sinks: a file and nothing.
    ASSERT_TRUE(server.WriteDoc("a", "<string>to a file</string>"));
    std::string target = dir.Path() + "/answer.xml";
    {
        // The File closes at the end of this block, so its bytes are written before they are read
        // back.
        Korvan::File out(target.c_str(), FileMode::Write);
        ASSERT_TRUE(provider.SetDownloadFile(&out));
        EXPECT_EQ(provider.Get("test/doc/a", ""), 200);
    }
    EXPECT_EQ(TestPeers::ReadFile(target), "<string>to a file</string>");
    ASSERT_TRUE(provider.SetDiscardResponse());
    EXPECT_EQ(provider.Get("test/doc/a", ""), 200);
}

TEST_F(RequestProviderTest, SinkThatStopsMakesTheCallFail)
{
    Server server;
    ASSERT_TRUE(server.Start(false));
    ASSERT_TRUE(server.WriteDoc("a", "<string>some bytes</string>"));
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");
    // Returning 1 instead of size * count tells curl fewer bytes were taken, which ends the
    // transfer with CURLE_WRITE_ERROR.
    provider.SetResponseCallback(
        [](const char*, size_t, size_t, RequestProvider*, void*) -> size_t { return 1; }, nullptr);
    HttpException e = Thrown([&] { provider.Get("test/doc/a", ""); });
    EXPECT_EQ(e.Code, 904);
    EXPECT_EQ(e.Detail, CURLE_WRITE_ERROR);
}

TEST_F(RequestProviderTest, PeerIsAlwaysVerified)
{
    TestPeers::TempFolder dir;
    TestPeers::TestCa other;
    // The server's certificate is issued by a certificate authority the provider does not trust.
    ASSERT_TRUE(other.Create(dir.Sub("other"), "Unknown CA"));
    ASSERT_TRUE(other.IssueServer(dir.Sub("other"), "server"));
    Server server;
    ASSERT_TRUE(server.Start(true, {}, dir.Sub("other") + "/server.pem", dir.Sub("other") + "/server.key"));

    // The verify flag does not turn checking off. Both values fail with 903, and no request
    // reaches the server.
    for (bool verify : {true, false}) {
        RequestProvider provider(server.BaseUrl().c_str(), verify, "", "", "");
        provider.SetDiscardResponse();
        HttpException e = Thrown([&] { provider.Get("test/doc/a", ""); });
        EXPECT_EQ(e.Code, 903) << verify;
        EXPECT_EQ(e.Detail, CURLE_PEER_FAILED_VERIFICATION) << verify;
        EXPECT_STREQ(e.what(), "SSL Certificate validation failed");
    }
    EXPECT_TRUE(server.Requests().empty());

    // Nothing listens on a free port, so connecting fails with CURLE_COULDNT_CONNECT under code
    // 904.
    RequestProvider refused(("http://127.0.0.1:" + std::to_string(TestPeers::FreePort())).c_str(), true, "", "", "");
    refused.SetDiscardResponse();
    HttpException e = Thrown([&] { refused.Get("x", ""); });
    EXPECT_EQ(e.Code, 904);
    EXPECT_EQ(e.Detail, CURLE_COULDNT_CONNECT);
}

TEST_F(RequestProviderTest, ProxyWithBasicCredentials)
{
    Server server;
    ASSERT_TRUE(server.Start(true));
    ASSERT_TRUE(server.WriteDoc("a", "<string>via proxy</string>"));
    TestPeers::TempFolder dir;
    TestPeers::Peer squid;
    // Starts a local proxy that demands basic credentials.
    ASSERT_TRUE(TestPeers::StartSquid(squid, dir.Sub("squid"), TestPeers::ProxyAuth::Basic, "pu", "secret"));
    std::string proxy = "127.0.0.1:" + std::to_string(squid.Port);

    {
        RequestProvider provider(server.BaseUrl().c_str(), true, proxy.c_str(), "pu", "secret");
        TreeHolder tree;
        provider.SetXmlResponse(&tree.Tree);
        EXPECT_EQ(provider.Get("test/doc/a", ""), 200);
        EXPECT_STREQ(FirstText(tree.Tree).CStr(), "via proxy");
    }
    {
        RequestProvider provider(server.BaseUrl().c_str(), true, proxy.c_str(), "pu", "wrong");
        provider.SetDiscardResponse();
        HttpException e = Thrown([&] { provider.Get("test/doc/a", ""); });
        // A wrong password ends with the proxy's 407, and basic authentication leaves
        // ProxyAuthNegotiable false.
        EXPECT_EQ(e.Code, 407);
        EXPECT_FALSE(provider.ProxyAuthNegotiable);
    }
    // The same proxy from the command line.
    SetOptions({{"proxyhost", "127.0.0.1"}, {"proxyport", std::to_string(squid.Port)}, {"proxyuser", "pu"},
        {"proxypassword", "secret"}});
    // The command-line host and port are joined as host:port, the same text the constructor was
    // given above.
    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");
    EXPECT_STREQ(provider.Proxy.CStr(), proxy.c_str());
    provider.SetDiscardResponse();
    EXPECT_EQ(provider.Get("test/doc/a", ""), 200);
    // Both successful requests reached the server; the one refused at the proxy did not.
    EXPECT_EQ(server.Requests({"\"/test/doc/a\""}).size(), 2u);
}

TEST_F(RequestProviderTest, NegotiableProxyChallengeIsRemembered)
{
    Server server;
    ASSERT_TRUE(server.Start(true));
    TestPeers::TempFolder dir;
    TestPeers::Peer squid;
    ASSERT_TRUE(TestPeers::StartSquid(squid, dir.Sub("squid"), TestPeers::ProxyAuth::Ntlm));
    // This proxy demands NTLM authentication and is given no credentials.
    RequestProvider provider(
        server.BaseUrl().c_str(), true, ("127.0.0.1:" + std::to_string(squid.Port)).c_str(), "", "");
    provider.SetDiscardResponse();
    // Without the system's own logon package the challenge cannot be answered here.
    HttpException e = Thrown([&] { provider.Get("test/doc/a", ""); });
    EXPECT_EQ(e.Code, 407);
    // The challenge sets ProxyAuthNegotiable, and a second Get still gets 407 after it is set. No
    // request ever reaches the server.
    EXPECT_TRUE(provider.ProxyAuthNegotiable);
    EXPECT_EQ(Thrown([&] { provider.Get("test/doc/a", ""); }).Code, 407);
    EXPECT_TRUE(server.Requests().empty());
}
