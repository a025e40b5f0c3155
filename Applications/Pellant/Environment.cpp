#include "Pellant/Environment.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Pellant/Authenticode.h"
#include "Pellant/Credentials.h"
#include "Pellant/Deployment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/StagedLauncher.h"
#include "Platform/Folders.h"
#include "Platform/OwnExecutable.h"
#include "Platform/Ports.h"
#include "Platform/Ui.h"
#include "Platform/VersionInfo.h"

namespace {

const char* const ProductDisplayName = "Korvan tavrin \xC2\xAE";
// The install folder below the local application-data folder.
const char* const InstallSubfolder = "Korvan/tavrin/deve/";
// Where the local application-data folder lies when the home folder is unknown, as the
// user would look for it.
const char* const DefaultDataFolderShown = "$HOME/.local/share/";
const char* const LocalizedMarker = "[localized]";

String Localized(int text)
{
    return String::FromWide(GetLocalizedText(text));
}

// Folders named in one line of a refusal, and groups named in one refusal, before the rest is
// only counted: a huge tree of open folders still gives a message one can read.
constexpr size_t MaxListedFolders = 8;
constexpr size_t MaxListedGroups = 8;

std::string GroupName(unsigned id)
{
    std::string name;
    if (const group* known = getgrgid(static_cast<gid_t>(id))) name = known->gr_name;
    return name.empty() ? std::to_string(id) : name;
}

// A path as a shell command takes it, whatever it holds.
std::string Quoted(const std::string& path)
{
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool OpenToOthers(const Platform::ForeignEntry& entry)
{
    switch (entry.How) {
    case Platform::ForeignControl::Everyone:
    case Platform::ForeignControl::Group:
    case Platform::ForeignControl::AclUser:
    case Platform::ForeignControl::AclGroup: return entry.Link.empty();
    default: return false;
    }
}

// The user or group that may write, by name, for a folder that others may change.
std::string WriterName(const Platform::ForeignEntry& entry)
{
    bool group = entry.How == Platform::ForeignControl::Group || entry.How == Platform::ForeignControl::AclGroup;
    return group ? GroupName(entry.Id) : Platform::UserName(static_cast<uid_t>(entry.Id));
}

// Which folder another user controls, who that is and what can be done, in the user's
// language. Nobody is asked to become an owner that may be no user they can be.
String ForeignFolderReason(const Platform::ForeignEntry& entry)
{
    std::string owner = Platform::UserName(entry.Owner);
    bool unknownOwner = entry.Owner == Platform::OverflowUserId() || owner == std::to_string(entry.Owner);
    String reason;
    if (!entry.Link.empty()) {
        // A folder of the user's own on that drive, for the folder the link leads to.
        std::string own = (entry.Path == "/" ? "" : entry.Path) + "/" + Platform::UserName(geteuid());
        reason.Format(Localized(TextLinkIntoSharedFolder).CStr(), entry.Link.c_str(), entry.LinkTarget.c_str(),
            entry.Path.c_str(), Quoted(own).c_str(), entry.LinkTarget.c_str());
        return reason;
    }
    if (entry.How == Platform::ForeignControl::Mount) {
        if (entry.Owner == Platform::UnknownMounter)
            reason.Format(Localized(TextMountOfUnknownUser).CStr(), entry.Path.c_str());
        else if (entry.OutsideNamespace)
            reason.Format(
                Localized(TextMountOutsideNamespace).CStr(), entry.Path.c_str(), std::to_string(entry.Id).c_str());
        else
            reason.Format(Localized(TextMountOfOtherUser).CStr(), entry.Path.c_str(), owner.c_str());
        return reason;
    }
    if (entry.How == Platform::ForeignControl::Owner) {
        int text = entry.IsLink ? TextLinkOfAnotherUser
            : unknownOwner      ? TextFolderOfUnmappedUser
            : geteuid() == 0    ? TextFolderOfAnotherUser
                                : TextFolderOfOtherUser;
        reason.Format(Localized(text).CStr(), entry.Path.c_str(), owner.c_str());
    } else {
        String who;
        std::string name = WriterName(entry);
        int text = entry.How == Platform::ForeignControl::Group ? TextGroupMayWrite
            : entry.How == Platform::ForeignControl::AclUser    ? TextAclUserMayWrite
            : entry.How == Platform::ForeignControl::AclGroup   ? TextAclGroupMayWrite
                                                                : TextEveryoneMayWrite;
        who.Format(Localized(text).CStr(), name.c_str(), name.c_str());
        reason.Format(Localized(TextFolderOthersMayChange).CStr(), entry.Path.c_str(), owner.c_str(), who.CStr());
    }
    if (entry.NamespaceUnknown) reason = reason + "\n" + Localized(TextNamespaceUnknown);
    return reason;
}

// Folders that others may change in the same way, and so take the same command.
struct OpenGroup {
    Platform::ForeignControl How;
    unsigned Id;
    std::vector<const Platform::ForeignEntry*> Entries;
};

// One line for a group: its folders (the first few, then how many more) and the command that
// takes the others' write access away from all of them. Past the few, the folders of a tree
// below the data folder, or below a folder a link of it leads to, are changed by one recursive
// command on the tree.
String OpenGroupReason(const OpenGroup& open)
{
    std::string command, recursive;
    std::string name = WriterName(*open.Entries.front());
    switch (open.How) {
    case Platform::ForeignControl::Group: command = "chmod g-w", recursive = "chmod -R g-w"; break;
    case Platform::ForeignControl::AclUser:
        command = "setfacl -x u:" + name, recursive = "setfacl -R -x u:" + name;
        break;
    case Platform::ForeignControl::AclGroup:
        command = "setfacl -x g:" + name, recursive = "setfacl -R -x g:" + name;
        break;
    default: command = "chmod o-w", recursive = "chmod -R o-w"; break;
    }
    bool many = open.Entries.size() > MaxListedFolders;
    std::string folders, single;
    std::vector<std::string> trees;
    size_t listed = 0;
    for (const Platform::ForeignEntry* entry : open.Entries) {
        if (listed < MaxListedFolders) folders += (listed++ ? ", " : "") + entry->Path;
        if (!many || entry->Tree.empty())
            single += " " + Quoted(entry->Path);
        else if (std::find(trees.begin(), trees.end(), entry->Tree) == trees.end())
            trees.push_back(entry->Tree);
    }
    if (many) {
        String more;
        more.Format(Localized(TextAndMore).CStr(), static_cast<int>(open.Entries.size() - listed));
        folders += " " + std::string(more.CStr());
    }
    std::string commands = single.empty() ? "" : command + single;
    for (const std::string& tree : trees) commands += (commands.empty() ? "" : " && ") + recursive + " " + Quoted(tree);
    int text = open.How == Platform::ForeignControl::Group ? TextGroupMayWriteIn
        : open.How == Platform::ForeignControl::AclUser    ? TextAclUserMayWriteIn
        : open.How == Platform::ForeignControl::AclGroup   ? TextAclGroupMayWriteIn
                                                           : TextEveryoneMayWriteIn;
    String reason;
    if (open.How == Platform::ForeignControl::Everyone)
        reason.Format(Localized(text).CStr(), folders.c_str(), commands.c_str());
    else
        reason.Format(Localized(text).CStr(), name.c_str(), folders.c_str(), commands.c_str());
    return reason;
}

// Every entry of found in one reason, so that one round of changes makes the data folder
// usable; cut is set when the reason had to leave some out.
String ForeignFolderReasons(const std::vector<Platform::ForeignEntry>& found, bool& cut)
{
    cut = false;
    if (found.size() == 1) return ForeignFolderReason(found.front());
    // In the order found, folders that take the same command as one.
    std::vector<OpenGroup> groups;
    std::vector<std::pair<const Platform::ForeignEntry*, size_t>> items;
    // A single entry says so itself; groups once at the end.
    bool namespaceUnknown = false;
    for (const Platform::ForeignEntry& entry : found) {
        if (!OpenToOthers(entry)) {
            items.emplace_back(&entry, 0);
            continue;
        }
        namespaceUnknown = namespaceUnknown || entry.NamespaceUnknown;
        auto same = std::find_if(groups.begin(), groups.end(),
            [&](const OpenGroup& open) { return open.How == entry.How && open.Id == entry.Id; });
        if (same == groups.end()) {
            groups.push_back({entry.How, entry.Id, {}});
            items.emplace_back(nullptr, groups.size() - 1);
            same = groups.end() - 1;
        }
        same->Entries.push_back(&entry);
    }
    // A folder that others may change in two ways is one folder to change.
    auto paths = [](auto first, auto last) {
        std::set<std::string> distinct;
        for (auto it = first; it != last; ++it) distinct.insert(it->Path);
        return distinct;
    };
    String reason;
    reason.Format(
        Localized(TextSeveralForeignEntries).CStr(), static_cast<int>(paths(found.begin(), found.end()).size()));
    std::set<std::string> shown;
    for (size_t i = 0; i < items.size() && i < MaxListedGroups; ++i) {
        const auto& [entry, group] = items[i];
        String line = entry ? ForeignFolderReason(*entry) : OpenGroupReason(groups[group]);
        reason = reason + "\n\n" + line;
        if (entry) shown.insert(entry->Path);
        for (const Platform::ForeignEntry* member :
            entry ? std::vector<const Platform::ForeignEntry*> {} : groups[group].Entries)
            shown.insert(member->Path);
        cut = cut || (!entry && groups[group].Entries.size() > MaxListedFolders);
    }
    size_t left = 0;
    for (const std::string& path : paths(found.begin(), found.end())) left += shown.count(path) ? 0 : 1;
    if (left > 0) {
        String more;
        more.Format(Localized(TextAndMore).CStr(), static_cast<int>(left));
        reason = reason + "\n\n" + more;
        cut = true;
    }
    if (namespaceUnknown) reason = reason + "\n\n" + Localized(TextNamespaceUnknown);
    return reason;
}

void DecryptInPlace(String& value, CredentialKeyPair pair)
{
    value = DecryptString(value, pair);
}

void EncryptInPlace(String& value, CredentialKeyPair pair)
{
    value = EncryptString(value, pair);
}

}  // namespace

String DefaultBackendUrl()
{
    return String("https://") + GetDeployment().PortalHost;
}

Environment::Environment(ConfigRead read)
{
    CustomHttpProxy.Type = ProxyType::Http;
    CustomHttpsProxy.Type = ProxyType::Https;
    RegisterSettings();
    SetDefaults();
    if (read == ConfigRead::AtConstruction) LoadSettings();
    SetDisplayName(ProductDisplayName);

    BackendPort = GetCommandLineInt("backendport", Platform::HttpsPort);
    BackendPort = GetCommandLineInt("infoport", BackendPort);

    if (HasCommandLineOption("infoip") || HasCommandLineOption("backend")) {
        const char* option = HasCommandLineOption("infoip") ? "infoip" : "backend";
        // An option given without a value leaves the URL empty.
        const char* value = GetCommandLineValue(option, nullptr);
        BackendUrl = value != nullptr ? value : "";
    } else {
        BackendUrl = DefaultBackendUrl();
    }
    JoinSessionId = GetCommandLineInt("join", 0);

    if (EndsWithChar(BackendUrl.CStr(), '/')) BackendUrl = BackendUrl.Mid(0, static_cast<int>(BackendUrl.Length) - 1);
    if (!StartsWithNoCase(BackendUrl.CStr(), "http")) {
        BackendUrl = String(BackendPort == Platform::HttpPort ? "http://" : "https://") + BackendUrl;
    }
    // The rest of a command line that the shell did not split off.
    const char* cut = strstr(BackendUrl.CStr(), " -");
    if (cut != nullptr && cut > BackendUrl.CStr()) {
        BackendUrl = BackendUrl.Mid(0, static_cast<int>(cut - BackendUrl.CStr()));
    }

    if (read == ConfigRead::AtConstruction) StartFreshFromOldConfig();
}

void Environment::ReadConfigFile()
{
    LoadSettings();
    StartFreshFromOldConfig();
}

void Environment::StartFreshFromOldConfig()
{
    if (strcmp(ConfigVersion.CStr(), OldestAcceptedConfigVersion) < 0) {
        Log("Ignoring old config, starting fresh with SSO support.\n");
        SetDefaults();
    }
}

void Environment::RegisterSettings()
{
    Settings.Clear();
    Settings.Register(Mode, "Mode");
    Settings.Register(CustomHttpProxy.Host, "CustomHttpProxy.Host");
    Settings.Register(CustomHttpProxy.Port, "CustomHttpProxy.Port");
    Settings.Register(CustomHttpsProxy.Host, "CustomHttpsProxy.Host");
    Settings.Register(CustomHttpsProxy.Port, "CustomHttpsProxy.Port");
    Settings.Register(CustomPacFileURL, "CustomPacFileURL");
    Settings.Register(CustomUserAgent, "CustomUserAgent");
    Settings.Register(WorkingHttpProxy.Host, "WorkingHttpProxy.Host");
    Settings.Register(WorkingHttpProxy.Port, "WorkingHttpProxy.Port");
    Settings.Register(WorkingHttpProxy.User, "WorkingHttpProxy.Username");
    Settings.Register(WorkingHttpProxy.Password, "WorkingHttpProxy.Password");
    Settings.Register(WorkingHttpsProxy.Host, "WorkingHttpsProxy.Host");
    Settings.Register(WorkingHttpsProxy.Port, "WorkingHttpsProxy.Port");
    Settings.Register(WorkingHttpsProxy.User, "WorkingHttpsProxy.Username");
    Settings.Register(WorkingHttpsProxy.Password, "WorkingHttpsProxy.Password");
    Settings.Register(ExpertModeEntered, "ExpertModeEntered");
    Settings.Register(UpstreamWarningShown, "UpstreamWarningShown");
    Settings.Register(ConfigVersion, "ConfigVersion");
    Settings.Register(SkipDirectConnection, "SkipDirectConnection");
}

void Environment::SetDefaults()
{
    const char* base = GetLocalAppDataPath();
    InstallFolder = *base ? String(base) + InstallSubfolder : String();
    // Checked before anything there is created or read, the config included.
    ForeignEntries.clear();
    if (InstallFolder.Length > 0) ForeignEntries = Platform::FindForeignEntries(InstallFolder.CStr());
    if (!ForeignEntries.empty()) InstallFolder = String();
    // A path below a missing folder would name the working folder: it stays empty.
    auto below = [](const String& folder, const char* name) { return folder.Length > 0 ? folder + name : String(); };
    ClientExeName = "Tavrin.exe";
    ClientFolder = below(InstallFolder, "Tavrin Client");
    VersionFile = below(InstallFolder, "version.txt");
    DataFolder = InstallFolder;
    LogFolder = below(DataFolder, "Logfiles/");
    if (LogFolder.Length > 0) CreateDirectoryRecursive(LogFolder.CStr(), 0, true);
    LogFile = HasCommandLineOption("nolog") ? String() : below(LogFolder, "Launcher.log");
    ConfigFile = below(DataFolder, "tavrin.cfg");

    Mode = ProxyModeSystem;
    ExpertModeEntered = false;
    UpstreamWarningShown = false;
    SkipDirectConnection = HasCommandLineOption("SkipDirectConnection");
    WorkingHttpProxy.Clear();
    WorkingHttpsProxy.Clear();

    OwnExePath = String(GetExecutableDirectory()) + GetExecutableName();
    CertificateSerial = "";
    CertificateIssuer = "";
    CertificateSubject = "";
    if (!GetSignerCertificate(
            String(Platform::OwnImagePath().c_str()), CertificateSerial, CertificateIssuer, CertificateSubject)) {
        Log("WARNING: Failed to retrieve certificate details.\n");
    }
    ClientLogFile = below(LogFolder, "Client_crash_log_currently_open.txt");
}

bool Environment::LoadSettings()
{
    UnreadableSettings = {};
    if (ConfigFile.Length == 0) return false;
    if (!Settings.Load(ConfigFile)) {
        // A file that is there holds the user's proxies and credentials: it is never
        // replaced by defaults that were used only because it could not be read.
        struct stat info;
        bool exists = stat(ConfigFile.CStr(), &info) == 0;
        int error = errno;
        if (!exists && (error == ENOENT || error == ENOTDIR)) return false;
        if (exists && !S_ISREG(info.st_mode)) {
            // Nothing but a file is opened: a pipe would hold the start until someone writes.
            UnreadableSettings.Kind = S_ISDIR(info.st_mode) ? TextSettingsAreFolder
                : S_ISFIFO(info.st_mode)                    ? TextSettingsArePipe
                                                            : TextSettingsAreDevice;
            UnreadableSettings.Reason = String("it is ") +
                (S_ISDIR(info.st_mode)           ? "a folder"
                        : S_ISFIFO(info.st_mode) ? "a named pipe"
                                                 : "a device or a socket") +
                ", not a file";
        } else {
            if (exists) {
                int fd = open(ConfigFile.CStr(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                error = fd < 0 ? errno : EIO;
                if (fd >= 0) close(fd);
            }
            UnreadableSettings.Reason = SystemErrorText(error).c_str();
        }
        UnreadableSettings.Owner = exists ? Platform::UserName(info.st_uid).c_str() : "?";
        UnreadableSettings.Own = exists && info.st_uid == geteuid();
        LogUnreadableSettings();
        return false;
    }
    DecryptInPlace(WorkingHttpProxy.User, HttpProxyUserKeyPair);
    DecryptInPlace(WorkingHttpProxy.Password, HttpProxyPasswordKeyPair);
    DecryptInPlace(WorkingHttpsProxy.User, HttpsProxyUserKeyPair);
    DecryptInPlace(WorkingHttpsProxy.Password, HttpsProxyPasswordKeyPair);
    WorkingHttpProxy.Type = ProxyType::Http;
    WorkingHttpsProxy.Type = ProxyType::Https;
    WorkingHttpProxy.SaveCredentials = WorkingHttpProxy.User.Length > 0 && WorkingHttpProxy.Password.Length > 0;
    WorkingHttpsProxy.SaveCredentials = WorkingHttpsProxy.User.Length > 0 && WorkingHttpsProxy.Password.Length > 0;
    return WorkingHttpProxy.SaveCredentials;
}

void Environment::LogUnreadableSettings() const
{
    if (!SettingsUnreadable()) return;
    Log("WARNING: The settings file %s cannot be read (owner: %s; %s): it is kept as it is, and this run uses the "
        "default settings and saves none\n",
        ConfigFile.CStr(), UnreadableSettings.Owner.CStr(), UnreadableSettings.Reason.CStr());
}

String Environment::UnreadableSettingsText() const
{
    String text;
    const UnreadableFile& file = UnreadableSettings;
    if (file.Kind != 0) {
        text.Format(
            Localized(TextSettingsNotAFile).CStr(), ConfigFile.CStr(), file.Owner.CStr(), Localized(file.Kind).CStr());
    } else if (file.Own) {
        // Its owner needs no other user's help: only the mode stands in the way.
        text.Format(Localized(TextOwnSettingsUnreadable).CStr(), ConfigFile.CStr(), file.Owner.CStr(),
            file.Reason.CStr(), ConfigFile.CStr());
    } else {
        String user = Platform::UserName(geteuid()).c_str();
        text.Format(Localized(TextSettingsUnreadable).CStr(), ConfigFile.CStr(), file.Owner.CStr(), file.Reason.CStr(),
            user.CStr(), user.CStr());
    }
    return text;
}

void Environment::SaveSettings()
{
    if (ConfigFile.Length == 0) return;
    if (SettingsUnreadable()) {
        Log("Settings not saved: %s could not be read and is kept\n", ConfigFile.CStr());
        return;
    }
    for (ProxyEx* proxy : {&WorkingHttpProxy, &WorkingHttpsProxy}) {
        proxy->UserBackup = proxy->User;
        proxy->PasswordBackup = proxy->Password;
        // Credentials from the user's proxy settings are used, never written; those saved
        // for the same proxy stay saved.
        if (!proxy->SaveCredentials) {
            proxy->User = proxy->SavedUser;
            proxy->Password = proxy->SavedPassword;
        }
    }
    EncryptInPlace(WorkingHttpProxy.User, HttpProxyUserKeyPair);
    EncryptInPlace(WorkingHttpProxy.Password, HttpProxyPasswordKeyPair);
    EncryptInPlace(WorkingHttpsProxy.User, HttpsProxyUserKeyPair);
    EncryptInPlace(WorkingHttpsProxy.Password, HttpsProxyPasswordKeyPair);
    ConfigVersion = GetPellantVersion();
    CreateDirectoryRecursive(InstallFolder.CStr(), 0, true);
    Settings.Save(ConfigFile);
    for (ProxyEx* proxy : {&WorkingHttpProxy, &WorkingHttpsProxy}) {
        proxy->User = proxy->UserBackup;
        proxy->Password = proxy->PasswordBackup;
    }
}

bool Environment::Reload()
{
    SetDefaults();
    return LoadSettings();
}

void Environment::SetDisplayName(const String& name)
{
    int language = GetLanguage();
    if (language < 0 || language >= DisplayNameSlots) language = 0;
    String old = DisplayNames[language];

    if (!StartsWith(name.CStr(), LocalizedMarker)) {
        for (String& slot : DisplayNames) slot = name;
    } else {
        for (String& slot : DisplayNames) slot = "";
        static const char* const Prefixes[] = {"en=", "de=", "cn=", "it=", "fr="};
        Array<String> lines;
        name.SplitLines(lines);
        bool english = false;
        bool other = false;
        for (uint32_t i = 1; i < lines.Count(); i++) {
            const char* line = lines[i].CStr();
            int slot = 0;
            for (int p = 0; p < static_cast<int>(std::size(Prefixes)); p++) {
                if (StartsWith(line, Prefixes[p])) slot = p + 1;
            }
            if (slot == 0) {
                Log("Unknown loca language for display name: %s\n", line);
                continue;
            }
            DisplayNames[slot] = line + strlen(Prefixes[slot - 1]);
            if (slot == LanguageEnglish) {
                english = true;
            } else {
                other = true;
            }
        }
        for (String& slot : DisplayNames) slot.Trim();
        // Empty slots take the English name, or without one the German slot's.
        int fallback = english ? LanguageEnglish : other ? LanguageGerman : -1;
        if (fallback > 0) {
            for (String& slot : DisplayNames) {
                if (slot.Length == 0) slot = DisplayNames[fallback];
            }
        }
    }
    Log("Switching displayname from '%s' to '%s'\n", old.CStr(), DisplayNames[language].CStr());
}

const String& Environment::DisplayName() const
{
    int language = GetLanguage();
    return DisplayNames[language >= 0 && language < DisplayNameSlots ? language : 0];
}

String Environment::GetPellantVersion()
{
    uint32_t ms = 0;
    uint32_t ls = 0;
    int error = 0;
    // A launcher that runs from its staged file has its own version, not that of the launcher
    // whose name it has: its image holds it, whatever became of the file.
    if (StagedLauncherPath().Length && Platform::ReadRunningFileVersion(ms, ls)) return FileVersionName(ms, ls);
    switch (Platform::ReadFileVersion(OwnExePath.CStr(), ms, ls, error)) {
    case Platform::FileVersionStatus::Ok: return FileVersionName(ms, ls);
    case Platform::FileVersionStatus::Unreadable:
        Log("GetFileVersionInfoSizeW failed: size = %d\n", 0);
        LogSystemError(static_cast<uint32_t>(error));
        // A launcher its users may run but not read still knows its version: its image holds it.
        if (Platform::IsOwnImage(OwnExePath.CStr()) && Platform::ReadRunningFileVersion(ms, ls)) {
            Log("\tThe version is read from the running launcher instead\n");
            return FileVersionName(ms, ls);
        }
        break;
    case Platform::FileVersionStatus::NoRecord:
        Log("GetFileVersionInfoSizeW failed: size = %d\n", 0);
        LogSystemError(ENODATA);
        break;
    case Platform::FileVersionStatus::BadSignature: break;
    }
    return String(NoVersionName);
}

void Environment::OpenLogFile(uint64_t owner)
{
    if (LogFile.Length == 0) return;
    int error = 0;
    if (OpenForUser(LogFile.CStr(), &error)) return;
    if (error != 0)
        Log("The log file %s cannot be shown (%s); a message says where it is\n", LogFile.CStr(),
            error == ENOENT ? "no xdg-open on PATH" : SystemErrorText(error).c_str());
    String text;
    text.Format(String::FromWide(GetLocalizedText(TextLogNotOpened)).CStr(), LogFile.CStr());
    Ui::MessageBox(owner, text.CStr(), String::FromWide(GetLocalizedText(TextLogNotOpenedCaption)).CStr(),
        Ui::MB_OK | Ui::MB_ICONINFORMATION);
}

bool OpenForUser(const char* target, int* error)
{
    if (error) *error = 0;
    // Only root's writes go past another user's permissions: for anyone else a home that shows
    // another owner (a network home without id mapping) is no reason to hold the opener back.
    std::string foreign = geteuid() == 0 ? Platform::ForeignUserFolder() : std::string();
    if (!foreign.empty()) {
        Log("Not opening %s: %s belongs to another user, whose files the opening program would change\n", target,
            foreign.c_str());
        return false;
    }
    if (Ui::OpenDocument(target)) return true;
    if (error) *error = errno;
    return false;
}

bool Environment::PrepareInstallFolder(String& folder, String& reason) const
{
    if (!ForeignEntries.empty()) {
        folder = String(GetLocalAppDataPath()) + InstallSubfolder;
        reason = RefusalReason(ForeignEntries);
        return false;
    }
    if (InstallFolder.Length == 0) {
        std::string base = Platform::LocalAppDataFolder();
        if (base.empty()) {
            folder = String(DefaultDataFolderShown) + InstallSubfolder;
            reason = String::FromWide(GetLocalizedText(TextNoHomeFolder));
        } else {
            // Known, but longer than any path the launcher builds below it may be.
            folder = String(base.c_str()) + InstallSubfolder;
            reason = SystemErrorText(ENAMETOOLONG).c_str();
        }
        return false;
    }
    folder = InstallFolder;
    // Creating is not enough: a folder that exists may still refuse this user's files.
    if (!CreateDirectoryRecursive(InstallFolder.CStr(), 0, true) || access(InstallFolder.CStr(), W_OK | X_OK) != 0) {
        reason = SystemErrorText(errno).c_str();
        return false;
    }
    // Again once the folders exist: another user may have made one of them first.
    std::vector<Platform::ForeignEntry> foreign = Platform::FindForeignEntries(InstallFolder.CStr());
    if (!foreign.empty()) {
        reason = RefusalReason(foreign);
        return false;
    }
    return true;
}

String Environment::RefusalReason(const std::vector<Platform::ForeignEntry>& found)
{
    bool cut = false;
    String reason = ForeignFolderReasons(found, cut);
    // The message may name only some: the whole list goes where it can be read in full.
    for (const Platform::ForeignEntry& entry : found) {
        std::string line = "The data folder's check: " + Platform::DescribeForeign(entry) + "\n";
        Log("%s", line.c_str());
        if (cut) fputs(line.c_str(), stderr);
    }
    return reason;
}

void Environment::UpdateProxyList()
{
    RebuildProxyLists(*this, DefaultBackendUrl());
}
