// The set-up every libcurl handle of ours starts from, on loopback: a name lookup that hangs ends
// at the connect limit and at an abort, and a handle goes where its caller says, whatever the
// proxy variables say.
#include "Platform/Curl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Support/Peers.h"
#include "Support/ProxyEnvironment.h"
#include "Support/SilentNameServer.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct AbortAt {
    Clock::time_point When;
};

int AbortOnceDue(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return Clock::now() >= static_cast<AbortAt*>(user)->When ? 1 : 0;
}

// A prepared handle for url that gives up connecting after two seconds.
Platform::CurlHandle Prepared(const std::string& url)
{
    Platform::CurlHandle handle(curl_easy_init());
    Platform::PrepareEasyHandle(handle.get(), "http,https");
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT, 2L);
    return handle;
}

}  // namespace

// The resolver would wait 30 s for the silent name server; neither the connect limit nor an abort
// waits for it, and neither does the clean-up.
TEST(Curl, NameLookupThatHangsEndsAtTheConnectLimitAndOnAbort)
{
    TestPeers::TempFolder dir;
    TestPeers::SilentNameServer dns;
    if (std::string why = dns.Start(dir.Path(), "timeout:10 attempts:3"); !why.empty()) GTEST_SKIP() << why;

    struct Case {
        const char* Name;
        bool Abort;
        CURLcode Code;
    } cases[] = {{"connect limit", false, CURLE_OPERATION_TIMEDOUT}, {"abort", true, CURLE_ABORTED_BY_CALLBACK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto started = Clock::now();
        Platform::CurlHandle handle = Prepared("http://unanswered.example/");
        AbortAt abort {started + (c.Abort ? 500ms : 1h)};
        curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, &AbortOnceDue);
        curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &abort);
        EXPECT_EQ(curl_easy_perform(handle.get()), c.Code);
        handle.reset();
        auto took = Clock::now() - started;
        EXPECT_LT(took, c.Abort ? 1500ms : 3500ms)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }
}

// Nothing listens on either port, so libcurl's error text names the port it tried: direct though
// a proxy variable is set, through the named proxy though no_proxy covers the host.
TEST(Curl, HandleGoesWhereItsCallerSaysWhateverTheProxyVariables)
{
    ScopedProxyEnvironment variables;
    const std::string target = std::to_string(TestPeers::FreePort());
    const std::string proxy = std::to_string(TestPeers::FreePort());
    const std::string proxyUrl = "http://127.0.0.1:" + proxy;
    variables.Set("http_proxy", proxyUrl.c_str());
    variables.Set("ALL_PROXY", proxyUrl.c_str());

    auto failure = [&](const char* namedProxy) {
        Platform::CurlHandle handle = Prepared("http://127.0.0.1:" + target + "/");
        if (namedProxy) curl_easy_setopt(handle.get(), CURLOPT_PROXY, namedProxy);
        char error[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error);
        EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_COULDNT_CONNECT);
        return std::string(error);
    };
    std::string direct = failure(nullptr);
    EXPECT_NE(direct.find("port " + target + " "), std::string::npos) << direct;

    variables.Set("no_proxy", "127.0.0.1");
    variables.Set("NO_PROXY", "*");
    std::string proxied = failure(proxyUrl.c_str());
    EXPECT_NE(proxied.find("port " + proxy + " "), std::string::npos) << proxied;
}
