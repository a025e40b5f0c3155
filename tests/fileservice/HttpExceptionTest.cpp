/*
 * Checks how ThrowHttpError turns an HTTP status and a libcurl result into an HttpException's
 * code, detail and message. It also covers how the exception treats null and empty messages, and
 * what survives a copy.
 */
#include <gtest/gtest.h>

#include <string>

#include "fileservice/HttpException.h"

TEST(HttpExceptionTest, OutcomesMapToCodes)
{
    // In these cases a status such as 404 or 407 becomes the code, keeps the message, and sets the
    // libcurl result's number as detail. Statuses 301 and 1 throw nothing. Status 0 with a TLS
    // failure gives 903, and other failures give 904.
    struct Case {
        int32_t Status;
        CURLcode Result;
        int32_t Code;  // -1: no throw
        int32_t Detail;
        const char* What;
    } cases[] = {
        {404, CURLE_WRITE_ERROR, 404, 23, "Not Found\r"},
        {407, CURLE_OK, 407, 0, "Not Found\r"},
        {301, CURLE_WRITE_ERROR, -1, 0, ""},
        {1, CURLE_OK, -1, 0, ""},
        {0, CURLE_PEER_FAILED_VERIFICATION, 903, 60, "SSL Certificate validation failed"},
        {0, CURLE_SSL_CONNECT_ERROR, 903, 35, "SSL Certificate validation failed"},
        {0, CURLE_SSL_CACERT_BADFILE, 903, 77, "SSL Certificate validation failed"},
        {0, CURLE_COULDNT_RESOLVE_HOST, 904, 6, "CURL error, see CURL result"},
        {-1, CURLE_OK, 904, 0, "CURL error, see CURL result"},
    };
    for (const Case& c : cases) {
        int32_t code = -1, detail = 0;
        std::string what;
        try {
            ThrowHttpError("Not Found\r", c.Status, c.Result);
        } catch (const std::exception& e) {
            // If something other than an HttpException is thrown, this reference cast throws
            // std::bad_cast, which fails the test.
            const auto& http = dynamic_cast<const Korvan::HttpException&>(e);
            code = http.Code;
            detail = http.Detail;
            what = e.what();
        }
        EXPECT_EQ(code, c.Code) << c.Status << "/" << c.Result;
        EXPECT_EQ(detail, c.Detail) << c.Status << "/" << c.Result;
        EXPECT_EQ(what, c.What) << c.Status << "/" << c.Result;
    }

    // Both a null and an empty message give an empty what().
    EXPECT_STREQ(Korvan::HttpException(nullptr, 901, 0).what(), "");
    EXPECT_STREQ(Korvan::HttpException("", 901, 0).what(), "");
    Korvan::HttpException thrown("User aborted", 902, 0);
    Korvan::HttpException copy(thrown);
    EXPECT_STREQ(copy.what(), "User aborted");
    EXPECT_EQ(copy.Code, 902);
}
