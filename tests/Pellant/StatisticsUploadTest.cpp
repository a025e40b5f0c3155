#include "Pellant/StatisticsUpload.h"
#include "Base/CommandLine.h"
#include "Base/Encoders.h"
#include "Base/FileSystem.h"
#include "Base/TaskPool.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Support/DemoRelease.h"
#include "Support/DisplayDevicesFixture.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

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
        std::string deployment = Dir.Sub("server") + "/peer.cfg";
        ASSERT_TRUE(TestPeers::WriteFile(deployment, "StatisticsPassword = Stat1stics-Pass\n"));
        ASSERT_TRUE(TestPeers::StartDemoReleaseServer(Server, Dir.Sub("server"), Dir.Sub("www"),
            Dir.Sub("ca") + "/server.pem", Dir.Sub("ca") + "/server.key", deployment));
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
