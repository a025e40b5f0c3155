#pragma once
// Finds the proxies for a URL: from a proxy auto-config script given by URL,
// from one discovered by WPAD over DNS, or from the user's proxy settings
// (the conventional proxy variables, else GNOME's settings). Any thread; a
// session is used by one thread at a time. Calls block while a script is
// fetched or evaluated, each step bounded by the limits below.
//
// Errors are errno values. The user's credentials never go to a script or
// discovery server, and a script's fetch never goes through a proxy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/PacScript.h"
#include "Platform/Ports.h"

namespace Platform {

struct ProxyResolverLimits {
    std::chrono::milliseconds ConnectTimeout {5000};
    std::chrono::milliseconds FetchTimeout {10000};
    size_t MaxScriptBytes = 1u << 20;
    PacLimits Evaluation;
    // Domains whose wpad host is asked for the script; empty: the machine's
    // own domain and the resolver's search domains.
    std::vector<std::string> WpadDomains;
    int WpadPort = HttpPort;
};

// Proxies for one URL. Proxy is the list form "host:port;host:port" (empty:
// go direct); Bypass lists hosts that go direct.
struct ProxyAnswer {
    std::string Proxy;
    std::string Bypass;
};

class ProxySession {
public:
    // Null, with error set, when no session can be had.
    static std::unique_ptr<ProxySession> Open(int& error, ProxyResolverLimits limits = {});
    ~ProxySession();
    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    // Evaluates the script at configUrl, or, when configUrl is empty, the
    // one that WPAD finds, for url. Returns 0 with answer filled, or an errno
    // value (ENXIO: discovery found no script; ENOEXEC: a broken script; ETIME:
    // the script ran too long; fetch errors as in FetchError). A script is
    // fetched once per session.
    int GetProxyForUrl(const std::string& url, const std::string& configUrl, ProxyAnswer& answer);

private:
    struct Impl;
    explicit ProxySession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One proxy of the user's fixed settings.
struct FixedProxy {
    std::string Serves;  // the requests it carries: "http" or "https"
    // How it is spoken to, a proxy scheme of libcurl's: http, https, socks4, socks4a, socks5 or
    // socks5h.
    std::string Scheme;
    std::string Host;  // a name or an address, an IPv6 literal in brackets
    uint16_t Port = 0;
    std::string User;  // credentials as they are sent, percent-decoded
    std::string Password;
};

// How a list of the hosts that go direct reads: as libcurl reads no_proxy, or as GNOME reads its
// ignore-hosts.
enum class BypassRules { NoProxy, IgnoreHosts };

// The user's proxy settings, shaped like the desktop's: automatic discovery,
// a script URL, fixed proxies and the hosts that go direct, with a line for
// each setting that names a proxy that cannot be used.
struct UserProxySettings {
    bool AutoDetect = false;
    std::string AutoConfigUrl;
    std::vector<FixedProxy> Proxies;
    std::string Bypass;
    BypassRules BypassReading = BypassRules::NoProxy;
    std::vector<std::string> Unusable;
    // Why the desktop's settings were not read although they may exist; empty otherwise.
    std::string Skipped;
};

// Reads the proxy variables when any of them is set, else GNOME's settings
// where gsettings and its proxy schema are present. Unset is no proxy, not an
// error. Returns 0 or an errno value.
int GetUserProxySettings(UserProxySettings& settings);

// The fixed proxies from the conventional variables (lower case wins over
// upper case; all_proxy stands in for a missing http_proxy or https_proxy).
// Each is a URL as libcurl reads it; one without a scheme is an HTTP proxy,
// and its port defaults to its scheme's. no_proxy, as it stands, is the Bypass list;
// exactly "*" turns proxies off. Returns false when no variable is set.
bool ProxySettingsFromEnvironment(UserProxySettings& settings);

// Whether a no_proxy list covers the host of address (which may carry a scheme, a port and a
// path), as libcurl 7.88 reads the list: only the whole value "*" covers every host; entries
// are separated by commas and blanks; a name covers itself and its subdomains, with or without
// a leading dot, a trailing dot on either side left out; an IPv4 address covers itself, with
// "/bits" the range; an IPv6 address (without brackets, as libcurl writes it) is compared as a
// name is.
bool NoProxyCovers(const std::string& noProxy, const std::string& address);

// Whether GNOME's ignore-hosts (names, which cover their subdomains too, ".domain" and
// "*.domain", addresses and address/prefix ranges, IPv6 ones with or without brackets; "*"
// covers every host) cover the host of address.
bool IgnoreHostsCover(const std::string& ignoreHosts, const std::string& address);

// Whether the settings' Bypass list, read by its own rules, covers the host of address.
bool BypassCovers(const UserProxySettings& settings, const std::string& address);

// The scheme, in lower case, is one that libcurl speaks to a proxy with: http, https, socks
// (SOCKS4), socks4, socks4a, socks5 or socks5h.
bool IsProxyScheme(const std::string& scheme);

// Reads the settings from `gsettings list-recursively` output. The http and https proxies are
// HTTP proxies, the first with GNOME's credentials when it uses them; the SOCKS proxy carries
// what has no proxy of its own, as socks5h.
void ProxySettingsFromGsettings(const std::string& output, UserProxySettings& settings);

// The WPAD script URLs for the given domains: wpad under each suffix of at
// least two labels, nearest first, without repeats.
std::vector<std::string> WpadScriptUrls(const std::vector<std::string>& domains, int port);

}  // namespace Platform
