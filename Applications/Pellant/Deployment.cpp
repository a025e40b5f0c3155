/*
 * Holds the process's single Deployment and fills it from a key = value file through
 * SimpleTextSerializer. Register binds each field to its key name. ResetDeployment puts back the
 * built-in hosts and clears every secret. LoadDeployment resets, loads and marks the result
 * Loaded, then resolves the two file-valued settings against the file's folder and reads the
 * verification key's text. A static initializer runs the reset at start-up, so readers see the
 * defaults before any load.
 */
#include "Pellant/Deployment.h"

#include "Base/CommandLine.h"
#include "Base/File.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/SimpleTextSerializer.h"

namespace {

// Defined before DefaultsSet below; statics in one file are initialized in order, so this object
// exists when that initializer resets it.
Deployment TheDeployment;

// Entry i names pair i + 1, matching the index that the credential functions derive from a
// CredentialKeyPair.
const char* const CredentialKeyNames[CredentialKeyPairCount] = {
    "CredentialKey1", "CredentialKey2", "CredentialKey3", "CredentialKey4", "CredentialKey5"};
const char* const CredentialIVNames[CredentialKeyPairCount] = {
    "CredentialIV1", "CredentialIV2", "CredentialIV3", "CredentialIV4", "CredentialIV5"};

// Only registered fields come from the file; ArchiveVerificationKey and Loaded are left out
// because LoadDeployment derives them.
void Register(SimpleTextSerializer& settings, Deployment& d)
{
    settings.Register(d.ReleaseHost, "ReleaseHost");
    settings.Register(d.CdnHost1, "CdnHost1");
    settings.Register(d.CdnHost2, "CdnHost2");
    settings.Register(d.PortalHost, "PortalHost");
    settings.Register(d.StatisticsHost, "StatisticsHost");
    settings.Register(d.StatisticsPassword, "StatisticsPassword");
    settings.Register(d.ProductWebHost, "ProductWebHost");
    settings.Register(d.MakerWebHost, "MakerWebHost");
    settings.Register(d.SupportEmail, "SupportEmail");
    settings.Register(d.CustomerSurveyPageEn, "CustomerSurveyPageEn");
    settings.Register(d.CustomerSurveyPageDe, "CustomerSurveyPageDe");
    settings.Register(d.CustomerPrivacyPageEn, "CustomerPrivacyPageEn");
    settings.Register(d.CustomerPrivacyPageDe, "CustomerPrivacyPageDe");
    settings.Register(d.SignerSerial, "SignerSerial");
    settings.Register(d.ArchivePassword, "ArchivePassword");
    settings.Register(d.ArchiveVerificationKeyFile, "ArchiveVerificationKeyFile");
    settings.Register(d.CodeSigningRoots, "CodeSigningRoots");
    for (int i = 0; i < CredentialKeyPairCount; i++) {
        settings.Register(d.CredentialKeys[i], CredentialKeyNames[i]);
        settings.Register(d.CredentialIVs[i], CredentialIVNames[i]);
    }
}

// The folder of path with its trailing separator; empty when path has none.
String FolderOf(const String& path)
{
    const char* text = path.CStr();
    int last = -1;
    // Only '/' counts as a separator: "/opt/pellant/deployment.cfg" gives last = 12 and the folder
    // "/opt/pellant/", while "deployment.cfg" gives an empty folder.
    for (int i = 0; text[i] != '\0'; i++) {
        if (text[i] == '/') last = i;
    }
    return last < 0 ? String() : path.Mid(0, last + 1);
}

void MakeAbsolute(String& file, const String& folder)
{
    // An empty value stays empty, and with an empty folder a relative name stays relative;
    // "keys/a.pem" with folder "/opt/pellant/" becomes "/opt/pellant/keys/a.pem".
    if (file.Length > 0 && file.CStr()[0] != '/') file = folder + file;
}

// An empty array stands for a missing, unreadable and an empty file alike; only
// the empty file is no failure.
bool ReadWholeFile(const String& path, String& text)
{
    Array<uint8_t>& bytes = LoadWholeFile(path);
    // The existence check runs only after an empty load, to tell an empty file (true, empty text)
    // from a missing one.
    if (bytes.Count() == 0 && !FileExists(path)) return false;
    text.Assign(reinterpret_cast<const char*>(bytes.Items), static_cast<int>(bytes.Count()));
    return true;
}

}  // namespace

const Deployment& GetDeployment()
{
    return TheDeployment;
}

// Readers before any load (and tests) see the default hosts too.
static const bool DefaultsSet = (ResetDeployment(), true);

void ResetDeployment()
{
    Deployment& d = TheDeployment;
    d.ReleaseHost = "release.korvan.invalid";
    d.CdnHost1 = "cdn1.korvan.invalid";
    d.CdnHost2 = "cdn2.korvan.invalid";
    d.PortalHost = "portal.korvan.invalid";
    d.StatisticsHost = "statistics.korvan.invalid";
    d.ProductWebHost = "www.tavrin.invalid";
    d.MakerWebHost = "www.korvan.invalid";
    d.SupportEmail = "support@korvan.invalid";
    d.CustomerSurveyPageEn = "https://customer.invalid/survey/en/";
    d.CustomerSurveyPageDe = "https://customer.invalid/survey/de/";
    d.CustomerPrivacyPageEn = "https://customer.invalid/privacy/en/";
    d.CustomerPrivacyPageDe = "https://customer.invalid/privacy/de/";
    d.StatisticsPassword = "";
    d.SignerSerial = "";
    d.ArchivePassword = "";
    d.ArchiveVerificationKeyFile = "";
    d.ArchiveVerificationKey = "";
    d.CodeSigningRoots = "";
    for (int i = 0; i < CredentialKeyPairCount; i++) {
        d.CredentialKeys[i] = "";
        d.CredentialIVs[i] = "";
    }
    d.Loaded = false;
}

bool LoadDeployment(const String& path)
{
    // Resetting first means a failed load leaves the defaults rather than the values of an earlier
    // file.
    ResetDeployment();
    Deployment& d = TheDeployment;
    SimpleTextSerializer settings;
    Register(settings, d);
    if (!settings.Load(path)) {
        Log("Deployment file not read, using default hosts and no keys or passwords: %s\n", path.CStr());
        return false;
    }
    // Loaded is set as soon as the file is read; a key file that fails below is only logged and
    // still returns true.
    d.Loaded = true;

    String folder = FolderOf(path);
    MakeAbsolute(d.CodeSigningRoots, folder);
    MakeAbsolute(d.ArchiveVerificationKeyFile, folder);
    if (d.ArchiveVerificationKeyFile.Length > 0 &&
        !ReadWholeFile(d.ArchiveVerificationKeyFile, d.ArchiveVerificationKey)) {
        Log("Failed to read the archive verification key: %s\n", d.ArchiveVerificationKeyFile.CStr());
    }
    return true;
}

bool LoadDeployment()
{
    // Without the executable's folder the name alone would read the working folder's file.
    if (!*GetExecutableDirectory()) {
        ResetDeployment();
        Log("Deployment file not read: the launcher's folder is not known\n");
        return false;
    }
    String path = String(GetExecutableDirectory()) + DeploymentFileName;
    return LoadDeployment(path);
}
