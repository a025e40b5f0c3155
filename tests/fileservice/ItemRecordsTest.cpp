/*
 * Checks the item record layer against parsed XML. Name tables turn exact names into numbers,
 * ParseIsoTime turns ISO 8601 text into UTC seconds, and ItemLink reads its own fields plus a
 * nested ItemData from an element tree. Trees come from mxmlLoadString with opaque text, so each
 * element's text, blanks included, is one node, and entities such as &amp; arrive decoded. Later
 * tests cover missing or malformed values, and show that copies, assignment and Array growth leave
 * each link with item data of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Base/Container/Array.h"
#include "fileservice/ItemRecords.h"

namespace {

// Frees a whole mxml tree for the unique_ptr. unique_ptr never calls it for a null tree, so a
// failed load needs no check.
struct TreeDeleter {
    void operator()(mxml_node_t* tree) const { mxmlDelete(tree); }
};
using Tree = std::unique_ptr<mxml_node_t, TreeDeleter>;

Tree Load(const std::string& text)
{
    return Tree(mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK));
}

// Wraps the text in a throwaway element so ParseIsoTime reads it as that element's text. The
// number is taken before the tree is freed on return.
int64_t Stamp(const char* text)
{
    Tree tree = Load(std::string("<t>") + text + "</t>");
    return ParseIsoTime(tree.get());
}

// Each value here tests one conversion. The outer ItemID and UserID differ from those inside
// ItemDATA, Size needs more than 32 bits, SourceItemID is negative, LastAccessed is empty and the
// expiration time carries a +02:00 offset.
const char* kLink =
    "<ItemLink>"
    "<ItemID>1000042</ItemID>"
    "<ItemDATA><ItemID>42</ItemID><UserID>7</UserID><Name>a b.dat</Name><IV>iv</IV><Key>k</Key>"
    "<URI>s3://x</URI><Type>File</Type><Size>123456789012</Size>"
    "<LastModified>2023-09-26T12:00:00.000Z</LastModified><LastAccessed></LastAccessed>"
    "<CipherMD5>c</CipherMD5><ContentMD5>d</ContentMD5><ConversionJobID>j</ConversionJobID>"
    "<SourceItemID>-5</SourceItemID><PwChecksum>p</PwChecksum></ItemDATA>"
    "<UserID>4294967297</UserID><VirtualPath>Sessions/12/a &amp; b.dat</VirtualPath>"
    "<AccessRights>ReadOnly</AccessRights><ExpirationDate>2023-09-26T14:00:00.000+02:00</ExpirationDate>"
    "<Attributes>Hidden</Attributes><RequiresPassword>true</RequiresPassword>"
    "<NumSubDirectories>3</NumSubDirectories>"
    "</ItemLink>";

}  // namespace

TEST(ItemRecordsTest, NameTablesMatchSingleExactNames)
{
    struct Case {
        const ItemName* Table;
        uint32_t Count;
        const char* Text;
        int32_t Value;
    } cases[] = {
        {AccessRightsNames, 10, "ReadOnly", 3},
        {AccessRightsNames, 10, "All", 2147483647},
        {AccessRightsNames, 10, "ModifyAttributes", 64},
        {AccessRightsNames, 10, "readonly", 0},
        {AccessRightsNames, 10, "Replace, Delete", 0},
        {AccessRightsNames, 10, nullptr, 0},
        {ItemTypeNames, 4, "Folder", 1},
        {ItemTypeNames, 4, "Unknown", 3},
        {ItemAttributesNames, 3, "Copy", 2},
        {ItemAttributesNames, 3, "", 0},
    };
    // Only whole, case-sensitive names count: lower case, two names joined, null and empty text
    // all give 0.
    for (const Case& c : cases)
        EXPECT_EQ(LookupItemName(c.Table, c.Count, c.Text), c.Value) << (c.Text ? c.Text : "null");
}

TEST(ItemRecordsTest, IsoTimesAreUtcWhateverTheLocalZone)
{
    // 2023-09-26T12:00:00Z
    const int64_t noon = 1695729600;
    // Offsets are subtracted to reach UTC, so 14:00 at +02:00, 07:00 at -05:00, 17:30 at +0530 and
    // 13:00 at +01 all give noon. Text with no zone counts as UTC, extra fraction digits do not
    // shift the second, and empty or non-time text gives 0.
    struct Case {
        const char* Text;
        int64_t Want;
    } cases[] = {
        {"2023-09-26T12:00:00.000Z", noon},
        {"2023-09-26T14:00:00.000+02:00", noon},
        {"2023-09-26T12:00:00Z", noon},
        {"2023-09-26T14:00:00+02:00", noon},
        {"2023-09-26T07:00:00.000-05:00", noon},
        {"2023-09-26T12:00:00.1234567", noon},
        {"2023-09-26T17:30:00+0530", noon},
        {"2023-09-26T13:00:00+01", noon},
        {"2023-01-15T08:30:00.000Z", 1673771400},
        {"", 0},
        {"soon", 0},
    };
    // A later setenv may overwrite the string getenv returned, so its text is copied into keep
    // first. That lets the original TZ, or its absence, be put back for the rest of the process.
    const char* saved = getenv("TZ");
    std::string keep = saved ? saved : "";
    // The same texts must give the same seconds under a zone without daylight saving and under two
    // zones with it, on either side of UTC. tzset makes each TZ setting take effect.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const Case& c : cases) EXPECT_EQ(Stamp(c.Text), c.Want) << c.Text << " in " << zone;
    }
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // A null node and an element with no text both give 0 as well.
    EXPECT_EQ(ParseIsoTime(nullptr), 0);
    Tree empty = Load("<ExpirationDate></ExpirationDate>");
    EXPECT_EQ(ParseIsoTime(empty.get()), 0);
}

TEST(ItemRecordsTest, LinkReadsItsOwnFieldsAndNestedData)
{
    Tree tree = Load(kLink);
    ItemLink link(tree.get());
    EXPECT_EQ(link.ItemID, 1000042);
    // 4294967297 is 2^32 + 1, and the expected 1 is its low 32 bits.
    EXPECT_EQ(link.UserID, 1);
    EXPECT_STREQ(link.VirtualPath.CStr(), "Sessions/12/a & b.dat");
    EXPECT_EQ(link.AccessRights, 3);
    EXPECT_EQ(link.ExpirationDate, 1695729600);
    EXPECT_EQ(link.Attributes, 1);
    EXPECT_TRUE(link.RequiresPassword);
    EXPECT_EQ(link.NumSubDirectories, 3);

    ASSERT_NE(link.ItemDATA, nullptr);
    const ItemData& data = *link.ItemDATA;
    EXPECT_EQ(data.ItemID, 42);
    EXPECT_EQ(data.UserID, 7);
    EXPECT_STREQ(data.Name.CStr(), "a b.dat");
    EXPECT_STREQ(data.IV.CStr(), "iv");
    EXPECT_STREQ(data.Key.CStr(), "k");
    EXPECT_STREQ(data.URI.CStr(), "s3://x");
    EXPECT_EQ(data.Type, ItemTypeFile);
    EXPECT_EQ(data.Size, 123456789012);
    EXPECT_EQ(data.LastModified, 1695729600);
    // An empty time element gives 0, as a missing one does.
    EXPECT_EQ(data.LastAccessed, 0);
    EXPECT_STREQ(data.CipherMD5.CStr(), "c");
    EXPECT_STREQ(data.ContentMD5.CStr(), "d");
    EXPECT_STREQ(data.ConversionJobID.CStr(), "j");
    EXPECT_EQ(data.SourceItemID, -5);
    EXPECT_STREQ(data.PwChecksum.CStr(), "p");
}

TEST(ItemRecordsTest, MissingAndOddValuesGiveZeroOrEmpty)
{
    Tree tree = Load("<ItemLink><RequiresPassword>True</RequiresPassword><AccessRights>Replace Delete</AccessRights>"
                     "<NumSubDirectories>12abc</NumSubDirectories></ItemLink>");
    ItemLink link(tree.get());
    // Only the exact lower-case "true" sets the flag, so "True" leaves it false.
    EXPECT_FALSE(link.RequiresPassword);
    EXPECT_EQ(link.AccessRights, 0);
    // Digits are read up to the first non-digit, so "12abc" gives 12.
    EXPECT_EQ(link.NumSubDirectories, 12);
    // Elements that are absent leave numbers at 0 and strings empty.
    EXPECT_EQ(link.ItemID, 0);
    EXPECT_EQ(link.VirtualPath.Length, 0u);
    // No "ItemDATA" element still gives an empty record.
    ASSERT_NE(link.ItemDATA, nullptr);
    EXPECT_EQ(link.ItemDATA->ItemID, 0);
    EXPECT_EQ(link.ItemDATA->Type, ItemTypeLink);
    EXPECT_EQ(link.ItemDATA->Name.Length, 0u);

    // Parse on a null node returns false and clears what the earlier parse set: the item data is
    // dropped and counts return to 0.
    EXPECT_FALSE(link.Parse(nullptr));
    EXPECT_EQ(link.ItemDATA, nullptr);
    EXPECT_EQ(link.NumSubDirectories, 0);
}

TEST(ItemRecordsTest, CopiesOwnTheirData)
{
    Tree tree = Load(kLink);
    // The source lives on the heap so reset can destroy it before the copy and the assigned link
    // are checked. Their intact data then shows that neither points into the source.
    auto source = std::make_unique<ItemLink>(tree.get());
    ItemLink copy(*source);
    ItemLink assigned;
    assigned = *source;
    source.reset();
    for (const ItemLink* link : {&copy, &assigned}) {
        ASSERT_NE(link->ItemDATA, nullptr);
        EXPECT_STREQ(link->ItemDATA->Name.CStr(), "a b.dat");
        EXPECT_STREQ(link->VirtualPath.CStr(), "Sessions/12/a & b.dat");
    }
    // Self-assignment must keep the item data instead of freeing it before copying.
    assigned = assigned;
    EXPECT_STREQ(assigned.ItemDATA->Name.CStr(), "a b.dat");
    // Assigning an empty link drops the item data rather than keeping the old record.
    assigned = ItemLink();
    EXPECT_EQ(assigned.ItemDATA, nullptr);

    // Arrays hold links by value and keep them whole as they grow.
    Array<ItemLink> links;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(links.Add(copy));
    EXPECT_EQ(links.Count(), 20u);
    EXPECT_STREQ(links[19].ItemDATA->Name.CStr(), "a b.dat");
    // Growth moves the links: each keeps its own item data.
    const ItemData* first = links[0].ItemDATA.get();
    // Reserve grows the storage. The unchanged ItemDATA pointer shows each link's record is
    // carried over, not deep-copied.
    ASSERT_TRUE(links.Reserve(100));
    EXPECT_EQ(links[0].ItemDATA.get(), first);
}
