#pragma once
// The PAC script server of tests/peers/pac_server.py on 127.0.0.1, in a
// temporary folder of its own: a peer of Support/Peers.h, its output in
// server.log there. Started and stopped (by its pid) by the test's own thread.
#include <string>
#include <vector>

#include "Support/Peers.h"

class PacServer {
public:
    PacServer();
    ~PacServer();
    PacServer(const PacServer&) = delete;
    PacServer& operator=(const PacServer&) = delete;

    // Serves the scripts written with AddScript under /files/; wpadHost makes
    // /wpad.dat answer only for that Host header. False when it did not start.
    bool Start(const std::string& wpadHost = "");
    void Stop();

    void AddScript(const std::string& name, const std::string& text);
    std::string Url(const std::string& path) const;
    int Port() const { return port_; }
    // Request lines "<host> <path> <auth>" so far.
    std::vector<std::string> Requests() const;
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    TestPeers::Peer peer_;
    int port_ = 0;
};
