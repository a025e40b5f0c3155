// The built launcher where its user may not change everything it finds: a launcher folder of
// root's run by another user, a full or read-only launcher folder, a self-update run by root
// under a tight umask, a self-update whose disk fills up or whose launcher cannot be replaced,
// and client files this run may not change. Each start ends with the client started, or with a
// message that names the cause; nothing of another user is taken over. Against the scripted
// release server; the other user is "nobody", and the tests mount folders of their own, so
// they need root.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/ScratchMount.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using LauncherRun::NewClient;
using LauncherRun::WaitFor;
using TestPeers::FileExists;
using TestPeers::ReadFile;

const char* const LauncherDownload = "downloadlatestpcpellant.php";
const char* const ClientStarted = "Client downloaded, extracted and started successfully.\n";

// The immutable flag on a file, taken away again at the end.
class Immutable {
public:
    explicit Immutable(std::string path) : Path(std::move(path)) { Set = Change(true); }
    ~Immutable()
    {
        if (Set) Change(false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool Set = false;

private:
    bool Change(bool on) const
    {
        int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }

    std::string Path;
};

gid_t UsersGroup()
{
    struct group* users = getgrnam("users");
    return users ? users->gr_gid : 100;
}

class FolderRightsTest : public LauncherRunFixture {
protected:
    FolderRightsTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Rights", {"WAYLAND_DISPLAY"}}) { }

    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "needs root to mount folders and to run a launcher as another user";
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        // The full archive only: the scripted server offers the greatest name, which a delta would be.
        Offer({Full(NewClient)});
        Newest = NewestLauncher();
        ASSERT_FALSE(Newest.empty());
        OldLauncher = ReadFile(Launcher);
        RunFolder = Root + "run";
        PrepareOtherUser();
    }

    // The launcher as root, with this umask for it and what it starts.
    std::unique_ptr<Platform::Process> StartAsRoot(mode_t mask = 022)
    {
        fs::remove(ClientOutput);
        mode_t saved = umask(mask);
        auto process = StartLauncher();
        umask(saved);
        return process;
    }

    // Runs the launcher to its end; its exit code.
    int Run(bool asOtherUser)
    {
        auto process = asOtherUser ? StartAsOtherUser() : StartAsRoot();
        EXPECT_TRUE(process);
        return process ? WaitForLaunchers(*process) : -1;
    }

    bool ClientRecorded(bool asOtherUser)
    {
        const std::string& record = asOtherUser ? OtherRecord : ClientOutput;
        return WaitFor([&] { return FileExists(record); }, TestWait::GenerousMs);
    }

    // What the launcher folder has beside the launcher and its own files after a run.
    void ExpectNoUpdateFilesLeft()
    {
        for (const char* suffix : {".new", ".new.etag", ".old"}) EXPECT_FALSE(FileExists(Launcher + suffix)) << suffix;
    }

    std::string Newest, OldLauncher, RunFolder;
};

struct SkipCase {
    const char* Name;
    bool AsOtherUser;
    // Prepares the launcher folder, mounting on mount where it needs to; empty when it could,
    // else why not.
    std::function<std::string(TestPeers::ScratchMount& mount)> Prepare;
    const char* Reason;
};

}  // namespace

// A launcher that this user cannot replace skips its self-update with the reason in the log,
// asks for no new launcher and starts the client: a launcher folder of root's, with the lock
// file of an earlier root run that any user may take, run by another user; a full launcher
// folder; a read-only one.
TEST_F(FolderRightsTest, LauncherThatCannotReplaceItselfStartsTheClient)
{
    const SkipCase cases[] = {
        {"root's folder with the lock file of a root run, as another user", true,
            [this](TestPeers::ScratchMount&) {
                fs::permissions(RunFolder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
                if (!TestPeers::WriteFile(Launcher + ".lock", "")) return std::string("no lock file written");
                fs::permissions(Launcher + ".lock",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
                return std::string();
            },
            "is not writable (Permission denied)"},
        {"full launcher folder", false,
            [this](TestPeers::ScratchMount& mount) {
                std::string error = mount.TmpfsWithContent(RunFolder, fs::file_size(Launcher) + (4u << 20));
                return error.empty() ? mount.Fill() : error;
            },
            "bytes free, the new launcher needs "},
        {"read-only launcher folder", false,
            [this](TestPeers::ScratchMount& mount) { return mount.ReadOnlyBind(RunFolder); },
            "is not writable (Read-only file system)"},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Server.Folder + "/requests.log");
        TestPeers::ScratchMount mount;
        if (std::string why = c.Prepare(mount); !why.empty()) {
            ADD_FAILURE() << "could not prepare the launcher folder: " << why;
            continue;
        }
        EXPECT_EQ(Run(c.AsOtherUser), 0);
        std::string log = c.AsOtherUser ? OtherLog() : LauncherLog();
        EXPECT_NE(log.find("\tSkipping the self-update in this run: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.Reason), std::string::npos) << log;
        EXPECT_EQ(log.find("Update error"), std::string::npos) << log;
        EXPECT_TRUE(TestPeers::LoggedRequests(Server, {LauncherDownload}).empty());
        EXPECT_TRUE(ClientRecorded(c.AsOtherUser)) << log;
        EXPECT_TRUE(ReadFile(Launcher) == OldLauncher);
        ExpectNoUpdateFilesLeft();
    }
}

// A self-update that fails on this machine's side, after the launcher found it could replace
// itself: the disk fills while the new launcher comes in, or the launcher file is immutable and
// refuses the new launcher's rename. A message says so (the full disk by its name), the launcher
// stays as it was and the client is started all the same; that launcher is not fetched again.
TEST_F(FolderRightsTest, SelfUpdateThatFailsLocallyStillStartsTheClient)
{
    InstallClient(NewClient);
    {
        SCOPED_TRACE("disk full during the download");
        TestPeers::ScratchMount mount;
        ASSERT_EQ(mount.TmpfsWithContent(RunFolder, 3 * fs::file_size(Launcher) + (4u << 20)), "");
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server,
            std::string(R"({"/tavrin/deve/client/)") + LauncherDownload +
                R"(": {"stall-mid-body": 0, "after": "go-on"}})"));
        auto process = StartAsRoot();
        ASSERT_TRUE(process);
        ASSERT_TRUE(WaitFor([&] { return FileExists(Launcher + ".new"); }, TestWait::GenerousMs)) << LauncherLog();
        ASSERT_EQ(mount.Fill(), "");
        ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/go-on", ""));
        EXPECT_EQ(WaitForLaunchers(*process), 0);
        std::string log = LauncherLog();
        EXPECT_NE(log.find("\tThe new launcher couldn't be written: No space left on device\n"), std::string::npos)
            << log;
        EXPECT_NE(
            log.find("Message box \"Disk full\": The disk that holds " + RunFolder + " is full.\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find(ClientStarted), std::string::npos) << log;
        EXPECT_TRUE(ClientRecorded(false)) << log;
        EXPECT_TRUE(ReadFile(Launcher) == OldLauncher);
        ExpectNoUpdateFilesLeft();
    }
    {
        SCOPED_TRACE("immutable launcher");
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, "{}"));
        Immutable flag(Launcher);
        if (!flag.Set) GTEST_SKIP() << "the file system of " << Launcher << " has no immutable flag";
        EXPECT_EQ(Run(false), 0);
        std::string log = LauncherLog();
        EXPECT_NE(log.find("\tFile " + Launcher + ".new couldn't be renamed\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Message box \"Update error\""), std::string::npos) << log;
        EXPECT_TRUE(ClientRecorded(false)) << log;
        EXPECT_TRUE(ReadFile(Launcher) == OldLauncher);
        ExpectNoUpdateFilesLeft();
        // The next start does not fetch that launcher again to fail the same way.
        size_t downloads = TestPeers::LoggedRequests(Server, {LauncherDownload}).size();
        fs::remove(LogPath());
        EXPECT_EQ(Run(false), 0);
        log = LauncherLog();
        EXPECT_NE(log.find(" is not fetched: it failed on this machine before (its file couldn't take the launcher's "
                           "name: Operation not permitted)"),
            std::string::npos)
            << log;
        EXPECT_EQ(TestPeers::LoggedRequests(Server, {LauncherDownload}).size(), downloads);
        EXPECT_TRUE(ClientRecorded(false)) << log;
    }
}

// Root updates the launcher under a umask that would leave others nothing: the new launcher
// keeps the mode, the owner and the group of the one it replaces, and another user of the group
// then runs it, finds it up to date and starts the client.
TEST_F(FolderRightsTest, SelfUpdateKeepsTheLaunchersModeOwnerAndGroup)
{
    struct Case {
        const char* Name;
        mode_t Umask;
        mode_t Mode;
        gid_t Group;
    };
    const Case cases[] = {{"umask 027, launcher 0755 root:root", 027, 0755, 0},
        {"umask 077, launcher 0750 root:users", 077, 0750, UsersGroup()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(TestPeers::WriteFile(Launcher, OldLauncher));
        ASSERT_EQ(chown(Launcher.c_str(), 0, c.Group), 0);
        ASSERT_EQ(chmod(Launcher.c_str(), c.Mode), 0);
        fs::remove(LogPath());
        fs::remove(OtherInstall() + "Logfiles/Launcher.log");

        auto root = StartAsRoot(c.Umask);
        ASSERT_TRUE(root);
        EXPECT_EQ(WaitForLaunchers(*root), 0);
        EXPECT_TRUE(ClientRecorded(false)) << LauncherLog();
        EXPECT_TRUE(ReadFile(Launcher) == ReadFile(Newest)) << LauncherLog();
        struct stat info { };
        ASSERT_EQ(stat(Launcher.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.Mode);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, c.Group);

        size_t downloads = TestPeers::LoggedRequests(Server, {LauncherDownload}).size();
        EXPECT_EQ(Run(true), 0);
        std::string log = OtherLog();
        EXPECT_NE(log.find("\tPellant is up to date\n"), std::string::npos) << log;
        EXPECT_EQ(TestPeers::LoggedRequests(Server, {LauncherDownload}).size(), downloads);
        EXPECT_TRUE(ClientRecorded(true)) << log;
    }
}

// A launcher that its users may run but not read (what a self-update under umask 077 used to
// leave) still knows its version: another user finds it up to date, and does not replace root's
// launcher with one of its own in the folder that the group may write.
TEST_F(FolderRightsTest, LauncherItsUsersCannotReadKnowsItsVersion)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(Launcher.c_str(), 0711), 0);
    ASSERT_EQ(chown(RunFolder.c_str(), 0, UsersGroup()), 0);
    ASSERT_EQ(chmod(RunFolder.c_str(), 0775), 0);
    EXPECT_EQ(Run(true), 0);
    std::string log = OtherLog();
    EXPECT_NE(log.find("\tPellant is up to date\n"), std::string::npos) << log;
    EXPECT_TRUE(TestPeers::LoggedRequests(Server, {LauncherDownload}).empty());
    EXPECT_TRUE(ClientRecorded(true)) << log;
    struct stat info { };
    ASSERT_EQ(stat(Launcher.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0711u);
    EXPECT_TRUE(ReadFile(Launcher) == ReadFile(Newest));
}

// An up-to-date client whose files this run may not change (already executable) starts: in a
// client folder mounted read-only, and as the user after a run with sudo left the client root's.
TEST_F(FolderRightsTest, UpToDateClientThatThisRunCannotChangeStarts)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    struct Case {
        const char* Name;
        bool AsOtherUser;
    };
    for (const Case& c : {Case {"read-only client folder", false}, Case {"client files of root", true}}) {
        SCOPED_TRACE(c.Name);
        TestPeers::ScratchMount mount;
        if (c.AsOtherUser) {
            std::string install = OtherInstall();
            fs::create_directories(install + "Tavrin Client");
            fs::copy(LauncherRun::Release() + "/client-" + NewClient, install + "Tavrin Client",
                fs::copy_options::recursive);
            ASSERT_TRUE(TestPeers::WriteFile(install + "version.txt", Full(NewClient)));
            ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
            ASSERT_TRUE(TestPeers::ChownTree(install + "Tavrin Client", "root"));
            ASSERT_EQ(chown((install + "version.txt").c_str(), 0, 0), 0);
        } else {
            InstallClient(NewClient);
            ASSERT_EQ(mount.ReadOnlyBind(Install() + "Tavrin Client"), "");
        }
        EXPECT_EQ(Run(c.AsOtherUser), 0);
        std::string log = c.AsOtherUser ? OtherLog() : LauncherLog();
        EXPECT_NE(log.find("Signature is valid.\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Security warning"), std::string::npos) << log;
        EXPECT_NE(log.find(ClientStarted), std::string::npos) << log;
        EXPECT_TRUE(ClientRecorded(c.AsOtherUser)) << log;
    }
}

// What a run with sudo left in the user's data folder: root's client and version file. The
// user's update puts root's client out of the way, cannot remove it, moves it aside under a name
// of its own and says so with its owner, and starts the new client; an earlier launcher's work
// folder that holds root's client is treated the same. A later start removes it once it can.
TEST_F(FolderRightsTest, RootsLeftoversInTheDataFolderDoNotBlockTheUpdate)
{
    fs::copy_file(Newest, Launcher, fs::copy_options::overwrite_existing);
    const std::string install = OtherInstall();
    const std::string moved = install + "_NewVersion_2";
    auto installOldClient = [&](const char* owner) {
        fs::create_directories(install + "Tavrin Client");
        fs::copy(LauncherRun::Release() + "/client-" + LauncherRun::OldClient, install + "Tavrin Client",
            fs::copy_options::recursive);
        ASSERT_TRUE(TestPeers::WriteFile(install + "version.txt", Full(LauncherRun::OldClient)));
        ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
        ASSERT_TRUE(TestPeers::ChownTree(install + "Tavrin Client", owner));
        ASSERT_TRUE(TestPeers::ChownTree(install + "version.txt", owner));
    };
    auto expectUpdatedAroundRootsFolder = [&](const std::string& log) {
        EXPECT_NE(log.find("Message box \"Update error\": The folder " + moved +
                      ", left by an earlier update, belongs to the user root"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("repair"), std::string::npos) << log;
        EXPECT_EQ(ReadFile(install + "version.txt"), Full(NewClient));
        EXPECT_TRUE(ClientRecorded(true)) << log;
        EXPECT_TRUE(fs::is_directory(moved));
        EXPECT_FALSE(fs::exists(install + "_NewVersion_"));
    };
    {
        SCOPED_TRACE("root's client in place");
        installOldClient("root");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(Run(true), 0);
        expectUpdatedAroundRootsFolder(OtherLog());
    }
    {
        SCOPED_TRACE("root's client in the work folder, left by an earlier launcher");
        fs::rename(moved, install + "_NewVersion_");
        fs::remove_all(install + "Tavrin Client");
        installOldClient("nobody");
        ASSERT_TRUE(TestPeers::ChownTree(install + "_NewVersion_", "root"));
        ASSERT_FALSE(HasFatalFailure());
        fs::remove(install + "Logfiles/Launcher.log");
        EXPECT_EQ(Run(true), 0);
        expectUpdatedAroundRootsFolder(OtherLog());
    }
    {
        SCOPED_TRACE("the folder given back to the user");
        ASSERT_TRUE(TestPeers::ChownTree(moved, "nobody"));
        fs::remove(install + "Logfiles/Launcher.log");
        EXPECT_EQ(Run(true), 0);
        std::string log = OtherLog();
        EXPECT_NE(log.find("Removing leftover " + moved), std::string::npos) << log;
        EXPECT_EQ(log.find("Message box"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(moved));
        EXPECT_TRUE(ClientRecorded(true)) << log;
    }
}
