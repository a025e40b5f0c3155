#include "Pellant/ProxyList.h"

#include <cstring>
#include <new>

#include "Base/TextHelpers.h"

ProxyEx::ProxyEx(const ProxyEx& other)
    : Korvan::Proxy(other), UserBackup(other.UserBackup), PasswordBackup(other.PasswordBackup),
      SaveCredentials(other.SaveCredentials), ForceBasicAuth(other.ForceBasicAuth)
{ }

ProxyEx& ProxyEx::operator=(const ProxyEx& other)
{
    if (this != &other) {
        Korvan::Proxy::operator=(other);
        UserBackup = other.UserBackup;
        PasswordBackup = other.PasswordBackup;
        SaveCredentials = other.SaveCredentials;
        ForceBasicAuth = other.ForceBasicAuth;
    }
    return *this;
}

void ProxyEx::Clear()
{
    Korvan::Proxy::Clear();
    SaveCredentials = false;
    ForceBasicAuth = false;
}

bool ProxyEx::IsComplete() const
{
    return Host.Length != 0 && Port != 0 && Type != ProxyType::None;
}

void ProxyList::Empty()
{
    while (Count() > 0) {
        ProxyEx& entry = Dequeue();
        entry.~ProxyEx();
        new (&entry) ProxyEx();
    }
    ReadPos = 0;
    WritePos = 0;
}

void AddProxyToList(ProxyList& httpProxies, ProxyList& httpsProxies, const Korvan::Proxy& proxy)
{
    ProxyEx candidate;
    static_cast<Korvan::Proxy&>(candidate) = proxy;
    if (!candidate.IsComplete()) return;
    ProxyList& list = candidate.Type == ProxyType::Https ? httpsProxies : httpProxies;
    for (uint32_t i = 0; i < list.Count(); ++i)
        if (list.Peek(i) == candidate) return;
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

bool SameServer(const ProxyEx& a, const ProxyEx& b)
{
    return a.Port == b.Port && strcmp(a.Host.CStr(), b.Host.CStr()) == 0;
}

bool SameCredentials(const ProxyEx& a, const ProxyEx& b)
{
    return strcmp(a.User.CStr(), b.User.CStr()) == 0 && strcmp(a.Password.CStr(), b.Password.CStr()) == 0;
}

}  // namespace

void AttachSavedCredentials(ProxyList& list, const ProxyEx& sameType, const ProxyEx& otherType)
{
    for (uint32_t i = 0; i < list.Count(); ++i) {
        ProxyEx& entry = list.Peek(i);
        const ProxyEx* saved = nullptr;
        if (HasSavedCredentials(sameType) && SameServer(entry, sameType))
            saved = &sameType;
        else if (HasSavedCredentials(otherType) && SameServer(entry, otherType))
            saved = &otherType;
        if (!saved) continue;
        entry.User = saved->User;
        entry.Password = saved->Password;
        entry.SaveCredentials = true;
    }
}

bool AddsCandidate(ProxyList& list, const ProxyEx& working)
{
    if (!HasSavedCredentials(working)) return true;
    for (uint32_t i = 0; i < list.Count(); ++i) {
        ProxyEx& entry = list.Peek(i);
        if (entry == working && SameCredentials(entry, working)) return false;
    }
    return true;
}

void LogProxyLists(ProxyList& httpProxies, ProxyList& httpsProxies)
{
    Log("Updated proxy list, found the following entries:\n");
    for (ProxyList* list : {&httpProxies, &httpsProxies}) {
        for (uint32_t i = 0; i < list->Count(); ++i) {
            ProxyEx& entry = list->Peek(i);
            Log("\t%s:%d\n", entry.Host.CStr(), static_cast<int>(entry.Port));
        }
    }
}
