#include "Base/SimpleTextSerializer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Platform/Descriptor.h"
#include "Platform/Paths.h"

namespace {

// Numbers read like a 32-bit atol: past the range they stay at its limits.
int32_t ReadDecimal(const String& value)
{
    return ReadDecimal32(value.CStr());
}

bool EqualNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::string& content)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

// Save's temporary files are named after the target, then this marker, then the
// six characters mkostemp puts in place of its "XXXXXX". Nobody names a file like
// that, so the clean-up below never meets a user's own copy or backup.
constexpr char TemporaryMarker[] = ".pellant-save.";
constexpr char TemporaryPattern[] = "XXXXXX";
constexpr size_t TemporarySuffixLength = sizeof(TemporaryPattern) - 1;

// A temporary untouched this long was left by a save that was killed; a younger one
// may belong to a save that another process is running right now.
constexpr std::chrono::seconds StaleTemporaryAge {60};

// The characters that mkostemp fills its pattern with.
bool IsTemporaryCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsTemporaryOf(const std::string& name, const std::string& base)
{
    const std::string prefix = base + TemporaryMarker;
    if (name.size() != prefix.size() + TemporarySuffixLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!IsTemporaryCharacter(name[i])) return false;
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Removes the temporaries of target that killed saves left behind: only regular files
// of this user in the exact form above, and only once they are stale.
void RemoveStaleTemporaries(const std::string& folder, const std::string& base)
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return;
    const int fd = dirfd(dir.get());
    const auto now = std::chrono::system_clock::now();
    while (dirent* entry = readdir(dir.get())) {
        if (!IsTemporaryOf(entry->d_name, base)) continue;
        struct stat info;
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) continue;
        if (now - std::chrono::system_clock::from_time_t(info.st_mtime) > StaleTemporaryAge)
            unlinkat(fd, entry->d_name, 0);
    }
}

// Cuts line to at most limit bytes without splitting a UTF-8 character.
void CutOnCharacter(String& line, size_t limit)
{
    if (line.Length <= limit) return;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(line.Data[end]) & 0xC0) == 0x80) --end;
    line.Assign(line.Data, static_cast<int>(end));
}

enum class SaveResult { Saved, Failed, FolderRefused };

// Writes text to a temporary beside target and renames it over target, so that a crash or
// a full disk never leaves an empty or half-written settings file behind. FolderRefused when
// this user may not make or rename a file in target's folder.
SaveResult ReplaceWhole(const std::string& target, const std::string& text)
{
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    RemoveStaleTemporaries(folder, slash == std::string::npos ? target : target.substr(slash + 1));

    std::string temporary = target + TemporaryMarker + TemporaryPattern;
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno == EACCES || errno == EPERM ? SaveResult::FolderRefused : SaveResult::Failed;
    // The previous file's mode, but never others' write, which a default access list of the
    // folder may have given it.
    struct stat previous;
    if (stat(target.c_str(), &previous) == 0) fchmod(fd, previous.st_mode & 07777 & ~(S_IWGRP | S_IWOTH));
    bool ok = WriteAll(fd, text.data(), text.size()) && SyncFile(fd, temporary.c_str());
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) == 0) return SaveResult::Saved;
    // A sticky folder lets this user make files but not replace another user's.
    if (ok) error = errno;
    unlink(temporary.c_str());
    errno = error;
    return ok && (error == EACCES || error == EPERM) ? SaveResult::FolderRefused : SaveResult::Failed;
}

// Rewrites target where it stands, as far as its permissions allow. Not atomic: when the
// write fails, the old text is put back where the file could be read.
bool RewriteInPlace(const std::string& target, const std::string& text)
{
    Platform::Descriptor fd(open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    bool readable = fd.Valid();
    if (!readable) fd.Reset(open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd.Valid() || fstat(fd.Get(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::string old;
    if (readable) readable = ReadAll(fd.Get(), old);
    auto put = [&](const std::string& content) {
        return lseek(fd.Get(), 0, SEEK_SET) == 0 && WriteAll(fd.Get(), content.data(), content.size()) &&
            ftruncate(fd.Get(), static_cast<off_t>(content.size())) == 0 && SyncFile(fd.Get(), target.c_str());
    };
    if (put(text)) return true;
    int error = errno;
    if (readable) put(old);
    errno = error;
    return false;
}

}  // namespace

bool SimpleTextSerializer::Register(void* target, const char* key, SerializerParse parse, SerializerFormat format)
{
    SerializerItem item;
    item.Target = target;
    item.Key = key;
    item.Parse = parse;
    item.Format = format;
    return Items.Add(item);
}

bool SimpleTextSerializer::Register(bool& target, const char* key)
{
    return Register(&target, key, ParseBool, FormatBool);
}

bool SimpleTextSerializer::Register(uint16_t& target, const char* key)
{
    return Register(&target, key, ParseInt16, FormatInt16);
}

bool SimpleTextSerializer::Register(int16_t& target, const char* key)
{
    return Register(&target, key, ParseInt16, FormatInt16);
}

bool SimpleTextSerializer::Register(int32_t& target, const char* key)
{
    return Register(&target, key, ParseInt, FormatInt);
}

bool SimpleTextSerializer::Register(String& target, const char* key)
{
    return Register(&target, key, ParseString, FormatString);
}

void SimpleTextSerializer::ParseBool(SerializerItem& item, const String& value)
{
    *static_cast<bool*>(item.Target) = ReadDecimal(value) != 0;
}

void SimpleTextSerializer::FormatBool(const SerializerItem& item, String& line)
{
    line.Format("%s = %d", item.Key, *static_cast<const bool*>(item.Target) ? 1 : 0);
}

void SimpleTextSerializer::ParseInt16(SerializerItem& item, const String& value)
{
    *static_cast<uint16_t*>(item.Target) = static_cast<uint16_t>(ReadDecimal(value));
}

void SimpleTextSerializer::FormatInt16(const SerializerItem& item, String& line)
{
    line.Format("%s = %d", item.Key, static_cast<int>(*static_cast<const int16_t*>(item.Target)));
}

void SimpleTextSerializer::ParseInt(SerializerItem& item, const String& value)
{
    *static_cast<int32_t*>(item.Target) = static_cast<int32_t>(ReadDecimal(value));
}

void SimpleTextSerializer::FormatInt(const SerializerItem& item, String& line)
{
    line.Format("%s = %d", item.Key, static_cast<int>(*static_cast<const int32_t*>(item.Target)));
}

void SimpleTextSerializer::ParseString(SerializerItem& item, const String& value)
{
    String& target = *static_cast<String*>(item.Target);
    target.Assign(value.CStr());
    target.Trim();
}

void SimpleTextSerializer::FormatString(const SerializerItem& item, String& line)
{
    line.Format("%s = %s", item.Key, static_cast<const String*>(item.Target)->CStr());
}

bool SimpleTextSerializer::Load(const String& path)
{
    FILE* file = OpenFileUtf8(path, "r");
    // A folder, a pipe or a device under the name holds no settings.
    struct stat info { };
    if (file && (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))) {
        int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        fclose(file);
        file = nullptr;
        errno = error;
    }
    if (!file) {
        int error = errno;
        Log("SimpleTextSerializer::Load failed for file: %s\n", path.CStr());
        errno = error;
        return false;
    }
    std::string piece;
    String key;
    String value;
    int lineNumber = 0;
    bool more = true;
    while (more) {
        // One whole line, however long; only its first MaxLineLength bytes are kept.
        piece.clear();
        bool tooLong = false;
        bool any = false;
        int c;
        while ((c = getc(file)) != EOF) {
            any = true;
            if (c == '\n') break;
            if (piece.size() < MaxLineLength)
                piece.push_back(static_cast<char>(c));
            else
                tooLong = true;
        }
        more = c != EOF;
        if (!any) break;
        ++lineNumber;
        if (tooLong) {
            Log("SimpleTextSerializer::Load ignored line %d, longer than %d bytes, in file: %s\n", lineNumber,
                static_cast<int>(MaxLineLength), path.CStr());
            continue;
        }
        // The value keeps its line break, as the kinds expect.
        piece.push_back('\n');
        const char* text = piece.c_str();
        const char* equals = strchr(text, '=');
        if (!equals || equals == text) continue;
        key.Assign(text, static_cast<int>(equals - text));
        key.Trim();
        value.Assign(equals + 1);
        for (uint32_t i = 0; i < Items.Count(); ++i) {
            SerializerItem& item = Items[i];
            if (!EqualNoCase(item.Key, key.CStr())) continue;
            item.Parse(item, value);
            Log("Reading %s\n", item.Key);
            break;
        }
    }
    fclose(file);
    return true;
}

bool SimpleTextSerializer::Save(const String& path)
{
    // Without a name the file would land in the working folder.
    if (path.Length == 0) {
        Log("SimpleTextSerializer::Save failed for file: %s\n", path.CStr());
        return false;
    }
    std::string given(path.CStr(), path.Length);
    size_t slash = given.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        CreateDirectoryRecursive(given.c_str(), static_cast<int>(slash), true);
    }

    std::string text;
    String line;
    line.Reserve(LineBuildRoom);
    for (uint32_t i = 0; i < Items.Count(); ++i) {
        SerializerItem& item = Items[i];
        item.Format(item, line);
        // A value cannot hold a line break: what follows one would read back
        // as a line of its own.
        size_t length = strcspn(line.CStr(), "\r\n");
        if (length < line.Length) line.Assign(line.Data, static_cast<int>(length));
        // A longer line would be ignored when read: write what reads back whole.
        if (line.Length > MaxLineLength) {
            CutOnCharacter(line, MaxLineLength);
            Log("SimpleTextSerializer::Save cut the value of %s to fit a line of %d bytes\n", item.Key,
                static_cast<int>(MaxLineLength));
        }
        text.append(line.CStr(), line.Length);
        text.push_back('\n');
        line.Assign("");
    }

    // Users keep settings files as links into folders of their own: the file the link
    // names is replaced, and the link stays. A link that another user could have made lead
    // elsewhere is not followed: it could name any file this user may write.
    std::string target;
    Platform::ForeignEntry foreign;
    SaveResult result = SaveResult::Failed;
    if (Platform::FollowLinks(given, target, &foreign))
        result = ReplaceWhole(target, text);
    else if (!foreign.Path.empty())
        Log("SimpleTextSerializer::Save does not write through %s\n", Platform::DescribeForeign(foreign).c_str());
    // A file this user may write in a folder it may not write takes the text in place.
    if (result == SaveResult::FolderRefused) {
        result = RewriteInPlace(target, text) ? SaveResult::Saved : SaveResult::Failed;
        if (result == SaveResult::Saved)
            Log("SimpleTextSerializer::Save wrote %s in place: its folder takes no new files\n", target.c_str());
    }
    if (result != SaveResult::Saved) {
        int error = errno;
        Log("SimpleTextSerializer::Save failed for file: %s\n", path.CStr());
        if (error != 0) Log("\t%s\n", SystemErrorText(error).c_str());
        return false;
    }
    return true;
}
