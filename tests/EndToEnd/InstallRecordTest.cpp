// The built launcher against the scripted release server when an installation is cut short:
// a Quit while the archive is unpacked, a kill -9 right after the exchange of the client
// folder, a version file that cannot be written, in the window and in the install mode; work
// folders and a client set aside that a cut-short run left; and a client folder name that
// holds a link or a file. The next start finds the client and its version file in agreement
// or puts them in agreement without asking, and starts the client.
#include "Pellant/PellantApp.h"
#include "Support/LauncherRunFixture.h"
#include "Support/Peers.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using LauncherRun::NewClient;
using LauncherRun::OldClient;
using LauncherRun::Release;
using LauncherRun::Snapshot;
using LauncherRun::WaitFor;

// What the parent sees of the install mode's exit code: its low byte.
constexpr int InstallFailedStatus = InstallFailedExitCode & 0xFF;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A client that the newest launcher updates with the delta from the old client; public for
// the scenario tables.
class InstallRecordTest : public LauncherRunFixture {
public:
    InstallRecordTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Record", {"WAYLAND_DISPLAY"}}) { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing);
        Offer({Delta()});
        Gate = Root + "unpack-may-go";
    }

    void TearDown() override
    {
        // A held tool goes on, so that nothing waits on after the test.
        if (!Gate.empty()) TestPeers::WriteFile(Gate, "");
        LauncherRunFixture::TearDown();
    }

    using LauncherRunFixture::Client;
    using LauncherRunFixture::Install;
    using LauncherRunFixture::InstallClient;
    using LauncherRunFixture::Launcher;
    using LauncherRunFixture::LauncherLog;
    using LauncherRunFixture::Offer;
    using LauncherRunFixture::Root;

    std::string Work(const char* name) const { return Install() + name; }

    // A signed 7-Zip tool at path that unpacks only once the test lets it.
    void HoldSevenZip(const std::string& path)
    {
        std::string script = Root + "held-7z.sh";
        ASSERT_TRUE(TestPeers::WriteFile(script,
            "#!/bin/sh\n"
            "i=0\n"
            "while [ ! -e '" +
                Gate +
                "' ] && [ $i -lt 6000 ]; do\n"
                "  sleep 0.02; i=$((i+1))\n"
                "done\n"
                "exec /usr/bin/7zz \"$@\"\n"));
        fs::permissions(script, fs::perms::owner_all);
        ASSERT_EQ(TestPeers::RunCommand({"/bin/sh", TestPeers::PeersFolder() + "/sign-executable.sh", script, path,
                                            Release() + "/codesign/signer.pem", Release() + "/codesign/signer.key"},
                      Root + "sign.log"),
            0)
            << TestPeers::ReadFile(Root + "sign.log");
    }
    void LetSevenZipGo() { ASSERT_TRUE(TestPeers::WriteFile(Gate, "")); }

    // The shipped client of the install mode: the new full archive, its name as the record.
    void ShipClient()
    {
        std::string source = Root + "run/1.0.0/Source/";
        fs::create_directories(source);
        fs::copy_file(Release() + "/archives/" + Full(NewClient), source + "Client.7z");
        ASSERT_TRUE(TestPeers::WriteFile(source + "version.txt", Full(NewClient)));
        HoldSevenZip(source + "7za.exe");
    }

    bool ClientIs(const char* version) const
    {
        return Snapshot(Client()) == Snapshot(Release() + "/client-" + version);
    }

    std::string Record() const { return TestPeers::ReadFile(Work("version.txt")); }

    // A start to its end, its log alone.
    std::string RunLauncher()
    {
        fs::remove(LogPath());
        fs::remove(ClientOutput);
        auto process = StartLauncher();
        EXPECT_TRUE(process);
        if (process) {
            EXPECT_EQ(WaitForLaunchers(*process), 0);
        }
        return LauncherLog();
    }

    // After a start: the new client under the record's name, started, without a question, and
    // no trace of an installation under way. installed: the start unpacked an archive itself.
    void ExpectSettled(const std::string& log, const std::string& record, bool installed)
    {
        EXPECT_FALSE(Contains(log, "Message box")) << log;
        EXPECT_EQ(Contains(log, "Verifying signature and extracting "), installed) << log;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(Install() + "Tavrin Client")));
        EXPECT_TRUE(ClientIs(NewClient)) << log;
        EXPECT_EQ(Record(), record);
        for (const char* name : {"_NewVersion_", "_DeltaUpdate_", "_LastVersion_", "version.txt.tmp",
                 "version.txt.pending", "version.txt.pending.tmp"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(Work(name)))) << name;
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
    }

    // A pending record as the launcher writes it: the folder's identity, then the text.
    void WritePendingRecord(const std::string& folder, const std::string& text)
    {
        struct stat info;
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        ASSERT_TRUE(TestPeers::WriteFile(Work("version.txt.pending"),
            std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + "\n" + text));
    }

    std::string Gate;
};

// What the test does to the first run while its unpack is held. Each lets the unpack go and
// returns once the run has ended.

// Without a display an interrupt is the user's Quit: the window goes, and the launcher ends
// its 7-Zip tool and goes without waiting for the unpack; the client stays as it was.
void QuitDuringTheUnpack(InstallRecordTest& t, Platform::Process& launcher)
{
    ASSERT_EQ(kill(launcher.Id(), SIGINT), 0);
    ASSERT_TRUE(launcher.Wait(TestWait::GenerousMs)) << t.LauncherLog();
    EXPECT_TRUE(Contains(t.LauncherLog(), "CKorvanPellantDlg::OnDestroy()\n"));
    EXPECT_TRUE(t.ClientIs(OldClient));
    EXPECT_EQ(t.Record(), InstallRecordTest::Full(OldClient));
    // The next start unpacks with the same held tool.
    t.LetSevenZipGo();
}

// A pipe where the version file is written holds the launcher right after the exchange.
void KillAfterTheExchange(InstallRecordTest& t, Platform::Process& launcher)
{
    ASSERT_EQ(mkfifo(t.Work("version.txt.tmp").c_str(), 0600), 0);
    t.LetSevenZipGo();
    ASSERT_TRUE(
        WaitFor([&] { return TestPeers::FileExists(t.Client() + "Data/Media/added.txt"); }, TestWait::GenerousMs))
        << t.LauncherLog();
    ASSERT_TRUE(launcher.Kill());
    ASSERT_TRUE(launcher.Wait(TestWait::GenerousMs));
    EXPECT_EQ(t.Record(), InstallRecordTest::Full(OldClient));
    EXPECT_TRUE(TestPeers::FileExists(t.Work("version.txt.pending")));
}

// A folder where the version file is written: the installation fails and is undone.
void BlockTheVersionFile(InstallRecordTest& t, Platform::Process& launcher)
{
    fs::create_directory(t.Work("version.txt.tmp"));
    t.LetSevenZipGo();
    ASSERT_TRUE(launcher.Wait(TestWait::GenerousMs));
    EXPECT_TRUE(Contains(t.LauncherLog(), "ERROR: Failed to write the version file ")) << t.LauncherLog();
    EXPECT_TRUE(t.ClientIs(OldClient));
    EXPECT_EQ(t.Record(), InstallRecordTest::Full(OldClient));
}

struct Interruption {
    const char* Name;
    bool InstallMode;
    void (*Act)(InstallRecordTest&, Platform::Process&);
    int ExitStatus;  // of the first run; -1: killed
    // The first run's installation stands: the second start only starts the client.
    bool Installed;
    // The first run's window says that the installation failed.
    bool Prompted;
};

const Interruption Interruptions[] = {
    {"QuitDuringTheUnpack", false, QuitDuringTheUnpack, 0, false, false},
    {"KilledAfterTheExchange", false, KillAfterTheExchange, -1, true, false},
    {"VersionFileNotWritable", false, BlockTheVersionFile, 0, false, true},
    {"InstallModeKilledAfterTheExchange", true, KillAfterTheExchange, -1, true, false},
    {"InstallModeVersionFileNotWritable", true, BlockTheVersionFile, InstallFailedStatus, false, false},
};

void PrintTo(const Interruption& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class InterruptedInstallation : public InstallRecordTest, public ::testing::WithParamInterface<Interruption> { };

// What a run cut short left in the install folder, found by the next start.
struct Leftover {
    const char* Name;
    std::function<void(InstallRecordTest&)> Prepare;
    std::string Record;  // what the version file names after the start
    bool Installed;      // the start installs the delta
};

const Leftover Leftovers[] = {
    {"WorkFolders",
        [](InstallRecordTest& t) {
            t.InstallClient(NewClient);
            fs::copy(Release() + "/client-" + NewClient, t.Work("_NewVersion_"), fs::copy_options::recursive);
            fs::copy(Release() + "/client-" + OldClient, t.Work("_LastVersion_"), fs::copy_options::recursive);
            ASSERT_TRUE(TestPeers::WriteFile(t.Work("_DeltaUpdate_/Data/level.dat"), "patch"));
            ASSERT_TRUE(TestPeers::WriteFile(t.Work("version.txt.tmp"), "Client_2099"));
            ASSERT_TRUE(TestPeers::WriteFile(t.Work("version.txt.pending.tmp"), "1 2\nClient_2099"));
        },
        InstallRecordTest::Full(NewClient), false},
    // Cut between the two renames of an exchange without the file system's help: the client
    // folder is missing, the old client aside, the new one still staged.
    {"ClientSetAside",
        [](InstallRecordTest& t) {
            t.InstallClient(OldClient);
            fs::rename(t.Client(), t.Work("_LastVersion_"));
            fs::copy(Release() + "/client-" + NewClient, t.Work("_NewVersion_"), fs::copy_options::recursive);
            t.WritePendingRecord(t.Work("_NewVersion_"), InstallRecordTest::Delta());
        },
        InstallRecordTest::Delta(), true},
    // Cut after both renames: the new client in place, the old one still aside.
    {"ClientSwappedWithoutRecord",
        [](InstallRecordTest& t) {
            t.InstallClient(OldClient);
            fs::rename(t.Client(), t.Work("_LastVersion_"));
            fs::copy(Release() + "/client-" + NewClient, t.Client(), fs::copy_options::recursive);
            t.WritePendingRecord(t.Client(), InstallRecordTest::Delta());
        },
        InstallRecordTest::Delta(), false},
};

void PrintTo(const Leftover& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class LeftoverAtStart : public InstallRecordTest, public ::testing::WithParamInterface<Leftover> { };

// A client folder name that holds no folder of its own, and what it points to.
struct OddClient {
    const char* Name;
    std::function<void(InstallRecordTest&)> Prepare;
    const char* Target;  // below the test's folder, or none; never touched
    bool IsClient;       // the delta applies to what it points to
};

const OddClient OddClients[] = {
    {"DanglingLink", [](InstallRecordTest& t) { fs::create_symlink(t.Root + "nowhere", t.Work("Tavrin Client")); },
        "nowhere", false},
    {"LinkToAFile",
        [](InstallRecordTest& t) {
            ASSERT_TRUE(TestPeers::WriteFile(t.Root + "a-file", "not a client"));
            fs::create_symlink(t.Root + "a-file", t.Work("Tavrin Client"));
        },
        "a-file", false},
    {"PlainFile",
        [](InstallRecordTest& t) { ASSERT_TRUE(TestPeers::WriteFile(t.Work("Tavrin Client"), "not a client")); }, "",
        false},
    // A link to a real client is that client: it is updated, and the link gives way to the
    // new folder while the folder it pointed to keeps the old client.
    {"LinkToAClient",
        [](InstallRecordTest& t) {
            fs::copy(Release() + "/client-" + OldClient, t.Root + "elsewhere", fs::copy_options::recursive);
            fs::create_symlink(t.Root + "elsewhere", t.Work("Tavrin Client"));
        },
        "elsewhere", true},
};

void PrintTo(const OddClient& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class OddClientFolder : public InstallRecordTest, public ::testing::WithParamInterface<OddClient> { };

// What lies at path, for a comparison before and after.
std::string Describe(const std::string& path)
{
    if (fs::is_directory(path)) {
        std::string text = "folder";
        for (const auto& [name, content] : Snapshot(path)) text += "\n" + name + ": " + content;
        return text;
    }
    return TestPeers::FileExists(path) ? "file " + TestPeers::ReadFile(path) : "missing";
}

}  // namespace

TEST_P(InterruptedInstallation, NextStartAgreesWithTheClientAndStartsIt)
{
    const Interruption& c = GetParam();
    InstallClient(OldClient);
    if (c.InstallMode)
        ShipClient();
    else
        HoldSevenZip(Www + "tavrin/deve/7za.exe");
    ASSERT_FALSE(HasFatalFailure());

    auto launcher =
        StartLauncher(c.InstallMode ? std::vector<std::string> {"-install-client"} : std::vector<std::string> {});
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(WaitFor([&] { return Contains(LauncherLog(), "Command: "); }, TestWait::GenerousMs)) << LauncherLog();
    c.Act(*this, *launcher);
    ASSERT_FALSE(HasFatalFailure());
    if (c.ExitStatus >= 0) {
        int code = -1;
        EXPECT_TRUE(launcher->GetExitCode(code));
        EXPECT_EQ(code, c.ExitStatus);
    }
    // The window's failed installation says so, as for a full archive.
    EXPECT_EQ(Contains(LauncherLog(), "Message box \"Configuration error\""), c.Prompted) << LauncherLog();

    std::string record = c.Installed && c.InstallMode ? Full(NewClient) : Delta();
    ExpectSettled(RunLauncher(), record, !c.Installed);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, InterruptedInstallation, ::testing::ValuesIn(Interruptions),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_P(LeftoverAtStart, IsClearedWithoutAsking)
{
    GetParam().Prepare(*this);
    ASSERT_FALSE(HasFatalFailure());
    ExpectSettled(RunLauncher(), GetParam().Record, GetParam().Installed);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LeftoverAtStart, ::testing::ValuesIn(Leftovers),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_P(OddClientFolder, NewClientTakesItsPlace)
{
    const OddClient& c = GetParam();
    ASSERT_TRUE(TestPeers::WriteFile(Work("version.txt"), Full(OldClient)));
    c.Prepare(*this);
    ASSERT_FALSE(HasFatalFailure());
    if (!c.IsClient) Offer({Full(NewClient)});
    std::string target = *c.Target ? Root + c.Target : "";
    std::string before = target.empty() ? "" : Describe(target);

    ExpectSettled(RunLauncher(), c.IsClient ? Delta() : Full(NewClient), true);
    if (!target.empty()) {
        EXPECT_EQ(Describe(target), before);
    }
}

INSTANTIATE_TEST_SUITE_P(OddClients, OddClientFolder, ::testing::ValuesIn(OddClients),
    [](const auto& info) { return std::string(info.param.Name); });
