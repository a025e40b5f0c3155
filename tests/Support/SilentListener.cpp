/*
 * Opens a listening stream socket that nothing ever accepts from, on loopback TCP, on a Unix path
 * or under an abstract Unix name. Socket is assigned only after bind and listen have both
 * succeeded, so a failed attempt leaves it as it was.
 */
#include "Support/SilentListener.h"

#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Deep enough for every connection a test makes.
constexpr int Backlog = 64;

}  // namespace

bool SilentListener::ListenTcp(int port)
{
    Platform::Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to loopback only, so nothing outside the machine can connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd.Get(), Backlog) != 0)
        return false;
    Socket = std::move(fd);
    return true;
}

bool SilentListener::ListenUnix(const std::string& path, bool abstract)
{
    Platform::Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte, which the zeroed address already holds at
    // sun_path[0].
    size_t offset = abstract ? 1 : 0;
    if (offset + path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path + offset, path.data(), path.size());
    // A file path's length counts its terminating zero byte. An abstract name's length does not,
    // because every byte within the length belongs to the name.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd.Get(), Backlog) != 0)
        return false;
    Socket = std::move(fd);
    return true;
}

std::string SilentListener::ListenAsTcpDisplay(int first)
{
    // With the default first of 60, this tries ports 6060 to 6259.
    for (int n = first; n < first + 200; ++n)
        if (ListenTcp(6000 + n)) return "127.0.0.1:" + std::to_string(n);
    return "";
}
