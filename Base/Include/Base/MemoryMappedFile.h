#pragma once
// A file mapped into memory. The code that maps a file fills the record; this
// unit flushes and closes it. One thread at a time.
#include <cstdint>

struct MemoryMappedFile {
    void* View = nullptr;  // mapped address, null when none
    int64_t Size = 0;      // bytes mapped
    int FileHandle = -1;   // descriptor of the mapped file, -1 when none
    // Descriptor of a separate mapping object (shared memory), -1 when none.
    int MappingHandle = -1;

    MemoryMappedFile() = default;
    MemoryMappedFile(const MemoryMappedFile&) = delete;
    MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
    ~MemoryMappedFile() { Close(); }

    // Writes the mapped bytes back to the file and waits for it.
    void Flush();
    void Close();
    void FlushAndClose();
};
