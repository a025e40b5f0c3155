#include "SimpleTextSerializer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Log.h"
#include "Platform/Paths.h"

namespace {

// Reads like atol: leading white space, an optional sign, the digits that
// follow; anything else ends the number and no digits read as 0. Values past
// the 64-bit range clamp instead of being undefined.
long long ReadDecimal(const String& value) {
    return strtoll(value.CStr(), nullptr, 10);
}

bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool SimpleTextSerializer::Register(void* target, const char* key, SerializerParse parse,
                                    SerializerFormat format) {
    SerializerItem item;
    item.Target = target;
    item.Key = key;
    item.Parse = parse;
    item.Format = format;
    return Items.Add(item);
}

bool SimpleTextSerializer::Register(bool& target, const char* key) {
    return Register(&target, key, ParseBool, FormatBool);
}

bool SimpleTextSerializer::Register(uint16_t& target, const char* key) {
    return Register(&target, key, ParseInt16, FormatInt16);
}

bool SimpleTextSerializer::Register(int16_t& target, const char* key) {
    return Register(&target, key, ParseInt16, FormatInt16);
}

bool SimpleTextSerializer::Register(int32_t& target, const char* key) {
    return Register(&target, key, ParseInt, FormatInt);
}

bool SimpleTextSerializer::Register(String& target, const char* key) {
    return Register(&target, key, ParseString, FormatString);
}

void SimpleTextSerializer::ParseBool(SerializerItem& item, const String& value) {
    *static_cast<bool*>(item.Target) = ReadDecimal(value) != 0;
}

void SimpleTextSerializer::FormatBool(const SerializerItem& item, String& line) {
    line.Format("%s = %d", item.Key, *static_cast<const bool*>(item.Target) ? 1 : 0);
}

void SimpleTextSerializer::ParseInt16(SerializerItem& item, const String& value) {
    *static_cast<uint16_t*>(item.Target) = static_cast<uint16_t>(ReadDecimal(value));
}

void SimpleTextSerializer::FormatInt16(const SerializerItem& item, String& line) {
    line.Format("%s = %d", item.Key, static_cast<int>(*static_cast<const int16_t*>(item.Target)));
}

void SimpleTextSerializer::ParseInt(SerializerItem& item, const String& value) {
    *static_cast<int32_t*>(item.Target) = static_cast<int32_t>(ReadDecimal(value));
}

void SimpleTextSerializer::FormatInt(const SerializerItem& item, String& line) {
    line.Format("%s = %d", item.Key, static_cast<int>(*static_cast<const int32_t*>(item.Target)));
}

void SimpleTextSerializer::ParseString(SerializerItem& item, const String& value) {
    String& target = *static_cast<String*>(item.Target);
    target.Assign(value.CStr());
    target.Trim();
}

void SimpleTextSerializer::FormatString(const SerializerItem& item, String& line) {
    line.Format("%s = %s", item.Key, static_cast<const String*>(item.Target)->CStr());
}

bool SimpleTextSerializer::Load(const String& path) {
    FILE* file = OpenFileUtf8(path, "r");
    if (!file) {
        Log("SimpleTextSerializer::Load failed for file: %s\n", path.CStr());
        return false;
    }
    char piece[1023];
    String key;
    String value;
    while (fgets(piece, sizeof(piece), file)) {
        char* equals = strchr(piece, '=');
        if (!equals || equals == piece) continue;
        key.Assign(piece, static_cast<int>(equals - piece));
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

bool SimpleTextSerializer::Save(const String& path) {
    std::string target = Platform::WithForwardSlashes(path.CStr());
    size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        CreateDirectoryRecursive(target.c_str(), static_cast<int>(slash), true);
    }

    // Written beside the target and renamed over it, so that a crash or a full
    // disk never leaves an empty or half-written settings file behind.
    std::string temporary = target + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        Log("SimpleTextSerializer::Save failed for file: %s\n", path.CStr());
        return false;
    }
    struct stat previous;
    if (stat(target.c_str(), &previous) == 0) fchmod(fd, previous.st_mode & 07777);

    bool ok = true;
    String line;
    line.Reserve(1025);
    for (uint32_t i = 0; i < Items.Count() && ok; ++i) {
        SerializerItem& item = Items[i];
        item.Format(item, line);
        // A value cannot hold a line break: what follows one would read back
        // as a line of its own.
        size_t length = strcspn(line.CStr(), "\r\n");
        ok = WriteAll(fd, line.CStr(), length) && WriteAll(fd, "\n", 1);
        line.Assign("");
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        Log("SimpleTextSerializer::Save failed for file: %s\n", path.CStr());
        return false;
    }
    return true;
}
