/*
 * Enciphers and deciphers short texts with AES-128-CBC through OpenSSL's EVP interface and carries
 * the result as Base64 text. The overloads that take a CredentialKeyPair look up the deployment's
 * key and IV texts for that pair and call the overloads that take the texts directly.
 * ProxyEx::GetCommandLineArgs builds the proxy switches for the client's command line. When both
 * user and password are set, it appends the output of GetEncryptedCredentials, which URL-encodes
 * them as user:password and enciphers that with the client pair.
 */
#include "Pellant/Credentials.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Base/Encoders.h"
#include "Pellant/Deployment.h"
#include "Pellant/ProxyList.h"
#include "Platform/OpenSsl.h"

namespace {

constexpr int BufferSize = 1024;
// Room for what the cipher may write beyond the input: one block.
constexpr int CipherSlack = 16;
// A key or IV text: printable characters, exactly the AES-128 key's length.
constexpr int KeyTextLength = 16;

using CipherContext = Platform::CipherContextPtr;

// A shorter text would make the cipher read past its end.
bool IsKeyText(const char* text)
{
    if (text == nullptr) return false;
    for (int i = 0; i < KeyTextLength; i++) {
        // A zero byte is below 0x20, so a text shorter than 16 characters ends the loop at its
        // terminator: "abc" returns false at i = 3 without reading further.
        if (text[i] < 0x20 || text[i] > 0x7E) return false;
    }
    // The 17th byte must end the text, so a 17-character key is refused as well.
    return text[KeyTextLength] == '\0';
}

const unsigned char* Bytes(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

}  // namespace

String EncryptString(const String& text, const char* key, const char* iv)
{
    if (text.Length == 0) return String();
    // The limit keeps the input plus one block of padding inside cipher: a 1023-byte text pads to
    // 1024 bytes and fits the 1040-byte buffer.
    if (text.Length >= BufferSize || !IsKeyText(key) || !IsKeyText(iv)) return String();
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return String();

    unsigned char cipher[BufferSize + CipherSlack] = {};
    int length = 0;
    int last = 0;
    // EVP pads with PKCS#7 by default, so Final writes the last block at cipher + length: a 5-byte
    // text gives length 0 and last 16.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, Bytes(key), Bytes(iv)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &length, Bytes(text.CStr()), static_cast<int>(text.Length)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + length, &last) != 1) {
        return String();
    }
    // Frees the context before the encoding; the smart pointer would otherwise free it only on
    // return.
    ctx.reset();

    char encoded[BufferSize] = {};
    Base64Encode(cipher, length + last, encoded, BufferSize);
    return String(encoded);
}

String DecryptString(const String& text, const char* key, const char* iv)
{
    if (text.Length == 0) return String();
    if (!IsKeyText(key) || !IsKeyText(iv)) return String();

    unsigned char cipher[BufferSize] = {};
    int cipherLength = Base64Decode(text.CStr(), cipher);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return String();

    unsigned char plain[BufferSize + CipherSlack] = {};
    int length = 0;
    int last = 0;
    // Final checks the padding, so a wrong key or a damaged text usually fails here. The length
    // test leaves one byte for the terminator written below.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, Bytes(key), Bytes(iv)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain, &length, cipher, cipherLength) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain + length, &last) == 1 && length + last < BufferSize;
    String result;
    if (ok) {
        // Building the String from a C text ends it at the first zero byte.
        plain[length + last] = 0;
        result = reinterpret_cast<const char*>(plain);
    }
    // Plain credentials do not linger on the stack.
    OPENSSL_cleanse(plain, sizeof(plain));
    return result;
}

String EncryptString(const String& text, CredentialKeyPair pair)
{
    const Deployment& deployment = GetDeployment();
    // Pairs count from 1: ClientProxyAuthKeyPair (5) takes index 4, the last of five, while a
    // value of 0 or 6 gives an empty result.
    int index = static_cast<int>(pair) - 1;
    if (index < 0 || index >= CredentialKeyPairCount) return String();
    return EncryptString(text, deployment.CredentialKeys[index].CStr(), deployment.CredentialIVs[index].CStr());
}

String DecryptString(const String& text, CredentialKeyPair pair)
{
    const Deployment& deployment = GetDeployment();
    int index = static_cast<int>(pair) - 1;
    if (index < 0 || index >= CredentialKeyPairCount) return String();
    return DecryptString(text, deployment.CredentialKeys[index].CStr(), deployment.CredentialIVs[index].CStr());
}

String ProxyEx::GetEncryptedCredentials() const
{
    char buffer[BufferSize] = {};
    // The user part leaves room for the ':' and the terminating zero.
    int used = UrlEncodeStrict(User.CStr(), buffer, BufferSize - 2);
    // The password is encoded right after the ':', into whatever room the user part left.
    buffer[used] = ':';
    UrlEncodeStrict(Password.CStr(), buffer + used + 1, BufferSize - used - 1);
    String result = EncryptString(String(buffer), ClientProxyAuthKeyPair);
    // The buffer held the plain user:password text.
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return result;
}

String ProxyEx::GetCommandLineArgs(const char* hostSwitch, const char* portSwitch, const char* authSwitch) const
{
    // A host name never holds blanks or quotes; one that does would add
    // arguments of its own to the client's command line.
    if (strpbrk(Host.CStr(), " \t\r\n\"") != nullptr) return String();
    // With hostSwitch "-h", Host "proxy", portSwitch "-p" and Port 3128 this gives " -h proxy -p
    // 3128 "; the trailing blank separates authSwitch when credentials follow.
    String args(" %s %s %s %u ", hostSwitch, Host.CStr(), portSwitch, static_cast<unsigned>(Port));
    // Both parts must be set; the enciphered text follows authSwitch after one blank.
    if (User.Length > 0 && Password.Length > 0) {
        args += authSwitch;
        args += " ";
        args += GetEncryptedCredentials();
    }
    return args;
}
