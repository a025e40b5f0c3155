// The session download's file-service variant and the provider write adapters, against the
// scripted file-management service over plain HTTP.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "Base/File.h"
#include "Server/DownloadFileTask.h"
#include "Server/DownloadSessionFiles.h"
#include "Server/TransferFixture.h"
#include "fileservice/FileServicePeer.h"
#include "fileservice/FmsClient.h"

using namespace TransferTest;
using TestPeers::FileExists;
using TestPeers::ReadFile;

namespace {

class SessionFileServiceTest : public ::testing::Test {
protected:
    // A new service per test, with one user, one item protected by its own password, items the
    // copy must skip (the .kvav file, everything in the .img folder, session 420) and an empty
    // folder.
    void SetUp() override
    {
        FileServiceTest::SetOptions();
        ASSERT_TRUE(
            Service.Start(false, {"--user", "ann@example.com:pw:TOKEN1", "--protect", "Sessions/42/secret.txt:x"}));
        Service.WriteItem("Sessions/42/a/b.dat", "session data");
        Service.WriteItem("Sessions/42/x.kvav", "skipped");
        Service.WriteItem("Sessions/42/y.img/inner.txt", "skipped");
        Service.WriteItem("Sessions/42/secret.txt", "protected");
        Service.WriteItem("Sessions/420/other.txt", "other session");
        Service.Dir.Sub("store/Sessions/42/z");
    }

    char* Copy(const std::string& text) { return strdup(text.c_str()); }

    FileServiceTest::Server Service;
    TestPeers::TempFolder Files;
    // Declared after Files, so Files exists before the log file is opened inside it.
    LogCapture Logged {Files.Path() + "/test.log"};
};

}  // namespace

TEST_F(SessionFileServiceTest, CopiesTheSessionFolderAndSkipsWhatItMustNot)
{
    std::string target = Files.Sub("target") + "/";
    Korvan::DownloadSessionFiles task;
    task.ServerUrl = Copy(Service.BaseUrl("/"));
    task.TargetFolder = Copy(target);
    task.User = Copy("ann@example.com");
    task.Password = Copy("pw");
    task.SessionId = 42;
    // Called directly rather than through Run; 2 is what it returns after a full copy here.
    EXPECT_EQ(2, task.DownloadFromFileService());

    EXPECT_EQ("session data", ReadFile(target + "a/b.dat"));
    EXPECT_FALSE(FileExists(target + "x.kvav"));
    EXPECT_FALSE(FileExists(target + "y.img"));
    EXPECT_FALSE(FileExists(target + "secret.txt"));
    EXPECT_FALSE(FileExists(target + "other.txt"));
    // Folders come over even when empty.
    EXPECT_TRUE(std::filesystem::is_directory(target + "z"));
    EXPECT_TRUE(Logged.Contains("Creating folder: " + target + "z\n"));
    EXPECT_TRUE(Logged.Contains("Skipping file, because it requires a user password: Sessions/42/secret.txt\n"));
    EXPECT_TRUE(Logged.Contains("Downloading: Sessions/42/a/b.dat -> " + target + "a/b.dat\n"));
    EXPECT_TRUE(Logged.Contains("Done\n"));
    // Skipped items are not even named in the log.
    EXPECT_FALSE(Logged.Contains("x.kvav"));
    EXPECT_FALSE(Logged.Contains("inner.txt"));
}

TEST_F(SessionFileServiceTest, ShortServerUrlDoesNothing)
{
    Korvan::DownloadSessionFiles task;
    task.ServerUrl = Copy("http://");
    task.TargetFolder = Copy(Files.Path() + "/");
    // A server URL this short returns at once, without a request to the service.
    EXPECT_EQ(2, task.DownloadFromFileService());
    EXPECT_TRUE(Service.Requests().empty());
}

TEST_F(SessionFileServiceTest, WrongPasswordLeavesAsTheServiceException)
{
    Korvan::DownloadSessionFiles task;
    task.ServerUrl = Copy(Service.BaseUrl("/"));
    task.TargetFolder = Copy(Files.Path() + "/");
    task.User = Copy("ann@example.com");
    task.Password = Copy("wrong");
    task.SessionId = 42;
    // The service's refusal leaves the call as an exception rather than a return code.
    EXPECT_ANY_THROW(task.DownloadFromFileService());
}

TEST_F(SessionFileServiceTest, ProviderAdapterStoresIntoTheTaskTarget)
{
    std::string local = Files.Path() + "/adapted/b.dat";
    Korvan::DownloadFileTask task(false);
    // This URL is never requested: the task only supplies the local target the write callback
    // stores into.
    ASSERT_TRUE(task.AddDownload("http://unused/", local.c_str()));
    std::unique_ptr<FmsClient> client = CreateFmsClient(
        String(Service.BaseUrl("/").c_str()), true, EmptyString, EmptyString, EmptyString, "ann@example.com", "pw");
    // The task is passed as the callback's context, and the callback stores what the service sends
    // into the task's target file.
    EXPECT_EQ(200, client->GetItem("Sessions/42/a/b.dat", &task, Korvan::DownloadFileTask::GetProviderWriteCallback()));
    // The test releases the target itself and clears the pointer before reading the file back.
    delete task.Target;
    task.Target = nullptr;
    EXPECT_EQ("session data", ReadFile(local));
    // 12 bytes, the length of session data; the callback also sets the content length and full
    // progress.
    EXPECT_EQ(12u, task.BytesDone.load());
    EXPECT_EQ(12u, task.ContentLength);
    EXPECT_EQ(1.0f, task.Transfers[0].Progress.load());
}
