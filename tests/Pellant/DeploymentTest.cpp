/*
 * Tests the process-wide deployment settings: their defaults, loading them from a key=value file,
 * and what happens when that file or a file it names is missing. Each test reads the one shared
 * record through GetDeployment after ResetDeployment or LoadDeployment. The fixture resets that
 * record after every test, so no loaded value carries over into the next test. A temporary folder
 * holds the files each test writes.
 */
#include "Pellant/Deployment.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"

#include <gtest/gtest.h>

namespace {

class DeploymentTest : public ::testing::Test {
protected:
    // The deployment is global state, so it has to be reset here, or a later test would start from
    // this test's loaded values.
    void TearDown() override { ResetDeployment(); }
    TestPeers::TempFolder Dir;
};

}  // namespace

TEST_F(DeploymentTest, DefaultsHaveInvalidHostsAndNoSecrets)
{
    ResetDeployment();
    const Deployment& d = GetDeployment();
    for (const String* host : {&d.ReleaseHost, &d.CdnHost1, &d.CdnHost2, &d.PortalHost, &d.StatisticsHost,
             &d.ProductWebHost, &d.MakerWebHost}) {
        std::string text = host->CStr();
        // Guarantees eight characters for the suffix check below; for a shorter string, size() - 8
        // would wrap around and substr would throw.
        ASSERT_GT(text.size(), 8u);
        EXPECT_EQ(text.substr(text.size() - 8), ".invalid") << text;
    }
    EXPECT_NE(std::string(d.SupportEmail.CStr()).find(".invalid"), std::string::npos);
    for (const String* secret :
        {&d.StatisticsPassword, &d.SignerSerial, &d.ArchivePassword, &d.ArchiveVerificationKey, &d.CodeSigningRoots})
        EXPECT_EQ(secret->Length, 0u);
    // Adding the two lengths checks that both the key and the IV of each slot are empty in one
    // comparison.
    for (int i = 0; i < CredentialKeyPairCount; i++)
        EXPECT_EQ(d.CredentialKeys[i].Length + d.CredentialIVs[i].Length, 0u);
    EXPECT_FALSE(d.Loaded);
}

TEST_F(DeploymentTest, ReadsValuesAndFilesBesideIt)
{
    std::string key = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQ==\n-----END PUBLIC KEY-----\n";
    ASSERT_TRUE(TestPeers::WriteFile(Dir.Path() + "/keys/archive.pem", key));
    // The lines differ in spacing and case on purpose: a lower-case key without spaces, a trailing
    // space, inner spaces and punctuation in a value, and an unknown key. The checks below expect
    // keys to match regardless of case, values trimmed only at their ends, and unknown keys
    // skipped.
    ASSERT_TRUE(TestPeers::WriteFile(Dir.Path() + "/deployment.cfg",
        "ReleaseHost = release.example.test\n"
        "portalhost=portal.example.test\n"
        "SupportEmail = help@example.test \n"
        "ArchivePassword = 20 chars password!!\n"
        "ArchiveVerificationKeyFile = keys/archive.pem\n"
        "CodeSigningRoots = /etc/ssl/certs\n"
        "SignerSerial = 00b90a\n"
        "CredentialKey5 = 0123456789abcdef\n"
        "CredentialIV5 = fedcba9876543210\n"
        "Unknown = ignored\n"));
    ASSERT_TRUE(LoadDeployment(String((Dir.Path() + "/deployment.cfg").c_str())));
    const Deployment& d = GetDeployment();
    EXPECT_TRUE(d.Loaded);
    EXPECT_STREQ(d.ReleaseHost.CStr(), "release.example.test");
    EXPECT_STREQ(d.PortalHost.CStr(), "portal.example.test");
    EXPECT_STREQ(d.SupportEmail.CStr(), "help@example.test");
    EXPECT_STREQ(d.CdnHost1.CStr(), "cdn1.korvan.invalid");  // not in the file: the default stays
    EXPECT_STREQ(d.ArchivePassword.CStr(), "20 chars password!!");
    // The relative key-file path is resolved against the config file's folder, and the contents of
    // that file are stored in ArchiveVerificationKey.
    EXPECT_STREQ(d.ArchiveVerificationKeyFile.CStr(), (Dir.Path() + "/keys/archive.pem").c_str());
    EXPECT_STREQ(d.ArchiveVerificationKey.CStr(), key.c_str());
    EXPECT_STREQ(d.CodeSigningRoots.CStr(), "/etc/ssl/certs");
    EXPECT_STREQ(d.SignerSerial.CStr(), "00b90a");
    // CredentialKey5 lands at index 4, so the numbers in the file count from one; slot 0 stays
    // empty.
    EXPECT_STREQ(d.CredentialKeys[4].CStr(), "0123456789abcdef");
    EXPECT_STREQ(d.CredentialIVs[4].CStr(), "fedcba9876543210");
    EXPECT_EQ(d.CredentialKeys[0].Length, 0u);
}

TEST_F(DeploymentTest, MissingFilesAreLoggedAndLeaveValuesEmpty)
{
    ASSERT_TRUE(TestPeers::WriteFile(
        Dir.Path() + "/deployment.cfg", "ArchivePassword = secret value\nArchiveVerificationKeyFile = none.pem\n"));
    {
        LogCapture log;
        ASSERT_TRUE(LoadDeployment(String((Dir.Path() + "/deployment.cfg").c_str())));
        // The missing key file is reported by its resolved path, and the load as a whole still
        // succeeds.
        EXPECT_TRUE(log.Contains("Failed to read the archive verification key: " + Dir.Path() + "/none.pem\n"));
        EXPECT_FALSE(log.Contains("secret value"));  // values are never logged
    }
    EXPECT_EQ(GetDeployment().ArchiveVerificationKey.Length, 0u);

    // A second load starts from the defaults, so nothing of the first file survives.
    LogCapture log;
    std::string missing = Dir.Path() + "/elsewhere/deployment.cfg";
    // An unreadable config file makes LoadDeployment return false, log the path, leave Loaded
    // false and keep the defaults.
    EXPECT_FALSE(LoadDeployment(String(missing.c_str())));
    EXPECT_TRUE(log.Contains("Deployment file not read, using default hosts and no keys or passwords: " + missing));
    EXPECT_FALSE(GetDeployment().Loaded);
    EXPECT_EQ(GetDeployment().ArchivePassword.Length, 0u);
    EXPECT_STREQ(GetDeployment().ReleaseHost.CStr(), "release.korvan.invalid");
}
