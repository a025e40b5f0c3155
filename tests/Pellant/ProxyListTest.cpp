/*
 * Checks the proxy record ProxyEx, the fixed-size ProxyList queue and the functions that fill it.
 * AddProxyToList files a record into the HTTP or HTTPS list by its type, and RebuildProxyLists
 * refills both lists of an environment from its Mode, custom proxies or PAC script URL, the proxy
 * environment variables and its working proxies, then logs the result. Tests set variables through
 * ScopedProxyEnvironment, serve PAC scripts through PacServer, read the log through LogCapture and
 * compare lists by a short text form. Command line buffers are freed before and after each test so
 * an option such as no-proxy stays within its test.
 */
#include "Pellant/ProxyList.h"

#include <gtest/gtest.h>

#include <string>

#include "Base/CommandLine.h"
#include "Base/Log.h"
#include "Support/LogCapture.h"
#include "Support/PacServer.h"
#include "Support/ProxyEnvironment.h"

namespace {

// The fields of the launcher's environment that the candidate lists use.
struct CandidateEnvironment {
    // In these tests mode 1 clears the lists, 3 uses the custom proxies, 4 a PAC script, and 2 as
    // well as unknown values such as 0 and 7 read the proxy environment variables.
    int32_t Mode = 2;
    ProxyEx CustomHttpProxy;
    ProxyEx CustomHttpsProxy;
    String CustomPacFileURL;
    // The candidate lists RebuildProxyLists refills; it also adds the working proxies below to
    // them or clears those proxies.
    ProxyList HttpProxies;
    ProxyList HttpsProxies;
    ProxyEx WorkingHttpProxy;
    ProxyEx WorkingHttpsProxy;
};

// Builds a record from the given fields; the backup, saved-credential and flag fields keep their
// defaults.
ProxyEx Make(const char* host, uint16_t port, ProxyType type, const char* user = "", const char* password = "")
{
    ProxyEx p;
    p.Host = host;
    p.Port = port;
    p.Type = type;
    p.User = user;
    p.Password = password;
    return p;
}

// Renders a list in queue order as space-separated host:port entries, adding (user) for a user and
// [then saved user] when a saved user follows; passwords are never shown.
std::string Describe(ProxyList& list)
{
    std::string text;
    for (uint32_t i = 0; i < list.Count(); ++i) {
        ProxyEx& p = list.Peek(i);
        if (!text.empty()) text += ' ';
        text += std::string(p.Host.CStr()) + ":" + std::to_string(p.Port);
        if (p.User.Length) text += std::string("(") + p.User.CStr() + ")";
        if (p.SavedUser.Length) text += std::string("[then ") + p.SavedUser.CStr() + "]";
    }
    return text;
}

// The backend URL passed to RebuildProxyLists; its upper-case scheme is stripped the same way as a
// lower-case one.
const char kBackend[] = "HTTPS://portal.example";

// Returns DIRECT for any other host, a list naming s1 twice and then saved for URLs starting with
// https:, and h1 otherwise, so tests can check duplicate dropping and order.
const char kScript[] = "function FindProxyForURL(url, host) {\n"
                       "  if (host != 'portal.example') return 'DIRECT';\n"
                       "  if (url.indexOf('https:') == 0) return 'PROXY s1:8443; PROXY s1:8443; PROXY saved:3128';\n"
                       "  return 'PROXY h1:3128';\n"
                       "}\n";

class ProxyListTest : public ::testing::Test {
protected:
    void SetUp() override { FreeCommandLineBuffers(); }
    void TearDown() override { FreeCommandLineBuffers(); }
};

}  // namespace

TEST_F(ProxyListTest, RecordCopiesAndClears)
{
    ProxyEx p = Make("proxy.example", 3128, ProxyType::Https, "user", "secret");
    // A fresh record does not save credentials and uses port 80.
    EXPECT_FALSE(ProxyEx().SaveCredentials);
    EXPECT_EQ(ProxyEx().Port, 80);
    p.UserBackup = "plain user";
    p.PasswordBackup = "plain secret";
    p.SaveCredentials = true;
    p.ForceBasicAuth = true;
    p.SavedUser = "saved user";
    p.SavedPassword = "saved secret";

    // Both copy construction and assignment carry every field, backups, flags and saved
    // credentials included.
    ProxyEx copy(p);
    ProxyEx assigned;
    assigned = p;
    for (ProxyEx* q : {&copy, &assigned}) {
        EXPECT_STREQ(q->Host.CStr(), "proxy.example");
        EXPECT_EQ(q->Port, 3128);
        EXPECT_EQ(q->Type, ProxyType::Https);
        EXPECT_STREQ(q->User.CStr(), "user");
        EXPECT_STREQ(q->Password.CStr(), "secret");
        EXPECT_STREQ(q->UserBackup.CStr(), "plain user");
        EXPECT_STREQ(q->PasswordBackup.CStr(), "plain secret");
        EXPECT_TRUE(q->SaveCredentials);
        EXPECT_TRUE(q->ForceBasicAuth);
        EXPECT_STREQ(q->SavedUser.CStr(), "saved user");
        EXPECT_STREQ(q->SavedPassword.CStr(), "saved secret");
    }

    // Cleared through the base record, the override still runs.
    Korvan::Proxy& base = p;
    // Clear empties host and user, sets port 80 and type None, clears both flags and the saved
    // credentials, but leaves UserBackup and PasswordBackup untouched.
    base.Clear();
    EXPECT_EQ(p.Host.Length, 0u);
    EXPECT_EQ(p.User.Length, 0u);
    EXPECT_EQ(p.Port, 80);
    EXPECT_EQ(p.Type, ProxyType::None);
    EXPECT_FALSE(p.SaveCredentials);
    EXPECT_FALSE(p.ForceBasicAuth);
    EXPECT_EQ(p.SavedUser.Length, 0u);
    EXPECT_EQ(p.SavedPassword.Length, 0u);
    EXPECT_STREQ(p.UserBackup.CStr(), "plain user");
    EXPECT_STREQ(p.PasswordBackup.CStr(), "plain secret");

    // A record is complete only with a non-empty host, a non-zero port and a type other than None.
    EXPECT_TRUE(Make("h", 1, ProxyType::Http).IsComplete());
    EXPECT_FALSE(Make("", 1, ProxyType::Http).IsComplete());
    EXPECT_FALSE(Make("h", 0, ProxyType::Http).IsComplete());
    EXPECT_FALSE(Make("h", 1, ProxyType::None).IsComplete());
}

TEST_F(ProxyListTest, FixedQueueOfThirtyTwo)
{
    LogCapture log;
    // The default list is a fixed queue of 32 slots that never grows or reallocates.
    ProxyList list;
    EXPECT_EQ(list.Capacity, 32u);
    EXPECT_EQ(list.MaxCapacity, 32u);
    EXPECT_FALSE(list.Dynamic);
    ProxyEx* slots = list.Items;
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(list.Enqueue(Make(("p" + std::to_string(i)).c_str(), 80, ProxyType::Http)));
    // The 33rd enqueue fails, logs the queue-full line and leaves the slot array at the same
    // address.
    EXPECT_FALSE(list.Enqueue(Make("p32", 80, ProxyType::Http)));
    EXPECT_TRUE(log.Contains("ERROR: Queue is full and can't grow, can't insert more elements\n"));
    EXPECT_EQ(list.Items, slots);
    EXPECT_EQ(list.Count(), 32u);

    ProxyEx first = list.Dequeue();
    EXPECT_STREQ(first.Host.CStr(), "p0");
    // After one dequeue there is room again: p1 to p31 sit at indexes 0 to 30 from the read
    // position, so p33 is index 31.
    EXPECT_TRUE(list.Enqueue(Make("p33", 80, ProxyType::Http)));
    EXPECT_STREQ(list.Peek(31).Host.CStr(), "p33");
    // Peeking past the count returns an empty record and logs an error instead of failing.
    EXPECT_EQ(list.Peek(32).Host.Length, 0u);
    EXPECT_TRUE(log.Contains("ERROR: Queue doesn't contain enougth entries, can't peek 32 element\n"));

    // Empty resets both positions to zero; a dequeue on the empty list then returns an empty
    // record and logs.
    list.Empty();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.ReadPos, 0u);
    EXPECT_EQ(list.WritePos, 0u);
    EXPECT_EQ(list.Dequeue().Host.Length, 0u);
    EXPECT_TRUE(log.Contains("ERROR: Queue is empty, can't dequeue more elements\n"));
}

TEST_F(ProxyListTest, AddProxyToListSortsAndDropsDuplicatesAndIncompleteRecords)
{
    LogCapture log;
    ProxyList http, https;
    Korvan::Proxy records[] = {
        Make("s", 8443, ProxyType::Https),
        Make("h", 3128, ProxyType::Http),
        Make("s", 8443, ProxyType::Https),
        Make("s", 8443, ProxyType::Http),
        Make("", 3128, ProxyType::Http),
        Make("x", 0, ProxyType::Http),
        Make("y", 80, ProxyType::None),
        Make("S.", 8443, ProxyType::Https),
        Make("s", 8444, ProxyType::Https),
    };
    // Each record goes to the list of its type; the repeated HTTPS s:8443 is kept once, the
    // Http-typed s:8443 goes to the HTTP list, and the empty-host, port 0 and None records are
    // dropped.
    for (const Korvan::Proxy& p : records) AddProxyToList(http, https, p);
    // "S." names the same server as "s"; another port is another proxy.
    EXPECT_EQ(Describe(https), "s:8443 s:8444");
    EXPECT_EQ(Describe(http), "h:3128 s:8443");

    // Credentials travel with the record, the flags start cleared.
    ProxyList http2, https2;
    // User and password are copied from the record, while SaveCredentials starts false.
    AddProxyToList(http2, https2, Make("c", 1, ProxyType::Http, "u", "p"));
    EXPECT_STREQ(http2.Peek(0).User.CStr(), "u");
    EXPECT_FALSE(http2.Peek(0).SaveCredentials);

    // The 33rd distinct proxy is dropped with the queue-full line.
    ProxyList many, manyHttps;
    // Thirty-three distinct HTTPS proxies fill the HTTPS list to 32, s0 through s31, and the last
    // is rejected.
    for (int i = 0; i < 33; ++i)
        AddProxyToList(many, manyHttps, Make(("s" + std::to_string(i)).c_str(), 8443, ProxyType::Https));
    EXPECT_EQ(manyHttps.Count(), 32u);
    EXPECT_STREQ(manyHttps.Peek(31).Host.CStr(), "s31");
    EXPECT_TRUE(log.Contains("ERROR: Queue is full and can't grow"));
}

TEST_F(ProxyListTest, DetectionTarget)
{
    // The scheme is removed in any letter case while port and path stay; text without a scheme
    // comes back unchanged.
    EXPECT_STREQ(ProxyDetectionTarget("https://portal.example").CStr(), "portal.example");
    EXPECT_STREQ(ProxyDetectionTarget("HTTP://portal.example:8080/x").CStr(), "portal.example:8080/x");
    EXPECT_STREQ(ProxyDetectionTarget("portal.example").CStr(), "portal.example");
}

TEST_F(ProxyListTest, NoProxyOptionLeavesEverythingEmptyAndUnlogged)
{
    ScopedProxyEnvironment proxyEnv;
    proxyEnv.Set("https_proxy", "s:1");
    // With the no-proxy option both lists end empty despite https_proxy, the working proxy is kept
    // and no list is logged.
    AddCommandLineOption("no-proxy", "");
    LogCapture log;
    CandidateEnvironment env;
    env.HttpProxies.Enqueue(Make("old", 1, ProxyType::Http));
    env.WorkingHttpsProxy = Make("w", 443, ProxyType::Https);
    RebuildProxyLists(env, kBackend);
    EXPECT_EQ(env.HttpProxies.Count(), 0u);
    EXPECT_EQ(env.HttpsProxies.Count(), 0u);
    EXPECT_STREQ(env.WorkingHttpsProxy.Host.CStr(), "w");
    EXPECT_FALSE(log.Contains("Updated proxy list"));
}

TEST_F(ProxyListTest, ModeNoneClearsWorkingProxies)
{
    ScopedProxyEnvironment proxyEnv;
    proxyEnv.Set("https_proxy", "s:1");
    LogCapture log;
    CandidateEnvironment env;
    // Mode 1 clears both lists and both working proxies even with https_proxy set, and still logs
    // the list header.
    env.Mode = 1;
    env.HttpsProxies.Enqueue(Make("old", 1, ProxyType::Https));
    env.WorkingHttpsProxy = Make("w", 443, ProxyType::Https);
    env.WorkingHttpProxy = Make("w", 80, ProxyType::Http);
    RebuildProxyLists(env, kBackend);
    EXPECT_EQ(env.HttpProxies.Count(), 0u);
    EXPECT_EQ(env.HttpsProxies.Count(), 0u);
    EXPECT_EQ(env.WorkingHttpsProxy.Host.Length, 0u);
    EXPECT_EQ(env.WorkingHttpProxy.Host.Length, 0u);
    EXPECT_TRUE(log.Contains("Updated proxy list, found the following entries:\n"));
}

TEST_F(ProxyListTest, CustomModeAndWorkingProxies)
{
    LogCapture log;
    CandidateEnvironment env;
    // The complete HTTPS custom proxy is listed and the HTTP one without a host is skipped; the
    // working HTTPS proxy follows as a second custom:8443 entry because it carries a user.
    env.Mode = 3;
    env.CustomHttpsProxy = Make("custom", 8443, ProxyType::Https);
    env.CustomHttpProxy = Make("", 3128, ProxyType::Http);
    env.WorkingHttpsProxy = Make("custom", 8443, ProxyType::Https, "user", "pw");
    env.WorkingHttpProxy = Make("whttp", 3128, ProxyType::Http);
    RebuildProxyLists(env, kBackend);
    EXPECT_EQ(Describe(env.HttpsProxies), "custom:8443 custom:8443(user)");
    EXPECT_EQ(Describe(env.HttpProxies), "whttp:3128");
    // After the rebuild neither working proxy is complete any more.
    EXPECT_FALSE(env.WorkingHttpsProxy.IsComplete());
    EXPECT_FALSE(env.WorkingHttpProxy.IsComplete());
    // The log lists each entry on its own line after a tab, the header first, then HTTP entries
    // before HTTPS ones.
    std::string text = log.Text();
    size_t http = text.find("\twhttp:3128\n");
    size_t https = text.find("\tcustom:8443\n");
    ASSERT_NE(http, std::string::npos);
    ASSERT_NE(https, std::string::npos);
    EXPECT_LT(text.find("Updated proxy list"), http);
    EXPECT_LT(http, https);

    // Both custom proxies complete: each goes to its own list.
    CandidateEnvironment both;
    both.Mode = 3;
    both.CustomHttpsProxy = Make("c", 8443, ProxyType::Https);
    both.CustomHttpProxy = Make("c", 8443, ProxyType::Http);
    RebuildProxyLists(both, kBackend);
    EXPECT_EQ(Describe(both.HttpsProxies), "c:8443");
    EXPECT_EQ(Describe(both.HttpProxies), "c:8443");
}

TEST_F(ProxyListTest, ScriptModeWithoutUrlStillAddsWorkingProxies)
{
    PacServer server;
    ASSERT_TRUE(server.Start());
    CandidateEnvironment env;
    // Mode 4 without a PAC URL asks the server nothing but still lists the working HTTPS proxy.
    env.Mode = 4;
    env.WorkingHttpsProxy = Make("saved", 3128, ProxyType::Https);
    RebuildProxyLists(env, kBackend);
    EXPECT_EQ(Describe(env.HttpsProxies), "saved:3128");
    EXPECT_EQ(env.HttpProxies.Count(), 0u);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ProxyListTest, ScriptModeAsksForTheBackendHost)
{
    ScopedProxyEnvironment proxyEnv;
    PacServer server;
    server.AddScript("proxy.pac", kScript);
    ASSERT_TRUE(server.Start());
    CandidateEnvironment env;
    env.Mode = 4;
    // The PAC URL points at the local server, so the script decides the lists for the backend
    // host.
    env.CustomPacFileURL = server.Url("/files/proxy.pac").c_str();
    env.WorkingHttpsProxy = Make("saved", 3128, ProxyType::Https, "user", "pw");
    RebuildProxyLists(env, kBackend);
    // The script names s1 twice: listed once. The saved working proxy comes
    // again at the end with its credentials.
    EXPECT_EQ(Describe(env.HttpsProxies), "s1:8443 saved:3128 saved:3128(user)");
    // The HTTP list gets h1 from the script's last branch.
    EXPECT_EQ(Describe(env.HttpProxies), "h1:3128");
}

TEST_F(ProxyListTest, SystemModeAndUnknownModes)
{
    // Mode 2 and the unknown modes 0 and 7 all take http_proxy and https_proxy into their lists.
    for (int32_t mode : {2, 0, 7}) {
        ScopedProxyEnvironment proxyEnv;
        proxyEnv.Set("http_proxy", "sys:3128");
        proxyEnv.Set("https_proxy", "sys:3128");
        CandidateEnvironment env;
        env.Mode = mode;
        RebuildProxyLists(env, kBackend);
        EXPECT_EQ(Describe(env.HttpsProxies), "sys:3128") << mode;
        EXPECT_EQ(Describe(env.HttpProxies), "sys:3128") << mode;
    }
}

// Saved credentials go with their proxy server wherever the mode finds it, so that it is
// not tried without them first, and follow the credentials the user's settings give it;
// a working proxy whose entry already tries them is not listed a second time.
TEST_F(ProxyListTest, SavedCredentialsGoWithTheirProxyServer)
{
    // Builds a working proxy with password pw whose credentials are marked for saving.
    auto saved = [](const char* host, uint16_t port, ProxyType type, const char* user) {
        ProxyEx p = Make(host, port, type, user, "pw");
        p.SaveCredentials = true;
        return p;
    };
    struct Case {
        const char* Name;
        int32_t Mode;
        const char* HttpsVariable;
        const char* HttpVariable;
        ProxyEx WorkingHttps, WorkingHttp;
        const char* Https;
        const char* Http;
    };
    // In the fourth case the variable's user and password x come first and the saved user follows;
    // in the fifth the variable repeats the saved user and password, so no saved user follows and
    // the entry counts as saved.
    const Case cases[] = {
        {"custom proxy with saved credentials", 3, "", "", saved("c", 8443, ProxyType::Https, "ann"), {}, "c:8443(ann)",
            ""},
        {"detected proxy takes the credentials in both lists", 2, "sys:3128", "sys:3128",
            saved("sys", 3128, ProxyType::Https, "ann"), {}, "sys:3128(ann)", "sys:3128(ann)"},
        {"each list prefers its own working proxy", 2, "sys:3128", "sys:3128",
            saved("sys", 3128, ProxyType::Https, "ann"), saved("sys", 3128, ProxyType::Http, "bob"), "sys:3128(ann)",
            "sys:3128(bob)"},
        {"the variable's credentials come first, the saved ones follow", 2, "http://env:x@sys:3128", "",
            saved("sys", 3128, ProxyType::Https, "ann"), {}, "sys:3128(env)[then ann]", ""},
        {"the variable gives what is saved", 2, "http://ann:pw@sys:3128", "",
            saved("sys", 3128, ProxyType::Https, "ann"), {}, "sys:3128(ann)", ""},
        {"host names match in any case and with a trailing dot", 2, "proxy.corp:3128", "http://proxy.corp.:3128",
            saved("Proxy.Corp", 3128, ProxyType::Https, "ann"), saved("PROXY.CORP.", 3128, ProxyType::Http, "bob"),
            "proxy.corp:3128(ann)", "proxy.corp.:3128(bob)"},
        {"an IPv6 literal with or without brackets", 2, "http://[::1]:3128", "",
            saved("::1", 3128, ProxyType::Https, "ann"), {}, "[::1]:3128(ann)", ""},
        {"another port is another proxy", 2, "sys:3129", "", saved("sys", 3128, ProxyType::Https, "ann"), {},
            "sys:3129 sys:3128(ann)", ""},
        {"another scheme is another proxy", 2, "socks5h://sys:3128", "", saved("sys", 3128, ProxyType::Https, "ann"),
            {}, "socks5h://sys:3128 sys:3128(ann)", ""},
        {"credentials not saved stay with the working entry", 2, "sys:3128", "",
            Make("sys", 3128, ProxyType::Https, "ann", "pw"), {}, "sys:3128 sys:3128(ann)", ""},
    };
    // SCOPED_TRACE adds the case name to any failure, and each case gets fresh variables and a
    // fresh environment.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScopedProxyEnvironment proxyEnv;
        if (*c.HttpsVariable) proxyEnv.Set("https_proxy", c.HttpsVariable);
        if (*c.HttpVariable) proxyEnv.Set("http_proxy", c.HttpVariable);
        CandidateEnvironment env;
        env.Mode = c.Mode;
        // Every case sets a custom HTTPS proxy; only the mode 3 case lists it, merged with the
        // saved credentials of the matching working proxy.
        env.CustomHttpsProxy = Make("c", 8443, ProxyType::Https);
        env.WorkingHttpsProxy = c.WorkingHttps;
        env.WorkingHttpProxy = c.WorkingHttp;
        RebuildProxyLists(env, kBackend);
        EXPECT_EQ(Describe(env.HttpsProxies), c.Https);
        EXPECT_EQ(Describe(env.HttpProxies), c.Http);
        ASSERT_GT(env.HttpsProxies.Count(), 0u);
        // Credentials that are saved stay marked so; the variable's are used, never saved.
        ProxyEx& first = env.HttpsProxies.Peek(0);
        // A saved user on the first entry shows that its current user came from the variable.
        bool fromVariable = first.SavedUser.Length != 0;
        // SaveCredentials stays set only when the entry has a user not taken from the variable and
        // the working proxy had the flag; the unsaved case expects false.
        EXPECT_EQ(first.SaveCredentials, first.User.Length != 0 && !fromVariable && c.WorkingHttps.SaveCredentials);
        // The password is empty without a user, x when taken from the variable, otherwise pw from
        // the working proxy.
        EXPECT_STREQ(first.Password.CStr(), first.User.Length == 0 ? "" : fromVariable ? "x" : "pw");
        if (fromVariable) {
            EXPECT_STREQ(first.SavedPassword.CStr(), "pw");
        }
    }
}
