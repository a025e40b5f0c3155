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
