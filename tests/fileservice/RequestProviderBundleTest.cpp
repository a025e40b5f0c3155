// The trust anchors are read once per process, so the missing bundle has a process of its own.
#include <gtest/gtest.h>

#include "fileservice/FileServicePeer.h"
#include "fileservice/HttpException.h"
#include "fileservice/RequestProvider.h"

using Korvan::HttpException;
using Korvan::RequestProvider;

TEST(RequestProviderBundleTest, MissingBundleFailsTheHandshake)
{
    FileServiceTest::Server server;
    ASSERT_TRUE(server.Start(true));
    FreeCommandLineBuffers();
    AddCommandLineOption("certs", (server.Dir.Path() + "/no-such-bundle.pem").c_str());

    RequestProvider provider(server.BaseUrl().c_str(), true, "", "", "");
    provider.SetDiscardResponse();
    int32_t code = 0, detail = 0;
    try {
        provider.Get("test/status/200", "");
    } catch (const HttpException& e) {
        code = e.Code;
        detail = e.Detail;
    }
    EXPECT_EQ(code, 904);
    EXPECT_EQ(detail, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(server.Requests().empty());
    FreeCommandLineBuffers();
}
