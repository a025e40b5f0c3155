#pragma once
// S3 signature version 2 for file tasks: HMAC-SHA1 over a canonical string, sent as
// "Authorization: AWS id:signature". Any thread; no shared state.
#include <cstddef>

#include "Base/String.h"

namespace Korvan {

// A URL that contains this text is an S3 URL (virtual-hosted form: bucket.<endpoint>).
extern const char* const S3UrlMarker;

bool IsAmazonUrl(const String& url);
bool IsAmazonUrl(const char* url);

// Both hosts name the same bucket on the same S3 endpoint domain: the same first label, then a
// label "s3" or "s3-..." (the global or a regional endpoint), and the same host suffix from the
// S3 marker on. A regional redirect of the service keeps to this.
bool IsSameS3Endpoint(const char* fromHost, const char* toHost);

// The room of the texts below, terminator included.
inline constexpr size_t S3ResourceSize = 1024;
inline constexpr size_t S3AuthorizationSize = 256;
inline constexpr size_t S3ETagSize = 33;

// "/" + bucket + "/" + key of a virtual-hosted URL, without its query; out holds
// S3ResourceSize bytes.
void S3CanonicalResource(const char* url, char* out);
// "Authorization: AWS user:signature" into out (S3AuthorizationSize bytes); false when the
// digest fails or the line would not fit.
bool BuildS3Authorization(char* out, const char* stringToSign, const char* user, const char* password);
// MD5 of the file's bytes as 32 lower-case hex digits into out (S3ETagSize bytes); false when
// the file cannot be read.
bool S3FileETag(const String& path, char* out);

}  // namespace Korvan
