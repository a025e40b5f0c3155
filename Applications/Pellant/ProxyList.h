#pragma once
// The launcher's proxy record and its two fixed lists of proxy candidates.
// The UI thread rebuilds the lists; the network check takes entries out on the
// worker while the UI thread leaves the lists and working proxies alone. No
// lock.
#include <cstdint>

#include "Base/CommandLine.h"
#include "Base/Container/Queue.h"
#include "Base/Log.h"
#include "Base/Proxy.h"
#include "Base/String.h"

// Where the candidate lists come from: no proxy, the system's settings, the custom
// proxies or the custom script.
enum ProxyMode : int32_t {
    ProxyModeNone = 1,
    ProxyModeSystem = 2,
    ProxyModeCustom = 3,
    ProxyModeScript = 4,
};

struct ProxyEx : Korvan::Proxy {
    String UserBackup;
    String PasswordBackup;
    bool SaveCredentials = false;
    bool ForceBasicAuth = false;
    // The credentials saved for this proxy server when the record carries others of its
    // own (from the user's proxy settings): tried once when the proxy refuses its own,
    // before the user is asked; the config file keeps them, never those of the settings.
    String SavedUser;
    String SavedPassword;

    ProxyEx() = default;
    ProxyEx(const ProxyEx& other);
    // Copies every field.
    ProxyEx& operator=(const ProxyEx& other);
    ~ProxyEx() = default;

    // Empties the record, both flags and the saved credentials; the backups stay as they are.
    void Clear() override;
    // Only complete records enter a list or carry a connection.
    bool IsComplete() const;

    // The client's proxy switches: " host-switch Host port-switch Port ", then
    // auth-switch and the enciphered credentials when both are set (Credentials.cpp).
    String GetCommandLineArgs(const char* hostSwitch, const char* portSwitch, const char* authSwitch) const;
    // User and Password percent-encoded, joined by ':', enciphered with pair 5.
    String GetEncryptedCredentials() const;
};

// The slots come first so that they exist when the queue resets them.
struct ProxyListSlots {
    ProxyEx Slots[Queue<ProxyEx>::InitialCapacity];
};

// A queue over 32 inline slots: it never grows, and a 33rd entry is refused.
class ProxyList : private ProxyListSlots, public Queue<ProxyEx> {
public:
    ProxyList() : Queue<ProxyEx>(Slots) { }
    ProxyList(const ProxyList&) = delete;
    ProxyList& operator=(const ProxyList&) = delete;

    // Takes every entry out (freeing its texts) and starts the counters at 0.
    void Empty();
};

// One proxy server: the same port and the same host name, whose letter case and one
// trailing dot do not matter (as DNS reads it; "Proxy.Corp." is "proxy.corp"), nor the
// brackets of an IPv6 literal; a scheme in front (socks5h://, https://) must be the same.
bool SameProxyServer(const Korvan::Proxy& a, const Korvan::Proxy& b);

// Copies a complete record into the list of its type unless the list holds
// that proxy server already.
void AddProxyToList(ProxyList& httpProxies, ProxyList& httpsProxies, const Korvan::Proxy& proxy);

// The address whose proxies are asked for: the backend URL without its scheme.
String ProxyDetectionTarget(const String& backendUrl);

void AddPacProxies(ProxyList& httpProxies, ProxyList& httpsProxies, const String& backendUrl, const String& scriptUrl);
void AddSystemProxies(ProxyList& httpProxies, ProxyList& httpsProxies, const String& backendUrl);

// Saved credentials belong to their proxy server, in whichever list it is found; those of
// sameType come before those of otherType. An entry of list on that server without
// credentials of its own takes them: tried bare, the proxy's 407 would ask the user for
// what is saved. An entry with credentials of its own (a user in the proxy variable)
// keeps them and is tried with them first; the saved ones follow as its SavedUser and
// SavedPassword when they differ.
void AttachSavedCredentials(ProxyList& list, const ProxyEx& sameType, const ProxyEx& otherType);

// Whether the working proxy adds a candidate: not when it has saved credentials and an
// entry of list on the same server of the same type already tries them (as its own or
// after its own): it would only be the same test again.
bool AddsCandidate(ProxyList& list, const ProxyEx& working);

// "Updated proxy list, ..." and one line per entry, HTTP before HTTPS.
void LogProxyLists(ProxyList& httpProxies, ProxyList& httpsProxies);

// Rebuilds the candidate lists of an environment from its proxy mode, its
// custom proxies or script, the system's settings and its working proxies,
// which it clears for the network check to set anew. The proxies are asked
// for on behalf of defaultBackendUrl. UI thread only.
template <typename Environment>
void RebuildProxyLists(Environment& env, const String& defaultBackendUrl)
{
    env.HttpProxies.Empty();
    env.HttpsProxies.Empty();
    if (HasCommandLineOption("no-proxy")) return;
    switch (env.Mode) {
    case ProxyModeNone: break;
    case ProxyModeCustom:
        if (env.CustomHttpsProxy.IsComplete()) env.HttpsProxies.Enqueue(env.CustomHttpsProxy);
        if (env.CustomHttpProxy.IsComplete() && env.CustomHttpProxy != env.CustomHttpsProxy)
            env.HttpProxies.Enqueue(env.CustomHttpProxy);
        break;
    case ProxyModeScript:
        if (env.CustomPacFileURL.Length != 0)
            AddPacProxies(env.HttpProxies, env.HttpsProxies, defaultBackendUrl, env.CustomPacFileURL);
        break;
    default: AddSystemProxies(env.HttpProxies, env.HttpsProxies, defaultBackendUrl); break;
    }
    if (env.Mode != ProxyModeNone) {
        AttachSavedCredentials(env.HttpsProxies, env.WorkingHttpsProxy, env.WorkingHttpProxy);
        AttachSavedCredentials(env.HttpProxies, env.WorkingHttpProxy, env.WorkingHttpsProxy);
        if (env.WorkingHttpsProxy.IsComplete() && AddsCandidate(env.HttpsProxies, env.WorkingHttpsProxy))
            env.HttpsProxies.Enqueue(env.WorkingHttpsProxy);
        if (env.WorkingHttpProxy.IsComplete() && AddsCandidate(env.HttpProxies, env.WorkingHttpProxy))
            env.HttpProxies.Enqueue(env.WorkingHttpProxy);
    }
    env.WorkingHttpProxy.Clear();
    env.WorkingHttpsProxy.Clear();
    LogProxyLists(env.HttpProxies, env.HttpsProxies);
}
