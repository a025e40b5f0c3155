/*
 * Downloads each transfer of a FileTask with libcurl, one after another on the running thread,
 * into a local file or a memory buffer. Run can first make a HEAD pass that sums the sizes for
 * progress. It then loops over the transfers: it sets the range and a conditional header, signs S3
 * requests, performs the request and closes the file. WriteCallback opens the target only when
 * body bytes arrive and enforces the body and memory limits. CheckStatus follows 3xx answers
 * itself: it rewrites the transfer's URL and sets Retry, which makes Run repeat the same transfer
 * once the perform fails. Target, Retry, Redirects and WriteError are shared by Run and the
 * callbacks.
 */
#include "Server/DownloadFileTask.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "Base/Encoders.h"
#include "Base/File.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Platform/Curl.h"
#include "Server/S3.h"
#include "fileservice/RequestProvider.h"

namespace Korvan {

namespace {

// A memory answer's buffer: its announced length and a little more, or this much to start
// with when no length was announced.
constexpr uint64_t MemoryAnswerSlack = 32;
constexpr uint64_t UnannouncedAnswerStart = 16384;

// Returns empty when the part is absent or the get fails; curl_free accepts null, so text is
// released on every path.
String UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0)
{
    char* text = nullptr;
    String result;
    if (curl_url_get(url, part, &text, flags) == CURLUE_OK && text) result = text;
    curl_free(text);
    return result;
}

bool HasScheme(const char* url)
{
    const char* c = url;
    while (isalnum(static_cast<unsigned char>(*c)) || *c == '+' || *c == '-' || *c == '.') ++c;
    return c != url && strncmp(c, "://", 3) == 0;
}

// The value of the header named name in a header block, compared without regard to case.
bool FindHeaderValue(const char* block, const char* name, const char** value, size_t* length)
{
    // A line matches only when it is longer than the name, starts with it and has ':' right after
    // it, so "Location-X:" never matches "Location". Example: "HTTP/1.1 302\r\nlocation:  /b\r\n"
    // gives value "/b" with length 2.
    size_t n = strlen(name);
    for (const char* line = block; line && *line;) {
        const char* end = line + strcspn(line, "\r\n");
        if (static_cast<size_t>(end - line) > n && strncasecmp(line, name, n) == 0 && line[n] == ':') {
            const char* v = line + n + 1;
            while (v < end && (*v == ' ' || *v == '\t')) ++v;
            *value = v;
            *length = static_cast<size_t>(end - v);
            return true;
        }
        // With no further '\n' the block ends and the search fails.
        line = strchr(end, '\n');
        if (line) ++line;
    }
    return false;
}

}  // namespace

DownloadFileTask::DownloadFileTask(bool writeEtagFiles) : WriteEtagFiles(writeEtagFiles) { }

// Deleting null is harmless and the pointer is cleared, so the many paths that call this may
// repeat it.
void DownloadFileTask::CloseTarget()
{
    delete Target;
    Target = nullptr;
}

// True with nothing to do when no file was opened, as for a memory answer or an answer without a
// body. errno is cleared first so the recorded error comes from Close itself.
bool DownloadFileTask::FinishTarget(const Transfer& t)
{
    if (!Target) return true;
    // The stream's buffer still holds the last piece: a full disk may only show now.
    errno = 0;
    bool written = Target->Close();
    int error = errno;
    CloseTarget();
    if (!written) NoteWriteError(t, "write", error);
    return written;
}

// An errno of 0 is stored as EIO, so WriteError is nonzero after every failure it notes.
void DownloadFileTask::NoteWriteError(const Transfer& t, const char* operation, int error)
{
    WriteError = error ? error : EIO;
    if (!Quiet) Log("ERROR: Failed to %s %s: %s\n", operation, t.LocalPath.CStr(), SystemErrorText(WriteError).c_str());
}

// Used only when both the file and its .etag exist. The stored tag, cut at EtagReadLimit bytes and
// at its first line end, becomes If-None-Match, so an unchanged file can be answered with 304,
// which CheckStatus accepts.
void DownloadFileTask::AddEtagFileHeader(const Transfer& t, const String& etagPath)
{
    if (!FileExists(t.LocalPath) || !FileExists(etagPath)) return;
    File file(etagPath, FileMode::Read);
    if (!file.Handle) return;
    char text[EtagReadLimit + 1];
    size_t n = file.Read(text, 1, EtagReadLimit);
    text[n] = 0;
    text[strcspn(text, "\r\n")] = 0;
    String line("If-None-Match: %s", text);
    RequestHeaders = curl_slist_append(RequestHeaders, line.CStr());
}

void DownloadFileTask::Run()
{
    uint32_t count = Transfers.Count();
    WriteError = 0;
    // A false BeginRun ends the run before any transfer.
    if (!BeginRun()) return;
    Progress = 0.0f;

    // The HEAD pass fills TotalBytes so GetProgress can report bytes. A curl error stops this
    // pass, and the main loop then never starts, because it also tests CurlCode.
    if (SizeFirst) {
        for (uint32_t i = 0; i < count && CurlCode == 0; ++i) {
            SetupTransfer(i);
            curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, &DownloadFileTask::WriteCallback);
            curl_easy_setopt(Curl, CURLOPT_WRITEDATA, this);
            curl_easy_setopt(Curl, CURLOPT_NOBODY, 1L);
            if (IsAmazonUrl()) SignS3Request("HEAD");
            Perform();
            TotalBytes += ContentLength;
        }
    }

    // repeats counts the retries of the current transfer; it and Redirects go back to 0 each time
    // a transfer completes.
    uint32_t repeats = 0;
    Redirects = 0;
    // i advances only after a transfer succeeds; continue runs the same index again.
    for (uint32_t i = 0; i < count && CurlCode == 0;) {
        Progress = static_cast<float>(i) / static_cast<float>(count);
        SetupTransfer(i);
        Transfer& t = Transfers[i];
        curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, &DownloadFileTask::WriteCallback);
        curl_easy_setopt(Curl, CURLOPT_WRITEDATA, this);
        if (t.HeadOnly) curl_easy_setopt(Curl, CURLOPT_NOBODY, 1L);

        String range;
        // Example: start 100 with length 50 sends "100-149", and start 100 with length 0 sends
        // "100-". Start 0 with length 0 clears any range set earlier on Curl.
        if (t.RangeStart != 0 || t.RangeLength > 0) {
            if (t.RangeLength < 1)
                range.Format("%llu-", static_cast<unsigned long long>(t.RangeStart));
            else
                range.Format("%llu-%llu", static_cast<unsigned long long>(t.RangeStart),
                    static_cast<unsigned long long>(t.RangeStart + t.RangeLength - 1));
            curl_easy_setopt(Curl, CURLOPT_RANGE, range.CStr());
        } else {
            curl_easy_setopt(Curl, CURLOPT_RANGE, nullptr);
        }

        String etagPath = t.LocalPath + ".etag";
        // S3 transfers take their conditional header from AddS3ETagHeader rather than from the
        // .etag file.
        if (t.LocalPath.Length) {
            if (IsAmazonUrl())
                AddS3ETagHeader(t.LocalPath);
            else
                AddEtagFileHeader(t, etagPath);
        }
        if (IsAmazonUrl()) SignS3Request(t.HeadOnly ? "HEAD" : "GET");

        // Stays false unless OpenTarget opens a local file.
        t.BodyStored = false;
        Perform();
        // A transfer that libcurl finished can still fail when the file is closed; that counts as
        // CURLE_WRITE_ERROR.
        if (CurlCode == 0 && !FinishTarget(t)) CurlCode = CURLE_WRITE_ERROR;

        if (CurlCode != 0) {
            CloseTarget();
            // Retry, set by a followed redirect, repeats this transfer with CurlCode and
            // WriteError cleared, at most MaxRepeats times in a row.
            if (Retry && repeats < MaxRepeats) {
                Retry = false;
                CurlCode = 0;
                WriteError = 0;
                ++repeats;
                continue;
            }
            // A transfer that may not repeat again must not carry a stale request into the next run.
            Retry = false;
            // A final failure removes the partial file and its .etag, so no later run sends a tag
            // for a file that is gone. CurlCode stays nonzero for the status.
            if (t.LocalPath.Length) {
                DeleteFileUtf8(etagPath);
                DeleteFileUtf8(t.LocalPath);
            }
            break;
        }

        // The transfer's ETag is stored beside the file for the next run's If-None-Match.
        if (WriteEtagFiles && t.ETag.Length && t.LocalPath.Length) {
            File etagFile(etagPath, FileMode::Write);
            if (etagFile.Handle) etagFile.Write(t.ETag.CStr(), 1, t.ETag.Length);
        }
        if (t.DeleteSource)
            Log("Assertion failed: %s, in %s (%d)\n", "\"delete from server not implemented\\n\" == 0", __FILE__,
                __LINE__);
        CloseTarget();
        ++i;
        repeats = 0;
        Redirects = 0;
    }

    // CurlCode is 0 here only when every transfer completed.
    Status = StatusFromCurlCode(CurlCode);
    Progress = 1.0f;
}

// Adds one transfer whose body is capped at MemoryLimit and runs it, OnFinished included, on the
// caller's thread. The task's status is returned as a signed code.
int32_t DownloadFileTask::RunBoundedDownload(
    const char* url, const char* localPath, MemoryBuffer* stream, const char* user, const char* password)
{
    if (Transfer* t = AddTransfer(url, localPath, stream, false, user, password, true)) t->BodyLimit = MemoryLimit;
    Run();
    OnFinished();
    return static_cast<int32_t>(Status.load());
}

// Called on the first body bytes, so an answer without a body never creates or truncates the local
// file. Without a local path the body goes to a buffer that the transfer owns. It is sized at the
// announced length plus MemoryAnswerSlack (ContentLength 1000 gives 1032 bytes), or at
// UnannouncedAnswerStart when no length was announced.
bool DownloadFileTask::OpenTarget(Transfer& t)
{
    if (t.LocalPath.Length) {
        // Korvan::File creates the missing folders of a file opened for writing.
        errno = 0;
        Target = new File(t.LocalPath, FileMode::Write);
        if (!Target->Handle) {
            int error = errno;
            CloseTarget();
            if (!Quiet) Log("Unable to open target file: %s\n", t.LocalPath.CStr());
            NoteWriteError(t, "open", error);
            return false;
        }
        t.BodyStored = true;
        return true;
    }
    // An announced length at or over MemoryLimit is refused before anything is allocated.
    if (ContentLength >= MemoryLimit) {
        RefuseBody(t, MemoryLimit);
        return false;
    }
    auto* stream = new MemoryBuffer(ContentLength ? ContentLength + MemoryAnswerSlack : UnannouncedAnswerStart);
    if (!stream->Start) {
        delete stream;
        return false;
    }
    t.Stream = stream;
    t.OwnsStream = true;
    return true;
}

// Returns 0 so that a write callback returning it makes libcurl stop the transfer with a write
// error.
size_t DownloadFileTask::RefuseBody(const Transfer& t, uint64_t limit)
{
    if (!Quiet)
        Log("Answer reaches the limit of %llu bytes, transfer stopped: %s\n", static_cast<unsigned long long>(limit),
            UrlForLog(t.Url).CStr());
    return 0;
}

// Any return other than n makes libcurl abort the transfer. The order of the checks is: the
// deferred status, the lazy open, the limits, the write, then the abort request.
size_t DownloadFileTask::WriteCallback(char* data, size_t size, size_t count, void* task)
{
    auto* me = static_cast<DownloadFileTask*>(task);
    size_t n = size * count;
    // A body means the request is over: a 407 that came before it is the final answer.
    if (!me->JudgeDeferredStatus()) return 0;
    Transfer& t = me->Transfers[me->CurrentTransfer];
    if (!me->Target && !t.Stream) {
        // A BodyLimit of 0 means no limit. The announced length is checked before opening, so an
        // answer that is too large never creates a file.
        if (t.BodyLimit && me->ContentLength >= t.BodyLimit) return me->RefuseBody(t, t.BodyLimit);
        if (!me->OpenTarget(t)) return 0;
    }

    me->BytesDone += n;
    t.Bytes += n;
    // Example: with BodyLimit 1024, 1000 bytes done and a 100-byte piece, Bytes becomes 1100 and
    // the transfer stops. Because the test is >=, a body of exactly BodyLimit bytes is refused as
    // well.
    if (t.BodyLimit && t.Bytes >= t.BodyLimit) return me->RefuseBody(t, t.BodyLimit);
    t.Progress = me->ContentLength
        ? static_cast<float>(static_cast<double>(t.Bytes) / static_cast<double>(me->ContentLength))
        : 0.0f;

    if (me->Target) {
        errno = 0;
        if (me->Target->Write(data, size, count) != count) {
            me->NoteWriteError(t, "write", errno);
            return 0;
        }
    } else {
        // The task's own buffer stays under the limit also when no length was announced.
        if (t.OwnsStream && t.Stream->WrittenSize() + n >= MemoryLimit) return me->RefuseBody(t, MemoryLimit);
        if (!t.Stream->Write(data, n)) return 0;
    }
    // Checked after each write, so a cancel stops the transfer at the next piece.
    if (me->AbortRequested()) return 0;
    me->OnTransferProgress(me->CurrentTransfer, n);
    return n;
}

size_t DownloadFileTask::ProviderWriteAdapter(
    const char* data, size_t size, size_t count, RequestProvider* provider, void* task)
{
    // The provider's announced length replaces ContentLength before every piece; without a
    // provider the length is 0, which counts as unknown.
    static_cast<DownloadFileTask*>(task)->ContentLength = provider ? provider->ContentLength : 0;
    return WriteCallback(const_cast<char*>(data), size, count, task);
}

RequestWriteFunction DownloadFileTask::GetProviderWriteCallback()
{
    return &ProviderWriteAdapter;
}

RequestWriteFunction DownloadFileTask::GetProviderWriteCallback(void*)
{
    return &ProviderWriteAdapter;
}

void DownloadFileTask::OnTransferProgress(uint32_t, uint64_t) { }

String DownloadFileTask::ResolveRedirect(const String& current, const char* location)
{
    Platform::CurlUrlHandle url(curl_url());
    if (!url) return String();
    if (HasScheme(location)) {
        if (curl_url_set(url.get(), CURLUPART_URL, location, 0) != CURLUE_OK) return String();
    } else if (curl_url_set(url.get(), CURLUPART_URL, current.CStr(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location, 0) != CURLUE_OK) {
        return String();
    }
    String scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    if (strcasecmp(scheme.CStr(), "http") != 0 && strcasecmp(scheme.CStr(), "https") != 0) return String();
    // An absolute value is kept as the server sent it.
    return HasScheme(location) ? String(location) : UrlPart(url.get(), CURLUPART_URL);
}

// 1xx, 2xx and 304 are accepted, 4xx and 5xx are refused, and any other 3xx is followed. A
// followed redirect still returns false: Retry makes Run repeat the transfer at the new URL.
bool DownloadFileTask::CheckStatus(int status, uint64_t, int)
{
    if (status < 300 || status == 304) return true;
    if (status >= 400) return false;

    const char* value = nullptr;
    size_t length = 0;
    const char* block = Header;
    if (!FindHeaderValue(block, "Location", &value, &length)) return false;
    // The Location value is cut to LocationLimit bytes.
    if (length > LocationLimit) length = LocationLimit;
    String location;
    location.Assign(value, static_cast<int>(length));

    Transfer& t = Transfers[CurrentTransfer];
    // The test comes before the increment: with MaxRedirects N, N redirects are followed and the
    // next one is refused.
    if (Redirects >= MaxRedirects) {
        Log("Too many redirects for: %s\n", UrlForLog(t.Url).CStr());
        return false;
    }
    String next = ResolveRedirect(t.Url, location.CStr());
    if (!next.Length) {
        Log("Refusing redirect to: %s\n", UrlForLog(location).CStr());
        return false;
    }

    // The transfer's credentials never go to another host, nor from https to plain http. The
    // one host change that keeps them is the S3 service sending a bucket to its own regional
    // endpoint: the request is signed again there.
    Platform::CurlUrlHandle from(curl_url());
    Platform::CurlUrlHandle to(curl_url());
    if (from && to && curl_url_set(from.get(), CURLUPART_URL, t.Url.CStr(), 0) == CURLUE_OK &&
        curl_url_set(to.get(), CURLUPART_URL, next.CStr(), 0) == CURLUE_OK) {
        String fromScheme = UrlPart(from.get(), CURLUPART_SCHEME);
        String toScheme = UrlPart(to.get(), CURLUPART_SCHEME);
        String fromHost = UrlPart(from.get(), CURLUPART_HOST);
        String toHost = UrlPart(to.get(), CURLUPART_HOST);
        bool samePort = strcmp(UrlPart(from.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).CStr(),
                            UrlPart(to.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).CStr()) == 0;
        bool sameHost = samePort && strcasecmp(fromHost.CStr(), toHost.CStr()) == 0;
        bool sameS3Endpoint =
            samePort && Korvan::IsAmazonUrl(t.Url) && IsSameS3Endpoint(fromHost.CStr(), toHost.CStr());
        bool downgrade = strcasecmp(fromScheme.CStr(), "https") == 0 && strcasecmp(toScheme.CStr(), "http") == 0;
        if (!(sameHost || sameS3Endpoint) || downgrade) {
            t.User = "";
            t.Password = "";
        }
    } else {
        t.User = "";
        t.Password = "";
    }

    t.Url = next;
    t.Progress = 0.0f;
    t.Bytes = 0;
    // Bytes already received belong to the redirect answer. An owned buffer is freed so OpenTarget
    // makes a fresh one; a caller's buffer is emptied by rewinding its pointers.
    if (t.Stream) {
        if (t.OwnsStream) {
            delete t.Stream;
            t.Stream = nullptr;
        } else {
            t.Stream->ReadPtr = t.Stream->Start;
            t.Stream->WritePtr = t.Stream->Start;
        }
    }
    CloseTarget();
    Retry = true;
    ++Redirects;
    return false;
}

// Bytes are used only when the HEAD pass gave a total: 300 of 1200 bytes gives 0.25.
float DownloadFileTask::GetProgress()
{
    uint64_t total = TotalBytes;
    if (total != 0) return static_cast<float>(static_cast<double>(BytesDone) / static_cast<double>(total));
    return FileTask::GetProgress();
}

void DownloadFileTask::OnFinished()
{
    if (Quiet) return;
    String url;
    uint32_t count = Transfers.Count();
    // The transfer where the run stopped is logged, or the first one when CurrentTransfer lies
    // past the end.
    if (CurrentTransfer < count)
        url = Transfers[CurrentTransfer].Url;
    else if (count)
        url = Transfers[0].Url;
    Log("Download %s for: %s. Status: %d\n", Status == StatusCode(::Status::Succeeded) ? "succeeded" : "failed",
        UrlForLog(url).CStr(), CurlCode);
}

}  // namespace Korvan
