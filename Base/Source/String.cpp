/*
 * Implements a byte text that keeps a terminated buffer in Data, its size in Capacity and the text
 * size in Length, plus a UTF-16 copy built on demand in WideData. A string either owns its heap
 * block, freeing and growing it, or wraps caller storage made by Foreign; growth of foreign
 * storage is refused, and writes into it are cut to Capacity - 1 bytes. Most writers get room
 * through Reserve or TakeBlock, then copy and set the terminator again. Reserve also drops the
 * wide copy, so ToWide rebuilds it. A failed malloc leaves the text unchanged or empty.
 */
#include "Base/String.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Base/Container/Array.h"
#include "Base/Log.h"
#include "Platform/Utf.h"

// A shared empty string; constinit makes it ready before any dynamic initializer can use it.
constinit String EmptyString;

namespace {
// Returned by ToWide for empty text, so callers get a terminated buffer and never a null pointer.
const char16_t kEmptyWide[1] = {0};
// A formatted text up to this size is built on the stack before it is copied in.
constexpr size_t kFormatStackSize = 256;

// True when p lies in [block, block + size); a null block holds nothing.
bool PointsInto(const char* p, const char* block, uint32_t size)
{
    return block && p >= block && p < block + size;
}
}  // namespace

String::String(const char* text)
{
    // Null and empty input keep the state with no block, so empty strings allocate nothing.
    if (!text || !*text) return;
    size_t n = strlen(text);
    // The block is exactly n + 1 bytes; if malloc fails the string stays empty.
    if (TakeBlock(static_cast<uint32_t>(n + 1))) {
        memcpy(Data, text, n + 1);
        Length = static_cast<uint32_t>(n);
    }
}

// Gives the copy its own block of the same capacity, so it can grow on its own; only Length bytes
// are copied and the terminator is written afresh.
String::String(const String& other) : Capacity(other.Capacity), Length(other.Length)
{
    if (other.Data && other.Capacity > 0) {
        Data = static_cast<char*>(malloc(other.Capacity));
        if (!Data) {
            Capacity = Length = 0;
            return;
        }
        memcpy(Data, other.Data, other.Length);
        Data[other.Length] = 0;
    } else {
        // A source with no block gives an empty copy without allocating.
        Capacity = Length = 0;
    }
}

String::String(String&& other) noexcept
{
    Move(other);
}

String::~String()
{
    // The wide copy is always freed; the byte block is freed only if owned, while foreign storage
    // is left holding the empty text.
    free(WideData);
    if (Owned)
        free(Data);
    else if (Data)
        Data[0] = 0;
    Data = nullptr;
    WideData = nullptr;
    Capacity = WideCapacity = Length = 0;
}

// Wraps caller storage without taking ownership; the bytes already there, up to capacity - 1,
// become the text and a terminator is forced after them. Example: capacity 4 over the unterminated
// bytes a, b, c, d gives Length 3 and the storage reads "abc".
String String::Foreign(char* storage, uint32_t capacity)
{
    String s;
    s.Owned = false;
    if (storage && capacity > 0) {
        s.Data = storage;
        s.Capacity = capacity;
        s.Length = static_cast<uint32_t>(strnlen(storage, capacity - 1));
        storage[s.Length] = 0;
    }
    return s;
}

String String::FromWide(const char16_t* text)
{
    String s;
    if (!text) return s;
    size_t units = Platform::Utf16Length(text);
    // A first pass with no target measures the UTF-8 size; the second writes into a block of
    // exactly that size plus the terminator.
    size_t bytes = Platform::Utf16ToUtf8(text, units, nullptr, 0);
    if (!s.TakeBlock(static_cast<uint32_t>(bytes + 1))) return s;
    Platform::Utf16ToUtf8(text, units, s.Data, bytes);
    s.Data[bytes] = 0;
    s.Length = static_cast<uint32_t>(bytes);
    return s;
}

// Replaces an owned block by a fresh one of exactly n bytes holding the empty text.
bool String::TakeBlock(uint32_t n)
{
    char* block = static_cast<char*>(malloc(n));
    if (!block) return false;
    free(Data);
    Data = block;
    Data[0] = 0;
    Capacity = n;
    Length = 0;
    return true;
}

const char* String::CStr() const
{
    // Empty strings yield a static "" so callers never see null.
    return (Data && Length > 0) ? Data : "";
}

const char16_t* String::ToWide()
{
    if (!Data || Length == 0) return kEmptyWide;
    // Counts UTF-16 units first; the extra unit is for the terminator.
    size_t units = Platform::Utf8ToUtf16(Data, Length, nullptr, 0) + 1;
    if (units > UINT32_MAX) return kEmptyWide;
    // The wide block is reused while it is big enough, so repeated calls convert again without
    // allocating; the returned pointer belongs to this string.
    if (WideCapacity < units) {
        free(WideData);
        WideData = static_cast<char16_t*>(malloc(units * sizeof(char16_t)));
        WideCapacity = WideData ? static_cast<uint32_t>(units) : 0;
        if (!WideData) return kEmptyWide;
    }
    Platform::Utf8ToUtf16(Data, Length, WideData, units - 1);
    WideData[units - 1] = 0;
    return WideData;
}

bool String::Reserve(uint32_t n)
{
    // Never shrinks; a foreign string cannot grow, so a request beyond its capacity gets false and
    // the caller writes nothing.
    if (Capacity >= n) return true;
    if (!Owned) return false;
    char* block = static_cast<char*>(malloc(n));
    if (!block) return false;
    if (Data) {
        memcpy(block, Data, Length);
    }
    block[Length] = 0;
    free(Data);
    Data = block;
    Capacity = n;
    // The wide copy is dropped whenever the block grows; the next ToWide builds it again.
    free(WideData);
    WideData = nullptr;
    WideCapacity = 0;
    return true;
}

String& String::Append(char c)
{
    // Room for the character plus the terminator; if Reserve fails, the character is dropped and
    // the string is unchanged.
    if (Reserve(Length + 2)) {
        Data[Length++] = c;
        Data[Length] = 0;
    }
    return *this;
}

String& String::Append(const char* text)
{
    if (!text || !*text) return *this;
    uint32_t n = static_cast<uint32_t>(strlen(text));
    // The text may lie in our own storage, which a growth releases.
    if (PointsInto(text, Data, Capacity)) {
        // The copy lives in a separate block, so the growth in the second Append cannot free the
        // bytes being read.
        String copy(text);
        return Append(copy);
    }
    if (Reserve(Length + n + 1)) {
        memcpy(Data + Length, text, n + 1);
        Length += n;
    }
    return *this;
}

String& String::Append(const String& other)
{
    if (other.Length == 0 || !other.Data) return *this;
    // Appending a string to itself would read from the block that Reserve frees, so a copy is
    // appended instead.
    if (&other == this) {
        String copy(*this);
        return Append(copy);
    }
    if (Reserve(Length + other.Length + 1)) {
        memcpy(Data + Length, other.Data, other.Length);
        Length += other.Length;
        Data[Length] = 0;
    }
    return *this;
}

String& String::Assign(const char* text, int len)
{
    if (!text || len <= 0) {
        Length = 0;
        if (Data) Data[0] = 0;
        return *this;
    }
    uint32_t need = static_cast<uint32_t>(len) + 1;
    // Only owned storage grows; an owned block that is already big enough takes the path below
    // without truncation.
    if (Owned && Capacity < need) {
        // Copy before releasing, in case the text lies in the old block.
        char* block = static_cast<char*>(malloc(need));
        if (!block) return *this;
        memcpy(block, text, static_cast<size_t>(len));
        block[len] = 0;
        free(Data);
        Data = block;
        Capacity = need;
        Length = static_cast<uint32_t>(len);
        return *this;
    }
    if (!Data || Capacity == 0) return *this;
    // Foreign storage keeps at most Capacity - 1 bytes, and memmove allows text that overlaps
    // Data. Example: capacity 4 and len 6 keep 3 bytes.
    uint32_t n = static_cast<uint32_t>(len) < Capacity - 1 ? static_cast<uint32_t>(len) : Capacity - 1;
    memmove(Data, text, n);
    Data[n] = 0;
    Length = n;
    return *this;
}

String& String::Assign(const char* text)
{
    // Assigning Data to itself leaves the text as it is.
    if (!text || text == Data) return *this;
    size_t n = strlen(text);
    if (n > INT32_MAX) return *this;
    return Assign(text, static_cast<int>(n));
}

String& String::AssignWide(const char16_t* text)
{
    if (!text) {
        Length = 0;
        if (Data) Data[0] = 0;
        return *this;
    }
    size_t units = Platform::Utf16Length(text);
    size_t bytes = Platform::Utf16ToUtf8(text, units, nullptr, 0);
    uint32_t n = static_cast<uint32_t>(bytes + 1);  // with the terminator
    if (Owned && Capacity < n + 1) {
        if (!TakeBlock(n + 1)) return *this;
    }
    if (!Data || Capacity == 0) return *this;
    // fit is the number of bytes kept: all of them for an owned block, which TakeBlock sized
    // above, or Capacity - 1 when the foreign storage is shorter.
    uint32_t fit = n - 1 < Capacity - 1 ? n - 1 : Capacity - 1;
    if (fit == bytes) {
        Platform::Utf16ToUtf8(text, units, Data, fit);
    } else {
        // Cut to the foreign storage: convert fully, keep what fits.
        std::unique_ptr<char[]> tmp(new char[bytes]);
        Platform::Utf16ToUtf8(text, units, tmp.get(), bytes);
        memcpy(Data, tmp.get(), fit);
    }
    Data[fit] = 0;
    Length = fit;
    return *this;
}

String& String::Copy(const String& other)
{
    if (&other == this) return *this;
    // An owned target smaller than the source's capacity takes a new block of that capacity and
    // the full text.
    if (Owned && Capacity < other.Capacity) {
        if (!TakeBlock(other.Capacity)) return *this;
        if (other.Data) memcpy(Data, other.Data, other.Length);
        Length = other.Length;
        Data[Length] = 0;
        return *this;
    }
    if (Capacity == 0) {
        Length = 0;
        return *this;
    }
    // Otherwise the text is cut to Capacity - 1 bytes; memmove tolerates storage shared with the
    // source.
    uint32_t n = other.Length < Capacity - 1 ? other.Length : Capacity - 1;
    if (other.Data && n) memmove(Data, other.Data, n);
    Length = n;
    Data[n] = 0;
    return *this;
}

String& String::Move(String& other)
{
    if (&other == this) return *this;
    // Frees its own block only if owned; the source is left as an empty owning string, so its
    // destructor frees none of the blocks taken here.
    if (Owned) free(Data);
    free(WideData);
    Data = other.Data;
    WideData = other.WideData;
    Capacity = other.Capacity;
    WideCapacity = other.WideCapacity;
    Length = other.Length;
    Owned = other.Owned;
    other.Data = nullptr;
    other.WideData = nullptr;
    other.Capacity = other.WideCapacity = other.Length = 0;
    other.Owned = true;
    return *this;
}

uint32_t String::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    uint32_t n = FormatV(format, args);
    va_end(args);
    return n;
}

uint32_t String::FormatV(const char* format, va_list args)
{
    int n = 0;
    if (format) {
        va_list probe;
        // vsnprintf consumes a va_list, so the size probe runs on a copy and args stays usable for
        // the real write.
        va_copy(probe, args);
        n = vsnprintf(nullptr, 0, format, probe);
        va_end(probe);
    }
    if (n <= 0) {
        Length = 0;
        if (Data) Data[0] = 0;
        return 0;
    }
    uint32_t need = static_cast<uint32_t>(n) + 1;
    // An argument may point into our own storage: always format into a fresh
    // block and release the old one only afterwards.
    char small[kFormatStackSize];
    std::unique_ptr<char[]> big;
    char* target = small;
    // An owned block grows once need reaches Capacity, to exactly need bytes; if malloc fails the
    // truncating path below is used instead.
    bool grow = Owned && need >= Capacity;
    if (grow) {
        target = static_cast<char*>(malloc(need));
        if (!target) grow = false;
    }
    if (!grow) {
        if (!Data || Capacity == 0) return Length = 0;
        // Texts longer than the stack buffer are formatted on the heap; either way the result is
        // copied in afterwards and cut to Capacity - 1 bytes.
        if (need > sizeof(small)) {
            big.reset(new char[need]);
            target = big.get();
        } else {
            target = small;
        }
    }
    vsnprintf(target, need, format, args);
    if (grow) {
        free(Data);
        Data = target;
        Capacity = need;
        Length = static_cast<uint32_t>(n);
        return Length;
    }
    // Example: a foreign block of 8 with a 12-byte result keeps Length 7.
    Length = static_cast<uint32_t>(n) < Capacity - 1 ? static_cast<uint32_t>(n) : Capacity - 1;
    memcpy(Data, target, Length);
    Data[Length] = 0;
    return Length;
}

// Makes room for n bytes after the text plus a terminator and returns where the caller may write
// them; EndFill with the count written commits them.
char* String::BeginnFill(uint32_t n)
{
    if (!Reserve(Length + n + 1)) return nullptr;
    return Data + Length;
}

bool String::EndFill(uint32_t n)
{
    // Adding in 64 bits keeps a large n from wrapping; Length + n must stay below Capacity to
    // leave room for the terminator.
    if (static_cast<uint64_t>(Length) + n >= Capacity) {
        Log("ERROR: possible buffer overflow in String::BeginnFill -> String::EndFill. Check the code!\n");
        return false;
    }
    Length += n;
    if (Data[Length] != 0) Data[Length] = 0;
    return true;
}

namespace {
bool IsTrimSpace(unsigned char c)
{
    // The same set as isspace in the C locale, whatever locale is current.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

String& String::Trim()
{
    if (!Data || Length == 0) return *this;
    // first and last mark the first and last bytes that are not space; both stay -1 for all-space
    // text, which sets Length to 0.
    int first = -1;
    int last = -1;
    for (uint32_t i = 0; i < Length; ++i) {
        if (!IsTrimSpace(static_cast<unsigned char>(Data[i]))) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
        }
    }
    // The tail is cut first, then the head is shifted out. Example: "  ab " gives first 2 and last
    // 3, so Length becomes 4 and RemoveLeft(2) leaves "ab".
    Length = static_cast<uint32_t>(last + 1);
    Data[Length] = 0;
    if (first > 0 && Length > 0) RemoveLeft(first);
    return *this;
}

String& String::RemoveLeft(int n)
{
    if (!Data || n <= 0) return *this;
    if (static_cast<uint32_t>(n) >= Length) {
        Length = 0;
        Data[0] = 0;
        return *this;
    }
    // Moving Length - n + 1 bytes carries the terminator along.
    memmove(Data, Data + n, Length - n + 1);
    Length -= static_cast<uint32_t>(n);
    return *this;
}

String String::Mid(int pos, int count) const
{
    String result;
    // A pos out of range or a count of zero or less gives an empty result; count is clamped to the
    // bytes left, so "hello" with pos 3 and count 10 gives "lo".
    if (!Data || pos < 0 || static_cast<uint32_t>(pos) >= Length || count <= 0) return result;
    uint32_t available = Length - static_cast<uint32_t>(pos);
    uint32_t n = static_cast<uint32_t>(count) < available ? static_cast<uint32_t>(count) : available;
    result.Assign(Data + pos, static_cast<int>(n));
    return result;
}

String String::Mid(int pos) const
{
    // A negative pos drops that many bytes from the end: "hello" with -2 gives "hel".
    if (pos < 0) return Mid(0, static_cast<int>(Length) + pos);
    if (static_cast<uint32_t>(pos) < Length) return Mid(pos, static_cast<int>(Length) - pos);
    return String();
}

uint32_t String::SplitLines(Array<String>& lines) const
{
    lines.Clear();
    const char* text = CStr();
    uint32_t start = 0;
    // Each newline closes a piece: "a\n\nb" gives "a", "" and "b", and a trailing newline adds no
    // empty last piece.
    for (uint32_t i = 0; i < Length; ++i) {
        if (text[i] == '\n') {
            String piece;
            piece.Assign(text + start, static_cast<int>(i - start));
            lines.Add(piece);
            start = i + 1;
        }
    }
    if (start < Length) {
        String piece;
        piece.Assign(text + start, static_cast<int>(Length - start));
        lines.Add(piece);
    }
    // An empty string still yields one entry, a copy of itself.
    if (lines.Count() == 0) lines.Add(*this);
    return lines.Count();
}

String operator+(const String& a, const String& b)
{
    String result;
    // Reserves room for both parts first; Copy keeps that block unless a's capacity is larger, and
    // Append then adds b.
    result.Reserve(a.Length + b.Length + 2);
    result.Copy(a);
    result.Append(b);
    return result;
}

String operator+(const String& a, const char* b)
{
    if (!b) return String(a);
    String result;
    result.Reserve(a.Length + static_cast<uint32_t>(strlen(b)) + 2);
    result.Copy(a);
    result.Append(b);
    return result;
}

String operator+(const String& a, char c)
{
    String result;
    result.Reserve(a.Length + 3);
    result.Copy(a);
    result.Append(c);
    return result;
}
