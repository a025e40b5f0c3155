/*
 * Provides text encoders for the program: lowercase hex and a loose hex decoder, Base64 through a
 * 256-entry decode table filled during static initialization, percent-encoding for URLs and a
 * strict alphanumeric variant, percent-decoding, HTTP dates and a 64-bit string hash. The encoders
 * write into caller buffers bounded by outSize, stop before a unit that would not fit, and then
 * terminate the output. The decoders return the number of bytes they produce.
 */
#include "Base/Encoders.h"

#include <cstdio>
#include <cstring>

#include "Base/Log.h"

namespace {

const char HexDigitsLower[] = "0123456789abcdef";
const char HexDigitsUpper[] = "0123456789ABCDEF";
// The index of each character is its 6-bit value.
const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char SameBufferMessage[] = "Source and Destination must not be the same\n";

// Base64Decode stops once its count is above this: another group would not fit its room.
constexpr int Base64DecodeCountLimit = Base64DecodeRoom - 2;

// Its constructor fills the decode table; the static instance below makes that happen before main.
struct Base64TableFiller {
    Base64TableFiller() { InitBase64DecodeTable(); }
};

// ASCII tests of our own: the C runtime's classes follow whatever locale the UI set.
bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
bool IsUpper(unsigned char c)
{
    return c >= 'A' && c <= 'Z';
}
bool IsLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}
bool IsAlnum(unsigned char c)
{
    return IsDigit(c) || IsUpper(c) || IsLower(c);
}
bool IsHexDigit(unsigned char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check IsHexDigit first; both letter cases give 10 to 15.
int HexValue(unsigned char c)
{
    if (IsDigit(c)) return c - '0';
    if (IsLower(c)) return c - 'a' + 10;
    return c - 'A' + 10;
}

// Letters count from 'A' = 10 and everything else from '0', without validation.
int LooseHexValue(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsLower(c)) c = static_cast<unsigned char>(c - 32);
    return IsUpper(c) ? c - 55 : c - 48;
}

// Copies source into out, every byte that keep refuses as %XX, while a whole escape and the
// terminator still fit; returns the count of bytes written without the terminator.
template <class Keep>
int PercentEncode(const char* source, char* out, int outSize, Keep keep)
{
    if (source == out) {
        Log(SameBufferMessage);
        return 0;
    }
    int remaining = outSize;
    char* o = out;
    // Continues only while at least 4 bytes of room remain, so a three-byte escape and the
    // terminator still fit. For example, outSize 8 and "a b" give "a%20b" and return 5.
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(source); *s && remaining > 3; ++s) {
        unsigned char c = *s;
        if (keep(c)) {
            *o++ = static_cast<char>(c);
            remaining -= 1;
        } else {
            *o++ = '%';
            *o++ = HexDigitsUpper[c >> 4];
            *o++ = HexDigitsUpper[c & 15];
            remaining -= 3;
        }
    }
    if (outSize > 0) *o = 0;
    return outSize - remaining;
}

}  // namespace

// Characters outside the alphabet, '=' among them, decode as 0.
uint8_t Base64DecodeTable[256];

// Runs before main; Base64Decode lives in this file, so the filler is always linked in.
static Base64TableFiller FillBase64DecodeTable;

void InitBase64DecodeTable()
{
    // Cleared first so that every character outside the alphabet reads as 0.
    memset(Base64DecodeTable, 0, sizeof(Base64DecodeTable));
    for (int i = 0; i < 64; ++i)
        Base64DecodeTable[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<uint8_t>(i);
}

// Stops once fewer than 3 bytes of room remain. For example, outSize 5 with 4 input bytes encodes
// 2 bytes, writes 4 digits and returns 4.
int HexEncode(const void* data, int length, char* out, int outSize)
{
    if (outSize < 1) return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int written = 0;
    for (int i = 0; i < length && outSize - written >= 3; ++i) {
        out[written++] = HexDigitsLower[bytes[i] >> 4];
        out[written++] = HexDigitsLower[bytes[i] & 15];
    }
    out[written] = 0;
    return written;
}

// Rejects an odd-length text with 0, then decodes the smaller of n / 2 and outSize bytes; text
// must not be null.
int HexDecode(const char* text, void* out, int outSize)
{
    int n = static_cast<int>(strlen(text));
    if (n % 2 != 0) {
        Log("Invalid HEX string, the input string must have a multiple of 2 characters\n");
        return 0;
    }
    unsigned char* bytes = static_cast<unsigned char*>(out);
    int count = n / 2 < outSize ? n / 2 : outSize;
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(16 * LooseHexValue(text[2 * i]) + LooseHexValue(text[2 * i + 1]));
    }
    return count < 0 ? 0 : count;
}

// Turns each group of three bytes into four characters while more than four bytes of room remain.
// A last one or two bytes are padded with "==" or "=": for example, "Ma" gives "TWE=".
int Base64Encode(const void* data, int length, char* out, int outSize)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int remaining = outSize;
    int written = 0;
    unsigned char group[3];
    int gathered = 0;
    int i = 0;
    while (i < length && remaining > 4) {
        group[gathered++] = bytes[i++];
        if (gathered == 3) {
            out[written++] = Base64Alphabet[group[0] >> 2];
            out[written++] = Base64Alphabet[((group[0] & 3) << 4) | (group[1] >> 4)];
            out[written++] = Base64Alphabet[((group[1] & 15) << 2) | (group[2] >> 6)];
            out[written++] = Base64Alphabet[group[2] & 63];
            remaining -= 4;
            gathered = 0;
        }
    }
    if (gathered > 0 && remaining > 4) {
        out[written++] = Base64Alphabet[group[0] >> 2];
        if (gathered == 1) {
            out[written++] = Base64Alphabet[(group[0] & 3) << 4];
            out[written++] = '=';
        } else {
            out[written++] = Base64Alphabet[((group[0] & 3) << 4) | (group[1] >> 4)];
            out[written++] = Base64Alphabet[(group[1] & 15) << 2];
        }
        out[written++] = '=';
    }
    if (outSize > 0) out[written] = 0;
    return written + 1;
}

// Shifts each character's 6-bit value into bits and emits three bytes at every fourth character;
// every character counts toward a group, blanks and unknown ones included. Each '=' after the
// first character lowers the count by one, so "TWE=" writes 3 bytes and returns 2.
int Base64Decode(const char* text, void* out)
{
    unsigned char* bytes = static_cast<unsigned char*>(out);
    int count = 0;
    int written = 0;
    uint32_t bits = 0;
    int inGroup = 0;
    // The written bytes are capped as well as the count: a text full of '=' lowers the
    // count while whole groups are still written, and out holds only Base64DecodeRoom bytes.
    for (int i = 0; text[i] != 0 && count <= Base64DecodeCountLimit && written < Base64DecodeRoom; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A '=' in first place still takes its place in a group but does not lower the count.
        if (c == '=' && i > 0) --count;
        bits = (bits << 6) | Base64DecodeTable[c];
        if (++inGroup == 4) {
            bytes[written++] = static_cast<unsigned char>(bits >> 16);
            bytes[written++] = static_cast<unsigned char>(bits >> 8);
            bytes[written++] = static_cast<unsigned char>(bits);
            count += 3;
            bits = 0;
            inGroup = 0;
        }
    }
    // Padding beyond the data would lower the count below nothing.
    return count > 0 ? count : 0;
}

// Keeps visible ASCII from '!' to '}' except the characters "#%&+<> and, when encodeSlash is set,
// '/'; space, '~', control bytes and bytes above 0x7F are escaped.
int UrlEncode(const char* source, char* out, int outSize, bool encodeSlash)
{
    return PercentEncode(source, out, outSize, [encodeSlash](unsigned char c) {
        return c >= 0x21 && c <= 0x7D && !strchr("\"#%&+<>", c) && !(encodeSlash && c == '/');
    });
}

int UrlEncodeStrict(const char* source, char* out, int outSize)
{
    // Keeps only ASCII letters and digits.
    return PercentEncode(source, out, outSize, IsAlnum);
}

// A '%' opens an escape whose byte at o collects up to two hex digits; the byte is kept when the
// next '%', a non-digit, a third character or the end arrives. For example, "a%41b" gives "aAb"
// and returns 3.
int UrlDecode(const char* source, char* out, int outSize)
{
    if (source == out) {
        Log(SameBufferMessage);
        return 0;
    }
    int remaining = outSize;
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    bool inEscape = false;
    int digits = 0;
    // The loop keeps two bytes in reserve: one for an open escape's byte and one for the
    // terminator.
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(source); *s && remaining > 2; ++s) {
        unsigned char c = *s;
        if (c == '%') {
            if (inEscape) {
                ++o;
                remaining -= 1;
            }
            inEscape = true;
            digits = 0;
            *o = 0;
        } else if (inEscape && digits < 2 && IsHexDigit(c)) {
            *o = static_cast<unsigned char>(*o * 16 + HexValue(c));
            ++digits;
        } else if (inEscape) {
            ++o;
            *o++ = c;
            remaining -= 2;
            inEscape = false;
        } else {
            *o++ = c;
            remaining -= 1;
        }
    }
    if (inEscape) {
        ++o;
        remaining -= 1;
    }
    if (outSize > 0) *o = 0;
    return outSize - remaining;
}

// Writes the UTC time in the form "Day, DD Mon YYYY HH:MM:SS GMT" into a buffer that must hold
// HttpDateSize bytes. Returns its length, capped at HttpDateSize - 1, or 0 with an empty text when
// the time cannot be converted.
int FormatHttpDate(char* out, time_t time)
{
    // Fixed English names: the C runtime's names follow whatever locale the UI set.
    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm utc;
    if (!gmtime_r(&time, &utc)) {
        out[0] = 0;
        return 0;
    }
    // The remainders keep the name indexes inside the tables.
    int n = snprintf(out, HttpDateSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[utc.tm_wday % 7], utc.tm_mday,
        Months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return n < 0 ? 0 : (n > HttpDateSize - 1 ? HttpDateSize - 1 : n);
}

int FormatHttpDate(char* out)
{
    return FormatHttpDate(out, ::time(nullptr));
}

// Uses the same XOR-and-multiply steps as HashOptionName but without case folding, so the two
// agree on names without capitals; text must not be null.
uint64_t HashString(const char* text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char* p = text; *p; ++p) {
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
        hash *= 0x100000001b3ULL;
    }
    return hash;
}
