/*
 * Starts release_server.py through Peer::SpawnWithPortFile and replaces the script file that it
 * reads.
 */
#include "Support/ReleasePeer.h"

#include <cstdio>

namespace TestPeers {

bool StartReleaseServer(Peer& peer, const std::string& folder, const std::string& root, const std::string& certFile,
    const std::string& keyFile)
{
    peer.Folder = folder;
    peer.Tls = !certFile.empty();
    std::vector<std::string> argv = {
        "/usr/bin/python3", PeersFolder() + "/release_server.py", "--dir", folder, "--root", root};
    if (!certFile.empty()) argv.insert(argv.end(), {"--cert", certFile, "--key", keyFile});
    return peer.SpawnWithPortFile(argv, folder + "/peer.log");
}

bool ScriptReleaseServer(const Peer& peer, const std::string& json)
{
    std::string tmp = peer.Folder + "/script.json.tmp";
    // The script is written beside the target and renamed over it, so the server never reads a
    // half-written script.json; the rename replaces the old file in one step.
    return WriteFile(tmp, json) && std::rename(tmp.c_str(), (peer.Folder + "/script.json").c_str()) == 0;
}

}  // namespace TestPeers
