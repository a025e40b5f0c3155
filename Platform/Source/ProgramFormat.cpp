/*
 * Judges whether a program file could run on this machine. It compares the file's ELF header with
 * the header of the running program's own image, and for 64-bit programs it checks that any
 * interpreter named in a PT_INTERP segment is executable. On refusal it returns false with a
 * reason text, and with errno in error where a system call failed.
 */
#include "Platform/ProgramFormat.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/Descriptor.h"
#include "Platform/OwnExecutable.h"

namespace Platform {
namespace {

// The longest interpreter path that is read.
constexpr size_t MaxInterpreterLength = 4096;

bool ReadAt(int fd, void* buffer, size_t size, off_t offset)
{
    return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

}  // namespace

bool ProgramRunsHere(const std::string& path, std::string& reason, int& error)
{
    error = 0;
    Elf64_Ehdr own {};
    {
        Descriptor self(open(OwnImagePath().c_str(), O_RDONLY | O_CLOEXEC));
        // With no header of its own to compare against, nothing can be judged, so the program is
        // let through.
        if (!self.Valid() || !ReadAt(self.Get(), &own, sizeof(own), 0)) return true;
    }
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        error = errno;
        reason = "it cannot be read";
        return false;
    }
    Elf64_Ehdr header {};
    if (!ReadAt(fd.Get(), &header, sizeof(header), 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        reason = "it is no ELF program";
        return false;
    }
    // Word size, byte order and machine must all match the running program, or the kernel could
    // not load it here.
    if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != own.e_ident[EI_DATA] ||
        header.e_machine != own.e_machine) {
        reason = "it is built for another kind of machine";
        return false;
    }
    // Only the running program's own format is read further: the same class as this build.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) return true;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment {};
        // Each header sits one Elf64_Phdr (56 bytes) after the last, so the third is read at
        // e_phoff + 112.
        if (!ReadAt(fd.Get(), &segment, sizeof(segment), static_cast<off_t>(header.e_phoff + i * sizeof(segment)))) {
            reason = "its program headers cannot be read";
            return false;
        }
        if (segment.p_type != PT_INTERP) continue;
        // An empty name, or one longer than 4096 bytes, is refused before any buffer is sized from
        // it.
        if (segment.p_filesz == 0 || segment.p_filesz > MaxInterpreterLength) {
            reason = "its program interpreter is named wrongly";
            return false;
        }
        std::string interpreter(segment.p_filesz, '\0');
        if (!ReadAt(fd.Get(), interpreter.data(), interpreter.size(), static_cast<off_t>(segment.p_offset))) {
            reason = "its program interpreter cannot be read";
            return false;
        }
        // p_filesz counts the closing NUL, so the text is cut at the first NUL to leave the bare
        // path that access checks.
        interpreter.resize(strnlen(interpreter.c_str(), interpreter.size()));
        if (access(interpreter.c_str(), X_OK) != 0) {
            error = errno;
            reason = "its program interpreter " + interpreter + " cannot run here";
            return false;
        }
    }
    // True if there is no PT_INTERP segment, as in a statically linked program.
    return true;
}

}  // namespace Platform
