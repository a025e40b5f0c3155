#include "Pellant/ClientUpdate.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Base/ArchiveTools.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Pellant/Authenticode.h"
#include "Pellant/ClientCommandLine.h"
#include "Pellant/DesktopSession.h"
#include "Pellant/Environment.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/UpdateFiles.h"
#include "Platform/Process.h"
#include "Platform/Ui.h"

namespace {

// A text of the table filled with the display name for the current language.
const char16_t* Formatted(CKorvanPellantDlg* dialog, LocalizedTextId index)
{
    String name = dialog->Environment->DisplayName();
    return GetFormattedText(index, name.ToWide());
}

int Ask(CKorvanPellantDlg* dialog, const char16_t* text, LocalizedTextId caption, unsigned type)
{
    return Ui::MessageBox(dialog->WindowId(), text, GetLocalizedText(caption), type);
}

// The installed version to compare and to name in the query.
String InstalledVersion(CKorvanPellantDlg* dialog)
{
    return dialog->RepairClient ? String(NoVersionName) : dialog->GetInstalledClientVersion();
}

// After a delta that could not be used: the installed client is still there, and the
// repair replaces it with a full archive.
void AskForRepair(CKorvanPellantDlg* dialog)
{
    if (Ask(dialog, Formatted(dialog, TextRepairQuestion), TextRepairCaption, Ui::MB_YESNO | Ui::MB_ICONQUESTION) ==
        Ui::IDYES) {
        dialog->RepairClient = true;
        dialog->InitClientUpdateCheck();
    } else {
        Ui::PostQuit();
    }
}

// Says that the new client could not take its folder's place, naming the folder, its owner when
// that is another user and the installed client is still started, and the reason.
void ShowClientNotPlaced(CKorvanPellantDlg* dialog, const ExtractionFailure& failure)
{
    String text;
    if (failure.Owner.Length && failure.ClientKept)
        text.Format(String::FromWide(GetLocalizedText(TextClientFolderOfAnotherUser)).CStr(), failure.Folder.CStr(),
            failure.Owner.CStr(), failure.Cause.CStr());
    else
        text.Format(String::FromWide(GetLocalizedText(TextClientNotPlaced)).CStr(), failure.Folder.CStr(),
            failure.Cause.CStr());
    Ask(dialog, text.ToWide(), TextClientNotPlacedCaption, Ui::MB_OK | Ui::MB_ICONERROR);
}

// A replacement of the client that still cannot be completed: the old client is partly removed
// and the new one waits, so neither an update nor a start can help. Says why and ends the run.
bool QuitIfReplacementWaits(CKorvanPellantDlg* dialog)
{
    ExtractionFailure failure;
    if (CompleteWaitingReplacement(*dialog->Environment, &failure)) return false;
    Log("The new version waits to replace %s, which cannot be completed: %s\n", failure.Folder.CStr(),
        failure.Cause.CStr());
    ShowClientNotPlaced(dialog, failure);
    Ui::PostQuit();
    return true;
}

}  // namespace

bool IsPlainArchiveName(const String& name)
{
    const char* text = name.CStr();
    if (!StartsWith(text, ClientFilePrefix) || !EndsWith(text, ClientFileSuffix) || strstr(text, "..")) return false;
    for (const char* p = text; *p; p++) {
        char c = *p;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

void CKorvanPellantDlg::InitClientUpdateCheck()
{
    Log("InitClientUpdateCheck\n");
    if (QuitIfReplacementWaits(this)) return;
    SetStatus(StepClientCheck, Formatted(this, TextSearchingClientUpdates));
    MoveLegacyInstallation();
    String installed = InstalledVersion(this);
    String url = GetLatestVersionQueryUrl(ClientFilePrefix, ClientFileSuffix, installed);
    Log("\tStarting download of %s\n", url.CStr());
    StartVersionQuery(StepClientCheck, ClientFilePrefix, ClientFileSuffix, installed, OnClientUpdateCheckDone);
}

void OnClientUpdateCheckDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    auto* query = static_cast<PellantDownloadTask*>(task);
    if (query->Status != StatusCode(Status::Succeeded)) {
        Log("Client update check failed\n");
        ShowDownloadErrorAndQuit(dialog);
        return;
    }
    String reply = query->ReadResponseText();
    dialog->CheckClientVersion(reply);
}

void CKorvanPellantDlg::CheckClientVersion(String& reply)
{
    if (reply.Length > 0 && reply.Data[0] == '"') reply = reply.Mid(1);
    if (reply.Length > 0 && reply.Data[reply.Length - 1] == '"')
        reply = reply.Mid(0, static_cast<int>(reply.Length) - 1);
    String installed = InstalledVersion(this);
    String offered = NormalizeVersionName(String(reply));
    String previousLog = Environment->LogFolder + "Client_crash_log_previously_opened.txt";
    MoveFileUtf8(Environment->ClientLogFile.CStr(), previousLog.CStr());
    if (!IsVersionOlder(installed, offered)) {
        Log("The client is up to date: %s\n", offered.CStr());
        StartTavrinClient();
        return;
    }
    Log("The installed client is older than the currently offered one -> upgrading from %s to: %s\n", installed.CStr(),
        offered.CStr());
    // The reply becomes a path and a URL: only a plain archive name of the release's form.
    if (!IsPlainArchiveName(reply)) {
        Log("ERROR: The release server offered an archive name that is not allowed: %s\n", reply.CStr());
        ShowDownloadErrorAndQuit(this);
        return;
    }
    SetStatus(StepClientDownload, Formatted(this, TextDownloadingClient));
    StartDownloadStep(StepClientDownload,
        {{GetClientArchiveUrl(reply), Environment->InstallFolder + ReleaseSubfolder + reply},
            {Get7zaUrl(), Environment->InstallFolder + SevenZipToolName}},
        OnClientDownloadDone);
}

void OnClientDownloadDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    auto* download = static_cast<PellantDownloadTask*>(task);
    if (download->Status != StatusCode(Status::Succeeded)) {
        Log("Client download failed\n");
        if (!QuitIfDiskFull(dialog, download)) ShowDownloadErrorAndQuit(dialog);
        return;
    }
    String archive = download->Transfers[0].LocalPath;
    // An answer without a body (a 304 to the entity tag) left the cached copy in place.
    dialog->ArchiveFromCache = !download->Transfers[0].BodyStored;
    if (download->Transfers.Count() > 1) dialog->ToolFromCache = !download->Transfers[1].BodyStored;
    dialog->InstallClient(archive.CStr());
}

ExtractionTask::ExtractionTask(CKorvanPellantDlg* dialog, const ExtractionJob& job)
    : Korvan::GenericTask<CKorvanPellantDlg>(::ExtractClientArchive, nullptr, dialog), Job(job)
{ }

void CKorvanPellantDlg::InstallClient(const char* archivePath)
{
    SetStatus(StepPrepareClient, Formatted(this, TextPreparingClient));
    if (archivePath) ArchivePath = archivePath;
    String client = Environment->ClientExePath();
    if (uint32_t pid = FindProcessByImagePath(client)) {
        if (Ask(this, GetLocalizedText(TextClientRunning), TextClientRunningCaption,
                Ui::MB_YESNO | Ui::MB_ICONWARNING) != Ui::IDYES) {
            Ui::PostQuit();
            return;
        }
        if (!EndClientProcess(pid)) {
            Ask(this, GetLocalizedText(TextClientNotEnded), TextClientNotEndedCaption, Ui::MB_OK | Ui::MB_ICONERROR);
            Ui::PostQuit();
            return;
        }
    }
    String tool = Environment->InstallFolder + SevenZipToolName;
    // The downloaded tool runs only with our signer's signature and is never kept without it.
    if (!VerifyFileSignature(tool, Environment->CertificateSerial, EmptyString)) {
        DeleteFileUtf8(tool);
        DeleteFileUtf8(tool + ".etag");
        // A second copy that fails as well will not be better on a third try.
        if (ToolFetchedAfresh) {
            Log("ERROR: The fresh copy of %s failed its signature check as well\n", tool.CStr());
            Ask(this, Formatted(this, TextExtractionFailed), TextExtractionError, Ui::MB_OK | Ui::MB_ICONERROR);
            Ui::PostQuit();
            return;
        }
        // The server confirmed the kept copy's entity tag, not its bytes: the served tool may
        // well be sound, so it is fetched before anything is asked.
        if (ToolFromCache) {
            Log("The kept copy of %s failed its signature check: downloading it again\n", tool.CStr());
            ToolFetchedAfresh = true;
            FetchSevenZipTool();
            return;
        }
        if (Ask(this, GetLocalizedText(TextSecurityCheckFailed), TextSecurityWarning,
                Ui::MB_YESNO | Ui::MB_ICONWARNING) == Ui::IDNO) {
            Ui::PostQuit();
            return;
        }
        ToolFetchedAfresh = true;
        FetchSevenZipTool();
        return;
    }
    // A sound tool this user may not run: the install folder forbids it, not the tool.
    if (!MakeExecutable(tool)) {
        int error = errno;
        Log("ERROR: %s couldn't be made executable: %s\n", tool.CStr(), SystemErrorText(error).c_str());
        if (String folder = FolderThatRunsNoPrograms(tool, error); folder.Length) {
            ShowNoProgramsFolderAndQuit(this, folder);
            return;
        }
        Ask(this, Formatted(this, TextExtractionFailed), TextExtractionError, Ui::MB_OK | Ui::MB_ICONERROR);
        Ui::PostQuit();
        return;
    }
    StartStepTask(new ExtractionTask(this, ExtractionJob(*Environment, ArchivePath)), OnExtractionDone);
}

void CKorvanPellantDlg::FetchSevenZipTool()
{
    SetStatus(StepToolDownload, Formatted(this, TextDownloadingClient));
    StartDownloadStep(
        StepToolDownload, {{Get7zaUrl(), Environment->InstallFolder + SevenZipToolName}}, OnToolDownloadDone);
}

void OnToolDownloadDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    auto* download = static_cast<PellantDownloadTask*>(task);
    if (download->Status != StatusCode(Status::Succeeded)) {
        Log("Client download failed\n");
        if (!QuitIfDiskFull(dialog, download)) ShowDownloadErrorAndQuit(dialog);
        return;
    }
    dialog->ToolFromCache = !download->Transfers[0].BodyStored;
    dialog->InstallClient(nullptr);
}

void ExtractClientArchive(Korvan::GenericTask<CKorvanPellantDlg>* task, CKorvanPellantDlg*)
{
    // Only the job's copies: the dialog may be gone by now.
    auto* extraction = static_cast<ExtractionTask*>(task);
    extraction->Result = ExtractClientArchive(extraction->Job, &extraction->Failure, &extraction->Leftovers);
}

void OnExtractionDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    auto* extraction = static_cast<ExtractionTask*>(task);
    int32_t result = extraction->Result;
    // Only another user's folders are worth a message: this user could remove the others.
    for (const ExtractionFailure& leftover : extraction->Leftovers) {
        if (!leftover.Owner.Length) continue;
        String text;
        text.Format(String::FromWide(GetLocalizedText(TextWorkFolderOfAnotherUser)).CStr(), leftover.Folder.CStr(),
            leftover.Owner.CStr());
        Ask(dialog, text.ToWide(), TextUpdateError, Ui::MB_OK | Ui::MB_ICONWARNING);
    }
    if (result == ExtractionDiskFull) {
        Log("Extraction failed\n");
        ShowDiskFullAndQuit(dialog, extraction->Failure.Folder);
        return;
    }
    if (result == ExtractionCannotRun) {
        Log("Extraction failed\n");
        ShowNoProgramsFolderAndQuit(dialog, extraction->Failure.Folder);
        return;
    }
    if (result == ExtractionNotPlaced) {
        // The installation is sound where it was: only its folder refused the new version.
        Log("Extraction failed\n");
        ShowClientNotPlaced(dialog, extraction->Failure);
        // A client that is whole where it was still runs: only its update waits.
        if (extraction->Failure.ClientKept)
            dialog->StartTavrinClient();
        else
            Ui::PostQuit();
        return;
    }
    if (result == ExtractionArchiveDamaged) {
        dialog->OnArchiveDamaged();
        return;
    }
    if (result == ExtractionDeltaFailed) {
        AskForRepair(dialog);
        return;
    }
    if (result != ExtractionInstalled) {
        Log("Extraction failed\n");
        Ask(dialog, Formatted(dialog, TextExtractionFailed), TextExtractionError, Ui::MB_OK | Ui::MB_ICONERROR);
        Ui::PostQuit();
        return;
    }
    // The worker has recorded the archive and deleted it.
    dialog->RepairClient = false;
    dialog->StartTavrinClient();
}

void CKorvanPellantDlg::OnArchiveDamaged()
{
    String name = GetFileNamePart(ArchivePath.CStr());
    // The server confirmed the cached copy's tag, not its bytes: a copy without the tag is
    // worth one more download, also of a delta, before anything is asked.
    if (ArchiveFromCache && strcmp(RefetchedArchive.CStr(), name.CStr()) != 0) {
        Log("The cached archive %s failed its check: downloading it again\n", ArchivePath.CStr());
        RefetchedArchive = name;
        SetStatus(StepClientDownload, Formatted(this, TextDownloadingClient));
        StartDownloadStep(StepClientDownload, {{GetClientArchiveUrl(name), ArchivePath}}, OnClientDownloadDone);
        return;
    }
    Log("ERROR: The downloaded archive %s failed its check: the download was damaged\n", ArchivePath.CStr());
    if (strstr(name.CStr(), "_base_")) {
        AskForRepair(this);
        return;
    }
    Ask(this, Formatted(this, TextDownloadDamaged), TextDownloadError, Ui::MB_OK | Ui::MB_ICONERROR);
    Ui::PostQuit();
}

void CKorvanPellantDlg::MoveLegacyInstallation()
{
    ::MoveLegacyInstallation(Environment->InstallFolder, Environment->ClientFolder, Environment->VersionFile);
}

void CKorvanPellantDlg::StartTavrinClient()
{
    Log("StartTavrinClient\n");
    if (QuitIfReplacementWaits(this)) return;
    SetStatus(StepStartClient, Formatted(this, TextStartingClient));
    String exe = Environment->ClientExePath();
    if (!VerifyFileSignature(exe, EmptyString, Environment->CertificateSubject)) {
        int answer;
        if (access(exe.CStr(), F_OK) == 0) {
            answer = Ask(this, GetLocalizedText(TextSecurityCheckFailed), TextSecurityWarning,
                Ui::MB_YESNO | Ui::MB_ICONEXCLAMATION);
        } else if (NetworkCheckFailed) {
            answer = Ask(this, Formatted(this, TextStartFailedBroken), TextStartError, Ui::MB_OK | Ui::MB_ICONERROR);
        } else {
            answer = Ask(this, Formatted(this, TextStartFailedRetry), TextStartError, Ui::MB_YESNO | Ui::MB_ICONERROR);
        }
        // The repair brings a full archive that replaces the client once it is unpacked; the
        // client stays until then, also when the download fails.
        if (answer == Ui::IDYES) {
            RepairClient = true;
            InitClientUpdateCheck();
        } else {
            Ui::PostQuit();
        }
        return;
    }

    ClientCommandLine line = BuildClientCommandLine(*Environment, ReleaseBaseUrl());
    Log("Starting: %s\\%s %s\n", Environment->ClientFolder.CStr(), Environment->ClientExeName.CStr(), line.Text.CStr());
    // A verified client that this user cannot run fails as a start, not as a security check.
    bool runnable = MakeExecutable(exe);
    int error = errno;
    if (runnable) {
        std::vector<std::string> argv = line.Arguments;
        argv.insert(argv.begin(), exe.CStr());
        Platform::SpawnOptions options;
        options.Folder = Environment->ClientFolder.CStr();
        // Its own group, so that the client and what it starts can be ended together.
        options.NewProcessGroup = true;
        // The user's program: it makes its files as the user's umask says, not as ours, and gets
        // the user's environment.
        options.UserUmask = true;
        ChooseClientEnvironment(options);
        if (std::unique_ptr<Platform::Process> client = Platform::Process::Start(argv, options)) {
            if (client->UserUmaskError() != 0)
                Log("The client runs with the launcher's umask, not the user's: %s\n",
                    SystemErrorText(client->UserUmaskError()).c_str());
            Log("Client downloaded, extracted and started successfully.\n");
            OnOK();
            return;
        }
        error = errno;
    }
    Log("Failed to start the tavrin client:\n");
    LogSystemError(static_cast<uint32_t>(error));
    // A repair would only put the client where it cannot run again.
    if (String folder = FolderThatRunsNoPrograms(exe, error); folder.Length) {
        ShowNoProgramsFolderAndQuit(this, folder);
        return;
    }
    if (Ask(this, Formatted(this, TextStartFailedRetry), TextStartError, Ui::MB_YESNO | Ui::MB_ICONQUESTION) ==
        Ui::IDYES) {
        RepairClient = true;
        InitClientUpdateCheck();
    } else {
        Ui::PostQuit();
    }
}
