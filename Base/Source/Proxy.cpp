/*
 * Builds lists of proxy candidates for a server address, with no duplicates. Resolver answers are
 * widened to UTF-16 and cut in place into host and port records. An "http=" or "https=" prefix on
 * a record sets its type. A record is kept only when it is complete, has a reachable host form and
 * is not already listed. System lookup tries detection first, then the settings' fixed proxies.
 */
#include "Base/Proxy.h"

#include <cstring>
#include <memory>
#include <string>

#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Platform/ProxyResolver.h"
#include "Platform/Utf.h"

namespace Korvan {

Proxy::Proxy(const Proxy& other)
    : User(other.User), Password(other.Password), Host(other.Host), Port(other.Port), Type(other.Type)
{ }

Proxy& Proxy::operator=(const Proxy& other)
{
    if (this != &other) {
        Host = other.Host;
        Port = other.Port;
        Type = other.Type;
        User = other.User;
        Password = other.Password;
    }
    return *this;
}

// A record that names no port after a Clear keeps Platform::HttpPort.
void Proxy::Clear()
{
    User.Assign(nullptr, 0);
    Password.Assign(nullptr, 0);
    Host.Assign(nullptr, 0);
    Port = Platform::HttpPort;
    Type = ProxyType::None;
}

bool Proxy::operator==(const Proxy& other) const
{
    // User and Password are not compared, so entries that differ only in credentials are
    // duplicates. Lengths are checked first, so memcmp stays within both hosts.
    if (Port != other.Port || Type != other.Type || Host.Length != other.Host.Length) return false;
    return Host.Length == 0 || memcmp(Host.Data, other.Host.Data, Host.Length) == 0;
}

}  // namespace Korvan

namespace {

// The records a detection has room for before its list grows.
constexpr uint32_t DetectedProxySlots = 8;

bool IsWideSpace(char16_t c)
{
    // Space, plus tab through carriage return (9 to 13).
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The C runtime's wide-text integer conversion: leading white space, an
// optional sign, digits up to the first other character; the value saturates
// at the 32-bit range.
int32_t WideToInt(const char16_t* text)
{
    while (IsWideSpace(*text)) ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    int64_t value = 0;
    while (*text >= u'0' && *text <= u'9') {
        value = value * 10 + (*text++ - u'0');
        // The magnitude stops at INT32_MAX + 1. The int64 then never overflows, and "-2147483648"
        // negates to exactly INT32_MIN. "99999999999" returns INT32_MAX.
        if (value > INT32_MAX + int64_t {1}) value = INT32_MAX + int64_t {1};
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool Contains(const Array<Korvan::Proxy>& list, const Korvan::Proxy& proxy)
{
    for (const Korvan::Proxy& entry : list)
        if (entry == proxy) return true;
    return false;
}

// Takes a plain "http://" off the host and tells whether what is left names a proxy that libcurl
// can reach: an optional proxy scheme, then a name or an IPv6 literal in brackets.
bool TakeDefaultScheme(Korvan::Proxy& proxy)
{
    std::string host(proxy.Host.CStr());
    size_t separator = host.find("://");
    if (separator != std::string::npos) {
        std::string scheme = host.substr(0, separator);
        if (!Platform::IsProxyScheme(scheme)) return false;
        if (scheme == "http") proxy.Host.RemoveLeft(static_cast<int>(separator) + 3);
        host.erase(0, separator + 3);
    }
    if (host.empty()) return false;
    size_t bracket = host.find_first_of("[]");
    if (bracket == std::string::npos) return true;
    // Brackets are allowed only as one leading '[' and a final ']'. "[::1]" passes; "[::1" and
    // "a[b]" fail.
    return bracket == 0 && host.back() == ']' && host.find_first_of("[]", 1) == host.size() - 1;
}

bool IsComplete(Korvan::Proxy& proxy)
{
    // TakeDefaultScheme runs last and may shorten Host, so only a record that passed the other
    // checks is edited.
    return proxy.Host.Length != 0 && proxy.Port != 0 && proxy.Type != ProxyType::None && TakeDefaultScheme(proxy);
}

// Adds the pending record when it is complete and new, then resets it.
uint32_t FinishRecord(Korvan::Proxy& pending, ProxyType defaultType, Array<Korvan::Proxy>& list)
{
    // The prefix must be read first: it sets the Type that IsComplete requires. The record is
    // cleared whether or not it was added.
    ParseProxyTypePrefix(pending, defaultType);
    uint32_t added = 0;
    if (IsComplete(pending) && !Contains(list, pending) && list.Add(pending)) added = 1;
    pending.Clear();
    return added;
}

// A writable UTF-16 copy of a UTF-8 text, for the in-place parser.
std::u16string Widen(const std::string& text)
{
    // The first call counts the UTF-16 units, the second fills them. The string's terminator ends
    // the parser's walk.
    std::u16string wide(Platform::Utf8ToUtf16(text.data(), text.size(), nullptr, 0), u'\0');
    Platform::Utf8ToUtf16(text.data(), text.size(), wide.data(), wide.size());
    return wide;
}

}  // namespace

void ParseProxyTypePrefix(Korvan::Proxy& proxy, ProxyType defaultType)
{
    // An empty host gets type None, which IsComplete rejects.
    if (proxy.Host.Length == 0) {
        proxy.Type = ProxyType::None;
        return;
    }
    const char* equals = strchr(proxy.Host.CStr(), '=');
    // Without an '=', or with one in first place, the host stays as it is and takes the default
    // type.
    if (!equals || equals == proxy.Host.CStr()) {
        proxy.Type = defaultType;
        return;
    }
    if (StartsWith(proxy.Host.CStr(), "http="))
        proxy.Type = ProxyType::Http;
    else if (StartsWith(proxy.Host.CStr(), "https="))
        proxy.Type = ProxyType::Https;
    else
        proxy.Type = ProxyType::None;
    // Any prefix up to the first '=' is removed. "https=p1" leaves "p1" typed Https; an unknown
    // prefix leaves type None.
    proxy.Host.RemoveLeft(static_cast<int>(equals - proxy.Host.CStr()) + 1);
}

bool AddProxyUnique(Korvan::Proxy& proxy, ProxyType defaultType, Array<Korvan::Proxy>& list)
{
    // The proxy is taken by reference because parsing rewrites its Host and Type. False when it is
    // incomplete, already listed, or the Add fails.
    ParseProxyTypePrefix(proxy, defaultType);
    if (!IsComplete(proxy) || Contains(list, proxy)) return false;
    return list.Add(proxy);
}

uint32_t ParseProxyList(char16_t* text, ProxyType defaultType, Array<Korvan::Proxy>& list)
{
    // A token ending at ':' is a host, and so is one that reads as 0. Any other token is a port.
    // "a:8080;b:3128" yields a with 8080 and b with 3128.
    Korvan::Proxy pending;
    uint32_t added = 0;
    char16_t* token = text;
    bool inBrackets = false;
    for (char16_t* p = text;; ++p) {
        char16_t ending = *p;
        // Bracket tracking keeps the colons of "[::1]:8080" inside the host.
        if (ending == u'[') inBrackets = true;
        if (ending == u']') inBrackets = false;
        // The colons of an IPv6 literal and of a scheme's "://" belong to the host.
        if (ending == u':' && (inBrackets || (p[1] == u'/' && p[2] == u'/'))) continue;
        if (ending != u',' && ending != u';' && ending != u':' && ending != u'\0') continue;
        // Reset at every cut, so an unclosed '[' cannot reach into the next token.
        inBrackets = false;
        *p = u'\0';
        // The cast wraps: 70000 becomes 4464 and "-1" becomes 65535.
        uint16_t value = static_cast<uint16_t>(WideToInt(token));
        if (ending != u':' && value != 0) {
            pending.Port = value;
        } else {
            // A new host ends the previous record. A host followed by several port tokens keeps
            // the last one.
            if (pending.Host.Length != 0) added += FinishRecord(pending, defaultType, list);
            pending.Host.AssignWide(token);
            pending.Host.Trim();
            // Lower case makes prefixes such as "HTTP=" match and makes duplicate checks ignore
            // case.
            for (uint32_t i = 0; i < pending.Host.Length; ++i) {
                char& c = pending.Host.Data[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (ending == u'\0') break;
        token = p + 1;
    }
    // The last record has no following host to finish it.
    if (pending.Host.Length != 0) added += FinishRecord(pending, defaultType, list);
    return added;
}

bool TakeProxyInfo(Platform::ProxyAnswer& answer, ProxyType defaultType, Array<Korvan::Proxy>& list)
{
    uint32_t added = 0;
    if (!answer.Proxy.empty()) {
        std::u16string text = Widen(answer.Proxy);
        added = ParseProxyList(text.data(), defaultType, list);
    }
    // DetectProxiesForUrl reuses the answer for its second query, so both texts are emptied. The
    // Bypass text is not used. True only when a new record was added.
    std::string().swap(answer.Proxy);
    std::string().swap(answer.Bypass);
    return added > 0;
}

String FormatProxyAddress(const char* host, long port)
{
    std::string text = host ? host : "";
    size_t separator = text.find("://");
    size_t start = separator == std::string::npos ? 0 : separator + 3;
    std::string scheme = text.substr(0, start);
    std::string name = text.substr(start);
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    return String("%s%s:%ld", scheme.c_str(), name.c_str(), port);
}

String WithoutHttpScheme(const String& address)
{
    String host(address);
    // Case is ignored, and at most one scheme is taken off; other schemes stay.
    for (const char* scheme : {"http://", "https://"}) {
        if (StartsWithNoCase(host.CStr(), scheme)) {
            host.RemoveLeft(static_cast<int>(strlen(scheme)));
            break;
        }
    }
    return host;
}

bool DetectProxiesForUrl(const String& pacUrl, const String& serverAddress, Array<Korvan::Proxy>& list)
{
    // An empty server address returns before any session is opened.
    if (serverAddress.Length == 0) return false;
    int error = 0;
    std::unique_ptr<Platform::ProxySession> session = Platform::ProxySession::Open(error);
    if (!session) {
        Log("Failed to open internet session: WinHttpOpen -> ");
        LogSystemError(static_cast<uint32_t>(error));
        Log("\n");
        return false;
    }
    String host = WithoutHttpScheme(serverAddress);
    std::string configUrl = pacUrl.Length ? pacUrl.CStr() : "";
    if (pacUrl.Length != 0)
        Log("Using given PAC file URL for proxy detection: %s\n", pacUrl.CStr());
    else
        Log("Trying to auto detect proxy settings for %s\n", host.CStr());

    bool result = false;
    Platform::ProxyAnswer answer;
    // An empty configUrl asks the resolver to auto-detect. Only this http query decides the
    // result; the https query below still adds to the list.
    int code = session->GetProxyForUrl(std::string("http://") + host.CStr(), configUrl, answer);
    if (code == 0) {
        result = TakeProxyInfo(answer, ProxyType::Http, list);
    } else {
        Log("WinHttpGetProxyForUrl failed: %s\n", configUrl.c_str());
        LogSystemError(static_cast<uint32_t>(code));
    }
    code = session->GetProxyForUrl(std::string("https://") + host.CStr(), configUrl, answer);
    if (code == 0) {
        TakeProxyInfo(answer, ProxyType::Https, list);
    } else {
        Log("WinHttpGetProxyForUrl failed: %s\n", configUrl.c_str());
        LogSystemError(static_cast<uint32_t>(code));
    }
    return result;
}

Array<Korvan::Proxy> GetPacProxiesForUrl(const String& serverAddress, const String& pacUrl)
{
    Array<Korvan::Proxy> list(DetectedProxySlots);
    // Without both a server and a PAC URL the list stays empty. Detection's result is not checked:
    // the list holds whatever was found.
    if (serverAddress.Length != 0 && pacUrl.Length != 0) DetectProxiesForUrl(pacUrl, serverAddress, list);
    return list;
}

Array<Korvan::Proxy> GetSystemProxiesForUrl(const String& serverAddress)
{
    Array<Korvan::Proxy> list(DetectedProxySlots);
    Platform::UserProxySettings settings;
    int code = Platform::GetUserProxySettings(settings);
    String pacUrl;
    // When the settings cannot be read, detect stays true and pacUrl empty, so auto-detection is
    // tried.
    bool detect = true;
    if (code == 0) {
        pacUrl = settings.AutoConfigUrl.c_str();
        detect = settings.AutoDetect || pacUrl.Length != 0;
    } else {
        Log("WinHttpGetIEProxyConfigForCurrentUser failed:\n");
        LogSystemError(static_cast<uint32_t>(code));
    }
    for (const std::string& why : settings.Unusable) Log("Proxy setting not used: %s\n", why.c_str());
    if (!settings.Skipped.empty()) Log("The desktop's proxy settings are not read: %s\n", settings.Skipped.c_str());
    // The fixed proxies are used only when detection is off or its http query added nothing.
    if (detect && DetectProxiesForUrl(pacUrl, serverAddress, list)) return list;
    // A host that the settings' exceptions cover is reached directly: their proxies are no
    // candidates for it.
    if (!settings.Proxies.empty() && Platform::BypassCovers(settings, serverAddress.CStr())) {
        Log("The proxy settings' exceptions (%s) cover %s: it is reached without a proxy\n", settings.Bypass.c_str(),
            WithoutHttpScheme(serverAddress).CStr());
        return list;
    }
    for (const Platform::FixedProxy& fixed : settings.Proxies) {
        Korvan::Proxy proxy;
        // "http" is the default scheme and is left off. Another scheme stays as a prefix for
        // TakeDefaultScheme to check.
        std::string host = fixed.Scheme == "http" ? fixed.Host : fixed.Scheme + "://" + fixed.Host;
        proxy.Host = host.c_str();
        proxy.Port = fixed.Port;
        proxy.User = fixed.User.c_str();
        proxy.Password = fixed.Password.c_str();
        // Any value of Serves but "http" gives Https. A fixed entry with port 0 is dropped as
        // incomplete.
        AddProxyUnique(proxy, fixed.Serves == "http" ? ProxyType::Http : ProxyType::Https, list);
    }
    return list;
}
