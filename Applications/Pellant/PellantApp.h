#pragma once
// The application object: brings the system up in a fixed order, runs an
// install mode or the main dialog, and takes the system down again. UI thread
// (the process's main thread) only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileLock.h"
#include "Platform/ProcessList.h"
#include "Platform/Ui.h"

#include "Base/String.h"
#include "Pellant/WorkflowSteps.h"

class Environment;

// Exit code of a failed install mode. A Linux exit status keeps its low 8 bits.
inline constexpr int InstallFailedExitCode = 1603;
// Exit code of a run through the window that has no usable install folder (sysexits'
// "cannot create"); the install modes end with InstallFailedExitCode then.
inline constexpr int NoInstallFolderExitCode = 73;
// Exit code of a run that cannot tell the folder it was started from (sysexits' "system file
// missing": /proc, mostly); the install modes end with InstallFailedExitCode then.
inline constexpr int NoOwnFolderExitCode = 72;
// Exit code of a run through the window that cannot start the thread its work runs on
// (sysexits' "system error"); the install modes end with InstallFailedExitCode then.
inline constexpr int NoThreadExitCode = 71;
// The longest folder a message names whole; a longer one is cut and ends in "...".
inline constexpr size_t ShownFolderLength = 256;

// The folder as a message shows it: whole up to ShownFolderLength bytes, else cut
// between characters and ended with "...".
std::string ShownFolder(const String& folder);

// Options whose values never reach a log line: "pw" and every name that
// contains "password", in any letter case.
bool IsSecretOption(const char* name);

// Options that a protocol link may add; everything else it carries is dropped.
bool IsProtocolLinkOptionAllowed(const char* key);

// The scheme word that opens a protocol link, compared without letter case.
inline constexpr const char* ProtocolLinkScheme = "kvtavrin";
// How many refused link keys the log names before it only counts them.
inline constexpr int LoggedRefusedLinkKeys = 20;

// How long a start gives a launcher it found, only just started itself, to set up its
// quiet end before it is ended, and how often it looks.
inline constexpr std::chrono::milliseconds OldProcessReadyWait {2000};
inline constexpr std::chrono::milliseconds OldProcessReadyPoll {10};
// Ending an older launcher is tried this often, this far apart.
inline constexpr int TerminateAttempts = 5;
inline constexpr std::chrono::milliseconds TerminateRetryPause {500};
// Deleting an update file that an ending launcher may still hold is tried this often, this
// far apart.
inline constexpr int DeleteAttempts = 5;
inline constexpr std::chrono::milliseconds DeleteRetryPause {500};
// How long a start waits for the launchers it ended to be gone before it touches a file.
inline constexpr std::chrono::milliseconds OldProcessEndWait {5000};
// How long it waits for one that it had to kill after that.
inline constexpr std::chrono::milliseconds OldProcessKillWait {5000};
// How long a start waits for the install folder's lock: a launcher being ended, or the
// tools of a killed one, may still be writing there. The main window shows the wait.
inline constexpr std::chrono::seconds InstallFolderLockWait {30};
// How long the start waits for the display and the session bus to answer before it counts
// them as gone: one round trip, also over a slow ssh -X link.
inline constexpr std::chrono::seconds PeerAnswerWait {5};
// How long a launcher that ends waits for the tools it ends (7-Zip, xdelta3) to be gone.
inline constexpr std::chrono::milliseconds ToolEndWait {3000};
// The lock of the install folder, inside it; held by a launcher for its whole run.
inline constexpr const char* InstallFolderLockName = "launcher.lock";
// The lock of the launcher's folder is the executable's path with this suffix; only its
// holder removes the self-update's files and updates the launcher.
inline constexpr const char* LauncherFolderLockSuffix = ".lock";

class CKorvanPellantApp {
public:
    class Environment* Environment = nullptr;
    int ExitCode = 0;

    CKorvanPellantApp();
    ~CKorvanPellantApp();

    // argv as main received it.
    bool InitInstance(int argc, char** argv);
    int ExitInstance();

    bool ProcessCommandLine();
    // A start that ends before it took over first ends the launcher that handed over to it
    // (-processID), so that this run's message is its last word and none waits for it.
    void EndHandingOverLauncher();
    int InstallClientFromSource();
    int UninstallClient();

    // The main dialog's start while another launcher holds the install folder: Waiting until
    // it lets go, then Ready (the folder settled under its lock), or GaveUp once
    // InstallFolderLockWait has passed. UI thread.
    StartGateState PollInstallFolder();

private:
    enum class LockResult { Taken, Busy, WithoutLock };
    // Busy only while another launcher (or a tool one left running) holds the lock; a lock
    // that cannot be had for any other reason is logged and the run goes on without it.
    LockResult TryInstallFolderLock(std::chrono::milliseconds wait);
    // A staged launcher holds on the install folder's lock that the launcher which started it
    // handed on; false when it has none from there.
    bool AdoptHandedInstallFolderLock();
    // Under the install folder's lock: the launcher folder's lock and what an interrupted
    // run left in the install folder.
    void SettleInstallFolder();
    // Without the lock another launcher is at work beside this one: its files stay and
    // the self-update is left to it (Environment::SelfUpdateAllowed). Where the file system
    // cannot lock at all, the run goes on as without locks: it updates and tidies up.
    void TakeLauncherFolderLock();

    // The install folder was busy at the start: the dialog waits for it until this time.
    bool InstallFolderBusy = false;
    std::chrono::steady_clock::time_point InstallFolderDeadline;

    // The UI layer stands where the graphics, rich edit, common-control and
    // shell starts stood; without a display the console back end answers.
    std::unique_ptr<Ui::Backend> UiBackend;
    // Held from ProcessCommandLine to ExitInstance.
    std::unique_ptr<Platform::FileLock> InstallFolderLock;
    std::unique_ptr<Platform::FileLock> LauncherFolderLock;
};

// The argument vector as main received it, the program first. The options and
// the protocol link are read from it element by element.
extern std::vector<std::string> ProcessArguments;
// The same, fit for the log: each element in double quotes with '"', '\\' and
// control characters escaped, values of options that carry secrets masked.
extern String LoggedCommandLineText;
String MaskedCommandLine(const std::vector<std::string>& arguments);
// One element for the log: in double quotes, with '"', '\\' and control characters escaped.
String LoggedElement(const std::string& element);

// Adds the allowed keys of the protocol link in ProcessArguments as options.
void ParseProtocolUrlArguments();
// One log line naming the link keys that ParseProtocolUrlArguments dropped
// (the first LoggedRefusedLinkKeys, then a count); nothing when none was.
void LogRefusedLinkKeys();
void DetectLanguage();
// The language from a locale name such as "de_DE.UTF-8": 1 English, 2 German.
int LanguageFromLocale(const char* locale);
void InstallCrashHandler();

// A launcher to end, and when it started (clock ticks after boot) where that is known.
struct LegacyProcess {
    uint32_t Id = 0;
    std::optional<uint64_t> StartTime;
};

// The other running launchers of this user and file name that started before this one, and
// those that run from the staged file of one (a new launcher that has not taken over), the
// youngest first. Every process of the machine is looked at.
std::vector<LegacyProcess> FindLegacyProcesses();
// When process id started, if it is a launcher of this user and file name that started
// before this one; nothing otherwise (also for this process itself).
std::optional<uint64_t> OlderLauncherStart(uint32_t id);
// Sends the process the end signal: only one of this user's, and only the one that started
// at startTime when that is given. The held process once the signal went out, else null.
std::unique_ptr<Platform::ProcessRef> TerminateOldProcess(
    uint32_t id, std::optional<uint64_t> startTime = std::nullopt);
// An older launcher that was sent the end signal, held.
struct HeldProcess {
    uint32_t Id = 0;
    std::optional<uint64_t> StartTime;
    std::unique_ptr<Platform::ProcessRef> Ref;
};
// Waits up to OldProcessEndWait in all for the ended processes to be gone. One that is still
// there is continued and killed with its tools (Platform::ToolProcessesOf, installLock the
// install folder's lock that earlier launchers handed their tools), never with anything else
// it started: a client, what its log opener started, this launcher.
void WaitForOldProcesses(const std::vector<HeldProcess>& processes, const String& installLock);
// The older launchers this start ends: the one that -processID names, when it passes the
// checks of OlderLauncherStart; without -processID those of FindLegacyProcesses when
// searchByName, else none.
std::vector<LegacyProcess> FindOlderLaunchers(bool searchByName);
// Sends each the end signal (TerminateOldProcess) and waits for them (WaitForOldProcesses).
void EndOlderLaunchers(const std::vector<LegacyProcess>& older, const String& installLock);
// Deletes what a self-update leaves beside the launcher at own: its files under other names.
void DeleteSelfUpdateLeftovers(const String& own);
// Deletes the file, trying again 500 ms later up to 5 times where the failure may pass.
void DeleteFileWithRetries(const String& path);
bool GrantUsersFullAccess(const String& folder);

// Command-line flag with which the crash handler starts the launcher again to
// show its message box; followed by the caption and the text.
inline constexpr const char* CrashMessageFlag = "--crash-message";
// The program, the flag, the caption and the text.
inline constexpr int CrashMessageArgumentCount = 4;
int ShowCrashMessage(const char* caption, const char* text);

// Path of the crash report, empty when the desktop folder is unknown.
extern String CrashDumpPath;
