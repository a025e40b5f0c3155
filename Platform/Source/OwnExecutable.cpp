#include "Platform/OwnExecutable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "Platform/Descriptor.h"

namespace Platform {
namespace {

const char* const SelfImageLink = "/proc/self/exe";
// The start of the program's file that is compared with its mapped image: the ELF header, the
// program headers and the build id lie well within it.
constexpr size_t ComparedImageBytes = 16 * 1024;

enum class ImageMatch { Same, Different, Unreadable };

struct MappedStart {
    const unsigned char* Bytes = nullptr;
    size_t Length = 0;
};

// The segment that maps the file from its first byte: read-only, never relocated.
int FirstObject(dl_phdr_info* info, size_t, void* data)
{
    auto* start = static_cast<MappedStart*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || header.p_offset != 0) continue;
        start->Bytes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        start->Length = std::min<size_t>(header.p_filesz, ComparedImageBytes);
        break;
    }
    // The first object is the program itself.
    return 1;
}

ImageMatch CompareWithImage(const char* path)
{
    MappedStart image;
    dl_iterate_phdr(FirstObject, &image);
    if (!image.Bytes || image.Length == 0) return ImageMatch::Unreadable;
    Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return ImageMatch::Unreadable;
    std::vector<unsigned char> bytes(image.Length);
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = pread(file.Get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ImageMatch::Unreadable;
        if (n == 0) return ImageMatch::Different;
        have += static_cast<size_t>(n);
    }
    return memcmp(bytes.data(), image.Bytes, bytes.size()) == 0 ? ImageMatch::Same : ImageMatch::Different;
}

// The candidate as an absolute path without links, when it names the running program.
std::string Accepted(const char* candidate, bool unreadableCounts)
{
    if (!candidate || !*candidate) return {};
    char resolved[PATH_MAX];
    if (!realpath(candidate, resolved)) return {};
    struct stat file { };
    if (stat(resolved, &file) != 0 || !S_ISREG(file.st_mode) || (file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return {};
    ImageMatch match = CompareWithImage(resolved);
    if (match == ImageMatch::Different || (match == ImageMatch::Unreadable && !unreadableCounts)) return {};
    return resolved;
}

struct FoundExecutable {
    std::string Path;
    // The file as it was when found, for IsOwnImage without /proc.
    bool Identified = false;
    dev_t Device = 0;
    ino_t Inode = 0;
};

const FoundExecutable& Found()
{
    static const FoundExecutable found = [] {
        FoundExecutable result;
        ExecutableClues clues;
        if (ProcAvailable()) clues.ImageLink = SelfImageLink;
        clues.ExecutedPath = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        clues.Argument0 = program_invocation_name;
        result.Path = FindExecutablePath(clues);
        struct stat file { };
        if (!result.Path.empty() && stat(result.Path.c_str(), &file) == 0) {
            result.Identified = true;
            result.Device = file.st_dev;
            result.Inode = file.st_ino;
        }
        return result;
    }();
    return found;
}

}  // namespace

bool ProcAvailable()
{
    static const bool available = [] {
        struct statfs fs { };
        return statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && access("/proc/self/stat", R_OK) == 0;
    }();
    return available;
}

std::string FindExecutablePath(const ExecutableClues& clues)
{
    if (clues.ImageLink) {
        char path[PATH_MAX];
        ssize_t n = readlink(clues.ImageLink, path, sizeof(path) - 1);
        if (n > 0 && path[0] == '/') return std::string(path, static_cast<size_t>(n));
    }
    std::string path = Accepted(clues.ExecutedPath, true);
    if (!path.empty()) return path;
    // argv[0] is whatever the starting program wrote there: only an absolute one, and only
    // when the file shows to be this program.
    if (clues.Argument0 && clues.Argument0[0] == '/') return Accepted(clues.Argument0, false);
    return {};
}

const std::string& OwnExecutablePath()
{
    return Found().Path;
}

std::string OwnImagePath()
{
    return ProcAvailable() ? std::string(SelfImageLink) : OwnExecutablePath();
}

bool IsOwnImage(const std::string& path)
{
    struct stat file { };
    if (path.empty() || stat(path.c_str(), &file) != 0) return false;
    if (ProcAvailable()) {
        struct stat image { };
        return stat(SelfImageLink, &image) == 0 && file.st_dev == image.st_dev && file.st_ino == image.st_ino;
    }
    const FoundExecutable& found = Found();
    return found.Identified && file.st_dev == found.Device && file.st_ino == found.Inode;
}

}  // namespace Platform
