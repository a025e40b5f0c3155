/*
 * Runs a queue of URL transfers through one reused libcurl easy handle. AddTransfer queues each
 * Transfer, and only while the task is queued and idle. BeginRun starts a run and sets its
 * deadline. For each transfer, SetupTransfer resets and configures the handle, and Perform runs it
 * within the run's remaining time. HeaderCallback gathers each response header block into Header
 * so that ParseResponseHeader can read Content-Length and ETag and judge the status through the
 * overridable CheckStatus, with a proxy's 407 held in DeferredStatus until Perform ends.
 * Transfers, CurrentTransfer, RequestHeaders and CurlCode are shared by these steps, and Reset
 * puts the task back in the queued state.
 */
#include "Server/FileTasks.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <curl/curl.h>

#include "Base/CommandLine.h"
#include "Base/Encoders.h"
#include "Base/File.h"
#include "Base/Log.h"
#include "Base/Proxy.h"
#include "Base/TextHelpers.h"
#include "Platform/Curl.h"
#include "Platform/Ports.h"
#include "Server/S3.h"

// Strings are moved, but the stream pointer and its ownership flag are taken with std::exchange so
// that only one Transfer will delete an owned stream in ClearTransfers. The atomics are copied
// through load because atomics cannot be moved.
Transfer& Transfer::operator=(Transfer&& other) noexcept
{
    if (this == &other) return *this;
    Url = std::move(other.Url);
    LocalPath = std::move(other.LocalPath);
    User = std::move(other.User);
    Password = std::move(other.Password);
    ETag = std::move(other.ETag);
    Stream = std::exchange(other.Stream, nullptr);
    OwnsStream = std::exchange(other.OwnsStream, false);
    Bytes = other.Bytes.load();
    RangeStart = other.RangeStart;
    RangeLength = other.RangeLength;
    Progress = other.Progress.load();
    BodyLimit = other.BodyLimit;
    DeleteSource = other.DeleteSource;
    VerifyPeer = other.VerifyPeer;
    HeadOnly = other.HeadOnly;
    BodyStored = other.BodyStored;
    return *this;
}

namespace Korvan {

namespace {

// Compilation fails if the task's default no-progress timeout and the platform's default ever
// differ.
static_assert(FileTask::DefaultNoProgressTimeout == Platform::DefaultNoProgressTimeout);

constexpr uint32_t AnyProxyAuth = 0x7FFFFFEF;  // every method but Digest-IE, without "only"
// Caps the Authorization line that SetupTransfer builds from a bare password; longer lines are cut
// to this many characters.
constexpr uint32_t MaxAuthorizationLine = 255;
// Caps the certificate bundle path given to libcurl; longer paths are cut to this many characters.
constexpr uint32_t MaxBundlePath = 4095;
// The room of a status line's reason phrase, which is logged.
constexpr size_t StatusReasonSize = 256;

// libcurl's progress function: stops the request once the task asks to, body or not.
int AbortCallback(void* task, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // Perform does not log.
    return static_cast<FileTask*>(task)->AbortRequested() ? 1 : 0;
}

// libcurl's debug function in its own signature.
int DebugTrace(CURL* handle, curl_infotype type, char* data, size_t length, void* user)
{
    // The member takes the info type as int, so this wrapper gives libcurl a function of exactly
    // the type it calls.
    return FileTask::DebugCallback(handle, type, data, length, user);
}

// Case-insensitive test of a header line's name; returns the value after "name:" with
// leading blanks skipped, or null.
const char* HeaderValue(const char* line, size_t lineLength, const char* name)
{
    size_t n = strlen(name);
    // The name must be followed at once by ':', and the line must be longer than the name. For
    // example, "ETag: \"x\"\r" with name "ETag" yields a pointer to "\"x\"\r". A trailing '\r'
    // stays in the value for the caller to handle.
    if (lineLength <= n || strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char* value = line + n + 1;
    while (value < line + lineLength && (*value == ' ' || *value == '\t')) ++value;
    return value;
}

// Masks the values of credential headers in a trace text, in place.
void MaskSecrets(String& text)
{
    static const char* const secretHeaders[] = {"authorization:", "proxy-authorization:"};
    char* data = text.Data;
    if (!data) return;
    // Walks a NUL-terminated text one line at a time, each line ending at '\n' or at the
    // terminator.
    for (char* line = data; *line;) {
        char* end = strchr(line, '\n');
        size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
        for (const char* name : secretHeaders) {
            size_t n = strlen(name);
            if (length > n && strncasecmp(line, name, n) == 0) {
                char* value = line + n;
                char* stop = line + length;
                while (value < stop && *value == ' ') ++value;
                // Keep the scheme word ("Basic", "AWS", ...) so the trace still shows the method;
                // a value of one word is the secret itself.
                char* blank = static_cast<char*>(memchr(value, ' ', static_cast<size_t>(stop - value)));
                // With "authorization: Basic abc", value first points at "Basic"; the blank before
                // "abc" is found, so only "abc" becomes "***". With "authorization: token", there
                // is no later word and "token" itself is starred.
                if (blank && blank + 1 < stop && blank[1] != '\r') value = blank;
                for (; value < stop; ++value) {
                    // Blanks are kept, so the lengths and spacing of the masked words remain
                    // visible in the trace.
                    if (*value != ' ') *value = '*';
                }
            }
        }
        if (!end) break;
        line = end + 1;
    }
}

}  // namespace

// The encoded form is bounded by the EncodedUrlSize stack buffer.
String EncodedUrl(const String& url)
{
    char encoded[EncodedUrlSize];
    UrlEncode(url.CStr(), encoded, sizeof(encoded), false);
    return String(encoded);
}

bool IsFtpUrl(const char* url)
{
    return url && strncmp(url, "ftp://", 6) == 0;
}

bool IsFtpUrl(const String& url)
{
    return IsFtpUrl(url.CStr());
}

bool FileTask::HasSspiSupport()
{
    // This is read from the linked libcurl at run time, not decided when building.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && (info->features & CURL_VERSION_SSPI) != 0;
}

int NetworkInit()
{
    // This must come before any easy handle is made; it returns libcurl's CURLcode as an int, with
    // 0 meaning success.
    return static_cast<int>(curl_global_init(CURL_GLOBAL_DEFAULT));
}

void NetworkShutdown()
{
    curl_global_cleanup();
}

FileTask::FileTask()
{
    memset(Header, 0, sizeof(Header));
    const char* host = GetCommandLineValue("proxyhost", nullptr);
    const char* portText = GetCommandLineValue("proxyport", nullptr);
    // A proxy is taken from the command line only when the host is non-empty and the port parses
    // to nonzero; a missing or "0" port leaves the task direct.
    uint16_t port = portText ? static_cast<uint16_t>(ReadDecimal32(portText)) : 0;
    if (host && *host && port != 0) {
        Log("Using proxy information from commandline as default: %s, %d. Expecting SSO or no auth at all.\n", host,
            port);
        SetProxy(host, port, GetCommandLineValue("proxyuser", nullptr), GetCommandLineValue("proxypassword", nullptr),
            false);
    }
    // This leaves the task in StateQueued with Idle status, the state AddTransfer requires.
    Reset(false);
}

FileTask::~FileTask()
{
    // The handle is cleaned up first, then the transfers (with their owned streams), then the
    // header list, then Target.
    if (Curl) curl_easy_cleanup(Curl);
    Curl = nullptr;
    ClearTransfers();
    FreeRequestHeaders();
    delete Target;
    Target = nullptr;
}

Transfer* FileTask::AddTransfer(const char* url, const char* localPath, MemoryBuffer* stream, bool ownsStream,
    const char* user, const char* password, bool verifyPeer)
{
    // Transfers can be added only before a run starts; afterwards, or with a null url, nothing is
    // queued and null is returned.
    if (State != StateQueued || Status != StatusCode(::Status::Idle) || !url) return nullptr;
    Transfer t;
    t.Url = url;
    t.DeleteSource = false;
    t.VerifyPeer = verifyPeer;
    t.RangeStart = 0;
    t.RangeLength = -1;
    // A local path wins over a stream: if both are given, the stream is neither used nor owned, so
    // the caller keeps it.
    if (localPath) {
        // As given: the download lands where the signature check and the unpacking look.
        t.LocalPath = localPath;
    } else if (stream) {
        t.Stream = stream;
        t.OwnsStream = ownsStream;
    }
    if (user) t.User = user;
    if (password) t.Password = password;
    Transfer* slot = Transfers.AddN(1, false);
    if (!slot) return nullptr;
    *slot = std::move(t);
    return slot;
}

bool FileTask::AddDownload(const char* url, const char* localPath, const char* user, const char* password)
{
    // Downloads to a path always verify the peer; only memory downloads let the caller choose.
    return AddTransfer(url, localPath, nullptr, false, user, password, true) != nullptr;
}

bool FileTask::AddDownloadToMemory(
    const char* url, MemoryBuffer* stream, bool ownsStream, const char* user, const char* password, bool verifyPeer)
{
    return AddTransfer(url, nullptr, stream, ownsStream, user, password, verifyPeer) != nullptr;
}

void FileTask::SetHeader(const String& name, const String& value)
{
    // Removing first keeps at most one line per name, compared case-insensitively.
    RemoveHeader(name);
    HeaderLines.Add(String("%s: %s", name.CStr(), value.CStr()));
}

bool FileTask::RemoveHeader(const String& name)
{
    // Only the first line starting with "name: " is removed. The last line is moved into its slot,
    // so HeaderLines does not keep its order.
    String prefix = name + ": ";
    for (uint32_t i = 0; i < HeaderLines.Count(); ++i) {
        if (StartsWithNoCase(HeaderLines[i].CStr(), prefix.CStr())) {
            uint32_t last = HeaderLines.Count() - 1;
            if (i != last) HeaderLines[i] = HeaderLines[last];
            HeaderLines[last] = EmptyString;
            HeaderLines.RemoveLast();
            return true;
        }
    }
    return false;
}

bool FileTask::SetProxy(const char* host, uint16_t port, const char* user, const char* password, bool forceBasic)
{
    // The old proxy is cleared before the host is checked, so a null or empty host turns the proxy
    // off and returns false.
    ProxyAddress = "";
    ProxyAuth = 0;
    if (!host || !*host) return false;
    ProxyAddress = FormatProxyAddress(host, port);
    SetProxyCredentials(user, password, forceBasic);
    return true;
}

void FileTask::SetProxyCredentials(const char* user, const char* password, bool forceBasic)
{
    // Forcing Basic restricts libcurl to that one method; otherwise the mask lets libcurl choose.
    // A null user or password keeps the value set earlier.
    ProxyAuth = forceBasic ? CURLAUTH_BASIC : AnyProxyAuth;
    if (user) ProxyUser = user;
    if (password) ProxyPassword = password;
    if (forceBasic) Log("Forcing Basic auth for proxy server\n");
}

void FileTask::Reset(bool keepTransfers)
{
    // Everything else is always reset, including the deadline and the abort flag, so the next
    // BeginRun starts a fresh time budget.
    if (!keepTransfers) ClearTransfers();
    FreeRequestHeaders();
    Target = nullptr;
    ContentLength = 0;
    Status = StatusCode(::Status::Idle);
    CurrentTransfer = 0;
    CurlCode = 0;
    DeferredStatus = 0;
    Deadline.reset();
    State = StateQueued;
    Abort = false;
}

bool FileTask::Cancel(bool wait)
{
    // Only a flag is set; AbortCallback and the read callbacks see it through AbortRequested. The
    // call waits only when asked and while the task is running, and it always returns true.
    Abort = true;
    if (wait && State == StateRunning) WaitForRunEnd();
    return true;
}

bool FileTask::BeginRun()
{
    // Both early exits set progress to 1 and return false, so Run must stop. A cancel made before
    // the start ends as Failed, while the "offline" option ends as Succeeded without touching the
    // network.
    if (AbortRequested()) {
        Status = StatusCode(::Status::Failed);
        Progress = 1.0f;
        return false;
    }
    if (HasCommandLineOption("offline")) {
        Status = StatusCode(::Status::Succeeded);
        Progress = 1.0f;
        return false;
    }
    Status = StatusCode(::Status::Running);
    // The deadline is set only once per Reset, so calling BeginRun again keeps the earlier
    // deadline.
    if (TotalTimeout.count() > 0 && !Deadline) Deadline = std::chrono::steady_clock::now() + TotalTimeout;
    return true;
}

void FileTask::ExtendDeadline(std::chrono::steady_clock::duration waited)
{
    // Adds time spent waiting elsewhere to the run's budget; this does nothing when there is no
    // deadline.
    if (Deadline) *Deadline += waited;
}

bool FileTask::LimitRequestToDeadline()
{
    if (!Deadline) return true;
    // Rounding is upward, so 1.2 ms left becomes a 2 ms timeout rather than 1. A remainder of zero
    // or less means no request is sent.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    return true;
}

bool FileTask::CheckStatus(int status, uint64_t, int)
{
    // Any status below 300 passes here; subclasses can override this, and the length and last
    // argument are unused in this version.
    return status < 300;
}

float FileTask::GetProgress()
{
    // An Idle task reports 0, and any finished status reports 1. While running, completed
    // transfers count whole and the current one by its fraction: with 4 transfers and transfer 1
    // at 0.5, the result is (1 + 0.5) / 4 = 0.375.
    uint32_t status = Status;
    if (status == StatusCode(::Status::Idle)) return 0.0f;
    if (status != StatusCode(::Status::Running)) return 1.0f;
    uint32_t count = Transfers.Count();
    if (count == 0) return 0.0f;
    uint32_t current = CurrentTransfer;
    float p = current < count ? Transfers.Items[current].Progress.load() : 0.0f;
    return (static_cast<float>(current) + p) / static_cast<float>(count);
}

String FileTask::ReadResponseText()
{
    String text;
    if (Transfers.Count() == 0) return text;
    // Only the first transfer's stream is read. Moving ReadPtr to WritePtr marks the bytes as
    // consumed, so a second call returns empty text.
    MemoryBuffer* stream = Transfers[0].Stream;
    if (!stream || !stream->Start) return text;
    uint64_t unread = stream->UnreadSize();
    text.Assign(reinterpret_cast<const char*>(stream->ReadPtr), static_cast<int>(unread));
    stream->ReadPtr = stream->WritePtr;
    return text;
}

void FileTask::ClearTransfers()
{
    for (uint32_t i = 0; i < Transfers.Count(); ++i) {
        Transfer& t = Transfers[i];
        // Only streams the transfer owns are deleted; streams the caller lent are just forgotten.
        if (t.OwnsStream) delete t.Stream;
        t.Stream = nullptr;
        t.OwnsStream = false;
    }
    Transfers.Clear();
}

void FileTask::FreeRequestHeaders()
{
    if (RequestHeaders) curl_slist_free_all(RequestHeaders);
    RequestHeaders = nullptr;
    // The header accumulator is cleared with the list, so the next response starts from an empty
    // Header.
    HeaderLength = 0;
    HeaderComplete = false;
}

bool FileTask::IsFtpUrl()
{
    ASSERT(CurrentTransfer < Transfers.Count());
    return Korvan::IsFtpUrl(Transfers[CurrentTransfer].Url);
}

bool FileTask::IsAmazonUrl()
{
    ASSERT(CurrentTransfer < Transfers.Count());
    return Korvan::IsAmazonUrl(Transfers[CurrentTransfer].Url);
}

void FileTask::SetupTransfer(uint32_t index)
{
    ASSERT(index < Transfers.Count());
    FreeRequestHeaders();
    CurrentTransfer = index;
    ContentLength = 0;
    DeferredStatus = 0;
    ASSERT(CurrentTransfer < Transfers.Count());
    // curl_easy_reset wipes every option, so this must run before any transfer-specific option or
    // S3 header is added, and before Perform.
    if (Curl)
        curl_easy_reset(Curl);
    else
        Curl = curl_easy_init();
    // A URL from a server answer must not reach local files or other protocols.
    Platform::PrepareEasyHandle(Curl, "http,https,ftp,ftps");
    Transfer& t = Transfers[CurrentTransfer];

    // For FTP, each '%' in the stored URL is replaced by '~' in place. Credentials are set only
    // when the URL has no '@' and both user and password are non-empty, and the port is forced to
    // Platform::FtpPort.
    if (IsFtpUrl()) {
        for (uint32_t i = 0; i < t.Url.Length; ++i) {
            if (t.Url.Data[i] == '%') t.Url.Data[i] = '~';
        }
        if (!strchr(t.Url.CStr(), '@') && t.User.Length && t.Password.Length) {
            curl_easy_setopt(Curl, CURLOPT_USERNAME, t.User.CStr());
            curl_easy_setopt(Curl, CURLOPT_PASSWORD, t.Password.CStr());
        }
        curl_easy_setopt(Curl, CURLOPT_PORT, static_cast<long>(Platform::FtpPort));
    } else if (!IsAmazonUrl()) {
        if (t.User.Length && t.Password.Length) {
            curl_easy_setopt(Curl, CURLOPT_USERNAME, t.User.CStr());
            curl_easy_setopt(Curl, CURLOPT_PASSWORD, t.Password.CStr());
        } else if (t.Password.Length) {
            String line("Authorization: %s", t.Password.CStr());
            if (line.Length > MaxAuthorizationLine) line = line.Mid(0, MaxAuthorizationLine);
            RequestHeaders = curl_slist_append(RequestHeaders, line.CStr());
        }
    }

    // Without a proxy the handle goes direct; with one it goes through it whatever no_proxy says,
    // so that the network check's test of a proxy tests that proxy.
    if (ProxyAddress.Length) {
        curl_easy_setopt(Curl, CURLOPT_PROXY, ProxyAddress.CStr());
        curl_easy_setopt(Curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(Curl, CURLOPT_PROXYUSERNAME, ProxyUser.CStr());
        curl_easy_setopt(Curl, CURLOPT_PROXYPASSWORD, ProxyPassword.CStr());
        curl_easy_setopt(Curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(ProxyAuth));
    }

    // Custom lines follow any Authorization line; empty entries are skipped.
    for (uint32_t i = 0; i < HeaderLines.Count(); ++i) {
        if (HeaderLines[i].Length) RequestHeaders = curl_slist_append(RequestHeaders, HeaderLines[i].CStr());
    }

    // The bundle path is read for every transfer, even though it is used only when the peer is
    // verified.
    String bundle = CertificateBundlePath();
    if (bundle.Length > MaxBundlePath) bundle = bundle.Mid(0, MaxBundlePath);

    curl_easy_setopt(Curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(Curl, CURLOPT_NOBODY, 0L);
    // HeaderCallback gets the task through CURLOPT_HEADERDATA and uses it to judge each header
    // block.
    curl_easy_setopt(Curl, CURLOPT_HEADERFUNCTION, &FileTask::HeaderCallback);
    curl_easy_setopt(Curl, CURLOPT_HEADERDATA, this);
    // libcurl asks this callback also while no data flows, so a cancel does not have to wait
    // for a stalled server to send the next piece of body.
    curl_easy_setopt(Curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Curl, CURLOPT_XFERINFOFUNCTION, &AbortCallback);
    curl_easy_setopt(Curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(Curl, CURLOPT_URL, t.Url.CStr());
    // This limits only how long connecting may take.
    curl_easy_setopt(Curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectTimeout));
    // No time limit for a connected transfer, only for one that has stopped moving.
    Platform::SetNoProgressLimit(Curl, NoProgressTimeout);

    if (t.VerifyPeer) {
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(Curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(Curl, CURLOPT_PROXY_SSL_VERIFYHOST, 1L);
        curl_tlssessioninfo* info = nullptr;
        // The bundle file is given only when the handle reports a TLS backend other than Schannel.
        if (curl_easy_getinfo(Curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
            info->backend != CURLSSLBACKEND_SCHANNEL)
            curl_easy_setopt(Curl, CURLOPT_CAINFO, bundle.CStr());
    } else {
        // With verification off, neither the server nor a proxy has its certificate or host name
        // checked.
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(Curl, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(Curl, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }

    if (Verbose) {
        curl_easy_setopt(Curl, CURLOPT_VERBOSE, 1L);
        // DebugTrace masks credential headers before anything is logged.
        curl_easy_setopt(Curl, CURLOPT_DEBUGFUNCTION, &DebugTrace);
    }
}

void FileTask::Perform()
{
    // The list is attached only now because S3 signing and If-None-Match lines are appended after
    // SetupTransfer; it stays allocated until the next FreeRequestHeaders.
    curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, RequestHeaders);
    // A run whose time is up sends nothing more: it ends as a request that timed out would.
    CurlCode = LimitRequestToDeadline() ? static_cast<uint32_t>(curl_easy_perform(Curl))
                                        : static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT);
    // A 407 still deferred here was the proxy's last word (libcurl may report a refused tunnel
    // as a receive error): judge it like any other answer.
    if (DeferredStatus != 0 && !JudgeDeferredStatus()) CurlCode = CURLE_WRITE_ERROR;
    // Success, a write error (such as a status rejected in HeaderCallback or by the deferred
    // judgment) and an abort all return without a log line here.
    if (CurlCode == CURLE_OK || CurlCode == CURLE_WRITE_ERROR || CurlCode == CURLE_ABORTED_BY_CALLBACK) return;
    // A missing certificate file gets a hint instead of the generic error line.
    if (CurlCode == CURLE_SSL_CACERT_BADFILE || CurlCode == CURLE_SSL_CRL_BADFILE) {
        Log("Certificate file not found, make sure the directory of the executable contains \"%s\"!\n", "cacert.pem");
        return;
    }
    // The URL is logged with any user information masked.
    String url = CurrentTransfer < Transfers.Count() ? UrlForLog(Transfers[CurrentTransfer].Url) : String();
    Log("cURL returned error %d: %s, for request to: %s\n", CurlCode,
        curl_easy_strerror(static_cast<CURLcode>(CurlCode)), url.CStr());
    bool deadlinePassed = Deadline && std::chrono::steady_clock::now() >= *Deadline;
    // The no-progress message is logged only when the run's own deadline has not passed, the limit
    // is enabled and the request was actually sent, so connect failures and deadline expiries are
    // not described as stalls.
    if (CurlCode == CURLE_OPERATION_TIMEDOUT && NoProgressTimeout.count() > 0 && !deadlinePassed &&
        Platform::RequestWasSent(Curl))
        Log("No data moved for %lld seconds, the connection is taken as dead and the transfer ended: %s\n",
            static_cast<long long>(NoProgressTimeout.count()), url.CStr());
}

bool FileTask::JudgeDeferredStatus()
{
    if (DeferredStatus == 0) return true;
    int status = static_cast<int>(DeferredStatus);
    // The code is cleared before it is judged, so a deferred status is judged at most once.
    DeferredStatus = 0;
    return CheckStatus(status, ContentLength, 0);
}

String FileTask::UrlForLog(const String& url) const
{
    String shown(url);
    const char* text = shown.CStr();
    const char* scheme = strstr(text, "://");
    if (!scheme) return shown;
    const char* authority = scheme + 3;
    size_t authorityLength = strcspn(authority, "/?#");
    const char* at = static_cast<const char*>(memchr(authority, '@', authorityLength));
    if (!at) return shown;
    String masked;
    masked.Assign(text, static_cast<int>(authority - text));
    masked.Append("***");
    masked.Append(at);
    return masked;
}

// libcurl calls this once per header line. The lines collect into Header until a blank line ends
// the block, and the next line after a complete block starts a fresh one, so each response (a
// proxy's answer, an interim response, the final reply) is parsed on its own.
size_t FileTask::HeaderCallback(char* data, size_t size, size_t count, void* task)
{
    FileTask* me = static_cast<FileTask*>(task);
    size_t bufferSize = size * count;
    if (me->HeaderComplete) {
        me->HeaderLength = 0;
        me->HeaderComplete = false;
    }
    // The comparison uses ">=", which keeps one byte free for the terminator written after the
    // copy.
    if (me->HeaderLength + bufferSize >= sizeof(me->Header)) {
        Log("Assertion failed: %s, in %s (%d)\n", "me->HeaderLength + bufferSize < sizeof(me->Header)", __FILE__,
            __LINE__);
        // The line does not fit: it is dropped, the block so far stays.
    } else {
        memcpy(me->Header + me->HeaderLength, data, bufferSize);
        me->HeaderLength += static_cast<uint32_t>(bufferSize);
        me->Header[me->HeaderLength] = 0;
    }
    bool blankLine = (bufferSize == 2 && data[0] == '\r' && data[1] == '\n') || (bufferSize == 1 && data[0] == '\n');
    if (blankLine) {
        me->Header[me->HeaderLength < sizeof(me->Header) ? me->HeaderLength : sizeof(me->Header) - 1] = 0;
        me->HeaderComplete = true;
        // Returning a count other than the bytes passed (libcurl passes size 1) makes libcurl end
        // the transfer with CURLE_WRITE_ERROR.
        if (!me->ParseResponseHeader()) return count - 1;
    }
    return bufferSize;
}

bool FileTask::ParseResponseHeader()
{
    DeferredStatus = 0;
    // HTTP/1.0 and 1.1 status lines are judged alike; FTP replies pass unchecked.
    if (strncmp(Header, "HTTP/1.1 ", 9) != 0 && strncmp(Header, "HTTP/1.0 ", 9) != 0) return true;
    int status = 0;
    char reason[StatusReasonSize] = "";
    static_assert(StatusReasonSize == 256, "the scan's width is the reason's room less its terminator");
    // "HTTP/1.1 404 Not Found" gives status 404. If no number parses, status stays 0, which the
    // base CheckStatus accepts.
    sscanf(Header + 9, "%d %255[^\t\n]", &status, reason);
    if (status >= 300) Log("Status: %d: %s\n", status, reason);

    ContentLength = 0;
    Transfer* t = CurrentTransfer < Transfers.Count() ? &Transfers.Items[CurrentTransfer] : nullptr;
    const char* line = strchr(Header, '\n');
    // Starting after the status line, the pre-increment steps past each '\n', and the loop ends at
    // the final terminator. A later Content-Length overrides an earlier one, and the ETag is cut
    // at '\r' and trimmed.
    while (line && *++line) {
        const char* end = strchr(line, '\n');
        size_t lineLength = end ? static_cast<size_t>(end - line) : strlen(line);
        if (const char* value = HeaderValue(line, lineLength, "Content-Length"))
            ContentLength = strtoull(value, nullptr, 10);
        else if (const char* value = HeaderValue(line, lineLength, "ETag"); value && t) {
            const char* stop = static_cast<const char*>(memchr(value, '\r', lineLength - (value - line)));
            if (!stop) stop = line + lineLength;
            t->ETag.Assign(value, static_cast<int>(stop - value));
            t->ETag.Trim();
        }
        line = end;
    }

    // This is a proxy's reply to a tunnel request, which comes before the real answer, so it is
    // accepted without CheckStatus.
    if (status == 200 && strstr(reason, "Connection Established")) return true;
    // libcurl answers a proxy's challenge itself when it has credentials for it; the 407 is
    // judged only if it stays the final answer.
    if (status == 407 && ProxyUser.Length && ProxyAuth != CURLAUTH_BASIC) {
        // With Basic forced or no proxy user, a 407 is judged at once below.
        DeferredStatus = static_cast<uint32_t>(status);
        return true;
    }
    return CheckStatus(status, ContentLength, 0);
}

int FileTask::DebugCallback(CURL*, int type, char* data, size_t length, void*)
{
    // Only informational text and header lines are traced; data blocks are ignored, and 0 is
    // always returned so tracing never stops a transfer.
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    String text;
    text.Assign(data, static_cast<int>(length));
    for (uint32_t i = 0; i < text.Length; ++i) {
        // Each '\r' becomes a blank, and one trailing '\n' is dropped because Log adds its own.
        if (text.Data[i] == '\r') text.Data[i] = ' ';
    }
    bool endedTwice = text.Length >= 2 && text.Data[text.Length - 1] == '\n' && text.Data[text.Length - 2] == '\n';
    if (text.Length && text.Data[text.Length - 1] == '\n') text = text.Mid(0, static_cast<int>(text.Length - 1));
    if (type == CURLINFO_HEADER_IN) {
        MaskSecrets(text);
        Log("Recv header: %s\n", text.CStr());
    } else if (type == CURLINFO_HEADER_OUT) {
        MaskSecrets(text);
        Log("Send header: %s\n", text.CStr());
    } else if (!StartsWith(text.CStr(), "schannel:") &&
        !(endedTwice && EndsWithNoCase(text.CStr(), "Unknown (23):\n"))) {
        Log("Info: %s\n", text.CStr());
    }
    return 0;
}

uint32_t FileTask::StatusFromCurlCode(uint32_t code)
{
    // Send and receive errors share one status. Any code not listed, including write errors and
    // aborts, maps to Failed.
    switch (code) {
    case CURLE_OK: return StatusCode(::Status::Succeeded);
    case CURLE_COULDNT_RESOLVE_PROXY: return StatusCode(::Status::ProxyNotResolved);
    case CURLE_COULDNT_RESOLVE_HOST: return StatusCode(::Status::HostNotResolved);
    case CURLE_COULDNT_CONNECT: return StatusCode(::Status::ConnectFailed);
    case CURLE_REMOTE_ACCESS_DENIED: return StatusCode(::Status::AccessDenied);
    case CURLE_OPERATION_TIMEDOUT: return StatusCode(::Status::Timeout);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return StatusCode(::Status::SendReceiveError);
    default: return StatusCode(::Status::Failed);
    }
}

}  // namespace Korvan
