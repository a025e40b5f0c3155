/*
 * Provides the S3 pieces that FileTask uses. URLs are recognised by the host marker, and the
 * canonical resource is taken from the URL's path. Requests are signed with HMAC-SHA1 of a
 * string-to-sign keyed by the password and then base64-encoded. A local file's MD5 is hex-encoded
 * for an If-None-Match header. SignS3Request and AddS3ETagHeader append to RequestHeaders, so they
 * must run after SetupTransfer (which frees that list) and before Perform attaches it.
 */
#include "Server/S3.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <curl/curl.h>

#include "Base/Encoders.h"
#include "Base/File.h"
#include "Base/Log.h"
#include "Platform/OpenSsl.h"
#include "Server/FileTasks.h"

namespace Korvan {

const char* const S3UrlMarker = ".amazonaws.com";

namespace {
// The file is hashed in pieces of this size.
constexpr size_t ETagReadSize = 4096;
}  // namespace

bool IsAmazonUrl(const char* url)
{
    // This is a case-sensitive substring test anywhere in the URL, query included.
    return url && strstr(url, S3UrlMarker) != nullptr;
}

bool IsAmazonUrl(const String& url)
{
    return IsAmazonUrl(url.CStr());
}

namespace {

struct S3Host {
    std::string Bucket;
    std::string Domain;  // from the marker to the end
};

// "mybucket.s3-eu.amazonaws.com" gives Bucket "mybucket" and Domain ".amazonaws.com", both
// lowercased. The host must have a non-empty first label followed by an "s3." or "s3-" label.
bool SplitS3Host(const char* host, S3Host& out)
{
    const char* dot = host ? strchr(host, '.') : nullptr;
    if (!dot || dot == host) return false;
    const char* endpoint = dot + 1;
    if (strncasecmp(endpoint, "s3.", 3) != 0 && strncasecmp(endpoint, "s3-", 3) != 0) return false;
    const char* domain = strcasestr(endpoint, S3UrlMarker);
    if (!domain) return false;
    out.Bucket.assign(host, dot);
    out.Domain = domain;
    for (std::string* text : {&out.Bucket, &out.Domain})
        for (char& c : *text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return true;
}

}  // namespace

// Both hosts must split, and their buckets and domains must match after lowercasing.
bool IsSameS3Endpoint(const char* fromHost, const char* toHost)
{
    S3Host from, to;
    return SplitS3Host(fromHost, from) && SplitS3Host(toHost, to) && from.Bucket == to.Bucket &&
        from.Domain == to.Domain;
}

void S3CanonicalResource(const char* url, char* out)
{
    size_t written = 0;
    int slashes = 0;
    bool beforeDot = true;
    for (const char* c = url; c && *c && *c != '?' && written < S3ResourceSize - 1; ++c) {
        if (*c == '/') ++slashes;
        if (*c == '.') beforeDot = false;
        if (slashes < 2) continue;
        if (slashes == 2 && !beforeDot) continue;
        out[written++] = *c;
    }
    out[written] = 0;
}

bool BuildS3Authorization(char* out, const char* stringToSign, const char* user, const char* password)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!HMAC(EVP_sha1(), password, static_cast<int>(strlen(password)),
            reinterpret_cast<const unsigned char*>(stringToSign), strlen(stringToSign), digest, &digestLength))
        return false;
    char signature[S3AuthorizationSize];
    Base64Encode(digest, digestLength, signature, sizeof(signature));
    int needed = snprintf(out, S3AuthorizationSize, "Authorization: AWS %s:%s", user, signature);
    // Returns false when the formatted line would not fit in S3AuthorizationSize, since it would
    // then be truncated.
    return needed >= 0 && static_cast<size_t>(needed) < S3AuthorizationSize;
}

bool S3FileETag(const String& path, char* out)
{
    File file(path, FileMode::Read);
    if (!file.Handle) return false;
    Platform::DigestContextPtr context(EVP_MD_CTX_new());
    if (!context || !EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr)) return false;
    unsigned char piece[ETagReadSize];
    // Reading stops at the first short read; a read error then makes the whole call fail.
    for (;;) {
        size_t n = file.Read(piece, 1, sizeof(piece));
        if (n) EVP_DigestUpdate(context.get(), piece, n);
        if (n < sizeof(piece)) break;
    }
    if (file.Error) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_DigestFinal_ex(context.get(), digest, &digestLength)) return false;
    // The digest is written as hex without quotes, bounded by S3ETagSize.
    HexEncode(digest, digestLength, out, static_cast<int>(S3ETagSize));
    return true;
}

void FileTask::SignS3Request(const char* verb)
{
    char date[HttpDateSize];
    FormatHttpDate(date);
    char resource[S3ResourceSize];
    S3CanonicalResource(Transfers[CurrentTransfer].Url.CStr(), resource);
    String dateLine("x-amz-date: %s", date);
    RequestHeaders = curl_slist_append(RequestHeaders, dateLine.CStr());
    // The three empty lines stand for the content hash, content type and date; the date is signed
    // through the x-amz-date line instead.
    String toSign("%s\n\n\n\nx-amz-date:%s\n%s", verb, date, resource);
    AddS3Authorization(toSign.CStr());
}

void FileTask::AddS3Authorization(const char* stringToSign)
{
    ASSERT(IsAmazonUrl());
    const Transfer& t = Transfers[CurrentTransfer];
    // Without both user and password, the request goes out unsigned.
    if (!t.User.Length || !t.Password.Length) return;
    char line[S3AuthorizationSize];
    if (BuildS3Authorization(line, stringToSign, t.User.CStr(), t.Password.CStr()) && line[0])
        RequestHeaders = curl_slist_append(RequestHeaders, line);
}

void FileTask::AddS3ETagHeader(const String& localPath)
{
    char etag[S3ETagSize];
    // The header is added only when the local file can be read and hashed.
    if (!S3FileETag(localPath, etag)) return;
    String line("If-None-Match: %s", etag);
    RequestHeaders = curl_slist_append(RequestHeaders, line.CStr());
}

}  // namespace Korvan
