/*
 * Provides small C-string helpers: prefix, suffix and substring tests, either exact or with
 * ASCII-only case folding, character search and replace, path name splitting, a saturating decimal
 * reader and clock-time conversions. The tests that ignore case share Lower, so their results
 * never depend on the process locale.
 */
#include "Base/TextHelpers.h"

#include <cstdint>
#include <cstring>

namespace {

// C-locale lower case whatever locale the UI set: only A-Z change.
unsigned char Lower(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

}  // namespace

int32_t ReadDecimal32(const char* text)
{
    if (!text) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // Kept as a magnitude that stops growing just past the range.
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Growth stops once the value passes INT32_MAX, so a long run of digits cannot overflow
        // int64_t; "99999999999" returns INT32_MAX.
        if (magnitude <= INT32_MAX) magnitude = magnitude * 10 + (*text - '0');
    }
    // One step more is allowed for negatives: "-2147483648" gives magnitude INT32_MAX + 1 and
    // returns INT32_MIN.
    if (negative) return magnitude > static_cast<int64_t>(INT32_MAX) + 1 ? INT32_MIN : static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

bool StartsWith(const char* text, const char* prefix)
{
    size_t n = strlen(prefix);
    return strncmp(text, prefix, n) == 0;
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    // The match holds once the prefix ends; if text runs out first, the test fails.
    for (; *prefix; ++text, ++prefix) {
        if (*text == 0 || Lower(*text) != Lower(*prefix)) return false;
    }
    return true;
}

bool EndsWith(const char* text, const char* suffix)
{
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

bool EndsWithNoCase(const char* text, const char* suffix)
{
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    return m <= n && StartsWithNoCase(text + n - m, suffix);
}

bool EndsWithChar(const char* text, char c)
{
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == c;
}

const char* FindNoCase(const char* text, const char* part)
{
    // An empty part finds nothing rather than matching at the start.
    if (!text || !part || !*part) return nullptr;
    for (; *text; ++text) {
        if (StartsWithNoCase(text, part)) return text;
    }
    return nullptr;
}

int IndexOf(const char* text, char c)
{
    for (int i = 0; text[i]; ++i) {
        if (text[i] == c) return i;
    }
    return -1;
}

// Scans the whole text and keeps the last hit; -1 when c is absent.
int LastIndexOf(const char* text, char c)
{
    int found = -1;
    for (int i = 0; text[i]; ++i) {
        if (text[i] == c) found = i;
    }
    return found;
}

void ReplaceChar(char* text, char from, char to)
{
    for (; *text; ++text) {
        if (*text == from) *text = to;
    }
}

// Either slash style splits: "a/b\\c.txt" gives "c.txt", and a path ending in a slash gives the
// empty tail.
const char* GetFileNamePart(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

void SlashesToBackslashesW(char16_t* text)
{
    for (; *text; ++text) {
        if (*text == u'/') *text = u'\\';
    }
}

int64_t GetUnixTime()
{
    return static_cast<int64_t>(time(nullptr));
}

tm ToLocalTime(time_t time)
{
    tm result {};
    // localtime_r writes into the caller's struct instead of shared static storage, so calls from
    // several threads do not clash.
    localtime_r(&time, &result);
    return result;
}

tm ToUtcTime(time_t time)
{
    tm result {};
    gmtime_r(&time, &result);
    return result;
}
