#include "Platform/PeerProbe.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "Platform/Descriptor.h"

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// The step between connects to a local socket whose queue of waiting connections is full.
constexpr std::chrono::milliseconds FullQueueRetry {50};

struct Endpoint {
    sockaddr_storage Address {};
    socklen_t Length = 0;
};

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; 0 when it passed first.
int PollUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p {fd, events, 0};
        int rc = poll(&p, 1, RemainingMs(deadline));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

enum class Connection { Made, Failed, TimedOut };

Connection Connect(const Endpoint& peer, Clock::time_point deadline, Descriptor& out)
{
    const auto* address = reinterpret_cast<const sockaddr*>(&peer.Address);
    for (;;) {
        Descriptor socketFd(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socketFd.Valid()) return Connection::Failed;
        if (connect(socketFd.Get(), address, peer.Length) == 0) {
            out = std::move(socketFd);
            return Connection::Made;
        }
        // A local socket whose server takes no connections any more fills its queue; a client
        // that connects blocking would wait there.
        if (errno == EAGAIN && address->sa_family == AF_UNIX) {
            if (Clock::now() + FullQueueRetry >= deadline) return Connection::TimedOut;
            std::this_thread::sleep_for(FullQueueRetry);
            continue;
        }
        if (errno != EINPROGRESS) return Connection::Failed;
        int rc = PollUntil(socketFd.Get(), POLLOUT, deadline);
        if (rc == 0) return Connection::TimedOut;
        int error = 0;
        socklen_t size = sizeof(error);
        if (rc < 0 || getsockopt(socketFd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return Connection::Failed;
        out = std::move(socketFd);
        return Connection::Made;
    }
}

// Sends a client's first message and waits for anything back: data, the end of the
// connection or an error all mean that a peer is at work.
PeerAnswer Exchange(const Descriptor& connection, const void* request, size_t size, Clock::time_point deadline)
{
    ssize_t sent = send(connection.Get(), request, size, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) return PeerAnswer::Answers;
    return PollUntil(connection.Get(), POLLIN, deadline) == 0 ? PeerAnswer::Silent : PeerAnswer::Answers;
}

// Tries the endpoints in order, as a client does: the first that takes the connection answers
// for the peer.
PeerAnswer ProbeEndpoints(
    const std::vector<Endpoint>& endpoints, const void* request, size_t size, Clock::time_point deadline)
{
    for (const Endpoint& endpoint : endpoints) {
        Descriptor connection;
        switch (Connect(endpoint, deadline, connection)) {
        case Connection::TimedOut: return PeerAnswer::Silent;
        case Connection::Failed: continue;
        case Connection::Made: return Exchange(connection, request, size, deadline);
        }
    }
    return PeerAnswer::Unreachable;
}

bool LocalEndpoint(const std::string& path, bool abstract, Endpoint& out)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    if (path.empty() || offset + path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path + offset, path.data(), path.size());
    memcpy(&out.Address, &address, sizeof(address));
    // An abstract name is as long as given, without a terminating zero.
    out.Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return true;
}

// A name lookup that waits no longer than the deadline. A lookup still running then is left
// to the resolver's thread, which owns it from there on.
// A lookup on a thread of its own, shared with it: one that does not end in time is left to
// that thread, which still writes its answer here.
struct HostLookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Ended = false;
    std::vector<Endpoint> Found;
};

std::vector<Endpoint> Resolve(
    const std::string& host, uint16_t port, int family, Clock::time_point deadline, bool& timedOut)
{
    auto lookup = std::make_shared<HostLookup>();
    try {
        std::thread([lookup, host, port, family] {
            addrinfo hints {};
            hints.ai_family = family;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            std::vector<Endpoint> found;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
                for (addrinfo* entry = list; entry; entry = entry->ai_next) {
                    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
                    Endpoint endpoint;
                    memcpy(&endpoint.Address, entry->ai_addr, entry->ai_addrlen);
                    endpoint.Length = entry->ai_addrlen;
                    if (entry->ai_family == AF_INET)
                        reinterpret_cast<sockaddr_in*>(&endpoint.Address)->sin_port = htons(port);
                    else if (entry->ai_family == AF_INET6)
                        reinterpret_cast<sockaddr_in6*>(&endpoint.Address)->sin6_port = htons(port);
                    else
                        continue;
                    found.push_back(endpoint);
                }
                freeaddrinfo(list);
            }
            std::lock_guard<std::mutex> hold(lookup->Lock);
            lookup->Found = std::move(found);
            lookup->Ended = true;
            lookup->Done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    std::unique_lock<std::mutex> hold(lookup->Lock);
    if (!lookup->Done.wait_until(hold, deadline, [&] { return lookup->Ended; })) {
        timedOut = true;
        return {};
    }
    return lookup->Found;
}

PeerAnswer ProbeHost(const std::string& host, unsigned long port, int family, const void* request, size_t size,
    Clock::time_point deadline)
{
    if (host.empty() || port == 0 || port > 65535) return PeerAnswer::Unreachable;
    bool timedOut = false;
    std::vector<Endpoint> endpoints = Resolve(host, static_cast<uint16_t>(port), family, deadline, timedOut);
    if (timedOut) return PeerAnswer::Silent;
    return ProbeEndpoints(endpoints, request, size, deadline);
}

bool ParseNumber(const std::string& text, unsigned long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

// A value of a bus address, with its %XX escapes undone.
std::string Unescape(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out += static_cast<char>(std::strtoul(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

namespace {

// The child that holds the display's probe connection, and the pipe end whose closing lets it go.
pid_t HeldProbe = -1;
int HeldProbeRelease = -1;

}  // namespace

PeerAnswer ProbeDisplay(const std::string& display, std::chrono::milliseconds wait)
{
    ReleaseDisplayProbe();
    // xcb connects as the toolkit will (every form of the name, the credentials from the
    // authority file, which an ssh -X forward checks), but has no bound of its own: it runs in
    // a child that is ended at the deadline.
    Clock::time_point deadline = Clock::now() + wait;
    int ready[2];
    int release[2];
    // Without a child the toolkit connects unbounded, as it always did.
    if (pipe2(ready, O_CLOEXEC) != 0) return PeerAnswer::Unreachable;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return PeerAnswer::Unreachable;
    }
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection)) _exit(1);
        // The connection stays until the toolkit has its own: an X server whose last client
        // leaves resets, and a connection made meanwhile fails.
        char byte = 0;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) { }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    Descriptor readyEnd(ready[0]);
    Descriptor releaseEnd(release[1]);
    if (child < 0) return PeerAnswer::Unreachable;
    char byte = 0;
    int polled = PollUntil(readyEnd.Get(), POLLIN, deadline);
    ssize_t got = polled > 0 ? read(readyEnd.Get(), &byte, 1) : -1;
    if (got == 1) {
        HeldProbe = child;
        HeldProbeRelease = releaseEnd.Release();
        return PeerAnswer::Answers;
    }
    int status = 0;
    if (polled == 0) kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return polled == 0 ? PeerAnswer::Silent : PeerAnswer::Unreachable;
}

void ReleaseDisplayProbe()
{
    if (HeldProbe < 0) return;
    close(HeldProbeRelease);
    int status = 0;
    while (waitpid(HeldProbe, &status, 0) < 0 && errno == EINTR) { }
    HeldProbe = -1;
    HeldProbeRelease = -1;
}

PeerAnswer ProbeSessionBus(const std::string& address, std::chrono::milliseconds wait)
{
    // A client opens with one zero byte, then its lines; a server answers AUTH without a
    // mechanism with the list of those it offers.
    static const char request[] = "\0AUTH\r\n";
    Clock::time_point deadline = Clock::now() + wait;
    for (const std::string& entry : Split(address, ';')) {
        size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        std::string transport = entry.substr(0, colon);
        std::string path, abstract, host, port, family;
        for (const std::string& pair : Split(entry.substr(colon + 1), ',')) {
            size_t equals = pair.find('=');
            if (equals == std::string::npos) continue;
            std::string key = pair.substr(0, equals);
            std::string value = Unescape(pair.substr(equals + 1));
            if (key == "path") path = value;
            if (key == "abstract") abstract = value;
            if (key == "host") host = value;
            if (key == "port") port = value;
            if (key == "family") family = value;
        }
        PeerAnswer answer = PeerAnswer::Unreachable;
        if (transport == "unix") {
            Endpoint endpoint;
            bool usable = !path.empty() ? LocalEndpoint(path, false, endpoint)
                                        : !abstract.empty() && LocalEndpoint(abstract, true, endpoint);
            if (usable) answer = ProbeEndpoints({endpoint}, request, sizeof(request) - 1, deadline);
        } else if (transport == "tcp") {
            unsigned long portNumber = 0;
            int addressFamily = family == "ipv4" ? AF_INET : family == "ipv6" ? AF_INET6 : AF_UNSPEC;
            if (ParseNumber(port, portNumber))
                answer = ProbeHost(host.empty() ? "localhost" : host, portNumber, addressFamily, request,
                    sizeof(request) - 1, deadline);
        }
        if (answer != PeerAnswer::Unreachable) return answer;
    }
    return PeerAnswer::Unreachable;
}

}  // namespace Platform
