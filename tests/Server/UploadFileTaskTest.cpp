// Uploads against the scripted server: PUT and POST over HTTP, signed PUT to the S3 store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Server/S3.h"
#include "Server/TransferFixture.h"
#include "Server/UploadFileTask.h"

using namespace TransferTest;
using TestPeers::FileExists;
using TestPeers::ReadFile;
using TestPeers::WriteFile;

namespace {

// A bucket host of the store; the .localhost suffix keeps the request on the loopback peer.
const char* const Bucket = "upload-bucket.s3.amazonaws.com.localhost";
const char* const KeyId = "AKIDUPLOAD";
const char* const Secret = "upload/secret+key";

// Keeps the store root so tests can read back what a signed upload stored.
struct Peers {
    TestPeers::TempFolder Dir;
    TestPeers::Peer Http;
    std::string Store;
};

class UploadFileTaskTest : public SharedPeersTest<Peers> {
public:
    static void SetUpTestSuite()
    {
        Peers& p = StartSuite();
        p.Store = p.Dir.Sub("s3");
        // The bucket folder exists before any upload, so a signed PUT has a bucket to write into.
        p.Dir.Sub("s3/upload-bucket");
        TestPeers::HttpPeerOptions options;
        options.S3Root = p.Store;
        options.S3Keys = {{KeyId, Secret}};
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Http, p.Dir.Sub("http"), options));
    }
};

}  // namespace

TEST_F(UploadFileTaskTest, PutAndPostSendFilesAndBuffers)
{
    std::string source = Local("source.bin");
    // 300000 bytes, a count that comes back both in the transfer's Bytes and in the peer's request
    // log.
    WriteFile(source, std::string(300000, 'u'));
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "PUT");
        UploadFileTask task;
        // The same two transfers run once as PUT and once as POST.
        task.UsePost = post;
        task.AddTransfer(P().Http.Url(post ? "/post-target" : "/put-target").c_str(), source.c_str(), nullptr, false,
            nullptr, nullptr, true);
        // Holds 11 bytes, uploaded in place of a file.
        MemoryBuffer* memory = new MemoryBuffer(64);
        memory->Write("from memory", 11);
        task.AddTransfer(P().Http.Url("/memory").c_str(), nullptr, memory, true, nullptr, nullptr, true);
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
        EXPECT_EQ(300000u, task.Transfers[0].Bytes.load());
        EXPECT_EQ(1.0f, task.Transfers[0].Progress.load());
        EXPECT_EQ(0u, memory->UnreadSize());  // consumed by the upload
        // Called by hand after the run; it writes the result line for each transfer to the log.
        task.OnFinished();
        EXPECT_TRUE(Logged.Contains(std::string("Upload succeeded for: ") + task.Transfers[0].Url.CStr() + "\n"));
    }
    // Method, path and size must appear together in one logged request, once for each method.
    EXPECT_EQ(1u, TestPeers::LoggedRequests(P().Http, {"\"PUT\"", "/put-target", "300000"}).size());
    EXPECT_EQ(1u, TestPeers::LoggedRequests(P().Http, {"\"POST\"", "/post-target", "300000"}).size());
    // Without DeleteSource the source file stays.
    EXPECT_TRUE(FileExists(source));
}

TEST_F(UploadFileTaskTest, DeleteSourceOnlyAfterANonEmptySuccessfulUpload)
{
    std::string empty = Local("empty.bin");
    std::string full = Local("full.bin");
    std::string refused = Local("refused.bin");
    WriteFile(empty, "");
    WriteFile(full, "data");
    WriteFile(refused, "data");
    UploadFileTask task;
    // Both transfers ask to delete their source; the run succeeds, yet only the file with data is
    // removed while the empty one stays.
    for (const std::string* path : {&empty, &full})
        task.AddTransfer(P().Http.Url("/put").c_str(), path->c_str(), nullptr, false, nullptr, nullptr, true)
            ->DeleteSource = true;
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_TRUE(FileExists(empty));
    EXPECT_FALSE(FileExists(full));

    UploadFileTask failing;
    // An S3 host with an unknown key id: the store refuses, so the source must survive.
    failing.AddTransfer(P().Http.HostUrl(Bucket, "/k").c_str(), refused.c_str(), nullptr, false, "AKIDNONE", "x", true)
        ->DeleteSource = true;
    RunLikeWorker(failing);
    EXPECT_EQ(StatusCode(Status::Failed), failing.Status);
    EXPECT_TRUE(FileExists(refused));
}

TEST_F(UploadFileTaskTest, MissingSourceStopsTheRun)
{
    std::string first = Local("first.bin");
    WriteFile(first, "one");
    std::string missing = Local("missing.bin");
    UploadFileTask task;
    task.AddTransfer(P().Http.Url("/first").c_str(), first.c_str(), nullptr, false, nullptr, nullptr, true);
    // The missing source comes second, so the first upload has already been sent and the third is
    // never tried.
    task.AddTransfer(P().Http.Url("/second").c_str(), missing.c_str(), nullptr, false, nullptr, nullptr, true);
    task.AddTransfer(P().Http.Url("/third").c_str(), first.c_str(), nullptr, false, nullptr, nullptr, true);
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Failed), task.Status);
    EXPECT_EQ(2u, task.CurlCode);
    EXPECT_TRUE(Logged.Contains("Could not find the file to upload: " + missing + "\n"));
    EXPECT_EQ(1u, TestPeers::LoggedRequests(P().Http, {"/first"}).size());
    EXPECT_TRUE(TestPeers::LoggedRequests(P().Http, {"/third"}).empty());
    // After a failed run OnFinished reports failure for the first transfer too, though its request
    // reached the server.
    task.OnFinished();
    EXPECT_TRUE(Logged.Contains("Upload failed for: " + P().Http.Url("/first") + "\n"));
}

TEST_F(UploadFileTaskTest, FtpTransferWithoutSourceIsSkipped)
{
    UploadFileTask task;
    // With no source the transfer is skipped, so nothing needs to answer on port 1 and the run
    // still succeeds.
    task.AddTransfer("ftp://127.0.0.1:1/nothing", nullptr, nullptr, false, nullptr, nullptr, true);
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
}

TEST_F(UploadFileTaskTest, SignedS3PutIsAcceptedByTheStore)
{
    std::string source = Local("object.bin");
    WriteFile(source, "uploaded object\n");
    UploadFileTask task;
    task.AddTransfer(
        P().Http.HostUrl(Bucket, "/incoming/object.bin").c_str(), source.c_str(), nullptr, false, KeyId, Secret, true);
    RunLikeWorker(task);
    ASSERT_EQ(StatusCode(Status::Succeeded), task.Status);
    // The store saved the body under the bucket folder at the key taken from the path.
    EXPECT_EQ("uploaded object\n", ReadFile(P().Store + "/upload-bucket/incoming/object.bin"));
    auto requests = TestPeers::LoggedRequests(P().Http, {"\"PUT\"", "/incoming/object.bin"});
    ASSERT_EQ(1u, requests.size());
    // The signed PUT carries this content type and a grant to the group URI of authenticated
    // users.
    EXPECT_NE(std::string::npos, requests[0].find("binary/octet-stream"));
    EXPECT_NE(std::string::npos, requests[0].find("uri=http://acs.amazonaws.com/groups/global/AuthenticatedUsers"));

    // Without a secret: date and grants, no signature, and the store refuses.
    UploadFileTask anonymousTask;
    anonymousTask.AddTransfer(
        P().Http.HostUrl(Bucket, "/incoming/anonymous.bin").c_str(), source.c_str(), nullptr, false, KeyId, "", true);
    RunLikeWorker(anonymousTask);
    EXPECT_EQ(StatusCode(Status::Failed), anonymousTask.Status);
    auto anonymous = TestPeers::LoggedRequests(P().Http, {"/incoming/anonymous.bin"});
    ASSERT_EQ(1u, anonymous.size());
    EXPECT_NE(std::string::npos, anonymous[0].find("x-amz-grant-write"));
    EXPECT_EQ(std::string::npos, anonymous[0].find("Authorization"));
    EXPECT_FALSE(FileExists(P().Store + "/upload-bucket/incoming/anonymous.bin"));
}

TEST_F(UploadFileTaskTest, CancelledTaskFailsWithoutARequest)
{
    std::string source = Local("never.bin");
    WriteFile(source, "x");
    UploadFileTask task;
    task.AddTransfer(P().Http.Url("/never").c_str(), source.c_str(), nullptr, false, nullptr, nullptr, true);
    // Cancelled before the run starts, so the run fails without sending anything.
    task.Cancel(false);
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Failed), task.Status);
    EXPECT_TRUE(TestPeers::LoggedRequests(P().Http, {"/never"}).empty());
}

TEST_F(UploadFileTaskTest, PostToS3StillSignsPut)
{
    std::string source = Local("posted.bin");
    WriteFile(source, "posted\n");
    UploadFileTask task;
    // The client signs this POST as a PUT, and the store, which signs the method it received,
    // refuses it.
    task.UsePost = true;
    task.AddTransfer(
        P().Http.HostUrl(Bucket, "/incoming/posted.bin").c_str(), source.c_str(), nullptr, false, KeyId, Secret, true);
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Failed), task.Status);  // the store checks the POST against a PUT signature

    // The store logs the text it signed for the POST; the client signed the same text as a PUT.
    auto refused = TestPeers::LoggedRequests(P().Http, {"SignatureDoesNotMatch", "POST\\n"});
    ASSERT_EQ(1u, refused.size());
    std::string line = refused[0];
    // 17 is the length of the quoted key, the colon, the space and the opening quote, so at points
    // at the string's first character.
    size_t at = line.find("\"stringToSign\": \"") + 17;
    std::string toSign;
    // Copies up to the closing quote, turning each backslash-n pair into a line break; other
    // escapes are copied as they stand.
    for (; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && line[at + 1] == 'n') {
            toSign += '\n';
            ++at;
        } else {
            toSign += line[at];
        }
    }
    // POST, an empty digest line, the content type, an empty date line, then the x-amz-date
    // header.
    ASSERT_EQ(0u, toSign.find("POST\n\nbinary/octet-stream\n\nx-amz-date:"));
    // Dropping POST's four letters and putting PUT before the rest gives the text a PUT would
    // sign.
    std::string asPut = "PUT" + toSign.substr(4);
    char expected[256];
    ASSERT_TRUE(Korvan::BuildS3Authorization(expected, asPut.c_str(), KeyId, Secret));
    // The built header starts with Authorization and a space; only the value is searched for in
    // the log.
    std::string header = std::string(expected).substr(strlen("Authorization: "));
    auto sent = TestPeers::LoggedRequests(P().Http, {"\"POST\"", "/incoming/posted.bin", header});
    // The POST carried exactly the signature of the PUT text, so the client signed the POST as a
    // PUT.
    EXPECT_EQ(1u, sent.size());
}
