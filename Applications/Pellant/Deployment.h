#pragma once
// Values that belong to a deployment rather than to the source: hosts,
// addresses, secrets and keys. A release, the demo or a test writes them into
// "deployment.cfg" beside the executable (key = value lines, like the config
// file). Hosts default to names under .invalid; secrets and keys have no
// default. Each key in the file is the name of its field below, the key pairs
// are "CredentialKey1" to "CredentialKey5" and "CredentialIV1" to
// "CredentialIV5". Loaded on the UI thread at start-up before the localized
// texts and the environment are built; read-only afterwards, so any thread
// may read it then.
#include "Base/String.h"

inline constexpr int CredentialKeyPairCount = 5;
inline constexpr const char* DeploymentFileName = "deployment.cfg";

struct Deployment {
    String ReleaseHost;  // release server
    String CdnHost1;     // content-delivery hosts that mirror the release server
    String CdnHost2;
    String PortalHost;      // default backend portal: "https://" + PortalHost
    String StatisticsHost;  // statistics endpoint
    String StatisticsPassword;
    String ProductWebHost;  // product web site with the "/downloads/" page
    String MakerWebHost;    // maker's web site with the privacy policy
    String SupportEmail;
    String CustomerSurveyPageEn;  // customer pages of the localized texts, never shown
    String CustomerSurveyPageDe;
    String CustomerPrivacyPageEn;
    String CustomerPrivacyPageDe;
    String SignerSerial;                            // signer serial accepted beside the expected one (lower-case hex)
    String ArchivePassword;                         // password of the release archives
    String ArchiveVerificationKeyFile;              // PEM public key that signs release archives
    String ArchiveVerificationKey;                  // that file's text, read when the deployment loads
    String CodeSigningRoots;                        // PEM file or hashed folder; empty: the system's trust store
    String CredentialKeys[CredentialKeyPairCount];  // 16 printable characters each
    String CredentialIVs[CredentialKeyPairCount];
    bool Loaded = false;  // the file was read
};

// The process's one deployment.
const Deployment& GetDeployment();

// Sets the defaults, then reads path; relative file names in it
// (ArchiveVerificationKeyFile, CodeSigningRoots) are taken from the file's
// folder. A missing or unreadable file or key file is logged and leaves those
// values empty. UI thread, before any reader runs.
bool LoadDeployment(const String& path);
// LoadDeployment of "deployment.cfg" beside the executable.
bool LoadDeployment();
// Back to the defaults: hosts under .invalid, everything else empty.
void ResetDeployment();
