/*
 * Verifies a file's code signature through the platform layer and translates the platform's
 * verdict into trust provider result codes for the log. It then compares the signer certificate's
 * serial and subject with what the caller and the deployment expect. VerifyFileSignature drives
 * the sequence: ToTrustOutcome maps the result and LogTrustOutcome explains it.
 * GetSignerCertificate is consulted only once the signature itself has passed.
 */
#include "Pellant/Authenticode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "Base/Log.h"
#include "Pellant/Deployment.h"
#include "Platform/CodeSignature.h"

namespace {

// The trust provider's result codes, kept so that the log reads the same on every platform.
constexpr uint32_t TRUST_E_PROVIDER_UNKNOWN = 0x800B0001;
constexpr uint32_t TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
constexpr uint32_t TRUST_E_SUBJECT_NOT_TRUSTED = 0x800B0004;
constexpr uint32_t TRUST_E_NOSIGNATURE = 0x800B0100;
constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
constexpr uint32_t TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
constexpr uint32_t TRUST_E_NO_SIGNER_CERT = 0x80096002;
constexpr uint32_t TRUST_E_BAD_DIGEST = 0x80096010;
constexpr uint32_t CRYPT_E_SECURITY_SETTINGS = 0x80092026;
constexpr uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_READ_FAULT = 30;

// The room the serial's text is given before it is filled.
constexpr uint32_t SerialTextRoom = 128;

struct TrustOutcome {
    uint32_t Result;
    uint32_t LastError;
};

// Maps a platform verdict to a result code and a last-error value. The last error carries detail
// only in the not-signed cases, where LogTrustOutcome uses it to tell a missing signature from a
// file that could not be read.
TrustOutcome ToTrustOutcome(Platform::CodeSignatureResult result, int fileError)
{
    using R = Platform::CodeSignatureResult;
    switch (result) {
    case R::Valid: return {0, 0};
    case R::NotSigned: return {TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE};
    case R::Unreadable: {
        // An unreadable file keeps the not-signed result but records the file error instead.
        // ENOENT gives ERROR_FILE_NOT_FOUND (2), EACCES gives ERROR_ACCESS_DENIED (5), and
        // anything else gives ERROR_READ_FAULT (30); LogTrustOutcome treats none of these as
        // unsigned.
        uint32_t error = fileError == ENOENT || fileError == ENOTDIR ? ERROR_FILE_NOT_FOUND
            : fileError == EACCES || fileError == EPERM              ? ERROR_ACCESS_DENIED
                                                                     : ERROR_READ_FAULT;
        return {TRUST_E_NOSIGNATURE, error};
    }
    case R::Malformed: return {CRYPT_E_ASN1_BADTAG, 0};
    case R::NoSignerCertificate: return {TRUST_E_NO_SIGNER_CERT, 0};
    case R::Tampered: return {TRUST_E_BAD_DIGEST, 0};
    case R::Untrusted: return {TRUST_E_SUBJECT_NOT_TRUSTED, 0};
    case R::Expired: return {CERT_E_EXPIRED, 0};
    case R::Distrusted: return {TRUST_E_EXPLICIT_DISTRUST, 0};
    case R::WrongUsage: return {CERT_E_WRONG_USAGE, 0};
    }
    // A verdict outside the cases above is reported as an unknown provider, which the default log
    // case prints in hex.
    return {TRUST_E_PROVIDER_UNKNOWN, 0};
}

void LogTrustOutcome(const TrustOutcome& outcome, const char* path)
{
    switch (outcome.Result) {
    case 0: break;
    case TRUST_E_NOSIGNATURE:
        // Only these last errors mean the file has no signature. An unreadable file, with last
        // error 2, 5 or 30, gets the unknown-error line instead.
        if (outcome.LastError == TRUST_E_NOSIGNATURE || outcome.LastError == TRUST_E_SUBJECT_FORM_UNKNOWN ||
            outcome.LastError == TRUST_E_PROVIDER_UNKNOWN) {
            Log("ERROR: The file \"%s\" is not signed.\n", path);
        } else {
            Log("An unknown error occurred trying to verify the signature of the \"%s\" file.\n", path);
        }
        break;
    case TRUST_E_EXPLICIT_DISTRUST:
        Log("ERROR: The signature is present, but specifically disallowed: %s\n", path);
        break;
    case TRUST_E_SUBJECT_NOT_TRUSTED: Log("ERROR: The signature is present, but not trusted: %s\n", path); break;
    case CRYPT_E_SECURITY_SETTINGS:
        Log("The hash representing the subject or the publisher wasn't explicitly trusted by the admin and "
            "admin policy has disabled user trust. No signature, publisher or timestamp errors: %s\n",
            path);
        break;
    default: Log("Error 0x%x verifying the signature of: %s\n", outcome.Result, path); break;
    }
}

}  // namespace

bool VerifyFileSignature(const String& path, const String& expectedSerial, const String& expectedSubject)
{
    Log("Validating signature of: %s\n", path.CStr());

    int fileError = 0;
    std::string why;
    Platform::CodeSignatureResult result =
        Platform::VerifyCodeSignature(path.CStr(), GetDeployment().CodeSigningRoots.CStr(), &fileError, &why);
    TrustOutcome outcome = ToTrustOutcome(result, fileError);
    LogTrustOutcome(outcome, path.CStr());
    // The platform's reason is logged only for a failure, and only when one was given.
    if (outcome.Result != 0 && !why.empty()) Log("\tNot trusted because %s.\n", why.c_str());
    if (outcome.Result != 0) return false;

    String serial;
    String issuer;
    String subject;
    const String& fixedSerial = GetDeployment().SignerSerial;
    if (GetSignerCertificate(path, serial, issuer, subject)) {
        // With expectedSerial empty, any serial passes. Otherwise the serial must equal
        // expectedSerial or, when the deployment names one, the deployment's signer serial, so
        // either certificate is accepted.
        bool serialMatches = expectedSerial.Length == 0 || strcmp(serial.CStr(), expectedSerial.CStr()) == 0 ||
            (fixedSerial.Length > 0 && strcmp(serial.CStr(), fixedSerial.CStr()) == 0);
        bool subjectMatches = expectedSubject.Length == 0 || strcmp(subject.CStr(), expectedSubject.CStr()) == 0;
        if (serialMatches && subjectMatches) {
            Log("Signature is valid.\n");
            return true;
        }
    }
    // This line is reached both on a mismatch and when the signer certificate cannot be read; in
    // the second case serial, issuer and subject are still empty. Issuer is logged against an
    // empty expectation because it is never checked.
    Log("Error: file signature is valid, but the certificate doesn't match the required parameters: "
        "%s (%s / %s, %s / %s, %s / %s)\n",
        path.CStr(), serial.CStr(), expectedSerial.CStr(), issuer.CStr(), EmptyString.CStr(), subject.CStr(),
        expectedSubject.CStr());
    return false;
}

bool GetSignerCertificate(const String& path, String& serial, String& issuer, String& subject)
{
    Platform::CodeSigner signer;
    // Returns before touching any output, so a failure leaves the caller's strings as they were.
    if (!Platform::ReadCodeSigner(path.CStr(), signer)) return false;
    serial = "";
    serial.Reserve(SerialTextRoom);
    serial.Append(signer.Serial.c_str());
    issuer.Append(signer.Issuer.c_str());
    subject.Append(signer.Subject.c_str());
    return true;
}
