#pragma once
// Verifies, unpacks and patches the client's release archives with the 7-Zip
// and xdelta3 tools. One object per installation run; every operation blocks
// the calling thread until its child processes have ended (the task worker,
// or the main thread in the window-less install mode).
#include <string>
#include <vector>

#include "Base/Container/Array.h"
#include "Base/String.h"

// The arguments of one tool run, the program path first. Tools always start
// from such a vector, never from a command text, so a blank or quote in a path
// or in a file name taken from an archive stays inside its argument.
using ArgumentVector = std::vector<std::string>;

// The 7-Zip tool's file name: as the release serves it and as the launcher keeps it.
inline constexpr char SevenZipToolName[] = "7za.exe";

class ArchiveTools {
public:
    String ExeDir;
    String Xdelta3Path;
    String SevenZipPath;
    // The system's xdelta3, used when none lies beside the executable.
    std::string SystemXdelta3Path = "/usr/bin/xdelta3";
    // Every tool run gets this descriptor as its descriptor 3 (-1: none). The launcher
    // hands on its install-folder lock, so that a tool that outlives a killed launcher
    // still keeps the next launcher out of the folders it writes. Taken from
    // SetArchiveToolsLockDescriptor when the object is made.
    int InheritedDescriptor = -1;
    // The first tool of this object's runs that could not start, and the errno of its start;
    // empty and 0 while every tool started. The caller tells from them whether the tool's
    // folder may run programs at all.
    std::string UnstartedTool;
    int StartError = 0;
    // The last archive checked was read whole and its bytes do not carry a valid signature:
    // a damaged or foreign file, which a new download may mend. Not set when the archive or
    // the key could not be read.
    bool ArchiveRejected = false;

    // sevenZipPath empty: the tool of SevenZipToolName beside the executable.
    explicit ArchiveTools(const String& sevenZipPath);

    // Checks the RSA signature appended to archive against the PEM public key,
    // then unpacks the archive into target. The password (empty for none) is
    // handed to the tool on its standard input, never on its command line. An
    // empty key is refused: nothing is unpacked unchecked.
    bool ExtractArchive(const String& archive, const String& target, const String& password, const String& publicKey);

    // The unpacking run of ExtractArchive: the tool, its switches and the
    // archive; the password goes on its standard input.
    ArgumentVector ExtractCommand(const String& archive, const String& target) const;

    // Rebuilds newFolder from oldFolder and the xdelta3 patches in patchFolder, with the
    // xdelta3 beside the executable, or the system's when that one may not run (its folder's
    // disk may run no programs). True when every patch applied. File-system failures leave as
    // std::filesystem::filesystem_error.
    bool ApplyDelta(const String& oldFolder, const String& patchFolder, const String& newFolder);

    // Runs one tool to its end with input on its standard input (empty input:
    // an empty stream). Its exit code, or -1 when it could not start.
    int Execute(const ArgumentVector& command, const String& input = EmptyString);

    // Runs the commands, up to LogicalProcessorCount at a time. 0 when all ended
    // with 0, else the first non-zero exit code in the order the processes ended.
    int RunParallel(const Array<ArgumentVector>& commands);

    // The appended-signature check of ExtractArchive on its own.
    bool VerifyArchiveSignature(const String& archive, const String& publicKey);

private:
    // Logs a tool's failed start and keeps the first one.
    void NoteUnstartedTool(const std::string& tool, int error);
};

// The descriptor that ArchiveTools objects made from now on hand to their tools (-1:
// none). Set before any task that runs the tools is queued, cleared after the tasks have
// stopped.
void SetArchiveToolsLockDescriptor(int fd);

// The folder with a trailing '/'; "" gives "/". Its bytes stay as they are: a '\' is part
// of a name here, never a separator.
String NormalizeDirectory(const String& path);

// Ascending by unsigned byte comparison, as strcmp orders.
void SortStrings(Array<String>& strings);
