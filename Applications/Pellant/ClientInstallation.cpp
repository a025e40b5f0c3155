#include "ClientInstallation.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ArchiveTools.h"
#include "Deployment.h"
#include "Environment.h"
#include "FileSystem.h"
#include "Log.h"
#include "Platform/Paths.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "TextHelpers.h"
#include "Thread.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const String& text) {
    throw std::runtime_error(text.CStr());
}

}  // namespace

ExtractionJob::ExtractionJob(const Environment& environment, const String& archivePath)
    : ArchivePath(archivePath),
      ClientFolder(environment.ClientFolder),
      InstallFolder(environment.InstallFolder),
      Password(GetDeployment().ArchivePassword),
      VerificationKey(GetDeployment().ArchiveVerificationKey) {}

bool ExtractionJob::IsDelta() const {
    return strstr(GetFileNamePart(ArchivePath.CStr()), "_base_") != nullptr;
}

int32_t ExtractClientArchive(const ExtractionJob& job) {
    const String lastVersion = job.LastVersionFolder();
    const String deltaUpdate = job.DeltaUpdateFolder();
    const String& client = job.ClientFolder;
    const bool delta = job.IsDelta();
    int32_t result = delta ? ExtractionDeltaFailed : ExtractionFullFailed;

    // Every archive is verified, whatever its version: without a key nothing
    // is unpacked and the installed client stays as it is.
    if (job.VerificationKey.Length == 0) {
        Log("WARNING: couldn't load verification key, can't check archive signature!\n");
        return result;
    }

    ArchiveTools tools(job.InstallFolder + "7za.exe");
    try {
        if (delta) {
            if (!Platform::FolderExists(client.CStr())) Fail("Trying to apply delta update but can't find last full client version");
            DeleteDirectoryTree(lastVersion.CStr());
            DeleteDirectoryTree(deltaUpdate.CStr());
            SleepMilliseconds(100);
            Log("Moving current version from %s to %s\n", client.CStr(), lastVersion.CStr());
            fs::rename(client.CStr(), lastVersion.CStr());
            SleepMilliseconds(100);
            Log("Verifying signature and extracting delta patch (%s) to %s\n", job.ArchivePath.CStr(),
                deltaUpdate.CStr());
            if (!tools.ExtractArchive(job.ArchivePath, deltaUpdate, job.Password, job.VerificationKey)) {
                Fail(String("Failed to extract delta update (%s) to: %s", job.ArchivePath.CStr(), deltaUpdate.CStr()));
            }
            if (!CreateDirectoryRecursive(client.CStr(), 0, true)) {
                Fail(String("Failed to create target directory: %s\n", client.CStr()));
            }
            SleepMilliseconds(100);
            Log("Applying delta patch (%s + %s) -> %s\n", lastVersion.CStr(), deltaUpdate.CStr(), client.CStr());
            if (!tools.ApplyDelta(lastVersion, deltaUpdate, client)) {
                Fail(String("Failed to apply delta patch (%s + %s) -> %s\n", lastVersion.CStr(), deltaUpdate.CStr(),
                            client.CStr()));
            }
        } else {
            DeleteDirectoryTree(client.CStr());
            SleepMilliseconds(100);
            if (!CreateDirectoryRecursive(client.CStr(), 0, true)) {
                Fail(String("Failed to create extraction directory: %s\n", client.CStr()));
            }
            SleepMilliseconds(100);
            Log("Verifying signature and extracting full release (%s) to %s\n", job.ArchivePath.CStr(), client.CStr());
            if (!tools.ExtractArchive(job.ArchivePath, client, job.Password, job.VerificationKey)) {
                Fail(String("Failed to extract full (%s) release to: %s\n", job.ArchivePath.CStr(), client.CStr()));
            }
        }
        result = ExtractionInstalled;
    } catch (const std::exception& error) {
        Log("ERROR: %s\n", error.what());
        DeleteDirectoryTree(client.CStr());
    }
    DeleteDirectoryTree(lastVersion.CStr());
    DeleteDirectoryTree(deltaUpdate.CStr());
    return result;
}

void RecordInstalledArchive(const String& versionFile, const String& archivePath) {
    if (FILE* file = OpenFileUtf8(versionFile, "wt")) {
        fprintf(file, "%s", GetFileNamePart(archivePath.CStr()));
        fclose(file);
    }
    DeleteFileUtf8(archivePath);
    DeleteFileUtf8(archivePath + ".etag");
}

void MoveLegacyInstallation(const String& installFolder, const String& clientFolder, const String& versionFile) {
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
        for (const char* name : {"tavrin.cfg", "tavrin.log", "7za.exe", "7za.exe.etag", "last_output_log.txt"}) {
            fs::remove(path(name), ignored);
        }
    } catch (const fs::filesystem_error&) {
        // An existence test that fails ends the move; nothing is reported.
    }
}

uint32_t FindProcessByImagePath(const String& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path.CStr(), error);
    std::string wanted = error ? std::string(path.CStr()) : resolved.string();
    for (pid_t id : Platform::ListProcessIds(2048)) {
        if (Platform::ProcessExecutablePath(id) == wanted) return static_cast<uint32_t>(id);
    }
    return 0;
}

bool EndClientProcess(uint32_t pid) {
    return Platform::EndProcessTree(static_cast<pid_t>(pid), 1000);
}
