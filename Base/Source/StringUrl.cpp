// Kept apart from String.cpp so that String alone does not pull in the encoders.
#include <cstdlib>

#include "Base/Encoders.h"
#include "Base/String.h"

namespace {
String Transcode(const String& source, bool encode)
{
    String result;
    if (source.Length == 0) return result;
    uint32_t size = 3 * source.Length + 1;
    if (!result.Reserve(size)) return result;
    int n = encode ? UrlEncode(source.CStr(), result.Data, static_cast<int>(size), false)
                   : UrlDecode(source.CStr(), result.Data, static_cast<int>(size));
    if (n < 0) n = 0;
    result.Length = static_cast<uint32_t>(n);
    result.Data[result.Length] = 0;
    return result;
}
}  // namespace

String String::UrlEncoded() const
{
    return Transcode(*this, true);
}

String String::UrlDecoded() const
{
    return Transcode(*this, false);
}
