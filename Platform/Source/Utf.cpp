/*
 * Converts between UTF-8 and UTF-16 with counted lengths, mapping malformed input to U+FFFD
 * instead of failing. Both converters write only as many units as dstCap allows but return the
 * full count needed. A caller can therefore measure with a null dst, size a buffer, then convert
 * again. No terminator is written.
 */
#include "Platform/Utf.h"

#include <cstdint>

namespace Platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at src[i] and advances i; bad sequences yield U+FFFD
// and consume one byte (the maximal-subpart rule is not needed here).
char32_t DecodeUtf8(const unsigned char* src, size_t len, size_t& i)
{
    unsigned char c = src[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra;
    char32_t cp;
    char32_t min;
    // The lead byte sets the number of continuation bytes and the smallest value that length may
    // carry; C0 80 decodes to 0, below 0x80, and is refused as overlong.
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        // A stray continuation byte or a lead from F8 to FF.
        ++i;
        return kReplacement;
    }
    size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= len || (src[j] & 0xC0) != 0x80) {
            // i stops on the byte that broke the sequence, so that byte is decoded again as a
            // fresh start.
            i = j;
            return kReplacement;
        }
        cp = (cp << 6) | (src[j] & 0x3F);
    }
    i = j;
    // The whole sequence is consumed even when refused: ED A0 80 decodes to 0xD800, a surrogate,
    // and yields a single U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    return cp;
}

}  // namespace

size_t Utf8ToUtf16(const char* src, size_t srcLen, char16_t* dst, size_t dstCap)
{
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t need = 0;
    auto put = [&](char16_t u) {
        if (dst && need < dstCap) dst[need] = u;
        ++need;
    };
    for (size_t i = 0; i < srcLen;) {
        char32_t cp = DecodeUtf8(s, srcLen, i);
        // Split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D =
        // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return need;
}

size_t Utf16ToUtf8(const char16_t* src, size_t srcLen, char* dst, size_t dstCap)
{
    size_t need = 0;
    auto put = [&](unsigned char b) {
        if (dst && need < dstCap) dst[need] = static_cast<char>(b);
        ++need;
    };
    for (size_t i = 0; i < srcLen; ++i) {
        char32_t cp = src[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate joins only with a low one right after it; D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            if (i + 1 < srcLen && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
                ++i;
            } else {
                // An unpaired surrogate of either kind becomes U+FFFD, which is written as the
                // three bytes EF BF BD.
                cp = kReplacement;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            put(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            put(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            put(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            put(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            put(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
    }
    return need;
}

size_t Utf16Length(const char16_t* text)
{
    size_t n = 0;
    // A null text counts as empty.
    if (text)
        while (text[n]) ++n;
    return n;
}

}  // namespace Platform
