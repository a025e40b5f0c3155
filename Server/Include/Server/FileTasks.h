#pragma once
// File tasks: a Korvan::Task that runs a list of transfers one after the other through one
// libcurl easy handle. The setters and Add* calls belong to the task's owner and may only be
// used while the task is not running; Run and the libcurl callbacks run on the thread that runs
// the task (the pool's worker); Cancel and GetProgress may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "Base/Container/Array.h"
#include "Base/Container/MemoryBuffer.h"
#include "Base/String.h"
#include "Base/Task.h"
#include "Server/TaskStatus.h"

namespace Korvan {
class File;
}

// libcurl's handle types, declared as curl.h declares them, so that users of a task need not
// include libcurl; only the sources do.
typedef void CURL;
struct curl_slist;

// One entry of a task's transfer list. Bytes and Progress are read by other threads while a
// run adds to them (display only).
struct Transfer {
    String Url;
    String LocalPath;  // as the caller gave it; empty for a memory transfer
    String User;       // for S3 the access key id
    String Password;   // for S3 the secret key
    String ETag;       // entity tag of the last response
    MemoryBuffer* Stream = nullptr;
    std::atomic<uint64_t> Bytes {0};
    uint64_t RangeStart = 0;
    int64_t RangeLength = 0;  // -1: up to the end (AddTransfer sets it)
    std::atomic<float> Progress {0.0f};
    // The body of one answer must stay below this many bytes (0: no bound); the run stops the
    // transfer at this size. A memory buffer the task creates is always held below 10 MiB.
    uint64_t BodyLimit = 0;
    bool DeleteSource = false;
    bool VerifyPeer = false;
    bool OwnsStream = false;
    bool HeadOnly = false;
    // The last run wrote LocalPath from an answer's body. False after an answer without one
    // (a 304 to the entity tag): the file is the one that was there before.
    bool BodyStored = false;

    Transfer() = default;
    // A stream has one owner: a copy would make two, so a transfer only moves, and the move
    // hands Stream and OwnsStream over and leaves the source without them.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    Transfer(Transfer&& other) noexcept { *this = std::move(other); }
    Transfer& operator=(Transfer&& other) noexcept;
};

namespace Korvan {

class FileTask : public Task {
public:
    static constexpr uint32_t HeaderSize = 102400;
    // Transfers a task has room for before its list grows.
    static constexpr uint32_t InitialTransferSlots = 8;
    static constexpr std::chrono::seconds DefaultConnectTimeout {10};
    static constexpr std::chrono::seconds DefaultNoProgressTimeout {120};

    Array<Transfer> Transfers {InitialTransferSlots};
    Array<String> HeaderLines;  // "Name: value" lines sent with every transfer
    char Header[HeaderSize];    // header block of the current response
    uint32_t HeaderLength = 0;
    bool HeaderComplete = false;
    std::atomic<bool> Abort {false};  // set by Cancel from another thread
    uint64_t ContentLength = 0;
    CURL* Curl = nullptr;    // created by the first transfer, reset for each later one
    File* Target = nullptr;  // open target of the current download
    curl_slist* RequestHeaders = nullptr;
    std::atomic<uint32_t> CurrentTransfer {0};
    // Seconds, for each connection.
    uint32_t ConnectTimeout = static_cast<uint32_t>(DefaultConnectTimeout.count());
    // A connected request on which no byte has moved for this long is dead: it ends as timed
    // out. Zero: never.
    std::chrono::seconds NoProgressTimeout = DefaultNoProgressTimeout;
    // The whole run, every request, redirect and repeat included, ends within this time: each
    // request gets only what is left of it. Zero: no limit.
    std::chrono::milliseconds TotalTimeout {0};
    String ProxyAddress;     // host:port, empty without a proxy
    uint32_t ProxyAuth = 0;  // libcurl proxy auth mask; 0 without a proxy
    String ProxyUser;
    String ProxyPassword;
    std::atomic<uint32_t> Status {StatusCode(::Status::Idle)};
    uint32_t CurlCode = 0;  // libcurl result of the last request
    bool Verbose = false;   // libcurl traffic to the log (secrets masked)
    bool Quiet = false;     // no log lines about targets and results

    // A 407 that libcurl may still answer with the configured proxy credentials is judged
    // only once it turns out to be the final answer of the request.
    uint32_t DeferredStatus = 0;

    FileTask();
    ~FileTask() override;

    void OnFinished() override { }
    bool Cancel(bool wait) override;
    // The transfer callbacks stop the request once this says so. Any thread. A subclass that
    // runs inside another task's Run adds that task's cancel.
    virtual bool AbortRequested() const { return Abort; }
    // Judges the status of each complete HTTP header block; false ends the transfer.
    virtual bool CheckStatus(int status, uint64_t contentLength, int reserved);
    virtual float GetProgress();

    Transfer* AddTransfer(const char* url, const char* localPath, MemoryBuffer* stream, bool ownsStream,
        const char* user, const char* password, bool verifyPeer);
    bool AddDownload(
        const char* url, const char* localPath, const char* user = nullptr, const char* password = nullptr);
    bool AddDownloadToMemory(const char* url, MemoryBuffer* stream = nullptr, bool ownsStream = true,
        const char* user = nullptr, const char* password = nullptr, bool verifyPeer = true);
    void SetHeader(const String& name, const String& value);
    bool RemoveHeader(const String& name);
    bool SetProxy(const char* host, uint16_t port, const char* user, const char* password, bool forceBasic);
    void SetProxyCredentials(const char* user, const char* password, bool forceBasic);
    void Reset(bool keepTransfers);
    // The unread text of the first transfer's memory buffer; consumes it.
    String ReadResponseText();
    void ClearTransfers();
    void FreeRequestHeaders();
    bool IsFtpUrl();
    bool IsAmazonUrl();
    // libcurl reports the SSPI feature (never on this platform's libcurl).
    static bool HasSspiSupport();

    // The libcurl engine; worker only.
    void SetupTransfer(uint32_t index);
    void Perform();
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* task);
    bool ParseResponseHeader();
    // libcurl's debug function; type is a curl_infotype.
    static int DebugCallback(CURL* handle, int type, char* data, size_t length, void* user);
    static uint32_t StatusFromCurlCode(uint32_t code);

    // S3 signing; worker only, between SetupTransfer and Perform.
    void SignS3Request(const char* verb);
    void AddS3Authorization(const char* stringToSign);
    // Adds "If-None-Match" with the MD5 of the local file; nothing when it cannot be read.
    void AddS3ETagHeader(const String& localPath);

protected:
    // The start of every Run: false when the run is already over, as Failed for a task
    // cancelled before it ran or as Succeeded while the program runs offline; otherwise
    // true with the task Running.
    bool BeginRun();
    // Judges a deferred 407 once the request shows it was final; false ends the transfer.
    bool JudgeDeferredStatus();
    // Moves the run's deadline on by time the run spent waiting for a person rather than
    // for the network. Worker only.
    void ExtendDeadline(std::chrono::steady_clock::duration waited);
    // The current transfer's URL with any user:password part masked, for log lines.
    String UrlForLog(const String& url) const;

    // The end of the run under TotalTimeout: BeginRun starts it unless one is running, Reset
    // ends it. Worker only.
    std::optional<std::chrono::steady_clock::time_point> Deadline;

private:
    // Limits the coming request to what is left before Deadline; false when nothing is left.
    bool LimitRequestToDeadline();
};

// The room of a URL that EncodedUrl makes, terminator included.
inline constexpr int EncodedUrlSize = 4096;
// url percent-encoded as UrlEncode does, '/' kept, cut to fit EncodedUrlSize.
String EncodedUrl(const String& url);

// True when url begins with "ftp://".
bool IsFtpUrl(const String& url);
bool IsFtpUrl(const char* url);
// Once at program start before any transfer; returns curl_global_init's result.
int NetworkInit();
// Once at program end after the last transfer.
void NetworkShutdown();

}  // namespace Korvan
