#pragma once
// Owning pointers for libcurl handles, and the set-up that every easy handle of
// ours starts from. Any thread; a handle belongs to one thread at a time.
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

// Options every transfer of ours shares, set on a fresh or reset handle before
// the caller's own: no signals (transfers run on worker threads, and a
// resolver time-out by SIGALRM would hit whichever thread the signal finds),
// HTTP/1.1 (our answers are judged by HTTP/1.x status lines; libcurl would
// otherwise negotiate HTTP/2 over TLS), and only the given protocols, so a
// URL from outside input reaches nothing else.
void PrepareEasyHandle(CURL* handle, const char* protocols);

}  // namespace Platform
