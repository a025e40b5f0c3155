/*
 * Runs the Python PAC script server as a peer inside a private temporary folder. Scripts are
 * written under root/, the server is spawned with that folder and reports its port through a port
 * file, and the request log it writes there is read back line by line. On destruction the server
 * is stopped first and then the folder is removed with all it holds.
 */
#include "Support/PacServer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

PacServer::PacServer()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pacserver-XXXXXX";
    if (mkdtemp(pattern.data())) folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/root");
}

PacServer::~PacServer()
{
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool PacServer::Start(const std::string& wpadHost)
{
    std::vector<std::string> args = {"/usr/bin/python3", TestPeers::PeersFolder() + "/pac_server.py", "--dir", folder_,
        "--root", folder_ + "/root", "--lifetime", "120"};
    if (!wpadHost.empty()) {
        args.push_back("--wpad-host");
        args.push_back(wpadHost);
    }
    // SpawnWithPortFile looks for the port file in peer_.Folder, so that must be set first.
    peer_.Folder = folder_;
    bool started = peer_.SpawnWithPortFile(args, folder_ + "/server.log");
    port_ = peer_.Port;
    return started;
}

void PacServer::Stop()
{
    peer_.Stop();
}

void PacServer::AddScript(const std::string& name, const std::string& text)
{
    // An existing script of that name is overwritten.
    std::ofstream(folder_ + "/root/" + name, std::ios::binary) << text;
}

std::string PacServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PacServer::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream text(TestPeers::ReadFile(folder_ + "/requests.log"));
    std::string line;
    while (std::getline(text, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}
