#include "Pellant/UpdateFiles.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Base/Log.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/PellantDownloadTask.h"
#include "Platform/Ui.h"

namespace {

// A write failed because the disk or the user's quota on it is full.
bool IsDiskFullError(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// A folder as a message names it: without its trailing '/'.
String ShownFolder(const String& folder)
{
    if (folder.Length > 1 && folder.Data[folder.Length - 1] == '/')
        return folder.Mid(0, static_cast<int>(folder.Length) - 1);
    return folder;
}

// The text at index with its "%s" filled with the folder. Not the cached formatted text: a
// later message may name another folder.
void ShowFolderMessage(Ui::WindowId owner, LocalizedTextId index, LocalizedTextId caption, const String& folder)
{
    std::u16string text = FormatText(GetLocalizedText(index), ShownFolder(folder).ToWide());
    Ui::MessageBox(owner, text.c_str(), GetLocalizedText(caption), Ui::MB_OK | Ui::MB_ICONERROR);
}

}  // namespace

bool MakeExecutable(const String& path)
{
    // A file this user can run as it is needs no change, and may not take one: a read-only
    // folder, another user's file.
    if (access(path.CStr(), X_OK) == 0) return true;
    struct stat info { };
    if (stat(path.CStr(), &info) != 0) return false;
    mode_t mode = info.st_mode & 07777;
    // Runnable by whoever may read it.
    if (chmod(path.CStr(), mode | ((mode & 0444) >> 2)) != 0) return false;
    // A mount without the right to run programs, or a file system that keeps no run bits,
    // takes the change and still runs nothing.
    return access(path.CStr(), X_OK) == 0;
}

String FolderThatRunsNoPrograms(const String& program, int error, const String& shown)
{
    if (error == 0) return String();
    const char* slash = strrchr(program.CStr(), '/');
    String folder = slash ? program.Mid(0, static_cast<int>(slash - program.CStr())) : String(".");
    if (folder.Length == 0) folder = "/";
    std::string why;
    struct statvfs disk { };
    struct stat file { };
    if (statvfs(folder.CStr(), &disk) == 0 && (disk.f_flag & ST_NOEXEC)) {
        why = "its file system is mounted without the right to run programs (noexec)";
    } else if (error == EACCES && stat(program.CStr(), &file) == 0 && S_ISREG(file.st_mode)) {
        why = (file.st_mode & 0111) == 0
            ? std::string("its file system keeps no run bits: ") + program.CStr() + " has none after they were set"
            : std::string(program.CStr()) + " has its run bits and was still refused";
    }
    if (why.empty()) return String();
    String named = shown.Length ? shown : folder;
    Log("ERROR: Programs cannot be run from %s: %s\n", named.CStr(), why.c_str());
    return named;
}

void ShowNoProgramsFolder(Ui::WindowId owner, const String& folder)
{
    ShowFolderMessage(owner, TextNoProgramsFolder, TextStartError, folder);
}

void ShowNoProgramsFolderAndQuit(CKorvanPellantDlg* dialog, const String& folder)
{
    ShowNoProgramsFolder(dialog->WindowId(), folder);
    Ui::PostQuit();
}

String FailedTransferFolder(const PellantDownloadTask* download)
{
    uint32_t index = download->CurrentTransfer;
    if (index >= download->Transfers.Count()) index = 0;
    // A Linux path as the launcher built it: a backslash in it is part of a name.
    const String& path = download->Transfers[index].LocalPath;
    const char* slash = strrchr(path.CStr(), '/');
    return slash ? path.Mid(0, static_cast<int>(slash + 1 - path.CStr())) : String();
}

bool StoppedOnFullDisk(const PellantDownloadTask* download)
{
    return IsDiskFullError(download->WriteError);
}

void ShowDiskFull(CKorvanPellantDlg* dialog, const String& folder)
{
    ShowFolderMessage(dialog->WindowId(), TextDiskFull, TextDiskFullCaption, folder);
}

void ShowDiskFullAndQuit(CKorvanPellantDlg* dialog, const String& folder)
{
    ShowDiskFull(dialog, folder);
    Ui::PostQuit();
}

bool QuitIfDiskFull(CKorvanPellantDlg* dialog, PellantDownloadTask* download)
{
    if (!StoppedOnFullDisk(download)) return false;
    ShowDiskFullAndQuit(dialog, FailedTransferFolder(download));
    return true;
}
