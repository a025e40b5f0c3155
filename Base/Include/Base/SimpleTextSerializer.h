#pragma once
// Binds variables to the "key = value" lines of a small settings file. No
// lock: the owner uses it from one thread at a time.
#include <cstdint>

#include "Base/Container/Array.h"
#include "Base/String.h"

struct SerializerItem;

using SerializerParse = void (*)(SerializerItem& item, const String& value);
using SerializerFormat = void (*)(const SerializerItem& item, String& line);

// One binding. Target and Key belong to the registering object, which must
// outlive the serializer's use of them.
struct SerializerItem {
    void* Target = nullptr;
    const char* Key = nullptr;
    SerializerParse Parse = nullptr;
    SerializerFormat Format = nullptr;
};

class SimpleTextSerializer {
public:
    Array<SerializerItem> Items;

    // Registration; false when the list cannot grow.
    bool Register(void* target, const char* key, SerializerParse parse, SerializerFormat format);
    bool Register(bool& target, const char* key);
    bool Register(uint16_t& target, const char* key);
    bool Register(int16_t& target, const char* key);
    bool Register(int32_t& target, const char* key);
    bool Register(String& target, const char* key);
    void Clear() { Items.Clear(); }

    // The longest line that Load takes, without its line break. A longer line
    // is ignored whole; Save cuts a line to this length.
    static constexpr size_t MaxLineLength = 1022;

    // Stores the value of every known key into its variable. False only when
    // the file cannot be opened (errno says why), which is so for anything but a
    // regular file; it never waits for a pipe's writer.
    bool Load(const String& path);
    // Writes one line per registered item, in registration order. The file is
    // replaced whole through a temporary beside it, named "<name>.pellant-save."
    // and six letters or digits, so a failed save leaves the previous file as it
    // was. Temporaries of exactly that form that killed saves left are removed
    // once they lay untouched for a minute; no other file is. A path that is a
    // symbolic link (or a chain of them) is written through: the file it finally
    // names is replaced, the link stays. A file this user may write in a folder
    // this user may not write is rewritten in place.
    bool Save(const String& path);

    static void ParseBool(SerializerItem& item, const String& value);
    static void FormatBool(const SerializerItem& item, String& line);
    static void ParseInt16(SerializerItem& item, const String& value);
    static void FormatInt16(const SerializerItem& item, String& line);
    static void ParseInt(SerializerItem& item, const String& value);
    static void FormatInt(const SerializerItem& item, String& line);
    static void ParseString(SerializerItem& item, const String& value);
    static void FormatString(const SerializerItem& item, String& line);
};
