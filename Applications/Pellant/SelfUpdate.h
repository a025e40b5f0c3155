#pragma once
// The launcher's self-update: the version query, the download of the newest launcher beside
// the executable (its staged file, StagedLauncher.h), its checks and its start from there
// (or the update helper's when the launcher's file is gone), with this run's locks. The running
// launcher's file keeps the launcher's name: this launcher watches the new one until that one
// takes over by ending it, and goes on with the client when it does not. A launcher release
// that failed here is recorded (LauncherReleaseRecord.h) and not fetched again while it is
// offered. A launcher that this user cannot replace skips the update, and one whose update
// fails on this machine's side starts the client after the update error. UI thread only: the
// members of CKorvanPellantDlg (InitAutoUpdateCheck, InitAutoUpdate) and the completions below.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Base/String.h"
#include "Base/Task.h"
#include "Platform/Process.h"

class CKorvanPellantDlg;

namespace Korvan {
class Task;
}

// Both only call dialog->InitAutoUpdateCheck().
void InitAutoUpdateCheckEntry(CKorvanPellantDlg* dialog);
void InitAutoUpdateCheckEntry2(CKorvanPellantDlg* dialog);

void OnAutoUpdateCheckDone(Korvan::Task* task, void* dialog);
void OnPellantDownloadDone(Korvan::Task* task, void* dialog);
void OnUpdateHelperDownloadDone(Korvan::Task* task, void* dialog);

// How long a launcher that handed over waits for the new one to take over (to end it).
inline constexpr std::chrono::seconds NewLauncherTakeOverWait {60};
// How long it waits for a new launcher it ends after that wait to be gone.
inline constexpr std::chrono::milliseconds NewLauncherEndWait {5000};

// The step after the new launcher was started: waits on the worker until that launcher has
// ended or NewLauncherTakeOverWait has passed, and ends it (with what it started) in the latter
// case and when the run is quit meanwhile, its staged file deleted then. The new launcher takes
// over by ending this process, so the step's completion (OnNewLauncherWatchDone) runs only when
// it did not: it deletes the staged file, records the failure and goes on with the client.
class NewLauncherWatch : public Korvan::Task {
public:
    // staged: the file the new launcher runs from.
    NewLauncherWatch(std::unique_ptr<Platform::Process> launcher, const String& staged);
    ~NewLauncherWatch() override;
    void Run() override;
    void OnFinished() override;
    bool Cancel(bool wait) override;

    std::unique_ptr<Platform::Process> Launcher;
    String Staged;
    // Written by the worker before Run returns.
    bool Ended = false;

private:
    static constexpr std::chrono::milliseconds WatchPoll {200};
    std::atomic<bool> Cancelled {false};
};
void OnNewLauncherWatchDone(Korvan::Task* task, void* dialog);

// Every option of this run as -name [value] arguments, but a -processID that
// this run was given, then -processID and the process id: the new launcher's
// arguments.
std::vector<std::string> BuildRestartArguments(int processId);
// The same for the log, values of secret options masked.
String MaskedArguments(const std::vector<std::string>& arguments);

// Gives the new launcher at newPath the owner and group of the launcher at own, as far as this
// user may, and its mode whatever the umask, readable by all who may run it. False when the mode
// could not be set (errno says why).
bool TakeOverLauncherMode(const String& newPath, const String& own);

// The version compiled into the launcher executable at path, "0.0.0.0" when
// it has none that can be read. Any thread.
String ReadLauncherVersion(const String& path);
