/*
 * Wraps a C stdio stream opened in one of four modes, creating parent folders before any write and
 * refusing folders. A null Handle means the file is not open, and each method then returns a
 * neutral value. Reads and seeks refresh the Error and Eof flags. Helpers load a whole file into
 * one shared array and test whether a path opens for reading.
 */
#include "Base/File.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "Base/FileSystem.h"
#include "Base/Log.h"

namespace Korvan {

namespace {

// An unknown mode gives null, so Open leaves Handle null; ReadWrite truncates like Write, as "wb+"
// does.
const char* ModeText(int mode)
{
    switch (mode) {
    case FileMode::Read: return "rb";
    case FileMode::Write: return "wb";
    case FileMode::ReadWrite: return "wb+";
    case FileMode::Append: return "ab";
    default: return nullptr;
    }
}

}  // namespace

File::File(const String& path, int mode) : Path(path), OpenMode(mode)
{
    Open();
}

File::~File()
{
    Close();
}

void File::Open()
{
    const char* mode = ModeText(OpenMode);
    if (!mode) return;
    if (OpenMode != FileMode::Read) {
        const char* path = Path.CStr();
        const char* last = strrchr(path, '/');
        // For example, logs/a/b.txt creates logs/a first; a path whose only '/' is its first
        // character creates nothing.
        if (last && last > path) CreateDirectoryRecursive(path, static_cast<int>(last - path), true);
    }
    Handle = OpenFileUtf8(Path, mode);
    if (!Handle) return;
    // A folder opens as a stream here, but it is no file to read or write.
    struct stat status;
    if (fstat(fileno(Handle), &status) == 0 && S_ISDIR(status.st_mode)) {
        fclose(Handle);
        Handle = nullptr;
        errno = EISDIR;
    }
}

bool File::Close()
{
    // Closing a file that was never opened counts as success.
    bool closed = !Handle || fclose(Handle) == 0;
    Handle = nullptr;
    Error = false;
    Eof = false;
    return closed;
}

int64_t File::Size()
{
    if (!Handle) return -1;
    struct stat status;
    if (fstat(fileno(Handle), &status) != 0) return -1;
    return static_cast<int64_t>(status.st_size);
}

int64_t File::Tell()
{
    if (!Handle) return 0;
    return static_cast<int64_t>(ftello(Handle));
}

size_t File::Write(const void* data, size_t size, size_t count)
{
    if (!Handle) return 0;
    return fwrite(data, size, count, Handle);
}

size_t File::Read(void* data, size_t size, size_t count)
{
    if (!Handle) return 0;
    size_t n = fread(data, size, count, Handle);
    Error = ferror(Handle) != 0;
    Eof = feof(Handle) != 0;
    return n;
}

bool File::Seek(int64_t offset, int origin)
{
    if (!Handle) return false;
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    bool ok = fseeko(Handle, static_cast<off_t>(offset), whence) == 0;
    Eof = feof(Handle) != 0;
    Error = ferror(Handle) != 0;
    return ok;
}

void File::Flush()
{
    if (Handle) fflush(Handle);
}

}  // namespace Korvan

Array<uint8_t>& LoadWholeFile(const String& path)
{
    // One array for the whole process; it lives until exit.
    static Array<uint8_t> bytes;
    // Every call clears and refills the same static array, so the next call overwrites the
    // previous result; it stays empty on any failure and for empty files.
    bytes.Clear();

    Korvan::File file(path, FileMode::Read);
    if (!file.Handle) return bytes;
    int64_t n = file.Size();
    // Sizes beyond the uint32 range of the array are refused.
    if (n > 0xFFFFFFFFLL) {
        Log("Warning, file is too large for in memory processing: %s\n", path.CStr());
        return bytes;
    }
    if (n <= 0) return bytes;
    uint32_t size = static_cast<uint32_t>(n);
    // Reserve the exact size so that large files never go through the doubling
    // growth, whose arithmetic the array cannot hold above 2 GiB.
    if (size > bytes.Capacity && !bytes.Reserve(size - bytes.Capacity)) {
        Log("Warning, file is too large for in memory processing: %s\n", path.CStr());
        return bytes;
    }
    uint8_t* data = bytes.AddN(size, false);
    if (!data) return bytes;
    size_t got = file.Read(data, 1, size);
    if (got != size) {
        // The file shrank or could not be read: partial content is no content.
        Log("Warning, failed to read the whole file: %s\n", path.CStr());
        bytes.Clear();
    }
    return bytes;
}

// Returns true only when the path opens for reading and is not a folder.
bool FileExists(const String& path)
{
    Korvan::File file(path, FileMode::Read);
    return file.Handle != nullptr;
}
