/*
 * Turns the file service's XML records into ItemData and ItemLink objects. Each field is the first
 * element of its name below the record, found in document order. The helpers in the anonymous
 * namespace convert its text to an integer, string, flag, named-value code or UTC time. A link's
 * own fields skip its nested ItemDATA element, which is parsed separately into an ItemData the
 * link owns.
 */
#include "fileservice/ItemRecords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const ItemName ItemTypeNames[4] = {{"Link", 0}, {"Folder", 1}, {"File", 2}, {"Unknown", 3}};

// Values are bit flags, and ReadOnly is ReadEncrypted plus ReadPlaintext (1 | 2 = 3). A lookup
// only matches one whole name, so a text naming several flags reads as 0.
const ItemName AccessRightsNames[10] = {
    {"None", 0},
    {"ReadEncrypted", 1},
    {"ReadPlaintext", 2},
    {"Replace", 4},
    {"Delete", 8},
    {"Link", 16},
    {"AddItem", 32},
    {"ModifyAttributes", 64},
    {"All", 0x7FFFFFFF},
    {"ReadOnly", 3},
};

const ItemName ItemAttributesNames[3] = {{"None", 0}, {"Hidden", 1}, {"Copy", 2}};

// Linear scan where the first entry with exactly equal text, case included, wins. Null text or a
// name not in the table gives 0, which in ItemTypeNames is also the value of Link.
int32_t LookupItemName(const ItemName* table, uint32_t count, const char* text)
{
    if (!text) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (strcmp(table[i].Name, text) == 0) return table[i].Value;
    }
    return 0;
}

// Reads the node's opaque text as an ISO 8601 date and time and returns seconds since the Unix
// epoch in UTC. A missing node, empty text or fewer than three date fields gives 0.
int64_t ParseIsoTime(mxml_node_t* node)
{
    const char* text = node ? mxmlGetOpaque(node) : nullptr;
    if (!text || !*text) return 0;

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    int fields = sscanf(text, "%d-%d-%dT%d:%d:%d%n", &year, &month, &day, &hour, &minute, &second, &used);
    // With only three to five fields, the unread time parts stay 0 and no zone is read, so the
    // time is midnight UTC.
    if (fields < 3) return 0;

    // The zone follows the seconds: an optional fraction, then "Z", "+hh:mm" or "-hh:mm".
    int64_t offset = 0;
    if (fields == 6) {
        const char* zone = text + used;
        if (*zone == '.') {
            ++zone;
            while (*zone >= '0' && *zone <= '9') ++zone;
        }
        int offsetHours = 0, offsetMinutes = 0, digits = 0;
        // Hours take at most two digits and the colon is optional: "+0530" and "+05:30" both give
        // an offset of 19800 seconds.
        if ((*zone == '+' || *zone == '-') && sscanf(zone + 1, "%2d%n", &offsetHours, &digits) == 1) {
            const char* minutes = zone + 1 + digits;
            if (*minutes == ':') ++minutes;
            if (sscanf(minutes, "%2d", &offsetMinutes) != 1) offsetMinutes = 0;
            offset = offsetHours * 3600 + offsetMinutes * 60;
            if (*zone == '-') offset = -offset;
        }
    }

    tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, and subtracting the offset turns local time into UTC: 10:00
    // at +05:30 becomes 04:30 UTC.
    return static_cast<int64_t>(timegm(&t)) - offset;
}

namespace {

// The first element of that name below top in document order. Fields of a link skip the
// nested "ItemDATA" record, whose own ItemID and UserID would otherwise compete with them.
mxml_node_t* FindField(mxml_node_t* top, const char* name, bool skipItemData)
{
    // Depth-first walk bounded by top. MXML_NO_DESCEND on an ItemDATA element moves on to its next
    // sibling or back up, so nothing inside it is visited.
    mxml_node_t* node = mxmlWalkNext(top, top, MXML_DESCEND);
    while (node) {
        if (mxmlGetType(node) == MXML_ELEMENT) {
            const char* element = mxmlGetElement(node);
            if (skipItemData && strcmp(element, "ItemDATA") == 0) {
                node = mxmlWalkNext(node, top, MXML_NO_DESCEND);
                continue;
            }
            if (strcmp(element, name) == 0) return node;
        }
        node = mxmlWalkNext(node, top, MXML_DESCEND);
    }
    return nullptr;
}

const char* FieldText(mxml_node_t* top, const char* name, bool skipItemData)
{
    mxml_node_t* node = FindField(top, name, skipItemData);
    return node ? mxmlGetOpaque(node) : nullptr;
}

int64_t ReadInteger(mxml_node_t* top, const char* name, bool skipItemData)
{
    const char* text = FieldText(top, name, skipItemData);
    // Missing fields read as 0. strtoll stops at the first non-digit and gives 0 for text that
    // starts with none.
    return text ? strtoll(text, nullptr, 10) : 0;
}

int32_t ReadInteger32(mxml_node_t* top, const char* name, bool skipItemData)
{
    // Keeps the low 32 bits of the 64-bit value, so a text of 4294967295 yields -1.
    return static_cast<int32_t>(static_cast<uint32_t>(ReadInteger(top, name, skipItemData)));
}

String ReadText(mxml_node_t* top, const char* name, bool skipItemData)
{
    return String(FieldText(top, name, skipItemData));
}

bool ReadFlag(mxml_node_t* top, const char* name, bool skipItemData)
{
    const char* text = FieldText(top, name, skipItemData);
    // Only the exact lowercase text "true" counts; a missing field, "True" or "1" reads as false.
    return text && strcmp(text, "true") == 0;
}

template <uint32_t N>
int32_t ReadName(mxml_node_t* top, const char* name, bool skipItemData, const ItemName (&table)[N])
{
    return LookupItemName(table, N, FieldText(top, name, skipItemData));
}

int64_t ReadTime(mxml_node_t* top, const char* name, bool skipItemData)
{
    return ParseIsoTime(FindField(top, name, skipItemData));
}

}  // namespace

ItemData::ItemData(mxml_node_t* element)
{
    Parse(element);
}

bool ItemData::Parse(mxml_node_t* element)
{
    if (!element) {
        Clear();
        return false;
    }
    ItemID = ReadInteger(element, "ItemID", false);
    UserID = ReadInteger32(element, "UserID", false);
    Name = ReadText(element, "Name", false);
    IV = ReadText(element, "IV", false);
    Key = ReadText(element, "Key", false);
    URI = ReadText(element, "URI", false);
    Type = ReadName(element, "Type", false, ItemTypeNames);
    Size = ReadInteger(element, "Size", false);
    LastModified = ReadTime(element, "LastModified", false);
    LastAccessed = ReadTime(element, "LastAccessed", false);
    CipherMD5 = ReadText(element, "CipherMD5", false);
    ContentMD5 = ReadText(element, "ContentMD5", false);
    ConversionJobID = ReadText(element, "ConversionJobID", false);
    SourceItemID = ReadInteger(element, "SourceItemID", false);
    PwChecksum = ReadText(element, "PwChecksum", false);
    return true;
}

void ItemData::Clear()
{
    ItemID = 0;
    UserID = 0;
    Name = "";
    IV = "";
    Key = "";
    URI = "";
    Type = 0;
    Size = 0;
    LastModified = 0;
    LastAccessed = 0;
    CipherMD5 = "";
    ContentMD5 = "";
    ConversionJobID = "";
    SourceItemID = 0;
    PwChecksum = "";
}

ItemLink::ItemLink(mxml_node_t* element)
{
    Parse(element);
}

ItemLink::ItemLink(const ItemLink& other)
{
    *this = other;
}

ItemLink& ItemLink::operator=(const ItemLink& other)
{
    if (this == &other) return *this;
    Clear();
    ItemID = other.ItemID;
    // Deep copy: this object gets its own ItemData built from the other's, so the two never share
    // one. When the other has none, the Clear above has left this one without.
    if (other.ItemDATA) ItemDATA = std::make_unique<ItemData>(*other.ItemDATA);
    UserID = other.UserID;
    VirtualPath = other.VirtualPath;
    AccessRights = other.AccessRights;
    ExpirationDate = other.ExpirationDate;
    Attributes = other.Attributes;
    RequiresPassword = other.RequiresPassword;
    NumSubDirectories = other.NumSubDirectories;
    return *this;
}

bool ItemLink::Parse(mxml_node_t* element)
{
    if (!element) {
        Clear();
        return false;
    }
    ItemID = ReadInteger(element, "ItemID", true);
    // Always allocates an ItemData. When no ItemDATA element lies below the link, the ItemData
    // constructor receives null and clears itself, so ItemDATA is never null after a successful
    // Parse.
    ItemDATA =
        std::make_unique<ItemData>(mxmlFindElement(element, element, "ItemDATA", nullptr, nullptr, MXML_DESCEND));
    UserID = ReadInteger32(element, "UserID", true);
    VirtualPath = ReadText(element, "VirtualPath", true);
    AccessRights = ReadName(element, "AccessRights", true, AccessRightsNames);
    ExpirationDate = ReadTime(element, "ExpirationDate", true);
    Attributes = ReadName(element, "Attributes", true, ItemAttributesNames);
    RequiresPassword = ReadFlag(element, "RequiresPassword", true);
    NumSubDirectories = ReadInteger32(element, "NumSubDirectories", true);
    return true;
}

void ItemLink::Clear()
{
    ItemID = 0;
    ItemDATA.reset();
    UserID = 0;
    VirtualPath = "";
    AccessRights = 0;
    ExpirationDate = 0;
    Attributes = 0;
    RequiresPassword = false;
    NumSubDirectories = 0;
}
