#pragma once
// The client's update check and download, the archive installation and the
// client start: steps 5 to 9 of the main dialog's workflow. The members of
// CKorvanPellantDlg (InitClientUpdateCheck, CheckClientVersion, InstallClient,
// FetchSevenZipTool, MoveLegacyInstallation, StartTavrinClient) and the completions below run on
// the UI thread; the extraction runs on the worker.
#include <vector>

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
    // With ExtractionDiskFull: a folder on the disk that is full; with ExtractionCannotRun:
    // the folder that may run no programs; with ExtractionNotPlaced: the client's place and the
    // reason. Written by the worker.
    ExtractionFailure Failure;
    // Work folders that could not be removed and were moved aside, with their owners. Written
    // by the worker.
    std::vector<ExtractionFailure> Leftovers;
    ExtractionTask(CKorvanPellantDlg* dialog, const ExtractionJob& job);
};

void OnClientUpdateCheckDone(Korvan::Task* task, void* dialog);
void OnClientDownloadDone(Korvan::Task* task, void* dialog);
void OnToolDownloadDone(Korvan::Task* task, void* dialog);
// RunFunction of the extraction task. Worker.
void ExtractClientArchive(Korvan::GenericTask<CKorvanPellantDlg>* task, CKorvanPellantDlg* dialog);
void OnExtractionDone(Korvan::Task* task, void* dialog);

// A reply of the client query that may become a file name and a URL:
// "Client_" + letters, digits, '.', '_' and '-' + ".7z", without "..".
bool IsPlainArchiveName(const String& name);
