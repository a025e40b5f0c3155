#pragma once
// Signatures carried by executables. A signed file is the original bytes, then a
// DER CMS (PKCS#7) detached signature over exactly those bytes, then the
// signature's length as 4 bytes little endian, then CodeSignatureMagic.
// The loader ignores the appended bytes, so a signed ELF file still runs.
// Every function here keeps no state and may be called from any thread.
#include <cstddef>
#include <string>

namespace Platform {

inline constexpr char CodeSignatureMagic[] = "KVCODSIG";
inline constexpr size_t CodeSignatureMagicSize = sizeof(CodeSignatureMagic) - 1;
// Length field plus magic: the bytes that follow the signature.
inline constexpr size_t CodeSignatureTrailerSize = 4 + CodeSignatureMagicSize;

enum class CodeSignatureResult {
    Valid,
    NotSigned,            // no trailer at the end of the file
    Unreadable,           // the file cannot be opened, mapped or read
    Malformed,            // a trailer, but no detached signature of our form behind it
    NoSignerCertificate,  // the signature does not carry the signer's certificate
    Tampered,             // the bytes or the signature itself do not match
    Untrusted,            // the signer's chain does not end at a trusted root
    Expired,              // a certificate of the chain is outside its validity period
    Distrusted,           // a certificate of the chain is marked as rejected for code signing
    WrongUsage,           // the signer's certificate is not meant for code signing
};

// The certificate that made a signature, as the launcher compares it.
struct CodeSigner {
    std::string Serial;  // DER content octets of the serial in lower-case hex (a leading 00 stays)
    std::string Issuer;  // simple display names: first CN, else OU, else O, else e-mail
    std::string Subject;
};

// Checks the signature of path against trustedRoots: a PEM file or a hashed
// folder of trusted certificates. Empty trustedRoots means OpenSSL's default
// store, which honours SSL_CERT_FILE and SSL_CERT_DIR. A certificate stored
// there as a "TRUSTED CERTIFICATE" that rejects codeSigning is explicit distrust.
// For Unreadable, *fileError (when given) receives the errno of the failed
// open, or 0 when the path is no regular file.
// A signature made with a digest weaker than SHA-256, a certificate of the
// chain (signer, intermediates, root) with a key weaker than RSA 2048 or EC
// P-256, a certificate signed with a digest weaker than SHA-256, or a CA whose
// extended key usage leaves out code signing is Untrusted; *why (when given)
// then receives the reason in a few English words, naming the certificate.
// The root that ends the chain is trusted because the store holds it: its key
// is held to the floor, its own self-signature is not judged.
CodeSignatureResult VerifyCodeSignature(
    const std::string& path, const std::string& trustedRoots, int* fileError = nullptr, std::string* why = nullptr);

// Reads the signer's certificate, found by the signer record among the
// certificates embedded in the signature. Checks nothing about trust; false
// when the file carries no readable signature or the certificate is not embedded.
bool ReadCodeSigner(const std::string& path, CodeSigner& signer);

// A short English name of a result, for logs and test messages.
const char* CodeSignatureResultName(CodeSignatureResult result);

}  // namespace Platform
