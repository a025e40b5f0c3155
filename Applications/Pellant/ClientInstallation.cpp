#include "Pellant/ClientInstallation.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>

#include "Base/ArchiveTools.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Base/Thread.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Platform/Paths.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const String& text)
{
    throw std::runtime_error(text.CStr());
}

}  // namespace

ExtractionJob::ExtractionJob(const Environment& environment, const String& archivePath)
    : ArchivePath(archivePath), ClientFolder(environment.ClientFolder), InstallFolder(environment.InstallFolder),
      Password(GetDeployment().ArchivePassword), VerificationKey(GetDeployment().ArchiveVerificationKey)
{ }

bool ExtractionJob::IsDelta() const
{
    return strstr(GetFileNamePart(ArchivePath.CStr()), "_base_") != nullptr;
}

void SwapIntoPlace(const String& staging, const String& client, const String& aside)
{
    if (!Platform::FolderExists(client.CStr())) {
        fs::rename(staging.CStr(), client.CStr());
        return;
    }
    Log("Moving the new version from %s to %s\n", staging.CStr(), client.CStr());
    // Both names stay taken: a kill leaves either the old or the new client in place.
    if (renameat2(AT_FDCWD, staging.CStr(), AT_FDCWD, client.CStr(), RENAME_EXCHANGE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw fs::filesystem_error(
            "rename", staging.CStr(), client.CStr(), std::error_code(errno, std::generic_category()));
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
}

void RemoveSwapLeftovers(const ExtractionJob& job)
{
    // After a swap the previous client is in the staging folder or aside. The
    // folder aside holds the only client while the client folder is missing.
    DeleteDirectoryTree(job.StagingFolder().CStr());
    if (Platform::FolderExists(job.ClientFolder.CStr())) DeleteDirectoryTree(job.LastVersionFolder().CStr());
}

void InstallFullArchive(const ExtractionJob& job, ArchiveTools& tools)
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
    SwapIntoPlace(staging, job.ClientFolder, job.LastVersionFolder());
}

int32_t ExtractClientArchive(const ExtractionJob& job)
{
    const String lastVersion = job.LastVersionFolder();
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
            SwapIntoPlace(staging, client, lastVersion);
        } else {
            InstallFullArchive(job, tools);
        }
        result = ExtractionInstalled;
    } catch (const std::exception& error) {
        Log("ERROR: %s\n", error.what());
    }
    RemoveSwapLeftovers(job);
    DeleteDirectoryTree(deltaUpdate.CStr());
    return result;
}

bool WriteVersionFile(const String& versionFile, const String& text)
{
    // Written beside it and renamed over it: a kill leaves the old name or the new one.
    String temporary = versionFile + ".tmp";
    FILE* file = OpenFileUtf8(temporary, "wt");
    if (!file) return false;
    bool written = fprintf(file, "%s", text.CStr()) >= 0;
    written = fclose(file) == 0 && written;
    if (written && MoveFileUtf8(temporary.CStr(), versionFile.CStr())) return true;
    DeleteFileUtf8(temporary);
    return false;
}

void RecordInstalledArchive(const String& versionFile, const String& archivePath)
{
    WriteVersionFile(versionFile, GetFileNamePart(archivePath.CStr()));
    DeleteFileUtf8(archivePath);
    DeleteFileUtf8(archivePath + ".etag");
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
            fs::remove_all(path("Tavrin Client"), ignored);
            fs::remove(path("version.txt"), ignored);
            fs::remove_all(path("Media"), ignored);
        } else if (fs::exists(path("Tavrin Client"))) {
            Log("Found legacy installation, moving to new directory: %s\n", installFolder.CStr());
            fs::rename(path("Tavrin Client"), clientFolder.CStr(), ignored);
            fs::rename(path("version.txt"), versionFile.CStr(), ignored);
            fs::rename(path("Media"), (installFolder + "Media").CStr(), ignored);
        }
        fs::remove_all(path("Release"), ignored);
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
    for (pid_t id : Platform::ListProcessIds(2048)) {
        if (Platform::ProcessExecutablePath(id) == wanted) return static_cast<uint32_t>(id);
    }
    return 0;
}

bool EndClientProcess(uint32_t pid)
{
    return Platform::EndProcessTree(static_cast<pid_t>(pid), 1000);
}
