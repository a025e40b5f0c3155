/*
 * Sets up the peers and process-wide state that the launcher's workflow tests share. Start writes
 * a release root, creates a test CA with a server certificate and starts two release servers. One
 * serves HTTPS with that certificate; the other, given no certificate or key, acts as the plain
 * proxy. The squid peers start only when Squid first asks for them. DataHome and SetOptions change
 * state for the whole process: the environment and the parsed command line.
 */
#include "Support/LauncherPeers.h"

#include <cstdlib>

#include "Base/CommandLine.h"
#include "Pellant/ProxyList.h"
#include "Support/ReleasePeer.h"

namespace LauncherTest {

bool Peers::Start()
{
    Root = Dir.Sub("root");
    TestPeers::WriteFile(Root + "/connectiontest.html", "<html>connection test</html>\n");
    TestPeers::WriteFile(Root + "/tavrin/deve/client/Client_2019.01.01.1000.7z", "old");
    TestPeers::WriteFile(Root + "/tavrin/deve/client/Client_2019.03.15.1234.7z", "new");
    TestPeers::WriteFile(Root + "/tavrin/deve/client/Pellant_2019.03.15.1234.exe", "launcher");
    std::string ca = Dir.Sub("ca");
    // The && chain stops at the first failure, so no server starts without the certificate, and
    // the proxy is not started if the release server fails.
    return Ca.Create(ca) && Ca.IssueServer(ca, "server") &&
        TestPeers::StartReleaseServer(Release, Dir.Sub("release"), Root, ca + "/server.pem", ca + "/server.key") &&
        TestPeers::StartReleaseServer(Proxy, Dir.Sub("proxy"), Root, "", "");
}

const TestPeers::Peer& Peers::Squid(TestPeers::ProxyAuth auth)
{
    // Each authentication mode has its own Peer, so repeated calls reuse a running squid instead
    // of starting another.
    TestPeers::Peer& peer = auth == TestPeers::ProxyAuth::None ? Open
        : auth == TestPeers::ProxyAuth::Basic                  ? Basic
                                                               : Ntlm;
    // The folder name carries the mode's enum value, which keeps the three squids' files apart.
    if (!peer.Running())
        TestPeers::StartSquid(peer, Dir.Sub("squid-" + std::to_string(static_cast<int>(auth))), auth, "ann", "s3cret");
    return peer;
}

std::string Peers::ReleaseHost() const
{
    return "127.0.0.1:" + std::to_string(Release.Port);
}

bool Peers::ResetScripts()
{
    return TestPeers::ScriptReleaseServer(Release, "{}") && TestPeers::ScriptReleaseServer(Proxy, "{}");
}

const std::string& DataHome()
{
    // Function-local statics: the folder is created on the first call and the variable is set only
    // then; later calls return the same path.
    static TestPeers::TempFolder folder;
    static bool set = setenv("XDG_DATA_HOME", folder.Path().c_str(), 1) == 0;
    (void)set;
    return folder.Path();
}

void SetOptions(std::vector<std::string> args)
{
    // Frees the buffers of an earlier parse before parsing again, so repeated calls across tests
    // start from a clean state.
    FreeCommandLineBuffers();
    // A program path goes first as argv[0], so every given argument is parsed as an option.
    args.insert(args.begin(), "/opt/pellant/Pellant");
    std::vector<char*> argv;
    // The char pointers point into args' own strings, which live until ParseCommandLineArgs has
    // returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    ParseCommandLineArgs(static_cast<int>(argv.size()), argv.data());
}

ProxyEx Candidate(int port, ProxyType type)
{
    ProxyEx entry;
    entry.Host = "127.0.0.1";
    // The cast narrows the port, so only values from 0 to 65535 keep their meaning.
    entry.Port = static_cast<uint16_t>(port);
    entry.Type = type;
    return entry;
}

}  // namespace LauncherTest
