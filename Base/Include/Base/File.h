#pragma once
// The system's file object: a C stream opened from a UTF-8 path, with read,
// write, seek, tell and flush virtual so that a decrypting file can sit on top.
// A File belongs to one thread at a time.
#include <cstdint>
#include <cstdio>

#include "Base/Container/Array.h"
#include "Base/String.h"

// Open modes of Korvan::File; any other value opens nothing.
namespace FileMode {
enum : int32_t {
    Read = 1,       // "rb": an existing file
    Write = 2,      // "wb": created or emptied
    ReadWrite = 3,  // "wb+": created or emptied, read and write
    Append = 4,     // "ab": created when missing, written at its end
};
}

namespace Korvan {

class File {
public:
    String Path;
    int32_t OpenMode = 0;
    FILE* Handle = nullptr;
    bool Error = false;
    bool Eof = false;

    // Opens at once; whether that worked is seen in Handle. The writing modes
    // create the missing parent folders first.
    File(const String& path, int mode);
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    virtual int64_t Tell();
    virtual size_t Write(const void* data, size_t size, size_t count);
    virtual size_t Read(void* data, size_t size, size_t count);
    // origin: 0 start, 1 current, 2 end.
    virtual bool Seek(int64_t offset, int origin);
    virtual void Flush();

    void Open();
    // False when the buffered writes could not be completed (errno says why).
    bool Close();
    // -1 when not open.
    int64_t Size();
};

}  // namespace Korvan

// Reads a whole file into one byte array shared by all calls: the reference
// stays valid until the next call. Empty when the file cannot be read whole.
// Not for two threads at once.
Array<uint8_t>& LoadWholeFile(const String& path);

// True when path names a file that opens for reading (a folder does not).
bool FileExists(const String& path);
