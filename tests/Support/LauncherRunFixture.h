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

// Whether part occurs in text.
bool Contains(const std::string& text, const std::string& part);

// Processes that run from path, by their resolved executable.
std::vector<pid_t> RunningFrom(const std::string& path);

// Every file below folder by its relative path, with its content.
std::map<std::string, std::string> Snapshot(const std::string& folder);

enum class ReleaseServer {
    Scripted,  // tests/peers' server, whose answers a test can script
    Demo,      // the demo's own server, which takes statistics records
};

// How StartLauncher starts a launcher copy, besides its command-line options.
struct Start {
    // The user and group it runs as, by name or number as setpriv takes them, and its
    // supplementary groups (none when empty); an empty User runs it as the test's user.
    std::string User {};
    std::string Group {};
    std::vector<std::string> Groups {};
    // Its HOME and XDG_DATA_HOME; empty keeps the test's.
    std::string Home {};
    // Variables changed for it alone, after Home; an empty value unsets one.
    std::vector<std::pair<std::string, std::string>> Variables {};
    // A launcher copy other than the fixture's (one of another name); empty: the fixture's.
    std::string Program {};
    // Other than 0: it runs as on a kernel that gives no pidfd, the calls failing with this error.
    int PidfdError = 0;
    // A program with its arguments that runs the launcher (given after them), as the user's.
    std::vector<std::string> Wrapper {};
    // Its standard error and working folder, say.
    Platform::SpawnOptions Spawn {};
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

    // A run in English of the newest launcher (no self-update restarts it), with the new full
    // client on offer: for tests of how a start goes rather than of the self-update.
    void UseNewestLauncherInEnglish();

    // A client of the release as an earlier run installed it, with its version file.
    void InstallClient(const char* version);

    // The server offers only these client archives.
    void Offer(const std::vector<std::string>& archives);

    // Starts the launcher copy with these command-line options.
    std::unique_ptr<Platform::Process> StartLauncher(
        const std::vector<std::string>& options = {}, const LauncherRun::Start& start = {});
    // Waits for the launcher and every launcher that replaced it; the first one's exit code.
    int WaitForLaunchers(Platform::Process& process);

    // Another user of the machine, "nobody" in the group "users", gets a home folder of its own
    // (OtherHome), which holds its data folder and its client's record (OtherRecord), and may
    // read the launcher's files, as an installation for all users leaves them. Root only.
    void PrepareOtherUser();
    // Starts the launcher copy as that user, without the record of an earlier client start;
    // wrapper runs it as Start's does.
    std::unique_ptr<Platform::Process> StartAsOtherUser(
        const std::vector<std::string>& options = {}, const std::vector<std::string>& wrapper = {});
    std::string OtherInstall() const { return OtherHome + "/Korvan/tavrin/deve/"; }
    std::string OtherLog() const { return TestPeers::ReadFile(OtherInstall() + "Logfiles/Launcher.log"); }

    // Replaces the 7-Zip tool at path (the served one, or one an installation ships) with a
    // signed script that writes its process id to ToolPid and unpacks only once the test
    // opens Gate (or after two minutes); the gate opens at the latest when the test ends.
    void HoldSevenZip(const std::string& path);
    bool LetSevenZipGo() const { return TestPeers::WriteFile(Gate, ""); }
    // The shipped client of the install mode beside the launcher: the new full archive, its
    // name as the record, and the 7-Zip tool held as HoldSevenZip holds it.
    void ShipClient();
    // The process id that the held tool wrote once it ran; 0 when it did not run in time.
    pid_t WaitForHeldTool() const;

    TestPeers::TempFolder Dir;
    std::string Root, Www, Launcher, Home, ClientOutput;
    std::string OtherHome, OtherRecord;
    std::string Gate, ToolPid;
    TestPeers::Peer Server;

private:
    LauncherRun::Options Setup;
    std::vector<std::pair<std::string, std::string>> Saved;
    bool SevenZipHeld = false;
    bool English = false;
};
