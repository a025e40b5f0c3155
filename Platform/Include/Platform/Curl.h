#pragma once
// Owning pointers for libcurl handles, and the set-up that every easy handle of
// ours starts from. Any thread; a handle belongs to one thread at a time.
#include <chrono>
#include <memory>

#include <curl/curl.h>

namespace Platform {

struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyFree>;
using CurlHeaderList = std::unique_ptr<curl_slist, CurlListFree>;
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

// A connected transfer may take as long as it takes, but one on which no byte has moved for
// this long is dead.
inline constexpr std::chrono::seconds DefaultNoProgressTimeout {120};
// TCP keep-alive: the first probe after this much silence, then one probe every interval, so
// that a peer that vanished without closing ends the transfer as a receive error.
inline constexpr std::chrono::seconds KeepAliveIdle {30};
inline constexpr std::chrono::seconds KeepAliveInterval {10};

// Options every transfer of ours shares, set on a fresh or reset handle before
// the caller's own: no signals (transfers run on worker threads, and a
// resolver time-out by SIGALRM would hit whichever thread the signal finds),
// HTTP/1.1 (our answers are judged by HTTP/1.x status lines; libcurl would
// otherwise negotiate HTTP/2 over TLS), TCP keep-alive, and only the given
// protocols, so a URL from outside input reaches nothing else. The transfer
// ends at its connect limit, cancel or clean-up without waiting for a name
// lookup that hangs. It goes direct unless the caller then names a proxy
// (CURLOPT_PROXY), which it then always goes through: libcurl reads no proxy
// variable, no_proxy included.
void PrepareEasyHandle(CURL* handle, const char* protocols);

// Ends the transfer with CURLE_OPERATION_TIMEDOUT once it has moved less than a byte a second
// for the given time (libcurl's low-speed limit), which a transfer that still moves never
// does. Zero: no such limit.
void SetNoProgressLimit(CURL* handle, std::chrono::seconds limit);

// The transfer that just ended with CURLE_OPERATION_TIMEDOUT had sent its request, so that
// no connect time-out ended it.
bool RequestWasSent(CURL* handle);

}  // namespace Platform
