#include "Pellant/PellantApp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

#include "Base/ArchiveTools.h"
#include "Base/CommandLine.h"
#include "Base/Encoders.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TaskPool.h"
#include "Base/TextHelpers.h"
#include "Base/Thread.h"
#include "Base/Timer.h"
#include "Pellant/Authenticode.h"
#include "Pellant/ClientInstallation.h"
#include "Pellant/Deployment.h"
#include "Pellant/DesktopSession.h"
#include "Pellant/Environment.h"
#include "Pellant/GraphicsHardware.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/StagedLauncher.h"
#include "Pellant/UpdateFiles.h"
#include "Platform/Acl.h"
#include "Platform/CrashReport.h"
#include "Platform/EndSignals.h"
#include "Platform/Folders.h"
#include "Platform/OwnExecutable.h"
#include "Platform/Paths.h"
#include "Platform/PeerProbe.h"
#include "Platform/Process.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Platform/UiConsole.h"
#include "Platform/UiWx.h"
#include "Server/FileTasks.h"

std::vector<std::string> ProcessArguments;
String LoggedCommandLineText;
String CrashDumpPath;

namespace {
// Keys of a protocol link that were dropped: the first few by name, the rest
// only counted, so that a link cannot fill the log.
std::vector<std::string> RefusedLinkKeys;
size_t RefusedLinkKeyCount = 0;
// A refused key longer than this is cut in the log.
constexpr size_t LoggedLinkKeyLength = 64;

// Set when the arguments name no window-less mode: only the run through the
// main dialog counts an end by SIGTERM (a newer launcher replacing it) as a
// normal end.
std::atomic<bool> EndsQuietlyOnTerminate {false};

// The one element after the program that opens with the scheme word, or null.
const std::string* FindProtocolLink(const std::vector<std::string>& arguments)
{
    for (size_t i = 1; i < arguments.size(); ++i)
        if (StartsWithNoCase(arguments[i].c_str(), ProtocolLinkScheme)) return &arguments[i];
    return nullptr;
}

// Walks the query pairs of a link text from the '?' at cursor: key and value
// as byte ranges, the value empty when the pair has no '='. An '=' counts only
// before the pair's '&', so the search stays inside the pair and a long link
// is read in one pass.
template <class Visit>
void ForEachQueryPair(const std::string& link, size_t cursor, Visit visit)
{
    while (cursor != std::string::npos) {
        size_t amp = link.find('&', cursor + 1);
        size_t end = amp == std::string::npos ? link.size() : amp;
        const void* eqPtr = memchr(link.data() + cursor + 1, '=', end - cursor - 1);
        if (eqPtr) {
            size_t eq = static_cast<size_t>(static_cast<const char*>(eqPtr) - link.data());
            visit(cursor + 1, eq, eq + 1, end);
        } else {
            visit(cursor + 1, end, end, end);
        }
        cursor = amp;
    }
}

// One element for the log: in double quotes, with the characters that would
// make it ambiguous or break the log line escaped.
void AppendLoggedElement(String& line, const std::string& element)
{
    line.Append('"');
    for (unsigned char c : element) {
        if (c == '"' || c == '\\') {
            line.Append('\\');
            line.Append(static_cast<char>(c));
        } else if (c == '\n') {
            line.Append("\\n");
        } else if (c == '\r') {
            line.Append("\\r");
        } else if (c == '\t') {
            line.Append("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            line.Append(hex);
        } else {
            line.Append(static_cast<char>(c));
        }
    }
    line.Append('"');
}

// The options' test for the install modes, on the raw arguments: an element that opens
// with '-' names an option, in any letter case.
bool NamesWindowlessMode(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && argv[i][0] == '-' &&
            (strcasecmp(argv[i] + 1, "install-client") == 0 || strcasecmp(argv[i] + 1, "uninstall-client") == 0))
            return true;
    return false;
}

// The end of a run by SIGTERM, or by SIGINT that no console window takes. It runs on the
// end-signal thread while the other threads go on, or in a handler where that thread could not
// start, so it stays async-signal-safe and logs nothing: the log may be closing meanwhile.
void OnEndSignal(int sig)
{
    // A display's probe that is still under way would outlive the run.
    Platform::EndDisplayProbe();
    // Its tools hold the install folder's lock and write there: the launcher that takes
    // over finds the folder free at once. No tool starts from here on, and the workflow
    // never learns that they were ended, so no failure message shows on the way out.
    Platform::EndChildrenBeforeExit(ToolEndWait);
    // A newer launcher ends this one; the run counts as a normal end.
    if (sig == SIGTERM && EndsQuietlyOnTerminate) Platform::ExitAtOnce(0);
    // A window-less mode that is stopped half-way has not done its work: it ends by the
    // signal, as an interrupted program does, whatever its process id.
    Platform::EndBySignal(sig);
}

// The display's connection broke: the run ends as a newer launcher ends it, tools first.
void OnDisplayLost(const char* display)
{
    Platform::EndChildrenBeforeExit(ToolEndWait);
    String line;
    AppendLoggedElement(line, display);
    Log("The display %s is gone; the launcher ends\n", line.CStr());
    OnEndSignal(SIGTERM);
}

}  // namespace

String LoggedElement(const std::string& element)
{
    String line;
    AppendLoggedElement(line, element);
    return line;
}

String MaskedCommandLine(const std::vector<std::string>& arguments)
{
    String line;
    const std::string* link = FindProtocolLink(arguments);
    bool maskNext = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string arg = arguments[i];
        if (i > 0 && maskNext && !arg.empty() && arg[0] != '-') {
            arg = "***";
        } else if (&arguments[i] == link && arg.find('?') != std::string::npos) {
            std::string masked;
            size_t question = arg.find('?');
            masked = arg.substr(0, question);
            ForEachQueryPair(arg, question, [&](size_t keyBegin, size_t keyEnd, size_t valueBegin, size_t valueEnd) {
                std::string key = arg.substr(keyBegin, keyEnd - keyBegin);
                masked += keyBegin == question + 1 ? '?' : '&';
                masked += key;
                if (keyEnd < valueBegin) {
                    masked += '=';
                    masked += IsSecretOption(key.c_str()) ? std::string("***")
                                                          : arg.substr(valueBegin, valueEnd - valueBegin);
                }
            });
            arg = masked;
        }
        // Empty elements are no tokens: a secret option's value may follow them.
        if (i > 0 && !arguments[i].empty())
            maskNext = arguments[i].size() > 1 && arguments[i][0] == '-' && IsSecretOption(arguments[i].c_str() + 1);
        if (i > 0) line.Append(' ');
        AppendLoggedElement(line, arg);
    }
    return line;
}

bool IsSecretOption(const char* name)
{
    return strcasecmp(name, "pw") == 0 || strcasestr(name, "password") != nullptr;
}

bool IsProtocolLinkOptionAllowed(const char* key)
{
    static const char* const allowed[] = {"join", "backend", "infoip", "backendport", "infoport"};
    for (const char* name : allowed)
        if (strcasecmp(key, name) == 0) return true;
    return false;
}

CKorvanPellantApp::CKorvanPellantApp()
{
    Environment = nullptr;
    ExitCode = 0;
    std::string desktop = Platform::DesktopFolder();
    std::error_code ec;
    if (!desktop.empty() && std::filesystem::is_directory(desktop, ec))
        CrashDumpPath.Format("%sKorvan_tavrin_report.dmp", desktop.c_str());
}

CKorvanPellantApp::~CKorvanPellantApp() = default;

void ParseProtocolUrlArguments()
{
    const std::string* element = FindProtocolLink(ProcessArguments);
    if (!element) return;
    std::string link = element->substr(strlen(ProtocolLinkScheme));
    if (!link.empty() && link.back() == '"') link.pop_back();
    size_t question = link.find('?');
    if (question == std::string::npos) return;
    ForEachQueryPair(link, question, [&](size_t keyBegin, size_t keyEnd, size_t valueBegin, size_t valueEnd) {
        if (keyEnd == keyBegin) return;
        std::string key = link.substr(keyBegin, keyEnd - keyBegin);
        String decoded;
        if (valueEnd > valueBegin) {
            std::string value = link.substr(valueBegin, valueEnd - valueBegin);
            char* out = decoded.BeginnFill(static_cast<uint32_t>(3 * value.size() + 1));
            if (out) {
                int n = UrlDecode(value.c_str(), out, static_cast<int>(3 * value.size() + 1));
                decoded.EndFill(n > 0 ? static_cast<uint32_t>(n) : 0);
            }
        }
        // A value that opens with '-' would read as an option of its own once
        // the options are handed on as arguments (the restart after an update).
        if (!IsProtocolLinkOptionAllowed(key.c_str()) || (decoded.Length > 0 && decoded.Data[0] == '-')) {
            if (RefusedLinkKeys.size() < static_cast<size_t>(LoggedRefusedLinkKeys)) RefusedLinkKeys.push_back(key);
            ++RefusedLinkKeyCount;
            return;
        }
        AddCommandLineOption(key.c_str(), decoded.Length > 0 ? decoded.CStr() : nullptr);
    });
}

void LogRefusedLinkKeys()
{
    if (RefusedLinkKeyCount == 0) return;
    String names;
    for (const std::string& key : RefusedLinkKeys) {
        if (names.Length > 0) names.Append(", ");
        // A key is outside input: cut and escaped like an argument.
        AppendLoggedElement(names, key.size() > LoggedLinkKeyLength ? key.substr(0, LoggedLinkKeyLength) + "..." : key);
    }
    size_t more = RefusedLinkKeyCount - RefusedLinkKeys.size();
    if (more > 0)
        Log("WARNING: the protocol link may not set these options, they were dropped: %s and %zu more\n", names.CStr(),
            more);
    else
        Log("WARNING: the protocol link may not set these options, they were dropped: %s\n", names.CStr());
    RefusedLinkKeys.clear();
    RefusedLinkKeyCount = 0;
}

int LanguageFromLocale(const char* locale)
{
    // The locale becomes a language identifier (07: German; the region in the high digits),
    // and the German texts go to the identifiers in germanIds only. Austria (0c07) and
    // Switzerland (0807) are not among them and get the English texts; the list stays as
    // released, so that an update never changes the language a user sees.
    struct Region {
        const char* name;
        const char* id;
    };
    static const Region german[] = {
        {"de_DE", "0407"},
        {"de_CH", "0807"},
        {"de_AT", "0c07"},
        {"de_LU", "1007"},
        {"de_LI", "1407"},
    };
    char id[8] = "0409";
    if (locale && strncmp(locale, "de", 2) == 0 && (locale[2] == 0 || locale[2] == '_' || locale[2] == '.')) {
        snprintf(id, sizeof(id), "0407");
        for (const Region& r : german)
            if (strncmp(locale, r.name, 5) == 0) snprintf(id, sizeof(id), "%s", r.id);
    }
    static const char* const germanIds[] = {"0407", "1407", "1007", "1c07", "1807"};
    for (const char* g : germanIds)
        if (strstr(id, g)) return LanguageGerman;
    return LanguageEnglish;
}

void DetectLanguage()
{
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

void InstallCrashHandler()
{
    std::vector<std::string> message;
    // The message is shown by the launcher's own program, started anew: through /proc it is
    // found also after a staged launcher's file has taken the launcher's name.
    const std::string self = Platform::OwnImagePath();
    if (CrashDumpPath.Length > 0 && !self.empty()) {
        String caption = String::FromWide(GetLocalizedText(TextUnknownError));
        String text = String::FromWide(GetLocalizedText(TextCrashReport));
        message = {self, CrashMessageFlag, caption.CStr(), text.CStr()};
    }
    Platform::InstallCrashReport(CrashDumpPath.CStr(), message);
}

namespace {

// OlderLauncherStart against this process's start, read once by the caller; with stagedToo also
// for a launcher that runs from its staged file beside one of this name.
std::optional<uint64_t> StartedBeforeOwn(pid_t pid, pid_t own, uint64_t ownStart, bool stagedToo = false)
{
    if (pid <= 0 || pid == own) return std::nullopt;
    // Only the user's own processes, also when the launcher runs as root.
    uid_t owner = 0;
    if (!Platform::ProcessRealUserId(pid, owner) || owner != getuid()) return std::nullopt;
    std::string name = Platform::ProcessExecutableName(pid);
    std::string launcher = GetExecutableName();
    if (name.empty() || (name != launcher && (!stagedToo || name != launcher + StagedLauncherSuffix)))
        return std::nullopt;
    // Two launchers started together see each other: only the younger ends the older.
    uint64_t start = 0;
    if (!Platform::ProcessStartTime(pid, start) || !Platform::StartedBefore(start, pid, ownStart, own))
        return std::nullopt;
    return start;
}

// A run that installs or removes the client and reports to its caller by exit code.
bool IsInstallMode()
{
    return HasCommandLineOption("install-client") || HasCommandLineOption("uninstall-client");
}

}  // namespace

std::optional<uint64_t> OlderLauncherStart(uint32_t id)
{
    pid_t own = getpid();
    uint64_t ownStart = 0;
    if (!Platform::ProcessStartTime(own, ownStart)) return std::nullopt;
    return StartedBeforeOwn(static_cast<pid_t>(id), own, ownStart);
}

std::vector<LegacyProcess> FindLegacyProcesses()
{
    std::vector<LegacyProcess> found;
    pid_t own = getpid();
    uint64_t ownStart = 0;
    if (!Platform::ProcessStartTime(own, ownStart)) return found;
    for (pid_t id : Platform::ListProcessIds()) {
        // A new launcher that one of them started and that has not taken its place yet goes too.
        std::optional<uint64_t> start = StartedBeforeOwn(id, own, ownStart, true);
        if (!start) continue;
        Log("Found legacy process: %s, %d\n", Platform::ProcessExecutableName(id).c_str(), static_cast<int>(id));
        found.push_back({static_cast<uint32_t>(id), start});
    }
    // The youngest first: of several started together it is the one that would go on.
    std::sort(found.begin(), found.end(), [](const LegacyProcess& a, const LegacyProcess& b) {
        return Platform::StartedBefore(*b.StartTime, static_cast<pid_t>(b.Id), *a.StartTime, static_cast<pid_t>(a.Id));
    });
    return found;
}

std::unique_ptr<Platform::ProcessRef> TerminateOldProcess(uint32_t id, std::optional<uint64_t> startTime)
{
    Log("TerminateOldProcess()\n");
    pid_t pid = static_cast<pid_t>(id);
    auto process = std::make_unique<Platform::ProcessRef>(pid);
    if (!process->IsOpen()) {
        Log("\tOpenProcess() failed: ");
        LogSystemError(static_cast<uint32_t>(errno));
        return nullptr;
    }
    // The launcher may end only its user's processes, as it could open only those with the
    // right to end them. Owner and start are read after the process is held, and it is still
    // alive then, so they are those of the held process: an id reused since the search names
    // another process, which is left alone.
    uid_t owner = 0;
    uint64_t start = 0;
    bool sameUser = Platform::ProcessRealUserId(pid, owner) && owner == getuid();
    bool sameStart = !startTime || (Platform::ProcessStartTime(pid, start) && start == *startTime);
    if (process->WaitForEnd(0) || !sameUser || !sameStart) {
        Log("\tOpenProcess() failed: ");
        LogSystemError(static_cast<uint32_t>(sameUser ? ESRCH : EPERM));
        return nullptr;
    }
    // A launcher only just started may not have set up its quiet end yet, and the end
    // signal would then count as a crash or wait unhandled: a launcher found by its name gets
    // a moment until it has its handler and the thread that takes the signal. Where /proc
    // cannot tell, the signal goes out after that moment all the same.
    if (startTime) {
        auto ready = std::chrono::steady_clock::now() + OldProcessReadyWait;
        while (!Platform::ProcessTakesSignal(pid, SIGTERM) && !process->WaitForEnd(0) &&
            std::chrono::steady_clock::now() < ready)
            SleepMilliseconds(OldProcessReadyPoll);
    }
    for (int attempt = 0; attempt < TerminateAttempts; ++attempt) {
        if (process->Signal(SIGTERM)) {
            Log("\tTerminateProcess() succeeded.\n");
            return process;
        }
        Log("\tTerminateOldProcess failed:");
        LogSystemError(static_cast<uint32_t>(errno));
        // Gone already: nothing to try again.
        if (errno == ESRCH) break;
        SleepMilliseconds(TerminateRetryPause);
    }
    Log("\tTerminateProcess() failed: ");
    LogSystemError(static_cast<uint32_t>(errno));
    return nullptr;
}

namespace {

// An older launcher that is still there after the wait does not act on the end signal: it is
// stopped (Ctrl+Z), or an older release runs with the signal blocked. It is continued and
// killed, with the tools it runs, told by how it started them; never this launcher (which it
// may have started in its update), a client or what its log opener started. True once it has
// gone.
bool KillOldProcess(const HeldProcess& old, const String& installLock)
{
    pid_t pid = static_cast<pid_t>(old.Id);
    std::vector<pid_t> tools = Platform::ToolProcessesOf(pid, installLock.CStr(), getpid());
    std::vector<std::unique_ptr<Platform::ProcessRef>> held;
    for (pid_t id : tools) held.push_back(std::make_unique<Platform::ProcessRef>(id));
    if (old.Ref->WaitForEnd(0)) return true;
    // Once more right before the kill: the process is still the one that was checked.
    uint64_t start = 0;
    if (old.StartTime && (!Platform::ProcessStartTime(pid, start) || start != *old.StartTime)) {
        Log("\tProcess %d is no longer the launcher that was ended; it is left alone\n", static_cast<int>(pid));
        return old.Ref->WaitForEnd(0);
    }
    Log("\tThe old process %d has not ended within %d ms: it is continued and killed, with %zu programs it "
        "started\n",
        static_cast<int>(pid), static_cast<int>(OldProcessEndWait.count()), held.size());
    old.Ref->Signal(SIGCONT);
    for (auto& tool : held) tool->Signal(SIGCONT);
    if (!old.Ref->Signal(SIGKILL) && errno != ESRCH) {
        Log("\tThe old process %d cannot be killed: ", static_cast<int>(pid));
        LogSystemError(static_cast<uint32_t>(errno));
        return false;
    }
    for (auto& tool : held) tool->Signal(SIGKILL);
    if (!old.Ref->WaitForEnd(static_cast<int>(OldProcessKillWait.count()))) {
        Log("\tThe killed process %d has not gone within %d ms\n", static_cast<int>(pid),
            static_cast<int>(OldProcessKillWait.count()));
        return false;
    }
    for (auto& tool : held) tool->WaitForEnd(static_cast<int>(OldProcessKillWait.count()));
    Log("\tKilled the old process %d\n", static_cast<int>(pid));
    return true;
}

}  // namespace

void WaitForOldProcesses(const std::vector<HeldProcess>& processes, const String& installLock)
{
    auto deadline = std::chrono::steady_clock::now() + OldProcessEndWait;
    for (const HeldProcess& process : processes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (process.Ref->WaitForEnd(static_cast<int>(std::max<int64_t>(left.count(), 0)))) continue;
        if (!KillOldProcess(process, installLock))
            Log("\tAn ended process has not gone within %d ms\n", static_cast<int>(OldProcessEndWait.count()));
    }
}

void DeleteFileWithRetries(const String& path)
{
    for (int attempt = 0; attempt < DeleteAttempts; ++attempt) {
        if (DeleteFileUtf8(path)) return;
        int error = errno;
        if (error == ENOENT) return;
        LogSystemError(static_cast<uint32_t>(error));
        // Missing rights and a read-only file system do not pass by waiting.
        if (error == EACCES || error == EPERM || error == EROFS) break;
        SleepMilliseconds(DeleteRetryPause);
    }
    Log("Failed to delete the old file: %s.\n", path.CStr());
}

std::string ShownFolder(const String& folder)
{
    std::string text(folder.CStr(), folder.Length);
    if (text.size() <= ShownFolderLength) return text;
    size_t cut = ShownFolderLength;
    // Never inside a character: back off over UTF-8 continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

bool GrantUsersFullAccess(const String& folder)
{
    return Platform::GrantGroupFullAccess(folder.CStr(), "users");
}

std::vector<LegacyProcess> FindOlderLaunchers(bool searchByName)
{
    const char* value = GetCommandLineValue("processID", nullptr);
    int32_t given = value ? ReadDecimal32(value) : 0;
    // Below 1 a process id names a group of processes or all of them; past
    // 2^31-1 it names none. Either way no process is ended.
    long long wide = value ? strtoll(value, nullptr, 10) : 0;
    bool outOfRange = wide < 0 || wide > INT32_MAX;
    std::vector<LegacyProcess> older;
    if (!searchByName && given == 0 && !outOfRange) return older;
    if (!Platform::ProcAvailable()) {
        // Without /proc no process shows its name, user or start: none can be told to be an
        // older launcher.
        Log("WARNING: no /proc here: older launchers are not looked for, and no process is ended\n");
    } else if (outOfRange) {
        Log("WARNING: the process id %s names no single process; no process is ended\n", value);
    } else if (given != 0) {
        // The id a restart names is held to the search's checks: a process of another name, of
        // another user or started after this one (the id reused since) is left alone.
        if (std::optional<uint64_t> start = OlderLauncherStart(static_cast<uint32_t>(given)))
            older.push_back({static_cast<uint32_t>(given), start});
        else
            Log("WARNING: process %d is no launcher of this name and user started before this one; no process is "
                "ended\n",
                static_cast<int>(given));
    } else {
        older = FindLegacyProcesses();
    }
    return older;
}

void EndOlderLaunchers(const std::vector<LegacyProcess>& older, const String& installLock)
{
    String own = String(GetExecutableDirectory()) + GetExecutableName();
    std::vector<HeldProcess> ended;
    for (const LegacyProcess& process : older) {
        Log("Old Process with ID '%d' must be terminated, so a this must be a newer version of this application. "
            "There should be files named \"%s\" and \"%s\" which will be deleted.\n",
            static_cast<int>(process.Id), (own + ".old").CStr(), (own + ".etag").CStr());
        if (auto held = TerminateOldProcess(process.Id, process.StartTime))
            ended.push_back({process.Id, process.StartTime, std::move(held)});
    }
    // Their files and locks are free only once they are gone.
    WaitForOldProcesses(ended, installLock);
}

void CKorvanPellantApp::EndHandingOverLauncher()
{
    // The launcher that started a staged one watches it and goes on when it ends.
    if (RunsStaged()) return;
    EndOlderLaunchers(
        FindOlderLaunchers(false), Environment ? Environment->InstallFolder + InstallFolderLockName : String());
}

bool CKorvanPellantApp::ProcessCommandLine()
{
    const char* value = GetCommandLineValue("processID", nullptr);
    Log("ExecutionPath: %s\n", GetExecutableDirectory());
    Log("Filename: %s\n", GetExecutableName());
    Log("Old process ID: %d\n", static_cast<int>(value ? ReadDecimal32(value) : 0));
    const String& folder = Environment->InstallFolder;
    if (RunsStaged())
        Log("This launcher runs from %s and takes the place of %s once its window is up and its network check "
            "begins\n",
            StagedLauncherPath().CStr(), Environment->OwnExePath.CStr());
    else
        EndOlderLaunchers(FindOlderLaunchers(true), folder + InstallFolderLockName);
    bool installMode = IsInstallMode();
    if (!AdoptHandedInstallFolderLock() && TryInstallFolderLock(std::chrono::milliseconds(0)) == LockResult::Busy) {
        Log("Waiting up to %d s for another launcher to finish its work in %s\n",
            static_cast<int>(InstallFolderLockWait.count()), folder.CStr());
        if (!installMode) {
            // The main window shows the wait; its workflow starts once the folder is free.
            InstallFolderBusy = true;
            InstallFolderDeadline = std::chrono::steady_clock::now() + InstallFolderLockWait;
            return true;
        }
        if (TryInstallFolderLock(InstallFolderLockWait) == LockResult::Busy) {
            Log("Another launcher is at work in %s; this one ends\n", folder.CStr());
            ExitCode = InstallFailedExitCode;
            return false;
        }
    }
    SettleInstallFolder();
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

CKorvanPellantApp::LockResult CKorvanPellantApp::TryInstallFolderLock(std::chrono::milliseconds wait)
{
    std::string path = (Environment->InstallFolder + InstallFolderLockName).CStr();
    Platform::FileLockFailure failure = Platform::FileLockFailure::None;
    InstallFolderLock = Platform::FileLock::Take(path, wait, &failure);
    if (InstallFolderLock) {
        SetArchiveToolsLockDescriptor(InstallFolderLock->Descriptor());
        Environment->InstallFolderLockFd = InstallFolderLock->Descriptor();
        return LockResult::Taken;
    }
    if (failure == Platform::FileLockFailure::Busy) return LockResult::Busy;
    // A guard that cannot work here (a file system without locks, a lock file that cannot be
    // made) ends no run: it goes on as launchers did before they locked the folder.
    Log("WARNING: couldn't lock %s (%s); this launcher goes on without the lock\n", path.c_str(),
        SystemErrorText(errno).c_str());
    return LockResult::WithoutLock;
}

bool CKorvanPellantApp::AdoptHandedInstallFolderLock()
{
    if (!RunsStaged()) return false;
    std::string path = (Environment->InstallFolder + InstallFolderLockName).CStr();
    InstallFolderLock = Platform::FileLock::Adopt(HandedInstallFolderLockFd, path);
    if (!InstallFolderLock) return false;
    SetArchiveToolsLockDescriptor(InstallFolderLock->Descriptor());
    Environment->InstallFolderLockFd = InstallFolderLock->Descriptor();
    return true;
}

void CKorvanPellantApp::SettleInstallFolder()
{
    TakeLauncherFolderLock();
    // What an interrupted run left in the install folder is settled under the folder's lock.
    RecoverInstallation(*Environment);
}

StartGateState CKorvanPellantApp::PollInstallFolder()
{
    if (!InstallFolderBusy) return StartGateState::Ready;
    if (TryInstallFolderLock(std::chrono::milliseconds(0)) == LockResult::Busy) {
        if (std::chrono::steady_clock::now() < InstallFolderDeadline) return StartGateState::Waiting;
        Log("Another launcher is at work in %s; this one ends\n", Environment->InstallFolder.CStr());
        return StartGateState::GaveUp;
    }
    InstallFolderBusy = false;
    SettleInstallFolder();
    return StartGateState::Ready;
}

void CKorvanPellantApp::TakeLauncherFolderLock()
{
    const String& own = Environment->OwnExePath;
    String path = own + LauncherFolderLockSuffix;
    Platform::FileLockFailure failure = Platform::FileLockFailure::None;
    // A staged launcher holds on the lock of the launcher that started it.
    if (RunsStaged()) LauncherFolderLock = Platform::FileLock::Adopt(HandedLauncherFolderLockFd, path.CStr());
    if (!LauncherFolderLock)
        LauncherFolderLock = Platform::FileLock::Take(path.CStr(), std::chrono::milliseconds(0), &failure);
    if (LauncherFolderLock) Environment->LauncherFolderLockFd = LauncherFolderLock->Descriptor();
    // A file system that cannot lock at all leaves the run as it was before the lock: it
    // tidies up and may update the launcher. A lock file that cannot be made here means a
    // folder this user cannot write either, where an update would only fail.
    bool unlockable = !LauncherFolderLock && failure == Platform::FileLockFailure::Unsupported;
    if (unlockable)
        Log("WARNING: couldn't lock %s (%s); this launcher goes on without the lock\n", path.CStr(),
            SystemErrorText(errno).c_str());
    Environment->SelfUpdateAllowed = LauncherFolderLock != nullptr || unlockable;
    if (!LauncherFolderLock && !unlockable) {
        if (failure == Platform::FileLockFailure::Busy)
            Log("Another launcher is at work beside this one (%s): its update files stay and this run does not "
                "update the launcher\n",
                path.CStr());
        else
            Log("The lock %s cannot be made (%s): the update files beside the launcher stay and this run does not "
                "update the launcher\n",
                path.CStr(), SystemErrorText(errno).c_str());
        return;
    }
    // A staged launcher runs from one of these files: it tidies up once it has taken over.
    if (!RunsStaged()) DeleteSelfUpdateLeftovers(own);
}

void DeleteSelfUpdateLeftovers(const String& own)
{
    // What an update leaves beside the executable, also one that a kill cut short: the
    // holder of the lock is the only launcher at work here, so nobody needs these files.
    String oldExe = (own.Length > 4 ? own.Mid(0, static_cast<int>(own.Length) - 4) : String()) + "_old.exe";
    String staged = own + StagedLauncherSuffix;
    for (const String& leftover : {own + ".old", own + ".etag", oldExe, staged, staged + ".etag"}) {
        if (access(leftover.CStr(), F_OK) != 0) continue;
        Log("Deleting old exe file: %s\n", leftover.CStr());
        DeleteFileWithRetries(leftover);
    }
}

int CKorvanPellantApp::InstallClientFromSource()
{
    if (!HasCommandLineOption("skip-extraction")) {
        const char* source = GetCommandLineValue("source", "1.0.0");
        if (!source || !*source) source = "1.0.0";
        String tool("%s%s/Source/%s", GetExecutableDirectory(), source, SevenZipToolName);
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
        // The record goes with the client: read before anything is unpacked.
        String record;
        if (!ReadRecordText(versionSource, record)) {
            Log("ERROR: Failed to read the version file: %s\n", versionSource.CStr());
            LogSystemError(static_cast<uint32_t>(errno));
            return InstallFailedExitCode;
        }
        // The installed client stays until the new one is unpacked beside it and takes its place.
        ExtractionJob job(*Environment, archive);
        ArchiveTools tools(tool);
        // The folder that may run no programs, when that stopped the installation.
        String refused;
        try {
            ExtractFullArchive(job, tools);
            // A client that could never run where it goes is no installation: the old one stays.
            String exe = job.StagingFolder() + "/" + job.ClientExeName;
            if (!MakeExecutable(exe)) {
                int error = errno;
                refused = FolderThatRunsNoPrograms(exe, error, job.ClientFolder);
                if (refused.Length)
                    throw std::runtime_error(String("The new client %s cannot be run", exe.CStr()).CStr());
            }
            CommitStagedClient(job, record);
            RemoveSwapLeftovers(job);
            if (!DeleteFileUtf8(archive)) LogSystemError(static_cast<uint32_t>(errno));
            if (FILE* emptied = OpenFileUtf8(archive, "w"))
                fclose(emptied);
            else
                LogSystemError(static_cast<uint32_t>(errno));
            Log("Client installation succeeded.\n");
        } catch (const std::exception& e) {
            Log("ERROR: %s\n", e.what());
            if (!refused.Length) refused = FolderThatRunsNoPrograms(tools.UnstartedTool.c_str(), tools.StartError);
            if (refused.Length) {
                ShowNoProgramsFolder(0, refused);
            } else if (String full = FindFullDisk(job); full.Length) {
                // Looked at before the leftovers go: they hold what filled the disk.
                Log("ERROR: The disk that holds %s is full\n", full.CStr());
            }
            RemoveSwapLeftovers(job);
            return InstallFailedExitCode;
        }
    }
    GrantUsersFullAccess(String(GetExecutableDirectory()));
    return 0;
}

int CKorvanPellantApp::UninstallClient()
{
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

bool CKorvanPellantApp::InitInstance(int argc, char** argv)
{
    // A younger launcher may end this one at once: the run's kind is read from the
    // arguments before the handler is in place. The end signals are taken on a thread of
    // their own, started before any other (the window's libraries start theirs).
    EndsQuietlyOnTerminate = !NamesWindowlessMode(argc, argv);
    bool endSignalThread = Platform::StartEndSignalThread(OnEndSignal);
    int endSignalError = errno;
    // The display is checked once the log is open, so that a start ended during the check leaves
    // its lines; a message before that starts the window's toolkit sooner.
    auto startUi = [&] {
        if (UiBackend) return;
        UiBackend = StartWindowToolkit(argv[0], OnDisplayLost, true);
        if (!UiBackend)
            UiBackend = std::make_unique<Ui::ConsoleBackend>([](const std::string& line) { Log("%s", line.c_str()); });
    };
    InitTimer();
    InstallCrashHandler();
    ProcessArguments.assign(argv, argv + argc);
    LoggedCommandLineText = MaskedCommandLine(ProcessArguments);
    ParseCommandLineArgs(argc, argv);
    ParseProtocolUrlArguments();
    // Before anything uses the file name: a staged launcher is the launcher of its name.
    DetectStagedStart();
    Korvan::NetworkInit();
    // The deployment names the addresses that some texts carry.
    LoadDeployment();
    DetectLanguage();
    // Every file beside the launcher would otherwise be read from the working folder.
    if (!*GetExecutableDirectory()) {
        EndHandingOverLauncher();
        startUi();
        Ui::MessageBox(0, String::FromWide(GetLocalizedText(TextOwnFolderUnknown)).CStr(),
            String::FromWide(GetLocalizedText(TextStartError)).CStr(), Ui::MB_OK | Ui::MB_ICONERROR);
        ExitCode = IsInstallMode() ? InstallFailedExitCode : NoOwnFolderExitCode;
        return true;
    }
    // The crash message needs the texts, so the handler learns them now.
    InstallCrashHandler();
    // Nothing in the data folder is read before its check below.
    Environment = new class Environment(::Environment::ConfigRead::Later);
    // The install folder is the data folder too: a run that cannot keep its files there ends
    // here and says why.
    String folder, reason;
    if (!Environment->PrepareInstallFolder(folder, reason)) {
        EndHandingOverLauncher();
        startUi();
        String text;
        text.Format(String::FromWide(GetLocalizedText(TextDataFolderUnusable)).CStr(), ShownFolder(folder).c_str(),
            reason.CStr());
        Ui::MessageBox(
            0, text.CStr(), String::FromWide(GetLocalizedText(TextStartError)).CStr(), Ui::MB_OK | Ui::MB_ICONERROR);
        bool installMode = IsInstallMode();
        ExitCode = installMode ? InstallFailedExitCode : NoInstallFolderExitCode;
        return true;
    }
    Environment->ReadConfigFile();
    if (!HasCommandLineOption("nolog")) {
        CreateDirectoryRecursive(Environment->LogFolder.CStr(), 0, true);
        OpenLog(Environment->LogFile.CStr());
        // The run goes on without its log, but says so where it can be read.
        if (!::LogFile)
            fprintf(stderr, "The log %s cannot be written (%s); this run keeps no log.\n", Environment->LogFile.CStr(),
                SystemErrorText(errno).c_str());
    }
    // The data folder's check could not tell a sandbox's unmapped users from the user nobody.
    if (!Platform::UserNamespaceKnown())
        Log("WARNING: no /proc here: the data folder's check cannot see user namespaces, and a folder of the "
            "overflow user counts as another user's\n");
    if (!endSignalThread)
        Log("WARNING: no thread for the end signals (%s); the main thread takes them\n",
            SystemErrorText(endSignalError).c_str());
    // The settings were read before the log was open.
    Environment->LogUnreadableSettings();
    // The deployment was read before the log was open; say now if it was missing.
    if (!GetDeployment().Loaded)
        Log("WARNING: no deployment file beside the launcher (%s%s): default hosts, no keys or passwords\n",
            GetExecutableDirectory(), DeploymentFileName);
    startUi();
    // Every step's work runs on the pool's worker: without it the run could only wait.
    if (!InitTasks()) {
        EndHandingOverLauncher();
        String text;
        text.Format(String::FromWide(GetLocalizedText(TextNoThread)).CStr(), SystemErrorText(errno).c_str());
        Ui::MessageBox(
            0, text.CStr(), String::FromWide(GetLocalizedText(TextStartError)).CStr(), Ui::MB_OK | Ui::MB_ICONERROR);
        ExitCode = IsInstallMode() ? InstallFailedExitCode : NoThreadExitCode;
        return true;
    }
    DetectGraphicsHardware(Environment);
    bool showDialog = ProcessCommandLine();
    Log("Commandline: %s\n", LoggedCommandLineText.CStr());
    LogRefusedLinkKeys();
    if (!showDialog) return true;
    // The run works with the defaults; the user learns why the saved proxies are not used. A staged
    // launcher's run has shown it already, and its wait for the user would count against its
    // hand-over.
    if (Environment->SettingsUnreadable() && !RunsStaged()) {
        Ui::MessageBox(0, Environment->UnreadableSettingsText().CStr(),
            String::FromWide(GetLocalizedText(TextSettingsUnreadableCaption)).CStr(), Ui::MB_OK | Ui::MB_ICONWARNING);
    }
    Environment->UpdateProxyList();
    {
        CKorvanPellantDlg dialog(Environment);
        if (InstallFolderBusy) dialog.StartGate = [this] { return PollInstallFolder(); };
        if (RunsStaged()) {
            dialog.TakeOver = [this, &dialog] {
                switch (TakeOverFromStartingLauncher(*Environment)) {
                case TakeOverResult::TookOver: return true;
                case TakeOverResult::NameNotTaken: ShowUpdateError(&dialog); return true;
                case TakeOverResult::StartingLauncherStays: return false;
                }
                return false;
            };
        }
        dialog.DoModal();
    }
    Ui::SetMainWindow(0);
    return true;
}

int CKorvanPellantApp::ExitInstance()
{
    // A run quit during an unpacking goes at once: its tools end, and with them the task.
    if (!Platform::EndChildrenAtExit(ToolEndWait))
        Log("WARNING: a tool has not ended within %d ms\n", static_cast<int>(ToolEndWait.count()));
    ShutdownTasks();
    // No tool runs any more: the locks go.
    SetArchiveToolsLockDescriptor(-1);
    LauncherFolderLock.reset();
    InstallFolderLock.reset();
    delete Environment;
    Environment = nullptr;
    Korvan::NetworkShutdown();
    CloseLog();
    FreeLocalization();
    UiBackend.reset();
    return ExitCode;
}

int ShowCrashMessage(const char* caption, const char* text)
{
    // The display may have gone silent since: the message must not hold the crashed run.
    std::unique_ptr<Ui::Backend> backend = StartWindowToolkit(nullptr, nullptr, false);
    if (!backend) {
        fprintf(stderr, "%s\n%s\n", caption, text);
        return 0;
    }
    Ui::MessageBox(0, text, caption, Ui::MB_OK | Ui::MB_ICONERROR);
    return 0;
}
