/*
 * Checks String through its public Data, Length and Capacity fields as well as its text. An empty
 * string may own no block yet reads as "", and construction sizes the block to exactly Length + 1.
 * Assign, Append and Format must read arguments that point into the string's own block. Further
 * cases cover concatenation, copy and move, Mid, Trim, filling, line splitting, UTF-8 to UTF-16
 * conversion, fixed caller buffers and URL encoding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Base/Container/Array.h"
#include "Base/String.h"

TEST(String, EmptyReadsAsEmptyText)
{
    // A default String has no block (Data is null), yet CStr yields "". Assigning "" to a string
    // that owns a block keeps that block.
    String none;
    String stored("x");
    stored.Assign("");
    EXPECT_STREQ(none.CStr(), "");
    EXPECT_EQ(none.Data, nullptr);
    EXPECT_STREQ(stored.CStr(), "");
    EXPECT_NE(stored.Data, nullptr);
    EXPECT_STREQ(EmptyString.CStr(), "");
    // A null pointer constructs the same blockless string as the default constructor.
    EXPECT_EQ(String(static_cast<const char*>(nullptr)).Data, nullptr);
}

TEST(String, ConstructionReservesExactly)
{
    String s("hello");
    // Five characters plus the terminator give 6, and the copy below gets the same exact size.
    EXPECT_EQ(s.Capacity, 6u);
    EXPECT_EQ(s.Length, 5u);
    String copy(s);
    EXPECT_EQ(copy.Capacity, 6u);
    EXPECT_STREQ(copy.CStr(), "hello");
    String formatted("%d-%s", 42, "x");
    EXPECT_STREQ(formatted.CStr(), "42-x");
    // Capacity follows the formatted result, not the format: "42-x" is 4 characters, so 5.
    EXPECT_EQ(formatted.Capacity, 5u);
}

TEST(String, AssignRules)
{
    String s("keep");
    // A null pointer and the string's own Data both leave the text unchanged.
    s.Assign(static_cast<const char*>(nullptr));
    EXPECT_STREQ(s.CStr(), "keep");
    s.Assign(s.Data);
    EXPECT_STREQ(s.CStr(), "keep");
    s.Assign("");
    EXPECT_STREQ(s.CStr(), "");
    // Assigning "" keeps the old block of 5 ("keep" plus terminator).
    EXPECT_EQ(s.Capacity, 5u);

    String bytes;
    // With an explicit length the embedded zero is copied: 3 bytes plus terminator give 4. The
    // memcmp over 4 bytes also checks the terminator.
    bytes.Assign("a\0b", 3);
    EXPECT_EQ(bytes.Length, 3u);
    EXPECT_EQ(bytes.Capacity, 4u);
    EXPECT_EQ(memcmp(bytes.Data, "a\0b", 4), 0);
}

TEST(String, AppendAndSelfAppend)
{
    String s("ab");
    s.Append(s);
    EXPECT_STREQ(s.CStr(), "abab");
    s.Append('c');
    s.Append(static_cast<const char*>(nullptr));
    s.Append("");
    EXPECT_STREQ(s.CStr(), "ababc");
    // After self-append and the null and empty appends, "ababc" has capacity exactly 6.
    EXPECT_EQ(s.Capacity, s.Length + 1);
}

TEST(String, AppendFromOwnStorageSurvivesGrowth)
{
    String s("abcdef");
    // Data + 2 points into the block, which must grow from 7 to 11 bytes, so the source must still
    // read right after growth.
    s.Append(s.Data + 2);
    EXPECT_STREQ(s.CStr(), "abcdefcdef");
}

TEST(String, FormatWithArgumentFromOwnStorage)
{
    String s("abc");
    // All three arguments point into s, and the 11-character result cannot fit its 4-byte block.
    s.Format("%s-%s-%s", s.CStr(), s.CStr(), s.CStr());
    EXPECT_STREQ(s.CStr(), "abc-abc-abc");
    String small("0123456789");
    // "[56789]" fits the 11-byte block, so the output overlaps the argument being read.
    small.Format("[%s]", small.Data + 5);
    EXPECT_STREQ(small.CStr(), "[56789]");
}

TEST(String, FormatStorageRules)
{
    String s;
    EXPECT_EQ(s.Format("%s", ""), 0u);
    EXPECT_EQ(s.Length, 0u);
    // Format returns the new length: "%05d" of 7 is "00007", length 5, capacity 6.
    EXPECT_EQ(s.Format("%05d", 7), 5u);
    EXPECT_EQ(s.Capacity, 6u);
    s.Reserve(100);
    EXPECT_EQ(s.Format("%d", 1), 1u);
    EXPECT_EQ(s.Capacity, 100u);  // fits: no new block
}

TEST(String, Concatenation)
{
    String ab("ab");
    String abcd = ab + String("cd");
    EXPECT_STREQ(abcd.CStr(), "abcd");
    // These capacities exceed Length + 1 (6 for four characters, 5 for three). A null right
    // operand yields a copy with ab's capacity of 3.
    EXPECT_EQ(abcd.Capacity, 6u);
    String abx = ab + 'x';
    EXPECT_STREQ(abx.CStr(), "abx");
    EXPECT_EQ(abx.Capacity, 5u);
    String same = ab + static_cast<const char*>(nullptr);
    EXPECT_STREQ(same.CStr(), "ab");
    EXPECT_EQ(same.Capacity, 3u);
    String withC = ab + "yz";
    EXPECT_STREQ(withC.CStr(), "abyz");
}

TEST(String, CopyAssignmentTakesSourceCapacity)
{
    String big;
    big.Reserve(50);
    big.Assign("xy");
    String target("a");
    target = big;
    // Copy assignment takes the source's capacity of 50, not the 3 that "xy" needs.
    EXPECT_EQ(target.Capacity, 50u);
    EXPECT_STREQ(target.CStr(), "xy");
}

TEST(String, MoveTakesOverStorage)
{
    String a("text");
    const char* data = a.Data;
    String b;
    b = static_cast<String&&>(a);
    EXPECT_EQ(b.Data, data);
    EXPECT_EQ(a.Data, nullptr);
    EXPECT_EQ(a.Capacity, 0u);
}

TEST(String, Mid)
{
    String s("abcdef");
    struct Case {
        int pos;
        int count;
        const char* text;
        uint32_t capacity;
    };
    // A count past the end is clamped (2,100 gives "cdef", capacity 5). An empty result from a
    // zero count, negative position or position at the end allocates nothing.
    const Case cases[] = {{2, 100, "cdef", 5}, {2, 0, "", 0}, {0, 3, "abc", 4}, {-1, 3, "", 0}, {6, 1, "", 0}};
    for (const Case& c : cases) {
        String m = s.Mid(c.pos, c.count);
        EXPECT_STREQ(m.CStr(), c.text) << c.pos << "," << c.count;
        EXPECT_EQ(m.Capacity, c.capacity) << c.pos << "," << c.count;
    }
    // With one argument a negative value drops characters from the end: -2 leaves "abcd".
    EXPECT_STREQ(s.Mid(-2).CStr(), "abcd");
    EXPECT_STREQ(s.Mid(6).CStr(), "");
    EXPECT_STREQ(s.Mid(1).CStr(), "bcdef");
}

TEST(String, TrimAndRemoveLeft)
{
    String s(" \tx y \r\n");
    s.Trim();
    // Trim strips spaces, tabs, CR and LF from both ends but keeps byte 0xA0.
    EXPECT_STREQ(s.CStr(), "x y");
    String nbsp("\xA0z ");
    nbsp.Trim();
    EXPECT_STREQ(nbsp.CStr(), "\xA0z");
    String blanks("   ");
    blanks.Trim();
    EXPECT_STREQ(blanks.CStr(), "");
    String abc("abc");
    abc.RemoveLeft(10);
    EXPECT_STREQ(abc.CStr(), "");
    String abcd("abcd");
    abcd.RemoveLeft(1);
    EXPECT_STREQ(abcd.CStr(), "bcd");
}

TEST(String, BeginnFillEndFill)
{
    String s("ab");
    // BeginnFill(3) returns room after the text for three bytes, and EndFill(3) adds them to the
    // string.
    char* p = s.BeginnFill(3);
    ASSERT_NE(p, nullptr);
    memcpy(p, "cde", 3);
    EXPECT_TRUE(s.EndFill(3));
    EXPECT_STREQ(s.CStr(), "abcde");

    String t;
    t.BeginnFill(4);
    // Ending with more bytes than were begun fails and leaves Length at 0.
    EXPECT_FALSE(t.EndFill(5));
    EXPECT_EQ(t.Length, 0u);
}

TEST(String, SplitLines)
{
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    // A trailing newline adds no empty line, but "\n" and "" each give one empty line. CR stays in
    // the line.
    const Case cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb", {"a\r", "b"}},
        {"", {""}},
    };
    Array<String> lines;
    // A leftover "stale" entry would shift every compared index, so this checks that SplitLines
    // replaces the array's contents.
    lines.Add(String("stale"));
    for (const Case& c : cases) {
        String s(c.text);
        ASSERT_EQ(s.SplitLines(lines), c.lines.size()) << c.text;
        for (uint32_t i = 0; i < lines.Count(); ++i) EXPECT_EQ(lines[i].CStr(), c.lines[i]) << c.text;
    }
}

TEST(String, WideRoundTrip)
{
    String s("Gr\xC3\xBC\xC3\x9F"
             "e \xF0\x9F\x98\x80");
    const char16_t* wide = s.ToWide();
    // "Grüße " fills UTF-16 indexes 0 to 5, so ü sits at 2 and the emoji's high surrogate 0xD83D
    // at 6.
    EXPECT_EQ(wide[2], u'\u00FC');
    EXPECT_EQ(wide[6], 0xD83D);
    String back = String::FromWide(wide);
    EXPECT_STREQ(back.CStr(), s.CStr());
    EXPECT_EQ(back.Capacity, back.Length + 1);
    String assigned;
    assigned.AssignWide(wide);
    EXPECT_STREQ(assigned.CStr(), s.CStr());
    // Unlike FromWide, AssignWide leaves one spare byte.
    EXPECT_EQ(assigned.Capacity, assigned.Length + 2);
    String empty;
    // Even an empty string converts to a terminated buffer.
    EXPECT_EQ(empty.ToWide()[0], 0);
}

TEST(String, MalformedUtf8BecomesReplacement)
{
    String s("a\xFF"
             "b");
    const char16_t* wide = s.ToWide();
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], 0xFFFD);
    EXPECT_EQ(wide[2], u'b');
}

TEST(String, ForeignStorageCutsAndNeverGrows)
{
    char storage[6] = "";
    {
        // The 6-byte buffer holds at most 5 characters. Assign and Format are cut to 5, and Format
        // returns the cut length. No call grows the buffer.
        String s = String::Foreign(storage, sizeof(storage));
        s.Assign("abcdefgh");
        EXPECT_STREQ(s.CStr(), "abcde");
        EXPECT_EQ(s.Format("%d", 1234567), 5u);
        EXPECT_STREQ(storage, "12345");
        EXPECT_FALSE(s.Reserve(10));
        s.Append("zz");
        EXPECT_STREQ(s.CStr(), "12345");
        EXPECT_EQ(s.BeginnFill(1), nullptr);
    }
    EXPECT_EQ(storage[0], 0);  // destruction clears foreign storage
}

TEST(String, UrlEncodedKeepsSlash)
{
    String s("a b/c");
    String encoded = s.UrlEncoded();
    EXPECT_STREQ(encoded.CStr(), "a%20b/c");
    // 16 is 3 × 5 + 1, room for each of the five input bytes to become a three-byte escape plus a
    // terminator. It is not trimmed to the 8 bytes needed.
    EXPECT_EQ(encoded.Capacity, 16u);
    EXPECT_STREQ(encoded.UrlDecoded().CStr(), "a b/c");
    // An empty string encodes to a string with no block.
    EXPECT_EQ(String().UrlEncoded().Data, nullptr);
}
