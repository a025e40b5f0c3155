/*
 * Maintains the launcher's proxy records and the fixed-capacity candidate lists. Proxies from a
 * PAC script or the system settings pass through AddProxyToList, which keeps only complete records
 * and one entry per server in the list of their type. Saved credentials of the working proxies are
 * then attached to matching entries, and AddsCandidate decides whether a working proxy would be a
 * new test. Server identity is the port plus the host name as normalized by ServerName.
 */
#include "Pellant/ProxyList.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "Base/TextHelpers.h"

ProxyEx::ProxyEx(const ProxyEx& other)
    : Korvan::Proxy(other), UserBackup(other.UserBackup), PasswordBackup(other.PasswordBackup),
      SaveCredentials(other.SaveCredentials), ForceBasicAuth(other.ForceBasicAuth), SavedUser(other.SavedUser),
      SavedPassword(other.SavedPassword)
{ }

ProxyEx& ProxyEx::operator=(const ProxyEx& other)
{
    if (this != &other) {
        Korvan::Proxy::operator=(other);
        UserBackup = other.UserBackup;
        PasswordBackup = other.PasswordBackup;
        SaveCredentials = other.SaveCredentials;
        ForceBasicAuth = other.ForceBasicAuth;
        SavedUser = other.SavedUser;
        SavedPassword = other.SavedPassword;
    }
    return *this;
}

void ProxyEx::Clear()
{
    Korvan::Proxy::Clear();
    SaveCredentials = false;
    ForceBasicAuth = false;
    SavedUser.Assign(nullptr, 0);
    SavedPassword.Assign(nullptr, 0);
}

bool ProxyEx::IsComplete() const
{
    // All three must be set, so a host without a port, or a record of type None, is not complete.
    return Host.Length != 0 && Port != 0 && Type != ProxyType::None;
}

void ProxyList::Empty()
{
    while (Count() > 0) {
        ProxyEx& entry = Dequeue();
        // Each slot is destroyed and rebuilt in place, so its strings are released and it holds a
        // default record when reused.
        entry.~ProxyEx();
        new (&entry) ProxyEx();
    }
    ReadPos = 0;
    WritePos = 0;
}

namespace {

// The host name as DNS compares it: lower case, without one trailing dot and without the
// brackets of an IPv6 literal; a scheme other than the default http stays in front.
std::string ServerName(const String& host)
{
    std::string name(host.CStr());
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name.rfind("http://", 0) == 0) name.erase(0, 7);
    size_t separator = name.find("://");
    size_t start = separator == std::string::npos ? 0 : separator + 3;
    // Requiring two or more characters after the scheme leaves a lone "[" or "." as it is.
    if (name.size() > start + 1 && name[start] == '[' && name.back() == ']') {
        name.pop_back();
        name.erase(start, 1);
    }
    if (name.size() > start + 1 && name.back() == '.') name.pop_back();
    return name;
}

}  // namespace

bool SameProxyServer(const Korvan::Proxy& a, const Korvan::Proxy& b)
{
    // The port is compared first, which skips the string work when the ports differ.
    return a.Port == b.Port && ServerName(a.Host) == ServerName(b.Host);
}

void AddProxyToList(ProxyList& httpProxies, ProxyList& httpsProxies, const Korvan::Proxy& proxy)
{
    ProxyEx candidate;
    // Only the Korvan::Proxy part is copied, so the added fields keep their defaults.
    static_cast<Korvan::Proxy&>(candidate) = proxy;
    if (!candidate.IsComplete()) return;
    // Https records go to httpsProxies and every other type to httpProxies.
    ProxyList& list = candidate.Type == ProxyType::Https ? httpsProxies : httpProxies;
    // The first record for a server wins; later ones are dropped even when their credentials
    // differ.
    for (uint32_t i = 0; i < list.Count(); ++i)
        if (SameProxyServer(list.Peek(i), candidate)) return;
    list.Enqueue(candidate);
}

String ProxyDetectionTarget(const String& backendUrl)
{
    return WithoutHttpScheme(backendUrl);
}

void AddPacProxies(ProxyList& httpProxies, ProxyList& httpsProxies, const String& backendUrl, const String& scriptUrl)
{
    Array<Korvan::Proxy> found = GetPacProxiesForUrl(ProxyDetectionTarget(backendUrl), scriptUrl);
    for (const Korvan::Proxy& proxy : found) AddProxyToList(httpProxies, httpsProxies, proxy);
}

void AddSystemProxies(ProxyList& httpProxies, ProxyList& httpsProxies, const String& backendUrl)
{
    Array<Korvan::Proxy> found = GetSystemProxiesForUrl(ProxyDetectionTarget(backendUrl));
    for (const Korvan::Proxy& proxy : found) AddProxyToList(httpProxies, httpsProxies, proxy);
}

namespace {

bool HasSavedCredentials(const ProxyEx& proxy)
{
    return proxy.IsComplete() && proxy.SaveCredentials && proxy.User.Length != 0;
}

bool SameCredentials(const String& user, const String& password, const ProxyEx& b)
{
    // Compares byte by byte, so letter case counts in both the user and the password.
    return strcmp(user.CStr(), b.User.CStr()) == 0 && strcmp(password.CStr(), b.Password.CStr()) == 0;
}

}  // namespace

void AttachSavedCredentials(ProxyList& list, const ProxyEx& sameType, const ProxyEx& otherType)
{
    for (uint32_t i = 0; i < list.Count(); ++i) {
        ProxyEx& entry = list.Peek(i);
        const ProxyEx* saved = nullptr;
        // sameType is checked first, so when both working proxies are on the entry's server, the
        // credentials of the entry's own type are attached.
        if (HasSavedCredentials(sameType) && SameProxyServer(entry, sameType))
            saved = &sameType;
        else if (HasSavedCredentials(otherType) && SameProxyServer(entry, otherType))
            saved = &otherType;
        if (!saved) continue;
        if (entry.User.Length == 0) {
            entry.User = saved->User;
            entry.Password = saved->Password;
            // The entry now carries the saved credentials and is flagged as saving them.
            entry.SaveCredentials = true;
        } else if (SameCredentials(entry.User, entry.Password, *saved)) {
            // The settings give what is saved: it stays saved.
            entry.SaveCredentials = true;
        } else {
            entry.SavedUser = saved->User;
            entry.SavedPassword = saved->Password;
        }
    }
}

bool AddsCandidate(ProxyList& list, const ProxyEx& working)
{
    if (!HasSavedCredentials(working)) return true;
    for (uint32_t i = 0; i < list.Count(); ++i) {
        ProxyEx& entry = list.Peek(i);
        // Unlike AttachSavedCredentials, only entries of the working proxy's own type count here.
        if (entry.Type != working.Type || !SameProxyServer(entry, working)) continue;
        if (SameCredentials(entry.User, entry.Password, working) ||
            SameCredentials(entry.SavedUser, entry.SavedPassword, working))
            return false;
    }
    return true;
}

void LogProxyLists(ProxyList& httpProxies, ProxyList& httpsProxies)
{
    Log("Updated proxy list, found the following entries:\n");
    for (ProxyList* list : {&httpProxies, &httpsProxies}) {
        for (uint32_t i = 0; i < list->Count(); ++i) {
            ProxyEx& entry = list->Peek(i);
            // The port is cast to int to match %d.
            Log("\t%s:%d\n", entry.Host.CStr(), static_cast<int>(entry.Port));
        }
    }
}
