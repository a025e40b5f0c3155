#include "Platform/PeerProbe.h"

#include <atomic>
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
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "Platform/Descriptor.h"
#include "Platform/EndSignals.h"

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
// The probe's child while EndDisplayProbe may end it, and whether an end of the program began.
std::atomic<pid_t> ProbeChild {-1};
std::atomic<bool> ProbeEnding {false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The longest refusal of an X server that the probe passes on.
constexpr size_t RefusalLength = 256;

// A Wayland client's first message: wl_display (object 1) sync (opcode 0, 12 bytes) with the new
// callback's id 2. A compositor answers with the callback's done.
constexpr uint32_t WaylandSync[3] = {1, (12u << 16) | 0, 2};

// Reaps the probe's child. From here on EndDisplayProbe no longer names it, so that its id names
// no other process then; an end that began before ends the program in a moment.
void ReapProbeChild(pid_t child)
{
    pid_t expected = child;
    ProbeChild.compare_exchange_strong(expected, -1);
    while (ProbeEnding.load()) pause();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
}

// The child's side: xcb connects as the toolkit will (every form of the name, the credentials
// from the authority file, which an ssh -X forward checks), but has no bound of its own. It holds
// none of the caller's descriptors (a caller reading the program's output would wait for it too)
// and ends with the program. xcb writes a server's refusal to standard error: the reason pipe.
[[noreturn]] void RunDisplayProbe(
    const std::string& display, pid_t parent, int nothing, int reason, int ready, int release)
{
    if (!EndWithParent(parent)) _exit(1);
    ResetEndSignals();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Moved out of the way first: any of them may be 0 to 4 where the program started with a
    // standard descriptor closed.
    int moved[4];
    int kept[4] = {nothing, reason, ready, release};
    for (int i = 0; i < 4; ++i)
        if ((moved[i] = fcntl(kept[i], F_DUPFD, 10)) < 0) _exit(1);
    if (dup2(moved[0], STDIN_FILENO) < 0 || dup2(moved[0], STDOUT_FILENO) < 0 || dup2(moved[1], STDERR_FILENO) < 0 ||
        dup2(moved[2], 3) < 0 || dup2(moved[3], 4) < 0)
        _exit(1);
    closefrom(5);
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) _exit(1);
    // The connection stays until the toolkit has its own: an X server whose last client leaves
    // resets, and a connection made meanwhile fails.
    char byte = 0;
    if (write(3, &byte, 1) != 1) _exit(1);
    while (read(4, &byte, 1) < 0 && errno == EINTR) { }
    _exit(0);
}

struct XProbe {
    pid_t Child = -1;
    Descriptor Ready;
    Descriptor Reason;
    Descriptor Release;
};

// Starts the X probe's child; false when it cannot be started, and the toolkit then connects
// unbounded, as it always did.
bool StartXProbe(const std::string& display, XProbe& probe)
{
    int ready[2], release[2], reason[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    Descriptor readyRead(ready[0]), readyWrite(ready[1]);
    if (pipe2(release, O_CLOEXEC) != 0) return false;
    Descriptor releaseRead(release[0]), releaseWrite(release[1]);
    if (pipe2(reason, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    Descriptor reasonRead(reason[0]), reasonWrite(reason[1]);
    Descriptor nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nothing.Valid()) return false;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0)
        RunDisplayProbe(display, parent, nothing.Get(), reasonWrite.Get(), readyWrite.Get(), releaseRead.Get());
    if (child < 0) return false;
    ProbeChild.store(child);
    probe.Child = child;
    probe.Ready = std::move(readyRead);
    probe.Reason = std::move(reasonRead);
    probe.Release = std::move(releaseWrite);
    return true;
}

// What the server said, fit for one log line.
std::string ReadRefusal(const Descriptor& reason)
{
    char text[RefusalLength];
    ssize_t got = read(reason.Get(), text, sizeof(text));
    std::string refusal;
    for (ssize_t i = 0; i < got; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        refusal += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    size_t first = refusal.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return refusal.substr(first, refusal.find_last_not_of(' ') - first + 1);
}

// Connects to the Wayland socket and sends the first message: nothing while the connection waits
// for the answer.
std::optional<PeerAnswer> StartWaylandProbe(
    const std::string& socketPath, Clock::time_point deadline, Descriptor& connection)
{
    Endpoint endpoint;
    if (!LocalEndpoint(socketPath, false, endpoint)) return PeerAnswer::Unreachable;
    switch (Connect(endpoint, deadline, connection)) {
    case Connection::TimedOut: return PeerAnswer::Silent;
    case Connection::Failed: return PeerAnswer::Unreachable;
    case Connection::Made: break;
    }
    // A compositor that closed the connection at once is at work: the toolkit finds out.
    if (send(connection.Get(), WaylandSync, sizeof(WaylandSync), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
        return PeerAnswer::Answers;
    return std::nullopt;
}

}  // namespace

std::string WaylandSocketPath(const char* waylandDisplay, const char* runtimeDir)
{
    // The toolkit does not try Wayland without a runtime folder.
    if (!runtimeDir) return "";
    std::string name = waylandDisplay && *waylandDisplay ? waylandDisplay : "wayland-0";
    if (name[0] == '/') return name;
    // libwayland takes a relative name only in an absolute runtime folder.
    if (runtimeDir[0] != '/') return "";
    return std::string(runtimeDir) + "/" + name;
}

DisplayAnswers ProbeDisplays(
    const std::string& display, const std::string& waylandSocket, std::chrono::milliseconds wait)
{
    // An earlier probe's connection goes only once this one is done: the server would reset
    // when it left, and fail a connection made meanwhile.
    pid_t earlier = HeldProbe;
    int earlierRelease = HeldProbeRelease;
    HeldProbe = -1;
    HeldProbeRelease = -1;
    DisplayAnswers answers;
    Clock::time_point deadline = Clock::now() + wait;
    XProbe x;
    bool xWaits = !display.empty() && StartXProbe(display, x);
    Descriptor wayland;
    bool waylandWaits = false;
    if (!waylandSocket.empty()) {
        std::optional<PeerAnswer> known = StartWaylandProbe(waylandSocket, deadline, wayland);
        waylandWaits = !known;
        if (known) answers.Wayland = *known;
    }
    while (xWaits || waylandWaits) {
        pollfd waits[2];
        nfds_t count = 0;
        if (xWaits) waits[count++] = {x.Ready.Get(), POLLIN, 0};
        if (waylandWaits) waits[count++] = {wayland.Get(), POLLIN, 0};
        int rc = poll(waits, count, RemainingMs(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        for (nfds_t i = 0; i < count; ++i) {
            if (!waits[i].revents) continue;
            if (waits[i].fd == wayland.Get()) {
                // Data, the end of the connection or an error: a compositor is at work.
                answers.Wayland = PeerAnswer::Answers;
                waylandWaits = false;
                continue;
            }
            char byte = 0;
            if (read(x.Ready.Get(), &byte, 1) == 1) {
                answers.X = PeerAnswer::Answers;
                HeldProbe = x.Child;
                HeldProbeRelease = x.Release.Release();
            } else {
                // The child ended without a connection: the server refused it, or there is none.
                ReapProbeChild(x.Child);
                answers.X = PeerAnswer::Unreachable;
                answers.XRefusal = ReadRefusal(x.Reason);
            }
            xWaits = false;
        }
    }
    if (waylandWaits) answers.Wayland = PeerAnswer::Silent;
    if (xWaits) {
        answers.X = PeerAnswer::Silent;
        kill(x.Child, SIGKILL);
        ReapProbeChild(x.Child);
    }
    if (earlier >= 0) {
        close(earlierRelease);
        ReapProbeChild(earlier);
    }
    return answers;
}

PeerAnswer ProbeDisplay(const std::string& display, std::chrono::milliseconds wait)
{
    return ProbeDisplays(display, "", wait).X;
}

void ReleaseDisplayProbe()
{
    if (HeldProbe < 0) return;
    close(HeldProbeRelease);
    ReapProbeChild(HeldProbe);
    HeldProbe = -1;
    HeldProbeRelease = -1;
}

void EndDisplayProbe()
{
    ProbeEnding.store(true);
    pid_t child = ProbeChild.load();
    if (child > 0) kill(child, SIGKILL);
}

std::string SessionBusAddress()
{
    const char* given = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (given && *given) return given;
    const char* runtimeDir = getenv("XDG_RUNTIME_DIR");
    if (!runtimeDir || runtimeDir[0] != '/') return "";
    std::string path = std::string(runtimeDir) + "/bus";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
    // Every byte but the few an address leaves as they are is %XX.
    static const char hex[] = "0123456789abcdef";
    std::string address = "unix:path=";
    for (unsigned char c : path) {
        if (isalnum(c) || strchr("-_/.\\*", c)) {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += hex[c >> 4];
            address += hex[c & 15];
        }
    }
    return address;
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
