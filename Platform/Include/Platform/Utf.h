#pragma once
// UTF-8 <-> UTF-16 conversion for the wide copies of texts. Any thread.
// Malformed input never fails: each bad sequence becomes U+FFFD, so a damaged
// name or answer from outside still converts and keeps its good parts.
#include <cstddef>

namespace Platform {

// Converts srcLen bytes (no terminator implied) and returns the number of
// UTF-16 units the result needs. With dst null nothing is written; otherwise
// at most dstCap units are written and the return is still the full need.
size_t Utf8ToUtf16(const char* src, size_t srcLen, char16_t* dst, size_t dstCap);

// Converts srcLen UTF-16 units and returns the number of bytes the result
// needs; writes at most dstCap bytes when dst is not null. Unpaired
// surrogates become U+FFFD.
size_t Utf16ToUtf8(const char16_t* src, size_t srcLen, char* dst, size_t dstCap);

// Length of a NUL-terminated UTF-16 text in units.
size_t Utf16Length(const char16_t* text);

}  // namespace Platform
