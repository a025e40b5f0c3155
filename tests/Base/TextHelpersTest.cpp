/*
 * Checks the text, path and time helpers with GoogleTest: prefix and suffix matching with and
 * without case folding, case-insensitive search, character positions, file-name extraction,
 * in-place character replacement, and time conversion. The first test runs each table row through
 * all four matchers, so one row fixes every combination. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "Base/TextHelpers.h"

TEST(TextHelpersTest, PrefixAndSuffixTests)
{
    struct Case {
        const char* text;
        const char* part;
        bool startsWith, startsWithNoCase, endsWith, endsWithNoCase;
    } cases[] = {
        {"setup.EXE", ".exe", false, false, false, true}, {"setup.exe", ".exe", false, false, true, true},
        {"HTTPS://host", "https://", false, true, false, false}, {"abc", "", true, true, true, true},
        {"", "", true, true, true, true}, {"ab", "abc", false, false, false, false},
        {"ab", "AB", false, true, false, true}, {"\xC4x", "\xE4x", false, false, false, false},  // only A-Z fold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StartsWith(c.text, c.part), c.startsWith) << c.text << " / " << c.part;
        EXPECT_EQ(StartsWithNoCase(c.text, c.part), c.startsWithNoCase) << c.text << " / " << c.part;
        EXPECT_EQ(EndsWith(c.text, c.part), c.endsWith) << c.text << " / " << c.part;
        EXPECT_EQ(EndsWithNoCase(c.text, c.part), c.endsWithNoCase) << c.text << " / " << c.part;
    }
    EXPECT_TRUE(EndsWithChar("path/", '/'));
    EXPECT_FALSE(EndsWithChar("path", '/'));
    // The terminator is not counted, so an empty string never ends with '\0'.
    EXPECT_FALSE(EndsWithChar("", 0));
}

TEST(TextHelpersTest, SearchAndPositions)
{
    const char* text = "Proxy-Authenticate: NTLM";
    // "Proxy-Authenticate: " is 20 characters, so "NTLM" starts at offset 20.
    EXPECT_EQ(FindNoCase(text, "ntlm"), text + 20);
    EXPECT_EQ(FindNoCase(text, "proxy"), text);
    EXPECT_EQ(FindNoCase(text, "basic"), nullptr);
    // An empty needle yields nullptr, not the start of the text.
    EXPECT_EQ(FindNoCase(text, ""), nullptr);
    EXPECT_EQ(FindNoCase("ab", "abc"), nullptr);

    EXPECT_EQ(IndexOf("a/b/c", '/'), 1);
    EXPECT_EQ(LastIndexOf("a/b/c", '/'), 3);
    EXPECT_EQ(IndexOf("abc", '/'), -1);
    EXPECT_EQ(LastIndexOf("abc", '/'), -1);
    EXPECT_EQ(LastIndexOf("", '/'), -1);
}

TEST(TextHelpersTest, PathsAndReplacement)
{
    // Both '/' and '\\' count as separators, and the last one wins.
    EXPECT_STREQ(GetFileNamePart("C:\\dir/sub\\file.txt"), "file.txt");
    EXPECT_STREQ(GetFileNamePart("file.txt"), "file.txt");
    // A trailing separator leaves an empty name.
    EXPECT_STREQ(GetFileNamePart("dir/"), "");

    char text[] = "a\\b\\c";
    ReplaceChar(text, '\\', '/');
    EXPECT_STREQ(text, "a/b/c");

    char16_t wide[] = u"C:/a/b";
    SlashesToBackslashesW(wide);
    EXPECT_EQ(std::u16string(wide), u"C:\\a\\b");
}

TEST(TextHelpersTest, Times)
{
    // Bracketing with two time() readings keeps the check valid if a second turns during the call.
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t now = GetUnixTime();
    int64_t after = static_cast<int64_t>(time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);

    // 2024 is year 124 since 1900, March is month 2 counting from zero, and the 5th was a Tuesday
    // (weekday 2).
    tm utc = ToUtcTime(1709629623);
    EXPECT_EQ(utc.tm_year, 124);
    EXPECT_EQ(utc.tm_mon, 2);
    EXPECT_EQ(utc.tm_mday, 5);
    EXPECT_EQ(utc.tm_hour, 9);
    EXPECT_EQ(utc.tm_wday, 2);
    tm local = ToLocalTime(1709629623);
    // A round trip through local time must give back the same instant in any time zone.
    EXPECT_EQ(mktime(&local), 1709629623);
}
