#include "Platform/Curl.h"

namespace Platform {

void PrepareEasyHandle(CURL* handle, const char* protocols)
{
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
}

}  // namespace Platform
