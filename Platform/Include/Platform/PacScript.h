#pragma once
// Evaluation of proxy auto-config scripts. Any thread.
//
// A script is downloaded code: it runs in duktape in a forked child that has
// no file or network access of its own (only the DNS helpers), a memory cap
// and a deadline after which it is killed. The answer comes back over a pipe.
#include <chrono>
#include <cstddef>
#include <string>

namespace Platform {

struct PacLimits {
    std::chrono::milliseconds Timeout {5000};
    size_t MaxHeapBytes = 64u << 20;
    size_t MaxAnswerBytes = 64u << 10;
};

// Runs FindProxyForURL(url, host) of script. Returns 0 and sets answer to the
// script's text ("PROXY a:8080; DIRECT" and the like), or an errno value:
// ENOEXEC for a script that does not compile, throws, lacks FindProxyForURL or
// answers with something other than a text; ETIME when it overran the
// deadline; ENOMEM when it overran the memory cap; others when the child
// could not be run.
int EvaluatePacScript(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
    const PacLimits& limits = {});

// Turns a PAC answer into the proxy list form "host:port;socks5h://host:port".
// PROXY and HTTP entries are plain hosts; HTTPS, SOCKS (SOCKS4) and SOCKS5
// entries carry libcurl's scheme of the proxy (https, socks4, socks5h) and
// their scheme's port when they name none. An IPv6 literal stays in brackets.
// DIRECT needs no entry; entries the list form cannot carry (odd characters,
// a port outside 1-65535) are dropped. A plain entry without a port stays
// without one.
std::string PacAnswerToProxyList(const std::string& answer);

// A port as the proxy list form carries it: decimal digits, 1 to 65535.
bool IsValidProxyPort(const std::string& port);

// Host part of a URL as FindProxyForURL expects it: no scheme, user, port or
// path; IPv6 literals without their brackets.
std::string HostOfUrl(const std::string& url);

}  // namespace Platform
