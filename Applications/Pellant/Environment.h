#pragma once
// The launcher's one object of settings and paths, owned by the application
// object. The UI thread creates, changes and destroys it; the network check
// writes the candidate lists and the working proxies on the worker while the
// UI thread leaves those alone. No lock.
#include <cstdint>
#include <vector>

#include "Base/Container/Array.h"
#include "Base/SimpleTextSerializer.h"
#include "Base/String.h"
#include "Pellant/DisplayDevice.h"
#include "Pellant/ProxyList.h"
#include "Platform/Paths.h"
#include "Platform/Ports.h"

inline constexpr int DisplayNameSlots = 6;  // 0 default, 1 en, 2 de, 3 cn, 4 it, 5 fr

// Config files saved by launchers older than this start fresh.
inline constexpr const char* OldestAcceptedConfigVersion = "2017.07.11.5215";

// "https://" + the deployment's portal host: the backend without options, and
// the address whose proxies the candidate lists ask for. Any thread.
String DefaultBackendUrl();

class Environment {
public:
    String DisplayNames[DisplayNameSlots];
    SimpleTextSerializer Settings;
    int32_t Mode = ProxyModeSystem;
    String CustomUserAgent;
    String CustomPacFileURL;
    ProxyEx CustomHttpProxy;
    ProxyEx CustomHttpsProxy;
    String InstallFolder;
    String DataFolder;
    String ConfigFile;
    String LogFile;
    String LogFolder;
    String VersionFile;
    String ClientFolder;
    String ClientLogFile;
    String MediaPath;
    String ClientExeName;
    // The client program in ClientFolder.
    String ClientExePath() const { return ClientFolder + "/" + ClientExeName; }
    String OwnExePath;
    String CertificateSerial;
    String CertificateIssuer;
    String CertificateSubject;
    String ConfigVersion;
    String BackendUrl;
    int32_t BackendPort = Platform::HttpsPort;
    int32_t JoinSessionId = 0;
    ProxyList HttpProxies;
    ProxyList HttpsProxies;
    ProxyEx WorkingHttpProxy;
    ProxyEx WorkingHttpsProxy;
    Array<DisplayDevice> DisplayDevices;
    bool ExpertModeEntered = false;
    bool UpstreamWarningShown = false;
    bool SkipDirectConnection = false;
    // False when another launcher holds the launcher's folder: this run leaves the
    // self-update to it.
    bool SelfUpdateAllowed = true;
    // The locks the application object holds (-1: none), handed on to a new launcher that this
    // run starts, so that no third launcher gets in between.
    int InstallFolderLockFd = -1;
    int LauncherFolderLockFd = -1;
    // What another user controls on the way to the install folder or in it, each entry once;
    // empty when there is nothing. Such a run has no paths (see SetDefaults).
    std::vector<Platform::ForeignEntry> ForeignEntries;
    // The config file exists, but this user cannot read it (one that a run as another user
    // left, say): the run uses the defaults, keeps the file as it is and saves no settings.
    // Reason is empty when the file was read or is missing.
    struct UnreadableFile {
        String Reason;
        String Owner;
        // The user owns it and still cannot read it (its mode takes that away).
        bool Own = false;
        // Not a file but a folder, a pipe or a device: the text that names what it is, else 0.
        int Kind = 0;
    } UnreadableSettings;

    // When the constructor reads the config file: at once, or only once ReadConfigFile is called
    // (the start-up, which first checks the data folder).
    enum class ConfigRead { AtConstruction, Later };

    // Needs the options parsed, the language chosen and the deployment loaded.
    explicit Environment(ConfigRead read = ConfigRead::AtConstruction);
    // Saves nothing.
    ~Environment() = default;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    void RegisterSettings();
    // Without a data folder (no home folder known, or one too long for the paths) every
    // path stays empty, so that nothing is read or written relative to the working folder.
    // So too when another user controls a folder on the way (ForeignEntries): links of theirs
    // could lead the config, the log and the downloads anywhere this user may write.
    void SetDefaults();
    // True when the loaded HTTP working proxy has both user and password. A config file that is
    // no regular file is not read, and never waited for.
    bool LoadSettings();
    // LoadSettings, then the defaults again when the file is from a launcher too old: what the
    // construction reads, for an Environment made with ConfigRead::Later.
    void ReadConfigFile();
    // Writes nothing while the config file could not be read (UnreadableSettings).
    void SaveSettings();
    bool SettingsUnreadable() const { return UnreadableSettings.Reason.Length > 0; }
    // The log line about an unreadable config file; nothing when it was read.
    void LogUnreadableSettings() const;
    // The message about an unreadable config file for this user, in the user's language.
    String UnreadableSettingsText() const;
    bool Reload();
    void SetDisplayName(const String& name);
    // The display name for the current language.
    const String& DisplayName() const;
    String GetPellantVersion();
    // Shows the log with the desktop's handler; without one, a message says where the log is.
    void OpenLogFile(uint64_t owner = 0);

    // Creates the install folder with its parents and checks that this user may write
    // there and that no other user controls a folder on the way. False when the run has no
    // usable install folder: folder (as the user would look for it) and reason (the
    // system's words, why no folder is known, or every folder and link that another user
    // controls, with what to change) say which and why. UI thread, during start-up.
    bool PrepareInstallFolder(String& folder, String& reason) const;
    // The reason for a refusal that names every entry of found; the log, and standard error
    // where the reason leaves some out, get the whole list.
    static String RefusalReason(const std::vector<Platform::ForeignEntry>& found);

    // Rebuilds both candidate lists from the proxy mode and the working proxies.
    void UpdateProxyList();

    // The graphics scan's preferred adapter and its Direct3D 9 rule
    // (GraphicsHardware.cpp). Any thread once the scan has run.
    DisplayDevice& GetPreferredDisplayDevice();
    bool RequiresDX9();

private:
    // The defaults again when the loaded config file is from a launcher too old.
    void StartFreshFromOldConfig();
};

// Opens a page or file with the desktop's handler, unless this is root and the folders where the
// handler keeps the user's files belong to another user (a user's HOME kept by sudo, say): a
// browser started from here would write there as root. Then it logs why and opens nothing. False
// when nothing was opened; error then holds the errno of a failed start, or 0 when held back.
// Any thread.
bool OpenForUser(const char* target, int* error = nullptr);
