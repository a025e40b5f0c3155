/*
 * Holds bytes in one heap block, with a read position and a write position in it. Write appends at
 * the write position and Read takes from the read position. When a write does not fit, the data
 * moves to a larger power-of-two block and both positions keep their offsets. Also unmaps a ring
 * buffer's two views and reports the page size.
 */
#include "Base/Container/MemoryBuffer.h"

#include <cstdlib>
#include <cstring>

#include "Base/Container/MappedRingBuffer.h"
#include "Base/Log.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {
// Buffer storage starts on this boundary, as the platform's heap would align it.
constexpr uint64_t BufferAlignment = 16;
// The page size assumed when the system does not say.
constexpr uint32_t FallbackPageSize = 4096;

uint8_t* AllocateAligned(uint64_t size)
{
    if (size == 0) return nullptr;
    // aligned_alloc wants a size that is a multiple of the alignment, so 17 bytes ask for 32. A
    // size of zero gives no block.
    uint64_t rounded = (size + BufferAlignment - 1) & ~(BufferAlignment - 1);
    return static_cast<uint8_t*>(aligned_alloc(BufferAlignment, rounded));
}
}  // namespace

MemoryBuffer::MemoryBuffer(uint64_t capacity)
{
    Start = AllocateAligned(capacity);
    // Capacity keeps the requested size, not the rounded one. A failed allocation leaves an empty
    // buffer with null pointers.
    Capacity = Start ? capacity : 0;
    ReadPtr = WritePtr = Start;
}

MemoryBuffer::~MemoryBuffer()
{
    // Storage the buffer does not own is left to its owner.
    if (Owned) free(Start);
    Start = ReadPtr = WritePtr = nullptr;
}

bool MemoryBuffer::Grow(int64_t n)
{
    return Regrow(n, nullptr, 0);
}

bool MemoryBuffer::Regrow(int64_t n, const void* append, uint64_t appendSize)
{
    // A buffer that may not grow, or does not own its storage, refuses and keeps its data and
    // positions.
    if (!CanGrow || !Owned) return false;
    uint64_t sum = Capacity + static_cast<uint64_t>(n < 0 ? 0 : n);
    uint64_t size = 1;
    // Picks the smallest power of two above Capacity plus n: Capacity 100 and n 20 give 128. It
    // stops before the shift could overflow.
    while (size <= sum) {
        if (size > (UINT64_MAX >> 1)) return false;
        size <<= 1;
    }
    uint8_t* block = AllocateAligned(size);
    if (!block) return false;
    uint64_t written = WrittenSize();
    uint64_t read = static_cast<uint64_t>(ReadPtr - Start);
    // Bytes already read are copied too, so the read position keeps its offset.
    if (written) memcpy(block, Start, written);
    // Appended before the old block goes: the data may come from it.
    if (appendSize) memcpy(block + written, append, appendSize);
    free(Start);
    Start = block;
    ReadPtr = block + read;
    WritePtr = block + written + appendSize;
    Capacity = size;
    return true;
}

bool MemoryBuffer::Write(const void* data, uint64_t n)
{
    uint64_t free = Capacity - WrittenSize();
    if (n > free) {
        // Only the shortfall is asked for, and Regrow copies the data itself. With 10 bytes free
        // and n 30, growth of 20 is asked for.
        WriteOk = Regrow(static_cast<int64_t>(n - free), data, n);
        return WriteOk;
    }
    WriteOk = true;
    // memmove: the data may overlap the free end of our own storage.
    if (n) memmove(WritePtr, data, n);
    WritePtr += n;
    return true;
}

uint64_t MemoryBuffer::Read(void* data, uint64_t n)
{
    uint64_t available = UnreadSize();
    // Asking for more than is unread returns what is left, and 0 on an empty buffer.
    if (n > available) n = available;
    if (n) memcpy(data, ReadPtr, n);
    ReadPtr += n;
    return n;
}

void MappedRingBuffer::Close()
{
    if (!View) return;
    bool ok = munmap(View, static_cast<size_t>(Size)) == 0;
    ASSERT(ok);
    // The second view lies Size bytes after the first.
    ok = munmap(View + Size, static_cast<size_t>(Size)) == 0;
    ASSERT(ok);
    ok = Mapping < 0 || close(Mapping) == 0;
    ASSERT(ok);
    Mapping = -1;
    View = nullptr;
    Size = 0;
}

uint32_t GetAllocationGranularity()
{
    long page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell.
    return page > 0 ? static_cast<uint32_t>(page) : FallbackPageSize;
}
