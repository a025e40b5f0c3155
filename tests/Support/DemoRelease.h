#pragma once

// The bundled release's local release server (demo/release_server.py) as a test peer:
// HTTPS on 127.0.0.1, the release-server protocol over a release root, statistics records in
// folder/statistics.log. Test thread only.

#include "Support/Peers.h"

#include <string>
#include <vector>

namespace TestPeers {

// The demo folder of the source tree.
std::string DemoFolder();

// deployment: the file whose StatisticsPassword the server accepts; empty refuses every record.
bool StartDemoReleaseServer(Peer& peer, const std::string& folder, const std::string& root, const std::string& certFile,
    const std::string& keyFile, const std::string& deployment);

// The statistics records received so far, one JSON text each.
std::vector<std::string> StatisticsRecords(const Peer& peer);

}  // namespace TestPeers
