#pragma once
// The client's update check and download, the archive installation and the
// client start: steps 5 to 9 of the main dialog's workflow. The members of
// CKorvanPellantDlg (InitClientUpdateCheck, CheckClientVersion, InstallClient,
// FetchSevenZipTool, MoveLegacyInstallation, StartTavrinClient) and the completions below run on
// the UI thread; the extraction runs on the worker.
#include "Base/String.h"
#include "Base/Task.h"
#include "Pellant/ClientInstallation.h"

class CKorvanPellantDlg;
class PellantDownloadTask;

// The extraction step: the job is copied on the UI thread when the task is
// made, and only the job is read on the worker, so the dialog may go away
// while the extraction runs on.
class ExtractionTask : public Korvan::GenericTask<CKorvanPellantDlg> {
public:
    ExtractionJob Job;
    // With ExtractionDiskFull: a folder on the disk that is full; with ExtractionNotPlaced:
    // the client's place and the reason. Written by the worker.
    ExtractionFailure Failure;
    ExtractionTask(CKorvanPellantDlg* dialog, const ExtractionJob& job);
};

void OnClientUpdateCheckDone(Korvan::Task* task, void* dialog);
void OnClientDownloadDone(Korvan::Task* task, void* dialog);
void OnToolDownloadDone(Korvan::Task* task, void* dialog);
// RunFunction of the extraction task. Worker.
void ExtractClientArchive(Korvan::GenericTask<CKorvanPellantDlg>* task, CKorvanPellantDlg* dialog);
void OnExtractionDone(Korvan::Task* task, void* dialog);

// Names the full disk by a folder on it. UI thread.
void ShowDiskFull(CKorvanPellantDlg* dialog, const String& folder);
// The same, then ends the program: a repair or another download would need room as well.
void ShowDiskFullAndQuit(CKorvanPellantDlg* dialog, const String& folder);
// True when the failed download stopped because the disk of its file is full (or the
// user's quota there). Any thread.
bool StoppedOnFullDisk(const PellantDownloadTask* download);
// The folder of the transfer that the download was at when it stopped. Any thread.
String FailedTransferFolder(const PellantDownloadTask* download);
// When the failed download stopped on a full disk: says so and ends the program, and
// returns true. UI thread.
bool QuitIfDiskFull(CKorvanPellantDlg* dialog, PellantDownloadTask* download);

// A reply of the client query that may become a file name and a URL:
// "Client_" + letters, digits, '.', '_' and '-' + ".7z", without "..".
bool IsPlainArchiveName(const String& name);
