#include "Pellant/SelfUpdate.h"

#include <cerrno>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/Thread.h"
#include "Pellant/Authenticode.h"
#include "Pellant/ClientUpdate.h"
#include "Pellant/Environment.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/PellantApp.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/ReleaseServer.h"
#include "Platform/Process.h"
#include "Platform/VersionInfo.h"

namespace {

const char* const UpdateHelperName = "NewAutoUpdateHelper.exe";

// True when the delete worked or there was nothing to delete.
bool DeleteIfPresent(const String& path)
{
    return DeleteFileUtf8(path) || errno == ENOENT;
}

// Gives the running launcher's file the second name old, so that the new file can then take
// the executable's name in one rename and the name is never without a launcher. A copy where
// the file system has no hard links.
bool KeepOldLauncher(const String& own, const String& old)
{
    if (link(own.CStr(), old.CStr()) == 0) return true;
    int error = errno;
    std::error_code failed;
    if (error != ENOENT &&
        std::filesystem::copy_file(own.CStr(), old.CStr(), std::filesystem::copy_options::overwrite_existing, failed)) {
        return true;
    }
    errno = error;
    return false;
}

// Drops a downloaded launcher that will not be used, with its entity tag.
void DiscardNewLauncher(const String& newPath)
{
    DeleteFileUtf8(newPath);
    DeleteFileUtf8(newPath + ".etag");
}

}  // namespace

String ReadLauncherVersion(const String& path)
{
    uint32_t ms = 0;
    uint32_t ls = 0;
    int error = 0;
    if (Platform::ReadFileVersion(path.CStr(), ms, ls, error) != Platform::FileVersionStatus::Ok)
        return String(NoVersionName);
    return FileVersionName(ms, ls);
}

bool MakeExecutable(const String& path)
{
    struct stat info { };
    if (stat(path.CStr(), &info) != 0) return false;
    return chmod(path.CStr(), (info.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) == 0;
}

std::vector<std::string> BuildRestartArguments(int processId)
{
    std::vector<std::string> arguments;
    for (const CommandLineOption& option : CommandLineOptions) {
        // A launcher that was itself started by an update names the process it ended: the new
        // one must end this process, and the first -processID is the one read.
        if (strcasecmp(option.Name, "processID") == 0) continue;
        arguments.push_back(std::string("-") + option.Name);
        if (option.Value) arguments.emplace_back(option.Value);
    }
    arguments.emplace_back("-processID");
    arguments.push_back(std::to_string(processId));
    return arguments;
}

String MaskedArguments(const std::vector<std::string>& arguments)
{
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

void InitAutoUpdateCheckEntry(CKorvanPellantDlg* dialog)
{
    dialog->InitAutoUpdateCheck();
}

void InitAutoUpdateCheckEntry2(CKorvanPellantDlg* dialog)
{
    dialog->InitAutoUpdateCheck();
}

void CKorvanPellantDlg::InitAutoUpdateCheck()
{
    SetStatus(StepLauncherCheck, GetLocalizedText(TextSearchingUpdates));
    Log("InitAutoUpdateCheck\n");
    if (!Environment->SelfUpdateAllowed) {
        Log("\tSkipping the self-update in this run: another launcher is at work beside this one\n");
        InitClientUpdateCheck();
        return;
    }
    StartVersionQuery(StepLauncherCheck, PellantFilePrefix, PellantFileSuffix, EmptyString, OnAutoUpdateCheckDone);
}

void OnAutoUpdateCheckDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    auto* query = static_cast<PellantDownloadTask*>(task);
    if (query->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Auto update check failed.\n");
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    dialog->InitAutoUpdate(NormalizeVersionName(query->ReadResponseText()));
}

void CKorvanPellantDlg::InitAutoUpdate(const String& newestVersion)
{
    Log("InitAutoUpdate\n");
    String current = Environment->GetPellantVersion();
    Log("\tCurrent Version=\"%s\"\n", current.CStr());
    Log("\tLatest Version=\"%s\"\n", newestVersion.CStr());
    if (!IsVersionOlder(current, newestVersion)) {
        Log("\tPellant is up to date\n");
        InitClientUpdateCheck();
        return;
    }
    SetStatus(StepLauncherDownload, GetLocalizedText(TextDownloadingUpdate));
    Log("\tStarting auto update from %s to %s.\n", current.CStr(), newestVersion.CStr());
    String newPath = Environment->OwnExePath + ".new";
    if (!DeleteIfPresent(newPath)) {
        // The download has no name to go to; the launcher that runs is still fit to go on.
        Log("\tFile %s couldn't be deleted\n", newPath.CStr());
        Log("\tSkipping the self-update in this run\n");
        InitClientUpdateCheck();
        return;
    }
    StartDownloadStep(StepLauncherDownload, {{GetPellantDownloadUrl(), newPath}}, OnPellantDownloadDone);
}

void OnPellantDownloadDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    class Environment* env = dialog->Environment;
    if (static_cast<PellantDownloadTask*>(task)->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Download of new pellant failed\n");
        DiscardNewLauncher(env->OwnExePath + ".new");
        if (!QuitIfDiskFull(dialog, static_cast<PellantDownloadTask*>(task))) ShowUpdateErrorAndQuit(dialog);
        return;
    }
    String oldPath = env->OwnExePath + ".old";
    String newPath = env->OwnExePath + ".new";
    // Only a launcher from our own signer takes the executable's place.
    if (!VerifyFileSignature(newPath, env->CertificateSerial, env->CertificateSubject) || !MakeExecutable(newPath)) {
        Log("ERROR: The downloaded launcher %s failed its signature check\n", newPath.CStr());
        DiscardNewLauncher(newPath);
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    // A stale or mislabelled download would start the same update again after the restart.
    String current = env->GetPellantVersion();
    String downloaded = ReadLauncherVersion(newPath);
    if (!IsVersionOlder(current, downloaded)) {
        Log("ERROR: The downloaded launcher %s has the version %s, which is not newer than this launcher's %s\n",
            newPath.CStr(), downloaded.CStr(), current.CStr());
        DiscardNewLauncher(newPath);
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    // A file under the old name that this user cannot remove (another user's, in a shared
    // folder) only costs the copy of the old launcher: the swap is one rename either way.
    bool keepOld = DeleteIfPresent(oldPath);
    if (!keepOld) {
        Log("\tFile %s couldn't be deleted\n", oldPath.CStr());
        Log("\tReplacing '%s' without keeping the current file\n", env->OwnExePath.CStr());
    } else {
        Log("\tKeeping current file '%s' as '%s'\n", env->OwnExePath.CStr(), oldPath.CStr());
    }
    if (!keepOld || KeepOldLauncher(env->OwnExePath, oldPath)) {
        // One rename: the executable's name holds the old launcher until it holds the new one.
        if (!MoveFileUtf8(newPath.CStr(), env->OwnExePath.CStr())) {
            Log("\tFile %s couldn't be renamed\n", newPath.CStr());
            LogSystemError(static_cast<uint32_t>(errno));
            if (keepOld) DeleteFileUtf8(oldPath);
            DiscardNewLauncher(newPath);
            ShowUpdateErrorAndQuit(dialog);
            return;
        }
        DeleteFileUtf8(newPath + ".etag");
        Log("\tRenaming succeeded. File path of the new version is now %s\n", env->OwnExePath.CStr());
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
    dialog->StartDownloadStep(StepLauncherDownload, {{GetUpdateHelperUrl(), env->InstallFolder + UpdateHelperName}},
        OnUpdateHelperDownloadDone);
}

void OnUpdateHelperDownloadDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    class Environment* env = dialog->Environment;
    if (static_cast<PellantDownloadTask*>(task)->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Download of new update helper failed.\n");
        if (!QuitIfDiskFull(dialog, static_cast<PellantDownloadTask*>(task))) ShowUpdateErrorAndQuit(dialog);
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
    if (!Platform::Process::Start(
            {path.CStr(), "-processID", std::to_string(pid), "-exeToStart", env->OwnExePath.CStr()}, options)) {
        Log("Failed to start the Autoupdate Helper tool\n.");
        ShowUpdateErrorAndQuit(dialog);
    }
}
