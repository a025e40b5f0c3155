#pragma once
// Installing a downloaded client archive: the extraction that runs on the task
// worker, the bookkeeping after it, the move of a legacy installation and the
// look-up and ending of a running client.
#include <cstdint>

#include "Base/String.h"

class ArchiveTools;
class Environment;

// ExtractionJob::Result
enum ExtractionResult : int32_t {
    ExtractionInstalled = 0,
    ExtractionFullFailed = 1,
    ExtractionDeltaFailed = 2,
};

// Everything the extraction reads, copied on the UI thread when the task is
// made, so that the worker never reads the dialog or the environment: the
// user may quit while the extraction runs on.
struct ExtractionJob {
    String ArchivePath;      // '/' separators
    String ClientFolder;     // no trailing separator
    String InstallFolder;    // trailing '/'
    String Password;         // of the release archives
    String VerificationKey;  // PEM public key that signs them

    ExtractionJob() = default;
    ExtractionJob(const Environment& environment, const String& archivePath);

    String LastVersionFolder() const { return InstallFolder + "_LastVersion_"; }
    String DeltaUpdateFolder() const { return InstallFolder + "_DeltaUpdate_"; }
    // Where the new client is built before it takes the client folder's place.
    String StagingFolder() const { return InstallFolder + "_NewVersion_"; }
    bool IsDelta() const;
};

// Verifies and unpacks a full archive, or verifies and unpacks a delta archive
// and rebuilds the client from the installed one, into the staging folder,
// and only then puts the result in the client folder's place. Any failure
// leaves the installed client as it was. Returns an ExtractionResult. Worker
// only.
int32_t ExtractClientArchive(const ExtractionJob& job);

// The full-archive part of the above on its own (also the install mode's):
// throws std::exception with the failure's text; the client folder is only
// replaced after the extraction succeeded. The calling thread blocks.
void InstallFullArchive(const ExtractionJob& job, ArchiveTools& tools);

// Puts the folder staging in the client folder's place; the previous client
// is left in staging, or in aside where the file system cannot exchange two
// names in one step. Throws std::filesystem::filesystem_error while the
// previous client is still in the client folder's place.
void SwapIntoPlace(const String& staging, const String& client, const String& aside);

// After an installation, whether it succeeded or not: removes the staging
// folder, and the folder aside once the client folder exists again.
void RemoveSwapLeftovers(const ExtractionJob& job);

// Replaces the version file's content with text in one rename. False when it
// could not be written; the old file then stays.
bool WriteVersionFile(const String& versionFile, const String& text);

// After a successful installation: the archive's file name into the version
// file, the archive and its entity-tag file deleted. UI thread.
void RecordInstalledArchive(const String& versionFile, const String& archivePath);

// Moves the client of the previous layout (beside the install folder) into the
// install folder, or deletes it when the new layout is in use, and removes the
// previous layout's leftovers. Reports nothing. UI thread.
void MoveLegacyInstallation(const String& installFolder, const String& clientFolder, const String& versionFile);

// The id of a process that runs from path (compared as the resolved path), 0
// when none does. Only the first 2048 processes are examined.
uint32_t FindProcessByImagePath(const String& path);

// Ends the process and everything it started and waits up to a second for it.
// False when it could not be ended.
bool EndClientProcess(uint32_t pid);
