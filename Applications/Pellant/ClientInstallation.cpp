#include "Pellant/ClientInstallation.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/ArchiveTools.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Base/Thread.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/UpdateFiles.h"
#include "Platform/Descriptor.h"
#include "Platform/FileTree.h"
#include "Platform/OwnExecutable.h"
#include "Platform/Paths.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const String& text)
{
    throw std::runtime_error(text.CStr());
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The longest record text taken from a shipped version file or a pending
// record; the installed version is read from its first bytes only.
constexpr size_t RecordTextLimit = 64 * 1024;
// The identity line of a pending record and its text.
constexpr size_t IdentityLineSize = 64;
constexpr size_t PendingRecordLimit = RecordTextLimit + IdentityLineSize;
// The random bytes of an installation token, written as hex.
constexpr size_t InstallTokenBytes = 16;
// The first word of a pending record that names its folder by a token.
constexpr char TokenRecordWord[] = "token";
// The same once the previous client is being removed because it cannot be moved: the
// staged folder named by the token is to take its place whatever is left of it.
constexpr char ReplaceRecordWord[] = "replace";
// How much room a disk must still have to count as not full: more than a tool's
// largest single write (xdelta3 writes up to one 8 MiB window at a time).
constexpr off_t FullDiskProbeBytes = 8 * 1024 * 1024;
// How long the end of a running client is waited for.
constexpr std::chrono::milliseconds ClientEndWait {1000};
// The numbers a work folder that cannot be removed may get when it is moved aside: its name
// with 2, 3, ... up to this.
constexpr int MovedWorkFolderLimit = 100;
// How many entries below a folder are looked at to find one of another user.
constexpr size_t ForeignOwnerLookLimit = 100000;

// Makes the renames in the folder that holds path reach the disk.
void SyncParentFolder(const String& path)
{
    std::string folder = fs::path(path.CStr()).parent_path().string();
    Platform::Descriptor owner(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (owner.Valid()) fsync(owner.Get());
}

// Replaces path's content with size bytes of data: written beside it, on the
// disk, then renamed over it, so that a kill or a power cut leaves the old
// content or the new one. False with errno.
bool ReplaceFileContent(const String& path, const char* data, size_t size)
{
    String temporary = path + ".tmp";
    int error = 0;
    {
        FilePtr file(OpenFileUtf8(temporary, "wb"));
        if (!file) return false;
        if (fwrite(data, 1, size, file.get()) != size || fflush(file.get()) != 0 ||
            !SyncFile(fileno(file.get()), temporary.CStr()))
            error = errno ? errno : EIO;
        if (fclose(file.release()) != 0 && error == 0) error = errno;
    }
    if (error == 0 && MoveFileUtf8(temporary.CStr(), path.CStr())) {
        SyncParentFolder(path);
        return true;
    }
    if (error == 0) error = errno;
    DeleteFileUtf8(temporary);
    errno = error;
    return false;
}

// The text of a failed record write, with the system's reason.
std::string RecordWriteFailure(const char* what, const String& path)
{
    return std::string("Failed to write ") + what + " " + path.CStr() + ": " + SystemErrorText(errno);
}

// Up to limit bytes of the file at path; false when it cannot be read or is longer.
bool ReadWholeFile(const String& path, size_t limit, std::string& content)
{
    FilePtr file(OpenFileUtf8(path, "rb"));
    if (!file) return false;
    content.assign(limit + 1, '\0');
    size_t n = fread(content.data(), 1, content.size(), file.get());
    if (ferror(file.get())) return false;
    if (n > limit) {
        errno = EFBIG;
        return false;
    }
    content.resize(n);
    return true;
}

// A random token, written as hex. Throws RecordError when the system gives no random bytes.
std::string NewInstallToken()
{
    unsigned char bytes[InstallTokenBytes];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw RecordError(std::string("No random bytes for an installation token: ") + strerror(errno));
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0x0F];
    }
    return token;
}

// What a pending record names the folder by: a token in the folder, or (records of an
// earlier launcher) the folder's device and inode.
struct PendingIdentity {
    std::string Token;
    ino_t Inode = 0;
    // The previous client is being removed: the staged folder goes in its place.
    bool Replacing = false;
};

// The first line of a pending record that names its folder by token.
std::string RecordIdentityLine(const char* word, const std::string& token)
{
    return std::string(word) + " " + token + "\n";
}

// A pending record: the identity of the folder about to become the client's on its first
// line, the record text after it.
bool ParsePendingRecord(const std::string& text, PendingIdentity& identity, String& record)
{
    size_t line = text.find('\n');
    if (line == std::string::npos) return false;
    std::string first = text.substr(0, line);
    auto startsWithWord = [&](const char* word) {
        size_t length = strlen(word);
        return first.compare(0, length, word) == 0 && first.size() > length + 1 && first[length] == ' ';
    };
    if (startsWithWord(TokenRecordWord)) {
        identity.Token = first.substr(strlen(TokenRecordWord) + 1);
    } else if (startsWithWord(ReplaceRecordWord)) {
        identity.Token = first.substr(strlen(ReplaceRecordWord) + 1);
        identity.Replacing = true;
    } else {
        unsigned long long dev = 0, ino = 0;
        if (sscanf(first.c_str(), "%llu %llu", &dev, &ino) != 2) return false;
        identity.Inode = static_cast<ino_t>(ino);
    }
    record.Assign(text.data() + line + 1, static_cast<int>(text.size() - line - 1));
    return true;
}

String TokenFile(const String& folder)
{
    return folder + "/" + InstallTokenName;
}

// Whether the folder at path is the one the record names. A device number is not compared:
// it changes when the disk is mounted again after a reboot (btrfs, LVM, NFS, overlays),
// and the staged folder and the client's are siblings on one disk anyway.
bool IsNamedFolder(const String& path, const PendingIdentity& identity)
{
    struct stat info;
    if (stat(path.CStr(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (identity.Token.empty()) return info.st_ino == identity.Inode;
    std::string token;
    return ReadWholeFile(TokenFile(path), IdentityLineSize, token) && token == identity.Token;
}

// Follows a link of the client folder's name, and links it leads to, to the path it names;
// that need not exist. Empty when path is no link or the links go round.
std::string FollowClientLink(const std::string& path)
{
    struct stat info;
    std::string target;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return "";
    Platform::ForeignEntry foreign;
    if (!Platform::FollowLinks(path, target, &foreign)) {
        // A link that another user controls could lead the installation anywhere: it is
        // replaced, not followed.
        if (!foreign.Path.empty())
            Log("The link %s leads through %s: the new client takes its place\n", path.c_str(),
                Platform::DescribeForeign(foreign).c_str());
        return "";
    }
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(target, error);
    return error ? "" : resolved.string();
}

// Whether folder has room for a few more megabytes; false only when the system says that the
// disk (or the user's quota on it) is full.
bool HasRoom(const String& folder)
{
    std::string probe;
    int fd = open(folder.CStr(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != ENOSPC && errno != EDQUOT) {
        // File systems without unnamed files: a named one that goes at once.
        probe = std::string(folder.CStr()) + "/.space-probe-" + std::to_string(getpid());
        fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    }
    if (fd < 0) return errno != ENOSPC && errno != EDQUOT;
    Platform::Descriptor file(fd);
    if (!probe.empty()) unlink(probe.c_str());
    int error = posix_fallocate(file.Get(), 0, FullDiskProbeBytes);
    // A network file system may tell only when the data reaches the server.
    if (error == 0 && fsync(file.Get()) != 0) error = errno;
    return error != ENOSPC && error != EDQUOT;
}

// Removes a file or folder tree that a run cut short left behind; a link goes itself.
void RemoveLeftover(const String& path)
{
    struct stat info;
    if (lstat(path.CStr(), &info) != 0) return;
    Log("Removing leftover %s\n", path.CStr());
    if (!DeleteDirectoryTree(path.CStr())) {
        Log("WARNING: %s could not be removed: ", path.CStr());
        LogSystemError(static_cast<uint32_t>(errno));
    }
}

// A work folder moved aside by ClearWorkFolder: its name and the number n.
String MovedWorkFolder(const String& folder, int n)
{
    return folder + std::to_string(n).c_str();
}

// Removes a work folder. One that this user cannot remove (another user's files, as a run with
// sudo leaves them; an immutable file) goes out of the way under its name and the first free
// number, where a later start removes it once it can, and is named in leftovers with its owner.
// False, with errno, when it is still in the way.
bool ClearWorkFolder(const String& folder, std::vector<ExtractionFailure>* leftovers)
{
    struct stat info;
    if (lstat(folder.CStr(), &info) != 0) return true;
    if (DeleteDirectoryTree(folder.CStr())) return true;
    int error = errno;
    for (int n = 2; n <= MovedWorkFolderLimit; ++n) {
        String aside = MovedWorkFolder(folder, n);
        if (lstat(aside.CStr(), &info) == 0) continue;
        if (errno != ENOENT || rename(folder.CStr(), aside.CStr()) != 0) break;
        String owner = ForeignOwner(aside);
        Log("WARNING: %s cannot be removed (%s%s%s): moved to %s, the installation goes on without it\n", folder.CStr(),
            SystemErrorText(error).c_str(), owner.Length ? "; it belongs to the user " : "", owner.CStr(),
            aside.CStr());
        if (leftovers) leftovers->push_back({aside, SystemErrorText(error).c_str(), owner, true});
        return true;
    }
    Log("ERROR: %s can neither be removed nor moved aside: %s\n", folder.CStr(), SystemErrorText(error).c_str());
    errno = error;
    return false;
}

// The same, or the installation stops with the client kept as it is.
void ClearWorkFolderOrStop(const String& folder, std::vector<ExtractionFailure>* leftovers)
{
    if (ClearWorkFolder(folder, leftovers)) return;
    PlacementError stop(folder, errno, true);
    stop.Failure.Owner = ForeignOwner(folder);
    throw stop;
}

// Work folders that earlier runs moved aside because they could not be removed then.
void RemoveMovedWorkFolders(const String& folder)
{
    for (int n = 2; n <= MovedWorkFolderLimit; ++n) RemoveLeftover(MovedWorkFolder(folder, n));
}

// Whether this user may remove the tree at path: every folder in it readable, writable and
// searchable, and in a folder of another user's with the sticky bit every entry its own, and no
// other mount inside (which the removal leaves in place). False, with errno, and in refusing the
// first entry that would refuse.
bool MayRemoveTree(const String& path, std::string& refusing)
{
    const uid_t self = geteuid();
    struct stat top;
    if (lstat(path.CStr(), &top) != 0) return false;
    auto mayEmpty = [&](const std::string& folder) {
        struct stat info;
        if (lstat(folder.c_str(), &info) != 0) return false;
        if (!S_ISDIR(info.st_mode)) return true;
        if (info.st_dev != top.st_dev) {
            errno = EBUSY;
            return false;
        }
        if (faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) return false;
        if (self == 0 || !(info.st_mode & S_ISVTX) || info.st_uid == self) return true;
        errno = EPERM;
        return false;
    };
    refusing = path.CStr();
    if (!mayEmpty(refusing)) return false;
    std::error_code error;
    fs::recursive_directory_iterator entry(refusing, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        if (!entry->is_directory(error) || entry->is_symlink(error)) continue;
        if (!mayEmpty(entry->path().string())) {
            refusing = entry->path().string();
            return false;
        }
    }
    if (!error) return true;
    errno = error.value();
    return false;
}

// Undoes SwapIntoPlace: the previous client back in the client folder's place,
// the new one in the staging folder's. False when the previous client is not
// back in place.
bool UndoSwap(const ExtractionJob& job, PreviousClient previous)
{
    const char* client = job.Place().CStr();
    String staging = job.StagingFolder();
    switch (previous) {
    case PreviousClient::InStaging: return renameat2(AT_FDCWD, staging.CStr(), AT_FDCWD, client, RENAME_EXCHANGE) == 0;
    case PreviousClient::Aside:
        // A kill between the two leaves the client folder missing: the next start puts it back.
        return rename(client, staging.CStr()) == 0 && rename(job.LastVersionFolder().CStr(), client) == 0;
    case PreviousClient::None: return rename(client, staging.CStr()) == 0;
    case PreviousClient::Removed:
        // Nothing to put back: the new client stays, and the pending record gets it recorded.
        errno = EXDEV;
        return false;
    }
    return false;
}

// Logs the first files that a removal of folder left, for whoever has to make them removable.
void LogRemains(const String& folder)
{
    constexpr int shown = 5;
    int count = 0;
    std::error_code error;
    fs::recursive_directory_iterator entry(folder.CStr(), error);
    for (; !error && entry != fs::recursive_directory_iterator() && count < shown; entry.increment(error)) {
        if (entry->is_directory(error) && !entry->is_symlink(error)) continue;
        Log("\tLeft in %s: %s\n", folder.CStr(), entry->path().c_str());
        ++count;
    }
}

// Puts the staged folder in the place of a previous client that cannot be moved: whatever is
// left of that goes first. Throws PlacementError; the pending record then stays for the next
// start.
void ReplaceImmovableClient(const ExtractionJob& job)
{
    const String& client = job.Place();
    const String staging = job.StagingFolder();
    struct stat entry;
    if (lstat(client.CStr(), &entry) == 0 && !DeleteDirectoryTree(client.CStr())) {
        int error = errno;
        LogRemains(client);
        throw PlacementError(client, error);
    }
    if (rename(staging.CStr(), client.CStr()) != 0) throw PlacementError(client, errno);
    SyncParentFolder(client);
}

// Whether the pending record is that of a replacement under way.
bool ReplacementPending(const ExtractionJob& job)
{
    std::string text;
    PendingIdentity identity;
    String record;
    return ReadWholeFile(job.PendingRecordFile(), PendingRecordLimit, text) &&
        ParsePendingRecord(text, identity, record) && identity.Replacing;
}

// The client's folder is the folder the pending record names: the exchange took place and
// the version file gets the record's text. Otherwise the record goes.
void SettlePendingRecord(const ExtractionJob& job, ExtractionFailure* failure = nullptr)
{
    const String pending = job.PendingRecordFile();
    std::string text;
    if (!ReadWholeFile(pending, PendingRecordLimit, text)) {
        if (errno == ENOENT) return;
        Log("WARNING: unreadable pending version record %s, dropped\n", pending.CStr());
        RemoveLeftover(pending);
        return;
    }
    PendingIdentity identity;
    String record;
    bool parsed = ParsePendingRecord(text, identity, record);
    if (parsed && identity.Replacing && !IsNamedFolder(job.Place(), identity) &&
        IsNamedFolder(job.StagingFolder(), identity)) {
        Log("Completing the replacement of %s, which was cut short: %s\n", job.Place().CStr(), record.CStr());
        try {
            ReplaceImmovableClient(job);
        } catch (const PlacementError& error) {
            // The new client and its record stay for the next start.
            Log("ERROR: %s\n", error.what());
            if (failure) *failure = error.Failure;
            return;
        }
    }
    if (!parsed) {
        Log("WARNING: unreadable pending version record %s, dropped\n", pending.CStr());
    } else if (IsNamedFolder(job.Place(), identity)) {
        Log("Recording the installation that was cut short: %s\n", record.CStr());
        if (!WriteVersionFile(job.VersionFile, record)) {
            Log("ERROR: Failed to write the version file %s: ", job.VersionFile.CStr());
            LogSystemError(static_cast<uint32_t>(errno));
            // Without a record the client counts as unknown and a full archive replaces it;
            // while the old record stays, the pending one is kept for the next start.
            if (!DeleteFileUtf8(job.VersionFile) && errno != ENOENT) return;
        }
        // The installation took place: its archive is of no more use than the others.
        RemoveReleaseArchives(job.ReleaseFolder());
    } else {
        Log("Dropping the record of an installation that did not take place: %s\n", record.CStr());
        // What is left of a client whose removal began is no base for a delta: without its
        // record a full archive replaces it.
        if (identity.Replacing && access(job.VersionFile.CStr(), F_OK) == 0) {
            Log("%s was partly removed: its record goes, a full archive replaces it\n", job.Place().CStr());
            if (!DeleteFileUtf8(job.VersionFile)) {
                LogSystemError(static_cast<uint32_t>(errno));
                return;
            }
        }
    }
    DeleteFileUtf8(pending);
}

// Creates the staging folder, empty; beside a linked client that may not be written to,
// in the install folder instead. The delta's and the full archive's failures have texts
// of their own.
void CreateStagingFolder(ExtractionJob& job, bool delta, std::vector<ExtractionFailure>* leftovers)
{
    // The staged client of a replacement that waits is the only whole one: it is never cleared
    // to build another.
    if (ReplacementPending(job)) {
        ExtractionFailure waiting {job.Place(), String(), String(), false};
        SettlePendingRecord(job, &waiting);
        if (ReplacementPending(job)) throw PlacementError(waiting);
    }
    String staging = job.StagingFolder();
    ClearWorkFolderOrStop(staging, leftovers);
    int error = Platform::CreateFolders(staging.CStr());
    if (error != 0 && job.ClientIsLinked() && (error == EACCES || error == EPERM || error == EROFS)) {
        // Not ours to change: that client stays as it is, and this user gets a client of their own.
        Log("WARNING: The new version cannot be built beside %s (%s): it goes to %s in place of the link\n",
            job.Place().CStr(), SystemErrorText(error).c_str(), job.ClientFolder.CStr());
        job.ClientPlace = job.ClientFolder;
        staging = job.StagingFolder();
        ClearWorkFolderOrStop(staging, leftovers);
        error = Platform::CreateFolders(staging.CStr());
    }
    if (error != 0) {
        errno = error;
        Fail(String(delta ? "Failed to create target directory: %s\n" : "Failed to create extraction directory: %s\n",
            staging.CStr()));
    }
}

}  // namespace

ExtractionJob::ExtractionJob(const Environment& environment, const String& archivePath)
    : ArchivePath(archivePath), ClientFolder(environment.ClientFolder), InstallFolder(environment.InstallFolder),
      VersionFile(environment.VersionFile), Password(GetDeployment().ArchivePassword),
      VerificationKey(GetDeployment().ArchiveVerificationKey), ClientExeName(environment.ClientExeName)
{
    LocateClient();
}

void ExtractionJob::LocateClient()
{
    ClientPlace = ClientFolder;
    std::string target = FollowClientLink(ClientFolder.CStr());
    if (target.empty()) return;
    struct stat info;
    std::string exe = target + "/" + ClientExeName.CStr();
    bool holdsClient = stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && stat(exe.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode);
    // An exchange without the file system's help cut short between its two renames, or a
    // replacement between the removal and the move.
    bool setAside = !holdsClient && lstat(target.c_str(), &info) != 0 && errno == ENOENT &&
        (Platform::FolderExists((target + "_LastVersion_").c_str()) ||
            Platform::FolderExists((target + "_NewVersion_").c_str()));
    if (holdsClient || setAside) ClientPlace = target.c_str();
}

bool ExtractionJob::IsDelta() const
{
    return strstr(GetFileNamePart(ArchivePath.CStr()), "_base_") != nullptr;
}

PreviousClient SwapIntoPlace(const String& staging, const String& client, const String& aside)
{
    struct stat entry;
    if (lstat(client.CStr(), &entry) != 0) {
        fs::rename(staging.CStr(), client.CStr());
        return PreviousClient::None;
    }
    Log("Moving the new version from %s to %s\n", staging.CStr(), client.CStr());
    // A dangling link, a link to a file or a file is no client: it only goes out of the way.
    bool noClient = !Platform::FolderExists(client.CStr());
    // Both names stay taken: a kill leaves either the old or the new client in place.
    if (renameat2(AT_FDCWD, staging.CStr(), AT_FDCWD, client.CStr(), RENAME_EXCHANGE) == 0) {
        if (!noClient) return PreviousClient::InStaging;
        // The entry itself goes, never what a link points to.
        unlink(staging.CStr());
        return PreviousClient::None;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw fs::filesystem_error(
            "rename", staging.CStr(), client.CStr(), std::error_code(errno, std::generic_category()));
    }
    if (noClient) {
        fs::remove(client.CStr());
        fs::rename(staging.CStr(), client.CStr());
        return PreviousClient::None;
    }
    // A file system without the exchange: the old client steps aside for a moment.
    DeleteDirectoryTree(aside.CStr());
    fs::rename(client.CStr(), aside.CStr());
    std::error_code error;
    fs::rename(staging.CStr(), client.CStr(), error);
    if (error) {
        fs::rename(aside.CStr(), client.CStr());
        throw fs::filesystem_error("rename", staging.CStr(), client.CStr(), error);
    }
    return PreviousClient::Aside;
}

PlacementError::PlacementError(const String& folder, int error, bool clientKept)
    : std::runtime_error(
          std::string("The new version could not take the place of ") + folder.CStr() + ": " + SystemErrorText(error)),
      Failure {folder, SystemErrorText(error).c_str(), String(), clientKept}
{ }

PlacementError::PlacementError(const ExtractionFailure& failure)
    : std::runtime_error(std::string("The new version could not take the place of ") + failure.Folder.CStr() + ": " +
          failure.Cause.CStr()),
      Failure(failure)
{ }

void RemoveSwapLeftovers(const ExtractionJob& job, std::vector<ExtractionFailure>* leftovers)
{
    // After a swap the previous client is in the staging folder or aside. The
    // folder aside holds the only client while the client's place is empty,
    // and the staging folder while a replacement waits for the next start.
    if (!ReplacementPending(job)) ClearWorkFolder(job.StagingFolder(), leftovers);
    if (Platform::FolderExists(job.Place().CStr())) ClearWorkFolder(job.LastVersionFolder(), leftovers);
}

void CommitStagedClient(const ExtractionJob& job, const String& record)
{
    const String staging = job.StagingFolder();
    const String pending = job.PendingRecordFile();
    if (!Platform::FolderExists(staging.CStr())) Fail(String("Failed to find the new version in %s", staging.CStr()));
    // The token travels with the folder through the exchange, whatever the disk's number.
    std::string token = NewInstallToken();
    if (!ReplaceFileContent(TokenFile(staging), token.data(), token.size()))
        throw RecordError(RecordWriteFailure("the installation token in", staging));
    const std::string recordText(record.CStr(), record.Length);
    std::string text = RecordIdentityLine(TokenRecordWord, token) + recordText;
    if (!ReplaceFileContent(pending, text.data(), text.size()))
        throw RecordError(RecordWriteFailure("the pending version record", pending));
    PreviousClient previous;
    try {
        previous = SwapIntoPlace(staging, job.Place(), job.LastVersionFolder());
    } catch (const fs::filesystem_error& error) {
        // Overlayfs moves no folder of a lower layer (without redirect_dir): neither the exchange
        // nor a rename can take the previous client out of the way, so it is removed.
        if (error.code() != std::errc::cross_device_link) {
            DeleteFileUtf8(pending);
            PlacementError refused(job.Place(), error.code().value(), true);
            refused.Failure.Owner = ForeignOwner(job.Place());
            throw refused;
        }
        // Nothing of it goes unless all of it can: a client this user may only half remove
        // (another user's folders) stays whole and in use.
        std::string refusing;
        if (!MayRemoveTree(job.Place(), refusing)) {
            int code = errno;
            DeleteFileUtf8(pending);
            Log("%s cannot be moved on its file system, and this user cannot remove %s (%s): the installed client "
                "stays\n",
                job.Place().CStr(), refusing.c_str(), SystemErrorText(code).c_str());
            PlacementError refused(job.Place(), code, true);
            String entry;
            entry = refusing.c_str();
            refused.Failure.Owner = ForeignOwner(entry);
            throw refused;
        }
        Log("%s cannot be moved on its file system (%s): it is removed and the new version takes its place\n",
            job.Place().CStr(), error.code().message().c_str());
        // From here on a kill leaves a replacement that the next start completes.
        text = RecordIdentityLine(ReplaceRecordWord, token) + recordText;
        if (!ReplaceFileContent(pending, text.data(), text.size())) {
            std::string failure = RecordWriteFailure("the pending version record", pending);
            DeleteFileUtf8(pending);
            throw RecordError(failure);
        }
        // Once its removal begins the old client is no base for a delta: its record goes first,
        // so that a later start takes a full archive should the new client get lost meanwhile.
        if (!DeleteFileUtf8(job.VersionFile) && errno != ENOENT) {
            std::string failure = RecordWriteFailure("the version file", job.VersionFile);
            DeleteFileUtf8(pending);
            throw RecordError(failure);
        }
        ReplaceImmovableClient(job);
        previous = PreviousClient::Removed;
    } catch (...) {
        DeleteFileUtf8(pending);
        throw;
    }
    if (WriteVersionFile(job.VersionFile, record)) {
        DeleteFileUtf8(pending);
        DeleteFileUtf8(TokenFile(job.Place()));
        return;
    }
    int error = errno;
    // Without its record the new client would be taken for the old one: the old one comes back.
    if (UndoSwap(job, previous)) {
        DeleteFileUtf8(pending);
    } else {
        // The pending record stays: the next start writes the record the new client needs.
        Log("ERROR: Failed to put the previous version back in %s: ", job.Place().CStr());
        LogSystemError(static_cast<uint32_t>(errno));
    }
    throw RecordError(
        String("Failed to write the version file %s: %s", job.VersionFile.CStr(), strerror(error)).CStr());
}

void ExtractFullArchive(ExtractionJob& job, ArchiveTools& tools, std::vector<ExtractionFailure>* leftovers)
{
    CreateStagingFolder(job, false, leftovers);
    const String staging = job.StagingFolder();
    Log("Verifying signature and extracting full release (%s) to %s\n", job.ArchivePath.CStr(), staging.CStr());
    if (!tools.ExtractArchive(job.ArchivePath, staging, job.Password, job.VerificationKey)) {
        Fail(String("Failed to extract full (%s) release to: %s\n", job.ArchivePath.CStr(), staging.CStr()));
    }
}

String FindFullDisk(const ExtractionJob& job)
{
    // The disk of the staging folder, and the install folder's with the patches and the records.
    String beside = job.InstallFolder;
    if (job.ClientIsLinked()) {
        std::string parent = fs::path(job.Place().CStr()).parent_path().string();
        beside = parent.c_str();
    }
    for (const String& folder : {beside, job.InstallFolder}) {
        if (!HasRoom(folder)) return folder;
    }
    return String();
}

void RemoveReleaseArchives(const String& releaseFolder)
{
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(releaseFolder.CStr()), closedir);
    if (!folder) return;
    const std::string tagSuffix = std::string(ClientFileSuffix) + ".etag";
    std::vector<std::string> names;
    while (const dirent* entry = readdir(folder.get())) {
        const char* name = entry->d_name;
        if (StartsWith(name, ClientFilePrefix) &&
            (EndsWith(name, ClientFileSuffix) || EndsWith(name, tagSuffix.c_str())))
            names.push_back(name);
    }
    for (const std::string& name : names) {
        String path = NormalizeDirectory(releaseFolder) + name.c_str();
        struct stat info;
        if (lstat(path.CStr(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        Log("Deleting the archive of another release: %s\n", path.CStr());
        if (!DeleteFileUtf8(path)) LogSystemError(static_cast<uint32_t>(errno));
    }
}

int32_t ExtractClientArchive(
    const ExtractionJob& job, ExtractionFailure* failure, std::vector<ExtractionFailure>* leftovers)
{
    ExtractionJob work = job;
    if (!work.ClientPlace.Length) work.LocateClient();
    const String deltaUpdate = work.DeltaUpdateFolder();
    const bool delta = work.IsDelta();
    int32_t result = delta ? ExtractionDeltaFailed : ExtractionFullFailed;

    // The staged client of a replacement that waits is the only whole one: it is kept, and
    // nothing is built on what is left of the old one.
    if (ReplacementPending(work)) {
        ExtractionFailure waiting {work.Place(), String(), String(), false};
        SettlePendingRecord(work, &waiting);
        if (ReplacementPending(work)) {
            Log("ERROR: The replacement of %s waits: nothing else is installed\n", work.Place().CStr());
            if (failure) *failure = waiting;
            return ExtractionNotPlaced;
        }
    }

    // Every archive is verified, whatever its version: without a key nothing
    // is unpacked and the installed client stays as it is.
    if (work.VerificationKey.Length == 0) {
        Log("WARNING: couldn't load verification key, can't check archive signature!\n");
        return result;
    }
    if (work.ClientIsLinked())
        Log("The client lies in %s, linked from %s: the new version is made there\n", work.Place().CStr(),
            work.ClientFolder.CStr());

    // The installed client is only read until the new one is complete: it is
    // replaced in one step at the end, so a bad archive or a failed patch
    // leaves it as it was.
    ArchiveTools tools(work.InstallFolder + SevenZipToolName);
    try {
        if (delta) {
            const String& client = work.Place();
            if (!Platform::FolderExists(client.CStr()))
                Fail("Trying to apply delta update but can't find last full client version");
            ClearWorkFolderOrStop(deltaUpdate, leftovers);
            ClearWorkFolderOrStop(work.StagingFolder(), leftovers);
            Log("Verifying signature and extracting delta patch (%s) to %s\n", work.ArchivePath.CStr(),
                deltaUpdate.CStr());
            if (!tools.ExtractArchive(work.ArchivePath, deltaUpdate, work.Password, work.VerificationKey)) {
                Fail(String("Failed to extract delta update (%s) to: %s", work.ArchivePath.CStr(), deltaUpdate.CStr()));
            }
            CreateStagingFolder(work, true, leftovers);
            const String staging = work.StagingFolder();
            Log("Applying delta patch (%s + %s) -> %s\n", client.CStr(), deltaUpdate.CStr(), staging.CStr());
            if (!tools.ApplyDelta(client, deltaUpdate, staging)) {
                Fail(String("Failed to apply delta patch (%s + %s) -> %s\n", client.CStr(), deltaUpdate.CStr(),
                    staging.CStr()));
            }
        } else {
            ExtractFullArchive(work, tools, leftovers);
        }
        CommitStagedClient(work, GetFileNamePart(work.ArchivePath.CStr()));
        result = ExtractionInstalled;
    } catch (const RecordError& error) {
        // The client is the previous one and works; a repair would meet the same disk.
        Log("ERROR: %s\n", error.what());
        result = ExtractionFullFailed;
    } catch (const PlacementError& error) {
        // A sound new version that its folder did not take: no repair can help.
        Log("ERROR: %s\n", error.what());
        result = ExtractionNotPlaced;
        if (failure) *failure = error.Failure;
    } catch (const std::exception& error) {
        Log("ERROR: %s\n", error.what());
    }
    // Bytes that fail their check stay the same with every 304 for their entity tag: a new
    // download, without the tag, may mend them.
    if (result != ExtractionInstalled && tools.ArchiveRejected) {
        Log("Deleting %s and its entity tag: the archive failed its signature check\n", work.ArchivePath.CStr());
        for (const String& path : {work.ArchivePath, work.ArchivePath + ".etag"}) {
            if (!DeleteFileUtf8(path) && errno != ENOENT) LogSystemError(static_cast<uint32_t>(errno));
        }
        result = ExtractionArchiveDamaged;
    }
    // A tool that may not run there: neither room nor a repair would help.
    if (result != ExtractionInstalled && result != ExtractionArchiveDamaged) {
        String refused = FolderThatRunsNoPrograms(tools.UnstartedTool.c_str(), tools.StartError);
        if (refused.Length) {
            result = ExtractionCannotRun;
            if (failure) *failure = {refused, String(), String(), false};
        }
    }
    // Looked at before the leftovers go: they hold what filled the disk.
    if (result != ExtractionInstalled && result != ExtractionCannotRun && result != ExtractionArchiveDamaged) {
        String full = FindFullDisk(work);
        if (full.Length) {
            Log("ERROR: The disk that holds %s is full\n", full.CStr());
            result = ExtractionDiskFull;
            if (failure) *failure = {full, String(), String(), false};
        }
    }
    RemoveSwapLeftovers(work, leftovers);
    ClearWorkFolder(deltaUpdate, leftovers);
    // Installed and recorded: nothing is left to do again, also when the window has gone.
    if (result == ExtractionInstalled) {
        DeleteFileUtf8(work.ArchivePath);
        DeleteFileUtf8(work.ArchivePath + ".etag");
        // Archives of other releases, also partial ones of a download that was cut short,
        // would stay for good: nothing downloads under their names again.
        RemoveReleaseArchives(work.ReleaseFolder());
    }
    return result;
}

bool WriteVersionFile(const String& versionFile, const String& text)
{
    return ReplaceFileContent(versionFile, text.CStr(), text.Length);
}

bool ReadRecordText(const String& path, String& record)
{
    std::string content;
    if (!ReadWholeFile(path, RecordTextLimit, content)) return false;
    record.Assign(content.data(), static_cast<int>(content.size()));
    return true;
}

namespace {

// The archive of the installed release and its entity tag, which a run cut short between the
// version file and their deletion leaves: nothing downloads under that name again.
void RemoveInstalledArchive(const ExtractionJob& job)
{
    std::string text;
    if (!ReadWholeFile(job.VersionFile, RecordTextLimit, text)) return;
    std::string name = text.substr(0, text.find_first_of("\r\n"));
    if (!StartsWith(name.c_str(), ClientFilePrefix) || !EndsWith(name.c_str(), ClientFileSuffix) ||
        name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return;
    String archive = job.ReleaseFolder() + name.c_str();
    for (const String& path : {archive, archive + ".etag"}) {
        struct stat info;
        if (lstat(path.CStr(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        Log("Deleting the archive of the installed release: %s\n", path.CStr());
        if (!DeleteFileUtf8(path)) LogSystemError(static_cast<uint32_t>(errno));
    }
}

}  // namespace

void RecoverInstallation(const Environment& environment)
{
    ExtractionJob job(environment, String());
    const String& client = job.Place();
    const String aside = job.LastVersionFolder();
    const String pending = job.PendingRecordFile();
    if (job.ClientIsLinked()) Log("The client lies in %s, linked from %s\n", client.CStr(), job.ClientFolder.CStr());
    // The temporary names first: the record below is written through one of them.
    RemoveLeftover(job.VersionFile + ".tmp");
    RemoveLeftover(pending + ".tmp");

    // Cut between the two renames of an exchange without the file system's help.
    struct stat entry;
    if (lstat(client.CStr(), &entry) != 0 && errno == ENOENT && lstat(aside.CStr(), &entry) == 0) {
        Log("Putting the previous version back from %s to %s\n", aside.CStr(), client.CStr());
        if (!MoveFileUtf8(aside.CStr(), client.CStr())) {
            Log("ERROR: Failed to put the previous version back: ");
            LogSystemError(static_cast<uint32_t>(errno));
        }
    }

    SettlePendingRecord(job);
    // The token has done its work once no record waits for it.
    if (access(pending.CStr(), F_OK) != 0 && errno == ENOENT) RemoveLeftover(TokenFile(client));

    // A replacement that could not be completed keeps the new client staged for the next start.
    if (!ReplacementPending(job)) RemoveLeftover(job.StagingFolder());
    RemoveLeftover(job.DeltaUpdateFolder());
    if (Platform::FolderExists(client.CStr())) RemoveLeftover(aside);
    for (const String& folder : {job.StagingFolder(), job.DeltaUpdateFolder(), aside}) RemoveMovedWorkFolders(folder);
    RemoveInstalledArchive(job);
}

bool CompleteWaitingReplacement(const Environment& environment, ExtractionFailure* failure)
{
    ExtractionJob job(environment, String());
    if (!ReplacementPending(job)) return true;
    ExtractionFailure waiting {job.Place(), String(), String(), false};
    SettlePendingRecord(job, &waiting);
    if (!ReplacementPending(job)) return true;
    // The record stayed for another reason: its version file could not be written.
    if (!waiting.Cause.Length) waiting.Cause = SystemErrorText(errno).c_str();
    if (failure) *failure = waiting;
    return false;
}

String ForeignOwner(const String& path)
{
    uid_t self = geteuid();
    struct stat info;
    if (self == 0 || lstat(path.CStr(), &info) != 0) return String();
    String name;
    if (info.st_uid != self) return name = Platform::UserName(info.st_uid).c_str();
    if (!S_ISDIR(info.st_mode)) return name;
    std::error_code error;
    fs::recursive_directory_iterator entry(path.CStr(), fs::directory_options::skip_permission_denied, error);
    for (size_t seen = 0; !error && entry != fs::recursive_directory_iterator() && seen < ForeignOwnerLookLimit;
         entry.increment(error), ++seen) {
        if (lstat(entry->path().c_str(), &info) == 0 && info.st_uid != self)
            return name = Platform::UserName(info.st_uid).c_str();
    }
    return name;
}

void MoveLegacyInstallation(const String& installFolder, const String& clientFolder, const String& versionFile)
{
    // The parent of the install folder, with its separator.
    String oldRoot;
    for (int i = static_cast<int>(installFolder.Length) - 2; i >= 0; i--) {
        if (installFolder.Data[i] == '/' || installFolder.Data[i] == '\\') {
            oldRoot = installFolder.Mid(0, i + 1);
            break;
        }
    }
    auto path = [&](const char* name) { return std::string((oldRoot + name).CStr()); };
    std::error_code ignored;
    try {
        if (fs::exists(clientFolder.CStr())) {
            Platform::RemoveTree(path("Tavrin Client"));
            fs::remove(path("version.txt"), ignored);
            Platform::RemoveTree(path("Media"));
        } else if (fs::exists(path("Tavrin Client"))) {
            Log("Found legacy installation, moving to new directory: %s\n", installFolder.CStr());
            fs::rename(path("Tavrin Client"), clientFolder.CStr(), ignored);
            fs::rename(path("version.txt"), versionFile.CStr(), ignored);
            fs::rename(path("Media"), (installFolder + "Media").CStr(), ignored);
        }
        Platform::RemoveTree(path("Release"));
        String tool(SevenZipToolName);
        for (const String& name :
            {String("tavrin.cfg"), String("tavrin.log"), tool, tool + ".etag", String("last_output_log.txt")}) {
            fs::remove(path(name.CStr()), ignored);
        }
    } catch (const fs::filesystem_error&) {
        // An existence test that fails ends the move; nothing is reported.
    }
}

uint32_t FindProcessByImagePath(const String& path)
{
    if (!Platform::ProcAvailable()) {
        Log("WARNING: no /proc here: a running client cannot be found and is not ended\n");
        return 0;
    }
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path.CStr(), error);
    std::string wanted = error ? std::string(path.CStr()) : resolved.string();
    for (pid_t id : Platform::ListProcessIds()) {
        if (Platform::ProcessExecutablePath(id) == wanted) return static_cast<uint32_t>(id);
    }
    return 0;
}

bool EndClientProcess(uint32_t pid)
{
    return Platform::EndProcessTree(static_cast<pid_t>(pid), static_cast<int>(ClientEndWait.count()));
}
