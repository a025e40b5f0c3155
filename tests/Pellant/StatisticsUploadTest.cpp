#include "Pellant/StatisticsUpload.h"
#include "Base/CommandLine.h"
#include "Base/Encoders.h"
#include "Base/FileSystem.h"
#include "Base/TaskPool.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/PellantDownloadTask.h"
#include "Server/TaskStatus.h"
#include "Support/DemoRelease.h"
#include "Support/DisplayDevicesFixture.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/ReleasePeer.h"
#include "Support/TestDeployment.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

using LauncherTest::SetOptions;

class StatisticsFixture : public LauncherTest::DisplayDevicesTest { };

}  // namespace

TEST_F(StatisticsFixture, StatisticsUrlCarriesTheStampNotTheComputerName)
{
    Environment env;
    SetDevices(env, {"Intel Corporation"});
    DisplayDevice& device = env.DisplayDevices[0];
    device.Name = "HD Graphics & more";
    device.DriverVersion = "9.17.10.2932";
    device.DriverDate = "2021.03.04";
    String url = BuildStatisticsUrl(&env, "HOST-15-CHARSXY");
    char stamp[17];
    snprintf(stamp, sizeof(stamp), "%016llX",
        static_cast<unsigned long long>(HashString("2021.03.04Intel CorporationHD Graphics & moreHOST-15-CHARSXY")));
    std::string expected = "https://" + std::string(GetDeployment().StatisticsHost.CStr()) +
        "/write.php?AppName=Korvan%20tavrin&GPUVendor=Intel%20Corporation"
        "&GPUName=HD%20Graphics%20%26%20more&DriverVersion=9.17.10.2932&DriverDate=2021.03.04"
        "&RequiresDX9=1&Stamp=" +
        stamp;
    EXPECT_EQ(std::string(url.CStr()), expected);
    EXPECT_EQ(std::string(url.CStr()).find("HOST-15"), std::string::npos);
    // Any of the four texts changes the stamp.
    EXPECT_NE(std::string(BuildStatisticsUrl(&env, "HOST-15-CHARSXZ").CStr()), expected);
    EXPECT_LE(StatisticsComputerName().Length, 15u);
}

class StatisticsUploadTest : public StatisticsFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Ca.Create(Dir.Sub("ca")));
        ASSERT_TRUE(Ca.IssueServer(Dir.Sub("ca"), "server"));
        ASSERT_NO_FATAL_FAILURE(StartServer());
        Values = {{"StatisticsHost", "127.0.0.1:" + std::to_string(Server.Port)}};
        ExtraOptions = {"-certs", Ca.CertFile};
        StatisticsFixture::SetUp();
        InitTasks();
    }

    void TearDown() override
    {
        ShutdownTasks();
        StatisticsFixture::TearDown();
    }

    virtual void StartServer()
    {
        std::string deployment = Dir.Sub("server") + "/peer.cfg";
        ASSERT_TRUE(TestPeers::WriteFile(deployment, "StatisticsPassword = Stat1stics-Pass\n"));
        ASSERT_TRUE(TestPeers::StartDemoReleaseServer(Server, Dir.Sub("server"), Dir.Sub("www"),
            Dir.Sub("ca") + "/server.pem", Dir.Sub("ca") + "/server.key", deployment));
    }

    // The server's records once every queued upload has ended.
    std::vector<std::string> RecordsAfterUploads()
    {
        EXPECT_TRUE(TestWait::DrainTaskPool());
        return TestPeers::StatisticsRecords(Server);
    }

    TestPeers::TempFolder Dir;
    TestPeers::TestCa Ca;
    TestPeers::Peer Server;
};

TEST_F(StatisticsUploadTest, SendsOneAuthenticatedRecordOverVerifiedTls)
{
    Values.push_back({"StatisticsPassword", "Stat1stics-Pass"});
    StatisticsFixture::SetUp();
    Environment env;
    SetDevices(env, {"NVIDIA"});
    env.DisplayDevices[0].Vendor = "NVIDIA Corporation";
    env.DisplayDevices[0].DriverDate = "2024.01.02";
    LogCapture log;
    UploadHardwareStatistics(&env);
    auto records = RecordsAfterUploads();
    ASSERT_EQ(records.size(), 1u) << log.Text();
    EXPECT_NE(records[0].find("\"GPUVendor\": \"NVIDIA Corporation\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"AppName\": \"Korvan tavrin\""), std::string::npos);
    EXPECT_NE(records[0].find("\"RequiresDX9\": \"0\""), std::string::npos);
    // The statistics password never reaches the log.
    EXPECT_FALSE(log.Contains("Stat1stics-Pass"));
}

TEST_F(StatisticsUploadTest, WrongPasswordAndUntrustedServerSendNothing)
{
    Values.push_back({"StatisticsPassword", "wrong-password-1"});
    StatisticsFixture::SetUp();
    Environment env;
    UploadHardwareStatistics(&env);
    // The worker reads the options: change them only once the first upload has ended.
    EXPECT_TRUE(RecordsAfterUploads().empty());
    // Without the test CA the server's certificate is refused.
    SetOptions({});
    UploadHardwareStatistics(&env);
    EXPECT_TRUE(RecordsAfterUploads().empty());
    // Only the first request reached the server; the second failed its TLS check.
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"/write.php"}).size(), 1u);
}

// The scripted release server as the statistics host, to answer as a slow host would.
class SlowStatisticsHostTest : public StatisticsUploadTest {
protected:
    void StartServer() override
    {
        ASSERT_TRUE(TestPeers::StartReleaseServer(
            Server, Dir.Sub("server"), Dir.Sub("www"), Dir.Sub("ca") + "/server.pem", Dir.Sub("ca") + "/server.key"));
    }
};

TEST_F(SlowStatisticsHostTest, RedirectsToItselfEndWithinTheUploadsTime)
{
    // Every statistics request is answered after 4 s with a redirect to the same address.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server,
        R"({"/write.php": {"status": 302, "delay": 4, "headers": [["Location", "/write.php"]]},)"
        R"( "/next": {"body": "next step"}})"));
    Environment env;
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    UploadHardwareStatistics(&env);
    // The workflow's next step waits behind the upload on the single worker.
    auto* next = new PellantDownloadTask(&env.WorkingHttpsProxy, nullptr, nullptr, -1, false);
    ASSERT_TRUE(next->AddDownloadToMemory(Server.Url("/next").c_str()));
    AddTask(next, nullptr, nullptr);
    ASSERT_TRUE(TestWait::DrainTaskPool());
    auto took = std::chrono::steady_clock::now() - start;

    // The upload's 5 s cover all its requests: with a limit per request the redirects would
    // hold the worker for about 44 s.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_LE(TestPeers::LoggedRequests(Server, {"/write.php"}).size(), 2u);
    EXPECT_TRUE(log.Contains("cURL returned error 28: ")) << log.Text();
    EXPECT_EQ(next->Status, StatusCode(Status::Succeeded));
    EXPECT_STREQ(next->ReadResponseText().CStr(), "next step");
    next->Release();
}
