#pragma once
// Growable 16-byte-aligned byte buffer with read and write positions; the
// memory target of downloads and requests. One thread at a time.
#include <cstddef>
#include <cstdint>

class MemoryBuffer {
public:
    uint8_t* Start = nullptr;
    uint8_t* ReadPtr = nullptr;
    uint8_t* WritePtr = nullptr;
    uint64_t Capacity = 0;
    bool Owned = true;
    bool CanGrow = true;
    bool WriteOk = true;

    explicit MemoryBuffer(uint64_t capacity = 0);
    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;
    ~MemoryBuffer();

    bool Grow(int64_t n);
    bool Write(const void* data, uint64_t n);
    uint64_t Read(void* data, uint64_t n);

    uint64_t WrittenSize() const { return static_cast<uint64_t>(WritePtr - Start); }
    uint64_t UnreadSize() const { return static_cast<uint64_t>(WritePtr - ReadPtr); }

private:
    // Grow, then append size bytes of data, copied before the old storage is
    // released.
    bool Regrow(int64_t n, const void* data, uint64_t size);
};
