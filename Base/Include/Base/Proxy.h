#pragma once
// The proxy record and proxy detection. Records are values owned by their
// users. Detection runs on the calling thread and blocks it while a script
// is fetched, discovered or evaluated (each step bounded by the resolver).
#include <cstdint>

#include "Base/Container/Array.h"
#include "Base/String.h"
#include "Platform/Ports.h"

namespace Platform {
struct ProxyAnswer;
}

enum class ProxyType : int32_t { None = 0, Http = 1, Https = 2 };

namespace Korvan {

struct Proxy {
    String User;
    String Password;
    // A name or an address, an IPv6 literal in brackets. A proxy that is not spoken to as a plain
    // HTTP proxy carries libcurl's scheme for it in front ("socks5h://", "https://"), as libcurl
    // and the config file take it.
    String Host;
    uint16_t Port = Platform::HttpPort;
    ProxyType Type = ProxyType::None;

    Proxy() = default;
    Proxy(const Proxy& other);
    Proxy& operator=(const Proxy& other);
    // Not virtual: records are always destroyed through their own type.
    ~Proxy() = default;

    // Empties the texts (keeping their storage), port 80, type None.
    virtual void Clear();

    // Host, port and type; credentials do not count.
    bool operator==(const Proxy& other) const;
    bool operator!=(const Proxy& other) const { return !(*this == other); }
};

}  // namespace Korvan

// The address without an "http://" or "https://" in front (either in any letter case).
String WithoutHttpScheme(const String& address);

// The proxy as libcurl takes it: the host with its scheme, if any, then ':' and the port. A bare
// IPv6 literal (as a user may type it) is put in brackets.
String FormatProxyAddress(const char* host, long port);

// The proxies that the user's proxy settings give for a server address
// (scheme optional).
Array<Korvan::Proxy> GetSystemProxiesForUrl(const String& serverAddress);

// The proxies that the script at pacUrl gives for a server address; empty
// when either is empty.
Array<Korvan::Proxy> GetPacProxiesForUrl(const String& serverAddress, const String& pacUrl);

// Appends the proxies for http:// and https:// + the address (without its
// scheme), from the script at pacUrl or, when it is empty, from one found by
// automatic discovery. True when the http query added a record.
bool DetectProxiesForUrl(const String& pacUrl, const String& serverAddress, Array<Korvan::Proxy>& list);

// Parses the answer's proxy text and releases both texts of the answer. True
// when a record was added.
bool TakeProxyInfo(Platform::ProxyAnswer& answer, ProxyType defaultType, Array<Korvan::Proxy>& list);

// Parses a proxy list text such as "http=a:8080;https=b:8443" or "a:3128,b".
// A host may be an IPv6 literal in brackets ("[::1]:3128") and may carry a
// proxy scheme of libcurl's ("https=socks5h://s:1080"). The text is cut in
// place at its separators. Returns the number of records added; records
// already in the list are not added again.
uint32_t ParseProxyList(char16_t* text, ProxyType defaultType, Array<Korvan::Proxy>& list);

// Appends a complete record that the list does not hold yet. A host whose
// scheme libcurl cannot speak to a proxy, or whose brackets do not hold an
// address alone, makes the record incomplete; "http://" is the default and
// is taken off.
bool AddProxyUnique(Korvan::Proxy& proxy, ProxyType defaultType, Array<Korvan::Proxy>& list);

// Takes an "http=" or "https=" prefix off Host and sets Type from it (None
// for other prefixes); an unprefixed host gets defaultType.
void ParseProxyTypePrefix(Korvan::Proxy& proxy, ProxyType defaultType);
