/*
 * Uploads each queued transfer, from a local file opened as Target or from a memory stream, by PUT
 * or, with UsePost, by POST through FileTask's handle. ReadCallback feeds libcurl and
 * DiscardCallback drops the reply. S3 targets get signed headers granting read and write to
 * authenticated users, FTP targets have missing directories created, and a successful file upload
 * can delete its source. The loop ends at the first libcurl error, and Status is derived from
 * CurlCode.
 */
#include "Server/UploadFileTask.h"

#include <cstring>

#include <curl/curl.h>

#include "Base/Encoders.h"
#include "Base/File.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Server/S3.h"

// The same URI goes into both grant headers and the string-to-sign, so the two must agree.
const char* const S3AuthenticatedUsersGroup = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";

void UploadFileTask::Run()
{
    if (!BeginRun()) return;
    uint32_t count = Transfers.Count();
    // A nonzero CurlCode ends the loop, so later transfers are skipped.
    for (uint32_t i = 0; i < count && CurlCode == 0; ++i) {
        Progress = static_cast<float>(i) / static_cast<float>(count);
        Transfer& t = Transfers[i];
        UploadSize = 0;
        int64_t size = 0;
        if (t.LocalPath.Length) {
            Target = new Korvan::File(t.LocalPath, FileMode::Read);
            if (!Target->Handle) {
                delete Target;
                Target = nullptr;
                // A missing file maps to Failed through StatusFromCurlCode.
                CurlCode = CURLE_FAILED_INIT;
                Log("Could not find the file to upload: %s\n", t.LocalPath.CStr());
                break;
            }
            size = Target->Size();
        } else if (t.Stream) {
            size = static_cast<int64_t>(t.Stream->UnreadSize());
        } else if (Korvan::IsFtpUrl(t.Url)) {
            // An FTP transfer with neither file nor stream is skipped. Any other transfer without
            // a source still runs, and ReadCallback then aborts it.
            continue;
        }
        UploadSize = size;

        // SetupTransfer resets the handle, so every upload option must be set after it.
        SetupTransfer(i);
        ASSERT(CurrentTransfer < Transfers.Count());
        if (UsePost) {
            curl_easy_setopt(Curl, CURLOPT_POST, 1L);
            curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(UploadSize));
        } else {
            curl_easy_setopt(Curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(Curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(UploadSize));
        }
        curl_easy_setopt(Curl, CURLOPT_READFUNCTION, &UploadFileTask::ReadCallback);
        curl_easy_setopt(Curl, CURLOPT_READDATA, this);
        curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, &UploadFileTask::DiscardCallback);
        curl_easy_setopt(Curl, CURLOPT_WRITEDATA, this);

        if (IsAmazonUrl()) {
            char date[HttpDateSize];
            FormatHttpDate(date);
            char resource[Korvan::S3ResourceSize];
            Korvan::S3CanonicalResource(t.Url.CStr(), resource);
            const char* lines[] = {
                nullptr,
                "Content-Type: binary/octet-stream",
                nullptr,
                nullptr,
                nullptr,
            };
            String length("Content-Length: %lld", static_cast<long long>(UploadSize));
            String dateLine("x-amz-date: %s", date);
            String grantRead("x-amz-grant-read: uri=%s", S3AuthenticatedUsersGroup);
            String grantWrite("x-amz-grant-write: uri=%s", S3AuthenticatedUsersGroup);
            // These are filled after construction because the strings are built only above;
            // libcurl copies each line as it is appended.
            lines[0] = length.CStr();
            lines[2] = dateLine.CStr();
            lines[3] = grantRead.CStr();
            lines[4] = grantWrite.CStr();
            for (const char* line : lines) RequestHeaders = curl_slist_append(RequestHeaders, line);
            // The content type, date and grant values must match the header lines exactly, or the
            // signature will not verify.
            String toSign("PUT\n\nbinary/octet-stream\n\nx-amz-date:%s\nx-amz-grant-read:uri=%s\n"
                          "x-amz-grant-write:uri=%s\n%s",
                date, S3AuthenticatedUsersGroup, S3AuthenticatedUsersGroup, resource);
            AddS3Authorization(toSign.CStr());
        } else if (IsFtpUrl()) {
            // libcurl creates missing directories on the server, retrying once if creation fails.
            curl_easy_setopt(Curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
        }

        Perform();
        // The file is closed after each transfer before the next one opens.
        delete Target;
        Target = nullptr;
        // The source is deleted only for a non-empty upload that ended with no libcurl error and
        // was marked for deletion.
        if (UploadSize >= 1 && CurlCode == 0 && t.DeleteSource) DeleteFileUtf8(t.LocalPath);
    }
    Status = StatusFromCurlCode(CurlCode);
    Progress = 1.0f;
}

size_t UploadFileTask::ReadCallback(char* buffer, size_t size, size_t count, void* task)
{
    auto* me = static_cast<UploadFileTask*>(task);
    // Aborting here makes libcurl end with CURLE_ABORTED_BY_CALLBACK.
    if (me->AbortRequested()) return CURL_READFUNC_ABORT;
    Transfer& t = me->Transfers[me->CurrentTransfer];
    size_t n = 0;
    // From a file, the bytes read are added to Bytes and progress is their share of UploadSize.
    // From a stream, at most the buffer's room is copied and ReadPtr advances past it. Returning 0
    // ends the upload body.
    if (me->Target) {
        n = me->Target->Read(buffer, size, count) * size;
        t.Bytes += n;
        if (me->UploadSize > 0)
            t.Progress = static_cast<float>(static_cast<double>(t.Bytes) / static_cast<double>(me->UploadSize));
    } else {
        if (!t.Stream) return CURL_READFUNC_ABORT;
        n = static_cast<size_t>(t.Stream->UnreadSize());
        if (n > size * count) n = size * count;
        memcpy(buffer, t.Stream->ReadPtr, n);
        t.Stream->ReadPtr += n;
    }
    me->OnUploadProgress(me->CurrentTransfer);
    return n;
}

size_t UploadFileTask::DiscardCallback(char*, size_t size, size_t count, void*)
{
    // Claiming every byte lets libcurl continue while the reply body is thrown away.
    return size * count;
}

bool UploadFileTask::CheckStatus(int status, uint64_t, int)
{
    return status < 300;
}

// This hook is empty here; ReadCallback calls it after every piece sent.
void UploadFileTask::OnUploadProgress(uint32_t) { }

void UploadFileTask::OnFinished()
{
    // Logs the first transfer's URL with user information masked, unless Quiet is set.
    if (Quiet) return;
    String url;
    if (Transfers.Count()) url = Transfers[0].Url;
    Log("Upload %s for: %s\n", Status == StatusCode(::Status::Succeeded) ? "succeeded" : "failed",
        UrlForLog(url).CStr());
}
