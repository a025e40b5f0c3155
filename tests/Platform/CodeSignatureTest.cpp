/*
 * Tests VerifyCodeSignature and ReadCodeSigner on copies of /bin/true that the shared
 * SigningFixture signs under various test certificates. SetUp copies /bin/true into a temporary
 * folder as an executable unsigned tool. Signed then has the fixture sign a fresh copy of it under
 * a named leaf, passing extra signer options such as -certfile, -nocerts or -md. Each test checks
 * the verdict, and sometimes the reason text, for trust chains, weak keys and digests, explicit
 * distrust, damaged files, store lookup through SSL_CERT_FILE and SSL_CERT_DIR, and the signer
 * fields read back.
 */
#include "Platform/CodeSignature.h"
#include "Support/SigningFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using Platform::CodeSignatureResult;
using Platform::CodeSigner;
using Platform::ReadCodeSigner;
using Platform::VerifyCodeSignature;

namespace {

class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture is one shared instance; if it could not set itself up, nothing can be
        // signed, so the test stops here.
        ASSERT_TRUE(Fixture.Ok());
        Unsigned = Dir.Path() + "/tool";
        // A real executable is copied so that signed copies still run, which
        // SignedExecutableStillRuns checks.
        ASSERT_TRUE(TestPeers::WriteFile(Unsigned, TestPeers::ReadFile("/bin/true")));
        ASSERT_EQ(chmod(Unsigned.c_str(), 0755), 0);
    }

    // Each call writes a new file named after the leaf plus a counter, e.g. "signer-signed1" then
    // "signer-signed2", so one test can sign the same leaf several times. EXPECT is used because
    // ASSERT cannot return a string; on failure the path is still returned and verification of it
    // fails later.
    std::string Signed(const std::string& leaf, const std::vector<std::string>& extra = {})
    {
        std::string out = Dir.Path() + "/" + leaf + "-signed" + std::to_string(++Count);
        EXPECT_TRUE(Fixture.Sign(Unsigned, out, leaf, extra)) << leaf;
        return out;
    }

    SigningFixture& Fixture = SigningFixture::Get();
    TestPeers::TempFolder Dir;
    std::string Unsigned;
    int Count = 0;
};

// Negative offsets count from the end, so -1 is the last byte. The read moves the stream position,
// so the write seeks again to the same byte.
void FlipByte(const std::string& path, long offset)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset, offset < 0 ? std::ios::end : std::ios::beg);
    char c = 0;
    file.read(&c, 1);
    file.seekp(offset, offset < 0 ? std::ios::end : std::ios::beg);
    // XOR with 0x01 always changes the byte, so the file always differs from what was signed.
    c = static_cast<char>(c ^ 0x01);
    file.write(&c, 1);
}

}  // namespace

// The intermediate is embedded only in the first "chained" case, and "-nocerts" leaves the signer
// certificate out of the signature.
TEST_F(CodeSignatureTest, ResultsByCertificateAndTrust)
{
    const std::string root = Fixture.RootFile();
    struct Case {
        const char* leaf;
        std::vector<std::string> extra;
        CodeSignatureResult expected;
    } cases[] = {
        {"signer", {}, CodeSignatureResult::Valid},
        {"highbit", {}, CodeSignatureResult::Valid},
        {"chained", {"-certfile", Fixture.IntermediateFile()}, CodeSignatureResult::Valid},
        {"chained", {}, CodeSignatureResult::Untrusted},  // the intermediate is neither embedded nor trusted
        {"stranger", {}, CodeSignatureResult::Untrusted},
        {"expired", {}, CodeSignatureResult::Expired},
        {"server", {}, CodeSignatureResult::WrongUsage},
        {"signer", {"-nocerts"}, CodeSignatureResult::NoSignerCertificate},
    };
    for (const Case& c : cases) {
        std::string file = Signed(c.leaf, c.extra);
        // gtest evaluates the streamed message only on failure, so the second verification runs
        // only to name the wrong result.
        EXPECT_EQ(VerifyCodeSignature(file, root), c.expected)
            << c.leaf << " gave " << Platform::CodeSignatureResultName(VerifyCodeSignature(file, root));
    }
}

// A root is trusted because the store holds it: its own self-signature may be SHA-1, as
// roots in real stores are, but its key and every other certificate and signature of the
// chain are held to the floor.
TEST_F(CodeSignatureTest, TrustAnchorIsJudgedByItsKeyNotItsSelfSignature)
{
    const std::string sha1Root = Fixture.Cert("weakroot-sha1");
    struct Case {
        std::string file;
        std::string roots;
        CodeSignatureResult expected;
        std::string why;
    } cases[] = {
        {Signed("underweakroot-sha1"), sha1Root, CodeSignatureResult::Valid, ""},
        {Signed("underweakroot-sha224"), Fixture.Cert("weakroot-sha224"), CodeSignatureResult::Valid, ""},
        {Signed("undersha1rootca", {"-certfile", Fixture.Cert("sha1rootca")}), sha1Root, CodeSignatureResult::Valid,
            ""},
        // Embedded beside the chain, the root still counts only as the store's copy.
        {Signed("undersha1rootca",
             {"-certfile", Fixture.Bundle("sha1-chain.pem", {Fixture.Cert("sha1rootca"), sha1Root})}),
            sha1Root, CodeSignatureResult::Valid, ""},
        {Signed("undersha1rootca",
             {"-certfile", Fixture.Bundle("sha1-chain.pem", {Fixture.Cert("sha1rootca"), sha1Root})}),
            Fixture.RootFile(), CodeSignatureResult::Untrusted, ""},
        {Signed("undersha1rootweakca", {"-certfile", Fixture.Cert("sha1rootweakca")}), sha1Root,
            CodeSignatureResult::Untrusted,
            "the intermediate certificate \"Pellant SHA-1 CA Under SHA-1 Root\" is signed with SHA1, weaker than "
            "SHA-256"},
        {Signed("underweakroot-ec224"), Fixture.Cert("weakroot-ec224"), CodeSignatureResult::Untrusted,
            "the root certificate \"Pellant Weak Root ec224\" has an EC key of 224 bits, weaker than P-256"},
        {Signed("underweakroot-rsa1024"), Fixture.Cert("weakroot-rsa1024"), CodeSignatureResult::Untrusted,
            "the root certificate \"Pellant Weak Root rsa1024\" has an RSA key of 1024 bits, weaker than 2048 bits"},
        {Signed("underweakroot-sha1", {"-md", "sha1"}), sha1Root, CodeSignatureResult::Untrusted,
            "the signature's digest SHA1 is weaker than SHA-256"},
    };
    // The reason is compared exactly: Valid cases expect it left empty, and rejected cases expect
    // the full sentence naming the certificate and the floor it falls under.
    for (const Case& c : cases) {
        std::string why;
        // The third argument is left null; only the reason out-parameter is asked for.
        EXPECT_EQ(VerifyCodeSignature(c.file, c.roots, nullptr, &why), c.expected)
            << c.file << " under " << c.roots << ": " << why;
        EXPECT_EQ(why, c.why) << c.file;
    }
}

TEST_F(CodeSignatureTest, UnsignedMissingAndDamagedFiles)
{
    const std::string root = Fixture.RootFile();
    EXPECT_EQ(VerifyCodeSignature(Unsigned, root), CodeSignatureResult::NotSigned);
    EXPECT_EQ(VerifyCodeSignature(Dir.Path() + "/missing", root), CodeSignatureResult::Unreadable);
    // A directory counts as unreadable, as a missing file does, not as unsigned.
    EXPECT_EQ(VerifyCodeSignature(Dir.Path(), root), CodeSignatureResult::Unreadable);
    std::string empty = Dir.Path() + "/empty";
    ASSERT_TRUE(TestPeers::WriteFile(empty, ""));
    // An empty file has no trailer, so it reads as unsigned rather than malformed.
    EXPECT_EQ(VerifyCodeSignature(empty, root), CodeSignatureResult::NotSigned);

    std::string content = Signed("signer");
    // Offset 100 lies in the program bytes, so the signed content no longer matches.
    FlipByte(content, 100);
    EXPECT_EQ(VerifyCodeSignature(content, root), CodeSignatureResult::Tampered);

    // The last byte of the DER signature sits right before the 12-byte trailer.
    std::string signature = Signed("signer");
    FlipByte(signature, -13);
    EXPECT_EQ(VerifyCodeSignature(signature, root), CodeSignatureResult::Tampered);

    std::string length = Signed("signer");
    FlipByte(length, -9);  // the second byte of the length field
    EXPECT_EQ(VerifyCodeSignature(length, root), CodeSignatureResult::Malformed);

    // These files end in the trailer's tag but carry no valid signature before it, so the verdict
    // is Malformed rather than NotSigned.
    std::string magicOnly = Dir.Path() + "/magic-only";
    ASSERT_TRUE(TestPeers::WriteFile(magicOnly, std::string("\x05\0\0\0KVCODSIG", 12)));
    EXPECT_EQ(VerifyCodeSignature(magicOnly, root), CodeSignatureResult::Malformed);
    std::string garbage = Dir.Path() + "/garbage";
    ASSERT_TRUE(TestPeers::WriteFile(garbage, std::string("abcdefgh\x04\0\0\0KVCODSIG", 20)));
    EXPECT_EQ(VerifyCodeSignature(garbage, root), CodeSignatureResult::Malformed);
}

TEST_F(CodeSignatureTest, ExplicitDistrustOfRootOrSigner)
{
    std::string signer = Signed("signer");
    std::string other = Signed("highbit");

    // The store here holds only the distrusted copy of the root, which comes back as an empty path
    // on failure.
    std::string rejectedRoot = Fixture.Distrusted("root-rejected.pem", Fixture.RootFile());
    ASSERT_FALSE(rejectedRoot.empty());
    EXPECT_EQ(VerifyCodeSignature(signer, rejectedRoot), CodeSignatureResult::Distrusted);

    std::string rejectedSigner = Fixture.Distrusted("signer-rejected.pem", Fixture.Cert("signer"));
    std::string bundle = Fixture.Bundle("root-and-rejected-signer.pem", {Fixture.RootFile(), rejectedSigner});
    ASSERT_FALSE(bundle.empty());
    // Distrusting the "signer" certificate does not touch "highbit", which chains to the same root
    // in the same bundle.
    EXPECT_EQ(VerifyCodeSignature(signer, bundle), CodeSignatureResult::Distrusted);
    EXPECT_EQ(VerifyCodeSignature(other, bundle), CodeSignatureResult::Valid);

    // Distrust weighs more than a chain that would not verify anyway.
    std::string rejectedStranger = Fixture.Distrusted("stranger-rejected.pem", Fixture.Cert("stranger"));
    // "stranger" is Untrusted on its own, as the first test shows; distrust of it wins over that.
    EXPECT_EQ(VerifyCodeSignature(Signed("stranger"), rejectedStranger), CodeSignatureResult::Distrusted);
}

TEST_F(CodeSignatureTest, DefaultStoreHonoursSslCertFileAndDir)
{
    std::string signer = Signed("signer");
    std::string hashed = Dir.Sub("hashed");
    ASSERT_TRUE(TestPeers::WriteFile(hashed + "/root.pem", TestPeers::ReadFile(Fixture.RootFile())));
    // Directory lookup finds certificates by hash-named links, which rehash creates; without them
    // the folder would find nothing.
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/openssl", "rehash", hashed}), 0);
    std::string emptyDir = Dir.Sub("empty");

    setenv("SSL_CERT_FILE", Fixture.RootFile().c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
    // An empty roots argument means the default store: the file holds the root and the directory
    // is empty.
    EXPECT_EQ(VerifyCodeSignature(signer, ""), CodeSignatureResult::Valid);

    setenv("SSL_CERT_FILE", (Dir.Path() + "/none.pem").c_str(), 1);
    // With the file pointing nowhere and the directory empty, no other root source is tried, so
    // the verdict is Untrusted.
    EXPECT_EQ(VerifyCodeSignature(signer, ""), CodeSignatureResult::Untrusted);

    setenv("SSL_CERT_DIR", hashed.c_str(), 1);
    // The hashed directory alone supplies the root, though SSL_CERT_FILE still names a missing
    // file.
    EXPECT_EQ(VerifyCodeSignature(signer, ""), CodeSignatureResult::Valid);
    // A folder given directly works the same way.
    EXPECT_EQ(VerifyCodeSignature(signer, hashed), CodeSignatureResult::Valid);

    // The variables are cleared so that later tests in the same process use no default store.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    // A missing roots file gives Untrusted, not Unreadable, which is kept for the signed file
    // itself.
    EXPECT_EQ(VerifyCodeSignature(signer, Dir.Path() + "/no-such-roots.pem"), CodeSignatureResult::Untrusted);
}

// Serials come back as lowercase hex; "00b90a" keeps the zero byte that DER puts before a positive
// integer whose top bit is set.
TEST_F(CodeSignatureTest, SignerCertificateFields)
{
    struct Case {
        const char* leaf;
        std::vector<std::string> extra;
        const char* serial;
        const char* issuer;
        const char* subject;
    } cases[] = {
        {"signer", {}, "1234", "Pellant Test Root", "Korvan Test Signer"},
        {"highbit", {}, "00b90a", "Pellant Test Root", "Korvan High Serial"},
        {"unitonly", {}, "7a", "Pellant Test Root", "Korvan Unit"},
        // The signer record picks the leaf out of the embedded chain.
        {"chained", {"-certfile", Fixture.IntermediateFile()}, "77", "Pellant Test Intermediate",
            "Korvan Chained Signer"},
        // Reading does not judge trust.
        {"expired", {}, "1000", "Pellant Test Root", "Korvan Expired Signer"},
    };
    for (const Case& c : cases) {
        CodeSigner signer;
        ASSERT_TRUE(ReadCodeSigner(Signed(c.leaf, c.extra), signer)) << c.leaf;
        EXPECT_EQ(signer.Serial, c.serial);
        EXPECT_EQ(signer.Issuer, c.issuer);
        EXPECT_EQ(signer.Subject, c.subject);
    }

    // With no signature, or with no certificate in it, reading fails and leaves the fields empty.
    CodeSigner none;
    EXPECT_FALSE(ReadCodeSigner(Unsigned, none));
    EXPECT_FALSE(ReadCodeSigner(Signed("signer", {"-nocerts"}), none));
    EXPECT_TRUE(none.Serial.empty());
}

TEST_F(CodeSignatureTest, SignedExecutableStillRuns)
{
    std::string file = Signed("signer");
    // Signing must leave the program runnable: /bin/true exits with 0.
    EXPECT_EQ(TestPeers::RunCommand({file}), 0);
    EXPECT_EQ(VerifyCodeSignature(file, Fixture.RootFile()), CodeSignatureResult::Valid);
}
