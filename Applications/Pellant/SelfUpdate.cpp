#include "Pellant/SelfUpdate.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/Thread.h"
#include "Pellant/Authenticode.h"
#include "Pellant/Environment.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LauncherReleaseRecord.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/PellantApp.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/StagedLauncher.h"
#include "Pellant/UpdateFiles.h"
#include "Platform/Descriptor.h"
#include "Platform/OwnExecutable.h"
#include "Platform/Process.h"
#include "Platform/ProcessTree.h"
#include "Platform/ProgramFormat.h"
#include "Platform/Ui.h"
#include "Platform/VersionInfo.h"

namespace {

// A self-update that failed on this machine's side leaves the running launcher whole: the
// user hears why, and the client check goes on.
void ShowLocalUpdateFailureAndGoOn(CKorvanPellantDlg* dialog, const PellantDownloadTask* download)
{
    if (!StoppedOnFullDisk(download)) {
        ShowUpdateErrorAndGoOn(dialog);
        return;
    }
    ShowDiskFull(dialog, FailedTransferFolder(download));
    dialog->InitClientUpdateCheck();
}

const char* const UpdateHelperName = "NewAutoUpdateHelper.exe";

// The mode of a new launcher that has no old file to take its mode from.
constexpr mode_t NewLauncherMode = 0755;
// The files a self-update adds beside the launcher: the new launcher and its entity tag.
constexpr fsfilcnt_t NewLauncherFiles = 2;

// Why this user cannot put a new launcher in the place of own; empty when it can. A launcher
// that cannot replace itself leaves its update to one that can, and goes on with the client.
std::string ReplaceProblem(const String& own)
{
    std::string path = own.CStr();
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // A read-only file system and missing rights alike: the new file could not be made.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "the folder " + folder + " is not writable (" + SystemErrorText(errno) + ")";
    struct stat dir { };
    if (stat(folder.c_str(), &dir) != 0)
        return "the folder " + folder + " cannot be examined (" + SystemErrorText(errno) + ")";
    struct stat file { };
    // Nothing under the name yet: nothing to keep, and any size will do.
    if (stat(path.c_str(), &file) != 0) return std::string();
    uid_t user = geteuid();
    // In a sticky folder only the owners of the file and of the folder may rename over the file.
    if ((dir.st_mode & S_ISVTX) && user != 0 && file.st_uid != user && dir.st_uid != user)
        return "the folder " + folder + " has the sticky bit and the launcher belongs to another user";
    struct statvfs room { };
    if (statvfs(folder.c_str(), &room) != 0) return std::string();
    // Root may also use the blocks and file entries kept back for it.
    unsigned long long freeBytes =
        static_cast<unsigned long long>(user == 0 ? room.f_bfree : room.f_bavail) * room.f_frsize;
    unsigned long long needed = static_cast<unsigned long long>(file.st_size);
    if (freeBytes < needed)
        return "the folder " + folder + " has " + std::to_string(freeBytes) + " bytes free, the new launcher needs " +
            std::to_string(needed);
    // A file system that counts no file entries reports none at all.
    if (room.f_files != 0 && (user == 0 ? room.f_ffree : room.f_favail) < NewLauncherFiles)
        return "the file system of " + folder + " has no room for another file";
    return std::string();
}

// Logs why the self-update is skipped when this user cannot replace own; false when it can.
bool SkipUnreplaceableLauncher(const String& own)
{
    std::string problem = ReplaceProblem(own);
    if (problem.empty()) return false;
    Log("\tSkipping the self-update in this run: this user cannot replace %s: %s\n", own.CStr(), problem.c_str());
    return true;
}

// True when the delete worked or there was nothing to delete.
bool DeleteIfPresent(const String& path)
{
    return DeleteFileUtf8(path) || errno == ENOENT;
}

// Drops a downloaded launcher that will not be used, with its entity tag.
void DiscardNewLauncher(const String& newPath)
{
    DeleteFileUtf8(newPath);
    DeleteFileUtf8(newPath + ".etag");
}

// A launcher release that failed on this machine is not fetched again while the server offers
// it: later starts say so and go on with the client.
void RecordLauncherFailure(const CKorvanPellantDlg* dialog, const String& reason)
{
    LauncherReleaseRecord record;
    record.Release = dialog->OfferedLauncher;
    record.Failed = true;
    record.Reason = reason;
    if (!SaveLauncherReleaseRecord(dialog->Environment->InstallFolder, record))
        Log("WARNING: The failure of the launcher %s couldn't be recorded: %s\n", record.Release.CStr(),
            SystemErrorText(errno).c_str());
}

// A start of the new launcher counts until it takes over or is seen to fail: starts that nobody
// saw end (a kill of this launcher while it watches, a power cut) hold the release back after a
// few.
void RecordLauncherStart(const CKorvanPellantDlg* dialog)
{
    const String& folder = dialog->Environment->InstallFolder;
    LauncherReleaseRecord record = LoadLauncherReleaseRecord(folder);
    if (strcmp(record.Release.CStr(), dialog->OfferedLauncher.CStr()) != 0) record = LauncherReleaseRecord();
    record.Release = dialog->OfferedLauncher;
    record.Failed = false;
    record.Reason = String();
    ++record.Starts;
    record.LastStart = static_cast<int64_t>(time(nullptr));
    if (!SaveLauncherReleaseRecord(folder, record))
        Log("WARNING: The start of the launcher %s couldn't be recorded: %s\n", record.Release.CStr(),
            SystemErrorText(errno).c_str());
}

}  // namespace

// The new launcher serves whoever ran the old one: it takes the old file's owner and group as far
// as this user may give them, and its mode whatever this process's umask, with read access for
// everyone who may run it (a launcher reads its own version and signature). False when the
// mode could not be set (errno says why).
bool TakeOverLauncherMode(const String& newPath, const String& own)
{
    Platform::Descriptor fd(open(newPath.CStr(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return false;
    mode_t mode = NewLauncherMode;
    struct stat old { };
    if (stat(own.CStr(), &old) == 0) {
        // Only root may give the file to another user, and only a member of a group that group.
        if (fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
            if (old.st_uid != geteuid())
                Log("\tThe new launcher belongs to this user, not to the old one's owner (user id %u)\n",
                    static_cast<unsigned>(old.st_uid));
            if (fchown(fd.Get(), static_cast<uid_t>(-1), old.st_gid) != 0)
                Log("\tThe new launcher keeps this user's group, not the old one's (group id %u): %s\n",
                    static_cast<unsigned>(old.st_gid), SystemErrorText(errno).c_str());
        }
        mode = old.st_mode & 0777;
    }
    mode |= (mode & 0111) << 2;
    return fchmod(fd.Get(), mode) == 0;
}

String ReadLauncherVersion(const String& path)
{
    uint32_t ms = 0;
    uint32_t ls = 0;
    int error = 0;
    if (Platform::ReadFileVersion(path.CStr(), ms, ls, error) != Platform::FileVersionStatus::Ok)
        return String(NoVersionName);
    return FileVersionName(ms, ls);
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
    if (!Platform::ProcAvailable()) {
        // The updated launcher could not tell this one from any other process and end it.
        Log("\tSkipping the self-update in this run: no /proc here\n");
        InitClientUpdateCheck();
        return;
    }
    if (!Environment->SelfUpdateAllowed) {
        // Without the folder's lock: a folder that takes no lock file says why better than the lock.
        if (!SkipUnreplaceableLauncher(Environment->OwnExePath))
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
    if (SkipUnreplaceableLauncher(Environment->OwnExePath)) {
        InitClientUpdateCheck();
        return;
    }
    String heldBack =
        LauncherReleaseHeldBack(LoadLauncherReleaseRecord(Environment->InstallFolder), newestVersion, time(nullptr));
    if (heldBack.Length) {
        Log("\tThe launcher %s is not fetched: %s; this launcher stays\n", newestVersion.CStr(), heldBack.CStr());
        InitClientUpdateCheck();
        return;
    }
    OfferedLauncher = newestVersion;
    SetStatus(StepLauncherDownload, GetLocalizedText(TextDownloadingUpdate));
    Log("\tStarting auto update from %s to %s.\n", current.CStr(), newestVersion.CStr());
    String newPath = Environment->OwnExePath + StagedLauncherSuffix;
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
    auto* download = static_cast<PellantDownloadTask*>(task);
    String newPath = env->OwnExePath + StagedLauncherSuffix;
    if (download->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Download of new pellant failed\n");
        DiscardNewLauncher(newPath);
        // Failed on this machine's side (a full disk, say): the launcher that runs is whole,
        // and so may be the client.
        if (download->WriteError != 0) {
            Log("\tThe new launcher couldn't be written: %s\n", SystemErrorText(download->WriteError).c_str());
            ShowLocalUpdateFailureAndGoOn(dialog, download);
            return;
        }
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    // Only a launcher from our own signer takes the executable's place.
    if (!VerifyFileSignature(newPath, env->CertificateSerial, env->CertificateSubject)) {
        Log("ERROR: The downloaded launcher %s failed its signature check\n", newPath.CStr());
        DiscardNewLauncher(newPath);
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    if (!TakeOverLauncherMode(newPath, env->OwnExePath)) {
        Log("\tThe new launcher %s couldn't take the mode of the old one: %s\n", newPath.CStr(),
            SystemErrorText(errno).c_str());
        DiscardNewLauncher(newPath);
        ShowUpdateErrorAndGoOn(dialog);
        return;
    }
    // A launcher that cannot even start here is found cheaply before it is started, where its
    // format tells.
    std::string reason;
    int error = 0;
    if (!Platform::ProgramRunsHere(newPath.CStr(), reason, error)) {
        Log("ERROR: The downloaded launcher %s cannot run on this machine: %s%s%s\n", newPath.CStr(), reason.c_str(),
            error ? ": " : "", error ? SystemErrorText(error).c_str() : "");
        DiscardNewLauncher(newPath);
        RecordLauncherFailure(dialog, String("it cannot run on this machine: %s", reason.c_str()));
        Log("\tSkipping the self-update in this run\n");
        dialog->InitClientUpdateCheck();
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
    // This launcher's file stays under the launcher's name until the new one has run here, and
    // the new one takes the name from there: without a file there the helper puts it in place.
    if (access(env->OwnExePath.CStr(), F_OK) != 0) {
        Log("\tRenaming failed. File path of this instance is still %s\n", env->OwnExePath.CStr());
        LogSystemError(static_cast<uint32_t>(errno));
        DiscardNewLauncher(newPath);
        if (HasCommandLineOption("processID")) {
            ShowUpdateErrorAndQuit(dialog);
            return;
        }
        dialog->StartDownloadStep(StepLauncherDownload, {{GetUpdateHelperUrl(), env->InstallFolder + UpdateHelperName}},
            OnUpdateHelperDownloadDone);
        return;
    }
    DeleteFileUtf8(newPath + ".etag");
    RecordLauncherStart(dialog);
    std::vector<std::string> argv = BuildRestartArguments(static_cast<int>(getpid()));
    Log("Trying to start the updated pellant: %s %s\n", newPath.CStr(), MaskedArguments(argv).CStr());
    argv.insert(argv.begin(), newPath.CStr());
    // As the user started this one, so that it hands the user's umask and environment on to the
    // client; with this run's locks, which it holds on when this one ends.
    Platform::SpawnOptions restart;
    restart.UserUmask = true;
    restart.UserEnvironment = true;
    restart.InheritedFd = env->InstallFolderLockFd;
    restart.SecondInheritedFd = env->LauncherFolderLockFd;
    std::unique_ptr<Platform::Process> started = Platform::Process::Start(argv, restart);
    if (!started) {
        int error = errno;
        Log("Failed to start the updated pellant\n.");
        Log("\tThe new launcher cannot run here: %s\n", SystemErrorText(error).c_str());
        DiscardNewLauncher(newPath);
        RecordLauncherFailure(dialog, String("it could not be started: %s", SystemErrorText(error).c_str()));
        dialog->InitClientUpdateCheck();
        return;
    }
    // The new launcher ends this one once it has run here; until then this launcher watches it,
    // and the launcher's name stays this launcher's.
    dialog->StartStepTask(new NewLauncherWatch(std::move(started), newPath), OnNewLauncherWatchDone);
}

void OnUpdateHelperDownloadDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    class Environment* env = dialog->Environment;
    auto* download = static_cast<PellantDownloadTask*>(task);
    if (download->Status != StatusCode(Status::Succeeded)) {
        Log("WARNING: Download of new update helper failed.\n");
        if (download->WriteError != 0) {
            ShowLocalUpdateFailureAndGoOn(dialog, download);
            return;
        }
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    String path = env->InstallFolder + UpdateHelperName;
    if (!VerifyFileSignature(path, env->CertificateSerial, env->CertificateSubject)) {
        Log("ERROR: The downloaded update helper %s failed its signature check\n", path.CStr());
        DiscardNewLauncher(path);
        // The server confirmed the kept copy's entity tag, not its bytes: without the tag the
        // next download brings the served file.
        if (!download->Transfers[0].BodyStored && !dialog->HelperRefetched) {
            Log("\tThe update helper was the kept copy: downloading it again\n");
            dialog->HelperRefetched = true;
            dialog->StartDownloadStep(StepLauncherDownload,
                {{GetUpdateHelperUrl(), env->InstallFolder + UpdateHelperName}}, OnUpdateHelperDownloadDone);
            return;
        }
        ShowUpdateErrorAndQuit(dialog);
        return;
    }
    if (!MakeExecutable(path)) {
        int error = errno;
        Log("ERROR: The downloaded update helper %s couldn't be made executable: %s\n", path.CStr(),
            SystemErrorText(error).c_str());
        // Nothing runs from there: the client would not either.
        if (String folder = FolderThatRunsNoPrograms(path, error); folder.Length)
            ShowNoProgramsFolderAndQuit(dialog, folder);
        else
            ShowUpdateErrorAndQuit(dialog);
        return;
    }
    int pid = static_cast<int>(getpid());
    String parameters(" -%s %d -%s \"%s\"", "processID", pid, "exeToStart", env->OwnExePath.CStr());
    Log("Trying to start Autoupdate helper: %s\n", parameters.CStr());
    CloseLog();
    Platform::SpawnOptions options;
    options.Folder = env->InstallFolder.CStr();
    // A newer start that has to kill this launcher ends the helper with it: it would replace
    // the launcher under the newer one.
    options.MarkedAsTool = true;
    // It keeps this program's umask: it writes the launcher that runs next. The launcher it starts
    // then hands that umask on to the client, not the user's; the user's environment it does.
    options.UserEnvironment = true;
    if (!Platform::Process::Start(
            {path.CStr(), "-processID", std::to_string(pid), "-exeToStart", env->OwnExePath.CStr()}, options)) {
        Log("Failed to start the Autoupdate Helper tool\n.");
        ShowUpdateErrorAndQuit(dialog);
    }
}

NewLauncherWatch::NewLauncherWatch(std::unique_ptr<Platform::Process> launcher, const String& staged)
    : Launcher(std::move(launcher)), Staged(staged)
{ }

NewLauncherWatch::~NewLauncherWatch() = default;

void NewLauncherWatch::Run()
{
    auto deadline = std::chrono::steady_clock::now() + NewLauncherTakeOverWait;
    while (!Cancelled) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (Launcher->Wait(static_cast<int>(std::min<int64_t>(left.count(), WatchPoll.count())))) {
            Ended = true;
            return;
        }
    }
    // It has not taken over (it would have ended this launcher), and nothing of its own has
    // begun: it goes with what it started. So it does when this run is quit meanwhile.
    Platform::EndProcessTree(Launcher->Id(), static_cast<int>(NewLauncherEndWait.count()));
    Launcher->Wait(static_cast<int>(NewLauncherEndWait.count()));
    if (Cancelled) DiscardNewLauncher(Staged);
}

void NewLauncherWatch::OnFinished() { }

bool NewLauncherWatch::Cancel(bool wait)
{
    Cancelled = true;
    if (wait) WaitForRunEnd();
    return true;
}

void OnNewLauncherWatchDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    class Environment* env = dialog->Environment;
    auto* watch = static_cast<NewLauncherWatch*>(task);
    int code = -1;
    if (watch->Ended) {
        watch->Launcher->GetExitCode(code);
        Log("WARNING: The updated pellant %s ended with exit code %d before it took over from this one\n",
            watch->Staged.CStr(), code);
    } else {
        Log("WARNING: The updated pellant %s has not taken over from this one within %d s; it is ended\n",
            watch->Staged.CStr(), static_cast<int>(NewLauncherTakeOverWait.count()));
    }
    DiscardNewLauncher(watch->Staged);
    // It told the user why nothing can start here (its data folder is another user's now, no
    // thread is to be had): no fault of the release, and its message is the run's last word.
    if (watch->Ended && (code == NoInstallFolderExitCode || code == NoOwnFolderExitCode || code == NoThreadExitCode)) {
        Log("\tThe updated pellant said why it cannot start here; %s stays in place and this run ends\n",
            env->OwnExePath.CStr());
        dialog->SetStatus(StepNone, u"");
        Ui::PostQuit();
        return;
    }
    // A launcher that ended of itself without an error (its user quit it, the session ends) may
    // well work here: its start counts as one whose outcome is not known.
    if (!watch->Ended)
        RecordLauncherFailure(
            dialog, String("it did not take over within %d s", static_cast<int>(NewLauncherTakeOverWait.count())));
    else if (code != 0)
        RecordLauncherFailure(dialog, String("it ended with exit code %d before it took over", code));
    Log("\tThe launcher %s stays in place\n", env->OwnExePath.CStr());
    dialog->InitClientUpdateCheck();
}
