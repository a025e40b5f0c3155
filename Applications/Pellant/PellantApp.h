#pragma once
// The application object: brings the system up in a fixed order, runs an
// install mode or the main dialog, and takes the system down again. UI thread
// (the process's main thread) only.
#include <cstdint>
#include <memory>

#include "Platform/Ui.h"

#include "String.h"

class Environment;

// Exit code of a failed install mode. A Linux exit status keeps its low 8 bits.
inline constexpr int InstallFailedExitCode = 1603;

// Options whose values never reach a log line: "pw" and every name that
// contains "password", in any letter case.
bool IsSecretOption(const char* name);

// Options that a protocol link may add; everything else it carries is dropped.
bool IsProtocolLinkOptionAllowed(const char* key);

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

// The process command line as one text: every argument in double quotes.
extern String ProcessCommandLineText;
// The same, fit for the log: values of options that carry secrets are masked.
extern String LoggedCommandLineText;

void ParseProtocolUrlArguments();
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
