#pragma once
// The launcher's self-update: the version query, the download of the newest
// launcher beside the executable, its checks, the swap of the executable's
// file (a second name for the running file, then one rename of the new file
// over the executable's name) and the start of the new launcher (or of the
// update helper when the running file cannot be kept). A launcher that this
// user cannot replace skips the update, and one whose update fails on this
// machine's side starts the client after the update error. UI thread only:
// the members of CKorvanPellantDlg (InitAutoUpdateCheck, InitAutoUpdate) and
// the completions below.
#include <string>
#include <vector>

#include "Base/String.h"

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

// Every option of this run as -name [value] arguments, but a -processID that
// this run was given, then -processID and the process id: the new launcher's
// arguments.
std::vector<std::string> BuildRestartArguments(int processId);
// The same for the log, values of secret options masked.
String MaskedArguments(const std::vector<std::string>& arguments);

// The version compiled into the launcher executable at path, "0.0.0.0" when
// it has none that can be read. Any thread.
String ReadLauncherVersion(const String& path);
