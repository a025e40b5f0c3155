#include "Platform/VersionInfo.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

static_assert(sizeof(FileVersionRecord) == 28, "the record is read from files byte by byte");

constexpr uint32_t VersionPart(const char* text, int index)
{
    int part = 0;
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '.') {
            part++;
        } else if (part == index && *p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
        }
    }
    return value & 0xFFFF;
}

#ifndef PELLANT_VERSION
#define PELLANT_VERSION "0.0.0.0"
#endif

// "used" keeps the record in the executable although only its address is taken.
__attribute__((used)) const FileVersionRecord OwnRecord = {
    {'K', 'V', 'F', 'I', 'L', 'E', 'V', 'E', 'R', 'S', 'I', 'O', 'N', '0', '1', '\0'},
    FileVersionSignature,
    VersionPart(PELLANT_VERSION, 0) << 16 | VersionPart(PELLANT_VERSION, 1),
    VersionPart(PELLANT_VERSION, 2) << 16 | VersionPart(PELLANT_VERSION, 3),
};

uint32_t ReadWord(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
        static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

const FileVersionRecord& OwnFileVersion()
{
    return OwnRecord;
}

bool ReadRunningFileVersion(uint32_t& ms, uint32_t& ls)
{
    // Read from memory, never folded from the constants it was built with: a stamp in the file
    // changed the mapped bytes, not those constants.
    const volatile FileVersionRecord& record = OwnRecord;
    if (record.Signature != FileVersionSignature) return false;
    ms = record.FileVersionMS;
    ls = record.FileVersionLS;
    return true;
}

FileVersionStatus ReadFileVersion(const std::string& path, uint32_t& ms, uint32_t& ls, int& error)
{
    error = 0;
    // The marker is copied out of the record at run time, so that the file holds
    // it once: in the record itself, not a second time as a search key.
    char marker[sizeof(OwnRecord.Marker)];
    const volatile char* source = OwnRecord.Marker;
    for (size_t i = 0; i < sizeof(marker); i++) marker[i] = source[i];

    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return FileVersionStatus::Unreadable;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = errno != 0 ? errno : EINVAL;
        close(fd);
        return FileVersionStatus::Unreadable;
    }
    size_t size = static_cast<size_t>(info.st_size);
    if (size < sizeof(FileVersionRecord)) {
        close(fd);
        return FileVersionStatus::NoRecord;
    }
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    error = data == MAP_FAILED ? errno : 0;
    close(fd);
    if (data == MAP_FAILED) return FileVersionStatus::Unreadable;

    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const void* found = memmem(bytes, size - 3 * sizeof(uint32_t), marker, sizeof(marker));
    FileVersionStatus status = FileVersionStatus::NoRecord;
    if (found != nullptr) {
        const unsigned char* words = static_cast<const unsigned char*>(found) + sizeof(marker);
        if (ReadWord(words) != FileVersionSignature) {
            status = FileVersionStatus::BadSignature;
        } else {
            ms = ReadWord(words + 4);
            ls = ReadWord(words + 8);
            status = FileVersionStatus::Ok;
        }
    }
    munmap(data, size);
    return status;
}

}  // namespace Platform
