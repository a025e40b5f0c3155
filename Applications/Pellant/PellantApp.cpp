#include "PellantApp.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

#include "ArchiveTools.h"
#include "Authenticode.h"
#include "CommandLine.h"
#include "Deployment.h"
#include "Encoders.h"
#include "Environment.h"
#include "FileSystem.h"
#include "GraphicsHardware.h"
#include "KorvanPellantDlg.h"
#include "LocalizedTexts.h"
#include "Log.h"
#include "Platform/Acl.h"
#include "Platform/CrashReport.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/ProcessList.h"
#include "Platform/UiHeadless.h"
#include "Platform/UiWx.h"
#include "TaskPool.h"
#include "FileTasks.h"
#include "Thread.h"
#include "Timer.h"

String ProcessCommandLineText;
String LoggedCommandLineText;
String CrashDumpPath;

namespace {
// Keys of a protocol link that were dropped; logged once the log is open.
Array<String> RefusedLinkKeys;

// The command line for the log, with the values of secret options masked, in
// arguments and in the query of a protocol link alike.
String MaskedCommandLine(int argc, char** argv) {
    String line;
    bool maskNext = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (maskNext && !arg.empty() && arg[0] != '-') {
            arg = "***";
        } else if (strcasestr(arg.c_str(), "kvtavrin") != nullptr) {
            size_t pos = arg.find('?');
            while (pos != std::string::npos) {
                size_t eq = arg.find('=', pos + 1);
                size_t amp = arg.find('&', pos + 1);
                if (eq != std::string::npos && (amp == std::string::npos || eq < amp)) {
                    std::string key = arg.substr(pos + 1, eq - pos - 1);
                    size_t end = amp == std::string::npos ? arg.size() : amp;
                    if (IsSecretOption(key.c_str())) {
                        arg.replace(eq + 1, end - eq - 1, "***");
                        amp = arg.find('&', eq + 1);
                    }
                }
                pos = amp;
            }
        }
        maskNext = arg.size() > 1 && arg[0] == '-' && IsSecretOption(arg.c_str() + 1);
        if (i > 0) line.Append(' ');
        line.Append('"');
        line.Append(arg.c_str());
        line.Append('"');
    }
    return line;
}

void OnTerminate(int) {
    // A newer launcher ends this one; the run counts as a normal end.
    _exit(0);
}
}  // namespace

bool IsSecretOption(const char* name) {
    return strcasecmp(name, "pw") == 0 || strcasestr(name, "password") != nullptr;
}

bool IsProtocolLinkOptionAllowed(const char* key) {
    static const char* const allowed[] = {"join", "backend", "infoip", "backendport", "infoport"};
    for (const char* name : allowed)
        if (strcasecmp(key, name) == 0) return true;
    return false;
}

CKorvanPellantApp::CKorvanPellantApp() {
    Environment = nullptr;
    ExitCode = 0;
    std::string desktop = Platform::DesktopFolder();
    std::error_code ec;
    if (!desktop.empty() && std::filesystem::is_directory(desktop, ec))
        CrashDumpPath.Format("%sKorvan_tavrin_report.dmp", desktop.c_str());
}

CKorvanPellantApp::~CKorvanPellantApp() = default;

void ParseProtocolUrlArguments() {
    const char* text = ProcessCommandLineText.CStr();
    const char* found = strcasestr(text, "\" \"kvtavrin");
    if (!found) return;
    String link(found + strlen("\" \"kvtavrin"));
    if (link.Length > 0 && link.Data[link.Length - 1] == '"') {
        link.Length--;
        link.Data[link.Length] = 0;
    }
    const char* data = link.CStr();
    const char* question = strchr(data, '?');
    if (!question) return;
    int length = static_cast<int>(link.Length);
    int cursor = static_cast<int>(question - data);
    while (cursor >= 0) {
        const char* ampPtr = strchr(data + cursor + 1, '&');
        const char* eqPtr = strchr(data + cursor + 1, '=');
        int amp = ampPtr ? static_cast<int>(ampPtr - data) : -1;
        int eq = eqPtr ? static_cast<int>(eqPtr - data) : -1;
        int end = amp > 0 ? amp : length;
        String key;
        String value;
        if (eq >= 0 && (amp < 0 || eq <= amp)) {
            key.Assign(data + cursor + 1, eq - cursor - 1);
            value.Assign(data + eq + 1, end - eq - 1);
        } else {
            key.Assign(data + cursor + 1, end - cursor - 1);
        }
        if (key.Length > 0) {
            if (!IsProtocolLinkOptionAllowed(key.CStr())) {
                RefusedLinkKeys.Add(key);
            } else if (value.Length > 0) {
                String decoded;
                char* out = decoded.BeginnFill(3 * value.Length + 1);
                if (out) {
                    int n = UrlDecode(value.CStr(), out, static_cast<int>(3 * value.Length + 1));
                    decoded.EndFill(n > 0 ? static_cast<uint32_t>(n) : 0);
                }
                AddCommandLineOption(key.CStr(), decoded.CStr());
            } else {
                AddCommandLineOption(key.CStr(), nullptr);
            }
        }
        cursor = amp;
    }
}

int LanguageFromLocale(const char* locale) {
    // The Windows language identifier of the locale, then the German list as it stands.
    struct Region { const char* name; const char* id; };
    static const Region german[] = {
        {"de_DE", "0407"}, {"de_CH", "0807"}, {"de_AT", "0c07"}, {"de_LU", "1007"}, {"de_LI", "1407"},
    };
    char id[8] = "0409";
    if (locale && strncmp(locale, "de", 2) == 0 && (locale[2] == 0 || locale[2] == '_' || locale[2] == '.')) {
        snprintf(id, sizeof(id), "0407");
        for (const Region& r : german)
            if (strncmp(locale, r.name, 5) == 0) snprintf(id, sizeof(id), "%s", r.id);
    }
    static const char* const germanIds[] = {"0407", "1407", "1007", "1c07", "1807"};
    for (const char* g : germanIds)
        if (strstr(id, g)) return 2;
    return 1;
}

void DetectLanguage() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    InitLocalization(LanguageFromLocale(locale));
}

void InstallCrashHandler() {
    std::vector<std::string> message;
    if (CrashDumpPath.Length > 0) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        self[n > 0 ? n : 0] = 0;
        String caption = String::FromWide(GetLocalizedText(45));
        String text = String::FromWide(GetLocalizedText(44));
        if (n > 0) message = {self, CrashMessageFlag, caption.CStr(), text.CStr()};
    }
    Platform::InstallCrashReport(CrashDumpPath.CStr(), message);
}

uint32_t FindLegacyProcess() {
    pid_t own = getpid();
    for (pid_t id : Platform::ListProcessIds(1024)) {
        if (id == 0) continue;
        std::string name = Platform::ProcessExecutableName(id);
        if (!name.empty() && name == GetExecutableName() && id != own) {
            Log("Found legacy process: %s, %d\n", name.c_str(), static_cast<int>(id));
            return static_cast<uint32_t>(id);
        }
    }
    return 0;
}

void TerminateOldProcess(uint32_t id) {
    Log("TerminateOldProcess()\n");
    Platform::ProcessRef process(static_cast<pid_t>(id));
    if (!process.IsOpen()) {
        Log("\tOpenProcess() failed: ");
        LogSystemError(static_cast<uint32_t>(errno));
        return;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (process.Signal(SIGTERM)) {
            Log("\tTerminateProcess() succeeded.\n");
            return;
        }
        Log("\tTerminateOldProcess failed:");
        LogSystemError(static_cast<uint32_t>(errno));
        SleepMilliseconds(500);
    }
    Log("\tTerminateProcess() failed: ");
    LogSystemError(static_cast<uint32_t>(errno));
}

void DeleteFileWithRetries(const String& path) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (DeleteFileUtf8(path)) return;
        if (errno == ENOENT) return;
        LogSystemError(static_cast<uint32_t>(errno));
        SleepMilliseconds(500);
    }
    Log("Failed to delete the old file: %s.\n", path.CStr());
}

bool GrantUsersFullAccess(const String& folder) {
    return Platform::GrantGroupFullAccess(Platform::WithForwardSlashes(folder.CStr()), "users");
}

bool CKorvanPellantApp::ProcessCommandLine() {
    const char* value = GetCommandLineValue("processID", nullptr);
    uint32_t id = value ? static_cast<uint32_t>(atol(value)) : 0;
    Log("ExecutionPath: %s\n", GetExecutableDirectory());
    Log("Filename: %s\n", GetExecutableName());
    Log("Old process ID: %d\n", static_cast<int>(id));
    if (id == 0) id = FindLegacyProcess();
    if (id != 0) {
        const String& own = Environment->OwnExePath;
        String old = own + ".old";
        String etag = own + ".etag";
        String oldExe = (own.Length > 4 ? own.Mid(0, static_cast<int>(own.Length) - 4) : String()) + "_old.exe";
        Log("Old Process with ID '%d' must be terminated, so a this must be a newer version of this application. "
            "There should be files named \"%s\" and \"%s\" which will be deleted.\n",
            static_cast<int>(id), old.CStr(), etag.CStr());
        TerminateOldProcess(id);
        Log("Deleting old exe file: %s\n", old.CStr());
        DeleteFileWithRetries(old);
        DeleteFileWithRetries(etag);
        DeleteFileWithRetries(oldExe);
    }
    if (HasCommandLineOption("install-client")) {
        ExitCode = InstallClientFromSource();
        return false;
    }
    if (HasCommandLineOption("uninstall-client")) {
        ExitCode = UninstallClient();
        return false;
    }
    return true;
}

int CKorvanPellantApp::InstallClientFromSource() {
    if (!HasCommandLineOption("skip-extraction")) {
        const char* source = GetCommandLineValue("source", "1.0.0");
        if (!source || !*source) source = "1.0.0";
        String tool("%s%s/Source/%s", GetExecutableDirectory(), source, "7za.exe");
        String archive("%s%s/Source/%s", GetExecutableDirectory(), source, "Client.7z");
        String versionSource("%s%s/Source/%s", GetExecutableDirectory(), source, "version.txt");
        String target(Environment->ClientFolder);
        Log("Trying to install client from: %s to: %s\n", archive.CStr(), target.CStr());
        if (!VerifyFileSignature(tool, Environment->CertificateSerial, EmptyString)) {
            Log("Failed to verify signature of: %s\n", tool.CStr());
            return InstallFailedExitCode;
        }
        // Nothing is extracted unchecked: without a key the old client stays as it is.
        const String& key = GetDeployment().ArchiveVerificationKey;
        if (key.Length == 0) {
            Log("ERROR: couldn't load verification key, can't check archive signature!\n");
            return InstallFailedExitCode;
        }
        DeleteDirectoryTree(target.CStr());
        SleepMilliseconds(200);
        Log("Verifying signature and extracting full release (%s) to %s\n", archive.CStr(), target.CStr());
        try {
            ArchiveTools tools(tool);
            if (!tools.ExtractArchive(archive, target, GetDeployment().ArchivePassword, key)) {
                String message("Failed to extract full (%s) release to: %s\n", archive.CStr(), target.CStr());
                throw std::runtime_error(message.CStr());
            }
            std::error_code ec;
            std::filesystem::copy_file(Platform::WithForwardSlashes(versionSource.CStr()), Platform::WithForwardSlashes(Environment->VersionFile.CStr()),
                                       std::filesystem::copy_options::overwrite_existing, ec);
            SleepMilliseconds(200);
            if (!DeleteFileUtf8(archive)) LogSystemError(static_cast<uint32_t>(errno));
            SleepMilliseconds(200);
            if (FILE* emptied = OpenFileUtf8(archive, "w"))
                fclose(emptied);
            else
                LogSystemError(static_cast<uint32_t>(errno));
            Log("Client installation succeeded.\n");
        } catch (const std::exception& e) {
            Log("ERROR: %s\n", e.what());
            DeleteDirectoryTree(target.CStr());
            return InstallFailedExitCode;
        }
    }
    GrantUsersFullAccess(String(GetExecutableDirectory()));
    return 0;
}

int CKorvanPellantApp::UninstallClient() {
    bool ok = true;
    if (Platform::FolderExists(Environment->InstallFolder.CStr())) {
        Log("Trying to remove client folder from disk: %s\n", Environment->InstallFolder.CStr());
        ok = DeleteDirectoryTree(Environment->InstallFolder.CStr());
    }
    if (!ok) {
        Log("Client uninstall failed\n");
        return InstallFailedExitCode;
    }
    if (Platform::FolderExists(Environment->DataFolder.CStr())) {
        Log("Trying to remove user content folder from disk: %s\n", Environment->DataFolder.CStr());
        if (!DeleteDirectoryTree(Environment->DataFolder.CStr())) Log("Removal failed\n");
    }
    Log("Client uninstall succeeded\n");
    return 0;
}

bool CKorvanPellantApp::InitInstance(int argc, char** argv) {
    signal(SIGTERM, OnTerminate);
    if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) UiBackend = Ui::CreateWxBackend(argc, argv);
    if (!UiBackend) UiBackend = std::make_unique<Ui::HeadlessBackend>();
    InitTimer();
    InstallCrashHandler();
    ProcessCommandLineText = JoinArguments(argc, argv);
    LoggedCommandLineText = MaskedCommandLine(argc, argv);
    ParseCommandLineW(ProcessCommandLineText.ToWide());
    ParseProtocolUrlArguments();
    Korvan::NetworkInit();
    // The deployment names the addresses that some texts carry.
    LoadDeployment();
    DetectLanguage();
    // The crash message needs the texts, so the handler learns them now.
    InstallCrashHandler();
    Environment = new class Environment();
    CreateDirectoryRecursive(Environment->InstallFolder.CStr(), 0, true);
    CreateDirectoryRecursive(Environment->DataFolder.CStr(), 0, true);
    if (!HasCommandLineOption("nolog")) {
        CreateDirectoryRecursive(Environment->LogFolder.CStr(), 0, true);
        OpenLog(Environment->LogFile.CStr());
    }
    // The deployment was read before the log was open; say now if it was missing.
    if (!GetDeployment().Loaded)
        Log("WARNING: no deployment file beside the launcher (%s%s): default hosts, no keys or passwords\n",
            GetExecutableDirectory(), DeploymentFileName);
    InitTasks();
    DetectGraphicsHardware(Environment);
    bool showDialog = ProcessCommandLine();
    Log("Commandline: %s\n", LoggedCommandLineText.CStr());
    for (const String& key : RefusedLinkKeys)
        Log("WARNING: the protocol link may not set the option '%s'; it was dropped\n", key.CStr());
    if (!showDialog) return true;
    Environment->UpdateProxyList();
    {
        CKorvanPellantDlg dialog(Environment);
        dialog.DoModal();
    }
    Ui::SetMainWindow(0);
    return true;
}

int CKorvanPellantApp::ExitInstance() {
    ShutdownTasks();
    delete Environment;
    Environment = nullptr;
    Korvan::NetworkShutdown();
    CloseLog();
    FreeLocalization();
    UiBackend.reset();
    return ExitCode;
}

int ShowCrashMessage(const char* caption, const char* text) {
    std::unique_ptr<Ui::Backend> backend;
    if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) backend = Ui::CreateWxBackend(0, nullptr);
    if (!backend) {
        fprintf(stderr, "%s\n%s\n", caption, text);
        return 0;
    }
    Ui::MessageBox(0, text, caption, Ui::MB_OK | Ui::MB_ICONERROR);
    return 0;
}
