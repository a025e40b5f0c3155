#include "Pellant/Authenticode.h"
#include "Pellant/Deployment.h"
#include "Support/LogCapture.h"
#include "Support/SigningFixture.h"
#include "Support/TestDeployment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class AuthenticodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Fixture.Ok());
        UseRoots(Fixture.RootFile(), "");
        Unsigned = Dir.Path() + "/7za";
        ASSERT_TRUE(TestPeers::WriteFile(Unsigned, TestPeers::ReadFile("/bin/true")));
        ASSERT_EQ(chmod(Unsigned.c_str(), 0755), 0);
    }
    void TearDown() override { ResetDeployment(); }

    void UseRoots(const std::string& roots, const std::string& fixedSerial)
    {
        ASSERT_FALSE(
            LoadTestDeployment(Dir.Path(), {{"CodeSigningRoots", roots}, {"SignerSerial", fixedSerial}}).empty());
    }

    std::string Signed(const std::string& leaf, const std::vector<std::string>& extra = {})
    {
        std::string out = Dir.Path() + "/" + leaf + std::to_string(++Count) + ".exe";
        EXPECT_TRUE(Fixture.Sign(Unsigned, out, leaf, extra));
        return out;
    }

    SigningFixture& Fixture = SigningFixture::Get();
    TestPeers::TempFolder Dir;
    std::string Unsigned;
    int Count = 0;
};

const char* const Mismatch =
    "Error: file signature is valid, but the certificate doesn't match the required parameters: ";

}  // namespace

TEST_F(AuthenticodeTest, EachFailureHasItsOwnLine)
{
    std::string tampered = Signed("signer");
    {
        std::string bytes = TestPeers::ReadFile(tampered);
        bytes[64] ^= 1;
        ASSERT_TRUE(TestPeers::WriteFile(tampered, bytes));
    }
    struct Case {
        std::string path;
        std::string line;
    } cases[] = {
        {Unsigned, "ERROR: The file \"" + Unsigned + "\" is not signed.\n"},
        {Dir.Path() + "/missing.exe",
            "An unknown error occurred trying to verify the signature of the \"" + Dir.Path() +
                "/missing.exe\" file.\n"},
        {tampered, "Error 0x80096010 verifying the signature of: " + tampered + "\n"},
        {Signed("stranger"), "ERROR: The signature is present, but not trusted: "},
        {Signed("chained"), "ERROR: The signature is present, but not trusted: "},
        {Signed("expired"), "Error 0x800b0101 verifying the signature of: "},
        {Signed("server"), "Error 0x800b0110 verifying the signature of: "},
        {Signed("signer", {"-nocerts"}), "Error 0x80096002 verifying the signature of: "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(VerifyFileSignature(c.path.c_str(), "", ""));
        std::string text = log.Text();
        EXPECT_NE(text.find("Validating signature of: " + c.path + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // A file that fails the trust check never gets as far as the certificate comparison.
        EXPECT_EQ(text.find(Mismatch), std::string::npos) << text;
        EXPECT_EQ(text.find("Signature is valid."), std::string::npos) << text;
    }
}

TEST_F(AuthenticodeTest, ExplicitlyDistrustedRoot)
{
    std::string file = Signed("signer");
    UseRoots(Fixture.Distrusted("root-rejected.pem", Fixture.RootFile()), "");
    LogCapture log;
    EXPECT_FALSE(VerifyFileSignature(file.c_str(), "", ""));
    EXPECT_TRUE(log.Contains("ERROR: The signature is present, but specifically disallowed: " + file + "\n"));
}

TEST_F(AuthenticodeTest, WeakSignaturesAreNotTrusted)
{
    const std::string notTrusted = "ERROR: The signature is present, but not trusted: ";
    auto underCa = [&](const std::string& weakness) {
        return Signed("underweakca-" + weakness, {"-certfile", Fixture.Cert("weakca-" + weakness)});
    };
    struct Case {
        std::string path;
        std::string why;         // empty: the signature is good
        std::string roots = {};  // empty: the fixture's root
    } cases[] = {
        {Signed("signer", {"-md", "sha1"}), "digest SHA1 is weaker than SHA-256"},
        {Signed("signer", {"-md", "sha224"}), "digest SHA224 is weaker than SHA-256"},
        {Signed("signer", {"-md", "sha512"}), ""},
        {Signed("rsa2048"), ""},
        {Signed("underserverca", {"-certfile", Fixture.Cert("serverca")}),
            "a certificate authority of the chain is not meant for code signing"},
        {Signed("chained", {"-certfile", Fixture.IntermediateFile()}), ""},
        // One weak certificate at each place of the chain.
        {Signed("weaksigner-ec224"),
            "the signer certificate \"Korvan Weak Signer ec224\" has an EC key of 224 bits, "
            "weaker than P-256"},
        {Signed("weaksigner-rsa1024"),
            "the signer certificate \"Korvan Weak Signer rsa1024\" has an RSA key of 1024 bits, weaker than 2048 bits"},
        {Signed("weaksigner-sha224"),
            "the signer certificate \"Korvan Weak Signer sha224\" is signed with SHA224, weaker than SHA-256"},
        {Signed("weaksigner-sha1"),
            "the signer certificate \"Korvan Weak Signer sha1\" is signed with SHA1, weaker than SHA-256"},
        {underCa("ec224"),
            "the intermediate certificate \"Pellant Weak CA ec224\" has an EC key of 224 bits, weaker than P-256"},
        {underCa("rsa1024"),
            "the intermediate certificate \"Pellant Weak CA rsa1024\" has an RSA key of 1024 bits, "
            "weaker than 2048 bits"},
        {underCa("sha224"),
            "the intermediate certificate \"Pellant Weak CA sha224\" is signed with SHA224, weaker than SHA-256"},
        {underCa("sha1"),
            "the intermediate certificate \"Pellant Weak CA sha1\" is signed with SHA1, weaker than SHA-256"},
        {Signed("underweakroot-ec224"),
            "the root certificate \"Pellant Weak Root ec224\" has an EC key of 224 bits, weaker than P-256",
            Fixture.Cert("weakroot-ec224")},
        {Signed("underweakroot-rsa1024"),
            "the root certificate \"Pellant Weak Root rsa1024\" has an RSA key of 1024 bits, weaker than 2048 bits",
            Fixture.Cert("weakroot-rsa1024")},
        // A root's own self-signature does not count: the store vouches for the root.
        {Signed("underweakroot-sha224"), "", Fixture.Cert("weakroot-sha224")},
        {Signed("underweakroot-sha1"), "", Fixture.Cert("weakroot-sha1")},
        {Signed("undersha1rootweakca", {"-certfile", Fixture.Cert("sha1rootweakca")}),
            "the intermediate certificate \"Pellant SHA-1 CA Under SHA-1 Root\" is signed with SHA1, weaker than "
            "SHA-256",
            Fixture.Cert("weakroot-sha1")},
    };
    for (const Case& c : cases) {
        UseRoots(c.roots.empty() ? Fixture.RootFile() : c.roots, "");
        LogCapture log;
        EXPECT_EQ(VerifyFileSignature(c.path.c_str(), "", ""), c.why.empty()) << c.path << "\n" << log.Text();
        if (c.why.empty()) continue;
        EXPECT_TRUE(log.Contains(notTrusted + c.path + "\n")) << log.Text();
        EXPECT_TRUE(log.Contains("\tNot trusted because ")) << log.Text();
        EXPECT_TRUE(log.Contains(c.why)) << log.Text();
    }
}

TEST_F(AuthenticodeTest, SignerMatchRules)
{
    std::string signer = Signed("signer");    // serial 1234, subject "Korvan Test Signer"
    std::string highbit = Signed("highbit");  // serial 00b90a
    struct Case {
        std::string path;
        const char* fixedSerial;
        const char* serial;
        const char* subject;
        bool valid;
    } cases[] = {
        {signer, "", "", "", true},
        {signer, "", "1234", "", true},
        {signer, "", "", "Korvan Test Signer", true},
        {signer, "", "1234", "Korvan Test Signer", true},
        {signer, "", "4321", "", false},
        {signer, "", "", "korvan test signer", false},  // letters compared with case
        {signer, "", "", "Korvan Test", false},
        {highbit, "00b90a", "1234", "", true},  // the deployment's serial is accepted too
        {highbit, "00b90a", "", "", true},
        {highbit, "b90a", "1234", "", false},  // the leading 00 belongs to the serial
        {signer, "00b90a", "00b90a", "", false},
        {signer, "00b90a", "1234", "Someone Else", false},
    };
    for (const Case& c : cases) {
        UseRoots(Fixture.RootFile(), c.fixedSerial);
        LogCapture log;
        EXPECT_EQ(VerifyFileSignature(c.path.c_str(), c.serial, c.subject), c.valid)
            << c.path << " " << c.serial << " " << c.subject;
        EXPECT_EQ(log.Contains("Signature is valid.\n"), c.valid);
        EXPECT_EQ(log.Contains(Mismatch), !c.valid);
    }

    UseRoots(Fixture.RootFile(), "");
    LogCapture log;
    EXPECT_FALSE(VerifyFileSignature(signer.c_str(), "4321", "Korvan"));
    EXPECT_TRUE(log.Contains(
        std::string(Mismatch) + signer + " (1234 / 4321, Pellant Test Root / , Korvan Test Signer / Korvan)\n"))
        << log.Text();
}

TEST_F(AuthenticodeTest, SignerCertificateOutputs)
{
    String serial = "left over";
    String issuer = "Issuer: ";
    String subject;
    ASSERT_TRUE(GetSignerCertificate(Signed("highbit").c_str(), serial, issuer, subject));
    EXPECT_STREQ(serial.CStr(), "00b90a");
    EXPECT_STREQ(issuer.CStr(), "Issuer: Pellant Test Root");
    EXPECT_STREQ(subject.CStr(), "Korvan High Serial");

    String untouched = "kept";
    String noIssuer;
    String noSubject;
    EXPECT_FALSE(GetSignerCertificate(Unsigned.c_str(), untouched, noIssuer, noSubject));
    EXPECT_FALSE(GetSignerCertificate(Signed("signer", {"-nocerts"}).c_str(), untouched, noIssuer, noSubject));
    EXPECT_STREQ(untouched.CStr(), "kept");
    EXPECT_EQ(noIssuer.Length + noSubject.Length, 0u);
}
