#pragma once
// The scripted release server (tests/peers/release_server.py) for the launcher's workflow
// tests: HTTPS on 127.0.0.1 with a test CA's certificate, serving a release root folder.
// Test thread only.
#include <string>

#include "Support/Peers.h"

namespace TestPeers {

// Starts the server in folder over root; true once it listens. With a certificate it speaks
// TLS on peer.Port; without one plain HTTP (for use as a scripted proxy).
bool StartReleaseServer(Peer& peer, const std::string& folder, const std::string& root, const std::string& certFile,
    const std::string& keyFile);

// Replaces the server's path overrides (the JSON object of release_server.py; "{}" for none).
bool ScriptReleaseServer(const Peer& peer, const std::string& json);

}  // namespace TestPeers
