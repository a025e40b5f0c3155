#pragma once
// The launcher's self-update: the version query, the download of the newest
// launcher beside the executable, its checks, the swap of the executable's
// file (a second name for the running file, then one rename of the new file
// over the executable's name) and the start of the new launcher (or of the
// update helper when the running file cannot be kept), which this launcher
// watches until it takes over, putting its own file back when it does not.
// A launcher that this user cannot replace skips the update, and one whose
// update fails on this machine's side starts the client after the update
// error. UI thread only:
// the members of CKorvanPellantDlg (InitAutoUpdateCheck, InitAutoUpdate) and
// the completions below.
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
// ended or NewLauncherTakeOverWait has passed. The new launcher takes over by ending this
// process, so the step's completion runs only when it did not: the completion
// (OnNewLauncherWatchDone) puts this launcher's file back in place and goes on with the
// client.
class NewLauncherWatch : public Korvan::Task {
public:
    // kept: the running launcher's second name, empty when none could be kept.
    NewLauncherWatch(std::unique_ptr<Platform::Process> launcher, const String& kept);
    ~NewLauncherWatch() override;
    void Run() override;
    void OnFinished() override;
    bool Cancel(bool wait) override;

    std::unique_ptr<Platform::Process> Launcher;
    String Kept;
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

// The version compiled into the launcher executable at path, "0.0.0.0" when
// it has none that can be read. Any thread.
String ReadLauncherVersion(const String& path);
