#pragma once
// Files and folders by UTF-8 path. A path is used as its bytes stand: only '/' separates
// folders, and '\' is an ordinary character of a Linux name, so a folder taken from the
// environment is the same folder in every call. Paths are limited to 2047 UTF-16 units;
// folders returned end in '/'. Any thread. Failures leave errno as the system set it.
#include <cstddef>
#include <cstdio>

class String;

// The wide conversion buffers that paths go through: MaxPathUnits UTF-16 units and the
// terminator.
inline constexpr size_t PathBufferUnits = 2048;
inline constexpr size_t MaxPathUnits = PathBufferUnits - 1;

// Room of LocalAppDataPath; the folder it caches takes at most LocalAppDataPathLimit bytes
// of it, its terminator one more.
inline constexpr size_t LocalAppDataPathSize = 1040;
inline constexpr size_t LocalAppDataPathLimit = 1037;

// Cache of GetLocalAppDataPath; empty until filled.
extern char LocalAppDataPath[LocalAppDataPathSize];

// fopen; null when the path is too long or the open fails. The stream is not inherited by
// child processes. A mode that writes never follows a link at the end of path that another
// user owns: that is logged, and errno is EPERM.
FILE* OpenFileUtf8(const char* path, const char* mode);
FILE* OpenFileUtf8(const String& path, const char* mode);

// Renames from to to, replacing an existing file. Byte-equal texts succeed at once.
bool MoveFileUtf8(const char* from, const char* to);

bool DeleteFileUtf8(const char* path);
bool DeleteFileUtf8(const String& path);

// fsync of the open file at path. A file system that cannot sync (fsync answers EINVAL or
// EOPNOTSUPP: some FUSE and network file systems, special files) has not failed the write:
// that is logged once per run and counts as synced. False with errno for a real failure.
bool SyncFile(int fd, const char* path);

// Deletes a folder with everything in it, or a single file; never follows symbolic links
// and never enters another mount. False with errno as Platform::RemoveTree reports it
// (FileTree.h): a refusal (EINVAL for the root, home and base folders, EBUSY for a mount
// point) and a mount left inside (EXDEV) are logged here.
bool DeleteDirectoryTree(const char* path);

// Creates the folder made of the first len bytes of path (len < 1: all of it) with every
// missing parent. True when it exists as a folder afterwards. utf8 is kept for callers
// that name the encoding; Linux paths are bytes either way.
bool CreateDirectoryRecursive(const char* path, int len, bool utf8);

// The user's local application-data folder ('/' separators, trailing '/'), cached after
// the first success; empty when it cannot be found. First called on the UI thread during
// start-up, before any worker reads it.
const char* GetLocalAppDataPath();
