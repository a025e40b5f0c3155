/*
 * Checks how the release-server helpers build URLs, queue the version query, reduce archive names
 * to versions, compare versions and read the installed client's version. The fixture loads a
 * deployment whose ReleaseHost is fixed, so every expected URL can be spelled out in full, and it
 * resets that deployment after each test. The normalization and comparison tests use plain TEST
 * and need no deployment. Most tests walk a table of inputs and expected results and stream the
 * input on failure, so the failing row can be seen.
 */
#include "Pellant/ReleaseServer.h"

#include <gtest/gtest.h>

#include <string>

#include "Pellant/Deployment.h"
#include "Server/DownloadFileTask.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

namespace {

class ReleaseServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp stops gtest from running the test body, so no test runs against
        // an unloaded deployment.
        ASSERT_FALSE(LoadTestDeployment(Dir.Path(), {{"ReleaseHost", "release.example.test"}}).empty());
    }
    // Resetting here keeps this host out of whatever test runs next in the same process.
    void TearDown() override { ResetDeployment(); }

    TestPeers::TempFolder Dir;
};

TEST_F(ReleaseServerTest, EveryUrlOfTheReleaseServer)
{
    // Every release-base URL in the table extends this prefix. The root, connection-test and
    // update-helper URLs sit directly under the host instead.
    const std::string base = "https://release.example.test/tavrin/deve/";
    struct Row {
        String Url;
        std::string Expected;
    } rows[] = {
        {ReleaseRootUrl(), "https://release.example.test/"},
        {ReleaseBaseUrl(), base},
        {GetLatestVersionQueryUrl(PellantFilePrefix, PellantFileSuffix, ""),
            base + "client/getlatestversion.php?startsWith=Pellant_&endsWith=.exe"},
        {GetLatestVersionQueryUrl(ClientFilePrefix, ClientFileSuffix, "2019.01.01.1000"),
            base + "client/getlatestversion.php?startsWith=Client_&endsWith=.7z&curVer=2019.01.01.1000"},
        // Values are not percent-encoded.
        {GetLatestVersionQueryUrl("A b&", "%", "1 2"),
            base + "client/getlatestversion.php?startsWith=A b&&endsWith=%&curVer=1 2"},
        {GetPellantDownloadUrl(), base + "client/downloadlatestpcpellant.php"},
        {GetClientArchiveUrl("Client_2019.03.15.1234.7z"), base + "client/Client_2019.03.15.1234.7z"},
        {Get7zaUrl(), base + "7za.exe"},
        {GetConnectionTestUrl(), "https://release.example.test/connectiontest.html"},
        {GetUpdateHelperUrl(), "https://release.example.test/NewAutoUpdateHelper.exe"},
        {GetEmptyUrl(), ""},
    };
    // Url is a String and is compared through CStr. GetEmptyUrl must therefore give an empty C
    // string, not a null one.
    for (const Row& row : rows) EXPECT_EQ(row.Expected, row.Url.CStr());
}

TEST_F(ReleaseServerTest, VersionQueryCarriesNoCacheHeaders)
{
    Korvan::DownloadFileTask task(false);
    // One version query adds exactly one transfer to the task, and the next assertion checks that
    // count.
    ASSERT_TRUE(AddVersionQuery(task, ClientFilePrefix, ClientFileSuffix, "2019.01.01.1000"));
    ASSERT_EQ(1u, task.Transfers.Count());
    EXPECT_STREQ(GetLatestVersionQueryUrl(ClientFilePrefix, ClientFileSuffix, "2019.01.01.1000").CStr(),
        task.Transfers[0].Url.CStr());
    // An empty local path marks a transfer with no file to write to.
    EXPECT_TRUE(task.Transfers[0].LocalPath.Length == 0);
    // The order of the header lines is part of what is checked, not only whether they are present.
    ASSERT_EQ(2u, task.HeaderLines.Count());
    EXPECT_STREQ("Cache-Control: no-cache", task.HeaderLines[0].CStr());
    EXPECT_STREQ("Pragma: no-cache", task.HeaderLines[1].CStr());
}

TEST(NormalizeVersionNameTest, Table)
{
    struct Row {
        std::string Name;
        const char* Version;
    } rows[] = {
        {"Client_2019.03.15.1234.7z", "2019.03.15.1234"},
        {"Pellant_2019.03.15.1234.exe", "2019.03.15.1234"},
        {"Client_2019.03.15.1234_base_2019.01.01.1000.7z", "2019.03.15.1234"},
        {"2019.03.15.1234", "2019.03.15"},
        {"", ""},
        {"Client_", ""},
        {"Client_.7z", ""},  // the last dot is the first byte of the rest
        {"Client_nodot", ""},
        {"Client_2019.03.15.1234.7z\n", "2019.03.15.1234"},
        {"A_B_2019.01.01.1.exe", "B_2019.01.01.1"},  // only the first '_' ends the prefix
        {std::string(80, 'x'), ""},
        {std::string(81, 'x'), "0.0.0.0"},
        {"Client_" + std::string(80, '1') + ".7z", "0.0.0.0"},
    };
    LogCapture log;
    for (const Row& row : rows)
        EXPECT_STREQ(row.Version, NormalizeVersionName(String(row.Name.c_str())).CStr()) << row.Name;
    // Exactly two warnings are expected: one for the 81-byte row and one for the 87-byte "Client_"
    // row. The 80-byte row and all shorter rows must log nothing.
    EXPECT_EQ(2u, log.Count("Warning: Invalid version string detected\n"));
}

// Versions compare byte by byte, like strings. "1000" sorts before "999" because '1' < '9'. An
// empty installed version is older than any offered one. The last row passes only if 0xC3 sorts
// above the end of the shorter string, which needs unsigned bytes.
TEST(VersionComparisonTest, IsTextualNotNumeric)
{
    struct Row {
        const char* Installed;
        const char* Offered;
        bool Older;
    } rows[] = {
        {"2019.01.01.1000", "2019.01.01.999", true},  // '9' > '1'
        {"2019.01.01.999", "2019.01.01.1000", false}, {"0.0.0.0", "2019.01.01.1000", true},
        {"2019.01.01.1000", "2019.01.01.1000", false},  // equal: up to date
        {"", "0.0.0.0", true},                          // an empty reply is below everything
        {"0.0.0.0", "", false}, {"2018.01.23.0000", "2018.01.23.0000", false},
        {"2019.01.01.1000", "2019.01.01.1000\xC3\xA4", true},  // bytes unsigned
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.Older, IsVersionOlder(row.Installed, row.Offered)) << row.Installed << " / " << row.Offered;
    // CompareVersionNames answers like strcmp: its sign gives the order.
    EXPECT_LT(CompareVersionNames("2018.01.22.9999", "2018.01.23.0000"), 0);
    EXPECT_GT(CompareVersionNames("2018.01.23.0001", "2018.01.23.0000"), 0);
}

TEST_F(ReleaseServerTest, InstalledClientVersionFromTheVersionFile)
{
    String client = (Dir.Path() + "/Tavrin Client").c_str();
    String versionFile = (Dir.Path() + "/version.txt").c_str();
    LogCapture log;

    // No client folder: the version file goes, whatever it says.
    ASSERT_TRUE(TestPeers::WriteFile(versionFile.CStr(), "Client_2019.03.15.1234.7z\n"));
    EXPECT_STREQ("0.0.0.0", ReadInstalledClientVersion(client, versionFile).CStr());
    EXPECT_FALSE(TestPeers::FileExists(versionFile.CStr()));
    // Also without a version file.
    EXPECT_STREQ("0.0.0.0", ReadInstalledClientVersion(client, versionFile).CStr());

    // Creating the folder switches to the second behaviour: the file is parsed and then kept.
    Dir.Sub("Tavrin Client");
    EXPECT_STREQ("0.0.0.0", ReadInstalledClientVersion(client, versionFile).CStr());  // missing file
    struct Row {
        std::string Content;
        const char* Version;
    } rows[] = {
        {"Client_2019.03.15.1234.7z\n", "2019.03.15.1234"},
        {"Client_2019.03.15.1234_base_2019.01.01.1000.7z", "2019.03.15.1234"},
        {"", "0.0.0.0"},
        {std::string(100, 'x'), "0.0.0.0"},
        // Only the first 127 bytes are read: the name is cut before its extension.
        {std::string("Client_2019.03.15.1234.7z") + std::string(1, '\0') + "junk", "2019.03.15.1234"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(TestPeers::WriteFile(versionFile.CStr(), row.Content));
        EXPECT_STREQ(row.Version, ReadInstalledClientVersion(client, versionFile).CStr()) << row.Content;
        EXPECT_TRUE(TestPeers::FileExists(versionFile.CStr()));
    }
    // The 100-byte row exceeds the name-length limit and must log the invalid-version warning.
    EXPECT_TRUE(log.Contains("Warning: Invalid version string detected\n"));
}

}  // namespace
