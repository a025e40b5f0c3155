#include "Support/SilentNameServer.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Support/Peers.h"

namespace TestPeers {

namespace {

// Addresses of 127.0.0.0/8 tried before giving up: another test may hold one.
constexpr int AddressAttempts = 20;

}  // namespace

SilentNameServer::~SilentNameServer()
{
    // The resolv.conf goes first: nothing is left naming a closed socket.
    Resolv.Unmount();
    if (Socket >= 0) close(Socket);
}

std::string SilentNameServer::Start(const std::string& folder, const std::string& options)
{
    if (std::string why = MountsUnavailable(); !why.empty()) return why;
    // Bound and never read: a query is taken and dropped, where a port without a socket would
    // answer at once with a refusal that ends the lookup.
    Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) return std::string("socket: ") + strerror(errno);
    std::random_device random;
    std::string address;
    for (int attempt = 0; attempt < AddressAttempts && address.empty(); ++attempt) {
        sockaddr_in name {};
        name.sin_family = AF_INET;
        name.sin_port = htons(53);
        name.sin_addr.s_addr = htonl(0x7F000000u | (random() % 0xFFFF00u + 0x100u));
        if (bind(Socket, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) continue;
        char text[INET_ADDRSTRLEN];
        address = inet_ntop(AF_INET, &name.sin_addr, text, sizeof text);
    }
    if (address.empty()) return std::string("no loopback address for the name server: ") + strerror(errno);
    std::string conf = folder + "/resolv.conf";
    std::string text = "nameserver " + address + "\n";
    if (!options.empty()) text += "options " + options + "\n";
    if (!WriteFile(conf, text)) return "cannot write " + conf;
    return Resolv.Bind(conf, "/etc/resolv.conf");
}

}  // namespace TestPeers
