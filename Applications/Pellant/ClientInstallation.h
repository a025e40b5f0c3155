#pragma once
// Installing a downloaded client archive: the extraction that runs on the task
// worker, the bookkeeping after it, the move of a legacy installation and the
// look-up and ending of a running client.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Base/String.h"

class ArchiveTools;
class Environment;

// ExtractionJob::Result
enum ExtractionResult : int32_t {
    ExtractionInstalled = 0,
    ExtractionFullFailed = 1,
    ExtractionDeltaFailed = 2,
    // Either kind failed on a disk without room: a repair would need more room still.
    ExtractionDiskFull = 3,
    // The new version was made and verified, but could not take the client's place.
    ExtractionNotPlaced = 4,
    // A tool could not start because its folder may run no programs: nothing would run there.
    ExtractionCannotRun = 5,
    // Either kind failed because the archive's bytes failed the signature check: the archive
    // and its entity tag are gone, and a new download may bring sound bytes.
    ExtractionArchiveDamaged = 6,
};

// What a failed installation names: a folder, and the system's reason where one is known.
struct ExtractionFailure {
    String Folder;
    String Cause;
    // The user that owns what could not be changed there, when that is another user; else empty.
    String Owner;
    // The installed client is whole and where it was: it may still be started.
    bool ClientKept = false;
};

// The file in the staged folder that holds the random token the pending record names: the
// record finds its folder by it also after a reboot that numbers the disks anew.
inline constexpr char InstallTokenName[] = ".install-token";
// The install folder's subfolder that the client archives are downloaded to.
inline constexpr char ReleaseSubfolder[] = "Release/";

// Everything the extraction reads, copied on the UI thread when the task is
// made, so that the worker never reads the dialog or the environment: the
// user may quit while the extraction runs on.
struct ExtractionJob {
    String ArchivePath;      // '/' separators
    String ClientFolder;     // no trailing separator
    String InstallFolder;    // trailing '/'
    String VersionFile;      // names the installed archive
    String Password;         // of the release archives
    String VerificationKey;  // PEM public key that signs them
    String ClientExeName {"Tavrin.exe"};
    // The folder that holds the client: ClientFolder, or the folder that a link of its name
    // leads to (a client moved to another disk). Empty: ClientFolder.
    String ClientPlace;

    ExtractionJob() = default;
    // Also finds the client's place.
    ExtractionJob(const Environment& environment, const String& archivePath);

    // Sets ClientPlace: the folder a link of the client folder's name leads to when that
    // holds the client, or held it until an exchange set it aside; else the client folder.
    void LocateClient();
    const String& Place() const { return ClientPlace.Length ? ClientPlace : ClientFolder; }
    bool ClientIsLinked() const { return strcmp(Place().CStr(), ClientFolder.CStr()) != 0; }

    // The work folders lie beside the client's place, on its disk, so that the exchange
    // stays one rename: in the install folder, or named after the linked folder.
    String WorkPrefix() const { return ClientIsLinked() ? Place() : InstallFolder; }
    String LastVersionFolder() const { return WorkPrefix() + "_LastVersion_"; }
    String DeltaUpdateFolder() const { return InstallFolder + "_DeltaUpdate_"; }
    String ReleaseFolder() const { return InstallFolder + ReleaseSubfolder; }
    // Where the new client is built before it takes the client's place.
    String StagingFolder() const { return WorkPrefix() + "_NewVersion_"; }
    // The record of an exchange under way: the new record text and which
    // folder is about to become the client folder.
    String PendingRecordFile() const { return VersionFile + ".pending"; }
    bool IsDelta() const;
};

// The version record could not be written: the installation did not take
// place, whatever the archive was.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The new client could not take the place of the folder named, for the errno given.
class PlacementError : public std::runtime_error {
public:
    // clientKept: the installed client is whole and where it was.
    PlacementError(const String& folder, int error, bool clientKept = false);
    explicit PlacementError(const ExtractionFailure& failure);
    ExtractionFailure Failure;
};

// Verifies and unpacks a full archive, or verifies and unpacks a delta archive
// and rebuilds the client from the installed one, into the staging folder,
// and only then puts the result in the client folder's place together with
// its record in the version file, and deletes the archive. Any failure leaves
// the installed client and its record as they were. Returns an
// ExtractionResult: a record that cannot be written fails as a full
// installation does, also for a delta, and a failure on a disk without room is
// ExtractionDiskFull, with that disk's folder in failure; a tool that may not run
// where it lies is ExtractionCannotRun, with its folder there. A new client that
// could not take the client's place is ExtractionNotPlaced, with that folder
// and the reason in failure. An archive whose bytes fail the signature check
// is deleted with its entity tag and is ExtractionArchiveDamaged. After an installation Release/ keeps no
// archive of another release. A work folder that this user cannot remove is
// moved aside under a name of its own (the work folder's name and a number),
// named in leftovers with its owner, and the installation goes on; where it
// cannot even be moved, the installation is ExtractionNotPlaced with the
// client kept. While a replacement of the client waits that cannot be
// completed, nothing is installed: ExtractionNotPlaced. Worker only.
int32_t ExtractClientArchive(const ExtractionJob& job, ExtractionFailure* failure = nullptr,
    std::vector<ExtractionFailure>* leftovers = nullptr);

// A replacement of a client that its file system could not move, cut short or refused last
// time (a file that could not be removed): completes it when it can now. False while it still
// waits, with the client's place and the reason in failure; the new client stays staged for
// the next try. True when none waits (any more). UI thread.
bool CompleteWaitingReplacement(const Environment& environment, ExtractionFailure* failure);

// The name of the user, other than this process's, that owns path or the first entry below it
// that is not this process's; empty when there is none or this process runs as root.
String ForeignOwner(const String& path);

// Verifies and unpacks a full archive into the staging folder (also the
// install mode's): throws std::exception with the failure's text. Where
// nothing may be written beside a linked client, the new client is built in
// the install folder and will take the link's place: job then says so. The
// calling thread blocks.
void ExtractFullArchive(ExtractionJob& job, ArchiveTools& tools, std::vector<ExtractionFailure>* leftovers = nullptr);

// A folder on the disk that an installation writes to and that has no room left
// (also a user's quota), or empty. Tries to reserve a few megabytes there.
String FindFullDisk(const ExtractionJob& job);

// Deletes the archives (and their entity tags) that releaseFolder holds of any
// release, also partial ones from a download that was cut short.
void RemoveReleaseArchives(const String& releaseFolder);

// Where SwapIntoPlace left what held the client folder's name before.
enum class PreviousClient {
    None,       // no client: nothing, or a link or file that is no folder (removed)
    InStaging,  // exchanged into the staging folder's name
    Aside,      // moved to the folder aside
    Removed,    // removed: its file system could not move it (overlayfs, a lower layer)
};

// Puts the folder staging in the client folder's place. A client folder name
// that holds a link or a file that is no folder counts as no client: the entry
// goes (never what it points to). Throws std::filesystem::filesystem_error
// while the previous client is still in the client folder's place.
PreviousClient SwapIntoPlace(const String& staging, const String& client, const String& aside);

// Puts the staged client in the client's place and record into the version
// file. First a random token goes into the staged folder and a pending record
// names that token and carries the text, so that a kill or a power cut at any
// moment leaves the client and its record in agreement once
// RecoverInstallation has run, also when the disk comes back under another
// device number. A previous client that its file system cannot move (EXDEV) is
// removed and the new one moved into its place, the pending record marked so
// that the next start completes a replacement cut short. Throws
// std::exception: a RecordError when a record could not be written, a
// PlacementError when the new client could not take the client's place; the
// previous client and the version file are then as they were, but for a
// replacement that failed half-way, which the pending record keeps for the next
// start.
void CommitStagedClient(const ExtractionJob& job, const String& record);

// After an installation, whether it succeeded or not: removes the staging
// folder (unless a replacement waits for the next start), and the folder aside
// once the client folder exists again. One that cannot be removed is moved
// aside and named in leftovers.
void RemoveSwapLeftovers(const ExtractionJob& job, std::vector<ExtractionFailure>* leftovers = nullptr);

// Replaces the version file's content with text in one rename. False when it
// could not be written; the old file then stays.
bool WriteVersionFile(const String& versionFile, const String& text);

// The whole of a record file, such as the shipped version file, up to 64 KiB.
// False when it cannot be read or is longer.
bool ReadRecordText(const String& path, String& record);

// At start, before any update: puts a client set aside by an exchange that was
// cut short back in place, completes a replacement that was cut short, settles a pending record (the version file gets
// its text when the client's folder holds the token it names, else it is dropped; a record of the earlier form names
// the folder by its inode) and removes the work folders and temporary files a cut-short run left, also those that
// an earlier run moved aside because it could not remove them, and the archive of the installed release. Asks
// nothing. UI thread, before the workflow starts.
void RecoverInstallation(const Environment& environment);

// Moves the client of the previous layout (beside the install folder) into the
// install folder, or deletes it when the new layout is in use, and removes the
// previous layout's leftovers. Reports nothing. UI thread.
void MoveLegacyInstallation(const String& installFolder, const String& clientFolder, const String& versionFile);

// The id of a process that runs from path (compared as the resolved path), 0
// when none does. Every process is examined.
uint32_t FindProcessByImagePath(const String& path);

// Ends the process and everything it started and waits up to a second for it.
// False when it could not be ended.
bool EndClientProcess(uint32_t pid);
