#pragma once
// The files that the self-update and the client update download and run: making a verified
// file runnable, finding out that a folder runs no programs, naming a full disk or such a
// folder to the user, and the folder of a download that stopped.
#include "Base/String.h"
#include "Platform/Ui.h"

class CKorvanPellantDlg;
class PellantDownloadTask;

// Lets this user run a verified executable: a file it can run already stays as it is, another
// gets the run bits of those who may read it. False when it cannot be run (errno says why;
// EACCES when the bits were set and it still may not run, as on a mount without the right to
// run programs or a file system that keeps no run bits). Any thread.
bool MakeExecutable(const String& path);

// The folder of program when programs cannot be run from it and that is why program did not
// run (error: the errno of its start or of MakeExecutable): its file system is mounted
// without the right to run programs (noexec), or it refused a file that is there (a file
// system that keeps no run bits, a policy). Logs why, naming shown (empty: the folder of
// program). Empty when program failed for another reason. Any thread.
String FolderThatRunsNoPrograms(const String& program, int error, const String& shown = EmptyString);

// Says that programs cannot be run from folder: neither a retry nor a repair could help.
// UI thread.
void ShowNoProgramsFolder(Ui::WindowId owner, const String& folder);
// The same, then ends the program.
void ShowNoProgramsFolderAndQuit(CKorvanPellantDlg* dialog, const String& folder);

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
