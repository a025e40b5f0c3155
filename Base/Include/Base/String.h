#pragma once
// UTF-8 text with exact storage reservation and a scratch UTF-16 copy for
// wide-character calls. One thread at a time per String; EmptyString may be
// read from any thread.
#include <cstdarg>
#include <cstdint>

template <typename T>
class Array;

class String {
public:
    char* Data = nullptr;
    char16_t* WideData = nullptr;
    uint32_t Capacity = 0;
    uint32_t WideCapacity = 0;
    uint32_t Length = 0;
    bool Owned = true;

    constexpr String() = default;
    String(const char* text);
    String(const String& other);
    String(String&& other) noexcept;
    // Formatting constructor; needs at least one argument after the format so
    // that a plain text always takes the C-string constructor.
    template <typename First, typename... Rest>
    String(const char* format, First first, Rest... rest)
    {
        Format(format, first, rest...);
    }
    ~String();

    // A String over storage that the caller owns: it never grows, and cuts
    // what does not fit. The storage must outlive the String.
    static String Foreign(char* storage, uint32_t capacity);
    static String FromWide(const char16_t* text);

    const char* CStr() const;
    const char16_t* ToWide();

    bool Reserve(uint32_t n);
    String& Append(char c);
    String& Append(const char* text);
    String& Append(const String& other);
    String& Assign(const char* text, int len);
    String& Assign(const char* text);
    String& AssignWide(const char16_t* text);
    String& Copy(const String& other);
    String& Move(String& other);
    uint32_t Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint32_t FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    char* BeginnFill(uint32_t n);
    bool EndFill(uint32_t n);
    String& Trim();
    String& RemoveLeft(int n);

    String Mid(int pos, int count) const;
    String Mid(int pos) const;
    String UrlEncoded() const;
    String UrlDecoded() const;
    uint32_t SplitLines(Array<String>& lines) const;

    String& operator=(const char* text) { return Assign(text); }
    String& operator=(const char16_t* text) { return AssignWide(text); }
    String& operator=(const String& other) { return Copy(other); }
    String& operator=(String&& other) noexcept { return Move(other); }
    String& operator+=(const String& other) { return Append(other); }
    String& operator+=(const char* text) { return Append(text); }
    String& operator+=(char c) { return Append(c); }

private:
    friend String operator+(const String& a, const String& b);
    friend String operator+(const String& a, const char* b);
    friend String operator+(const String& a, char c);
    bool TakeBlock(uint32_t n);
};

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const String& a, char c);

extern String EmptyString;

// The room a String is given before a line of text (a command line, a settings line) is built
// in it; a longer line makes it grow.
inline constexpr uint32_t LineBuildRoom = 1025;
