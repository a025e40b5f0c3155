#include "Base/Proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Base/Log.h"
#include "Platform/ProxyResolver.h"
#include "Support/LogCapture.h"
#include "Support/PacServer.h"
#include "Support/ProxyEnvironment.h"

namespace {

std::string Describe(const Array<Korvan::Proxy>& list)
{
    std::string text;
    for (const Korvan::Proxy& p : list) {
        if (!text.empty()) text += ' ';
        text +=
            std::string(p.Host.CStr()) + ":" + std::to_string(p.Port) + "/" + std::to_string(static_cast<int>(p.Type));
    }
    return text;
}

uint32_t Parse(const char16_t* text, ProxyType type, Array<Korvan::Proxy>& list)
{
    std::u16string copy(text);
    return ParseProxyList(copy.data(), type, list);
}

const char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host != 'portal.example') return 'DIRECT';\n"
    "  if (url == 'https://portal.example/path') return 'PROXY Secure.example:8443; PROXY both.example:3128';\n"
    "  if (url == 'http://portal.example/path') return 'PROXY plain.example:3128; PROXY both.example:3128';\n"
    "  return 'PROXY wrong-url.example:1';\n"
    "}\n";

// Each test has a proxy environment of its own and a PAC server for the scripts it serves.
class ProxyTest : public testing::Test {
protected:
    // Serves script as /files/<name> and returns its URL; empty when the server does not start.
    std::string Serve(const std::string& name, const std::string& script)
    {
        Server.AddScript(name, script);
        if (Server.Port() == 0 && !Server.Start()) return "";
        return Server.Url("/files/" + name);
    }

    ScopedProxyEnvironment Env;
    PacServer Server;
};

}  // namespace

TEST_F(ProxyTest, RecordBasics)
{
    Korvan::Proxy p;
    EXPECT_EQ(p.Port, 80);
    EXPECT_EQ(p.Type, ProxyType::None);
    EXPECT_EQ(p.Host.Length, 0u);

    p.Host = "proxy.example";
    p.User = "user";
    p.Password = "secret";
    p.Port = 3128;
    p.Type = ProxyType::Https;
    Korvan::Proxy copy(p);
    EXPECT_STREQ(copy.Host.CStr(), "proxy.example");
    EXPECT_STREQ(copy.User.CStr(), "user");
    EXPECT_STREQ(copy.Password.CStr(), "secret");
    EXPECT_TRUE(copy == p);

    // Credentials do not count; host, port and type do, the host byte for byte.
    copy.User = "other";
    EXPECT_TRUE(copy == p);
    copy.Host = "Proxy.example";
    EXPECT_FALSE(copy == p);
    copy.Host = "proxy.example";
    copy.Type = ProxyType::Http;
    EXPECT_TRUE(copy != p);

    uint32_t capacity = p.Host.Capacity;
    p.Clear();
    EXPECT_EQ(p.Host.Length, 0u);
    EXPECT_EQ(p.User.Length, 0u);
    EXPECT_EQ(p.Password.Length, 0u);
    EXPECT_EQ(p.Host.Capacity, capacity);
    EXPECT_EQ(p.Port, 80);
    EXPECT_EQ(p.Type, ProxyType::None);
}

TEST_F(ProxyTest, ParseProxyList)
{
    struct Case {
        const char16_t* text;
        ProxyType type;
        uint32_t added;
        const char* records;
    } cases[] = {
        {u"proxy1:8080;proxy2:3128", ProxyType::Https, 2, "proxy1:8080/2 proxy2:3128/2"},
        {u"http=Proxy1:8080;https=proxy1:8443", ProxyType::Https, 2, "proxy1:8080/1 proxy1:8443/2"},
        {u"HTTP=Proxy1:8080;HTTPS=proxy1:8443", ProxyType::None, 2, "proxy1:8080/1 proxy1:8443/2"},
        {u"ftp=proxy1:21", ProxyType::Http, 0, ""},
        {u"socks=s:1080;http=h:81", ProxyType::Http, 1, "h:81/1"},
        {u"proxy1", ProxyType::Http, 1, "proxy1:80/1"},
        {u"proxy1:8080,proxy1:8080", ProxyType::Http, 1, "proxy1:8080/1"},
        {u"http=p:8080;https=p:8080", ProxyType::Http, 2, "p:8080/1 p:8080/2"},
        {u"10.0.0.1:8080", ProxyType::Http, 1, "10.0.0.1:8080/1"},
        {u"x:1;10.0.0.1;y", ProxyType::Http, 2, "x:10/1 y:80/1"},
        {u"p:65536", ProxyType::Http, 2, "p:80/1 65536:80/1"},
        {u"a:80 b:81", ProxyType::Http, 2, "a:80/1 80 b:81/1"},
        {u"8080;proxy1", ProxyType::Http, 1, "proxy1:8080/1"},
        {u"  Proxy1.EXAMPLE  : 3128", ProxyType::Http, 1, "proxy1.example:3128/1"},
        {u"p:-1", ProxyType::Http, 1, "p:65535/1"},
        {u"p:99999999999", ProxyType::Http, 1, "p:65535/1"},
        {u"p:0", ProxyType::Http, 2, "p:80/1 0:80/1"},
        {u"=p:81", ProxyType::Http, 1, "=p:81/1"},
        {u"", ProxyType::Http, 0, ""},
        {u";;,", ProxyType::Http, 0, ""},
        {u"p:81", ProxyType::None, 0, ""},
        // IPv6 literals keep their colons, and a proxy scheme of libcurl's stays with its host.
        {u"[::1]:3128;https=[2001:DB8::1]", ProxyType::Http, 2, "[::1]:3128/1 [2001:db8::1]:80/2"},
        {u"https=SOCKS5H://s.example:1080;HTTP://h:81,https://[::1]:8443", ProxyType::Http, 3,
            "socks5h://s.example:1080/2 h:81/1 https://[::1]:8443/1"},
        {u"ftp://p:21;[::1;x]:1;[a]b:2", ProxyType::Http, 0, ""},
    };
    for (const Case& c : cases) {
        Array<Korvan::Proxy> list(8);
        EXPECT_EQ(Parse(c.text, c.type, list), c.added) << Describe(list);
        EXPECT_EQ(Describe(list), c.records);
    }

    // Records already in the list are not added again.
    Array<Korvan::Proxy> list(8);
    Parse(u"a:1", ProxyType::Http, list);
    EXPECT_EQ(Parse(u"a:1;b:2", ProxyType::Http, list), 1u);
    EXPECT_EQ(Describe(list), "a:1/1 b:2/1");

    // The text is cut where its separators stood.
    std::u16string text = u"a:1;b";
    Array<Korvan::Proxy> cut(8);
    ParseProxyList(text.data(), ProxyType::Http, cut);
    EXPECT_EQ(text,
        std::u16string(u"a\0"
                       u"1\0"
                       u"b",
            5));
}

TEST_F(ProxyTest, PrefixAndAddProxyUnique)
{
    struct Case {
        const char* host;
        ProxyType type;
        const char* host2;
        ProxyType type2;
    } cases[] = {
        {"", ProxyType::Https, "", ProxyType::None},
        {"p", ProxyType::Https, "p", ProxyType::Https},
        {"=p", ProxyType::Http, "=p", ProxyType::Http},
        {"http=p", ProxyType::Https, "p", ProxyType::Http},
        {"https=p", ProxyType::Http, "p", ProxyType::Https},
        {"HTTP=p", ProxyType::Https, "p", ProxyType::None},
        {"socks=p", ProxyType::Https, "p", ProxyType::None},
    };
    for (const Case& c : cases) {
        Korvan::Proxy p;
        p.Host = c.host;
        ParseProxyTypePrefix(p, c.type);
        EXPECT_STREQ(p.Host.CStr(), c.host2) << c.host;
        EXPECT_EQ(p.Type, c.type2) << c.host;
    }

    // One list through all rows: only the first record is new.
    struct Added {
        const char* host;
        uint16_t port;
        ProxyType type;
        bool added;
    } adds[] = {
        {"https=p", 8443, ProxyType::Http, true},
        {"p", 8443, ProxyType::Https, false},  // the first again, its type given without the prefix
        {"q", 0, ProxyType::Http, false},
        {"ftp=q", 80, ProxyType::Http, false},
        {"ftp://q", 80, ProxyType::Http, false},
        {"http://p", 8443, ProxyType::Https, false},  // the first again, with the default scheme
        {"socks5h://[::1]", 1080, ProxyType::Https, true},
        {"[::1", 1080, ProxyType::Https, false},
    };
    Array<Korvan::Proxy> list(8);
    for (const Added& a : adds) {
        Korvan::Proxy p;
        p.Host = a.host;
        p.Port = a.port;
        EXPECT_EQ(AddProxyUnique(p, a.type, list), a.added) << a.host << ":" << a.port;
    }
    EXPECT_EQ(Describe(list), "p:8443/2 socks5h://[::1]:1080/2");
}

TEST_F(ProxyTest, TakeProxyInfoReleasesTheAnswer)
{
    Array<Korvan::Proxy> list(8);
    Platform::ProxyAnswer answer {"a:1;https=b:2", "localhost"};
    EXPECT_TRUE(TakeProxyInfo(answer, ProxyType::Http, list));
    EXPECT_TRUE(answer.Proxy.empty());
    EXPECT_TRUE(answer.Bypass.empty());
    EXPECT_EQ(Describe(list), "a:1/1 b:2/2");

    Platform::ProxyAnswer direct;
    EXPECT_FALSE(TakeProxyInfo(direct, ProxyType::Http, list));
    Platform::ProxyAnswer known {"a:1", ""};
    EXPECT_FALSE(TakeProxyInfo(known, ProxyType::Http, list));
}

TEST_F(ProxyTest, PacScriptGivesHttpAndHttpsRecords)
{
    String url = Serve("proxy.pac", kScript).c_str();
    ASSERT_GT(url.Length, 0u);
    LogCapture log;

    Array<Korvan::Proxy> list = GetPacProxiesForUrl("HTTPS://portal.example/path", url);
    EXPECT_EQ(Describe(list), "plain.example:3128/1 both.example:3128/1 secure.example:8443/2 both.example:3128/2");
    EXPECT_TRUE(log.Contains("Using given PAC file URL for proxy detection: " + std::string(url.CStr()) + "\n"));
    EXPECT_EQ(list.Capacity, 8u);

    EXPECT_EQ(GetPacProxiesForUrl("", url).Count(), 0u);
    EXPECT_EQ(GetPacProxiesForUrl("portal.example", "").Count(), 0u);
    EXPECT_EQ(Server.Requests().size(), 1u);
}

TEST_F(ProxyTest, DetectionResultFollowsTheHttpQuery)
{
    std::string url = Serve("https-only.pac",
        "function FindProxyForURL(url, host) {"
        "  return url.indexOf('https:') == 0 ? 'PROXY s:443' : 'DIRECT'; }");
    ASSERT_FALSE(url.empty());
    Array<Korvan::Proxy> list(8);
    EXPECT_FALSE(DetectProxiesForUrl(url.c_str(), "portal.example", list));
    EXPECT_EQ(Describe(list), "s:443/2");
    EXPECT_FALSE(DetectProxiesForUrl(url.c_str(), "", list));
}

TEST_F(ProxyTest, PacEntriesWithPortsOutOfRangeAddNoCandidates)
{
    std::string url = Serve("ports.pac",
        "function FindProxyForURL(url, host) {"
        "  return 'PROXY a:0; PROXY b:99999; PROXY c:3128'; }");
    ASSERT_FALSE(url.empty());
    Array<Korvan::Proxy> list = GetPacProxiesForUrl("portal.example", url.c_str());
    EXPECT_EQ(Describe(list), "c:3128/1 c:3128/2");
}

TEST_F(ProxyTest, FailedQueriesAreLogged)
{
    ASSERT_FALSE(Serve("broken.pac", "function FindProxyForURL(url, host) {").empty());
    for (const std::string& path : {std::string("/files/missing.pac"), std::string("/files/broken.pac")}) {
        LogCapture log;
        std::string url = Server.Url(path);
        Array<Korvan::Proxy> list = GetPacProxiesForUrl("portal.example", url.c_str());
        EXPECT_EQ(list.Count(), 0u);
        std::string text = log.Text();
        size_t first = text.find("WinHttpGetProxyForUrl failed: " + url + "\n");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find("WinHttpGetProxyForUrl failed: " + url + "\n", first + 1), std::string::npos) << text;
        EXPECT_NE(text.find(path == "/files/missing.pac" ? "(2): " : "(8): "), std::string::npos) << text;
    }
}

TEST_F(ProxyTest, SystemProxiesFromVariables)
{
    Env.Set("http_proxy", "http://user:p%40ss@Plain.example:3128/");
    Env.Set("HTTPS_PROXY", "secure.example:8443");
    LogCapture log;
    Array<Korvan::Proxy> list = GetSystemProxiesForUrl("portal.example");
    EXPECT_EQ(Describe(list), "plain.example:3128/1 secure.example:8443/2");
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_STREQ(list[0].User.CStr(), "user");
    EXPECT_STREQ(list[0].Password.CStr(), "p@ss");
    EXPECT_EQ(list[1].User.Length, 0u);
    // No script and no discovery was asked for.
    EXPECT_FALSE(log.Contains("auto detect"));
    EXPECT_FALSE(log.Contains("PAC file"));
    EXPECT_FALSE(log.Contains("Proxy setting not used"));

    // Schemes and IPv6 literals reach the records; a variable that cannot be used is logged.
    Env.Set("http_proxy", "socks5h://me:pw@[::1]");
    Env.Set("https_proxy", "gopher://g.example:70");
    list = GetSystemProxiesForUrl("portal.example");
    EXPECT_EQ(Describe(list), "socks5h://[::1]:1080/1");
    EXPECT_TRUE(
        log.Contains("Proxy setting not used: https_proxy names a proxy scheme that libcurl does not speak: gopher\n"))
        << log.Text();

    // A host that no_proxy covers gets no proxy, and the log says why.
    Env.Set("https_proxy", "http://127.0.0.1:1");
    Env.Set("NO_PROXY", "localhost,127.0.0.1,.corp.example");
    EXPECT_EQ(Describe(GetSystemProxiesForUrl("127.0.0.1:8443")), "");
    EXPECT_EQ(Describe(GetSystemProxiesForUrl("https://Portal.Corp.Example/")), "");
    EXPECT_EQ(Describe(GetSystemProxiesForUrl("portal.example")), "socks5h://[::1]:1080/1 127.0.0.1:1/2");
    EXPECT_TRUE(log.Contains("The proxy settings' exceptions (localhost,127.0.0.1,.corp.example) cover "
                             "127.0.0.1:8443: it is reached without a proxy\n"))
        << log.Text();
}

TEST_F(ProxyTest, SystemProxiesNone)
{
    const std::vector<std::vector<std::pair<const char*, const char*>>> cases = {
        {{"no_proxy", "*"}},
        {{"no_proxy", "*"}, {"all_proxy", "socks5://s:1080"}},
        {{"all_proxy", "gopher://s:70"}},
        {{"http_proxy", "p.example:3128"}, {"no_proxy", "*"}},
    };
    for (const auto& vars : cases) {
        ScopedProxyEnvironment env;
        std::string label;
        for (auto& [name, value] : vars) {
            env.Set(name, value);
            label += std::string(name) + "=" + value + " ";
        }
        EXPECT_EQ(GetSystemProxiesForUrl("portal.example").Count(), 0u) << label;
    }
}

TEST_F(ProxyTest, SystemProxiesFromGnomeScript)
{
    if (access("/usr/bin/gsettings", X_OK) != 0 ||
        access("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml", R_OK) != 0)
        GTEST_SKIP() << "gsettings or its proxy schema is not installed";
    std::string url = Serve("proxy.pac", kScript);
    ASSERT_FALSE(url.empty());
    Env.SetGnome("[system/proxy]\nmode='auto'\nautoconfig-url='" + url + "'\n");
    Array<Korvan::Proxy> list = GetSystemProxiesForUrl("https://portal.example/path");
    EXPECT_EQ(Describe(list), "plain.example:3128/1 both.example:3128/1 secure.example:8443/2 both.example:3128/2");

    Env.SetGnome("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='g.example'\nport=3128\n");
    EXPECT_EQ(Describe(GetSystemProxiesForUrl("portal.example")), "g.example:3128/1");
}
