#pragma once
// Hexadecimal, Base64, percent-encoding, HTTP dates and the FNV-1a hash. Every function
// writes into the caller's buffer, never allocates and may be called from any thread.
// Texts are bytes: nothing here interprets UTF-8.
#include <cstdint>
#include <ctime>

// Base64 alphabet character -> its 6-bit value; every other byte -> 0. Filled before
// main runs and read-only afterwards.
extern uint8_t Base64DecodeTable[256];
// Writes the same values into Base64DecodeTable again.
void InitBase64DecodeTable();

// Lower-case digits, two per byte while three bytes of out remain; always terminated
// (outSize >= 1). Returns the characters written, without the terminator.
int HexEncode(const void* data, int length, char* out, int outSize);
// Decodes min(strlen(text) / 2, outSize) bytes; characters are not validated. An odd
// length is logged and gives 0. Returns the bytes written.
int HexDecode(const char* text, void* out, int outSize);

// Standard alphabet with '=' padding; output cut at a 4-character group when out is
// short (4 * ceil(length / 3) + 1 bytes hold all). Returns characters plus terminator.
int Base64Encode(const void* data, int length, char* out, int outSize);
// The most bytes Base64Decode writes.
inline constexpr int Base64DecodeRoom = 1023;
// Decodes whole groups of 4 characters, at most Base64DecodeRoom bytes: out must hold that
// many. Each '=' after the first character lowers the returned count by one.
int Base64Decode(const char* text, void* out);

// Keeps ! $ ' ( ) * , - . 0-9 : ; = ? @ A-Z [ \ ] ^ _ ` a-z { | } and, unless
// encodeSlash, '/'; every other byte becomes %XX (upper case). Never cuts an escape; the
// terminator always fits. source and out must differ. Returns the characters written.
int UrlEncode(const char* source, char* out, int outSize, bool encodeSlash);
// Keeps only 0-9, A-Z, a-z; otherwise as UrlEncode.
int UrlEncodeStrict(const char* source, char* out, int outSize);
// Decodes %XX escapes ('+' stays); a broken escape keeps the byte gathered so far.
// source and out must differ. Returns the bytes written before the terminator.
int UrlDecode(const char* source, char* out, int outSize);

// The room of an HTTP date, terminator included.
inline constexpr int HttpDateSize = 64;
// "Tue, 05 Mar 2024 09:07:03 GMT" for now (or for time) into out (at least HttpDateSize
// bytes), always with English names. Returns its length.
int FormatHttpDate(char* out);
int FormatHttpDate(char* out, time_t time);

// 64-bit FNV-1a over the bytes of text, each byte widened as a signed 8-bit value.
uint64_t HashString(const char* text);
