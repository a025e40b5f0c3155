#pragma once
// The scripted file-management service (tests/peers/fileservice_server.py) for the
// file-service tests, and the one test CA of the process: the request provider reads
// its trust anchors once per process, so every test of a process shares them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "Base/CommandLine.h"
#include "Support/Peers.h"

namespace FileServiceTest {

inline const TestPeers::TestCa& Ca()
{
    static TestPeers::TempFolder folder;
    static TestPeers::TestCa ca;
    static const bool made = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // libcurl would otherwise send loopback requests to a proxy of the environment.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        return ca.Create(folder.Sub("ca")) && ca.IssueServer(folder.Sub("ca"), "server");
    }();
    EXPECT_TRUE(made);
    return ca;
}

// Replaces the process's options with the test CA as "certs" plus the given ones.
inline void SetOptions(const std::vector<std::pair<std::string, std::string>>& options = {})
{
    const std::string bundle = Ca().CertFile;
    FreeCommandLineBuffers();
    AddCommandLineOption("certs", bundle.c_str());
    for (const auto& [name, value] : options) AddCommandLineOption(name.c_str(), value.c_str());
}

struct Server {
    TestPeers::TempFolder Dir;
    TestPeers::Peer Peer;
    std::string Store;

    // TLS with the test CA's server certificate unless certFile is given; plain HTTP when
    // tls is false. args go to the script (--user, --protect).
    bool Start(bool tls, const std::vector<std::string>& args = {}, const std::string& certFile = "",
        const std::string& keyFile = "")
    {
        Peer.Folder = Dir.Sub("peer");
        Store = Dir.Sub("store");
        std::vector<std::string> argv = {"/usr/bin/python3", TestPeers::PeersFolder() + "/fileservice_server.py",
            "--dir", Peer.Folder, "--store", Store};
        argv.insert(argv.end(), args.begin(), args.end());
        if (tls) {
            const TestPeers::TestCa& ca = Ca();
            argv.insert(argv.end(),
                {"--cert", certFile.empty() ? ca.Folder + "/server.pem" : certFile, "--key",
                    keyFile.empty() ? ca.Folder + "/server.key" : keyFile});
        }
        Peer.Tls = tls;
        return Peer.SpawnWithPortFile(argv, Peer.Folder + "/server.log");
    }

    std::string BaseUrl(const std::string& path = "/") const { return Peer.Url(path); }

    std::vector<std::string> Requests(const std::vector<std::string>& parts = {}) const
    {
        return TestPeers::LoggedRequests(Peer, parts);
    }

    bool WriteDoc(const std::string& name, const std::string& text) const
    {
        return TestPeers::WriteFile(Peer.Folder + "/docs/" + name, text);
    }

    bool WriteItem(const std::string& itemPath, const std::string& data) const
    {
        return TestPeers::WriteFile(Store + "/" + itemPath, data);
    }
};

}  // namespace FileServiceTest
