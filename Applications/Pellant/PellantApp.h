#pragma once
// The application object: brings the system up in a fixed order, runs an
// install mode or the main dialog, and takes the system down again. UI thread
// (the process's main thread) only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Ui.h"

#include "Base/String.h"

class Environment;

// Exit code of a failed install mode. A Linux exit status keeps its low 8 bits.
inline constexpr int InstallFailedExitCode = 1603;

// Options whose values never reach a log line: "pw" and every name that
// contains "password", in any letter case.
bool IsSecretOption(const char* name);

// Options that a protocol link may add; everything else it carries is dropped.
bool IsProtocolLinkOptionAllowed(const char* key);

// The scheme word that opens a protocol link, compared without letter case.
inline constexpr const char* ProtocolLinkScheme = "kvtavrin";
// How many refused link keys the log names before it only counts them.
inline constexpr int LoggedRefusedLinkKeys = 20;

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
    int InstallClientFromSource();
    int UninstallClient();

private:
    // The UI layer stands where the graphics, rich edit, common-control and
    // shell starts stood; without a display the console back end answers.
    std::unique_ptr<Ui::Backend> UiBackend;
};

// The argument vector as main received it, the program first. The options and
// the protocol link are read from it element by element.
extern std::vector<std::string> ProcessArguments;
// The same, fit for the log: each element in double quotes with '"', '\\' and
// control characters escaped, values of options that carry secrets masked.
extern String LoggedCommandLineText;
String MaskedCommandLine(const std::vector<std::string>& arguments);

// Adds the allowed keys of the protocol link in ProcessArguments as options.
void ParseProtocolUrlArguments();
// One log line naming the link keys that ParseProtocolUrlArguments dropped
// (the first LoggedRefusedLinkKeys, then a count); nothing when none was.
void LogRefusedLinkKeys();
void DetectLanguage();
// The language from a locale name such as "de_DE.UTF-8": 1 English, 2 German.
int LanguageFromLocale(const char* locale);
void InstallCrashHandler();

uint32_t FindLegacyProcess();
void TerminateOldProcess(uint32_t id);
void DeleteFileWithRetries(const String& path);
bool GrantUsersFullAccess(const String& folder);

// Command-line flag with which the crash handler starts the launcher again to
// show its message box; followed by the caption and the text.
inline constexpr const char* CrashMessageFlag = "--crash-message";
int ShowCrashMessage(const char* caption, const char* text);

// Path of the crash report, empty when the desktop folder is unknown.
extern String CrashDumpPath;
