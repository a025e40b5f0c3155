#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace TestPeers {

bool StartReleaseServer(Peer& peer, const std::string& folder, const std::string& root, const std::string& certFile,
    const std::string& keyFile)
{
    peer.Folder = folder;
    std::remove((folder + "/port").c_str());
    std::vector<std::string> argv = {
        "/usr/bin/python3", PeersFolder() + "/release_server.py", "--dir", folder, "--root", root};
    if (!certFile.empty()) argv.insert(argv.end(), {"--cert", certFile, "--key", keyFile});
    if (!peer.Spawn(argv, folder + "/peer.log")) return false;
    TestWait::Until([&] { return FileExists(folder + "/port"); });
    peer.Port = std::atoi(ReadFile(folder + "/port").c_str());
    peer.Tls = !certFile.empty();
    if (peer.Port <= 0) {
        peer.Stop();
        return false;
    }
    return true;
}

bool ScriptReleaseServer(const Peer& peer, const std::string& json)
{
    std::string tmp = peer.Folder + "/script.json.tmp";
    return WriteFile(tmp, json) && std::rename(tmp.c_str(), (peer.Folder + "/script.json").c_str()) == 0;
}

}  // namespace TestPeers
