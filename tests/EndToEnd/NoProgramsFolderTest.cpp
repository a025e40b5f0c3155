// The built launcher with its data folder on a disk that runs no programs (a hardened home
// mounted noexec): without a client the 7-Zip tool may not run, an installed client may not
// start, and the install mode may not put a client there that could never run. Each run ends
// with a message that names the folder and says that programs cannot be run from it, asks
// for no retry or repair, and leaves the reason in the log; an installed client stays as it
// was. Against the scripted release server; the tests mount a disk of their own, so they need
// root.
#include "Pellant/PellantApp.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ScratchMount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::NewClient;
using LauncherRun::OldClient;
using LauncherRun::Snapshot;

// What the parent sees of the install mode's exit code: its low byte.
constexpr int InstallFailedStatus = InstallFailedExitCode & 0xFF;

// The newest launcher, which needs no update of its own, and the new full archive on offer;
// the data folder on a tmpfs that runs no programs.
class NoProgramsFolderTest : public LauncherRunFixture {
public:
    NoProgramsFolderTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "NoExec", {"WAYLAND_DISPLAY"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        if (std::string why = TestPeers::MountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
        fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing);
        Offer({Full(NewClient)});
        ASSERT_EQ(Disk.Tmpfs(Install(), 64 * 1024 * 1024), "");
        ASSERT_EQ(Disk.MakeNoExec(), "");
    }

    // The shipped client of the install mode, with the signed 7-Zip tool, beside the launcher.
    void ShipClient()
    {
        std::string source = Root + "run/1.0.0/Source/";
        fs::create_directories(source);
        fs::copy_file(LauncherRun::Release() + "/archives/" + Full(NewClient), source + "Client.7z");
        ASSERT_TRUE(TestPeers::WriteFile(source + "version.txt", Full(NewClient)));
        fs::copy_file(Www + "tavrin/deve/7za.exe", source + "7za.exe");
        fs::permissions(source + "7za.exe", fs::perms::owner_all, fs::perm_options::add);
    }

    using LauncherRunFixture::Client;
    using LauncherRunFixture::Install;
    using LauncherRunFixture::InstallClient;

    TestPeers::ScratchMount Disk;
};

struct NoProgramsCase {
    const char* Name;
    std::function<void(NoProgramsFolderTest&)> Prepare;
    std::vector<std::string> Options;
    int ExitStatus;
    // The folder the message names, without its trailing '/'.
    std::function<std::string(NoProgramsFolderTest&)> Named;
    const char* InstalledBefore;  // the client that is there before and stays; null: none
};

std::string WithoutSlash(const std::string& folder)
{
    return folder.substr(0, folder.size() - 1);
}

const NoProgramsCase NoProgramsCases[] = {
    // The 7-Zip tool is downloaded into the data folder and may not run there.
    {"NoClient", [](NoProgramsFolderTest&) {}, {}, 0, [](NoProgramsFolderTest& t) { return WithoutSlash(t.Install()); },
        nullptr},
    {"OlderClientWithAnUpdate", [](NoProgramsFolderTest& t) { t.InstallClient(OldClient); }, {}, 0,
        [](NoProgramsFolderTest& t) { return WithoutSlash(t.Install()); }, OldClient},
    // Up to date: the client itself may not start, and a repair would only bring it back.
    {"ClientInstalled", [](NoProgramsFolderTest& t) { t.InstallClient(NewClient); }, {}, 0,
        [](NoProgramsFolderTest& t) { return WithoutSlash(t.Client()); }, NewClient},
    // The tool beside the launcher runs; the client it unpacks could not.
    {"InstallMode", [](NoProgramsFolderTest& t) { t.ShipClient(); }, {"-install-client"}, InstallFailedStatus,
        [](NoProgramsFolderTest& t) { return WithoutSlash(t.Client()); }, nullptr},
};

void PrintTo(const NoProgramsCase& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class DataFolderRunsNoPrograms : public NoProgramsFolderTest, public ::testing::WithParamInterface<NoProgramsCase> { };

}  // namespace

TEST_P(DataFolderRunsNoPrograms, MessageNamesTheFolderAndTheRunEnds)
{
    const NoProgramsCase& c = GetParam();
    c.Prepare(*this);
    ASSERT_FALSE(HasFatalFailure());
    auto before = c.InstalledBefore ? Snapshot(Client()) : std::map<std::string, std::string>();

    auto launcher = StartLauncher(c.Options);
    ASSERT_TRUE(launcher);
    EXPECT_EQ(WaitForLaunchers(*launcher), c.ExitStatus);

    std::string log = LauncherLog();
    std::string named = c.Named(*this);
    EXPECT_TRUE(Contains(log,
        "Message box \"Start error\": Programs cannot be run from the folder " + named +
            ": its disk does not allow it.\n"))
        << log;
    EXPECT_TRUE(Contains(log,
        "ERROR: Programs cannot be run from " + named +
            ": its file system is mounted without the right to run programs (noexec)\n"))
        << log;
    EXPECT_FALSE(Contains(log, "retry")) << log;
    EXPECT_FALSE(Contains(log, "repair")) << log;
    EXPECT_FALSE(Contains(log, "could not be extracted")) << log;
    EXPECT_FALSE(TestPeers::FileExists(ClientOutput));
    if (c.InstalledBefore) {
        EXPECT_EQ(Snapshot(Client()), before);
        EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), Full(c.InstalledBefore));
    } else {
        EXPECT_FALSE(fs::exists(Client()));
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, DataFolderRunsNoPrograms, ::testing::ValuesIn(NoProgramsCases),
    [](const auto& info) { return std::string(info.param.Name); });
