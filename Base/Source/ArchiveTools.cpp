#include "Base/ArchiveTools.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Base/CommandLine.h"
#include "Base/File.h"
#include "Base/Log.h"
#include "Base/Process.h"
#include "Base/Processors.h"
#include "Base/Thread.h"
#include "Platform/Descriptor.h"
#include "Platform/FileTree.h"
#include "Platform/OpenSsl.h"
#include "Platform/Process.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadSize = 16384;
constexpr uint32_t kMaxSignatureLength = 1024;
// The signature's length stands in the archive's last bytes, little endian.
constexpr int64_t kSignatureLengthSize = 4;
// What a tool may receive on its standard input: it must fit the pipe, which
// is filled before the tool starts.
constexpr uint32_t kMaxToolInput = 4096;
// The pause between the removal of the folder a delta rebuilds and its making again.
constexpr std::chrono::milliseconds kRemovalSettleTime {100};

using Platform::Descriptor;

// A relative path that starts like a switch or a list file would be read as
// one by the tools.
std::string Operand(const std::string& path)
{
    if (!path.empty() && (path[0] == '-' || path[0] == '@')) return "./" + path;
    return path;
}

// The folder's real location for comparisons, with a trailing '/'.
std::string Resolved(const std::string& folder)
{
    std::error_code ignored;
    std::string text = fs::weakly_canonical(fs::absolute(folder, ignored), ignored).string();
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

bool Overlap(const std::string& a, const std::string& b)
{
    return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

std::string RelativeName(const fs::path& entry, const std::string& folder)
{
    const std::string& full = entry.native();
    if (full.compare(0, folder.size(), folder) == 0) return full.substr(folder.size());
    return entry.lexically_relative(folder).string();
}

// Read by whichever thread makes an ArchiveTools object.
std::atomic<int> DefaultLockDescriptor {-1};

// Emptied standard streams for tools that run without a console.
int OpenNull(int flags)
{
    return open("/dev/null", flags | O_CLOEXEC);
}

// Makes folder (with its parents) where it is missing and closes it to everyone but this user
// while a tool fills it: a file that another user opened for writing meanwhile would stay open to
// them, whatever its mode became later. made is the mode it had. 0 or the errno.
int CloseForTool(const std::string& folder, mode_t& made)
{
    if (int error = Platform::CreateFolders(folder)) return error;
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) return errno;
    made = info.st_mode & 07777;
    return chmod(folder.c_str(), S_IRWXU) == 0 ? 0 : errno;
}

// The modes a tool was given and a default access list of the folder above may let others write
// in what it made: they lose that, then the folder opens again with the mode it was made with.
int OpenAfterTool(const std::string& folder, mode_t made)
{
    int error = Platform::TakeOthersWriteAway(folder);
    if (chmod(folder.c_str(), made & ~(S_IWGRP | S_IWOTH)) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

void SetArchiveToolsLockDescriptor(int fd)
{
    DefaultLockDescriptor = fd;
}

String NormalizeDirectory(const String& path)
{
    String result(path);
    if (result.Length == 0 || result.Data[result.Length - 1] != '/') result.Append('/');
    return result;
}

void SortStrings(Array<String>& strings)
{
    if (strings.Count() < 2) return;
    std::sort(strings.begin(), strings.end(),
        [](const String& a, const String& b) { return strcmp(a.CStr(), b.CStr()) < 0; });
}

ArchiveTools::ArchiveTools(const String& sevenZipPath)
    : ExeDir(ExecutableDirectory), InheritedDescriptor(DefaultLockDescriptor)
{
    // Without the executable's folder no tool is taken from beside it: a bare name would run
    // the working folder's.
    if (ExeDir.Length > 0) Xdelta3Path = ExeDir + "xdelta3.exe";
    if (sevenZipPath.Length > 0) {
        SevenZipPath = sevenZipPath;
    } else if (ExeDir.Length > 0) {
        SevenZipPath = ExeDir + SevenZipToolName;
    }
}

void ArchiveTools::NoteUnstartedTool(const std::string& tool, int error)
{
    LogProcessStartFailure(error);
    // A start refused because the program is ending says nothing of the tool.
    if (StartError != 0 || error == ECANCELED) return;
    UnstartedTool = tool;
    StartError = error;
}

bool ArchiveTools::VerifyArchiveSignature(const String& archive, const String& publicKey)
{
    ArchiveRejected = false;
    Korvan::File file(archive, FileMode::Read);
    if (!file.Handle) return false;
    Platform::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        BIO_write(bio.get(), publicKey.CStr(), static_cast<int>(publicKey.Length)) !=
            static_cast<int>(publicKey.Length)) {
        return false;
    }
    Platform::PublicKeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    Platform::DigestContextPtr context(EVP_MD_CTX_new());
    bool valid = false;
    do {
        if (!key || !context) break;
        uint8_t trailer[kSignatureLengthSize];
        if (!file.Seek(-kSignatureLengthSize, 2) || file.Read(trailer, 1, sizeof(trailer)) != sizeof(trailer)) break;
        uint32_t length = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
            static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
        if (length > kMaxSignatureLength) {
            Log("Error: invalid signature length\n");
            break;
        }
        if (length == 0) break;
        std::vector<uint8_t> signature(length);
        if (!file.Seek(-static_cast<int64_t>(length) - kSignatureLengthSize, 2) ||
            file.Read(signature.data(), 1, length) != length) {
            break;
        }
        if (!file.Seek(0, 0)) break;
        if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) break;
        int64_t remaining = file.Size() - length - kSignatureLengthSize;
        if (remaining < 0) break;
        std::vector<uint8_t> buffer(kReadSize);
        bool updated = true;
        size_t got;
        while (updated && (got = file.Read(buffer.data(), 1, buffer.size())) > 0) {
            size_t take = static_cast<int64_t>(got) < remaining ? got : static_cast<size_t>(remaining);
            remaining -= static_cast<int64_t>(take);
            updated = EVP_DigestVerifyUpdate(context.get(), buffer.data(), take) == 1;
        }
        // Stopping early on a read error would verify a prefix only.
        if (!updated || file.Error || remaining != 0) break;
        valid = EVP_DigestVerifyFinal(context.get(), signature.data(), length) > 0;
    } while (false);
    ERR_clear_error();
    ArchiveRejected = !valid && key && context && !file.Error;
    return valid;
}

bool ArchiveTools::ExtractArchive(
    const String& archive, const String& target, const String& password, const String& publicKey)
{
    if (!FileExists(SevenZipPath)) {
        Log("Missing %s\n", SevenZipToolName);
        return false;
    }
    // Without a key nothing can be checked, and an archive is never unpacked
    // unchecked.
    if (publicKey.Length == 0) {
        Log("Error: No public key to verify the archive with\n");
        return false;
    }
    if (!VerifyArchiveSignature(archive, publicKey)) {
        Log("Error: Signature doesn't match\n");
        return false;
    }
    Log("Archive signature is valid\n");

    ArgumentVector command = ExtractCommand(archive, target);
    const std::string folder = NormalizeDirectory(target).CStr();
    mode_t made = 0;
    if (int error = CloseForTool(folder, made)) {
        Log("Error: The folder %s cannot be prepared for unpacking: %s\n", folder.c_str(),
            SystemErrorText(error).c_str());
        return false;
    }
    Log("Command: %s x \"%s\" -o\"%s\" -r -y\n", command[0].c_str(), command[2].c_str(), command[3].c_str() + 2);
    // The tool asks for the password on its standard input when no -p switch
    // is given, so the password never shows on a command line.
    int code = Execute(command, password);
    if (code != 0) {
        Log("Error: Unpacking failed (%d)\n", code);
        return false;
    }
    if (int error = OpenAfterTool(folder, made)) {
        Log("Error: Other users' write access to what was unpacked in %s cannot be taken away: %s\n", folder.c_str(),
            SystemErrorText(error).c_str());
        return false;
    }
    return true;
}

ArgumentVector ArchiveTools::ExtractCommand(const String& archive, const String& target) const
{
    String folder = NormalizeDirectory(target);
    return {SevenZipPath.CStr(), "x", Operand(archive.CStr()), std::string("-o") + folder.CStr(), "-r", "-y"};
}

int ArchiveTools::Execute(const ArgumentVector& command, const String& input)
{
    if (input.Length > kMaxToolInput) {
        Log("Failed to create the process: %s\n", "input too long");
        return -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        LogProcessStartFailure(errno);
        return -1;
    }
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    if (input.Length > 0) {
        std::string line = std::string(input.CStr(), input.Length) + "\n";
        if (write(writer.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            LogProcessStartFailure(errno);
            return -1;
        }
        std::fill(line.begin(), line.end(), '\0');
    }
    // The tool reads the input and then the end of its stream.
    writer.Reset();
    Descriptor output(OpenNull(O_WRONLY));

    Platform::SpawnOptions options;
    options.StdinFd = reader.Get();
    options.StdoutFd = output.Get();
    options.InheritedFd = InheritedDescriptor;
    options.EndedAtExit = true;
    std::unique_ptr<Platform::Process> process = Platform::Process::Start(command, options);
    if (!process) {
        NoteUnstartedTool(command[0], errno);
        return -1;
    }
    reader.Reset();
    int code = -1;
    if (!process->Wait(-1) || !process->GetExitCode(code)) return -1;
    return code;
}

int ArchiveTools::RunParallel(const Array<ArgumentVector>& commands)
{
    uint32_t total = commands.Count();
    uint32_t limit = LogicalProcessorCount > 0 ? LogicalProcessorCount : 1;
    Descriptor input(OpenNull(O_RDONLY));
    Descriptor output(OpenNull(O_WRONLY));
    Platform::SpawnOptions options;
    options.StdinFd = input.Get();
    options.StdoutFd = output.Get();
    options.InheritedFd = InheritedDescriptor;
    options.EndedAtExit = true;

    std::vector<std::unique_ptr<Platform::Process>> running;
    std::vector<int> codes;
    uint32_t next = 0;
    // Starts the next command that can start; one that cannot counts as ended
    // at once with -1, so nobody waits for it.
    auto startNext = [&]() -> std::unique_ptr<Platform::Process> {
        while (next < total) {
            std::unique_ptr<Platform::Process> process = Platform::Process::Start(commands[next++], options);
            if (process) return process;
            int error = errno;
            NoteUnstartedTool(commands[next - 1][0], error);
            codes.push_back(-1);
            // The program is ending its tools: none of the rest starts either.
            if (error == ECANCELED) next = total;
        }
        return nullptr;
    };

    while (running.size() < limit && next < total) {
        std::unique_ptr<Platform::Process> process = startNext();
        if (process) running.push_back(std::move(process));
    }
    while (!running.empty()) {
        std::vector<Platform::Process*> waiting;
        for (auto& process : running) waiting.push_back(process.get());
        int index = Platform::WaitForAnyProcess(waiting.data(), waiting.size(), -1);
        if (index < 0) {
            index = 0;
            running[0]->Wait(-1);
        }
        int code = 1;
        Platform::Process& ended = *running[index];
        if (!ended.GetExitCode(code)) {
            code = 1;
        } else if (code == Platform::Process::StillActive) {
            ended.Kill();
            code = 1;
        }
        codes.push_back(code);
        std::unique_ptr<Platform::Process> replacement = startNext();
        if (replacement) {
            running[index] = std::move(replacement);
        } else {
            running[index] = std::move(running.back());
            running.pop_back();
        }
    }
    for (int code : codes) {
        if (code != 0) return code;
    }
    return 0;
}

bool ArchiveTools::ApplyDelta(const String& oldFolder, const String& patchFolder, const String& newFolder)
{
    std::string oldN = NormalizeDirectory(oldFolder).CStr();
    std::string patchN = NormalizeDirectory(patchFolder).CStr();
    std::string newN = NormalizeDirectory(newFolder).CStr();

    // The new folder is removed whole below: never a folder that holds, or
    // lies inside, the sources it is rebuilt from, and never the root.
    std::string oldR = Resolved(oldN);
    std::string patchR = Resolved(patchN);
    std::string newR = Resolved(newN);
    if (oldFolder.Length == 0 || patchFolder.Length == 0 || newFolder.Length == 0 || newR == "/" ||
        Overlap(newR, oldR) || Overlap(newR, patchR)) {
        Log("Error: refusing to rebuild %s from %s and %s\n", newN.c_str(), oldN.c_str(), patchN.c_str());
        return false;
    }

    // Only the tool beside the launcher or the system's: never one that came
    // inside the downloaded archive. One beside that may not run gives way to the
    // system's; without that, its start says why it does not run.
    std::string tool;
    bool beside = FileExists(Xdelta3Path);
    bool besideRuns = beside && access(Xdelta3Path.CStr(), X_OK) == 0;
    int besideError = errno;
    if (besideRuns) {
        tool = Xdelta3Path.CStr();
    } else if (FileExists(String(SystemXdelta3Path.c_str()))) {
        tool = SystemXdelta3Path;
        if (beside)
            Log("%s may not be run (%s): using %s\n", Xdelta3Path.CStr(), SystemErrorText(besideError).c_str(),
                tool.c_str());
    } else if (beside) {
        tool = Xdelta3Path.CStr();
    } else {
        Log("Missing xdelta3.exe\n");
        return false;
    }

    Array<String> oldFiles;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(oldN)) {
        if (entry.is_directory()) continue;
        oldFiles.Add(String(RelativeName(entry.path(), oldN).c_str()));
    }

    // The tree removal of our own: it knows protected folders by identity and never enters
    // another mount below the folder.
    if (int error = Platform::RemoveTree(newN); error != 0 && error != ENOENT)
        throw fs::filesystem_error("remove_all", newN, std::error_code(error, std::generic_category()));
    SleepMilliseconds(kRemovalSettleTime);
    auto failed = [](const std::string& folder, int error) {
        return fs::filesystem_error("create_directory", folder, std::error_code(error, std::generic_category()));
    };
    mode_t made = 0;
    if (int error = CloseForTool(newN, made)) throw failed(newN, error);

    Array<String> patchFiles;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(patchN)) {
        std::string name = RelativeName(entry.path(), patchN);
        if (entry.is_directory()) {
            if (int error = Platform::CreateFolders(newN + name)) throw failed(newN + name, error);
        } else if (name != "xdelta3.exe") {
            patchFiles.Add(String(name.c_str()));
        }
    }

    SortStrings(oldFiles);
    SortStrings(patchFiles);

    Array<ArgumentVector> commands;
    uint32_t u = 0;
    for (uint32_t i = 0; i < patchFiles.Count();) {
        const char* p = patchFiles[i].CStr();
        const char* cur = u < oldFiles.Count() ? oldFiles[u].CStr() : "";
        int order = strcmp(cur, p);
        if (*cur && order == 0) {
            commands.Add({tool, "-f", "-d", "-s", Operand(oldN + cur), Operand(patchN + p), Operand(newN + p)});
            ++u;
            ++i;
        } else if (!*cur || order > 0) {
            commands.Add({tool, "-f", "-d", Operand(patchN + p), Operand(newN + p)});
            ++i;
        } else {
            ++u;
        }
    }
    if (RunParallel(commands) != 0) return false;
    if (int error = OpenAfterTool(newN, made)) {
        Log("Error: Other users' write access to what was rebuilt in %s cannot be taken away: %s\n", newN.c_str(),
            SystemErrorText(error).c_str());
        return false;
    }
    return true;
}
