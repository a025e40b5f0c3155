#pragma once
// The file service's item records, read from its XML answers (Mini-XML trees loaded
// with MXML_OPAQUE_CALLBACK). Plain values owned by the thread that parsed them.
#include <cstdint>
#include <memory>

#include <mxml.h>

#include "Base/String.h"

// One row of a table of the service's names.
struct ItemName {
    const char* Name;
    int32_t Value;
};

enum ItemType : int32_t { ItemTypeLink = 0, ItemTypeFolder = 1, ItemTypeFile = 2, ItemTypeUnknown = 3 };

extern const ItemName ItemTypeNames[4];
extern const ItemName AccessRightsNames[10];
extern const ItemName ItemAttributesNames[3];

// Exact, case-sensitive match of a single name; no match or no text gives 0.
int32_t LookupItemName(const ItemName* table, uint32_t count, const char* text);

// The node's time stamp (ISO 8601, "Z" or a numeric offset) as seconds since 1970 UTC;
// 0 when the node is null, has no text or holds no date.
int64_t ParseIsoTime(mxml_node_t* node);

class ItemData {
public:
    int64_t ItemID = 0;
    int32_t UserID = 0;
    String Name;
    String IV;
    String Key;
    String URI;
    int32_t Type = 0;
    int64_t Size = 0;
    int64_t LastModified = 0;
    int64_t LastAccessed = 0;
    String CipherMD5;
    String ContentMD5;
    String ConversionJobID;
    int64_t SourceItemID = 0;
    String PwChecksum;

    explicit ItemData(mxml_node_t* element = nullptr);
    ItemData(const ItemData& other) = default;
    ItemData& operator=(const ItemData& other) = default;

    // False for a null element, which leaves the record cleared.
    bool Parse(mxml_node_t* element);
    void Clear();
};

class ItemLink {
public:
    int64_t ItemID = 0;
    std::unique_ptr<ItemData> ItemDATA;
    int32_t UserID = 0;
    String VirtualPath;
    int32_t AccessRights = 0;
    int64_t ExpirationDate = 0;
    int32_t Attributes = 0;
    bool RequiresPassword = false;
    int32_t NumSubDirectories = 0;

    ItemLink() = default;
    explicit ItemLink(mxml_node_t* element);
    ItemLink(const ItemLink& other);
    ItemLink& operator=(const ItemLink& other);
    // Moves hand over the item data: a growing array of links copies none.
    ItemLink(ItemLink&& other) noexcept = default;
    ItemLink& operator=(ItemLink&& other) noexcept = default;

    // False for a null element, which leaves the link cleared. A link without an
    // "ItemDATA" element still gets an (empty) ItemData.
    bool Parse(mxml_node_t* element);
    void Clear();
};
