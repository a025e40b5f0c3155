#pragma once
// The files that the self-update and the client update download and run: making a verified
// file runnable, naming a full disk to the user, and the folder of a download that stopped.
#include "Base/String.h"

class CKorvanPellantDlg;
class PellantDownloadTask;

// Lets this user run a verified executable: a file it can run already stays as it is, another
// gets the run bits of those who may read it. False when it cannot be run (errno says why).
// Any thread.
bool MakeExecutable(const String& path);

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
