// FTP downloads and uploads against pyftpdlib on 127.0.0.1:21 (one test binary at a time).
#include <gtest/gtest.h>

#include <string>

#include "Server/DownloadFileTask.h"
#include "Server/TransferFixture.h"
#include "Server/UploadFileTask.h"

using namespace TransferTest;
using TestPeers::FileExists;
using TestPeers::ReadFile;
using TestPeers::WriteFile;

namespace {

class FtpTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Korvan::NetworkInit();
        Root = Dir.Sub("root");
        WriteFile(Root + "/pub/file.txt", "ftp file\n");
        WriteFile(Root + "/pub/a~20b.txt", "tilde name\n");
        ASSERT_TRUE(TestPeers::StartFtpPeer(Ftp, Dir.Sub("ftp"), Root, "ann", "s3cret"));
    }
    void TearDown() override
    {
        Ftp.Stop();
        Korvan::NetworkShutdown();
    }

    TestPeers::TempFolder Dir;
    TestPeers::Peer Ftp;
    std::string Root;
    LogCapture Logged {Dir.Path() + "/test.log"};
};

}  // namespace

TEST_F(FtpTransferTest, Downloads)
{
    struct Case {
        const char* name;
        const char* url;
        const char* user;
        const char* password;
        Status status;
        const char* content;
    } cases[] = {
        {"credentials of the transfer", "ftp://127.0.0.1/pub/file.txt", "ann", "s3cret", Status::Succeeded,
            "ftp file\n"},
        {"percent becomes tilde", "ftp://127.0.0.1/pub/a%20b.txt", "ann", "s3cret", Status::Succeeded, "tilde name\n"},
        {"credentials in the URL win", "ftp://ann:s3cret@127.0.0.1/pub/file.txt", "ann", "wrong", Status::Succeeded,
            "ftp file\n"},
        {"wrong password", "ftp://127.0.0.1/pub/file.txt", "ann", "wrong", Status::Failed, nullptr},
        {"missing folder", "ftp://127.0.0.1/nothing/file.txt", "ann", "s3cret", Status::AccessDenied, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Korvan::DownloadFileTask task(false);
        task.AddDownloadToMemory(c.url, nullptr, true, c.user, c.password);
        RunLikeWorker(task);
        EXPECT_EQ(StatusCode(c.status), task.Status);
        if (c.content) {
            EXPECT_STREQ(c.content, task.ReadResponseText().CStr());
        }
    }
    EXPECT_FALSE(Logged.Contains("s3cret"));
}

TEST_F(FtpTransferTest, UploadCreatesMissingFolders)
{
    std::string source = Dir.Path() + "/upload.bin";
    WriteFile(source, "uploaded over ftp\n");
    UploadFileTask task;
    task.AddTransfer("ftp://127.0.0.1/incoming/new/upload.bin", source.c_str(), nullptr, false, "ann", "s3cret", true);
    RunLikeWorker(task);
    EXPECT_EQ(StatusCode(Status::Succeeded), task.Status);
    EXPECT_EQ("uploaded over ftp\n", ReadFile(Root + "/incoming/new/upload.bin"));
}
