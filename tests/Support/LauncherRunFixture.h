#pragma once

// The built launcher run as installed, against a release server on loopback serving the
// bundled release: the release built once per test program, a copy of its served files, the
// launcher in a folder of its own under a name of its own (a launcher ends any other running
// launcher of its name, and these tests may run beside others), a home folder of its own and
// no display or proxy from the caller's environment. Test thread only.

#include "Platform/Process.h"
#include "Support/Peers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace LauncherRun {

extern const char* const OldClient;
extern const char* const NewClient;

// Runs the demo's build_release.py with these arguments; its output goes to log.
void RunTool(const std::vector<std::string>& args, const std::string& log);

// The bundled release's signed files, built on first use.
const std::string& Release();

// Polls condition every 20 ms until it holds or timeoutMs have passed.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

// How often part occurs in text (a log's lines, say).
size_t Count(const std::string& text, const std::string& part);

// Processes that run from path, by their resolved executable.
std::vector<pid_t> RunningFrom(const std::string& path);

// Every file below folder by its relative path, with its content.
std::map<std::string, std::string> Snapshot(const std::string& folder);

enum class ReleaseServer {
    Scripted,  // tests/peers' server, whose answers a test can script
    Demo,      // the demo's own server, which takes statistics records
};

struct Options {
    ReleaseServer Server;
    // The launcher copy's name starts with it, then the test's name and the process id.
    std::string NamePrefix;
    // Cleared for the test besides the proxy variables and DISPLAY, and restored after it.
    std::vector<std::string> ClearedVariables;
};

}  // namespace LauncherRun

class LauncherRunFixture : public ::testing::Test {
protected:
    explicit LauncherRunFixture(LauncherRun::Options options);

public:
    // The release's client archives: the delta from the old client to the new one, a full one.
    static std::string Delta();
    static std::string Full(const char* version);

protected:
    void SetUp() override;
    void TearDown() override;

    std::string Install() const { return Home + "/Korvan/tavrin/deve/"; }
    std::string Client() const { return Install() + "Tavrin Client/"; }
    std::string LogPath() const { return Install() + "Logfiles/Launcher.log"; }
    std::string LauncherLog() const { return TestPeers::ReadFile(LogPath()); }
    std::string ServedArchive(const std::string& name) const { return Www + "tavrin/deve/client/" + name; }
    // The newest launcher the server offers; empty when it offers none.
    std::string NewestLauncher() const;
    // The value the variable had before the test cleared it; empty when it had none.
    std::string SavedVariable(const std::string& name) const;

    // A client of the release as an earlier run installed it, with its version file.
    void InstallClient(const char* version);

    // The server offers only these client archives.
    void Offer(const std::vector<std::string>& archives);

    // Starts the launcher copy with these command-line options.
    std::unique_ptr<Platform::Process> StartLauncher(
        const std::vector<std::string>& options = {}, const Platform::SpawnOptions& spawn = {});
    // Waits for the launcher and every launcher that replaced it; the first one's exit code.
    int WaitForLaunchers(Platform::Process& process);

    TestPeers::TempFolder Dir;
    std::string Root, Www, Launcher, Home, ClientOutput;
    TestPeers::Peer Server;

private:
    LauncherRun::Options Setup;
    std::vector<std::pair<std::string, std::string>> Saved;
};
