/*
 * Checks the text codecs and helpers of Base/Encoders.h against fixed tables: hex and Base64 in
 * both directions, loose and strict URL escaping and its reverse, HTTP dates and the string hash.
 * Most cases fill the output with a marker byte first. They then check both the returned count and
 * the byte just past the allowed size, so a write beyond the limit shows up. Cases whose outcome
 * is a log line open a LogCapture around the call and search its text for the exact message.
 * Base64Encode's result counts the terminator, while HexEncode, UrlEncode and FormatHttpDate
 * return the text length.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Encoders.h"
#include "Base/Log.h"
#include "Support/Peers.h"

namespace {

// Collects what Log writes during its lifetime.
class LogCapture {
public:
    // dir_ is declared before path_, so it is built first and path_ can take its Path(); OpenLog
    // points the log at this file until the destructor's CloseLog.
    LogCapture() : path_(dir_.Path() + "/encoders.log") { OpenLog(path_.c_str()); }
    ~LogCapture() { CloseLog(); }
    std::string Text()
    {
        // The log's stream is flushed first, or lines still held in the FILE buffer would be
        // missing from the file read below.
        fflush(LogFile);
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // A folder of its own: other test processes log beside this one.
    TestPeers::TempFolder dir_;
    std::string path_;
};

// Messages are matched verbatim, trailing newline included, so any change to the logged wording
// must be mirrored here.
const char OddHexMessage[] = "Invalid HEX string, the input string must have a multiple of 2 characters\n";
const char SameBufferMessage[] = "Source and Destination must not be the same\n";

}  // namespace

// Two bytes need four digits plus a terminator. outSize 5 gives "ab01", and 4 and 3 hold one byte
// ("ab" plus terminator). 2 and 1 leave only the terminator, so a byte is never split. The 'X'
// fill shows out[outSize] stays untouched.
TEST(HexTest, EncodeCutsAtWholeBytesAndAlwaysTerminates)
{
    const unsigned char bytes[] = {0xAB, 0x01};
    struct Case {
        int outSize;
        const char* text;
    } cases[] = {{5, "ab01"}, {4, "ab"}, {3, "ab"}, {2, ""}, {1, ""}};
    for (const Case& c : cases) {
        char out[8];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(HexEncode(bytes, 2, out, c.outSize), static_cast<int>(strlen(c.text))) << c.outSize;
        EXPECT_STREQ(out, c.text) << c.outSize;
        EXPECT_EQ(out[c.outSize], 'X') << "wrote past outSize " << c.outSize;
    }
}

// All 256 byte values take 512 lowercase digits plus the terminator, so text is exactly 513 long;
// the first and last three bytes are checked as text, then decoding must return every byte
// unchanged.
TEST(HexTest, EveryByteRoundTrips)
{
    unsigned char bytes[256];
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
    char text[513];
    ASSERT_EQ(HexEncode(bytes, 256, text, sizeof(text)), 512);
    EXPECT_EQ(std::string(text, 6), "000102");
    EXPECT_EQ(std::string(text + 506), "fdfeff");
    unsigned char back[256] = {};
    ASSERT_EQ(HexDecode(text, back, sizeof(back)), 256);
    EXPECT_EQ(memcmp(bytes, back, 256), 0);
}

// HexDecode returns the count of bytes written; with room for one byte it stops after "aB" and
// leaves one[1] alone. An odd-length input is refused as a whole: nothing is written, 0 is
// returned and the message is logged.
TEST(HexTest, DecodeMixedCaseLimitAndOddLength)
{
    unsigned char out[4] = {0, 0, 0, 0};
    EXPECT_EQ(HexDecode("aB01", out, 4), 2);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0x01);

    unsigned char one[2] = {0, 0x77};
    EXPECT_EQ(HexDecode("aB01", one, 1), 1);
    EXPECT_EQ(one[0], 0xAB);
    EXPECT_EQ(one[1], 0x77);

    // Characters are not validated: 'z' reads as 'Z' - 55 = 35, so "zz" is 16 * 35 + 35 mod 256.
    unsigned char loose = 0;
    EXPECT_EQ(HexDecode("zz", &loose, 1), 1);
    EXPECT_EQ(loose, (16 * 35 + 35) % 256);

    LogCapture log;
    unsigned char untouched[2] = {0x55, 0x55};
    EXPECT_EQ(HexDecode("abc", untouched, 2), 0);
    EXPECT_EQ(untouched[0], 0x55);
    EXPECT_NE(log.Text().find(OddHexMessage), std::string::npos);
}

// The result counts the terminator: "a" gives four characters and returns 5, and empty input
// returns 1. Output is cut only at whole four-character groups. "abcd" needs 9 bytes, so outSize 8
// keeps one group, and "abcdefg" (three groups, 13 bytes) into 9 keeps two.
TEST(Base64Test, EncodeTable)
{
    struct Case {
        const char* input;
        int outSize;
        const char* text;
        int result;
    } cases[] = {
        {"", 16, "", 1},
        {"a", 16, "YQ==", 5},
        {"ab", 16, "YWI=", 5},
        {"abc", 16, "YWJj", 5},
        {"abcd", 16, "YWJjZA==", 9},
        {"Man is", 16, "TWFuIGlz", 9},
        {"abc", 4, "", 1},       // no room for a group plus terminator
        {"a", 5, "YQ==", 5},     // exactly one group and the terminator
        {"abcd", 8, "YWJj", 5},  // cut at a whole group, never inside one
        {"abcdefg", 9, "YWJjZGVm", 9},
    };
    for (const Case& c : cases) {
        char out[32];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(Base64Encode(c.input, static_cast<int>(strlen(c.input)), out, c.outSize), c.result) << c.input;
        EXPECT_STREQ(out, c.text) << c.input << " into " << c.outSize;
        EXPECT_EQ(out[c.outSize], 'X') << c.input;
    }
}

// 48 bytes are exactly 16 groups, so there is no padding: 64 characters and a result of 65 with
// the terminator. The expected text is the whole alphabet in order. back has 1023 bytes, the most
// Base64Decode writes.
TEST(Base64Test, EncodesBinaryAndTheFullAlphabet)
{
    const unsigned char bytes[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F, 0x41, 0x14,
        0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F, 0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7, 0xA2, 0x9A,
        0xAB, 0xB2, 0xDB, 0xAF, 0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB, 0xF3, 0xDF, 0xBF};
    char out[80];
    EXPECT_EQ(Base64Encode(bytes, sizeof(bytes), out, sizeof(out)), 65);
    EXPECT_STREQ(out, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    unsigned char back[1023];
    EXPECT_EQ(Base64Decode(out, back), static_cast<int>(sizeof(bytes)));
    EXPECT_EQ(memcmp(bytes, back, sizeof(bytes)), 0);
}

// A complete group is written as three bytes even when padded, and the returned count is lowered
// for padding, never below 0. written is the span the 0x55 fill proves was touched. So "YWI="
// writes 3 bytes but returns 2, and a trailing group shorter than four characters writes nothing.
TEST(Base64Test, DecodeTable)
{
    struct Case {
        const char* text;
        int result;
        int written;  // bytes compared against bytes
        const char* bytes;
    } cases[] = {
        {"", 0, 0, ""},
        {"YWJj", 3, 3, "abc"},
        {"YWI=", 2, 3, "ab\0"},
        {"YQ==", 1, 3, "a\0\0"},
        {"YWJ", 0, 0, ""},  // an incomplete group is ignored
        {"YWJjZA==", 4, 6, "abcd\0\0"},
        {"YWJjZ", 3, 3, "abc"},
        {"=AAA", 3, 3, "\0\0\0"},  // a leading '=' does not lower the count
        {"==", 0, 0, ""},          // padding only, or more padding than data
        {"====", 0, 3, "\0\0\0"},
        {"Y=======", 0, 6, "\x60\0\0\0\0\0"},
    };
    for (const Case& c : cases) {
        unsigned char out[1023];
        memset(out, 0x55, sizeof(out));
        EXPECT_EQ(Base64Decode(c.text, out), c.result) << c.text;
        EXPECT_EQ(memcmp(out, c.bytes, c.written), 0) << c.text;
        EXPECT_EQ(out[c.written], 0x55) << c.text;
    }
}

// 1200 bytes encode to 400 groups, 1600 characters plus terminator, hence 1601. The decoder stops
// at 1023 bytes, exactly 341 groups, and the 16 spare bytes filled with 0x55 must stay as they
// are.
TEST(Base64Test, DecodeStopsAt1023Bytes)
{
    std::vector<unsigned char> data(1200);
    // A varying byte pattern, so a misplaced or repeated group would show in the memcmp.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<char> text(1601);
    ASSERT_EQ(
        Base64Encode(data.data(), static_cast<int>(data.size()), text.data(), static_cast<int>(text.size())), 1601);

    std::vector<unsigned char> out(1023 + 16, 0x55);
    EXPECT_EQ(Base64Decode(text.data(), out.data()), 1023);
    EXPECT_EQ(memcmp(out.data(), data.data(), 1023), 0);
    for (size_t i = 1023; i < out.size(); ++i) ASSERT_EQ(out[i], 0x55) << "wrote byte " << i;
}

TEST(Base64Test, PaddingOnlyTextStaysInsideTheBuffer)
{
    // Each "====" group writes 3 bytes but lowers the count: the count alone would
    // never stop the walk.
    std::string text(8000, '=');
    std::vector<unsigned char> out(1023 + 16, 0x55);
    EXPECT_EQ(Base64Decode(text.c_str(), out.data()), 0);
    for (size_t i = 1023; i < out.size(); ++i) ASSERT_EQ(out[i], 0x55) << "wrote byte " << i;
}

TEST(Base64Test, DecodeTableMapsAlphabetAndNothingElse)
{
    // The table is filled before it is read here.
    InitBase64DecodeTable();
    EXPECT_EQ(Base64DecodeTable['A'], 0);
    EXPECT_EQ(Base64DecodeTable['Z'], 25);
    EXPECT_EQ(Base64DecodeTable['a'], 26);
    EXPECT_EQ(Base64DecodeTable['0'], 52);
    EXPECT_EQ(Base64DecodeTable['+'], 62);
    EXPECT_EQ(Base64DecodeTable['/'], 63);
    // Characters outside the alphabet, '=' included, read as 0, the same value as 'A', so the
    // table alone cannot tell them apart.
    EXPECT_EQ(Base64DecodeTable['='], 0);
    EXPECT_EQ(Base64DecodeTable['-'], 0);
    EXPECT_EQ(Base64DecodeTable[0xFF], 0);
}

// In these cases each character, kept or escaped, is written only while a three-character escape
// and the terminator still fit. So "abc" into 4 stops after 'a' though 'b' alone would fit, and
// "%%%" into 6 keeps one "%25". The result is the text length, and encodeSlash decides whether '/'
// becomes %2F.
TEST(UrlEncodeTest, Table)
{
    struct Case {
        const char* source;
        bool encodeSlash;
        int outSize;
        const char* text;
    } cases[] = {
        {"a b/c~", false, 64, "a%20b/c%7E"},
        {"a b/c~", true, 64, "a%20b%2Fc%7E"},
        {"abc", false, 4, "a"},
        {"\"#%&+<>", false, 64, "%22%23%25%26%2B%3C%3E"},
        {"\x01\x7F\x80\xE4\xFF", false, 64, "%01%7F%80%E4%FF"},
        {"%%%", false, 6, "%25"},  // the second escape does not fit: never cut inside one
        {"a%", false, 4, "a"},
        {"a%", false, 5, "a%25"},
        {"", false, 1, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(UrlEncode(c.source, out, c.outSize, c.encodeSlash), static_cast<int>(strlen(c.text))) << c.source;
        EXPECT_STREQ(out, c.text) << c.source;
    }
}

TEST(UrlEncodeTest, KeepsExactlyTheListedCharacters)
{
    // Bytes 1 to 255 are tried one at a time, since 0 would end the string; anything not listed
    // must come out as '%' and two uppercase hex digits.
    const std::string kept = "!$'()*,-.0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}/";
    for (int b = 1; b < 256; ++b) {
        char source[2] = {static_cast<char>(b), 0};
        char out[8];
        bool keep = kept.find(static_cast<char>(b)) != std::string::npos;
        EXPECT_EQ(UrlEncode(source, out, sizeof(out), false), keep ? 1 : 3) << b;
        if (!keep) {
            char expected[4];
            snprintf(expected, sizeof(expected), "%%%02X", b);
            EXPECT_STREQ(out, expected);
        }
    }
}

// Only ASCII letters and digits pass; '-', '~', '/', '@' and bytes above 0x7F are escaped. The
// same room rule holds: "-x" into 6 keeps only "%2D", as 'x' at position 3 would leave no room for
// an escape and terminator.
TEST(UrlEncodeTest, StrictKeepsOnlyLettersAndDigits)
{
    struct Case {
        const char* source;
        int outSize;
        const char* text;
    } cases[] = {
        {"a-b", 64, "a%2Db"},
        {"Zz09 ~/", 64, "Zz09%20%7E%2F"},
        {"\xC3\xA4", 64, "%C3%A4"},
        {"user@host", 64, "user%40host"},
        {"abc", 4, "a"},
        {"-x", 6, "%2D"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(UrlEncodeStrict(c.source, out, c.outSize), static_cast<int>(strlen(c.text))) << c.source;
        EXPECT_STREQ(out, c.text) << c.source;
    }
}

// The result is the count of decoded bytes, and out[result] must hold a terminator. A '%' starts
// an escape of at most two hex digits, and a single digit is used alone ("%4"). A missing digit
// reads as 0 ("100%" ends in a zero byte), and "%zz" gives a zero byte followed by "zz". '+' stays
// '+', and with outSize 4 only two bytes are kept.
TEST(UrlDecodeTest, Table)
{
    struct Case {
        const char* source;
        int outSize;
        int result;
        const char* bytes;  // result bytes, then the terminator
    } cases[] = {
        {"a%2fb", 64, 3, "a/b"},
        {"%41", 64, 1, "A"},
        {"%4", 64, 1, "\x04"},
        {"%zz", 64, 3, "\0zz"},
        {"100%", 64, 4, "100\0"},
        {"a+b", 64, 3, "a+b"},
        {"%%41", 64, 2, "\0A"},  // a '%' closes the open escape
        {"%414", 64, 2, "A4"},   // a third digit is an ordinary byte
        {"%C3%A4", 64, 2, "\xC3\xA4"},
        {"abcdef", 4, 2, "ab"},
        {"%41bc", 4, 2, "Ab"},
        {"", 64, 0, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(UrlDecode(c.source, out, c.outSize), c.result) << c.source;
        EXPECT_EQ(memcmp(out, c.bytes, c.result), 0) << c.source;
        EXPECT_EQ(out[c.result], 0) << c.source;
    }
}

// For every outSize from 1 to 8 the result stays below outSize, the terminator sits at out[n], and
// bytes from out[outSize] on keep the 'X' fill.
TEST(UrlDecodeTest, NeverWritesPastOutSize)
{
    const char* sources[] = {"%%%%%%%%", "%4x%4x%4x%4x", "abcdefgh", "%41%42%43%44", "%"};
    for (const char* source : sources) {
        for (int outSize = 1; outSize <= 8; ++outSize) {
            char out[16];
            memset(out, 'X', sizeof(out));
            int n = UrlDecode(source, out, outSize);
            EXPECT_LT(n, outSize) << source << " " << outSize;
            EXPECT_EQ(out[n], 0);
            for (int i = outSize; i < 16; ++i) ASSERT_EQ(out[i], 'X') << source << " into " << outSize;
        }
    }
}

// Working in place is refused: each of the three calls returns 0, leaves the buffer as it was and
// logs the message, so it must appear three times.
TEST(UrlCodingTest, SameBufferIsRefused)
{
    LogCapture log;
    char buffer[16] = "a b";
    EXPECT_EQ(UrlEncode(buffer, buffer, sizeof(buffer), false), 0);
    EXPECT_EQ(UrlEncodeStrict(buffer, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(UrlDecode(buffer, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "a b");
    std::string text = log.Text();
    size_t first = text.find(SameBufferMessage);
    ASSERT_NE(first, std::string::npos);
    size_t second = text.find(SameBufferMessage, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(text.find(SameBufferMessage, second + 1), std::string::npos);
}

// FormatHttpDate returns the text length; the cases include the epoch, a leap day and the last
// second of a year.
TEST(HttpDateTest, FixedTimes)
{
    struct Case {
        time_t time;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1709629623, "Tue, 05 Mar 2024 09:07:03 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(FormatHttpDate(out, c.time), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(out, c.text);
    }
}

// The text must parse back, read as UTC by timegm, to a second between the two clock readings; 29
// is the fixed length of this date form.
TEST(HttpDateTest, NowIsCurrentUtc)
{
    char out[64];
    time_t before = time(nullptr);
    int n = FormatHttpDate(out);
    time_t after = time(nullptr);
    ASSERT_EQ(n, 29);
    tm parsed {};
    ASSERT_NE(strptime(out, "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << out;
    time_t t = timegm(&parsed);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// The empty string yields the 64-bit FNV offset basis, since no byte is mixed in. The "\xE4" case
// pins the value for a byte above 0x7F, which the test name says is taken as signed, and "ABC"
// against "abc" shows case is not folded.
TEST(HashStringTest, FnvValuesWithSignedBytes)
{
    EXPECT_EQ(HashString(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(HashString("abc"), 0xE71FA2190541574BULL);
    EXPECT_EQ(HashString("\xE4"), 0x509C28B379FE1BF3ULL);
    EXPECT_NE(HashString("ABC"), HashString("abc"));
}
