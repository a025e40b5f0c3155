#pragma once
// Synchronous HTTP(S) requests to the file-management web service through one libcurl
// easy handle kept for the provider's whole life. A provider serves one request at a
// time on the caller's thread; only Cancel and the destructor may come from another
// thread while a request runs. Failures are thrown as Korvan::HttpException.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <curl/curl.h>
#include <mxml.h>

#include "Base/Container/MemoryBuffer.h"
#include "Base/String.h"
#include "Platform/Curl.h"
#include "fileservice/RequestFunctions.h"
#include "fileservice/XmlReading.h"

namespace Korvan {

class File;

class RequestProvider {
public:
    static constexpr uint32_t HeaderSize = 0x20000;
    // An XML answer is held in memory whole: one that reaches this size stops the request.
    static constexpr uint64_t XmlResponseLimit = 10485760;
    // Scheme of the service's authorization line.
    static constexpr const char* AuthorizationScheme = "rvzbkp-kmcv";

    std::unique_ptr<char[]> Header;  // current response header block, NUL-terminated once complete
    uint32_t HeaderLength = 0;
    bool HeaderComplete = false;
    Platform::CurlHandle Curl;
    int32_t StatusCode = 0;
    static constexpr size_t StatusTextSize = 128;
    char StatusText[StatusTextSize] = {};
    uint64_t ContentLength = 0;
    String BaseUrl;  // scheme and host, no port, no trailing '/'
    uint16_t Port = 0;
    String Proxy;  // host:port, empty without a proxy
    String ProxyUser;
    String ProxyPassword;
    MemoryBuffer RequestBody;
    MemoryBuffer ResponseBody;
    RequestReadFunction UserRead = nullptr;
    RequestWriteFunction UserWrite = nullptr;
    mxml_node_t** XmlResult = nullptr;
    XmlReading Reading;  // what the parse of an XML answer keeps
    MemoryBuffer* RequestMemory = nullptr;
    MemoryBuffer* ResponseMemory = nullptr;
    File* UploadFile = nullptr;
    File* DownloadFile = nullptr;
    curl_read_callback CurlRead = nullptr;
    curl_write_callback CurlWrite = nullptr;
    void* UserReadData = nullptr;
    void* UserWriteData = nullptr;
    std::atomic<bool> Abort {false};    // set by Cancel from any thread
    std::atomic<bool> Running {false};  // true while a request is inside Get or Post
    bool VerifyPeer = true;
    bool ProxyAuthNegotiable = false;  // a 407 once offered NTLM, Negotiate or Kerberos
    // A request on which no byte has moved for this long is dead and throws as a libcurl error
    // (CURLE_OPERATION_TIMEDOUT). Zero: never.
    std::chrono::seconds NoProgressTimeout = Platform::DefaultNoProgressTimeout;

    // An empty proxy takes the proxyhost/proxyport options of the command line.
    RequestProvider(const String& baseUrl, bool verifyPeer, const String& proxy, const String& proxyUser,
        const String& proxyPassword);
    RequestProvider(RequestProvider&& other) noexcept;
    RequestProvider(const RequestProvider&) = delete;
    RequestProvider& operator=(const RequestProvider&) = delete;
    RequestProvider& operator=(RequestProvider&&) = delete;
    // Cancels a running request and waits for it to return before freeing anything.
    virtual ~RequestProvider();

    // Response sinks; each clears the other response selections and a pending Cancel.
    // The parsed tree belongs to the caller (mxmlDelete). It holds what the reading keeps: by
    // default the whole answer, which is then refused (a null tree) past XmlMaxKeptNodes; a
    // caller that reads only some elements names them in the reading.
    bool SetXmlResponse(mxml_node_t** tree, const XmlReading& reading = {.Leading = XmlWholeDocument});
    bool SetResponseCallback(RequestWriteFunction function, void* data);
    bool SetDownloadFile(File* file);
    bool SetDiscardResponse();

    // Body sources for Post; each clears the other request selections and a pending Cancel.
    bool SetUploadFile(File* file);
    bool SetRequestCallback(RequestReadFunction function, void* data);
    // Copies the bytes into the provider's own request memory.
    bool SetRequestMemory(const void* data, size_t length);

    // Return the HTTP status (1 to 399, or 407 when libcurl answered the challenge
    // itself), 902 when cancelled during the request, 0 when no handle could be made.
    int32_t Get(const String& path, const String& token);
    int32_t Post(const String& path, const String& token);
    // Any thread.
    void Cancel();

    void ResetResponseHeader();
    void ResetStreams();
    void ResetResponseStreams();
    void ResetRequestStreams();

    // libcurl callbacks.
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* provider);
    bool ParseResponseHeader();
    static CURLcode LoadCaBundle(CURL* curl, void* sslContext, void* user);
    static size_t WriteToMemory(char* data, size_t size, size_t count, void* provider);
    static size_t WriteToFile(char* data, size_t size, size_t count, void* provider);
    static size_t WriteToUser(char* data, size_t size, size_t count, void* provider);
    static size_t DiscardResponse(char* data, size_t size, size_t count, void* provider);
    static size_t ReadFromMemory(char* buffer, size_t size, size_t count, void* provider);
    static size_t ReadFromFile(char* buffer, size_t size, size_t count, void* provider);
    static size_t ReadFromUser(char* buffer, size_t size, size_t count, void* provider);

private:
    int32_t Perform(const String& path, const String& token, bool post);
};

}  // namespace Korvan
