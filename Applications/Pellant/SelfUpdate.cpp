#include "SelfUpdate.h"

#include <cerrno>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Authenticode.h"
#include "CommandLine.h"
#include "Environment.h"
#include "FileSystem.h"
#include "KorvanPellantDlg.h"
#include "LocalizedTexts.h"
#include "Log.h"
#include "PellantApp.h"
#include "PellantDownloadTask.h"
#include "Platform/Process.h"
#include "ReleaseServer.h"
#include "Thread.h"

namespace {

const char* const UpdateHelperName = "NewAutoUpdateHelper.exe";

// True when the delete worked or there was nothing to delete.
bool DeleteIfPresent(const String& path) {
    return DeleteFileUtf8(path) || errno == ENOENT;
}

PellantDownloadTask* NewDownloadTask(CKorvanPellantDlg* dialog, int step, bool allowCdn) {
    return new PellantDownloadTask(&dialog->Environment->WorkingHttpsProxy, OnHttpStatus, dialog, step, allowCdn);
}

}  // namespace

bool MakeExecutable(const String& path) {
    struct stat info{};
    if (stat(path.CStr(), &info) != 0) return false;
    return chmod(path.CStr(), (info.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) == 0;
}

std::vector<std::string> BuildRestartArguments(int processId) {
    std::vector<std::string> arguments;
    for (const CommandLineOption& option : CommandLineOptions) {
        arguments.push_back(std::string("-") + option.Name);
        if (option.Value) arguments.emplace_back(option.Value);
    }
    arguments.emplace_back("-processID");
    arguments.push_back(std::to_string(processId));
    return arguments;
}

String MaskedArguments(const std::vector<std::string>& arguments) {
    String text;
    bool maskNext = false;
    for (const std::string& argument : arguments) {
        bool isSwitch = argument.size() > 1 && argument[0] == '-';
        if (text.Length > 0) text += ' ';
        text += maskNext && !isSwitch ? "***" : argument.c_str();
        maskNext = isSwitch && IsSecretOption(argument.c_str() + 1);
    }
    return text;
}

void InitAutoUpdateCheckEntry(CKorvanPellantDlg* dialog) {
    dialog->InitAutoUpdateCheck();
}

void InitAutoUpdateCheckEntry2(CKorvanPellantDlg* dialog) {
    dialog->InitAutoUpdateCheck();
}

void CKorvanPellantDlg::InitAutoUpdateCheck() {
    SetStatus(3, GetLocalizedText(16));
    Log("InitAutoUpdateCheck\n");
    PellantDownloadTask* task = NewDownloadTask(this, 3, false);
    AddVersionQuery(*task, PellantFilePrefix, PellantFileSuffix, EmptyString);
    StartStepTask(task, OnAutoUpdateCheckDone);
}

void OnAutoUpdateCheckDone(Korvan::Task* task, void* user) {
    auto* dialog = static_cast<CKorvanPellantDlg*>(user);
    if (!dialog || !dialog->AcceptCompletion(task)) return;
    auto* query = static_cast<PellantDownloadTask*>(task);
    if (query->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Auto update check failed.\n");
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    dialog->InitAutoUpdate(NormalizeVersionName(query->ReadResponseText()));
}

void CKorvanPellantDlg::InitAutoUpdate(const String& newestVersion) {
    Log("InitAutoUpdate\n");
    String current = Environment->GetPellantVersion();
    Log("\tCurrent Version=\"%s\"\n", current.CStr());
    Log("\tLatest Version=\"%s\"\n", newestVersion.CStr());
    if (!IsVersionOlder(current, newestVersion)) {
        Log("\tPellant is up to date\n");
        InitClientUpdateCheck();
        return;
    }
    SetStatus(4, GetLocalizedText(17));
    Log("\tStarting auto update from %s to %s.\n", current.CStr(), newestVersion.CStr());
    String newPath = Environment->OwnExePath + ".new";
    if (!DeleteIfPresent(newPath)) {
        Log("\tFile %s couldn't be deleted\n", newPath.CStr());
        ShowUpdateErrorAndQuit(this);
        return;
    }
    PellantDownloadTask* task = NewDownloadTask(this, 4, true);
    String url = GetPellantDownloadUrl();
    task->AddDownload(url.CStr(), newPath.CStr());
    Log("Enqueued download of %s to %s\n", url.CStr(), newPath.CStr());
    StartStepTask(task, OnPellantDownloadDone);
}

void OnPellantDownloadDone(Korvan::Task* task, void* user) {
    auto* dialog = static_cast<CKorvanPellantDlg*>(user);
    if (!dialog || !dialog->AcceptCompletion(task)) return;
    class Environment* env = dialog->Environment;
    if (static_cast<PellantDownloadTask*>(task)->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Download of new pellant failed\n");
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    String oldPath = env->OwnExePath + ".old";
    String newPath = env->OwnExePath + ".new";
    // Only a launcher from our own signer takes the executable's place.
    if (!VerifyFileSignature(newPath, env->CertificateSerial, env->CertificateSubject) || !MakeExecutable(newPath)) {
        Log("ERROR: The downloaded launcher %s failed its signature check\n", newPath.CStr());
        DeleteFileUtf8(newPath);
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    if (!DeleteIfPresent(oldPath)) {
        Log("\tFile %s couldn't be deleted\n", oldPath.CStr());
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    Log("\tRenaming current file from '%s' to '%s'\n", env->OwnExePath.CStr(), oldPath.CStr());
    if (MoveFileUtf8(env->OwnExePath.CStr(), oldPath.CStr())) {
        Log("\tRenaming succeeded. File path of this instance is now %s\n", oldPath.CStr());
        SleepMilliseconds(500);
        if (!MoveFileUtf8(newPath.CStr(), env->OwnExePath.CStr())) {
            Log("\tFile %s couldn't be renamed\n", newPath.CStr());
            // The executable's own name must not be left empty.
            MoveFileUtf8(oldPath.CStr(), env->OwnExePath.CStr());
            ShowUpdateErrorAndQuit(dialog);
            return;
        }
        Log("\tRenaming succeeded. File path of the new version is now %s\n", env->OwnExePath.CStr());
        SleepMilliseconds(250);
        std::vector<std::string> argv = BuildRestartArguments(static_cast<int>(getpid()));
        Log("Trying to start the updated pellant: %s %s\n", env->OwnExePath.CStr(), MaskedArguments(argv).CStr());
        CloseLog();
        argv.insert(argv.begin(), env->OwnExePath.CStr());
        if (!Platform::Process::Start(argv)) {
            Log("Failed to start the updated pellant\n.");
            ShowUpdateErrorAndQuit(dialog);
        }
        // The new instance ends this one.
        return;
    }
    Log("\tRenaming failed. File path of this instance is still %s\n", env->OwnExePath.CStr());
    LogSystemError(static_cast<uint32_t>(errno));
    if (HasCommandLineOption("processID")) {
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    PellantDownloadTask* helper = NewDownloadTask(dialog, 4, true);
    String url = GetUpdateHelperUrl();
    String path = env->InstallFolder + UpdateHelperName;
    helper->AddDownload(url.CStr(), path.CStr());
    Log("Enqueued download of %s to %s\n", url.CStr(), path.CStr());
    dialog->StartStepTask(helper, OnUpdateHelperDownloadDone);
}

void OnUpdateHelperDownloadDone(Korvan::Task* task, void* user) {
    auto* dialog = static_cast<CKorvanPellantDlg*>(user);
    if (!dialog || !dialog->AcceptCompletion(task)) return;
    class Environment* env = dialog->Environment;
    if (static_cast<PellantDownloadTask*>(task)->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Download of new update helper failed.\n");
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    String path = env->InstallFolder + UpdateHelperName;
    if (!VerifyFileSignature(path, env->CertificateSerial, env->CertificateSubject) || !MakeExecutable(path)) {
        Log("ERROR: The downloaded update helper %s failed its signature check\n", path.CStr());
        DeleteFileUtf8(path);
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    int pid = static_cast<int>(getpid());
    String parameters(" -%s %d -%s \"%s\"", "processID", pid, "exeToStart", env->OwnExePath.CStr());
    Log("Trying to start Autoupdate helper: %s\n", parameters.CStr());
    CloseLog();
    Platform::SpawnOptions options;
    options.Folder = env->InstallFolder.CStr();
    if (!Platform::Process::Start({path.CStr(), "-processID", std::to_string(pid), "-exeToStart",
                                   env->OwnExePath.CStr()},
                                  options)) {
        Log("Failed to start the Autoupdate Helper tool\n.");
        ShowUpdateErrorAndQuit(dialog);
    }
}
