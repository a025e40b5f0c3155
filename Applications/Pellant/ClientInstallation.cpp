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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/ArchiveTools.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Base/Thread.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Platform/Descriptor.h"
#include "Platform/FileTree.h"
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
// How long the end of a running client is waited for.
constexpr std::chrono::milliseconds ClientEndWait {1000};

// Makes the renames in the folder that holds path reach the disk.
void SyncParentFolder(const String& path)
{
    std::string folder = fs::path(path.CStr()).parent_path().string();
    Platform::Descriptor owner(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (owner.Valid()) fsync(owner.Get());
}

// Replaces path's content with size bytes of data: written beside it, on the
// disk, then renamed over it, so that a kill or a power cut leaves the old
// content or the new one.
bool ReplaceFileContent(const String& path, const char* data, size_t size)
{
    String temporary = path + ".tmp";
    bool written = false;
    {
        FilePtr file(OpenFileUtf8(temporary, "wb"));
        if (!file) return false;
        written =
            fwrite(data, 1, size, file.get()) == size && fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
        written = fclose(file.release()) == 0 && written;
    }
    if (written && MoveFileUtf8(temporary.CStr(), path.CStr())) {
        SyncParentFolder(path);
        return true;
    }
    DeleteFileUtf8(temporary);
    return false;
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

// A pending record: the identity of the folder about to become the client
// folder on its first line, the record text after it.
std::string PendingRecordText(const struct stat& folder, const String& record)
{
    char identity[IdentityLineSize];
    snprintf(identity, sizeof(identity), "%llu %llu\n", static_cast<unsigned long long>(folder.st_dev),
        static_cast<unsigned long long>(folder.st_ino));
    return std::string(identity) + std::string(record.CStr(), record.Length);
}

bool ParsePendingRecord(const std::string& text, dev_t& device, ino_t& inode, String& record)
{
    unsigned long long dev = 0, ino = 0;
    size_t line = text.find('\n');
    if (line == std::string::npos || sscanf(text.c_str(), "%llu %llu", &dev, &ino) != 2) return false;
    device = static_cast<dev_t>(dev);
    inode = static_cast<ino_t>(ino);
    record.Assign(text.data() + line + 1, static_cast<int>(text.size() - line - 1));
    return true;
}

bool IsSameFolder(const String& path, dev_t device, ino_t inode)
{
    struct stat info;
    return lstat(path.CStr(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == device && info.st_ino == inode;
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

// Undoes SwapIntoPlace: the previous client back in the client folder's place,
// the new one in the staging folder's. False when the previous client is not
// back in place.
bool UndoSwap(const ExtractionJob& job, PreviousClient previous)
{
    const char* client = job.ClientFolder.CStr();
    String staging = job.StagingFolder();
    switch (previous) {
    case PreviousClient::InStaging: return renameat2(AT_FDCWD, staging.CStr(), AT_FDCWD, client, RENAME_EXCHANGE) == 0;
    case PreviousClient::Aside:
        // A kill between the two leaves the client folder missing: the next start puts it back.
        return rename(client, staging.CStr()) == 0 && rename(job.LastVersionFolder().CStr(), client) == 0;
    case PreviousClient::None: return rename(client, staging.CStr()) == 0;
    }
    return false;
}

// The client folder is the folder the pending record names: the exchange took place and the
// version file gets the record's text. Otherwise the record goes.
void SettlePendingRecord(const ExtractionJob& job)
{
    const String pending = job.PendingRecordFile();
    std::string text;
    if (!ReadWholeFile(pending, PendingRecordLimit, text)) {
        if (errno == ENOENT) return;
        Log("WARNING: unreadable pending version record %s, dropped\n", pending.CStr());
        RemoveLeftover(pending);
        return;
    }
    dev_t device = 0;
    ino_t inode = 0;
    String record;
    if (!ParsePendingRecord(text, device, inode, record)) {
        Log("WARNING: unreadable pending version record %s, dropped\n", pending.CStr());
    } else if (IsSameFolder(job.ClientFolder, device, inode)) {
        Log("Recording the installation that was cut short: %s\n", record.CStr());
        if (!WriteVersionFile(job.VersionFile, record)) {
            Log("ERROR: Failed to write the version file %s: ", job.VersionFile.CStr());
            LogSystemError(static_cast<uint32_t>(errno));
            // Without a record the client counts as unknown and a full archive replaces it;
            // while the old record stays, the pending one is kept for the next start.
            if (!DeleteFileUtf8(job.VersionFile) && errno != ENOENT) return;
        }
    } else {
        Log("Dropping the record of an installation that did not take place: %s\n", record.CStr());
    }
    DeleteFileUtf8(pending);
}

}  // namespace

ExtractionJob::ExtractionJob(const Environment& environment, const String& archivePath)
    : ArchivePath(archivePath), ClientFolder(environment.ClientFolder), InstallFolder(environment.InstallFolder),
      VersionFile(environment.VersionFile), Password(GetDeployment().ArchivePassword),
      VerificationKey(GetDeployment().ArchiveVerificationKey)
{ }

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

void RemoveSwapLeftovers(const ExtractionJob& job)
{
    // After a swap the previous client is in the staging folder or aside. The
    // folder aside holds the only client while the client folder is missing.
    DeleteDirectoryTree(job.StagingFolder().CStr());
    if (Platform::FolderExists(job.ClientFolder.CStr())) DeleteDirectoryTree(job.LastVersionFolder().CStr());
}

void CommitStagedClient(const ExtractionJob& job, const String& record)
{
    const String staging = job.StagingFolder();
    const String pending = job.PendingRecordFile();
    struct stat folder;
    if (lstat(staging.CStr(), &folder) != 0) Fail(String("Failed to find the new version in %s", staging.CStr()));
    std::string text = PendingRecordText(folder, record);
    if (!ReplaceFileContent(pending, text.data(), text.size()))
        throw RecordError(String("Failed to write the pending version record %s", pending.CStr()).CStr());
    PreviousClient previous;
    try {
        previous = SwapIntoPlace(staging, job.ClientFolder, job.LastVersionFolder());
    } catch (...) {
        DeleteFileUtf8(pending);
        throw;
    }
    if (WriteVersionFile(job.VersionFile, record)) {
        DeleteFileUtf8(pending);
        return;
    }
    int error = errno;
    // Without its record the new client would be taken for the old one: the old one comes back.
    if (UndoSwap(job, previous)) {
        DeleteFileUtf8(pending);
    } else {
        // The pending record stays: the next start writes the record the new client needs.
        Log("ERROR: Failed to put the previous version back in %s: ", job.ClientFolder.CStr());
        LogSystemError(static_cast<uint32_t>(errno));
    }
    throw RecordError(
        String("Failed to write the version file %s: %s", job.VersionFile.CStr(), strerror(error)).CStr());
}

void ExtractFullArchive(const ExtractionJob& job, ArchiveTools& tools)
{
    const String staging = job.StagingFolder();
    DeleteDirectoryTree(staging.CStr());
    if (!CreateDirectoryRecursive(staging.CStr(), 0, true)) {
        Fail(String("Failed to create extraction directory: %s\n", staging.CStr()));
    }
    Log("Verifying signature and extracting full release (%s) to %s\n", job.ArchivePath.CStr(), staging.CStr());
    if (!tools.ExtractArchive(job.ArchivePath, staging, job.Password, job.VerificationKey)) {
        Fail(String("Failed to extract full (%s) release to: %s\n", job.ArchivePath.CStr(), staging.CStr()));
    }
}

int32_t ExtractClientArchive(const ExtractionJob& job)
{
    const String deltaUpdate = job.DeltaUpdateFolder();
    const String staging = job.StagingFolder();
    const String& client = job.ClientFolder;
    const bool delta = job.IsDelta();
    int32_t result = delta ? ExtractionDeltaFailed : ExtractionFullFailed;

    // Every archive is verified, whatever its version: without a key nothing
    // is unpacked and the installed client stays as it is.
    if (job.VerificationKey.Length == 0) {
        Log("WARNING: couldn't load verification key, can't check archive signature!\n");
        return result;
    }

    // The installed client is only read until the new one is complete: it is
    // replaced in one step at the end, so a bad archive or a failed patch
    // leaves it as it was.
    ArchiveTools tools(job.InstallFolder + SevenZipToolName);
    try {
        if (delta) {
            if (!Platform::FolderExists(client.CStr()))
                Fail("Trying to apply delta update but can't find last full client version");
            DeleteDirectoryTree(deltaUpdate.CStr());
            DeleteDirectoryTree(staging.CStr());
            Log("Verifying signature and extracting delta patch (%s) to %s\n", job.ArchivePath.CStr(),
                deltaUpdate.CStr());
            if (!tools.ExtractArchive(job.ArchivePath, deltaUpdate, job.Password, job.VerificationKey)) {
                Fail(String("Failed to extract delta update (%s) to: %s", job.ArchivePath.CStr(), deltaUpdate.CStr()));
            }
            if (!CreateDirectoryRecursive(staging.CStr(), 0, true)) {
                Fail(String("Failed to create target directory: %s\n", staging.CStr()));
            }
            Log("Applying delta patch (%s + %s) -> %s\n", client.CStr(), deltaUpdate.CStr(), staging.CStr());
            if (!tools.ApplyDelta(client, deltaUpdate, staging)) {
                Fail(String("Failed to apply delta patch (%s + %s) -> %s\n", client.CStr(), deltaUpdate.CStr(),
                    staging.CStr()));
            }
        } else {
            ExtractFullArchive(job, tools);
        }
        CommitStagedClient(job, GetFileNamePart(job.ArchivePath.CStr()));
        result = ExtractionInstalled;
    } catch (const RecordError& error) {
        // The client is the previous one and works; a repair would meet the same disk.
        Log("ERROR: %s\n", error.what());
        result = ExtractionFullFailed;
    } catch (const std::exception& error) {
        Log("ERROR: %s\n", error.what());
    }
    RemoveSwapLeftovers(job);
    DeleteDirectoryTree(deltaUpdate.CStr());
    // Installed and recorded: nothing is left to do again, also when the window has gone.
    if (result == ExtractionInstalled) {
        DeleteFileUtf8(job.ArchivePath);
        DeleteFileUtf8(job.ArchivePath + ".etag");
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

void RecoverInstallation(const Environment& environment)
{
    ExtractionJob job(environment, String());
    const String& client = job.ClientFolder;
    const String aside = job.LastVersionFolder();
    const String pending = job.PendingRecordFile();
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

    for (const String& folder : {job.StagingFolder(), job.DeltaUpdateFolder()}) RemoveLeftover(folder);
    if (Platform::FolderExists(client.CStr())) RemoveLeftover(aside);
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
