#include "Platform/ProxyResolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "Platform/Curl.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/PeerProbe.h"
#include "Platform/Process.h"

namespace Platform {
namespace {

// gsettings gets this long to answer; its output is read in pieces of this size and kept up
// to this length.
constexpr std::chrono::seconds GsettingsDeadline {3};
constexpr size_t GsettingsReadChunk = 4096;
constexpr size_t GsettingsOutputLimit = 1u << 20;
// The room of the machine's host name.
constexpr size_t HostNameSize = 256;
// A script's fetch follows this many redirects.
constexpr long ScriptMaxRedirects = 5;

struct FetchTarget {
    std::string* body;
    size_t cap;
    bool tooLarge = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* userdata)
{
    auto* target = static_cast<FetchTarget*>(userdata);
    size_t n = size * count;
    if (target->body->size() + n > target->cap) {
        target->tooLarge = true;
        return 0;
    }
    target->body->append(data, n);
    return n;
}

int FetchError(CURLcode code)
{
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST: return EHOSTUNREACH;
    case CURLE_COULDNT_CONNECT: return ECONNREFUSED;
    case CURLE_OPERATION_TIMEDOUT: return ETIMEDOUT;
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_REMOTE_FILE_NOT_FOUND: return ENOENT;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return EPROTONOSUPPORT;
    case CURLE_WRITE_ERROR: return EFBIG;
    case CURLE_OUT_OF_MEMORY: return ENOMEM;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return EPROTO;
    default: return EIO;
    }
}

bool IsHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_';
}

bool IsValidHost(const std::string& host)
{
    if (host.empty()) return false;
    for (char c : host)
        if (!IsHostChar(c)) return false;
    return true;
}

std::string Trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// An IPv6 address, with or without its brackets, in brackets; empty when it is none.
std::string BracketedIpv6(const std::string& host)
{
    std::string bare =
        host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    in6_addr address;
    if (inet_pton(AF_INET6, bare.c_str(), &address) != 1) return {};
    return "[" + Lower(bare) + "]";
}

struct NamedValue {
    const char* Name = nullptr;
    std::string Value;
};

// A non-empty lower-case variable wins over its upper-case twin.
NamedValue Variable(const char* lower, const char* upper)
{
    for (const char* name : {lower, upper}) {
        const char* value = getenv(name);
        if (value && *value) return {name, value};
    }
    return {};
}

// The proxy schemes of libcurl's, each with the name it goes by and the port it has when the
// proxy names none. libcurl takes "socks" for SOCKS4.
struct ProxyScheme {
    const char* Name;
    const char* Canonical;
    uint16_t DefaultPort;
};
constexpr ProxyScheme ProxySchemes[] = {
    {"http", "http", HttpPort},
    {"https", "https", HttpsPort},
    {"socks", "socks4", SocksPort},
    {"socks4", "socks4", SocksPort},
    {"socks4a", "socks4a", SocksPort},
    {"socks5", "socks5", SocksPort},
    {"socks5h", "socks5h", SocksPort},
};

// One part of a parsed URL; code tells whether the URL has it.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags, CURLUcode& code)
{
    char* text = nullptr;
    code = curl_url_get(url, part, &text, flags);
    std::string result = code == CURLUE_OK && text ? text : "";
    curl_free(text);
    return result;
}

// A proxy variable read as libcurl reads a proxy: a URL whose scheme (http when it has none)
// says how the proxy is spoken to, with credentials percent-encoded in it. False, with why
// set, when it names no proxy that can be used.
bool ProxyOfVariable(const char* name, const std::string& value, FixedProxy& proxy, std::string& why)
{
    std::string text = Trimmed(value);
    // libcurl's own default scheme would be https; a proxy without one is an HTTP proxy.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    CurlUrlHandle url(curl_url());
    if (!url) {
        why = std::string(name) + " could not be read: out of memory";
        return false;
    }
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        why = std::string(name) + " is not a proxy URL: " + curl_url_strerror(code);
        return false;
    }
    std::string scheme = Lower(UrlPart(url.get(), CURLUPART_SCHEME, 0, code));
    const ProxyScheme* known = nullptr;
    for (const ProxyScheme& candidate : ProxySchemes)
        if (scheme == candidate.Name) known = &candidate;
    if (!known) {
        why = std::string(name) + " names a proxy scheme that libcurl does not speak: " + scheme;
        return false;
    }
    proxy.Scheme = known->Canonical;
    proxy.Host = Lower(UrlPart(url.get(), CURLUPART_HOST, 0, code));
    std::string zone = UrlPart(url.get(), CURLUPART_ZONEID, 0, code);
    if (code == CURLUE_OK && !zone.empty() && proxy.Host.size() > 1 && proxy.Host.back() == ']')
        proxy.Host.insert(proxy.Host.size() - 1, "%25" + zone);
    std::string port = UrlPart(url.get(), CURLUPART_PORT, 0, code);
    if (code == CURLUE_NO_PORT) {
        proxy.Port = known->DefaultPort;
    } else if (!IsValidProxyPort(port)) {
        why = std::string(name) + " names no port a proxy can have: " + port;
        return false;
    } else {
        proxy.Port = static_cast<uint16_t>(std::stoi(port));
    }
    for (auto [part, missing, target] : {std::tuple {CURLUPART_USER, CURLUE_NO_USER, &proxy.User},
             std::tuple {CURLUPART_PASSWORD, CURLUE_NO_PASSWORD, &proxy.Password}}) {
        *target = UrlPart(url.get(), part, CURLU_URLDECODE, code);
        if (code != CURLUE_OK && code != missing) {
            why = std::string(name) + " holds credentials that cannot be decoded: " + curl_url_strerror(code);
            return false;
        }
    }
    return true;
}

std::string JoinList(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (!text.empty()) text += ';';
        text += item;
    }
    return text;
}

// Reads one GVariant text value: a quoted string, or the bare token.
std::string GvariantString(const std::string& value, size_t& pos)
{
    std::string text;
    if (pos >= value.size()) return text;
    char quote = value[pos];
    if (quote != '\'' && quote != '"') {
        size_t end = value.find_first_of(",]", pos);
        text = Trimmed(value.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? value.size() : end;
        return text;
    }
    ++pos;
    while (pos < value.size() && value[pos] != quote) {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        text += value[pos++];
    }
    ++pos;
    return text;
}

std::string GvariantScalar(const std::string& value)
{
    size_t pos = 0;
    return GvariantString(value, pos);
}

std::vector<std::string> GvariantStringArray(const std::string& value)
{
    std::vector<std::string> items;
    size_t pos = value.find('[');
    if (pos == std::string::npos) return items;
    ++pos;
    while (pos < value.size()) {
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == ',')) ++pos;
        if (pos >= value.size() || value[pos] == ']') break;
        items.push_back(GvariantString(value, pos));
    }
    return items;
}

// A folder of this user's own in the temporary folder, removed with everything in it at the end.
// It is made only where nobody but this user and root may change anything on the way (TMPDIR,
// else /tmp): in another user's folder they could swap it for a link that leads this user's
// writes. Path is empty when there is no such place, and Why then says why.
class PrivateFolder {
public:
    PrivateFolder()
    {
        std::vector<std::string> places;
        const char* tmp = getenv("TMPDIR");
        if (tmp && tmp[0] == '/') places.emplace_back(tmp);
        places.emplace_back("/tmp");
        for (std::string place : places) {
            while (place.size() > 1 && place.back() == '/') place.pop_back();
            std::string pattern = (place == "/" ? "" : place) + "/pellant-XXXXXX";
            ForeignEntry foreign;
            if (FindForeignFolder(pattern, foreign)) {
                Why += (Why.empty() ? "" : "; ") + DescribeForeign(foreign);
                continue;
            }
            if (mkdtemp(pattern.data())) {
                Path = pattern;
                return;
            }
            Why += (Why.empty() ? "" : "; ") + place + ": " + std::generic_category().message(errno);
        }
    }
    ~PrivateFolder()
    {
        std::error_code ignored;
        if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    std::string Path;
    std::string Why;
};

// gsettings, with its output captured and a deadline. Returns 0 and sets
// exitCode, ENOENT when there is no gsettings, or ETIMEDOUT; ENOENT too, with
// skipped saying why, when it may not run.
int RunGsettings(std::string& output, int& exitCode, std::string& skipped)
{
    std::vector<std::string> argv;
    if (!ResolveCommand("gsettings list-recursively org.gnome.system.proxy", argv)) return ENOENT;
    if (access(argv[0].c_str(), X_OK) != 0) return ENOENT;
    SpawnOptions options;
    // Its settings back end keeps a cache (dconf's) in the user's cache or runtime folder: where
    // those are another user's (root with a user's HOME), it gets folders of its own that go again
    // afterwards, and still reads the user's settings.
    std::optional<PrivateFolder> cache;
    if (!ForeignUserFolder().empty()) {
        cache.emplace();
        if (cache->Path.empty()) {
            skipped = "no folder for the cache of gsettings is safe from other users (" + cache->Why + ")";
            return ENOENT;
        }
        options.Variables = {
            "XDG_CACHE_HOME=" + cache->Path + "/cache", "XDG_RUNTIME_DIR=" + cache->Path, "TMPDIR=" + cache->Path};
    }
    // Its settings back end watches for changes through the session bus; without one it would
    // start a bus that outlives the launcher. It reads the settings without a bus. The bus is
    // named, as its runtime folder may be another than this program's.
    std::string bus = SessionBusAddress();
    options.Variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + (bus.empty() ? std::string(NoSessionBusAddress) : bus));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    options.StdoutFd = fds[1];
    options.StdinFd = devNull;
    std::unique_ptr<Process> child = Process::Start(argv, options);
    int startError = errno;
    close(fds[1]);
    if (devNull >= 0) close(devNull);
    if (!child) {
        close(fds[0]);
        return startError;
    }
    auto deadline = std::chrono::steady_clock::now() + GsettingsDeadline;
    bool timedOut = false;
    char buffer[GsettingsReadChunk];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < GsettingsOutputLimit) output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timedOut) child->Kill();
    child->Wait(-1);
    int code = 0;
    if (timedOut || !child->GetExitCode(code) || code >= Process::SignalExitBase) return ETIMEDOUT;
    exitCode = code;
    return 0;
}

void AddDomain(std::vector<std::string>& domains, std::string domain)
{
    domain = Lower(Trimmed(domain));
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (!domain.empty()) domains.push_back(domain);
}

// A lookup on a thread of its own, shared with it: one that does not end in time is left to
// that thread, which still writes its answer here.
struct CanonicalLookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Ended = false;
    std::string Answer;
};

// The canonical name of host, waiting for the name servers no longer than limit: a name server
// that has gone must not hold the start for the resolver's own time-outs. Empty when none, also
// when no thread can be started for it.
std::string CanonicalName(const std::string& host, std::chrono::milliseconds limit)
{
    auto lookup = std::make_shared<CanonicalLookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints {};
            hints.ai_flags = AI_CANONNAME;
            addrinfo* found = nullptr;
            std::string answer;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
                if (found->ai_canonname) answer = found->ai_canonname;
                freeaddrinfo(found);
            }
            std::lock_guard<std::mutex> hold(lookup->Lock);
            lookup->Answer = std::move(answer);
            lookup->Ended = true;
            lookup->Done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return "";
    }
    std::unique_lock<std::mutex> hold(lookup->Lock);
    if (!lookup->Done.wait_for(hold, limit, [&] { return lookup->Ended; })) return "";
    return lookup->Answer;
}

// The machine's own domain, then the resolver's search domains.
std::vector<std::string> SystemDomains(std::chrono::milliseconds lookupLimit)
{
    std::vector<std::string> domains;
    char name[HostNameSize] = "";
    if (gethostname(name, sizeof name - 1) == 0) {
        std::string host = name;
        if (host.find('.') == std::string::npos) {
            std::string canonical = CanonicalName(host, lookupLimit);
            if (!canonical.empty()) host = canonical;
        }
        size_t dot = host.find('.');
        if (dot != std::string::npos) AddDomain(domains, host.substr(dot + 1));
    }
    std::ifstream resolv("/etc/resolv.conf");
    std::string line;
    while (std::getline(resolv, line)) {
        std::istringstream words(line);
        std::string keyword, word;
        words >> keyword;
        if (keyword != "search" && keyword != "domain") continue;
        while (words >> word) AddDomain(domains, word);
    }
    return domains;
}

}  // namespace

struct ProxySession::Impl {
    CurlHandle curl;
    ProxyResolverLimits limits;
    struct Fetched {
        int code = 0;
        std::string script;
    };
    std::map<std::string, Fetched> scripts;
    bool discovered = false;
    Fetched discovery;

    int Fetch(const std::string& url, const char* protocols, std::string& body)
    {
        body.clear();
        CURL* h = curl.get();
        curl_easy_reset(h);
        PrepareEasyHandle(h, protocols);
        FetchTarget target {&body, limits.MaxScriptBytes};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, ScriptMaxRedirects);
        // The script tells which proxy to use, so it is always fetched directly.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectTimeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.FetchTimeout.count()));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
        CURLcode code = curl_easy_perform(h);
        if (target.tooLarge) return EFBIG;
        return FetchError(code);
    }

    int Script(const std::string& configUrl, std::string& script)
    {
        if (!configUrl.empty()) {
            auto known = scripts.find(configUrl);
            if (known == scripts.end()) {
                Fetched fetched;
                fetched.code = Fetch(configUrl, "http,https,file", fetched.script);
                known = scripts.emplace(configUrl, std::move(fetched)).first;
            }
            script = known->second.script;
            return known->second.code;
        }
        if (!discovered) {
            discovered = true;
            discovery.code = ENXIO;
            std::vector<std::string> domains =
                limits.WpadDomains.empty() ? SystemDomains(limits.ConnectTimeout) : limits.WpadDomains;
            for (const std::string& url : WpadScriptUrls(domains, limits.WpadPort)) {
                std::string body;
                if (Fetch(url, "http", body) == 0 && !Trimmed(body).empty()) {
                    discovery.code = 0;
                    discovery.script = std::move(body);
                    break;
                }
            }
        }
        script = discovery.script;
        return discovery.code;
    }
};

ProxySession::ProxySession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { }

ProxySession::~ProxySession() = default;

std::unique_ptr<ProxySession> ProxySession::Open(int& error, ProxyResolverLimits limits)
{
    error = 0;
    auto impl = std::make_unique<Impl>();
    impl->curl.reset(curl_easy_init());
    if (!impl->curl) {
        error = ENOMEM;
        return nullptr;
    }
    impl->limits = std::move(limits);
    return std::unique_ptr<ProxySession>(new ProxySession(std::move(impl)));
}

int ProxySession::GetProxyForUrl(const std::string& url, const std::string& configUrl, ProxyAnswer& answer)
{
    answer = ProxyAnswer();
    std::string script;
    int code = impl_->Script(configUrl, script);
    if (code != 0) return code;
    std::string result;
    code = EvaluatePacScript(script, url, HostOfUrl(url), result, impl_->limits.Evaluation);
    if (code != 0) return code;
    answer.Proxy = PacAnswerToProxyList(result);
    return 0;
}

bool IsProxyScheme(const std::string& scheme)
{
    for (const ProxyScheme& known : ProxySchemes)
        if (scheme == known.Name) return true;
    return false;
}

bool ProxySettingsFromEnvironment(UserProxySettings& settings)
{
    NamedValue http = Variable("http_proxy", "HTTP_PROXY");
    NamedValue https = Variable("https_proxy", "HTTPS_PROXY");
    NamedValue all = Variable("all_proxy", "ALL_PROXY");
    if (!http.Name && !https.Name && !all.Name) return false;
    if (!http.Name) http = all;
    if (!https.Name) https = all;

    settings = UserProxySettings();
    for (auto [serves, variable] : {std::pair {"http", &http}, std::pair {"https", &https}}) {
        if (!variable->Name) continue;
        FixedProxy proxy;
        std::string why;
        if (ProxyOfVariable(variable->Name, variable->Value, proxy, why)) {
            proxy.Serves = serves;
            settings.Proxies.push_back(std::move(proxy));
        } else if (settings.Unusable.empty() || settings.Unusable.back() != why) {
            // all_proxy standing in for both is told once.
            settings.Unusable.push_back(why);
        }
    }

    // Kept as libcurl would get it: blanks and all.
    settings.Bypass = Variable("no_proxy", "NO_PROXY").Value;
    settings.BypassReading = BypassRules::NoProxy;
    if (settings.Bypass == "*") {
        settings.Proxies.clear();
        settings.Unusable.clear();
    }
    return true;
}

void ProxySettingsFromGsettings(const std::string& output, UserProxySettings& settings)
{
    settings = UserProxySettings();
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string schema, key;
        words >> schema >> key;
        std::string value;
        std::getline(words, value);
        values[schema + " " + key] = Trimmed(value);
    }
    auto value = [&values](const char* key) { return values["org.gnome.system.proxy" + std::string(key)]; };

    std::string mode = GvariantScalar(value(" mode"));
    if (mode == "auto") {
        settings.AutoConfigUrl = GvariantScalar(value(" autoconfig-url"));
        settings.AutoDetect = settings.AutoConfigUrl.empty();
    } else if (mode == "manual") {
        // The proxy of one kind of GNOME's: empty when none is set or it cannot be used.
        auto proxyOf = [&](const std::string& kind, const char* scheme, uint16_t defaultPort) {
            FixedProxy proxy;
            std::string host = GvariantScalar(value(("." + kind + " host").c_str()));
            std::string port = GvariantScalar(value(("." + kind + " port").c_str()));
            if (host.empty()) return proxy;
            proxy.Host = IsValidHost(host) ? Lower(host) : BracketedIpv6(host);
            if (proxy.Host.empty()) {
                settings.Unusable.push_back("GNOME's " + kind + " proxy is not a host name or address: " + host);
                return proxy;
            }
            proxy.Scheme = scheme;
            proxy.Port = IsValidProxyPort(port) ? static_cast<uint16_t>(std::stoi(port)) : defaultPort;
            return proxy;
        };
        FixedProxy socks = proxyOf("socks", "socks5h", SocksPort);
        for (const char* kind : {"http", "https"}) {
            FixedProxy proxy = proxyOf(kind, "http", HttpPort);
            if (proxy.Host.empty()) {
                // As GNOME's own resolver does, the SOCKS proxy carries what has no proxy of its own.
                if (socks.Host.empty()) continue;
                proxy = socks;
            } else if (strcmp(kind, "http") == 0 && GvariantScalar(value(".http use-authentication")) == "true") {
                proxy.User = GvariantScalar(value(".http authentication-user"));
                proxy.Password = GvariantScalar(value(".http authentication-password"));
            }
            proxy.Serves = kind;
            settings.Proxies.push_back(std::move(proxy));
        }
    }
    settings.Bypass = JoinList(GvariantStringArray(value(" ignore-hosts")));
    settings.BypassReading = BypassRules::IgnoreHosts;
}

int GetUserProxySettings(UserProxySettings& settings)
{
    settings = UserProxySettings();
    if (ProxySettingsFromEnvironment(settings)) return 0;
    std::string output;
    int exitCode = 0;
    int code = RunGsettings(output, exitCode, settings.Skipped);
    // No gsettings, or no proxy schema: the desktop keeps no proxy settings.
    if (code == ENOENT || (code == 0 && exitCode != 0)) return 0;
    if (code != 0) return code;
    ProxySettingsFromGsettings(output, settings);
    return 0;
}

namespace {

// The host of an address that may carry a scheme, credentials, a port and a path; an IPv6
// literal without its brackets.
std::string HostOfAddress(const std::string& address)
{
    std::string rest = address;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest.erase(0, scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        return Lower(rest.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    std::string host = Lower(rest.substr(0, rest.find(':')));
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// Whether host is an address inside entry, an address with an optional "/prefix length".
bool AddressInRange(const std::string& host, const std::string& entry)
{
    size_t slash = entry.find('/');
    std::string text = entry.substr(0, slash);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    unsigned char range[16];
    unsigned char address[16];
    int family = AF_INET;
    int bits = 32;
    if (inet_pton(AF_INET, text.c_str(), range) != 1) {
        if (inet_pton(AF_INET6, text.c_str(), range) != 1) return false;
        family = AF_INET6;
        bits = 128;
    }
    if (inet_pton(family, host.c_str(), address) != 1) return false;
    if (slash != std::string::npos) {
        std::string length = entry.substr(slash + 1);
        if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos)
            return false;
        int given = std::stoi(length);
        if (given > bits) return false;
        bits = given;
    }
    int whole = bits / 8;
    if (memcmp(range, address, static_cast<size_t>(whole)) != 0) return false;
    if (bits % 8 == 0) return true;
    unsigned mask = (0xFFu << (8 - bits % 8)) & 0xFFu;
    return (range[whole] & mask) == (address[whole] & mask);
}

// The host of address as libcurl reads it from a URL (an IPv6 address without brackets and in
// its short form); empty when it is no URL's.
std::string CurlHostOfAddress(const std::string& address)
{
    CurlUrlHandle url(curl_url());
    if (!url) return {};
    std::string text = address.find("://") == std::string::npos ? "http://" + address : address;
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    CURLUcode code;
    std::string host = UrlPart(url.get(), CURLUPART_HOST, 0, code);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.find_first_of("]%") - 1);
    return host;
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// libcurl's reading of one entry for a host name.
bool NoProxyNameCovers(std::string_view name, std::string_view entry)
{
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.size() == name.size()) return SameText(entry, name);
    return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
        SameText(entry, name.substr(name.size() - entry.size()));
}

// libcurl's reading of one entry for an IPv4 address: the bits after a '/' as atoi reads them,
// 0 and 32 the whole address.
bool NoProxyAddressCovers(const std::string& host, std::string entry)
{
    // Where libcurl's copy of the entry has no room.
    constexpr size_t EntryRoom = 128;
    if (entry.size() >= EntryRoom) return false;
    long bits = 0;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        bits = atol(entry.c_str() + slash + 1);
        entry.erase(slash);
    }
    if (bits < 0 || bits > 32) return false;
    in_addr address {};
    in_addr range {};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 || inet_pton(AF_INET, entry.c_str(), &range) != 1) return false;
    uint32_t mask = bits == 0 || bits == 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - bits);
    return ((ntohl(address.s_addr) ^ ntohl(range.s_addr)) & mask) == 0;
}

}  // namespace

bool NoProxyCovers(const std::string& noProxy, const std::string& address)
{
    std::string host = CurlHostOfAddress(address);
    if (host.empty() || noProxy.empty()) return false;
    if (noProxy == "*") return true;
    in_addr ipv4 {};
    const bool isAddress = inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
    size_t start = 0;
    while (start < noProxy.size()) {
        size_t end = noProxy.find_first_of(", \t", start);
        if (end == std::string::npos) end = noProxy.size();
        std::string entry = noProxy.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        if (isAddress ? NoProxyAddressCovers(host, entry) : NoProxyNameCovers(host, entry)) return true;
    }
    return false;
}

bool BypassCovers(const UserProxySettings& settings, const std::string& address)
{
    return settings.BypassReading == BypassRules::NoProxy ? NoProxyCovers(settings.Bypass, address)
                                                          : IgnoreHostsCover(settings.Bypass, address);
}

bool IgnoreHostsCover(const std::string& bypass, const std::string& address)
{
    std::string host = HostOfAddress(address);
    if (host.empty()) return false;
    size_t start = 0;
    while (start < bypass.size()) {
        size_t end = bypass.find_first_of(";, \t", start);
        if (end == std::string::npos) end = bypass.size();
        std::string entry = Lower(bypass.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*" || AddressInRange(host, entry)) return true;
        if (entry.compare(0, 2, "*.") == 0) entry.erase(0, 1);
        if (entry.front() == '.') entry.erase(0, 1);
        if (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::vector<std::string> WpadScriptUrls(const std::vector<std::string>& domains, int port)
{
    std::vector<std::string> urls;
    for (const std::string& domain : domains) {
        std::string suffix = domain;
        // Stop at two labels: wpad under a top-level domain belongs to strangers.
        while (std::count(suffix.begin(), suffix.end(), '.') >= 1) {
            std::string url =
                "http://wpad." + suffix + (port == HttpPort ? "" : ":" + std::to_string(port)) + "/wpad.dat";
            bool known = false;
            for (const std::string& u : urls) known = known || u == url;
            if (!known) urls.push_back(url);
            suffix.erase(0, suffix.find('.') + 1);
        }
    }
    return urls;
}

}  // namespace Platform
