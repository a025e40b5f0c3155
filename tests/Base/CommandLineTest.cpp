/*
 * Exercises the command-line parser, which splits a line of text or an argument vector into a
 * global list of named options and answers lookups on it, ignoring case. Each test parses some
 * input, then checks lookups, defaults, tokenising, options added later, the rebuilt line or the
 * name hash. The fixture frees the parser's buffers before and after each test so the global list
 * starts empty. Tests that parse more than once free the buffers themselves between parses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Base/CommandLine.h"
#include "Base/String.h"

namespace {
class CommandLineTest : public testing::Test {
protected:
    void SetUp() override { FreeCommandLineBuffers(); }
    void TearDown() override { FreeCommandLineBuffers(); }
    void Parse(const char* text)
    {
        String s(text);
        ParseCommandLineW(s.ToWide());
    }
};
}  // namespace

TEST_F(CommandLineTest, LookupIgnoresCaseAndExecutablePath)
{
    // The quoted first token holds a space yet is taken whole as the executable path, which is why
    // only two options are counted.
    Parse("\"/opt/My Apps/run\" -proxyhost example -nolog");
    EXPECT_TRUE(HasCommandLineOption("NoLog"));
    EXPECT_STREQ(GetCommandLineValue("PROXYHOST", "x"), "example");
    EXPECT_EQ(CommandLineOptions.Count(), 2u);
    // A null name finds nothing, so the default comes back.
    EXPECT_FALSE(HasCommandLineOption(nullptr));
    EXPECT_STREQ(GetCommandLineValue(nullptr, "d"), "d");
}

TEST_F(CommandLineTest, ValuesAndDefaults)
{
    Parse("-a -b 5");
    // A present option with no value gives nullptr, not the default; the default is used only when
    // the option is absent, as with c below.
    EXPECT_EQ(GetCommandLineValue("a", "d"), nullptr);
    EXPECT_STREQ(GetCommandLineValue("c", "d"), "d");
    EXPECT_EQ(GetCommandLineInt("b", 0), 5);
    // GetCommandLineInt falls back to its default both for a valueless option (a gives 7) and for
    // a missing one (c gives 9).
    EXPECT_EQ(GetCommandLineInt("a", 7), 7);
    EXPECT_EQ(GetCommandLineInt("c", 9), 9);
}

TEST_F(CommandLineTest, Tokenising)
{
    struct Case {
        const char* line;
        const char* value;
    };
    // In order: only the first token after an option is its value; quotes keep a space inside one
    // value; from abc"def" the expected value is only the quoted part; an empty quoted token is no
    // value; a tab separates tokens; an unclosed quote runs to the end of the line.
    const Case cases[] = {
        {"-a x y", "x"},
        {"-a \"x y\" -b", "x y"},
        {"-a abc\"def\"", "def"},
        {"-a \"\" -b v", nullptr},
        {"-a\t\"unclosed value", "unclosed value"},
    };
    for (const Case& c : cases) {
        FreeCommandLineBuffers();
        Parse(c.line);
        const char* value = GetCommandLineValue("a", "none");
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.line;
        else
            EXPECT_EQ(value, nullptr) << c.line;
    }
    // The last line parsed in the loop has no -b, so the default comes back; the re-parse below
    // shows that an empty quoted value does not swallow the option after it.
    EXPECT_STREQ(GetCommandLineValue("b", nullptr), nullptr);
    FreeCommandLineBuffers();
    Parse("-a \"\" -b v");
    EXPECT_STREQ(GetCommandLineValue("b", nullptr), "v");
}

TEST_F(CommandLineTest, AddedOptionNeverOverrides)
{
    Parse("-x 1");
    // Lookups ignore case, so adding X leaves the parsed x at 1; the empty value makes y present
    // but valueless.
    AddCommandLineOption("X", "2");
    AddCommandLineOption("y", "");
    AddCommandLineOption("", "ignored");
    EXPECT_STREQ(GetCommandLineValue("x", nullptr), "1");
    EXPECT_TRUE(HasCommandLineOption("y"));
    EXPECT_EQ(GetCommandLineValue("y", "d"), nullptr);
    EXPECT_EQ(CommandLineOptions.Count(), 3u);
}

TEST_F(CommandLineTest, BuildCommandLine)
{
    EXPECT_STREQ(BuildCommandLine().CStr(), "");
    Parse("-a 1 -b");
    // The line is rebuilt from the options in order with single spaces, and a value holding a
    // space is written without quotes.
    EXPECT_STREQ(BuildCommandLine().CStr(), "-a 1 -b");
    AddCommandLineOption("Quoted", "x y");
    EXPECT_STREQ(BuildCommandLine().CStr(), "-a 1 -b -Quoted x y");
}

TEST_F(CommandLineTest, LoneDashMakesEmptyName)
{
    // A lone dash gives an option with an empty name that still takes the next token as its value.
    Parse("- v");
    ASSERT_EQ(CommandLineOptions.Count(), 1u);
    EXPECT_STREQ(CommandLineOptions[0].Name, "");
    EXPECT_STREQ(CommandLineOptions[0].Value, "v");
}

TEST_F(CommandLineTest, HashIsFnv1aOfLowerCase)
{
    EXPECT_EQ(HashOptionName(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(HashOptionName("a"), 0xaf63dc4c8601ec8cull);
    // Names are lower-cased before hashing, so both spellings give one hash.
    EXPECT_EQ(HashOptionName("ABC"), HashOptionName("abc"));
}

TEST_F(CommandLineTest, ArgumentVectorAndModulePath)
{
    char exe[] = "/somewhere/else/tool";
    char a1[] = "-label";
    char a2[] = "two words";
    char a3[] = "-pw";
    char a4[] = "";
    char a5[] = "pa\"ss \"-x\"";
    char* argv[] = {exe, a1, a2, a3, a4, a5};
    ParseCommandLineArgs(6, argv);
    // Each element is one token and keeps its quotes; an empty one is no value.
    EXPECT_STREQ(GetCommandLineValue("label", nullptr), "two words");
    EXPECT_STREQ(GetCommandLineValue("pw", nullptr), "pa\"ss \"-x\"");
    EXPECT_EQ(CommandLineOptions.Count(), 2u);
    // The directory and name come from the running binary, not from argv[0], which names a
    // different tool; the directory keeps its trailing slash.
    std::string dir = GetExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_STREQ(GetExecutableName(), "CommandLineTest");
}
