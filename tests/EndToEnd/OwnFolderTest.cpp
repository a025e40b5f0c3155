// The built launcher without /proc (a tmpfs over it, as a sandbox or chroot leaves it), started
// from a working folder that holds another deployment.cfg, one that names a dead server: the
// launcher finds its own folder through the path the system executed, absolute or relative,
// and brings the client up from the deployment beside itself; started from a descriptor with a
// bare program name, nothing names its file, and it ends with a message before it reads or
// writes anything. The working folder is never read from or written to.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/PeakMemory.h"
#include "Support/ScratchMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::NewClient;
using TestPeers::FileExists;
using TestPeers::ReadFile;

constexpr int NoOwnFolderStatus = 72;
constexpr int InstallFailedStatus = 1603 & 0xFF;
const char* const NoOwnFolderText =
    "The launcher cannot tell which folder it was started from, so it cannot find its own files.";

// Executes the launcher from a descriptor that closes on exec: the system then knows no path
// of it, and argv[0] is the bare name.
const char* const FromDescriptor = "import os, sys\n"
                                   "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC)\n"
                                   "os.execve(fd, [os.path.basename(sys.argv[1])] + sys.argv[2:], os.environ)\n";

enum class StartedAs {
    AbsolutePath,
    RelativePath,  // relative to the working folder
    Descriptor,
};

struct StartCase {
    const char* Name;
    StartedAs How;
    std::vector<std::string> Options;
    int Status;
    bool ClientStarts;
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << c.Name;
}

const StartCase StartCases[] = {
    {"AbsolutePath", StartedAs::AbsolutePath, {}, 0, true},
    {"RelativePath", StartedAs::RelativePath, {}, 0, true},
    {"FromADescriptor", StartedAs::Descriptor, {}, NoOwnFolderStatus, false},
    {"InstallModeFromADescriptor", StartedAs::Descriptor, {"-uninstall-client"}, InstallFailedStatus, false},
};

class OwnFolderTest : public LauncherRunFixture, public ::testing::WithParamInterface<StartCase> {
protected:
    OwnFolderTest()
        : LauncherRunFixture(
              {LauncherRun::ReleaseServer::Scripted, "OwnFolder", {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANG"}})
    { }
};

}  // namespace

TEST_P(OwnFolderTest, WithoutProcTheWorkingFolderIsNeverTrusted)
{
    const StartCase& c = GetParam();
    // Their runtimes read /proc at the start and at the exit of every program they watch.
    if (TestMemory::Sanitized()) GTEST_SKIP() << "a sanitizer's runtime needs /proc";
    if (std::string why = TestPeers::MountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Offer({Full(NewClient)});
    InstallClient(LauncherRun::OldClient);
    setenv("LANG", "en_US.UTF-8", 1);
    // The working folder's deployment names a port where nothing listens.
    std::string cwd = Dir.Sub("cwd");
    std::string own = ReadFile((fs::path(Launcher).parent_path() / "deployment.cfg").string());
    std::string port = std::to_string(Server.Port);
    std::string foreign = own;
    for (size_t at = foreign.find(port); at != std::string::npos; at = foreign.find(port, at + 1))
        foreign.replace(at, port.size(), "1");
    ASSERT_NE(foreign, own);
    ASSERT_TRUE(TestPeers::WriteFile(cwd + "/deployment.cfg", foreign));
    std::string launcherBefore = ReadFile(Launcher);

    LauncherRun::Start start;
    std::vector<std::string> options = c.Options;
    if (c.How == StartedAs::RelativePath) start.Program = fs::relative(Launcher, cwd).string();
    if (c.How == StartedAs::Descriptor) {
        start.Program = "/usr/bin/python3";
        options.insert(options.begin(), {"-c", FromDescriptor, Launcher});
    }
    start.Spawn.Folder = cwd.c_str();
    int status = -1;
    {
        TestPeers::ScratchMount proc;
        ASSERT_EQ(proc.Tmpfs("/proc", 1024 * 1024), "");
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start.Spawn.StderrFd = errors;
        auto process = StartLauncher(options, start);
        close(errors);
        ASSERT_TRUE(process);
        status = WaitForLaunchers(*process);
        ASSERT_EQ(proc.Unmount(), "");
    }
    std::string log = LauncherLog();
    std::string stderrText = ReadFile(Root + "stderr.txt");
    EXPECT_EQ(status, c.Status) << log << stderrText;
    EXPECT_EQ(Contains(stderrText, NoOwnFolderText), !c.ClientStarts) << stderrText;
    if (c.ClientStarts) {
        // The deployment beside the launcher: the client came from its server.
        EXPECT_EQ(ReadFile(Install() + "version.txt"), Full(NewClient)) << log << stderrText;
        EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, 60000)) << log;
        EXPECT_TRUE(Contains(log, "ExecutionPath: " + fs::path(Launcher).parent_path().string() + "/")) << log;
        // A newer launcher could not end this one without /proc: no update, with the reason.
        EXPECT_TRUE(Contains(log, "Skipping the self-update in this run: no /proc here")) << log;
    } else {
        // Ended before anything was read or changed: the old client is still installed.
        EXPECT_EQ(ReadFile(Install() + "version.txt"), Full(LauncherRun::OldClient)) << stderrText;
        EXPECT_FALSE(FileExists(ClientOutput));
    }
    EXPECT_EQ(ReadFile(Launcher), launcherBefore);
    // Nothing was made in the working folder.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cwd)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> {"deployment.cfg"});
}

INSTANTIATE_TEST_SUITE_P(Each, OwnFolderTest, ::testing::ValuesIn(StartCases),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.Name); });
