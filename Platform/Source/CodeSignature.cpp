#include "Platform/CodeSignature.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Platform/OpenSsl.h"

namespace Platform {
namespace {

// The key floor of every certificate of a chain.
constexpr int MinRsaKeyBits = 2048;
constexpr int MinEcKeyBits = 256;
constexpr int MinSecurityBits = 128;
// OpenSSL's own floor, applied while it builds the chain: 112 bits of security.
constexpr int OpenSslAuthLevel = 2;
// The longest name of a signer or issuer that is reported.
constexpr size_t DisplayNameLimit = 255;

// OpenSSL keeps failures in a per-thread queue; leave it empty for the next caller.
struct ErrorQueueGuard {
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile()
    {
        if (Data != nullptr) munmap(Data, Size);
    }

    // An empty regular file maps to no bytes and still counts as opened.
    bool Open(const std::string& path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Error = errno;
            return false;
        }
        struct stat info;
        bool ok = fstat(fd, &info) == 0;
        Error = ok ? 0 : errno;
        ok = ok && S_ISREG(info.st_mode);
        if (ok && info.st_size > 0) {
            void* data = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED) {
                Error = errno;
                ok = false;
            } else {
                Data = data;
                Size = static_cast<size_t>(info.st_size);
            }
        }
        close(fd);
        return ok;
    }

    const unsigned char* Bytes() const { return static_cast<const unsigned char*>(Data); }
    size_t Length() const { return Size; }
    int LastError() const { return Error; }

private:
    int Error = 0;
    void* Data = nullptr;
    size_t Size = 0;
};

enum class ParseResult { Ok, NotSigned, Unreadable, Malformed };

struct SignedFile {
    MappedFile File;
    size_t ContentSize = 0;  // the signed bytes are the first ContentSize bytes of the file
    CmsPtr Cms;
};

ParseResult ParseSignedFile(const std::string& path, SignedFile& out)
{
    if (!out.File.Open(path)) return ParseResult::Unreadable;
    const unsigned char* bytes = out.File.Bytes();
    size_t size = out.File.Length();
    if (size < CodeSignatureTrailerSize ||
        memcmp(bytes + size - CodeSignatureMagicSize, CodeSignatureMagic, CodeSignatureMagicSize) != 0) {
        return ParseResult::NotSigned;
    }
    const unsigned char* field = bytes + size - CodeSignatureTrailerSize;
    uint32_t length = static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
        static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
    size_t room = size - CodeSignatureTrailerSize;
    if (length == 0 || length > room || length > static_cast<uint32_t>(LONG_MAX)) return ParseResult::Malformed;
    out.ContentSize = room - length;
    // The memory BIO that feeds the content to CMS takes an int length.
    if (out.ContentSize > static_cast<size_t>(INT_MAX)) return ParseResult::Malformed;

    const unsigned char* der = bytes + out.ContentSize;
    out.Cms.reset(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(length)));
    if (!out.Cms || der != bytes + room) return ParseResult::Malformed;
    if (OBJ_obj2nid(CMS_get0_type(out.Cms.get())) != NID_pkcs7_signed || CMS_is_detached(out.Cms.get()) != 1) {
        return ParseResult::Malformed;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(out.Cms.get());
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) return ParseResult::Malformed;
    return ParseResult::Ok;
}

// The embedded certificate that the first signer record names (issuer and
// serial, or key identifier); null when it is not embedded.
X509* FindSignerCertificate(CMS_ContentInfo* cms, STACK_OF(X509) * certs)
{
    if (certs == nullptr) return nullptr;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509* cert = sk_X509_value(certs, i);
        if (CMS_SignerInfo_cert_cmp(info, cert) == 0) return cert;
    }
    return nullptr;
}

X509StorePtr LoadTrustStore(const std::string& trustedRoots)
{
    X509StorePtr store(X509_STORE_new());
    if (!store) return store;
    if (trustedRoots.empty()) {
        X509_STORE_set_default_paths(store.get());
        return store;
    }
    struct stat info;
    if (stat(trustedRoots.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        X509_STORE_load_path(store.get(), trustedRoots.c_str());
    } else {
        X509_STORE_load_file(store.get(), trustedRoots.c_str());
    }
    return store;
}

// True when the store holds a copy of cert whose auxiliary trust rejects code signing.
bool IsDistrusted(X509_STORE_CTX* ctx, X509* cert)
{
    CertificateStackPtr stored(X509_STORE_CTX_get1_certs(ctx, X509_get_subject_name(cert)));
    if (!stored) return false;
    for (int i = 0; i < sk_X509_num(stored.get()); i++) {
        X509* candidate = sk_X509_value(stored.get(), i);
        if (X509_cmp(candidate, cert) == 0 &&
            X509_check_trust(candidate, X509_TRUST_OBJECT_SIGN, 0) == X509_TRUST_REJECTED) {
            return true;
        }
    }
    return false;
}

// Digests of at least SHA-256's strength.
bool IsStrongDigest(int nid)
{
    switch (nid) {
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha512_256:
    case NID_sha3_256:
    case NID_sha3_384:
    case NID_sha3_512: return true;
    default: return false;
    }
}

std::string SimpleDisplayName(X509_NAME* name, X509* cert, bool issuer);

// A certificate as a reason names it: its place in the chain and its subject.
std::string Describe(X509* cert, const char* place)
{
    return std::string("the ") + place + " certificate \"" +
        SimpleDisplayName(X509_get_subject_name(cert), cert, false) + "\"";
}

// The key floor of every certificate of a chain: RSA 2048, an EC curve of 256 bits, or 128
// bits of security for other kinds. Empty when the key reaches it.
std::string KeyWeakness(X509* cert)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) return "has a key that cannot be read";
    int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        if (bits < MinRsaKeyBits) {
            return "has an RSA key of " + std::to_string(bits) + " bits, weaker than " + std::to_string(MinRsaKeyBits) +
                " bits";
        }
        return std::string();
    case EVP_PKEY_EC:
        if (bits < MinEcKeyBits) return "has an EC key of " + std::to_string(bits) + " bits, weaker than P-256";
        return std::string();
    default:
        if (EVP_PKEY_get_security_bits(key) < MinSecurityBits) return "has a key weaker than EC P-256";
        return std::string();
    }
}

// The digest of the signature that the issuer put on a certificate. Empty when it is SHA-256 or
// better.
std::string SignatureWeakness(X509* cert)
{
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    if (X509_get_signature_info(cert, &digestNid, &keyNid, nullptr, nullptr) != 1) {
        return "is signed with an algorithm that cannot be read";
    }
    // Ed25519 and Ed448 hash inside the signature scheme and name no digest of their own.
    if (digestNid == NID_undef && (keyNid == NID_ED25519 || keyNid == NID_ED448)) return std::string();
    if (IsStrongDigest(digestNid)) return std::string();
    const char* name = digestNid != NID_undef ? OBJ_nid2sn(digestNid) : "an unknown digest";
    return std::string("is signed with ") + name + ", weaker than SHA-256";
}

// The first certificate of a built chain, signer first, that falls below the floor, named with
// the reason; empty when every one reaches it. The trust anchor, the self-signed root that ends
// the chain, is trusted because the store holds it, not because of its own signature: only its
// key is held to the floor, as OpenSSL's auth level holds it. Stores keep SHA-1 self-signed roots
// that are valid for years and that real code-signing chains end at.
std::string ChainWeakness(STACK_OF(X509) * chain)
{
    int count = chain != nullptr ? sk_X509_num(chain) : 0;
    for (int i = 0; i < count; i++) {
        X509* cert = sk_X509_value(chain, i);
        bool root = i == count - 1 && (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
        std::string weakness = KeyWeakness(cert);
        if (weakness.empty() && !root) weakness = SignatureWeakness(cert);
        if (!weakness.empty()) {
            const char* place = i == 0 ? "signer" : root ? "root" : "intermediate";
            return Describe(cert, place) + " " + weakness;
        }
    }
    return std::string();
}

// The signer's own digest and key; empty when both are strong enough.
std::string SignerWeakness(CMS_ContentInfo* cms, X509* signer)
{
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digest, nullptr);
    const ASN1_OBJECT* digestObject = nullptr;
    if (digest != nullptr) X509_ALGOR_get0(&digestObject, nullptr, nullptr, digest);
    int digestNid = digestObject != nullptr ? OBJ_obj2nid(digestObject) : NID_undef;
    if (!IsStrongDigest(digestNid)) {
        const char* name = digestNid != NID_undef ? OBJ_nid2sn(digestNid) : "unknown";
        return std::string("the signature's digest ") + name + " is weaker than SHA-256";
    }
    std::string weakness = KeyWeakness(signer);
    return weakness.empty() ? weakness : Describe(signer, "signer") + " " + weakness;
}

// A CA that names its extended key usages and leaves out code signing (and
// any usage) may not vouch for code.
bool CaExcludesCodeSigning(X509* cert)
{
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return false;
    return (X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0;
}

bool MayReportCodeSigning(X509* cert)
{
    uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) return false;
    // Without a key usage extension every use is allowed.
    return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

CodeSignatureResult CheckChain(
    X509* signer, STACK_OF(X509) * embedded, const std::string& trustedRoots, std::string& why)
{
    X509StorePtr store = LoadTrustStore(trustedRoots);
    X509StoreContextPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, embedded) != 1) {
        return CodeSignatureResult::Untrusted;
    }
    // Code signing has no purpose of its own in OpenSSL 3.0: take any purpose,
    // judge the roots by their code-signing trust and check the usage below.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
    X509_VERIFY_PARAM_set_trust(param, X509_TRUST_OBJECT_SIGN);
    // OpenSSL's own floor of 112 bits (no RSA key under 2048 bits, no SHA-1
    // signature) stops a weak chain early; ours, above it, is applied below.
    X509_VERIFY_PARAM_set_auth_level(param, OpenSslAuthLevel);

    bool verified = X509_verify_cert(ctx.get()) == 1;
    int error = X509_STORE_CTX_get_error(ctx.get());

    // OpenSSL only judges the trust of certificates that it took from the store;
    // a rejected copy of the signer or an intermediate must count as well.
    if (error == X509_V_ERR_CERT_REJECTED || IsDistrusted(ctx.get(), signer)) return CodeSignatureResult::Distrusted;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
        if (IsDistrusted(ctx.get(), sk_X509_value(chain, i))) return CodeSignatureResult::Distrusted;
    }

    if (!verified) {
        if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
            return CodeSignatureResult::Expired;
        }
        if (error == X509_V_ERR_EE_KEY_TOO_SMALL || error == X509_V_ERR_CA_KEY_TOO_SMALL ||
            error == X509_V_ERR_CA_MD_TOO_WEAK) {
            // The chain is complete by then: name the certificate as our floor does.
            why = ChainWeakness(chain);
            if (why.empty()) why = X509_verify_cert_error_string(error);
        }
        return CodeSignatureResult::Untrusted;
    }
    why = ChainWeakness(chain);
    if (!why.empty()) return CodeSignatureResult::Untrusted;
    for (int i = 1; chain != nullptr && i < sk_X509_num(chain); i++) {
        if (CaExcludesCodeSigning(sk_X509_value(chain, i))) {
            why = "a certificate authority of the chain is not meant for code signing";
            return CodeSignatureResult::Untrusted;
        }
    }
    return MayReportCodeSigning(signer) ? CodeSignatureResult::Valid : CodeSignatureResult::WrongUsage;
}

std::string EntryText(X509_NAME* name, int nid)
{
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return std::string();
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return std::string();
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string FirstEmailAltName(X509* cert)
{
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return std::string();
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
        if (entry->type == GEN_EMAIL) {
            const ASN1_IA5STRING* mail = entry->d.rfc822Name;
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                static_cast<size_t>(ASN1_STRING_length(mail)));
        }
    }
    return std::string();
}

// At most DisplayNameLimit bytes, cut before a UTF-8 sequence rather than inside it.
std::string Limit(std::string text)
{
    if (text.size() <= DisplayNameLimit) return text;
    size_t end = DisplayNameLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
    text.resize(end);
    return text;
}

std::string SimpleDisplayName(X509_NAME* name, X509* cert, bool issuer)
{
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string text = EntryText(name, nid);
        if (!text.empty()) return Limit(text);
    }
    // The alternative names belong to the subject only.
    return issuer ? std::string() : Limit(FirstEmailAltName(cert));
}

std::string SerialHex(X509* cert)
{
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
    if (length < 2) {
        OPENSSL_free(der);
        return std::string();
    }
    // Skip the tag and the length octets; the content keeps its leading 00.
    int offset = 2;
    if (der[1] & 0x80) offset += der[1] & 0x7F;
    static const char Digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = offset; i < length; i++) {
        hex.push_back(Digits[der[i] >> 4]);
        hex.push_back(Digits[der[i] & 0x0F]);
    }
    OPENSSL_free(der);
    return hex;
}

}  // namespace

CodeSignatureResult VerifyCodeSignature(
    const std::string& path, const std::string& trustedRoots, int* fileError, std::string* why)
{
    ErrorQueueGuard clearErrors;
    SignedFile file;
    switch (ParseSignedFile(path, file)) {
    case ParseResult::Ok: break;
    case ParseResult::NotSigned: return CodeSignatureResult::NotSigned;
    case ParseResult::Unreadable:
        if (fileError != nullptr) *fileError = file.File.LastError();
        return CodeSignatureResult::Unreadable;
    case ParseResult::Malformed: return CodeSignatureResult::Malformed;
    }
    CertificateStackPtr embedded(CMS_get1_certs(file.Cms.get()));
    X509* signer = FindSignerCertificate(file.Cms.get(), embedded.get());
    if (signer == nullptr) return CodeSignatureResult::NoSignerCertificate;

    // First the bytes and the signature alone; the chain is judged separately
    // so that each failure keeps its own result.
    BioPtr content(BIO_new_mem_buf(file.File.Bytes(), static_cast<int>(file.ContentSize)));
    if (!content) return CodeSignatureResult::Unreadable;
    if (CMS_verify(file.Cms.get(), embedded.get(), nullptr, content.get(), nullptr,
            CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return CodeSignatureResult::Tampered;
    }
    std::string weakness = SignerWeakness(file.Cms.get(), signer);
    CodeSignatureResult result = CodeSignatureResult::Untrusted;
    if (weakness.empty()) result = CheckChain(signer, embedded.get(), trustedRoots, weakness);
    if (why != nullptr) *why = weakness;
    return result;
}

bool ReadCodeSigner(const std::string& path, CodeSigner& signer)
{
    ErrorQueueGuard clearErrors;
    SignedFile file;
    if (ParseSignedFile(path, file) != ParseResult::Ok) return false;
    CertificateStackPtr embedded(CMS_get1_certs(file.Cms.get()));
    X509* cert = FindSignerCertificate(file.Cms.get(), embedded.get());
    if (cert == nullptr) return false;
    signer.Serial = SerialHex(cert);
    signer.Issuer = SimpleDisplayName(X509_get_issuer_name(cert), cert, true);
    signer.Subject = SimpleDisplayName(X509_get_subject_name(cert), cert, false);
    return !signer.Serial.empty();
}

const char* CodeSignatureResultName(CodeSignatureResult result)
{
    switch (result) {
    case CodeSignatureResult::Valid: return "valid";
    case CodeSignatureResult::NotSigned: return "not signed";
    case CodeSignatureResult::Unreadable: return "unreadable";
    case CodeSignatureResult::Malformed: return "malformed signature";
    case CodeSignatureResult::NoSignerCertificate: return "signer certificate missing";
    case CodeSignatureResult::Tampered: return "tampered";
    case CodeSignatureResult::Untrusted: return "untrusted";
    case CodeSignatureResult::Expired: return "expired";
    case CodeSignatureResult::Distrusted: return "distrusted";
    case CodeSignatureResult::WrongUsage: return "wrong usage";
    }
    return "unknown";
}

}  // namespace Platform
