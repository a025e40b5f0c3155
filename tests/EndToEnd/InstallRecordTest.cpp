// The built launcher against the scripted release server when an installation is cut short:
// a Quit while the archive is unpacked, a kill -9 right after the exchange of the client
// folder (also on a disk that comes back under another device number), a version file that
// cannot be written, in the window and in the install mode; work folders, a client set aside
// and archives of other releases that a cut-short run left; a client folder name that holds a
// link (to a client on another disk, too) or a file; and a disk that fills up. The next start
// finds the client and its version file in agreement or puts them in agreement without
// asking, and starts the client; a full disk is named as such.
#include "Pellant/PellantApp.h"
#include "Pellant/ReleaseServer.h"
#include "Platform/Descriptor.h"
#include "Support/LauncherRunFixture.h"
#include "Support/Peers.h"
#include "Support/ScratchMount.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::NewClient;
using LauncherRun::OldClient;
using LauncherRun::Release;
using LauncherRun::Snapshot;
using LauncherRun::WaitFor;

// What the parent sees of the install mode's exit code: its low byte.
constexpr int InstallFailedStatus = InstallFailedExitCode & 0xFF;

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
    }

    void TearDown() override
    {
        LauncherRunFixture::TearDown();
        // The launchers have ended: nothing holds the disks any more.
        Disks.clear();
    }

    // A tmpfs of its own at folder, until the test ends; null (and the reason in SkipReason)
    // where this machine lets the test mount nothing.
    TestPeers::ScratchMount* Disk(const std::string& folder, size_t bytes)
    {
        auto disk = std::make_unique<TestPeers::ScratchMount>();
        std::string error = disk->Tmpfs(folder, bytes);
        if (!error.empty()) {
            SkipReason = error;
            return nullptr;
        }
        Disks.push_back(std::move(disk));
        return Disks.back().get();
    }

    // The data folder on a disk of its own that holds the old client and has room for
    // downloads and a quarter of a megabyte more, not for a client beside it. The log goes
    // to another disk, so that it can be read.
    void FillDataFolder(size_t downloads)
    {
        ASSERT_TRUE(TestPeers::WriteFile(Root + "logs/.keep", ""));
        TestPeers::ScratchMount* disk = Disk(Install(), 64 * 1024 * 1024);
        if (!disk) return;
        fs::create_symlink(Root + "logs", Work("Logfiles"));
        InstallClient(OldClient);
        ASSERT_EQ(disk->Fill(downloads + 256 * 1024), "");
    }

    // The home folder on an overlay whose lower layer holds the old client, as a container
    // image brings it, with that many small files more; false, with the reason in SkipReason,
    // where nothing may be mounted.
    bool HomeOnAnOverlay(int moreFiles = 0, const std::function<void()>& beforeMount = nullptr)
    {
        InstallClient(OldClient);
        for (int i = 0; i < moreFiles; ++i)
            EXPECT_TRUE(TestPeers::WriteFile(Client() + "Data/cache/" + std::to_string(i), "cached"));
        if (beforeMount) beforeMount();
        const std::string image = Root + "image";
        fs::rename(Home, image);
        auto disk = std::make_unique<TestPeers::ScratchMount>();
        std::string error = disk->Overlay(image, Root + "layer", Home);
        if (!error.empty()) {
            SkipReason = error;
            return false;
        }
        Disks.push_back(std::move(disk));
        return true;
    }

    using LauncherRunFixture::Client;
    using LauncherRunFixture::HoldSevenZip;
    using LauncherRunFixture::Home;
    using LauncherRunFixture::Install;
    using LauncherRunFixture::InstallClient;
    using LauncherRunFixture::Launcher;
    using LauncherRunFixture::LauncherLog;
    using LauncherRunFixture::LetSevenZipGo;
    using LauncherRunFixture::Offer;
    using LauncherRunFixture::PrepareOtherUser;
    using LauncherRunFixture::Root;
    using LauncherRunFixture::ServedArchive;
    using LauncherRunFixture::StartLauncher;
    using LauncherRunFixture::Www;

    std::string Work(const char* name) const { return Install() + name; }

    using LauncherRunFixture::ShipClient;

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

    // No work folder of an installation beside the client's place: in the install folder, or
    // beside the folder a link leads to.
    void ExpectNoWorkFolders(const std::string& linkedTo = "")
    {
        for (const char* name : {"_NewVersion_", "_DeltaUpdate_", "_LastVersion_", "version.txt.tmp",
                 "version.txt.pending", "version.txt.pending.tmp"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(Work(name)))) << name;
        if (!linkedTo.empty()) {
            for (const char* suffix : {"_NewVersion_", "_LastVersion_"})
                EXPECT_FALSE(fs::exists(fs::symlink_status(linkedTo + suffix))) << linkedTo + suffix;
        }
    }

    // Release/ keeps no archive and no entity tag of any release, but the one named kept.
    void ExpectNoArchives(const std::string& kept = "")
    {
        if (!fs::is_directory(Work("Release"))) return;
        for (const auto& entry : fs::directory_iterator(Work("Release"))) {
            std::string name = entry.path().filename().string();
            if (!kept.empty() && (name == kept || name == kept + ".etag")) continue;
            EXPECT_NE(name.rfind("Client_", 0), 0u) << entry.path();
        }
    }

    // After a start: the new client under the record's name, started, without a question, and
    // no trace of an installation under way. installed: the start unpacked an archive itself.
    // link: the link text that the client folder's name keeps, leading to linkedTo.
    void ExpectSettled(const std::string& log, const std::string& record, bool installed, const std::string& link = "",
        const std::string& linkedTo = "")
    {
        EXPECT_FALSE(Contains(log, "Message box")) << log;
        EXPECT_EQ(Contains(log, "Verifying signature and extracting "), installed) << log;
        fs::path name = Work("Tavrin Client");
        if (link.empty()) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(name)));
        } else {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name)));
            std::error_code error;
            EXPECT_EQ(fs::read_symlink(name, error).string(), link);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(linkedTo)));
        }
        EXPECT_TRUE(ClientIs(NewClient)) << log;
        EXPECT_EQ(Record(), record);
        ExpectNoWorkFolders(linkedTo);
        ExpectNoArchives();
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
    }

    // A pending record as a launcher before the tokens wrote it: the folder's device and inode,
    // then the text. deviceShift: the disk came back under another number since.
    void WritePendingRecord(const std::string& folder, const std::string& text, int deviceShift = 0)
    {
        struct stat info;
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        ASSERT_TRUE(TestPeers::WriteFile(Work("version.txt.pending"),
            std::to_string(info.st_dev + deviceShift) + " " + std::to_string(info.st_ino) + "\n" + text));
    }

    std::string SkipReason;
    std::vector<std::unique_ptr<TestPeers::ScratchMount>> Disks;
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
    ASSERT_TRUE(t.LetSevenZipGo());
}

// A full pipe where the version file is written holds the launcher right after the new client
// took its place; there it is killed. The test keeps the pipe's reading end, so that the launcher's
// open succeeds and its write waits for room.
void KillAtTheVersionFile(InstallRecordTest& t, Platform::Process& launcher)
{
    const std::string pipe = t.Work("version.txt.tmp");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Platform::Descriptor held(open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held.Valid());
    const std::string block(4096, 'x');
    while (write(held.Get(), block.data(), block.size()) > 0) { }
    ASSERT_TRUE(t.LetSevenZipGo());
    ASSERT_TRUE(
        WaitFor([&] { return TestPeers::FileExists(t.Client() + "Data/Media/added.txt"); }, TestWait::GenerousMs))
        << t.LauncherLog();
    ASSERT_TRUE(launcher.Kill());
    ASSERT_TRUE(launcher.Wait(TestWait::GenerousMs));
    EXPECT_TRUE(TestPeers::FileExists(t.Work("version.txt.pending")));
}

// The same right after an exchange, which leaves the old record.
void KillAfterTheExchange(InstallRecordTest& t, Platform::Process& launcher)
{
    KillAtTheVersionFile(t, launcher);
    EXPECT_EQ(t.Record(), InstallRecordTest::Full(OldClient));
}

// A folder where the version file is written: the installation fails and is undone.
void BlockTheVersionFile(InstallRecordTest& t, Platform::Process& launcher)
{
    fs::create_directory(t.Work("version.txt.tmp"));
    ASSERT_TRUE(t.LetSevenZipGo());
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

// An update of a client in an overlay's lower layer, which can be neither exchanged nor
// renamed: what the first run does, and the line the next start logs.
struct LowerLayerClient {
    const char* Name;
    std::function<void(InstallRecordTest&)> FirstRun;
    bool Installed;  // the next start installs the delta itself
    const char* LogLine;
};

// A kill between the removal of the old client and the move of the new one leaves part of
// the old one, the new one staged and the pending record of the replacement.
void StopBetweenRemovalAndMove(InstallRecordTest& t)
{
    const std::string token = "00112233445566778899aabbccddeeff";
    fs::copy(Release() + "/client-" + NewClient, t.Work("_NewVersion_"), fs::copy_options::recursive);
    ASSERT_TRUE(TestPeers::WriteFile(t.Work("_NewVersion_/.install-token"), token));
    ASSERT_TRUE(
        TestPeers::WriteFile(t.Work("version.txt.pending"), "replace " + token + "\n" + InstallRecordTest::Delta()));
    fs::remove(t.Client() + "Tavrin.exe");
}

// Killed once the new client is in place, before the version file is written.
void KillAfterTheMove(InstallRecordTest& t)
{
    t.HoldSevenZip(t.Www + "tavrin/deve/7za.exe");
    auto launcher = t.StartLauncher();
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(WaitFor([&] { return Contains(t.LauncherLog(), "Command: "); }, TestWait::GenerousMs))
        << t.LauncherLog();
    KillAtTheVersionFile(t, *launcher);
    EXPECT_TRUE(Contains(t.LauncherLog(), "cannot be moved on its file system")) << t.LauncherLog();
    // The old client's record went before its removal began.
    EXPECT_FALSE(TestPeers::FileExists(t.Work("version.txt")));
}

const LowerLayerClient LowerLayerClients[] = {
    {"Updated", [](InstallRecordTest&) {}, true, "cannot be moved on its file system (Invalid cross-device link)"},
    {"KilledAfterTheMove", KillAfterTheMove, false, "Recording the installation that was cut short: "},
    {"KilledBetweenRemovalAndMove", StopBetweenRemovalAndMove, false, "Completing the replacement of "},
};

void PrintTo(const LowerLayerClient& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class ClientInALowerLayer : public InstallRecordTest, public ::testing::WithParamInterface<LowerLayerClient> { };

// The error that the file system's fsync answers, by name, and the system's text for it.
struct SyncRefusal {
    const char* Name;
    const char* Text;
};

const SyncRefusal SyncRefusals[] = {{"EOPNOTSUPP", "Operation not supported"}, {"EINVAL", "Invalid argument"}};

void PrintTo(const SyncRefusal& refusal, std::ostream* out)
{
    *out << refusal.Name;
}

class FileSystemThatCannotSync : public InstallRecordTest, public ::testing::WithParamInterface<SyncRefusal> { };

class InterruptedInstallation : public InstallRecordTest, public ::testing::WithParamInterface<Interruption> { };

// What a run cut short left in the install folder, found by the next start.
struct Leftover {
    const char* Name;
    std::function<void(InstallRecordTest&)> Prepare;
    std::string Record;                                       // what the version file names after the start
    bool Installed;                                           // the start installs the delta
    std::function<void(InstallRecordTest&)> Check = nullptr;  // what else holds after it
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
            // Killed after the record was written, before the token went.
            ASSERT_TRUE(TestPeers::WriteFile(t.Client() + ".install-token", "0123456789abcdef"));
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
    // The same record of an earlier launcher after a reboot that numbered the disk anew: the
    // folder is still known by its inode, and the delta is not applied to the new client again.
    {"RecordUnderAnotherDeviceNumber",
        [](InstallRecordTest& t) {
            t.InstallClient(OldClient);
            fs::rename(t.Client(), t.Work("_LastVersion_"));
            fs::copy(Release() + "/client-" + NewClient, t.Client(), fs::copy_options::recursive);
            t.WritePendingRecord(t.Client(), InstallRecordTest::Delta(), 1);
        },
        InstallRecordTest::Delta(), false},
    // Killed, quit or cut off between the version file and the deletion of the archive: the
    // installed release's own archive and its entity tag go at the next start, which finds the
    // client up to date.
    {"ArchiveOfTheInstalledRelease",
        [](InstallRecordTest& t) {
            t.InstallClient(NewClient);
            fs::create_directories(t.Work("Release"));
            fs::copy_file(t.ServedArchive(InstallRecordTest::Delta()), t.Work("Release/") + InstallRecordTest::Delta());
            ASSERT_TRUE(TestPeers::WriteFile(t.Work("Release/") + InstallRecordTest::Delta() + ".etag", "\"tag\""));
            ASSERT_TRUE(TestPeers::WriteFile(t.Work("version.txt"), InstallRecordTest::Delta()));
        },
        InstallRecordTest::Delta(), false,
        [](InstallRecordTest& t) {
            EXPECT_TRUE(Contains(t.LauncherLog(),
                "Deleting the archive of the installed release: " + t.Work("Release/") + InstallRecordTest::Delta()))
                << t.LauncherLog();
        }},
    // Partial and whole archives of earlier releases, as interrupted downloads leave them, go
    // with the installation; what is no archive stays.
    {"ArchivesOfOtherReleases",
        [](InstallRecordTest& t) {
            t.InstallClient(OldClient);
            for (const char* name : {"Client_2025.12.01.1000.7z", "Client_2025.12.01.1000.7z.etag",
                     "Client_2026.01.10.1000_base_2025.12.01.1000.7z", "Client_2026.01.10.1000.7z.etag"})
                ASSERT_TRUE(TestPeers::WriteFile(t.Work("Release/") + name, "partial"));
            ASSERT_TRUE(TestPeers::WriteFile(t.Work("Release/notes.txt"), "the user's"));
        },
        InstallRecordTest::Delta(), true,
        [](InstallRecordTest& t) { EXPECT_EQ(TestPeers::ReadFile(t.Work("Release/notes.txt")), "the user's"); }},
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
    const char* Target;  // below the test's folder, or none
    bool IsClient;       // it holds the old client: the delta applies to it
    // The new client takes the target's place, on its disk, and the link stays. Otherwise the
    // link or file gives way to a folder of the new client and the target is never touched.
    bool LinkStays;
    bool FullArchive;  // a full archive is offered all the same
};

// The old client on a tmpfs of its own, linked from the client folder's name.
void LinkToAClientOnAnotherDisk(InstallRecordTest& t, bool readOnly)
{
    TestPeers::ScratchMount* disk = t.Disk(t.Root + "disk", 16 * 1024 * 1024);
    if (!disk) return;
    fs::copy(Release() + "/client-" + OldClient, t.Root + "disk/Tavrin Client", fs::copy_options::recursive);
    fs::create_symlink(t.Root + "disk/Tavrin Client", t.Work("Tavrin Client"));
    if (readOnly) {
        ASSERT_EQ(disk->MakeReadOnly(), "");
    }
}

const OddClient OddClients[] = {
    {"DanglingLink", [](InstallRecordTest& t) { fs::create_symlink(t.Root + "nowhere", t.Work("Tavrin Client")); },
        "nowhere", false, false, true},
    {"LinkToAFile",
        [](InstallRecordTest& t) {
            ASSERT_TRUE(TestPeers::WriteFile(t.Root + "a-file", "not a client"));
            fs::create_symlink(t.Root + "a-file", t.Work("Tavrin Client"));
        },
        "a-file", false, false, true},
    {"PlainFile",
        [](InstallRecordTest& t) { ASSERT_TRUE(TestPeers::WriteFile(t.Work("Tavrin Client"), "not a client")); }, "",
        false, false, true},
    // A folder without the client's executable is no client: it is not replaced.
    {"LinkToAFolderWithoutAClient",
        [](InstallRecordTest& t) {
            ASSERT_TRUE(TestPeers::WriteFile(t.Root + "elsewhere/notes.txt", "the user's"));
            fs::create_symlink(t.Root + "elsewhere", t.Work("Tavrin Client"));
        },
        "elsewhere", false, false, true},
    // A relative link to a client on the same disk.
    {"LinkToAClient",
        [](InstallRecordTest& t) {
            fs::copy(Release() + "/client-" + OldClient, t.Root + "elsewhere", fs::copy_options::recursive);
            fs::create_symlink("../../../../elsewhere", t.Work("Tavrin Client"));
        },
        "elsewhere", true, true, false},
    // A client moved to a bigger disk stays there: nothing of it is left behind on either disk.
    {"LinkToAClientOnAnotherDisk", [](InstallRecordTest& t) { LinkToAClientOnAnotherDisk(t, false); },
        "disk/Tavrin Client", true, true, false},
    {"FullArchiveForAClientOnAnotherDisk", [](InstallRecordTest& t) { LinkToAClientOnAnotherDisk(t, false); },
        "disk/Tavrin Client", true, true, true},
    // Nothing can be written beside it: the user gets a client of their own, that one stays.
    {"LinkToAClientOnAReadOnlyDisk", [](InstallRecordTest& t) { LinkToAClientOnAnotherDisk(t, true); },
        "disk/Tavrin Client", true, false, false},
};

void PrintTo(const OddClient& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class OddClientFolder : public InstallRecordTest, public ::testing::WithParamInterface<OddClient> { };

// A disk that fills up while the client is updated. Each case makes the disk and says
// which folder the message names; Link is the client's link text, or empty.
struct FullDisk {
    const char* Name;
    std::function<void(InstallRecordTest&)> Prepare;
    bool FullArchive;  // offered in place of the delta
    std::function<std::string(InstallRecordTest&)> NamedFolder;
    std::function<std::string(InstallRecordTest&)> LinkedTo;  // empty: the client is no link
};

// How much a file takes on a tmpfs, in whole pages.
size_t Pages(size_t bytes)
{
    constexpr size_t page = 4096;
    return (bytes + page - 1) / page * page;
}

// The old client on a tmpfs that holds it and a quarter of a megabyte more, linked from the
// client folder's name.
void LinkToAClientOnASmallDisk(InstallRecordTest& t)
{
    size_t client = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Release() + "/client-" + OldClient))
        client += entry.is_regular_file() ? Pages(entry.file_size()) + 4096 : 4096;
    if (!t.Disk(t.Root + "disk", client + 256 * 1024)) return;
    fs::create_directories(t.Install());
    fs::copy(Release() + "/client-" + OldClient, t.Root + "disk/Tavrin Client", fs::copy_options::recursive);
    fs::create_symlink(t.Root + "disk/Tavrin Client", t.Work("Tavrin Client"));
    ASSERT_TRUE(TestPeers::WriteFile(t.Work("version.txt"), InstallRecordTest::Full(OldClient)));
}

const FullDisk FullDisks[] = {
    // The archive's download fills its folder's disk.
    {"DuringTheDownload",
        [](InstallRecordTest& t) {
            t.InstallClient(OldClient);
            t.Disk(t.Work("Release"), 64 * 1024);
        },
        true, [](InstallRecordTest& t) { return t.Work("Release"); }, [](InstallRecordTest&) { return std::string(); }},
    // The delta is rebuilt beside the client on a data folder that has room for the downloads
    // only.
    {"DuringTheDelta",
        [](InstallRecordTest& t) {
            t.FillDataFolder(Pages(fs::file_size(t.Www + "tavrin/deve/7za.exe")) +
                Pages(fs::file_size(t.ServedArchive(InstallRecordTest::Delta()))));
        },
        false,
        [](InstallRecordTest& t) {
            std::string folder = t.Install();
            return folder.substr(0, folder.size() - 1);
        },
        [](InstallRecordTest&) { return std::string(); }},
    // A client linked to another disk is rebuilt there, and that disk fills.
    {"DuringTheDeltaBesideALinkedClient", LinkToAClientOnASmallDisk, false,
        [](InstallRecordTest& t) { return t.Root + "disk"; },
        [](InstallRecordTest& t) { return t.Root + "disk/Tavrin Client"; }},
    {"DuringTheFullArchiveBesideALinkedClient", LinkToAClientOnASmallDisk, true,
        [](InstallRecordTest& t) { return t.Root + "disk"; },
        [](InstallRecordTest& t) { return t.Root + "disk/Tavrin Client"; }},
};

void PrintTo(const FullDisk& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class DiskFillsUp : public InstallRecordTest, public ::testing::WithParamInterface<FullDisk> { };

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

// The data folder on an overlay, as in a container or a live system, with the installed client
// in the lower layer: the update removes the old client and moves the new one into its place,
// and a run cut short on the way is completed by the next start.
TEST_P(ClientInALowerLayer, IsReplacedAndStarted)
{
    if (!HomeOnAnOverlay()) GTEST_SKIP() << SkipReason;
    GetParam().FirstRun(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::string log = RunLauncher();
    ExpectSettled(log, Delta(), GetParam().Installed);
    EXPECT_TRUE(Contains(log, GetParam().LogLine)) << log;
}

INSTANTIATE_TEST_SUITE_P(LowerLayerClients, ClientInALowerLayer, ::testing::ValuesIn(LowerLayerClients),
    [](const auto& info) { return std::string(info.param.Name); });

// The data folder on a FUSE file system whose fsync answers an error although every write
// succeeds: the update is installed and started, the settings are saved, and the log says once
// that the disk cannot sync.
TEST_P(FileSystemThatCannotSync, InstallsAndSavesTheSettings)
{
    if (std::string why = TestPeers::MountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (TestPeers::RunCommand({"/usr/bin/python3", "-c", "import fusepy"}, Root + "fusepy.log") != 0 ||
        !fs::exists("/dev/fuse"))
        GTEST_SKIP() << "no FUSE file systems of python3-fusepy here: " << TestPeers::ReadFile(Root + "fusepy.log");
    InstallClient(OldClient);
    const std::string backing = Root + "backing";
    fs::rename(Home, backing);
    fs::create_directory(Home);
    TestPeers::NoSyncFs disk;
    ASSERT_TRUE(TestPeers::StartNoSyncFs(disk, Root, backing, Home, GetParam().Name))
        << TestPeers::ReadFile(Root + "nosync_fs.log");

    std::string log = RunLauncher();
    ExpectSettled(log, Delta(), true);
    EXPECT_TRUE(TestPeers::FileExists(Install() + "tavrin.cfg")) << log;
    EXPECT_EQ(LauncherRun::Count(log, "cannot sync files to the disk"), 1u) << log;
    EXPECT_TRUE(Contains(log, std::string("cannot sync files to the disk (") + GetParam().Text + ")")) << log;
    disk.Stop();
}

INSTANTIATE_TEST_SUITE_P(SyncRefusals, FileSystemThatCannotSync, ::testing::ValuesIn(SyncRefusals),
    [](const auto& info) { return std::string(info.param.Name); });

// Killed between the exchange and the version file, then the data folder's disk comes back
// under another device number, as btrfs, LVM, NFS and overlay mounts do after a reboot: an
// ext4 image mounted through one loop device, then through another. The record still finds
// the new client; the delta is not applied to it a second time.
TEST_F(InstallRecordTest, KilledAfterTheExchangeOnADiskThatComesBackUnderAnotherNumber)
{
    if (std::string why = TestPeers::MountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string image = Root + "home.img";
    ASSERT_TRUE(TestPeers::WriteFile(image, ""));
    fs::resize_file(image, 64 * 1024 * 1024);
    if (TestPeers::RunCommand({"/usr/sbin/mkfs.ext4", "-q", "-F", image}, Root + "mkfs.log") != 0)
        GTEST_SKIP() << "no ext4 image here: " << TestPeers::ReadFile(Root + "mkfs.log");
    TestPeers::LoopDevice first;
    if (std::string why = first.Attach(image); !why.empty()) GTEST_SKIP() << why;
    TestPeers::ScratchMount home;
    ASSERT_EQ(home.Ext4(first.Path(), Home), "");
    struct stat before;
    ASSERT_EQ(stat(Home.c_str(), &before), 0);

    InstallClient(OldClient);
    HoldSevenZip(Www + "tavrin/deve/7za.exe");
    ASSERT_FALSE(HasFatalFailure());
    auto launcher = StartLauncher();
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(WaitFor([&] { return Contains(LauncherLog(), "Command: "); }, TestWait::GenerousMs)) << LauncherLog();
    KillAfterTheExchange(*this, *launcher);
    ASSERT_FALSE(HasFatalFailure());

    // The first device stays attached meanwhile, so the second is another one.
    ASSERT_EQ(home.Unmount(), "");
    TestPeers::LoopDevice second;
    ASSERT_EQ(second.Attach(image), "");
    ASSERT_EQ(home.Ext4(second.Path(), Home), "");
    struct stat after;
    ASSERT_EQ(stat(Home.c_str(), &after), 0);
    ASSERT_NE(before.st_dev, after.st_dev);

    std::string log = RunLauncher();
    ExpectSettled(log, Delta(), false);
    EXPECT_TRUE(Contains(log, "Recording the installation that was cut short: " + Delta())) << log;
    ASSERT_EQ(home.Unmount(), "");
}

TEST_P(LeftoverAtStart, IsClearedWithoutAsking)
{
    GetParam().Prepare(*this);
    ASSERT_FALSE(HasFatalFailure());
    ExpectSettled(RunLauncher(), GetParam().Record, GetParam().Installed);
    if (GetParam().Check) GetParam().Check(*this);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LeftoverAtStart, ::testing::ValuesIn(Leftovers),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_P(OddClientFolder, NewClientTakesItsPlace)
{
    const OddClient& c = GetParam();
    ASSERT_TRUE(TestPeers::WriteFile(Work("version.txt"), Full(OldClient)));
    c.Prepare(*this);
    if (!SkipReason.empty()) GTEST_SKIP() << SkipReason;
    ASSERT_FALSE(HasFatalFailure());
    bool full = !c.IsClient || c.FullArchive;
    if (full) Offer({Full(NewClient)});
    std::string target = *c.Target ? Root + c.Target : "";
    std::string before = target.empty() ? "" : Describe(target);
    std::error_code noLink;
    std::string link = fs::read_symlink(Work("Tavrin Client"), noLink).string();

    std::string log = RunLauncher();
    std::string record = full ? Full(NewClient) : Delta();
    if (c.LinkStays) {
        ExpectSettled(log, record, true, link, target);
    } else {
        ExpectSettled(log, record, true);
        // Compared whole, printed only as a name: the client is a binary.
        EXPECT_TRUE(target.empty() || Describe(target) == before) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(OddClients, OddClientFolder, ::testing::ValuesIn(OddClients),
    [](const auto& info) { return std::string(info.param.Name); });

// The message names the full disk, asks for no repair (which would need more room still),
// and leaves the installed client and its record as they were; once there is room, the next
// start installs the update.
TEST_P(DiskFillsUp, IsNamedAndTheNextStartWithRoomInstalls)
{
    const FullDisk& c = GetParam();
    c.Prepare(*this);
    if (!SkipReason.empty()) GTEST_SKIP() << SkipReason;
    ASSERT_FALSE(HasFatalFailure());
    std::string archive = c.FullArchive ? Full(NewClient) : Delta();
    Offer({archive});
    std::string linkedTo = c.LinkedTo(*this);

    std::string log = RunLauncher();
    EXPECT_TRUE(Contains(log, "Message box \"Disk full\": The disk that holds " + c.NamedFolder(*this) + " is full.\n"))
        << log;
    EXPECT_FALSE(Contains(log, "repair")) << log;
    EXPECT_TRUE(Contains(log, "No space left on device") || Contains(log, "ERROR: The disk that holds ")) << log;
    EXPECT_TRUE(ClientIs(OldClient));
    EXPECT_EQ(Record(), Full(OldClient));
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(Work("Tavrin Client"))), !linkedTo.empty());
    ExpectNoWorkFolders(linkedTo);
    // The archive stays for the next start, and is not downloaded again then.
    ExpectNoArchives(archive);
    EXPECT_FALSE(TestPeers::FileExists(ClientOutput));

    // Room again: the disks grow, the ballast goes.
    for (auto& disk : Disks) ASSERT_EQ(disk->Resize(64 * 1024 * 1024), "");
    fs::remove(Work("ballast"));
    std::error_code noLink;
    std::string link = fs::read_symlink(Work("Tavrin Client"), noLink).string();
    ExpectSettled(RunLauncher(), archive, true, link, linkedTo);
}

// The install mode on a full disk fails, says why in its log and leaves the client as it was.
TEST_F(InstallRecordTest, InstallModeOnAFullDisk)
{
    FillDataFolder(0);
    if (!SkipReason.empty()) GTEST_SKIP() << SkipReason;
    ShipClient();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(LetSevenZipGo());
    auto launcher = StartLauncher({"-install-client"});
    ASSERT_TRUE(launcher);
    EXPECT_EQ(WaitForLaunchers(*launcher), InstallFailedStatus);
    std::string log = LauncherLog();
    EXPECT_TRUE(Contains(log, "ERROR: The disk that holds " + Install() + " is full\n")) << log;
    EXPECT_TRUE(ClientIs(OldClient));
    EXPECT_EQ(Record(), Full(OldClient));
    ExpectNoWorkFolders();
}

INSTANTIATE_TEST_SUITE_P(FullDisks, DiskFillsUp, ::testing::ValuesIn(FullDisks),
    [](const auto& info) { return std::string(info.param.Name); });

// A real kill -9 while the old client of a lower layer is being removed, which takes a while
// for a client of many files: the next start completes the replacement without downloading
// or unpacking anything again.
TEST_F(InstallRecordTest, KilledWhileTheLowerLayerClientIsRemoved)
{
    if (!HomeOnAnOverlay(20000)) GTEST_SKIP() << SkipReason;
    // A full archive: the delta would not fit the client's extra files.
    Offer({Full(NewClient)});
    auto launcher = StartLauncher();
    ASSERT_TRUE(launcher);
    // The record of the replacement is written just before the removal begins.
    auto replacing = [&] { return TestPeers::ReadFile(Work("version.txt.pending")).rfind("replace ", 0) == 0; };
    ASSERT_TRUE(WaitFor(replacing, TestWait::GenerousMs)) << LauncherLog();
    ASSERT_TRUE(launcher->Kill());
    ASSERT_TRUE(launcher->Wait(TestWait::GenerousMs));
    ASSERT_TRUE(replacing()) << LauncherLog();
    // The old record goes right after the record of the replacement, before the removal.
    EXPECT_TRUE(!TestPeers::FileExists(Work("version.txt")) || Record() == Full(OldClient));
    // Where the kill stopped it, the next start's log says: most likely during the removal.
    bool moved = TestPeers::FileExists(Client() + ".install-token");

    std::string log = RunLauncher();
    ExpectSettled(log, Full(NewClient), false);
    EXPECT_TRUE(Contains(log,
        moved ? "Recording the installation that was cut short: "
              : "Completing the replacement of " + Install() + "Tavrin Client"))
        << log;
}

// A client folder that no program may move or change (the immutable attribute, set by an
// administrator): the verified new version is no damaged installation. The message names the
// folder and the reason and offers no repair; the old client and its record stay as they were,
// and it is started.
TEST_F(InstallRecordTest, ClientFolderThatCannotBeReplacedIsNamed)
{
    InstallClient(OldClient);
    if (TestPeers::RunCommand({"/usr/bin/chattr", "+i", Client()}, Root + "chattr.log") != 0)
        GTEST_SKIP() << "no immutable folders here: " << TestPeers::ReadFile(Root + "chattr.log");
    // Taken back however the test ends, or the test's folder could not be removed.
    std::shared_ptr<void> mutable_(nullptr, [&](void*) {
        TestPeers::RunCommand({"/usr/bin/chattr", "-i", Client()}, Root + "chattr.log");
    });

    std::string log = RunLauncher();
    EXPECT_TRUE(Contains(log,
        "Message box \"Update not possible\": The new version was downloaded and checked, but it could not be moved "
        "into " +
            Install() + "Tavrin Client:\nOperation not permitted\n"))
        << log;
    EXPECT_FALSE(Contains(log, "repair")) << log;
    EXPECT_TRUE(ClientIs(OldClient));
    EXPECT_EQ(Record(), Full(OldClient));
    ExpectNoWorkFolders();
    // The old client is whole where it was: it is started.
    EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
}

namespace {

// How the client of a lower layer came to be half removed, with a file deep inside that no
// program may remove (the immutable attribute).
struct HalfRemovedClient {
    const char* Name;
    // The update itself removed what it could: the first start says so.
    bool FirstStartRemoves;
};

const HalfRemovedClient HalfRemovedClients[] = {
    {"ByTheFirstStart", true},
    // As an earlier launcher left it: its record of the old client still in place.
    {"ByAnEarlierLauncher", false},
};

void PrintTo(const HalfRemovedClient& scenario, std::ostream* out)
{
    *out << scenario.Name;
}

class HalfRemovableClient : public InstallRecordTest, public ::testing::WithParamInterface<HalfRemovedClient> { };

}  // namespace

// A client in an overlay's lower layer with one immutable file deep inside can be only half
// removed. While that lasts every start keeps the verified new client staged, names the folder
// and the reason, asks for no repair and applies no delta to the remains; once the file can be
// removed, the next start completes the replacement and starts the new client.
TEST_P(HalfRemovableClient, WaitsWithTheNewClientUntilTheOldOneCanGo)
{
    if (!HomeOnAnOverlay()) GTEST_SKIP() << SkipReason;
    const std::string stuck = Client() + "Data/level.dat";
    ASSERT_TRUE(TestPeers::FileExists(stuck));
    if (TestPeers::RunCommand({"/usr/bin/chattr", "+i", stuck}, Root + "chattr.log") != 0)
        GTEST_SKIP() << "no immutable files here: " << TestPeers::ReadFile(Root + "chattr.log");
    std::shared_ptr<void> mutable_(nullptr, [&](void*) {
        TestPeers::RunCommand({"/usr/bin/chattr", "-i", stuck}, Root + "chattr.log");
    });
    const std::string message = "Message box \"Update not possible\": The new version was downloaded and checked, but "
                                "it could not be moved into " +
        Install() + "Tavrin Client:\nOperation not permitted\n";
    auto expectWaiting = [&](const std::string& log) {
        EXPECT_TRUE(Contains(log, message)) << log;
        EXPECT_FALSE(Contains(log, "repair")) << log;
        EXPECT_TRUE(TestPeers::FileExists(Work("_NewVersion_/Tavrin.exe"))) << log;
        EXPECT_EQ(TestPeers::ReadFile(Work("version.txt.pending")).rfind("replace ", 0), 0u);
        EXPECT_FALSE(TestPeers::FileExists(ClientOutput));
    };

    if (GetParam().FirstStartRemoves) {
        std::string log = RunLauncher();
        expectWaiting(log);
        EXPECT_TRUE(Contains(log, "cannot be moved on its file system")) << log;
        EXPECT_FALSE(TestPeers::FileExists(Client() + "Tavrin.exe")) << log;
    } else {
        StopBetweenRemovalAndMove(*this);
        ASSERT_FALSE(HasFatalFailure());
    }
    for (int start = 0; start < 2; ++start) {
        std::string log = RunLauncher();
        expectWaiting(log);
        // Nothing is downloaded or built on the remains.
        EXPECT_FALSE(Contains(log, "Verifying signature and extracting ")) << log;
        // The log names what is in the way.
        EXPECT_TRUE(Contains(log, "\tLeft in " + Install() + "Tavrin Client: " + stuck + "\n")) << log;
    }

    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/chattr", "-i", stuck}, Root + "chattr.log"), 0);
    std::string log = RunLauncher();
    ExpectSettled(log, Delta(), false);
    EXPECT_TRUE(Contains(log, "Completing the replacement of " + Install() + "Tavrin Client")) << log;
}

INSTANTIATE_TEST_SUITE_P(HalfRemovedClients, HalfRemovableClient, ::testing::ValuesIn(HalfRemovedClients),
    [](const auto& info) { return std::string(info.param.Name); });

// The staged client of a waiting replacement was lost (removed by hand): what is left of the old
// client is no base for a delta. The query names no installed version, and the full archive
// replaces the remains.
TEST_F(InstallRecordTest, HalfRemovedClientWithoutItsStagedClientTakesAFullArchive)
{
    if (!HomeOnAnOverlay()) GTEST_SKIP() << SkipReason;
    StopBetweenRemovalAndMove(*this);
    ASSERT_FALSE(HasFatalFailure());
    fs::remove_all(Work("_NewVersion_"));
    Offer({Full(NewClient)});

    std::string log = RunLauncher();
    ExpectSettled(log, Full(NewClient), true);
    EXPECT_TRUE(Contains(log, Install() + "Tavrin Client was partly removed")) << log;
    EXPECT_TRUE(Contains(log, std::string("&curVer=") + NoVersionName + "\n")) << log;
    EXPECT_FALSE(Contains(log, "Applying delta patch")) << log;
}

// A client of root's in an overlay's lower layer, as a run with sudo or a container image leaves
// it, updated by another user: that user could remove only part of it, so nothing of it goes.
// The message names the folder and its owner, no repair is offered, and the installed client is
// started; once the client is the user's, the next start installs the update.
TEST_F(InstallRecordTest, LowerLayerClientOfAnotherUserStaysWholeAndStarts)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a launcher as another user";
    PrepareOtherUser();
    ASSERT_FALSE(HasFatalFailure());
    const std::string layer = Root + "layer";
    bool mounted = HomeOnAnOverlay(0, [&] {
        fs::create_directories(layer);
        ASSERT_TRUE(TestPeers::ChownTree(Home, "nobody"));
        ASSERT_TRUE(TestPeers::ChownTree(layer, "nobody"));
        ASSERT_TRUE(TestPeers::ChownTree(Client(), "root"));
    });
    if (!mounted) GTEST_SKIP() << SkipReason;
    ASSERT_FALSE(HasFatalFailure());
    const std::string started = Home + "/client-arguments.txt";
    auto runAsUser = [&] {
        fs::remove(LogPath());
        fs::remove(started);
        auto process = StartLauncher(
            {}, {.User = "nobody", .Group = "nogroup", .Home = Home, .Variables = {{"DEMO_CLIENT_OUTPUT", started}}});
        EXPECT_TRUE(process);
        if (process) {
            EXPECT_EQ(WaitForLaunchers(*process), 0);
        }
        return LauncherLog();
    };

    std::string log = runAsUser();
    EXPECT_TRUE(Contains(log,
        "Message box \"Update not possible\": The new version was downloaded and checked, but it could not be moved "
        "into " +
            Install() + "Tavrin Client, which belongs to the user root:\nPermission denied\n"))
        << log;
    EXPECT_FALSE(Contains(log, "repair")) << log;
    EXPECT_TRUE(ClientIs(OldClient)) << log;
    EXPECT_EQ(Record(), Full(OldClient));
    ExpectNoWorkFolders();
    EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(started); }, TestWait::GenerousMs)) << log;

    ASSERT_TRUE(TestPeers::ChownTree(Client(), "nobody"));
    log = runAsUser();
    EXPECT_FALSE(Contains(log, "Message box")) << log;
    EXPECT_TRUE(ClientIs(NewClient)) << log;
    EXPECT_EQ(Record(), Delta());
    ExpectNoWorkFolders();
    EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(started); }, TestWait::GenerousMs)) << log;
}

// A client of a lower layer with another disk mounted inside, which no removal takes away:
// nothing of the client goes, the message names the folder and the reason, and the installed
// client is started.
TEST_F(InstallRecordTest, LowerLayerClientWithAMountInsideStaysWholeAndStarts)
{
    if (!HomeOnAnOverlay()) GTEST_SKIP() << SkipReason;
    fs::create_directories(Client() + "Data/mounted");
    if (!Disk(Client() + "Data/mounted", 1024 * 1024)) GTEST_SKIP() << SkipReason;
    ASSERT_TRUE(TestPeers::WriteFile(Client() + "Data/mounted/save.dat", "the user's"));

    std::string log = RunLauncher();
    EXPECT_TRUE(Contains(log,
        "Message box \"Update not possible\": The new version was downloaded and checked, but it could not be moved "
        "into " +
            Install() + "Tavrin Client:\nDevice or resource busy\n"))
        << log;
    EXPECT_FALSE(Contains(log, "repair")) << log;
    EXPECT_TRUE(TestPeers::FileExists(Client() + "Tavrin.exe"));
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Data/mounted/save.dat"), "the user's");
    EXPECT_EQ(Record(), Full(OldClient));
    ExpectNoWorkFolders();
    EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, TestWait::GenerousMs)) << log;
}
