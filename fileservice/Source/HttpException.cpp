/*
 * Holds an HTTP failure as a status or error kind plus a libcurl result, and turns a finished
 * transfer's status and result into such an exception.
 */
#include "fileservice/HttpException.h"

namespace Korvan {

HttpException::HttpException(const char* message, int32_t code, int32_t detail)
    : Code(code), Detail(detail), Message(message)
{ }

HttpException::HttpException(const HttpException& other)
    : std::exception(other), Code(other.Code), Detail(other.Detail), Message(other.Message)
{ }

HttpException::~HttpException() = default;

const char* HttpException::what() const noexcept
{
    return Message.CStr();
}

}  // namespace Korvan

// Example: status 404 throws with 404 and 204 returns. Status 0 with
// CURLE_PEER_FAILED_VERIFICATION throws HttpCertificateError, and any other result with status 0
// throws HttpCurlError.
void ThrowHttpError(const char* text, int32_t status, CURLcode result)
{
    if (status >= 400) throw Korvan::HttpException(text, status, result);
    if (status >= 1) return;
    if (result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION ||
        result == CURLE_SSL_CACERT_BADFILE)
        throw Korvan::HttpException("SSL Certificate validation failed", Korvan::HttpCertificateError, result);
    throw Korvan::HttpException("CURL error, see CURL result", Korvan::HttpCurlError, result);
}
