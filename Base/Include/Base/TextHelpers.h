#pragma once
// Small tests and edits on C texts; positions are byte offsets. Any thread.
#include <cstdint>
#include <ctime>

bool StartsWith(const char* text, const char* prefix);
// Both sides lower-cased in the C locale (only A-Z change).
bool StartsWithNoCase(const char* text, const char* prefix);
bool EndsWith(const char* text, const char* suffix);
bool EndsWithNoCase(const char* text, const char* suffix);
bool EndsWithChar(const char* text, char c);
// The first occurrence of part ignoring ASCII case, or null (also for an empty part).
const char* FindNoCase(const char* text, const char* part);
// A decimal number read like a 32-bit atol: leading white space, an optional
// sign, the digits that follow; any other character ends it and no digit reads
// as 0. A number past the 32-bit range gives INT32_MAX or INT32_MIN.
int32_t ReadDecimal32(const char* text);
int IndexOf(const char* text, char c);
int LastIndexOf(const char* text, char c);
void ReplaceChar(char* text, char from, char to);
// The part of path behind its last '/' or '\', or path itself.
const char* GetFileNamePart(const char* path);
void SlashesToBackslashesW(char16_t* text);

int64_t GetUnixTime();
// Broken-down local or UTC time, by value so that threads do not share a buffer.
tm ToLocalTime(time_t time);
tm ToUtcTime(time_t time);
