#pragma once
// A name server that has gone silent: a UDP socket on port 53 of a loopback address of its own
// takes every query and answers none, and a resolv.conf naming it is bound over
// /etc/resolv.conf in the test's private mount namespace (ScratchMount's). The name lookups of
// the test thread and of the programs it starts then hang for as long as the resolver's options
// let them; the machine's own lookups are not touched. Root only; test thread only.
#include <string>

#include "Support/ScratchMount.h"

namespace TestPeers {

class SilentNameServer {
public:
    SilentNameServer() = default;
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Starts it, its resolv.conf in folder with the given options line (such as "timeout:10
    // attempts:3"; empty for the resolver's defaults). Empty on success, else why not.
    std::string Start(const std::string& folder, const std::string& options = "");

private:
    int Socket = -1;
    ScratchMount Resolv;
};

}  // namespace TestPeers
