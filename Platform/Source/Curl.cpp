#include "Platform/Curl.h"

namespace Platform {

void PrepareEasyHandle(CURL* handle, const char* protocols)
{
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(KeepAliveIdle.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, static_cast<long>(KeepAliveInterval.count()));
    // A name lookup that hangs must not hold the transfer's end: libcurl would otherwise join
    // its resolver thread, which waits in getaddrinfo for as long as the name servers let it,
    // past the connect limit and past a cancel.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    // Proxies come from our own settings and checks: libcurl takes neither a proxy nor the
    // hosts that go around one from the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
}

void SetNoProgressLimit(CURL* handle, std::chrono::seconds limit)
{
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limit.count() > 0 ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limit.count() > 0 ? limit.count() : 0));
}

bool RequestWasSent(CURL* handle)
{
    curl_off_t sent = 0;
    return curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent > 0;
}

}  // namespace Platform
