/*
 * Sends GET and POST requests to one service base URL over a reused libcurl easy handle. A caller
 * first picks a response sink (XML in memory, a callback, a file or discard) and, for a POST, a
 * request source. Perform then builds the headers, gives libcurl static callbacks that reach this
 * object through their user data, and turns failures into HttpException. HeaderCallback gathers
 * each header block and ParseResponseHeader reads status and length from it. The Abort and Running
 * flags are shared between those callbacks, Perform and the destructor, and one CA bundle read per
 * process feeds every TLS context.
 */
#include "fileservice/RequestProvider.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Base/CommandLine.h"
#include "Base/Encoders.h"
#include "Base/File.h"
#include "Base/Log.h"
#include "Base/Proxy.h"
#include "Base/TextHelpers.h"
#include "Base/Thread.h"
#include "Platform/OpenSsl.h"
#include "Platform/Ports.h"
#include "fileservice/HttpException.h"

namespace Korvan {

namespace {

// A port in the base URL is looked for past the scheme's colon ("http:" or "https:").
constexpr uint32_t SchemeColonEnd = 6;
// The room of the request's date line.
constexpr size_t DateLineSize = 128;
// How long a destructor sleeps between looks whether the running request has left.
constexpr std::chrono::milliseconds RunningRequestPoll {1};

RequestProvider* Self(void* provider)
{
    return static_cast<RequestProvider*>(provider);
}

// Keeps Running set until the request has left the object, so that a destructor on
// another thread frees nothing while the answer is still being judged or parsed.
class RunningScope {
public:
    explicit RunningScope(std::atomic<bool>& running) : Flag(running) { Flag = true; }
    ~RunningScope() { Flag = false; }

private:
    std::atomic<bool>& Flag;
};

using HeaderList = Platform::CurlHeaderList;

// curl_slist_append returns the head of the grown list, which still contains the old nodes. The
// old head is therefore released rather than freed. On a NULL result the list is left as it was
// and the line is dropped.
void AppendHeader(HeaderList& list, const char* line)
{
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown) {
        list.release();
        list.reset(grown);
    }
}

// Lets a Cancel stop a request that is waiting for data, when no adapter runs.
int AbortProgress(void* provider, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // libcurl ends the transfer when this returns nonzero, so Cancel or the destructor stops even
    // a request that is waiting between data chunks.
    return Self(provider)->Abort ? 1 : 0;
}

// A token goes into a header line: control characters would let it add lines of its own.
bool IsHeaderSafe(const String& text)
{
    for (uint32_t i = 0; i < text.Length; ++i) {
        unsigned char c = static_cast<unsigned char>(text.Data[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

uint16_t DefaultPort(const String& url)
{
    return StartsWithNoCase(url.CStr(), "https://") ? Platform::HttpsPort : Platform::HttpPort;
}

// The trust anchors of every provider, read once per process. Kept in our own storage:
// the file loader's shared array is reused by its next caller.
std::once_flag CaBundleOnce;
std::vector<uint8_t> CaBundle;

// Runs once through call_once, so an invalid or empty file leaves CaBundle empty for the rest of
// the process. LoadCaBundle then refuses every TLS connection.
void ReadCaBundle()
{
    Array<uint8_t>& bytes = LoadWholeFile(CertificateBundlePath());
    if (bytes.Invalid || bytes.Count() == 0) return;
    CaBundle.assign(bytes.Items, bytes.Items + bytes.Count());
}

}  // namespace

RequestProvider::RequestProvider(
    const String& baseUrl, bool verifyPeer, const String& proxy, const String& proxyUser, const String& proxyPassword)
    : BaseUrl(baseUrl), Proxy(proxy), ProxyUser(proxyUser), ProxyPassword(proxyPassword)
{
    // Drops one trailing slash, since Perform puts its own '/' between the base URL and the path.
    if (BaseUrl.Length > 0 && BaseUrl.Data[BaseUrl.Length - 1] == '/')
        BaseUrl.Assign(BaseUrl.Data, static_cast<int>(BaseUrl.Length - 1));

    if (BaseUrl.Length <= SchemeColonEnd) {
        Port = DefaultPort(BaseUrl);
    } else {
        const char* from = BaseUrl.Data + SchemeColonEnd;
        // An IPv6 literal's own colons lie inside its brackets.
        const char* host = strstr(BaseUrl.Data, "://");
        if (host && host[3] == '[') {
            const char* close = strchr(host + 3, ']');
            if (close) from = close;
        }
        const char* colon = strchr(from, ':');
        if (colon) {
            // Everything from the colon on is cut from BaseUrl. Text with no digits after the
            // colon gives Port 0, which Perform treats as no port.
            Port = static_cast<uint16_t>(atol(colon + 1));
            BaseUrl.Assign(BaseUrl.Data, static_cast<int>(colon - BaseUrl.Data));
        } else {
            Port = DefaultPort(BaseUrl);
        }
    }

    const char* host = GetCommandLineValue("proxyhost", "");
    const char* portText = GetCommandLineValue("proxyport", nullptr);
    long port = portText ? ReadDecimal32(portText) : 0;
    // Command-line proxy settings apply only when both a host and a nonzero port are given and the
    // caller passed no proxy. User and password fall back to the values passed in.
    if (host && *host && port != 0 && Proxy.Length == 0) {
        Proxy = FormatProxyAddress(host, port);
        const char* user = GetCommandLineValue("proxyuser", ProxyUser.CStr());
        const char* password = GetCommandLineValue("proxypassword", ProxyPassword.CStr());
        // The returned pointers may be the CStr of ProxyUser or ProxyPassword themselves, so they
        // are copied before those strings are assigned.
        String userCopy(user), passwordCopy(password);
        ProxyUser = userCopy;
        ProxyPassword = passwordCopy;
    }

    // The service is only ever reached with its certificate checked; a caller's wish to
    // skip the check is noted and not followed.
    VerifyPeer = verifyPeer;
    if (!verifyPeer) Log("TLS verification of the file service stays on\n");
    // With nothrow, a failed allocation leaves Header null, and Perform then returns without
    // sending anything.
    Header.reset(new (std::nothrow) char[HeaderSize]());
    ResetResponseHeader();
    ResetStreams();
}

RequestProvider::RequestProvider(RequestProvider&& other) noexcept
    : Header(std::move(other.Header)), Curl(std::move(other.Curl)), BaseUrl(std::move(other.BaseUrl)), Port(other.Port),
      Proxy(std::move(other.Proxy)), ProxyUser(std::move(other.ProxyUser)),
      ProxyPassword(std::move(other.ProxyPassword)), Running(other.Running.load()), VerifyPeer(other.VerifyPeer),
      ProxyAuthNegotiable(other.ProxyAuthNegotiable), NoProgressTimeout(other.NoProgressTimeout)
{
    // The stream pointers of the other object point into its own buffers, so sinks and sources are
    // reset here and must be set again before a request.
    ResetResponseHeader();
    ResetStreams();
}

RequestProvider::~RequestProvider()
{
    // Abort makes every callback return 0 and the progress callback end the transfer. The loop
    // then waits until Perform's RunningScope has cleared Running.
    Abort = true;
    while (Running) {
        SleepMilliseconds(RunningRequestPoll);
        Log("Wait for running request to finish\n");
    }
}

bool RequestProvider::SetXmlResponse(mxml_node_t** tree, const XmlReading& reading)
{
    // Each Set call for the response resets all sinks and clears Abort, so a Cancel issued before
    // it is lost. A null tree leaves no sink and returns false.
    ResetResponseStreams();
    XmlResult = tree;
    Reading = reading;
    if (tree) {
        ResponseMemory = &ResponseBody;
        CurlWrite = WriteToMemory;
    }
    return CurlWrite != nullptr;
}

bool RequestProvider::SetResponseCallback(RequestWriteFunction function, void* data)
{
    ResetResponseStreams();
    UserWrite = function;
    if (function) {
        UserWriteData = data;
        CurlWrite = WriteToUser;
    }
    return function != nullptr;
}

bool RequestProvider::SetDownloadFile(File* file)
{
    ResetResponseStreams();
    DownloadFile = file;
    if (file) CurlWrite = WriteToFile;
    return CurlWrite != nullptr;
}

bool RequestProvider::SetDiscardResponse()
{
    ResetResponseStreams();
    CurlWrite = DiscardResponse;
    return true;
}

bool RequestProvider::SetUploadFile(File* file)
{
    ResetRequestStreams();
    UploadFile = file;
    if (file) CurlRead = ReadFromFile;
    return CurlRead != nullptr;
}

bool RequestProvider::SetRequestCallback(RequestReadFunction function, void* data)
{
    ResetRequestStreams();
    UserRead = function;
    if (function) {
        UserReadData = data;
        CurlRead = ReadFromUser;
    }
    return CurlRead != nullptr;
}

bool RequestProvider::SetRequestMemory(const void* data, size_t length)
{
    ResetRequestStreams();
    // Length 0 skips the write and gives an empty body. A failed write leaves no source and
    // returns false.
    if (length > 0 && !RequestBody.Write(data, length)) return false;
    RequestMemory = &RequestBody;
    CurlRead = ReadFromMemory;
    return true;
}

int32_t RequestProvider::Get(const String& path, const String& token)
{
    return Perform(path, token, false);
}

int32_t RequestProvider::Post(const String& path, const String& token)
{
    return Perform(path, token, true);
}

int32_t RequestProvider::Perform(const String& path, const String& token, bool post)
{
    RunningScope running(Running);
    if (!CurlWrite || (post && !CurlRead)) throw HttpException("Invalid config", HttpInvalidConfig, 0);
    if (Abort) throw HttpException("User aborted", HttpUserAborted, 0);
    if (!IsHeaderSafe(token)) throw HttpException("Invalid config", HttpInvalidConfig, 0);

    ResetResponseHeader();
    // The easy handle is created once and reused by later calls, so every option below is set on
    // each call, and the range is cleared explicitly.
    if (!Curl) Curl.reset(curl_easy_init());
    if (Curl && Header) {
        CURL* curl = Curl.get();
        String url;
        if (Port != 0)
            url.Format("%s:%d/%s", BaseUrl.CStr(), static_cast<int>(Port), path.CStr());
        else
            url.Format("%s/%s", BaseUrl.CStr(), path.CStr());

        char date[HttpDateSize];
        FormatHttpDate(date);
        char dateLine[DateLineSize];
        snprintf(dateLine, sizeof(dateLine), "Date: %s", date);
        HeaderList headers;
        AppendHeader(headers, dateLine);
        if (post) {
            AppendHeader(headers, "Transfer-Encoding: chunked");
            AppendHeader(headers, "Content-Type: application/octet-stream");
        }
        AppendHeader(headers, "Accept: text/xml");
        AppendHeader(headers, "Accept-Encoding: identity");
        AppendHeader(headers, "Cache-Control: no-cache");
        // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for
        // the interim answer.
        if (post) AppendHeader(headers, "Expect:");
        if (token.Length > 0) {
            String authorization("Authorization: %s %s", AuthorizationScheme, token.CStr());
            AppendHeader(headers, authorization.CStr());
        }

        Platform::PrepareEasyHandle(curl, "http,https");
        curl_easy_setopt(curl, CURLOPT_URL, url.CStr());
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        Platform::SetNoProgressLimit(curl, NoProgressTimeout);
        curl_easy_setopt(curl, CURLOPT_POST, post ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCallback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
        curl_easy_setopt(curl, CURLOPT_READDATA, post ? this : nullptr);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, post ? CurlRead : nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // No CA file or path is set; the certificates come from the bundle that LoadCaBundle adds
        // to each new TLS context.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, LoadCaBundle);
        if (Proxy.Length > 0) {
            curl_easy_setopt(curl, CURLOPT_PROXY, Proxy.CStr());
            curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, ProxyUser.CStr());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, ProxyPassword.CStr());
            unsigned long auth = (ProxyUser.Length > 0 && ProxyPassword.Length > 0) ? CURLAUTH_BASIC : 0x7FFFFFEFUL;
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, auth);
        }

        CURLcode result = curl_easy_perform(curl);
        // The handle keeps the list's address, so the option is cleared before the list is freed.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        headers.reset();
        if (result == CURLE_OPERATION_TIMEDOUT && NoProgressTimeout.count() > 0 && Platform::RequestWasSent(curl))
            Log("No data moved for %lld seconds, the connection is taken as dead and the request ended: %s\n",
                static_cast<long long>(NoProgressTimeout.count()), url.CStr());

        // ThrowHttpError throws for status 400 and up and for no status at all. A 3xx, which
        // ParseResponseHeader answered by ending the transfer, returns its status. A status below
        // 300 throws unless the request was cancelled.
        if (result != CURLE_OK || StatusCode < 1) {
            ThrowHttpError(StatusText, StatusCode, result);
            // A successful status whose body did not arrive whole is no success.
            if (StatusCode < 300 && !Abort) throw HttpException("CURL error, see CURL result", HttpCurlError, result);
        } else if (XmlResult && ResponseBody.UnreadSize() > 0) {
            // ReadXml needs a terminating 0 after the body, so a full buffer grows by one byte. If
            // that fails, no tree is read and the status is still returned.
            if (ResponseBody.WrittenSize() == ResponseBody.Capacity) ResponseBody.WriteOk = ResponseBody.Grow(1);
            if (ResponseBody.WrittenSize() < ResponseBody.Capacity) {
                *ResponseBody.WritePtr = 0;
                const char* text = reinterpret_cast<const char*>(ResponseBody.ReadPtr);
                // Marks the body as read. The caller owns the tree put in *XmlResult, and gets
                // null when the text does not parse.
                ResponseBody.ReadPtr = ResponseBody.WritePtr;
                *XmlResult = ReadXml(text, strlen(text), Reading).release();
            }
        }
    }
    // A cancel wins over any status: a 200 whose transfer was cancelled returns HttpUserAborted.
    return Abort ? HttpUserAborted : StatusCode;
}

void RequestProvider::Cancel()
{
    // Only sets the flag. The running transfer sees it at its next callback, and the next Set call
    // clears it.
    Abort = true;
}

void RequestProvider::ResetResponseHeader()
{
    if (Header) memset(Header.get(), 0, HeaderSize);
    HeaderLength = 0;
    HeaderComplete = false;
    StatusCode = 0;
    ContentLength = 0;
}

void RequestProvider::ResetStreams()
{
    ResetResponseStreams();
    ResetRequestStreams();
}

void RequestProvider::ResetResponseStreams()
{
    ResponseBody.ReadPtr = ResponseBody.WritePtr = ResponseBody.Start;
    XmlResult = nullptr;
    Reading = XmlReading();
    ResponseMemory = nullptr;
    DownloadFile = nullptr;
    UserWrite = nullptr;
    UserWriteData = nullptr;
    CurlWrite = nullptr;
    Abort = false;
}

void RequestProvider::ResetRequestStreams()
{
    RequestBody.ReadPtr = RequestBody.WritePtr = RequestBody.Start;
    RequestMemory = nullptr;
    UploadFile = nullptr;
    UserRead = nullptr;
    UserReadData = nullptr;
    CurlRead = nullptr;
    Abort = false;
}

size_t RequestProvider::HeaderCallback(char* data, size_t size, size_t count, void* provider)
{
    RequestProvider* self = Self(provider);
    // libcurl passes one header line per call, so a lone "\r\n" is the blank line that ends a
    // block. The next block, from an interim or proxy answer, starts over at the buffer's start.
    size_t n = size * count;
    if (!self->Header) return 0;
    if (self->HeaderComplete) {
        self->HeaderLength = 0;
        self->HeaderComplete = false;
    }
    // The >= keeps one byte free for the terminator written below. Returning 0 makes libcurl end
    // the transfer.
    if (self->HeaderLength + n >= HeaderSize) {
        Log("ERROR: Header data exceeds max supported range of %d\n", static_cast<int>(HeaderSize));
        return 0;
    }
    memcpy(self->Header.get() + self->HeaderLength, data, n);
    self->HeaderLength += static_cast<uint32_t>(n);
    if (n == 2 && data[0] == '\r' && data[1] == '\n') {
        self->Header[self->HeaderLength] = 0;
        self->HeaderComplete = true;
        // A refused block, with status 300 or above, ends the transfer here, so its body never
        // reaches the sink.
        if (!self->ParseResponseHeader()) return 0;
    }
    return n;
}

bool RequestProvider::ParseResponseHeader()
{
    const char* block = Header.get();
    if (strncmp(block, "HTTP/1.1", 8) != 0) return true;
    memset(StatusText, 0, sizeof(StatusText));
    static_assert(StatusTextSize == 128, "the scan's width is the text's room less its terminator");
    if (sscanf(block, "HTTP/1.1 %d %127[^\t\n]", &StatusCode, StatusText) < 1) StatusCode = 0;
    if (StatusCode >= 300) Log("Status: %d: %s\n", StatusCode, StatusText);

    const char* length = strstr(block, "Content-Length: ");
    if (length) {
        unsigned long long value = 0;
        if (sscanf(length, "Content-Length: %llu", &value) == 1) ContentLength = value;
    }

    if (StatusCode == 407) {
        if (FindNoCase(block, "Proxy-Authenticate: NTLM") || FindNoCase(block, "Proxy-Authenticate: Negotiate") ||
            FindNoCase(block, "Proxy-Authenticate: Kerberos"))
            ProxyAuthNegotiable = true;
        // ResetResponseHeader does not clear ProxyAuthNegotiable. A 407 is accepted only when
        // libcurl can answer the challenge through SSPI, so that it can go on with the handshake.
        // Otherwise the 407 ends the transfer like other refusals.
        if (ProxyAuthNegotiable && (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI)) return true;
    }
    return StatusCode < 300;
}

CURLcode RequestProvider::LoadCaBundle(CURL*, void* sslContext, void*)
{
    std::call_once(CaBundleOnce, ReadCaBundle);
    // BIO_new_mem_buf takes an int length, hence the INT32_MAX bound. Failing here makes the TLS
    // handshake fail.
    if (CaBundle.empty() || CaBundle.size() > INT32_MAX) return CURLE_ABORTED_BY_CALLBACK;
    Platform::BioPtr bio(BIO_new_mem_buf(CaBundle.data(), static_cast<int>(CaBundle.size())));
    X509_STORE* store = sslContext ? SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)) : nullptr;
    if (!bio || !store) return CURLE_ABORTED_BY_CALLBACK;
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (!entries) return CURLE_ABORTED_BY_CALLBACK;
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
        X509_INFO* entry = sk_X509_INFO_value(entries, i);
        if (entry->x509) X509_STORE_add_cert(store, entry->x509);
        if (entry->crl) X509_STORE_add_crl(store, entry->crl);
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    return CURLE_OK;
}

size_t RequestProvider::WriteToMemory(char* data, size_t size, size_t count, void* provider)
{
    RequestProvider* self = Self(provider);
    MemoryBuffer* memory = self->ResponseMemory;
    if (self->Abort || !memory) return 0;
    size_t n = size * count;
    // An announced Content-Length at or past the limit stops at the first chunk. Otherwise the
    // written total must stay below the limit, which leaves room for the terminator Perform adds.
    if (self->ContentLength >= XmlResponseLimit || memory->WrittenSize() + n >= XmlResponseLimit) {
        Log("XML answer reaches the limit of %llu bytes, request stopped\n",
            static_cast<unsigned long long>(XmlResponseLimit));
        return 0;
    }
    uint64_t room = memory->Capacity - memory->WrittenSize();
    // Grows by just the shortfall: with 100 bytes free and a 160-byte chunk, the call is Grow(60).
    if (n > room) {
        memory->WriteOk = memory->Grow(static_cast<int64_t>(n - room));
        if (!memory->WriteOk) return 0;
    }
    if (n) memcpy(memory->WritePtr, data, n);
    memory->WritePtr += n;
    return n;
}

size_t RequestProvider::WriteToFile(char* data, size_t size, size_t count, void* provider)
{
    RequestProvider* self = Self(provider);
    if (self->Abort || !self->DownloadFile) return 0;
    // libcurl ends the transfer whenever a write callback returns anything other than size *
    // count, so a short file write stops the download.
    return self->DownloadFile->Write(data, 1, size * count);
}

size_t RequestProvider::WriteToUser(char* data, size_t size, size_t count, void* provider)
{
    RequestProvider* self = Self(provider);
    if (self->Abort || !self->UserWrite) return 0;
    return self->UserWrite(data, size, count, self, self->UserWriteData);
}

size_t RequestProvider::DiscardResponse(char*, size_t size, size_t count, void* provider)
{
    if (Self(provider)->Abort) return 0;
    return size * count;
}

size_t RequestProvider::ReadFromMemory(char* buffer, size_t size, size_t count, void* provider)
{
    RequestProvider* self = Self(provider);
    MemoryBuffer* memory = self->RequestMemory;
    if (self->Abort || !memory) return 0;
    // Returning 0 from a read callback ends the chunked body, so an aborted upload just ends
    // early; the progress callback is what fails the transfer.
    return static_cast<size_t>(memory->Read(buffer, size * count));
}

size_t RequestProvider::ReadFromFile(char* buffer, size_t size, size_t count, void* provider)
{
    RequestProvider* self = Self(provider);
    if (self->Abort || !self->UploadFile) return 0;
    return self->UploadFile->Read(buffer, 1, size * count);
}

size_t RequestProvider::ReadFromUser(char* buffer, size_t size, size_t count, void* provider)
{
    RequestProvider* self = Self(provider);
    if (self->Abort || !self->UserRead) return 0;
    return self->UserRead(buffer, size, count, self, self->UserReadData);
}

}  // namespace Korvan
