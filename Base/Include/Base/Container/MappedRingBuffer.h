#pragma once
// A ring buffer mapped twice back to back; only closing belongs here. No lock:
// the thread that owns the buffer closes it, after every use has ended.
#include <cstdint>

struct MappedRingBuffer {
    int Mapping = -1;  // descriptor of the shared memory object
    uint8_t* View = nullptr;
    int32_t Size = 0;

    void Close();
};

uint32_t GetAllocationGranularity();
