#pragma once
// What the launcher's workflow tests share: the scripted release server over HTTPS with a test
// CA, the same server as a scripted plain proxy, squid without authentication, with Basic and
// with fake NTLM (each started on first use), the process's application-data folder, and the
// launcher's options. Test thread only.
#include <string>
#include <vector>

#include "Base/Proxy.h"
#include "Support/Peers.h"

struct ProxyEx;

namespace LauncherTest {

struct Peers {
    TestPeers::TempFolder Dir;
    TestPeers::TestCa Ca;
    TestPeers::Peer Release;  // HTTPS, serving Root
    TestPeers::Peer Proxy;    // plain HTTP, answers CONNECT as scripted
    TestPeers::Peer Open;
    TestPeers::Peer Basic;  // user "ann", password "s3cret"
    TestPeers::Peer Ntlm;
    std::string Root;

    // Writes the release root (connection-test page, two client archives) and starts the
    // release server and the scripted proxy.
    bool Start();
    const TestPeers::Peer& Squid(TestPeers::ProxyAuth auth);
    // "127.0.0.1:" + the release server's port.
    std::string ReleaseHost() const;
    // Clears the scripts of both scripted peers.
    bool ResetScripts();
};

// Sets XDG_DATA_HOME to a folder of this process (once) and returns it.
const std::string& DataHome();
// The options as if the launcher had been started with args.
void SetOptions(std::vector<std::string> args);
// A complete candidate on 127.0.0.1.
ProxyEx Candidate(int port, ProxyType type);

}  // namespace LauncherTest
