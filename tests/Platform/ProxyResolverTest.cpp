#include "Platform/ProxyResolver.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "Platform/Curl.h"
#include "Support/PacServer.h"
#include "Support/Peers.h"
#include "Support/ProxyEnvironment.h"
#include "Support/ScratchRoot.h"
#include "Support/SilentNameServer.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

using namespace Platform;

namespace {

const char kScript[] = "function FindProxyForURL(url, host) {\n"
                       "  if (url.substring(0, 6) == 'https:') return 'PROXY secure.example:8443; DIRECT';\n"
                       "  return 'PROXY plain.example:3128; SOCKS s:1; DIRECT';\n"
                       "}\n";

std::unique_ptr<ProxySession> OpenSession(ProxyResolverLimits limits = {})
{
    int error = -1;
    auto session = ProxySession::Open(error, std::move(limits));
    EXPECT_EQ(error, 0);
    return session;
}

// A session whose discovery walks domain's suffixes to server's port.
std::unique_ptr<ProxySession> OpenWpadSession(const PacServer& server, const std::string& domain)
{
    ProxyResolverLimits limits;
    limits.WpadDomains = {domain};
    limits.WpadPort = server.Port();
    return OpenSession(std::move(limits));
}

// kScript's answers for an http and an https page, found through scriptUrl (empty: discovery).
void ExpectAnswers(ProxySession& session, const std::string& scriptUrl)
{
    for (auto [url, proxy] : {std::pair {"http://portal.example/x", "plain.example:3128;socks4://s:1"},
             std::pair {"https://portal.example/x", "secure.example:8443"}}) {
        ProxyAnswer answer;
        EXPECT_EQ(session.GetProxyForUrl(url, scriptUrl, answer), 0) << url;
        EXPECT_EQ(answer.Proxy, proxy) << url;
    }
}

// The proxies as "serves=scheme://user:password@host:port;...", without the default scheme http
// and without credentials that are not there.
std::string Describe(const std::vector<FixedProxy>& proxies)
{
    std::string text;
    for (const FixedProxy& p : proxies) {
        if (!text.empty()) text += ';';
        text += p.Serves + "=";
        if (p.Scheme != "http") text += p.Scheme + "://";
        if (!p.User.empty() || !p.Password.empty()) text += p.User + ":" + p.Password + "@";
        text += p.Host + ":" + std::to_string(p.Port);
    }
    return text;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

bool HasGsettings()
{
    return access("/usr/bin/gsettings", X_OK) == 0 &&
        access("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml", R_OK) == 0;
}

}  // namespace

TEST(ProxyResolverTest, EnvironmentVariables)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        bool set;
        const char* proxies;
        const char* bypass;
        const char* unusable = "";
    } cases[] = {
        {{}, false, "", ""},
        {{{"no_proxy", "localhost"}}, false, "", ""},
        {{{"http_proxy", ""}, {"HTTPS_PROXY", ""}}, false, "", ""},
        {{{"http_proxy", "http://proxy.example:3128/"}}, true, "http=proxy.example:3128", ""},
        {{{"HTTP_PROXY", "proxy.example:3128"}, {"HTTPS_PROXY", "Secure.example:8443"}}, true,
            "http=proxy.example:3128;https=secure.example:8443", ""},
        {{{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}}, true, "http=lower:1", ""},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "upper:2"}}, true, "http=upper:2", ""},
        {{{"all_proxy", "all.example:8080"}, {"https_proxy", "s:443"}}, true, "http=all.example:8080;https=s:443", ""},
        {{{"http_proxy", "HTTP://p.example"}}, true, "http=p.example:80", ""},
        // Credentials are percent-decoded; IPv6 literals keep their brackets, with or without a scheme.
        {{{"http_proxy", "http://user:p%40ss@127.0.0.1:3128"}, {"https_proxy", "http://[::1]:3128"}}, true,
            "http=user:p@ss@127.0.0.1:3128;https=[::1]:3128", ""},
        {{{"https_proxy", "u%3Ax:%25%20@[::1]"}}, true, "https=u:x:% @[::1]:80", ""},
        {{{"all_proxy", "http://[FE80::1%25lo]:8080"}}, true, "http=[fe80::1%25lo]:8080;https=[fe80::1%25lo]:8080", ""},
        // Every scheme of libcurl's passes through, with its own port when the variable names none.
        {{{"http_proxy", "socks5h://s.example"}, {"https_proxy", "https://t.example"}}, true,
            "http=socks5h://s.example:1080;https=https://t.example:443", ""},
        {{{"http_proxy", "SOCKS://a:1"}, {"https_proxy", "socks5://me:pw@b:2"}}, true,
            "http=socks4://a:1;https=socks5://me:pw@b:2", ""},
        {{{"http_proxy", "socks4a://c:3"}, {"https_proxy", "socks4://d:4"}}, true,
            "http=socks4a://c:3;https=socks4://d:4", ""},
        // A variable that names no usable proxy says why, once even when it stands in for both.
        {{{"http_proxy", "ftp://p.example:21"}, {"https_proxy", "s:443"}}, true, "https=s:443", "",
            "http_proxy names a proxy scheme that libcurl does not speak: ftp"},
        {{{"http_proxy", "p.example:0"}, {"HTTPS_PROXY", "p.example:70000"}}, true, "", "",
            "http_proxy names no port a proxy can have: 0\n"
            "HTTPS_PROXY is not a proxy URL: Port number was not a decimal number between 0 and 65535"},
        {{{"all_proxy", "http://bad host:1"}}, true, "", "", "all_proxy is not a proxy URL: Bad hostname"},
        {{{"https_proxy", "http://u:%0A@p:1"}}, true, "", "",
            "https_proxy holds credentials that cannot be decoded: URL decode error, most likely because of rubbish "
            "in the input"},
        // no_proxy is kept as libcurl gets it.
        {{{"http_proxy", "p.example:3128"}, {"no_proxy", "localhost, .example.org ,10.0.0.1"}}, true,
            "http=p.example:3128", "localhost, .example.org ,10.0.0.1"},
        {{{"http_proxy", "p.example:3128"}, {"NO_PROXY", "other.test,*"}}, true, "http=p.example:3128", "other.test,*"},
        {{{"http_proxy", "p.example:3128"}, {"https_proxy", "ftp://x"}, {"NO_PROXY", "*"}}, true, "", "*"},
    };
    for (const Case& c : cases) {
        ScopedProxyEnvironment env;
        std::string label;
        for (auto& [name, value] : c.vars) {
            env.Set(name, value);
            label += std::string(name) + "=" + value + " ";
        }
        UserProxySettings settings;
        EXPECT_EQ(ProxySettingsFromEnvironment(settings), c.set) << label;
        if (!c.set) continue;
        EXPECT_EQ(Describe(settings.Proxies), c.proxies) << label;
        EXPECT_EQ(Joined(settings.Unusable), c.unusable) << label;
        EXPECT_EQ(settings.Bypass, c.bypass) << label;
        EXPECT_EQ(settings.BypassReading, BypassRules::NoProxy) << label;
        EXPECT_FALSE(settings.AutoDetect) << label;
        EXPECT_EQ(settings.AutoConfigUrl, "") << label;
    }
}

TEST(ProxyResolverTest, GsettingsOutput)
{
    struct Case {
        const char* output;
        const char* proxies;
        const char* bypass;
        bool autoDetect;
        const char* autoConfigUrl;
        const char* unusable = "";
    } cases[] = {
        {"org.gnome.system.proxy autoconfig-url 'http://pac.example/x.pac'\n"
         "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
         "org.gnome.system.proxy mode 'manual'\n"
         "org.gnome.system.proxy.http authentication-user 'me'\n"
         "org.gnome.system.proxy.http host 'Proxy.example'\n"
         "org.gnome.system.proxy.http port 3128\n"
         "org.gnome.system.proxy.https host 'secure.example'\n"
         "org.gnome.system.proxy.https port 0\n"
         "org.gnome.system.proxy.socks host 'socks.example'\n"
         "org.gnome.system.proxy.socks port 1080\n",
            "http=proxy.example:3128;https=secure.example:80", "localhost;127.0.0.0/8;::1", false, ""},
        // An IPv6 literal, the credentials GNOME uses, and the SOCKS proxy for what has no proxy.
        {"org.gnome.system.proxy mode 'manual'\n"
         "org.gnome.system.proxy.http authentication-password 'p@ss'\n"
         "org.gnome.system.proxy.http authentication-user 'me'\n"
         "org.gnome.system.proxy.http host '::1'\n"
         "org.gnome.system.proxy.http port 3128\n"
         "org.gnome.system.proxy.http use-authentication true\n"
         "org.gnome.system.proxy.https host ''\n"
         "org.gnome.system.proxy.socks host 'socks.example'\n"
         "org.gnome.system.proxy.socks port 0\n",
            "http=me:p@ss@[::1]:3128;https=socks5h://socks.example:1080", "", false, ""},
        {"org.gnome.system.proxy mode 'manual'\n"
         "org.gnome.system.proxy.http host 'a b'\n"
         "org.gnome.system.proxy.https host '[::2]'\n"
         "org.gnome.system.proxy.https port 8443\n",
            "https=[::2]:8443", "", false, "", "GNOME's http proxy is not a host name or address: a b"},
        {"org.gnome.system.proxy mode 'auto'\n"
         "org.gnome.system.proxy autoconfig-url 'http://pac.example/it\\'s.pac'\n",
            "", "", false, "http://pac.example/it's.pac"},
        {"org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url ''\n", "", "", true, ""},
        {"org.gnome.system.proxy mode 'none'\norg.gnome.system.proxy.http host 'p'\n"
         "org.gnome.system.proxy.http port 1\n",
            "", "", false, ""},
    };
    // One settings record through all rows: nothing of a row stays for the next.
    UserProxySettings settings;
    for (const Case& c : cases) {
        ProxySettingsFromGsettings(c.output, settings);
        EXPECT_EQ(Describe(settings.Proxies), c.proxies) << c.output;
        EXPECT_EQ(Joined(settings.Unusable), c.unusable) << c.output;
        EXPECT_EQ(settings.Bypass, c.bypass) << c.output;
        EXPECT_EQ(settings.BypassReading, BypassRules::IgnoreHosts) << c.output;
        EXPECT_EQ(settings.AutoDetect, c.autoDetect) << c.output;
        EXPECT_EQ(settings.AutoConfigUrl, c.autoConfigUrl) << c.output;
    }
}

TEST(ProxyResolverTest, UserSettingsFromGnomeAndVariables)
{
    if (!HasGsettings()) GTEST_SKIP() << "gsettings or its proxy schema is not installed";
    struct Case {
        const char* name;
        const char* gnome;     // null: the desktop's settings stay as the row before left them
        const char* variable;  // https_proxy; null: not set
        const char* proxies;
        const char* autoConfigUrl;
    } cases[] = {
        {"no settings at all", nullptr, nullptr, "", ""},
        {"manual", "[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='gnome.example'\nport=8443\n", nullptr,
            "https=gnome.example:8443", ""},
        {"a script", "[system/proxy]\nmode='auto'\nautoconfig-url='http://127.0.0.1:1/p.pac'\n", nullptr, "",
            "http://127.0.0.1:1/p.pac"},
        {"the variables win over the desktop's settings", nullptr, "var.example:3128", "https=var.example:3128", ""},
    };
    ScopedProxyEnvironment env;
    UserProxySettings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.gnome) env.SetGnome(c.gnome);
        if (c.variable) env.Set("https_proxy", c.variable);
        ASSERT_EQ(GetUserProxySettings(settings), 0);
        EXPECT_EQ(Describe(settings.Proxies), c.proxies);
        EXPECT_EQ(settings.AutoConfigUrl, c.autoConfigUrl);
        EXPECT_FALSE(settings.AutoDetect);
    }
}

// The desktop's settings back end (dconf) watches them through the session bus: without one,
// gsettings sometimes started a bus on the X display (dbus-launch and its daemon) that outlived
// the launcher. The settings are read all the same, and no bus is started.
TEST(ProxyResolverTest, DesktopSettingsWithoutASessionBusStartNoBus)
{
    if (access("/usr/bin/gsettings", X_OK) != 0 || access("/usr/bin/dbus-launch", X_OK) != 0)
        GTEST_SKIP() << "no gsettings or dbus-launch";
    TestXServer x;
    if (!x.StartOwn()) GTEST_SKIP() << "no Xvfb";
    TestPeers::TempFolder home;
    std::string mark = "PELLANT_TEST_RUN=" + home.Path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    auto change = [&](const char* name, const char* value) {
        const char* old = getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? setenv(name, value, 1) : unsetenv(name);
    };
    change("DISPLAY", x.Display().c_str());
    change("HOME", home.Path().c_str());
    change("PELLANT_TEST_RUN", home.Path().c_str());
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND", "XDG_CONFIG_HOME"})
        change(name, nullptr);
    // A bus, when one starts, starts in some runs only.
    for (int run = 0; run < 20; ++run) {
        UserProxySettings settings;
        EXPECT_EQ(GetUserProxySettings(settings), 0);
    }
    for (auto entry = saved.rbegin(); entry != saved.rend(); ++entry)
        entry->second ? setenv(entry->first.c_str(), entry->second->c_str(), 1) : unsetenv(entry->first.c_str());
    std::vector<pid_t> started;
    bool none = TestWait::Until([&] {
        started.clear();
        for (pid_t id : TestPeers::ProcessesWithVariable(mark))
            if (id != getpid()) started.push_back(id);
        return started.empty();
    });
    EXPECT_TRUE(none) << started.size() << " processes of gsettings left, the first " << started.front();
    for (pid_t id : started) kill(id, SIGKILL);
}

// GNOME's ignore-hosts, which GNOME reads by rules of its own.
TEST(ProxyResolverTest, IgnoreHostsCoverHostsDomainsAndRanges)
{
    const struct {
        const char* Bypass;
        const char* Address;
        bool Covered;
    } cases[] = {
        {"localhost;127.0.0.1", "127.0.0.1:8443", true},
        {"localhost;127.0.0.1", "https://127.0.0.1:8443/path", true},
        {"localhost;127.0.0.1", "127.0.0.2", false},
        {"*", "portal.example", true},
        {"", "portal.example", false},
        {"example.org", "Portal.Example.ORG", true},
        {"example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {".example.org", "example.org", true},
        {"*.example.org", "a.b.example.org:443", true},
        {"corp.example", "portal.example", false},
        {"127.0.0.0/8", "127.9.8.7:1", true},
        {"10.0.0.0/9", "10.128.0.1", false},
        {"10.0.0.0/9", "10.127.0.1", true},
        {"10.0.0.0/40", "10.0.0.1", false},
        {"::1", "[::1]:443", true},
        {"[fd00::]/8", "https://[fd12::1]/x", true},
        {"fd00::/8", "[fe80::1]", false},
        {"portal.example.", "portal.example.:80", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IgnoreHostsCover(c.Bypass, c.Address), c.Covered) << c.Bypass << " / " << c.Address;
}

namespace {

// Whether libcurl itself took the host for one that no_proxy covers: a request through the
// scripted peer as the proxy, which echoes the request line. A proxied request names the whole
// URL there; a direct one reaches the peer by name (resolved to it) or fails to connect where
// an address names no listener.
bool CurlGoesDirect(const TestPeers::Peer& proxy, const std::string& noProxy, const std::string& host)
{
    CurlHandle curl(curl_easy_init());
    CURL* h = curl.get();
    std::string port = std::to_string(proxy.Port);
    std::string url = "http://" + host + ":" + port + "/echo";
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, ("http://127.0.0.1:" + port).c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_slist* resolve = nullptr;
    if (host.front() != '[') resolve = curl_slist_append(resolve, (host + ":" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
            static_cast<std::string*>(target)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(h);
    curl_slist_free_all(resolve);
    if (code == CURLE_OK && body.rfind("GET http://", 0) == 0) return false;
    EXPECT_TRUE((code == CURLE_OK && body.rfind("GET /echo ", 0) == 0) || code == CURLE_COULDNT_CONNECT)
        << curl_easy_strerror(code) << ": " << body;
    return true;
}

}  // namespace

// no_proxy as libcurl 7.88 reads it, each row asked of the matcher and of libcurl itself.
TEST(ProxyResolverTest, NoProxyReadsAsLibcurlReadsIt)
{
    TestPeers::TempFolder dir;
    TestPeers::Peer proxy;
    ASSERT_TRUE(TestPeers::StartHttpPeer(proxy, dir.Sub("peer"), {}));
    const struct {
        const char* NoProxy;
        const char* Host;
        bool Direct;
    } cases[] = {
        // "*" means every host only as the whole value.
        {"*", "portal.example", true},
        {"other.test,*", "portal.example", false},
        {"*,other.test", "portal.example", false},
        {" *", "portal.example", false},
        {"", "portal.example", false},
        // Commas and blanks separate entries; a ';' is part of one.
        {"other.test;portal.example", "portal.example", false},
        {"other.test; portal.example", "portal.example", true},
        {"other.test portal.example", "portal.example", true},
        {"other.test\tportal.example", "portal.example", true},
        {" other.test , ,portal.example ", "portal.example", true},
        // A name covers itself and its subdomains, with or without a leading dot.
        {"portal.example", "www.portal.example", true},
        {".portal.example", "www.portal.example", true},
        {".portal.example", "portal.example", true},
        {"example", "portal.example", true},
        {"portal.example", "badportal.example", false},
        {"www.portal.example", "portal.example", false},
        {"*.portal.example", "www.portal.example", false},
        {"..portal.example", "portal.example", false},
        {"PORTAL.Example", "Portal.EXAMPLE", true},
        // One trailing dot on either side is left out.
        {"portal.example.", "portal.example", true},
        {"portal.example", "portal.example.", true},
        {"portal.example..", "portal.example", false},
        // IPv4 addresses and ranges; the bits as atoi reads them, 0 for the whole address.
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.2/30", "127.0.0.1", true},
        {"127.0.0.2/31", "127.0.0.1", false},
        {"127.0.0.0/0", "127.0.0.1", false},
        {"127.0.0.1/0", "127.0.0.1", true},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"127.0.0.0/8x", "127.0.0.1", true},
        {"127.0.0.1.", "127.0.0.1", false},
        {"[127.0.0.1]", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
        {"127.0.0.0/8", "127.1.2.3", true},
        // An IPv6 address is compared as text, in libcurl's short form and without brackets.
        {"::1", "[::1]", true},
        {"::1", "[0:0::1]", true},
        {"[::1]", "[::1]", false},
        {"0:0::1", "[::1]", false},
        {"::1/128", "[::1]", false},
        {"::/0", "[::1]", false},
        {"other.test,::1", "[::1]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("no_proxy \"") + c.NoProxy + "\", host " + c.Host);
        std::string address = std::string("http://") + c.Host + ":" + std::to_string(proxy.Port) + "/echo";
        EXPECT_EQ(NoProxyCovers(c.NoProxy, address), c.Direct) << "matcher";
        EXPECT_EQ(CurlGoesDirect(proxy, c.NoProxy, c.Host), c.Direct) << "libcurl";
    }
}

// The settings' list is read by the rules of where it came from.
TEST(ProxyResolverTest, BypassFollowsTheRulesOfItsSource)
{
    UserProxySettings settings;
    settings.Bypass = "*.corp.example;other.test";
    settings.BypassReading = BypassRules::IgnoreHosts;
    EXPECT_TRUE(BypassCovers(settings, "portal.corp.example"));
    settings.BypassReading = BypassRules::NoProxy;
    EXPECT_FALSE(BypassCovers(settings, "portal.corp.example"));
    EXPECT_FALSE(BypassCovers(settings, "other.test"));
}

TEST(ProxyResolverTest, WpadScriptUrls)
{
    EXPECT_EQ(WpadScriptUrls({"dept.corp.example.com"}, 80),
        (std::vector<std::string> {"http://wpad.dept.corp.example.com/wpad.dat",
            "http://wpad.corp.example.com/wpad.dat", "http://wpad.example.com/wpad.dat"}));
    EXPECT_EQ(WpadScriptUrls({"corp.example", "example", "corp.example", "other.example"}, 8080),
        (std::vector<std::string> {
            "http://wpad.corp.example:8080/wpad.dat", "http://wpad.other.example:8080/wpad.dat"}));
    EXPECT_TRUE(WpadScriptUrls({}, 80).empty());
}

TEST(ProxyResolverTest, ScriptByUrlIsFetchedOnceAndEvaluatedPerUrl)
{
    ScopedProxyEnvironment env;
    // A proxy variable must not route the script's own fetch.
    env.Set("http_proxy", "127.0.0.1:1");
    PacServer server;
    server.AddScript("proxy.pac", kScript);
    ASSERT_TRUE(server.Start());
    auto session = OpenSession();
    ASSERT_TRUE(session);

    ExpectAnswers(*session, server.Url("/files/proxy.pac"));

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "127.0.0.1:" + std::to_string(server.Port()) + " /files/proxy.pac -");
}

TEST(ProxyResolverTest, FetchFailures)
{
    PacServer server;
    server.AddScript("broken.pac", "function FindProxyForURL(url, host) {");
    ASSERT_TRUE(server.Start());
    ProxyResolverLimits limits;
    limits.FetchTimeout = std::chrono::seconds(30);  // not what this test checks: room for a loaded machine
    limits.MaxScriptBytes = 4096;
    auto session = OpenSession(limits);
    ASSERT_TRUE(session);

    struct Case {
        std::string url;
        int code;
    } cases[] = {
        {server.Url("/files/missing.pac"), ENOENT},
        {server.Url("/status/500"), ENOENT},
        {server.Url("/big?bytes=5000"), EFBIG},
        {server.Url("/files/broken.pac"), ENOEXEC},
        // Redirects never reach local files.
        {server.Url("/redirect?to=file:///etc/hostname"), EPROTONOSUPPORT},
        {"ftp://127.0.0.1:1/x.pac", EPROTONOSUPPORT},
        {"http://127.0.0.1:1/x.pac", ECONNREFUSED},
    };
    for (const Case& c : cases) {
        ProxyAnswer answer;
        EXPECT_EQ(session->GetProxyForUrl("http://portal.example/", c.url, answer), c.code) << c.url;
        EXPECT_EQ(answer.Proxy, "") << c.url;
    }
}

TEST(ProxyResolverTest, ServerThatNeverAnswersTimesOut)
{
    PacServer server;
    ASSERT_TRUE(server.Start());
    ProxyResolverLimits limits;
    limits.FetchTimeout = std::chrono::milliseconds(500);
    auto session = OpenSession(limits);
    ASSERT_TRUE(session);
    ProxyAnswer answer;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session->GetProxyForUrl("http://portal.example/", server.Url("/stall"), answer), ETIMEDOUT);
    // The server stalls for minutes; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ProxyResolverTest, LocalScriptFile)
{
    char path[] = "/tmp/pacfile-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kScript, sizeof kScript - 1), static_cast<ssize_t>(sizeof kScript - 1));
    close(fd);
    auto session = OpenSession();
    ProxyAnswer answer;
    EXPECT_EQ(session->GetProxyForUrl("https://portal.example/", std::string("file://") + path, answer), 0);
    EXPECT_EQ(answer.Proxy, "secure.example:8443");
    unlink(path);
}

// *.localhost names reach 127.0.0.1 without any DNS query, which lets the
// discovery walk a domain's suffixes on loopback alone.
TEST(ProxyResolverTest, WpadDiscoveryTakesTheFirstHostThatServesAScript)
{
    PacServer server;
    server.AddScript("wpad.dat", kScript);
    ASSERT_TRUE(server.Start("wpad.corp.localhost"));
    auto session = OpenWpadSession(server, "dept.corp.localhost");
    ASSERT_TRUE(session);
    ExpectAnswers(*session, "");

    std::string port = std::to_string(server.Port());
    EXPECT_EQ(server.Requests(),
        (std::vector<std::string> {
            "wpad.dept.corp.localhost:" + port + " /wpad.dat -", "wpad.corp.localhost:" + port + " /wpad.dat -"}));
}

TEST(ProxyResolverTest, WpadDiscoveryWithoutScript)
{
    PacServer server;
    ASSERT_TRUE(server.Start("nothing.localhost"));
    auto session = OpenWpadSession(server, "corp.localhost");
    ASSERT_TRUE(session);
    ProxyAnswer answer;
    EXPECT_EQ(session->GetProxyForUrl("http://portal.example/", "", answer), ENXIO);
    // The failed discovery is remembered for the session.
    EXPECT_EQ(session->GetProxyForUrl("https://portal.example/", "", answer), ENXIO);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// The machine's own domain comes from its name's canonical form: a name server that has gone
// silent holds that lookup no longer than the connect limit, not the resolver's 30 s.
TEST(ProxyResolverTest, WpadDiscoveryWithASilentNameServerEndsAtTheConnectLimit)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a name server on port 53 and a host name of its own";
    TestPeers::TempFolder dir;
    TestPeers::SilentNameServer dns;
    if (std::string why = dns.Start(dir.Path(), "timeout:10 attempts:3"); !why.empty()) GTEST_SKIP() << why;
    // A host name that /etc/hosts does not know, in a namespace of this thread's own.
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << strerror(errno);
    const char name[] = "pellant-unknown-host";
    ASSERT_EQ(sethostname(name, sizeof name - 1), 0) << strerror(errno);
    ProxyResolverLimits limits;
    limits.ConnectTimeout = std::chrono::milliseconds(1000);
    auto session = OpenSession(std::move(limits));
    ASSERT_TRUE(session);
    auto started = std::chrono::steady_clock::now();
    ProxyAnswer answer;
    EXPECT_EQ(session->GetProxyForUrl("http://portal.example/", "", answer), ENXIO);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST(ProxyResolverTest, NoDesktopSettingsMeansNoProxy)
{
    ScopedProxyEnvironment env;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    UserProxySettings settings;
    settings.Proxies.push_back({"http", "http", "stale", 1, "", ""});
    EXPECT_EQ(GetUserProxySettings(settings), 0);
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(settings.Proxies.empty());
    EXPECT_EQ(settings.AutoConfigUrl, "");
    EXPECT_FALSE(settings.AutoDetect);
}

// Root with a user's home gets a folder of its own for the desktop query's cache, made only where
// nobody else may change anything: never in the user's TMPDIR, in a sticky /tmp, and where /tmp
// is open to every user nowhere at all: then gsettings does not run and the settings say why.
TEST(ProxyResolverTest, CacheOfTheDesktopQueryOnlyWhereNoOtherUserCanChangeIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, folders of another user and a private /tmp";
    for (mode_t tmpMode : {01777, 0777}) {
        SCOPED_TRACE(tmpMode == 01777 ? "sticky /tmp" : "/tmp open to everyone");
        TestPeers::TempFolder dir;
        std::string tmp = dir.Sub("tmp");
        std::string report = TestPeers::RunInChild([&] {
            auto made = [&](const std::string& name, mode_t mode) {
                std::string folder = tmp + "/" + name;
                return mkdir(folder.c_str(), mode) == 0 && chmod(folder.c_str(), mode) == 0 &&
                    chown(folder.c_str(), 65534, 65534) == 0;
            };
            if (chmod(tmp.c_str(), tmpMode) != 0 || !made("user-home", 0755) || !made("user-tmp", 0700) ||
                !TestPeers::WriteFile(tmp + "/gsettings", "#!/bin/sh\n/usr/bin/env > /tmp/record\nexit 1\n") ||
                chmod((tmp + "/gsettings").c_str(), 0755) != 0)
                return std::string("setting up failed: ") + strerror(errno);
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
                return std::string("skip: no private /tmp: ") + strerror(errno);
            for (const char* name : ScopedProxyEnvironment::kNames) unsetenv(name);
            unsetenv("XDG_RUNTIME_DIR");
            setenv("HOME", "/tmp/user-home", 1);
            setenv("TMPDIR", "/tmp/user-tmp", 1);
            setenv("PATH", "/tmp", 1);
            UserProxySettings settings;
            std::string failures;
            if (int code = GetUserProxySettings(settings); code != 0) failures += "code " + std::to_string(code) + "\n";
            std::string record = TestPeers::ReadFile("/tmp/record");
            if (tmpMode == 01777) {
                if (record.find("\nXDG_RUNTIME_DIR=/tmp/pellant-") == std::string::npos)
                    failures += "gsettings ran with:\n" + record + "\n";
                if (!settings.Skipped.empty()) failures += "skipped: " + settings.Skipped + "\n";
            } else {
                if (!record.empty()) failures += "gsettings ran with:\n" + record + "\n";
                if (settings.Skipped.rfind("no folder for the cache of gsettings is safe from other users (", 0) != 0 ||
                    settings.Skipped.find("/tmp/user-tmp") == std::string::npos)
                    failures += "skipped: " + settings.Skipped + "\n";
            }
            for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
                if (entry.path().filename().string().rfind("pellant-", 0) == 0)
                    failures += entry.path().string() + " is left\n";
            if (!std::filesystem::is_empty("/tmp/user-tmp")) failures += "something was made in the user's TMPDIR\n";
            return failures;
        });
        if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
        EXPECT_EQ(report, "");
    }
}
