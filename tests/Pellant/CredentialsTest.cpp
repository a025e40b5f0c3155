/*
 * Tests EncryptString and DecryptString, which match openssl's AES-128-CBC with base64 output,
 * both with explicit key and IV texts and with the CredentialKeyPairs the deployment supplies.
 * ProxyEx's command-line switches and enciphered credentials are tested too. The fixture loads a
 * test deployment before each test, so the pairs resolve to TestCredentialKeys and
 * TestCredentialIVs in order, and drops it afterwards. Further tests cover empty, overlong,
 * foreign and wrongly keyed input, all of which give an empty result.
 */
#include "Pellant/Credentials.h"
#include "Pellant/Deployment.h"
#include "Pellant/ProxyList.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(LoadTestDeployment(Dir.Path()).empty()); }
    void TearDown() override { ResetDeployment(); }

    TestPeers::TempFolder Dir;
    // Most tests use the first test key and IV directly.
    const char* Key = TestCredentialKeys[0];
    const char* Iv = TestCredentialIVs[0];
};

String Text(size_t length)
{
    std::string text;
    // Cycles through 90 printable characters starting at '!', so the text has no blanks or nul
    // bytes and is the same on every run.
    for (size_t i = 0; i < length; i++) text.push_back(static_cast<char>('!' + i % 90));
    return String(text.c_str());
}

}  // namespace

TEST_F(CredentialsTest, MatchesOpenSslWithKeyBytesAsTheyStand)
{
    // Made with: openssl enc -aes-128-cbc -K <hex of the key text> -iv <hex of the IV text> -base64 -A
    EXPECT_STREQ(EncryptString("proxyuser", Key, Iv).CStr(), "/Cb8oeDDKeF4qoU6gZqBlg==");
    EXPECT_STREQ(EncryptString("exactly16bytes!!", Key, Iv).CStr(), "YXm0kSCvijPofBAHh8BDZuXBSw6ODirQuXTsnMJfst4=");
    EXPECT_STREQ(DecryptString("/Cb8oeDDKeF4qoU6gZqBlg==", Key, Iv).CStr(), "proxyuser");
}

TEST_F(CredentialsTest, EmptyTextsStayEmpty)
{
    EXPECT_EQ(EncryptString("", Key, Iv).Length, 0u);
    EXPECT_EQ(DecryptString("", Key, Iv).Length, 0u);
}

TEST_F(CredentialsTest, RoundTripUpTo751Bytes)
{
    for (size_t length = 1; length <= 751; length++) {
        String plain = Text(length);
        String cipher = EncryptString(plain, Key, Iv);
        // Padding always adds at least one byte, giving length / 16 + 1 blocks, and base64 writes
        // 4 characters for each 3 bytes, rounded up. For example, 15 bytes give 16 bytes and 24
        // characters, and 16 bytes give 32 bytes and 44 characters.
        size_t cipherBytes = (length / 16 + 1) * 16;
        ASSERT_EQ(cipher.Length, 4 * ((cipherBytes + 2) / 3)) << length;
        ASSERT_STREQ(DecryptString(cipher, Key, Iv).CStr(), plain.CStr()) << length;
    }
    EXPECT_EQ(EncryptString(Text(15), Key, Iv).Length, 24u);
    EXPECT_EQ(EncryptString(Text(16), Key, Iv).Length, 44u);
}

TEST_F(CredentialsTest, LongerTextsAreCutAndReadBackEmpty)
{
    // By the same formula, 752 bytes would need 768 cipher bytes and 1024 characters. Instead, the
    // output is cut to 1020 characters and does not decrypt.
    for (size_t length : {752u, 760u, 767u, 768u, 900u, 1023u}) {
        String cipher = EncryptString(Text(length), Key, Iv);
        EXPECT_EQ(cipher.Length, 1020u) << length;
        EXPECT_EQ(DecryptString(cipher, Key, Iv).Length, 0u) << length;
    }
    // Nothing of 1024 bytes or more goes into the fixed buffers.
    EXPECT_EQ(EncryptString(Text(1024), Key, Iv).Length, 0u);
    EXPECT_EQ(DecryptString(String(std::string(3000, 'A').c_str()), Key, Iv).Length, 0u);
}

TEST_F(CredentialsTest, ForeignTextsAndKeysGiveEmpty)
{
    // "password" is valid base64 but no valid ciphertext.
    EXPECT_EQ(DecryptString("password", Key, Iv).Length, 0u);
    EXPECT_EQ(DecryptString("not base64 at all!", Key, Iv).Length, 0u);

    String cipher = EncryptString("secret", Key, Iv);
    // The wrong pair gives an empty result, and so does the wrong key with the right IV.
    EXPECT_EQ(DecryptString(cipher, TestCredentialKeys[1], TestCredentialIVs[1]).Length, 0u);
    EXPECT_EQ(DecryptString(cipher, TestCredentialKeys[2], Iv).Length, 0u);

    // Keys of another form are refused rather than read past their end.
    EXPECT_EQ(EncryptString("secret", "short", Iv).Length, 0u);
    EXPECT_EQ(EncryptString("secret", Key, "seventeen chars!!").Length, 0u);
    EXPECT_EQ(EncryptString("secret", nullptr, Iv).Length, 0u);
    EXPECT_EQ(DecryptString(cipher, "tab\tin the key!!", Iv).Length, 0u);
}

TEST_F(CredentialsTest, PairsComeFromTheDeployment)
{
    // In this order the pairs use TestCredentialKeys and TestCredentialIVs 0 to 4, as the first
    // check in the loop confirms.
    const CredentialKeyPair pairs[] = {HttpProxyUserKeyPair, HttpProxyPasswordKeyPair, HttpsProxyUserKeyPair,
        HttpsProxyPasswordKeyPair, ClientProxyAuthKeyPair};
    for (int i = 0; i < 5; i++) {
        String cipher = EncryptString("user name", pairs[i]);
        EXPECT_STREQ(cipher.CStr(), EncryptString("user name", TestCredentialKeys[i], TestCredentialIVs[i]).CStr());
        EXPECT_STREQ(DecryptString(cipher, pairs[i]).CStr(), "user name");
        for (int j = 0; j < 5; j++) {
            if (j != i) {
                // Each ciphertext reads back only with the pair it was made with.
                EXPECT_EQ(DecryptString(cipher, pairs[j]).Length, 0u) << i << " read with " << j;
            }
        }
    }

    // Without a deployment there is no key: nothing is enciphered with a made-up one.
    ResetDeployment();
    EXPECT_EQ(EncryptString("user name", HttpProxyUserKeyPair).Length, 0u);
}

TEST_F(CredentialsTest, ClientProxyArguments)
{
    ProxyEx proxy;
    proxy.Host = "proxy.example.test";
    proxy.Port = 50000;
    proxy.Type = ProxyType::Http;
    // Without a user there is no auth switch. The result starts and ends with a blank.
    EXPECT_STREQ(proxy.GetCommandLineArgs("-proxyhost", "-proxyport", "-proxyauth").CStr(),
        " -proxyhost proxy.example.test -proxyport 50000 ");

    // A user without a password still adds no auth switch.
    proxy.User = "DOMAIN\\user name:x";
    EXPECT_STREQ(proxy.GetCommandLineArgs("-proxyhostssl", "-proxyportssl", "-proxyauthssl").CStr(),
        " -proxyhostssl proxy.example.test -proxyportssl 50000 ");

    proxy.Password = "p@ss:word";
    std::string args = proxy.GetCommandLineArgs("-proxyhost", "-proxyport", "-proxyauth").CStr();
    const std::string head = " -proxyhost proxy.example.test -proxyport 50000 -proxyauth ";
    ASSERT_EQ(args.substr(0, head.size()), head);
    std::string value = args.substr(head.size());
    EXPECT_EQ(value.find(' '), std::string::npos);
    // The value is enciphered with the fifth pair (ClientProxyAuthKeyPair). It holds user and
    // password percent-encoded and joined by ':', so a ':' inside either part cannot be read as
    // the separator.
    EXPECT_STREQ(DecryptString(value.c_str(), TestCredentialKeys[4], TestCredentialIVs[4]).CStr(),
        "DOMAIN%5Cuser%20name%3Ax:p%40ss%3Aword");
    EXPECT_STREQ(proxy.GetEncryptedCredentials().CStr(), value.c_str());

    // Overlong credentials are cut inside the fixed buffer, never past it.
    proxy.User = String(std::string(700, '#').c_str());
    proxy.Password = String(std::string(700, '*').c_str());
    // 700 + 700 characters plus the separator would exceed the buffer, so the value is cut to 1020
    // characters.
    EXPECT_EQ(proxy.GetEncryptedCredentials().Length, 1020u);

    // A host that is no host name cannot smuggle arguments onto the command line.
    proxy.Host = "proxy.test -exec evil";
    EXPECT_EQ(proxy.GetCommandLineArgs("-proxyhost", "-proxyport", "-proxyauth").Length, 0u);
}
