/*
 * Starts the demo's Python release server as a TLS peer over a release root and reads back the
 * statistics records it writes into the peer's folder. StartDemoReleaseServer must run first,
 * because it sets peer.Folder, which StatisticsRecords reads from.
 */
#include "Support/DemoRelease.h"

#include <sstream>

namespace TestPeers {

std::string DemoFolder()
{
    return PeersFolder() + "/../../demo";
}

bool StartDemoReleaseServer(Peer& peer, const std::string& folder, const std::string& root, const std::string& certFile,
    const std::string& keyFile, const std::string& deployment)
{
    peer.Folder = folder;
    peer.Tls = true;
    std::vector<std::string> argv = {"/usr/bin/python3", DemoFolder() + "/release_server.py", "--dir", folder, "--root",
        root, "--cert", certFile, "--key", keyFile};
    // The server gets --deployment only when a deployment file is given; without it, it refuses
    // every statistics record.
    if (!deployment.empty()) argv.insert(argv.end(), {"--deployment", deployment});
    return peer.SpawnWithPortFile(argv, folder + "/server.log");
}

std::vector<std::string> StatisticsRecords(const Peer& peer)
{
    std::vector<std::string> records;
    std::istringstream in(ReadFile(peer.Folder + "/statistics.log"));
    // Blank lines are skipped, so a trailing newline or an empty log yields no empty record.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) records.push_back(line);
    return records;
}

}  // namespace TestPeers
