/*
 * Runs the built launcher end to end against a release served on loopback. Release() builds the
 * demo release once per process. SetUp copies the release's served files, starts the chosen server
 * on its TLS files, writes a deployment naming that server's port, and copies the launcher folder
 * under a per-test executable name. It also points data folders at the test's own, saving and
 * clearing the variables it must clear. Tests then shape what is offered and installed, start
 * launchers with StartLauncher or StartAsOtherUser, and wait for them. TearDown opens any held
 * tool, ends leftover launcher process trees and puts the saved environment back.
 */
#include "Support/LauncherRunFixture.h"

#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Support/DemoRelease.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <unistd.h>

namespace fs = std::filesystem;

namespace LauncherRun {

const char* const OldClient = "2026.01.10.1000";
const char* const NewClient = "2026.02.20.2000";

void RunTool(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<std::string> argv = {"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    // ASSERT_EQ in a void helper returns only from RunTool; the calling test keeps running after a
    // failed build.
    ASSERT_EQ(TestPeers::RunCommand(argv, log), 0) << TestPeers::ReadFile(log);
}

const std::string& Release()
{
    static TestPeers::TempFolder folder;
    // built is set even when the build failed, so a failed build is not retried by later tests in
    // the same process.
    static bool built = false;
    if (!built) {
        RunTool({"release", "--build", PELLANT_BINARY_DIR, "--out", folder.Path()}, folder.Path() + "/build.log");
        built = true;
    }
    return folder.Path();
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    return TestWait::Until(condition, timeoutMs, 20);
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes one character past each match, so overlapping matches count: "aa" occurs
    // twice in "aaa". An empty part matches at every position, giving text.size() + 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<pid_t> RunningFrom(const std::string& path)
{
    std::vector<pid_t> found;
    for (pid_t id : Platform::ListProcessIds())
        if (Platform::ProcessExecutablePath(id) == path) found.push_back(id);
    return found;
}

std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    // A missing folder yields an empty map instead of an iterator exception.
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = TestPeers::ReadFile(entry.path().string());
    return files;
}

}  // namespace LauncherRun

namespace {

// These are cleared in every test; Options.ClearedVariables adds more.
const char* const AlwaysCleared[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
    "no_proxy", "NO_PROXY", "DISPLAY"};

}  // namespace

LauncherRunFixture::LauncherRunFixture(LauncherRun::Options options) : Setup(std::move(options)) { }

void LauncherRunFixture::SetUp()
{
    using LauncherRun::Release;
    // Root and Www end in '/', so later paths append names directly.
    Root = Dir.Path() + "/";
    Www = Root + "www/";
    fs::copy(Release() + "/www", Www, fs::copy_options::recursive);
    std::string cert = Release() + "/tls/server.pem";
    std::string key = Release() + "/tls/server.key";
    // The deployment step needs Server.Port, so the server must start before the deployment is
    // written.
    if (Setup.Server == LauncherRun::ReleaseServer::Demo) {
        ASSERT_TRUE(
            TestPeers::StartDemoReleaseServer(Server, Dir.Sub("server"), Www, cert, key, Root + "run/deployment.cfg"));
    } else {
        ASSERT_TRUE(TestPeers::StartReleaseServer(Server, Dir.Sub("server"), Www, cert, key));
    }
    LauncherRun::RunTool(
        {"deployment", "--out", Release(), "--port", std::to_string(Server.Port)}, Root + "deployment.log");
    // The launcher starts as an older version from a folder of its own, as installed.
    fs::copy(Release() + "/launcher", Root + "run", fs::copy_options::recursive);
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized test names contain '/', which would make the launcher's name a path.
    for (char& c : name)
        if (c == '/') c = '-';
    // For example, prefix "Run", test "Starts" and process 4242 give run/Run-Starts-4242, unique
    // across test programs that run side by side.
    Launcher = Root + "run/" + Setup.NamePrefix + "-" + name + "-" + std::to_string(getpid());
    fs::rename(Root + "run/Pellant", Launcher);
    Home = Dir.Sub("home");
    ClientOutput = Root + "client-arguments.txt";
    Gate = Root + "unpack-may-go";
    ToolPid = Root + "tool.pid";
    setenv("XDG_DATA_HOME", Home.c_str(), 1);
    setenv("DEMO_CLIENT_OUTPUT", ClientOutput.c_str(), 1);
    setenv("DEMO_CLIENT_NO_WINDOW", "1", 1);
    std::vector<std::string> cleared(std::begin(AlwaysCleared), std::end(AlwaysCleared));
    cleared.insert(cleared.end(), Setup.ClearedVariables.begin(), Setup.ClearedVariables.end());
    for (const std::string& variable : cleared) {
        // Only variables that were set are saved; a duplicate in the list is saved once, because
        // the second pass finds it already unset.
        if (const char* value = getenv(variable.c_str())) Saved.emplace_back(variable, value);
        unsetenv(variable.c_str());
    }
}

void LauncherRunFixture::TearDown()
{
    // A held tool goes on, so that nothing waits on after the test.
    if (SevenZipHeld) LetSevenZipGo();
    // An empty path would match every process whose executable cannot be read.
    if (!Launcher.empty())
        for (const std::string& path : {Launcher, Launcher + ".new"})
            for (pid_t id : LauncherRun::RunningFrom(path)) Platform::EndProcessTree(id, 2000);
    unsetenv("DEMO_CLIENT_OUTPUT");
    unsetenv("DEMO_CLIENT_NO_WINDOW");
    if (English) unsetenv("LANG");
    // The saved values are set back after the fixture's own variables are removed.
    for (const auto& [variable, value] : Saved) setenv(variable.c_str(), value.c_str(), 1);
}

void LauncherRunFixture::UseNewestLauncherInEnglish()
{
    setenv("LANG", "en_US.UTF-8", 1);
    English = true;
    Offer({Full(LauncherRun::NewClient)});
    // Overwriting the copy with the newest launcher leaves the server nothing newer to offer, so
    // no self-update runs.
    fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing);
}

std::string LauncherRunFixture::NewestLauncher() const
{
    std::string newest;
    for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
        if (entry.path().filename().string().rfind("Pellant_", 0) == 0) newest = entry.path().string();
    return newest;
}

std::string LauncherRunFixture::SavedVariable(const std::string& name) const
{
    for (const auto& [variable, value] : Saved)
        if (variable == name) return value;
    // An empty result also comes from a variable saved with an empty value.
    return "";
}

std::string LauncherRunFixture::Delta()
{
    // With the two constants: Client_2026.02.20.2000_base_2026.01.10.1000.7z.
    return std::string("Client_") + LauncherRun::NewClient + "_base_" + LauncherRun::OldClient + ".7z";
}

std::string LauncherRunFixture::Full(const char* version)
{
    return std::string("Client_") + version + ".7z";
}

void LauncherRunFixture::InstallClient(const char* version)
{
    fs::create_directories(Client());
    fs::copy(LauncherRun::Release() + "/client-" + version, Client(), fs::copy_options::recursive);
    // The version file holds the archive's name, such as Client_2026.01.10.1000.7z, not the bare
    // version.
    ASSERT_TRUE(TestPeers::WriteFile(Install() + "version.txt", Full(version)));
}

void LauncherRunFixture::Offer(const std::vector<std::string>& archives)
{
    // Only .7z files are removed, so the served launcher files stay.
    for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
        if (entry.path().extension() == ".7z") fs::remove(entry.path());
    for (const std::string& name : archives)
        fs::copy_file(LauncherRun::Release() + "/archives/" + name, ServedArchive(name));
}

std::unique_ptr<Platform::Process> LauncherRunFixture::StartLauncher(
    const std::vector<std::string>& options, const LauncherRun::Start& start)
{
    std::vector<std::string> argv;
    if (!start.User.empty()) {
        // setpriv would keep root's group.
        if (start.Group.empty()) {
            ADD_FAILURE() << "no group for the user " << start.User;
            return nullptr;
        }
        std::string groups;
        // Groups are joined with commas: {"users", "video"} gives "users,video"; no groups gives
        // --clear-groups.
        for (const std::string& group : start.Groups) groups += (groups.empty() ? "" : ",") + group;
        argv = {"/usr/bin/setpriv", "--reuid=" + start.User, "--regid=" + start.Group,
            groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
    }
    // The order of the command is setpriv, then the pidfd shim with its error number, then the
    // wrapper, then the launcher with its options, so the wrapper already runs as the chosen user.
    if (start.PidfdError != 0) {
        argv.push_back(PELLANT_BINARY_DIR "/tests/WithoutPidfds");
        argv.push_back(std::to_string(start.PidfdError));
    }
    argv.insert(argv.end(), start.Wrapper.begin(), start.Wrapper.end());
    argv.push_back(start.Program.empty() ? Launcher : start.Program);
    argv.insert(argv.end(), options.begin(), options.end());

    // The child gets this process's environment: changed for the start alone.
    std::vector<std::pair<std::string, std::string>> changes;
    // Variables are applied after Home, so an entry for HOME overrides start.Home.
    if (!start.Home.empty()) changes = {{"HOME", start.Home}, {"XDG_DATA_HOME", start.Home}};
    changes.insert(changes.end(), start.Variables.begin(), start.Variables.end());
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    for (const auto& [name, value] : changes) {
        const char* old = getenv(name.c_str());
        before.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    // The child inherits this process's environment, which is changed only around this call and
    // restored whether or not the start succeeded.
    auto process = Platform::Process::Start(argv, start.Spawn);
    // Backwards, so that a variable changed twice gets its first value back.
    for (auto change = before.rbegin(); change != before.rend(); ++change) {
        if (change->second)
            setenv(change->first.c_str(), change->second->c_str(), 1);
        else
            unsetenv(change->first.c_str());
    }
    return process;
}

int LauncherRunFixture::WaitForLaunchers(Platform::Process& process)
{
    EXPECT_TRUE(process.Wait(120000)) << LauncherLog();
    // code stays -1 if GetExitCode does not set it.
    int code = -1;
    process.GetExitCode(code);
    // A launcher started by the self-update runs on after the first one has ended, from its
    // staged file until it takes the launcher's name (looked at first: it may rename meanwhile).
    EXPECT_TRUE(LauncherRun::WaitFor(
        [&] {
            // The staged .new file is checked first, because its launcher may rename itself to
            // Launcher between the two checks.
            return LauncherRun::RunningFrom(Launcher + ".new").empty() && LauncherRun::RunningFrom(Launcher).empty();
        },
        120000))
        << LauncherLog();
    return code;
}

void LauncherRunFixture::PrepareOtherUser()
{
    OtherHome = Dir.Sub("other-home");
    OtherRecord = OtherHome + "/client-arguments.txt";
    // The other user must own its home folder; deployment.cfg becomes 0644 so that user can read
    // it.
    ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
    fs::permissions(fs::path(Launcher).parent_path() / "deployment.cfg",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

std::unique_ptr<Platform::Process> LauncherRunFixture::StartAsOtherUser(
    const std::vector<std::string>& options, const std::vector<std::string>& wrapper)
{
    // PrepareOtherUser must run first; it sets OtherHome.
    if (OtherHome.empty()) {
        ADD_FAILURE() << "the other user has no home folder yet";
        return nullptr;
    }
    // An earlier start's record is removed, so the test sees only this start's client arguments.
    fs::remove(OtherRecord);
    return StartLauncher(options,
        {.User = "nobody",
            .Group = "nogroup",
            .Groups = {"users"},
            .Home = OtherHome,
            .Variables = {{"DEMO_CLIENT_OUTPUT", OtherRecord}},
            .Wrapper = wrapper});
}

void LauncherRunFixture::HoldSevenZip(const std::string& path)
{
    // The flag is set before anything can fail, so TearDown opens the gate even if writing or
    // signing aborts this helper.
    SevenZipHeld = true;
    std::string script = Root + "held-7z.sh";
    // The process id is written to a temporary file and then renamed, so a reader never sees half
    // a number. The wait loop gives up after 6000 rounds of 0.02 s (120 s) and then hands its
    // arguments to 7zz.
    ASSERT_TRUE(TestPeers::WriteFile(script,
        "#!/bin/sh\n"
        "echo $$ > '" +
            ToolPid +
            ".tmp'\n"
            "mv '" +
            ToolPid + ".tmp' '" + ToolPid +
            "'\n"
            "i=0\n"
            "while [ ! -e '" +
            Gate +
            "' ] && [ $i -lt 6000 ]; do\n"
            "  sleep 0.02; i=$((i+1))\n"
            "done\n"
            "exec /usr/bin/7zz \"$@\"\n"));
    // owner_all makes the script readable, writable and executable by its owner only.
    fs::permissions(script, fs::perms::owner_all);
    const std::string log = Root + "sign.log";
    // Signs the script with the release's code-signing certificate and key, writing the signed
    // result at path.
    ASSERT_EQ(TestPeers::RunCommand(
                  {"/bin/sh", TestPeers::PeersFolder() + "/sign-executable.sh", script, path,
                      LauncherRun::Release() + "/codesign/signer.pem", LauncherRun::Release() + "/codesign/signer.key"},
                  log),
        0)
        << TestPeers::ReadFile(log);
}

void LauncherRunFixture::ShipClient()
{
    // The shipped client goes into run/1.0.0/Source beside the launcher copy.
    std::string source = Root + "run/1.0.0/Source/";
    fs::create_directories(source);
    fs::copy_file(LauncherRun::Release() + "/archives/" + Full(LauncherRun::NewClient), source + "Client.7z",
        fs::copy_options::overwrite_existing);
    ASSERT_TRUE(TestPeers::WriteFile(source + "version.txt", Full(LauncherRun::NewClient)));
    HoldSevenZip(source + "7za.exe");
}

pid_t LauncherRunFixture::WaitForHeldTool() const
{
    // Returns 0 on timeout; the rename in the held script means the file read here already holds
    // the whole process id.
    if (!LauncherRun::WaitFor([&] { return TestPeers::FileExists(ToolPid); }, TestWait::GenerousMs)) return 0;
    return static_cast<pid_t>(atoi(TestPeers::ReadFile(ToolPid).c_str()));
}
