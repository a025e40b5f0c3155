/*
 * Writes a mapped view back to its file, then releases the view and both descriptors. Each is
 * reset, so a repeated Close does nothing.
 */
#include "Base/MemoryMappedFile.h"

#include <sys/mman.h>
#include <unistd.h>

void MemoryMappedFile::Flush()
{
    if (View && Size > 0) msync(View, static_cast<size_t>(Size), MS_SYNC);
}

void MemoryMappedFile::Close()
{
    if (View) {
        munmap(View, static_cast<size_t>(Size));
        View = nullptr;
        Size = 0;
    }
    if (MappingHandle >= 0) close(MappingHandle);
    MappingHandle = -1;
    if (FileHandle >= 0) close(FileHandle);
    FileHandle = -1;
}

void MemoryMappedFile::FlushAndClose()
{
    Flush();
    Close();
}
