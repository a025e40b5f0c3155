/*
 * Runs the bundled release server end to end over TLS and checks status, ETag and body for each
 * fetched file. SetUp creates a test CA, issues a server certificate and starts the server on the
 * www folder, so every Get depends on it. Each test writes files there and may have the release
 * build script store a tag beside them, then fetches them with curl. Md5Tag computes the expected
 * tag from the bytes independently of the server. Get reuses one headers file and one body file in
 * the temp folder for every call.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "Support/DemoRelease.h"
#include "Support/Peers.h"

// The bundled release server streams files and sends the entity tags that the release build
// stored beside them; it never sends a tag that was stored for other bytes.
namespace {

// Builds a quoted lowercase hex MD5 of the data: the 16-byte digest becomes 32 hex digits between
// double quotes, the form compared with the ETag header.
std::string Md5Tag(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string tag = "\"";
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        // The %02x format keeps leading zeros, so byte 0x0a becomes "0a". The three-char buffer
        // holds two digits plus the terminator.
        snprintf(hex, sizeof(hex), "%02x", digest[i]);
        tag += hex;
    }
    return tag + "\"";
}

struct Answer {
    int Status = 0;
    std::string ETag;  // empty: none sent
    std::string Body;
};

class DemoReleaseServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Www = Dir.Sub("www");
        ASSERT_TRUE(Ca.Create(Dir.Sub("ca")) && Ca.IssueServer(Ca.Folder, "server"));
        ASSERT_TRUE(TestPeers::StartDemoReleaseServer(
            Server, Dir.Sub("server"), Www, Ca.Folder + "/server.pem", Ca.Folder + "/server.key", ""));
    }

    // Runs the release build script's tag step on one file and reports true only on exit code
    // zero.
    bool Tag(const std::string& path)
    {
        return TestPeers::RunCommand(
                   {"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py", "tag", path}) == 0;
    }

    Answer Get(const std::string& name, const std::vector<std::string>& headers = {})
    {
        std::string headerFile = Dir.Path() + "/headers.txt", bodyFile = Dir.Path() + "/body.bin";
        // Removing the old body file means a reply that writes no body cannot leave the previous
        // request's bytes to be read.
        std::remove(bodyFile.c_str());
        std::vector<std::string> argv = {
            "/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", Ca.CertFile, "-D", headerFile, "-o", bodyFile};
        for (const std::string& h : headers) argv.insert(argv.end(), {"-H", h});
        argv.push_back(Server.TlsUrl("/" + name));
        Answer answer;
        // If curl fails, the answer keeps Status 0 and empty fields, so any status expectation
        // fails.
        if (TestPeers::RunCommand(argv) != 0) return answer;
        std::string text = TestPeers::ReadFile(headerFile);
        // The status is parsed from just after the first space of the status line, so "HTTP/1.1
        // 206 Partial Content" gives 206.
        answer.Status = std::atoi(text.substr(text.find(' ') + 1).c_str());
        size_t at = text.find("ETag: ");
        // The tag runs from after "ETag: " up to the carriage return. The match is case-sensitive,
        // so a lower-case header name would read as no tag.
        if (at != std::string::npos) answer.ETag = text.substr(at + 6, text.find('\r', at) - at - 6);
        answer.Body = TestPeers::ReadFile(bodyFile);
        return answer;
    }

    TestPeers::TempFolder Dir;
    TestPeers::TestCa Ca;
    TestPeers::Peer Server;
    std::string Www;
};

}  // namespace

TEST_F(DemoReleaseServerTest, SendsTheStoredTagAndHonoursIt)
{
    std::string data;
    // Grows the content to at least 3 MiB plus 17 bytes, so the download is large and its size is
    // not a round number.
    for (int i = 0; data.size() < 3 * 1024 * 1024 + 17; ++i) data += "piece " + std::to_string(i) + " of the archive\n";
    ASSERT_TRUE(TestPeers::WriteFile(Www + "/client.7z", data));
    ASSERT_TRUE(Tag(Www + "/client.7z"));

    Answer whole = Get("client.7z");
    EXPECT_EQ(200, whole.Status);
    EXPECT_EQ(Md5Tag(data), whole.ETag);
    EXPECT_TRUE(whole.Body == data) << "the body streamed in pieces is the file";

    EXPECT_EQ(304, Get("client.7z", {"If-None-Match: " + Md5Tag(data)}).Status);

    // The range 10-19 is inclusive, so it covers ten bytes from offset 10. A suffix range like -5
    // asks for the last five bytes.
    Answer part = Get("client.7z", {"Range: bytes=10-19"});
    EXPECT_EQ(206, part.Status);
    EXPECT_EQ(data.substr(10, 10), part.Body);
    Answer tail = Get("client.7z", {"Range: bytes=-5"});
    EXPECT_EQ(206, tail.Status);
    EXPECT_EQ(data.substr(data.size() - 5), tail.Body);
    // A start offset past the end of the file must be refused with 416.
    EXPECT_EQ(416, Get("client.7z", {"Range: bytes=99999999-"}).Status);
}

TEST_F(DemoReleaseServerTest, NeverSendsATagStoredForOtherBytes)
{
    ASSERT_TRUE(TestPeers::WriteFile(Www + "/untagged.html", "<html></html>\n"));
    Answer untagged = Get("untagged.html");
    EXPECT_EQ(200, untagged.Status);
    // When no tag is stored beside the file, no ETag header may be sent.
    EXPECT_EQ("", untagged.ETag);

    ASSERT_TRUE(TestPeers::WriteFile(Www + "/7za.exe", "first build"));
    ASSERT_TRUE(Tag(Www + "/7za.exe"));
    std::string oldTag = Get("7za.exe").ETag;
    ASSERT_FALSE(oldTag.empty());
    // Replaced after the release was built: the stored tag no longer describes the file, and a
    // client holding the old tag must get the new bytes, not a 304.
    ASSERT_TRUE(TestPeers::WriteFile(Www + "/7za.exe", "second build, longer"));
    Answer changed = Get("7za.exe", {"If-None-Match: " + oldTag});
    EXPECT_EQ(200, changed.Status);
    EXPECT_EQ("", changed.ETag);
    EXPECT_EQ("second build, longer", changed.Body);
}
