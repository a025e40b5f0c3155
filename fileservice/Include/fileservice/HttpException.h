#pragma once
// The one error type of the file-service client: every failed request ends in a thrown
// Korvan::HttpException. Thrown and caught on the thread that made the request.
#include <cstdint>
#include <exception>

#include <curl/curl.h>

#include "Base/String.h"

namespace Korvan {

// Codes of our own; any other Code is the HTTP status (400 or more) of the answer.
enum HttpErrorCode : int32_t {
    HttpInvalidConfig = 901,     // no response sink (or no body source for a POST)
    HttpUserAborted = 902,       // the request started while cancelled
    HttpCertificateError = 903,  // no status line and libcurl failed in TLS set-up
    HttpCurlError = 904,         // no status line for any other reason
};

class HttpException : public std::exception {
public:
    int32_t Code = 0;
    int32_t Detail = 0;  // libcurl's result; 0 for 901 and 902
    String Message;

    HttpException(const char* message, int32_t code, int32_t detail);
    HttpException(const HttpException& other);
    ~HttpException() override;

    // Message, or "" when it is empty.
    const char* what() const noexcept override;
};

}  // namespace Korvan

// Maps the outcome of one request to an exception: throws for a status of 400 or more
// and for a missing status (status <= 0), returns for statuses 1 to 399.
void ThrowHttpError(const char* text, int32_t status, CURLcode result);
