// The launcher's folders as the environment names them, with the built launcher against the
// scripted release server: a data folder and a launcher folder whose names hold a '\' (a
// legal byte of a Linux name) are used as they stand through a whole run, a relative or empty
// XDG_DATA_HOME is passed over for the home folder's, and a start without a usable data folder
// ends with a message naming the folder and the reason and a non-zero exit status, as does a
// root run in a folder that another user controls. No run creates anything in its working
// folder. The rows that run as another user need root.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/PeakMemory.h"
#include "Support/ScratchMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::NewClient;
using TestPeers::FileExists;
using TestPeers::ReadFile;

// The exit status of a run through the window without a usable data folder, and of a failed
// install mode (1603 in the low 8 bits a Linux exit status keeps).
constexpr int NoDataFolderStatus = 73;
constexpr int InstallFailedStatus = 1603 & 0xFF;

const char* const NoHomeReason =
    "No home folder is known: HOME is not an absolute path and the user database has none for this user.";

// A user id and group id that the password and group databases do not know.
uid_t UnknownUserId()
{
    for (uid_t id = 64000; id < 65000; ++id)
        if (!getpwuid(id) && !getgrgid(static_cast<gid_t>(id))) return id;
    return 0;
}

enum class RunAs {
    Caller,   // the test's own user
    Nobody,   // a system user whose home is /nonexistent
    Unknown,  // a user id with no entry in the password database
};

class DataFolderTest : public LauncherRunFixture {
protected:
    DataFolderTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Data",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANG", "HOME", "XDG_DATA_HOME"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        Offer({Full(NewClient)});
        // The launcher's own folder holds a '\' too: its path reaches the self-update and the client.
        fs::rename(Root + "run", Root + "r\\un");
        Launcher = Root + "r\\un/" + fs::path(Launcher).filename().string();
        Cwd = Dir.Sub("cwd");
        fs::permissions(Cwd, fs::perms::all);
        setenv("LANG", "en_US.UTF-8", 1);
    }

    // Runs the launcher, and every launcher that replaces it, to the end with these variables
    // set ("" unsets one) and its standard error in a file; the first one's exit status.
    int Run(RunAs user, const std::vector<std::pair<std::string, std::string>>& variables,
        const std::vector<std::string>& options = {})
    {
        LauncherRun::Start start {.Variables = variables};
        if (user == RunAs::Nobody) {
            start.User = "nobody";
            start.Group = "nogroup";
        }
        if (user == RunAs::Unknown) start.User = start.Group = std::to_string(UnknownUserId());
        return Run(start, options);
    }

    // Runs the launcher as start says, with its standard error in a file; the first one's exit
    // status.
    int Run(LauncherRun::Start start, const std::vector<std::string>& options = {})
    {
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start.Spawn.StderrFd = errors;
        start.Spawn.Folder = Cwd.c_str();
        auto process = StartLauncher(options, start);
        close(errors);
        if (!process) return -1;
        return WaitForLaunchers(*process);
    }

    std::string Errors() const { return ReadFile(Root + "stderr.txt"); }

    // What the demo client was started with, one argument a line ('\' doubled).
    std::vector<std::string> ClientArguments() const
    {
        std::vector<std::string> args;
        std::ifstream in(ClientOutput);
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }

    std::string Cwd;
};

std::string Doubled(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\\') out += c;
    }
    return out;
}

// The reasons of a refused data folder, as the launcher words them in English.
std::string OwnedByUnmappedUser(const std::string& folder, const std::string& owner)
{
    return "The folder " + folder + " belongs to " + owner +
        ", an owner that may stand for a user this system cannot see (as on a network share without user mapping, or "
        "outside a sandbox).\nPlease use another data folder: set XDG_DATA_HOME to a folder of your own and start "
        "again.";
}

std::string OthersMayChange(const std::string& folder, const std::string& owner, const std::string& who)
{
    return "Other users may change the folder " + folder + " (owner: " + owner + "): " + who +
        ".\nPlease take their write access away, or use another data folder (set XDG_DATA_HOME to it).";
}

const char* const EveryoneMayWrite = "every user may write in it; its owner or root can take that away with chmod o-w";

std::string MountedBy(const std::string& folder, const std::string& user)
{
    return "The folder " + folder + " is a file system that the user " + user +
        " mounted: that user decides what it holds and where writes there go, whatever owners it shows.\nPlease use "
        "a data folder outside it (set XDG_DATA_HOME to it), or have that user or root unmount it.";
}

struct RunCase {
    const char* Name;
    // Below the test's folder: the data home, and the home folder.
    const char* DataHome;
    const char* Home;
    // Where the install folder must be, below the test's folder.
    const char* Install;
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.Name;
}

const RunCase RunCases[] = {
    {"BackslashInTheDataFolder", "da\\ta", "home", "da\\ta/Korvan/tavrin/deve/"},
    {"RelativeDataHomeIsPassedOver", "-relative", "ho\\me", "ho\\me/.local/share/Korvan/tavrin/deve/"},
    {"EmptyDataHomeIsPassedOver", "-empty", "home", "home/.local/share/Korvan/tavrin/deve/"},
};

class DataFolderRunTest : public DataFolderTest, public ::testing::WithParamInterface<RunCase> { };

}  // namespace

// The whole job, the self-update included, with the folders as the environment names them:
// every file lands in the folder as spelled, the client starts with its log in that folder,
// and no folder of another spelling or in the working folder appears.
TEST_P(DataFolderRunTest, WholeRunUsesTheFolderAsNamed)
{
    const RunCase& c = GetParam();
    std::string home = Root + c.Home;
    fs::create_directories(home);
    std::string dataHome = c.DataHome;
    if (dataHome == "-relative")
        dataHome = "relative/data";
    else if (dataHome == "-empty")
        dataHome = "";
    else
        dataHome = Root + dataHome;
    std::string install = Root + c.Install;
    std::vector<std::pair<std::string, std::string>> variables = {{"HOME", home}};
    // An empty value is set as such: one among the variables would unset it.
    if (dataHome.empty())
        setenv("XDG_DATA_HOME", "", 1);
    else
        variables.emplace_back("XDG_DATA_HOME", dataHome);

    EXPECT_EQ(Run(RunAs::Caller, variables), 0) << Errors();
    std::string log = ReadFile(install + "Logfiles/Launcher.log");
    EXPECT_EQ(ReadFile(install + "version.txt"), Full(NewClient)) << log << Errors();
    ASSERT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, 60000)) << log;
    std::vector<std::string> args = ClientArguments();
    std::string logArgument = Doubled(install + "Logfiles/Client_crash_log_currently_open.txt");
    EXPECT_NE(std::find(args.begin(), args.end(), logArgument), args.end()) << ReadFile(ClientOutput);
    EXPECT_NE(std::find(args.begin(), args.end(), Doubled(Launcher)), args.end()) << ReadFile(ClientOutput);
    // The launcher replaced itself under its own name.
    EXPECT_EQ(ReadFile(Launcher), ReadFile(NewestLauncher()));
    EXPECT_TRUE(fs::is_empty(Cwd));
    // No folder where a '\' became a separator, and no other data folder.
    for (const char* converted : {"da", "ho", "r"}) EXPECT_FALSE(fs::exists(Root + converted)) << converted;
    std::vector<std::string> dataFolders;
    for (const auto& entry : fs::recursive_directory_iterator(Root))
        if (entry.is_directory() && entry.path().filename() == "Korvan") dataFolders.push_back(entry.path().string());
    EXPECT_EQ(dataFolders, std::vector<std::string> {install.substr(0, install.find("/Korvan/") + 7)});
}

INSTANTIATE_TEST_SUITE_P(Each, DataFolderRunTest, ::testing::ValuesIn(RunCases),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.Name); });

// Each start without a usable data folder says which folder and why, on standard error for a
// launcher without a display, and ends with a non-zero status; nothing is created in the
// working folder, and what the folder held stays.
TEST_F(DataFolderTest, UnusableDataFolderEndsWithAMessage)
{
    std::string readOnly = Dir.Sub("read-only");
    std::string existing = Dir.Sub("existing");
    std::string installed = existing + "/Korvan/tavrin/deve/";
    fs::create_directories(installed);
    ASSERT_TRUE(TestPeers::WriteFile(installed + "version.txt", Full(NewClient)));
    std::string tooLong = Root + std::string(1100, 'x');
    struct Case {
        const char* Name;
        RunAs User;
        std::vector<std::pair<std::string, std::string>> Variables;
        std::vector<std::string> Options;
        std::string Folder;
        std::string Reason;
        int Status;
    };
    const Case cases[] = {
        {"read-only data home", RunAs::Nobody, {{"XDG_DATA_HOME", readOnly}}, {}, readOnly + "/Korvan/tavrin/deve/",
            "Permission denied", NoDataFolderStatus},
        {"install folder not writable", RunAs::Nobody, {{"XDG_DATA_HOME", existing}}, {}, installed,
            "Permission denied", NoDataFolderStatus},
        {"system user's home", RunAs::Nobody, {{"HOME", "/nonexistent"}, {"XDG_DATA_HOME", ""}}, {},
            "/nonexistent/.local/share/Korvan/tavrin/deve/", "Permission denied", NoDataFolderStatus},
        {"no home and no user entry", RunAs::Unknown, {{"HOME", ""}, {"XDG_DATA_HOME", ""}}, {},
            "$HOME/.local/share/Korvan/tavrin/deve/", NoHomeReason, NoDataFolderStatus},
        {"relative home and relative data home", RunAs::Unknown, {{"HOME", "home"}, {"XDG_DATA_HOME", "data"}}, {},
            "$HOME/.local/share/Korvan/tavrin/deve/", NoHomeReason, NoDataFolderStatus},
        {"install mode without a home", RunAs::Unknown, {{"HOME", ""}, {"XDG_DATA_HOME", ""}}, {"-install-client"},
            "$HOME/.local/share/Korvan/tavrin/deve/", NoHomeReason, InstallFailedStatus},
        {"data home longer than the path limit", RunAs::Caller, {{"XDG_DATA_HOME", tooLong}}, {},
            (Root + std::string(256 - Root.size(), 'x')) + "...", "File name too long", NoDataFolderStatus},
    };
    bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.User != RunAs::Caller && !root) continue;
        EXPECT_EQ(Run(c.User, c.Variables, c.Options), c.Status) << Errors();
        std::string shown =
            "Message box \"Start error\": The data folder cannot be used:\n" + c.Folder + "\n\n" + c.Reason + "\n";
        EXPECT_NE(Errors().find(shown), std::string::npos) << Errors();
        EXPECT_NE(Errors().find("Answered without a display: OK\n"), std::string::npos) << Errors();
        EXPECT_TRUE(fs::is_empty(Cwd));
    }
    EXPECT_TRUE(fs::is_empty(readOnly));
    EXPECT_EQ(ReadFile(installed + "version.txt"), Full(NewClient));
    EXPECT_FALSE(FileExists(ClientOutput));
    if (!root) GTEST_SKIP() << "the rows of other users need root";
}

// A log that cannot be opened costs the log, not the run: standard error says so and the
// client starts.
TEST_F(DataFolderTest, UnwritableLogIsReportedAndTheRunGoesOn)
{
    std::string data = Dir.Sub("data");
    std::string logFolder = data + "/Korvan/tavrin/deve/Logfiles";
    ASSERT_TRUE(TestPeers::WriteFile(logFolder, "a file where the log folder belongs"));
    EXPECT_EQ(Run(RunAs::Caller, {{"XDG_DATA_HOME", data}, {"HOME", Dir.Sub("home")}}), 0) << Errors();
    EXPECT_NE(Errors().find("The log " + logFolder +
                  "/Launcher.log cannot be written (Not a directory); this run "
                  "keeps no log.\n"),
        std::string::npos)
        << Errors();
    EXPECT_EQ(ReadFile(data + "/Korvan/tavrin/deve/version.txt"), Full(NewClient)) << Errors();
    EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, 60000));
    EXPECT_TRUE(fs::is_empty(Cwd));
}

namespace {

// Files of root's that another user's links in a data folder name: a settings file only root
// may read, a file of root's and a path where nothing is yet.
struct RootFiles {
    std::string Secret, Existing, Missing;

    explicit RootFiles(const std::string& folder)
        : Secret(folder + "/secret.cfg"), Existing(folder + "/existing.bin"), Missing(folder + "/missing.log")
    {
        TestPeers::WriteFile(Secret, "CustomUserAgent = root's\n");
        chmod(Secret.c_str(), 0600);
        TestPeers::WriteFile(Existing, "root's file\n");
    }

    // The links at the settings file, the log and the release archive of install.
    void LinkFrom(const std::string& install) const
    {
        fs::create_directories(install + "Logfiles");
        fs::create_directories(install + "Release");
        fs::create_symlink(Secret, install + "tavrin.cfg");
        fs::create_symlink(Missing, install + "Logfiles/Launcher.log");
        fs::create_symlink(Existing, install + "Release/" + LauncherRunFixture::Full(NewClient));
    }

    void ExpectUnchanged() const
    {
        struct stat info;
        ASSERT_EQ(stat(Secret.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
        EXPECT_EQ(ReadFile(Secret), "CustomUserAgent = root's\n");
        // Compared whole: an archive written over it would fill the output.
        EXPECT_TRUE(ReadFile(Existing) == "root's file\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(Missing)));
    }
};

}  // namespace

// A root run in a data folder that another user controls, as sudo -E or a su that keeps HOME
// or XDG_DATA_HOME starts it, would write wherever that user's links point. It ends with a
// message that names the folder and its owner, before anything there is read or written; the
// files the links name stay as they were, and so does the data folder.
TEST_F(DataFolderTest, RootRunInAFolderAnotherUserControlsIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
    PrepareOtherUser();
    RootFiles files(Root);
    files.LinkFrom(OtherInstall());
    std::string homeInstall = OtherHome + "/.local/share/Korvan/tavrin/deve/";
    files.LinkFrom(homeInstall);
    ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
    // Root's own folder on the way, but one that every user may change.
    std::string open = Dir.Sub("open");
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::string ownedByNobody = OwnedByUnmappedUser(OtherHome, "nobody");
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Variables;
        std::vector<std::string> Options;
        std::string Folder;
        std::string Reason;
        int Status;
    };
    const Case cases[] = {
        {"data home of another user", {{"XDG_DATA_HOME", OtherHome}}, {}, OtherInstall(), ownedByNobody,
            NoDataFolderStatus},
        {"home of another user", {{"HOME", OtherHome}, {"XDG_DATA_HOME", ""}}, {}, homeInstall, ownedByNobody,
            NoDataFolderStatus},
        {"install mode", {{"XDG_DATA_HOME", OtherHome}}, {"-install-client"}, OtherInstall(), ownedByNobody,
            InstallFailedStatus},
        {"uninstall mode", {{"XDG_DATA_HOME", OtherHome}}, {"-uninstall-client"}, OtherInstall(), ownedByNobody,
            InstallFailedStatus},
        {"folder on the way that others may change", {{"XDG_DATA_HOME", open + "/data"}}, {},
            open + "/data/Korvan/tavrin/deve/", OthersMayChange(open, "root", EveryoneMayWrite), NoDataFolderStatus},
    };
    std::map<std::string, std::string> before = LauncherRun::Snapshot(OtherHome);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Run(RunAs::Caller, c.Variables, c.Options), c.Status) << Errors();
        std::string shown =
            "Message box \"Start error\": The data folder cannot be used:\n" + c.Folder + "\n\n" + c.Reason + "\n";
        EXPECT_NE(Errors().find(shown), std::string::npos) << Errors();
        files.ExpectUnchanged();
        EXPECT_EQ(LauncherRun::Snapshot(OtherHome), before);
        for (const std::string& install : {OtherInstall(), homeInstall})
            EXPECT_TRUE(fs::is_symlink(install + "Logfiles/Launcher.log"));
        EXPECT_TRUE(fs::is_empty(Cwd));
    }
    EXPECT_TRUE(fs::is_empty(open));
    EXPECT_FALSE(FileExists(ClientOutput));
}

// Links of the running user's own keep working: a settings file linked into another folder of
// the user's receives the saved settings and stays a link, for a user in their folder and for
// root in root's.
TEST_F(DataFolderTest, OwnLinkedSettingsFileKeepsWorking)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
    PrepareOtherUser();
    struct Case {
        const char* Name;
        bool Nobody;
        std::string DataHome;
        std::string Settings;
    };
    const Case cases[] = {
        {"a user in their own folder", true, OtherHome, OtherHome + "/kept/tavrin.cfg"},
        {"root in root's own folder", false, Dir.Sub("root-data"), Dir.Sub("root-kept") + "/tavrin.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string install = c.DataHome + "/Korvan/tavrin/deve/";
        fs::create_directories(install);
        fs::create_directories(fs::path(c.Settings).parent_path());
        ASSERT_TRUE(TestPeers::WriteFile(c.Settings, "Mode = 2\n"));
        fs::create_symlink(c.Settings, install + "tavrin.cfg");
        if (c.Nobody) {
            ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
            auto process = StartAsOtherUser();
            ASSERT_TRUE(process);
            EXPECT_EQ(WaitForLaunchers(*process), 0);
        } else {
            EXPECT_EQ(Run(RunAs::Caller, {{"XDG_DATA_HOME", c.DataHome}, {"HOME", Dir.Sub("home")}}), 0) << Errors();
        }
        std::string log = ReadFile(install + "Logfiles/Launcher.log");
        EXPECT_EQ(ReadFile(install + "version.txt"), Full(NewClient)) << log;
        EXPECT_TRUE(fs::is_symlink(install + "tavrin.cfg"));
        EXPECT_NE(ReadFile(c.Settings).find("ConfigVersion = "), std::string::npos) << log;
    }
}

// Links in root's own data folder, root's own or another user's, that lead into a folder that
// another user controls: the start ends with a message naming that folder before anything is
// read or written, and the files the links name stay as they were.
TEST_F(DataFolderTest, LinksInOwnFolderIntoAnotherUsersFolderAreRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
    PrepareOtherUser();
    RootFiles files(OtherHome + "/files");
    const passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    for (bool theirs : {false, true}) {
        SCOPED_TRACE(theirs ? "links of another user's" : "root's own links");
        std::string data = Dir.Sub(theirs ? "data-their-links" : "data-own-links");
        std::string install = data + "/Korvan/tavrin/deve/";
        files.LinkFrom(install);
        for (const std::string& link :
            {install + "tavrin.cfg", install + "Logfiles/Launcher.log", install + "Release/" + Full(NewClient)}) {
            if (theirs) {
                ASSERT_EQ(lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << link;
            }
        }
        std::map<std::string, std::string> before = LauncherRun::Snapshot(data);
        EXPECT_EQ(Run(RunAs::Caller, {{"XDG_DATA_HOME", data}, {"HOME", Dir.Sub("home")}}), NoDataFolderStatus)
            << Errors();
        std::string shown = "Message box \"Start error\": The data folder cannot be used:\n" + install + "\n\n" +
            OwnedByUnmappedUser(OtherHome, "nobody") + "\n";
        EXPECT_NE(Errors().find(shown), std::string::npos) << Errors();
        files.ExpectUnchanged();
        EXPECT_EQ(LauncherRun::Snapshot(data), before);
        EXPECT_TRUE(fs::is_empty(Cwd));
    }
    EXPECT_FALSE(FileExists(ClientOutput));
}

namespace {

// Users and groups that the system's databases lack, for the launcher alone: copies of
// /etc/passwd and /etc/group with these lines added, bind-mounted over the system's in a mount
// namespace of the launcher's own. The wrapper that runs it so, as user:group when given.
std::vector<std::string> PrivateDatabases(
    const std::string& folder, const std::string& users, const std::string& groups, const std::string& as = "")
{
    TestPeers::WriteFile(folder + "/passwd", ReadFile("/etc/passwd") + users);
    TestPeers::WriteFile(folder + "/group", ReadFile("/etc/group") + groups);
    for (const char* name : {"/passwd", "/group"}) chmod((folder + name).c_str(), 0644);
    std::string run = "exec \"$@\"";
    if (!as.empty()) {
        size_t colon = as.find(':');
        run = "exec /usr/bin/setpriv --reuid=" + as.substr(0, colon) + " --regid=" + as.substr(colon + 1) +
            " --clear-groups -- \"$@\"";
    }
    return {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
        "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group && " + run, folder};
}

// A root folder for the launcher alone that every user may change, with the system's folders
// bound into it: the wrapper that runs it there.
std::vector<std::string> OpenRootFolder(const std::string& jail)
{
    fs::permissions(jail, fs::perms::all);
    std::string bound;
    for (const char* name : {"usr", "etc", "tmp", "proc", "dev", "var", "run", "bin", "lib", "lib64", "sbin"}) {
        fs::path host = std::string("/") + name;
        if (fs::is_symlink(host)) {
            fs::create_symlink(fs::read_symlink(host), jail + "/" + name);
        } else if (fs::is_directory(host)) {
            fs::create_directory(jail + "/" + name);
            bound += std::string(" ") + name;
        }
    }
    return {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
        "for d in" + bound + "; do mount --rbind /$d \"$0/$d\" || exit 99; done; exec /usr/sbin/chroot \"$0\" \"$@\"",
        jail};
}

// The user ids these tests give to users of their own, and their groups' ids.
constexpr uid_t TesterId = 64101;
constexpr uid_t OtherTesterId = 64102;
constexpr gid_t SharedGroupId = 64100;

struct SetupCase {
    std::string Name;
    LauncherRun::Start Start;
    std::string Install;
    // Empty: the client starts and writes Record; else the reason the start ends with.
    std::string Reason;
    std::string Record;
    // A folder that a refused start must leave as it was.
    std::string Untouched;
    // A line that a started run logs.
    std::string Logged {};
};

}  // namespace

// Who may change the folders on the way decides, as the kernel's rule has it, on setups that
// users have: an access list that opens a root folder to another user, and a group shared
// with another user as their primary group, are refused by name with the way out; a root
// folder of a group with other users whose access list lets only the user write, a private
// group, another user's link in a folder only root may change, and sandboxes whose user
// namespace shows the host's root as the overflow id start the client. Root's link to another
// user's link, root in a real user's home, a root folder that every user may change, and
// another user's FUSE file system that shows every entry as root's, on the way or below, are
// refused, and nothing is written in the data folder or in their store.
TEST_F(DataFolderTest, WhoMayChangeTheWayDecides)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, other users and private mount namespaces";
    PrepareOtherUser();
    for (uid_t id : {TesterId, OtherTesterId}) ASSERT_FALSE(getpwuid(id)) << id << " is a user here already";
    ASSERT_FALSE(getgrgid(SharedGroupId));
    std::string home = Dir.Sub("home");
    auto asRoot = [&](const std::string& dataHome) {
        return LauncherRun::Start {.Variables = {{"XDG_DATA_HOME", dataHome}, {"HOME", home}}};
    };
    auto asNobody = [&](const std::string& dataHome, std::vector<std::string> wrapper = {}) {
        return LauncherRun::Start {.User = "nobody",
            .Group = "nogroup",
            .Groups = {"users"},
            .Home = OtherHome,
            .Variables = {{"DEMO_CLIENT_OUTPUT", OtherRecord}, {"XDG_DATA_HOME", dataHome}},
            .Wrapper = std::move(wrapper)};
    };
    auto install = [](const std::string& dataHome) { return dataHome + "/Korvan/tavrin/deve/"; };
    std::vector<SetupCase> cases;

    std::string aclOpen = Dir.Sub("acl-open");
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/setfacl", "-m", "u:nobody:rwx", aclOpen}), 0);
    cases.push_back(
        {"access list opens root's folder to another user", asRoot(aclOpen + "/data"), install(aclOpen + "/data"),
            OthersMayChange(aclOpen, "root",
                "an entry of its access list lets the user nobody write in it; its owner or root can remove that entry "
                "with setfacl -x u:nobody"),
            "", aclOpen});

    LauncherRun::Start german = asRoot(aclOpen + "/data");
    german.Variables.emplace_back("LANG", "de_DE.UTF-8");
    cases.push_back({"the same in German", german, install(aclOpen + "/data"),
        "Andere Benutzer können den Ordner " + aclOpen +
            " ändern (Besitzer: root): ein Eintrag seiner Zugriffsliste erlaubt dem Benutzer nobody, darin zu "
            "schreiben; sein Besitzer oder root kann ihn mit setfacl -x u:nobody entfernen.\nBitte entziehen Sie "
            "ihnen das Schreibrecht oder verwenden Sie einen anderen Datenordner (setzen Sie XDG_DATA_HOME darauf).",
        "", aclOpen});

    std::string games = Dir.Sub("games");
    ASSERT_EQ(chown(games.c_str(), 0, getgrnam("games")->gr_gid), 0);
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/setfacl", "-m", "u:nobody:rwx,g::rx", games}), 0);
    cases.push_back({"access list of a root:games folder lets only the user write", asNobody(games), install(games), "",
        OtherRecord, ""});

    auto tester = [&](const char* name, gid_t group, const std::string& users, const std::string& groups) {
        std::string data = Dir.Sub(name);
        EXPECT_EQ(chown(data.c_str(), TesterId, group), 0);
        EXPECT_EQ(chmod(data.c_str(), 0775), 0);
        std::string ids = std::to_string(TesterId) + ":" + std::to_string(group);
        return LauncherRun::Start {
            .Variables = {{"XDG_DATA_HOME", data}, {"HOME", data}, {"DEMO_CLIENT_OUTPUT", data + "/client.txt"}},
            .Wrapper = PrivateDatabases(Dir.Sub(std::string(name) + "-db"), users, groups, ids)};
    };
    std::string shared = Dir.Sub("shared-group");
    cases.push_back({"primary group shared with another user",
        tester("shared-group", SharedGroupId,
            "pellant-a:x:64101:64100::/nonexistent:/bin/sh\npellant-b:x:64102:64100::/nonexistent:/bin/sh\n",
            "pellant-shared:x:64100:\n"),
        install(shared),
        OthersMayChange(shared, "pellant-a",
            "the group pellant-shared, which other users belong to, may write in it; its owner or root can take that "
            "away with chmod g-w, or give the folder a group of its own (chgrp)"),
        "", shared});
    std::string privateGroup = Dir.Sub("private-group");
    cases.push_back({"private group",
        tester("private-group", TesterId, "pellant-a:x:64101:64101::/nonexistent:/bin/sh\n", "pellant-a:x:64101:\n"),
        install(privateGroup), "", privateGroup + "/client.txt", ""});

    std::string userHome = Dir.Sub("user-home");
    ASSERT_EQ(chown(userHome.c_str(), TesterId, TesterId), 0);
    LauncherRun::Start sudo = asRoot(userHome);
    sudo.Wrapper =
        PrivateDatabases(Dir.Sub("sudo-db"), "pellant-a:x:64101:64101::/nonexistent:/bin/sh\n", "pellant-a:x:64101:\n");
    cases.push_back({"root with a user's data home", sudo, install(userHome),
        "The folder " + userHome + " belongs to the user pellant-a.\nPlease start the launcher as that user.", "",
        userHome});

    std::string hold = Dir.Sub("hold");
    std::string rootData = Dir.Sub("root-data");
    fs::create_symlink(rootData, hold + "/data");
    ASSERT_EQ(lchown((hold + "/data").c_str(), getpwnam("nobody")->pw_uid, 0), 0);
    cases.push_back({"another user's link in a folder only root may change", asRoot(hold + "/data"), install(rootData),
        "", ClientOutput, ""});

    std::string rootOnly = Dir.Sub("root-only");
    ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
    fs::create_symlink(rootOnly, OtherHome + "/their-link");
    ASSERT_EQ(lchown((OtherHome + "/their-link").c_str(), getpwnam("nobody")->pw_uid, 0), 0);
    fs::create_symlink(OtherHome + "/their-link", Root + "root-link");
    cases.push_back({"root's link to another user's link", asRoot(Root + "root-link"), install(Root + "root-link"),
        OwnedByUnmappedUser(OtherHome, "nobody"), "", rootOnly});

    std::string theirFolder = Dir.Sub("their-folder");
    ASSERT_EQ(chown(theirFolder.c_str(), OtherTesterId, OtherTesterId), 0);
    LauncherRun::Start otherUser = tester("tester-home", TesterId,
        "pellant-a:x:64101:64101::/nonexistent:/bin/sh\npellant-b:x:64102:64102::/nonexistent:/bin/sh\n",
        "pellant-a:x:64101:\npellant-b:x:64102:\n");
    otherUser.Variables[0].second = theirFolder;
    cases.push_back({"a user in another user's folder", otherUser, install(theirFolder),
        "The folder " + theirFolder +
            " belongs to the user pellant-b.\nPlease use a data folder of your own (set XDG_DATA_HOME to it), or "
            "start the launcher as that user.",
        "", theirFolder});

    std::string sticky = Dir.Sub("sticky");
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    fs::create_symlink(Dir.Sub("root-data-2"), sticky + "/data");
    ASSERT_EQ(lchown((sticky + "/data").c_str(), getpwnam("nobody")->pw_uid, 0), 0);
    cases.push_back({"another user's link in a sticky folder", asRoot(sticky + "/data"), install(sticky + "/data"),
        "The link " + sticky +
            "/data belongs to the user nobody, who may change where it leads: the folder that holds it lets other "
            "users add entries.\nPlease have the link removed (its owner or root can), or use another data folder "
            "(set XDG_DATA_HOME to it).",
        "", Dir.Sub("root-data-2")});

    // A sanitizer's runtime needs /proc: those builds leave these two setups out.
    if (!TestMemory::Sanitized()) {
        LauncherRun::Start withoutProc = asRoot(OtherHome);
        withoutProc.Wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
            "umount -l /proc && exec \"$@\"", "sh"};
        std::string rootDataNoProc = Dir.Sub("root-data-without-proc");
        LauncherRun::Start ownWithoutProc = asRoot(rootDataNoProc);
        ownWithoutProc.Wrapper = withoutProc.Wrapper;
        cases.push_back(
            {"root's own folder without /proc", ownWithoutProc, install(rootDataNoProc), "", ClientOutput, "",
                "WARNING: no /proc here: the data folder's check cannot see user namespaces, and a folder of the "
                "overflow user counts as another user's\n"});
        cases.push_back({"without /proc", withoutProc, OtherInstall(),
            OwnedByUnmappedUser(OtherHome, "nobody") +
                "\nWithout /proc the launcher cannot tell whether it runs in a sandbox, where this owner would "
                "stand for users that the sandbox does not show.",
            "", OtherHome});
    }

    // Bubblewrap as Debian ships it makes a user namespace; the host's root shows as the
    // overflow id there, and the user as another id of the namespace's.
    cases.push_back({"bubblewrap binding /",
        asNobody(OtherHome,
            {"/usr/bin/bwrap", "--bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-user", "--uid",
                "1000", "--gid", "1000", "--"}),
        OtherInstall(), "", OtherRecord, ""});
    for (const char* map : {"--map-root-user", "--map-current-user"})
        cases.push_back({std::string("user namespace ") + map, asNobody(OtherHome, {"/usr/bin/unshare", "--user", map}),
            OtherInstall(), "", OtherRecord, ""});

    // The jail shows the system's folders alone, not the sanitizers' suppressions in the sources.
    if (!TestMemory::Sanitized()) {
        std::string openRootData = Dir.Sub("open-root-data");
        LauncherRun::Start jailed = asRoot(openRootData);
        jailed.Wrapper = OpenRootFolder(Dir.Sub("jail"));
        cases.push_back({"root folder that every user may change", jailed, install(openRootData),
            OthersMayChange("/", "root", EveryoneMayWrite), "", openRootData});
    }

    // FUSE file systems of another user's that show their stores as root's with no group or
    // world write: over a name of theirs in a shared sticky folder on the way, and over a folder
    // of theirs in root's data folder. Writes there would land in their stores.
    TestPeers::UserFuseMounts userMounts;
    TestPeers::BindFs onTheWay, below;
    std::string noFuse = userMounts.Allow(Dir.Sub("fuse"));
    ASSERT_EQ(chmod(Dir.Sub("shared-drive").c_str(), 01777), 0);
    std::string theirMount = Dir.Sub("shared-drive/their-mount");
    std::string fuseData = Dir.Sub("fuse-below");
    std::string release = install(fuseData) + "Release";
    fs::create_directories(release);
    for (const std::string& folder : {theirMount, Dir.Sub("store"), Dir.Sub("store-below"), release})
        ASSERT_EQ(chown(folder.c_str(), getpwnam("nobody")->pw_uid, getgrnam("nogroup")->gr_gid), 0);
    if (noFuse.empty())
        noFuse =
            TestPeers::StartBindFs(onTheWay, Dir.Sub("bindfs-way"), Dir.Sub("store"), theirMount, "nobody", "root");
    if (noFuse.empty())
        noFuse =
            TestPeers::StartBindFs(below, Dir.Sub("bindfs-below"), Dir.Sub("store-below"), release, "nobody", "root");
    if (noFuse.empty()) {
        cases.push_back({"another user's FUSE mount on the way", asRoot(theirMount + "/data"),
            install(theirMount + "/data"), MountedBy(theirMount, "nobody"), "", Dir.Sub("store")});
        LauncherRun::Start mountGerman = asRoot(theirMount + "/data");
        mountGerman.Variables.emplace_back("LANG", "de_DE.UTF-8");
        cases.push_back({"the same in German", mountGerman, install(theirMount + "/data"),
            "Der Ordner " + theirMount +
                " ist ein Dateisystem, das der Benutzer nobody eingehängt hat: Dieser Benutzer bestimmt, was es "
                "enthält und wohin Schreibzugriffe dort gehen, welche Besitzer es auch zeigt.\nBitte verwenden Sie "
                "einen Datenordner außerhalb davon (setzen Sie XDG_DATA_HOME darauf) oder lassen Sie es von diesem "
                "Benutzer oder root aushängen.",
            "", Dir.Sub("store")});
        cases.push_back({"another user's FUSE mount below", asRoot(fuseData), install(fuseData),
            MountedBy(release, "nobody"), "", Dir.Sub("store-below")});
        // Inside a user namespace that maps root alone, nobody is a user outside it.
        LauncherRun::Start mapped = asRoot(theirMount + "/data");
        mapped.Wrapper = {"/usr/bin/unshare", "--user", "--map-root-user"};
        cases.push_back({"another user's FUSE mount seen from a user namespace", mapped, install(theirMount + "/data"),
            "The folder " + theirMount + " is a file system that a user outside this sandbox mounted (user id " +
                std::to_string(getpwnam("nobody")->pw_uid) +
                " there): that user decides what it holds and where writes there go, whatever owners it shows.\n"
                "Please use a data folder outside it (set XDG_DATA_HOME to it).",
            "", Dir.Sub("store")});
    }
    // Without /proc no mount table tells who mounted it: a FUSE file system counts as another
    // user's. Left out of the sanitizer builds, whose runtime needs /proc.
    if (noFuse.empty() && !TestMemory::Sanitized()) {
        LauncherRun::Start mountWithoutProc = asRoot(theirMount + "/data");
        mountWithoutProc.Wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
            "umount -l /proc && exec \"$@\"", "sh"};
        cases.push_back({"a FUSE mount without /proc", mountWithoutProc, install(theirMount + "/data"),
            "The folder " + theirMount +
                " lies on a FUSE file system, and the launcher cannot tell who mounted it (that needs the mount table "
                "in /proc): another user would decide what it holds, whatever owners it shows.\nPlease use a data "
                "folder outside it (set XDG_DATA_HOME to it), or start the launcher where /proc is mounted.",
            "", Dir.Sub("store")});
    }

    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(c.Record.empty() ? ClientOutput : c.Record);
        std::map<std::string, std::string> before = LauncherRun::Snapshot(c.Untouched);
        bool installed = fs::exists(install(c.Untouched));
        int status = Run(c.Start);
        if (c.Reason.empty()) {
            EXPECT_EQ(status, 0) << Errors();
            std::string log = ReadFile(c.Install + "Logfiles/Launcher.log");
            EXPECT_EQ(ReadFile(c.Install + "version.txt"), Full(NewClient)) << log << Errors();
            EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(c.Record); }, 60000)) << log << Errors();
            EXPECT_NE(log.find(c.Logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(status, NoDataFolderStatus) << Errors();
            // The message's frame is in the language of the run.
            std::string shown = ":\n" + c.Install + "\n\n" + c.Reason + "\n";
            EXPECT_NE(Errors().find(shown), std::string::npos) << Errors();
            EXPECT_EQ(LauncherRun::Snapshot(c.Untouched), before);
            EXPECT_EQ(fs::exists(install(c.Untouched)), installed);
        }
        EXPECT_TRUE(fs::is_empty(Cwd));
    }
    if (!noFuse.empty()) GTEST_SKIP() << "the FUSE mounts of another user were left out: " << noFuse;
}

// A data folder that several entries make unusable takes one refused start, whose message names
// them all with what to change; done as it says, the next start starts the client. A home
// whose folders every user may write in (as a program run with umask 000 leaves them) gets one
// command for all of them; a client linked into a shared sticky folder is named by its link,
// with a folder of the user's own on that drive as the way out. Run as a real user, who
// follows the message.
TEST_F(DataFolderTest, OneRefusalNamesEveryFolderToChange)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
    PrepareOtherUser();
    const std::string deve = OtherInstall().substr(0, OtherInstall().size() - 1);
    const std::string drive = Dir.Sub("drive");
    ASSERT_EQ(chmod(drive.c_str(), 01777), 0);
    const LauncherRun::Start asNobody {.User = "nobody",
        .Group = "nogroup",
        .Groups = {"users"},
        .Home = OtherHome,
        .Variables = {{"DEMO_CLIENT_OUTPUT", OtherRecord}}};
    // What the message shows after its text up to the end of that line, or up to end.
    auto shownAfter = [&](const std::string& text, char end = '\n') {
        std::string errors = Errors();
        size_t at = errors.find(text);
        if (at == std::string::npos) return std::string();
        at += text.size();
        return errors.substr(at, errors.find(end, at) - at);
    };
    auto runAsNobody = [&](const std::string& command) {
        return TestPeers::RunCommand(
            {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", command},
            Root + "fix.txt");
    };
    struct Case {
        const char* Name;
        std::function<void()> Prepare;
        std::string Reason;
        std::function<void()> Fix;
    };
    const std::string everyone = OtherHome + ", " + OtherHome + "/Korvan, " + deve + "/Logfiles, " + deve +
        "/Release, " + deve + "/Tavrin Client";
    const Case cases[] = {
        {"a home whose folders every user may write in",
            [&] {
                for (const char* folder : {"Logfiles", "Release", "Tavrin Client"})
                    fs::create_directories(OtherInstall() + folder);
                ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
                // Of a group that nobody else is in: its write bit is no reason here.
                for (const std::string& folder : {OtherHome, OtherHome + "/Korvan", deve + "/Logfiles",
                         deve + "/Release", deve + "/Tavrin Client"}) {
                    ASSERT_EQ(chown(folder.c_str(), getpwnam("nobody")->pw_uid, SharedGroupId), 0);
                    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
                }
            },
            "Other users may change 5 of the folders and links on its way or in it. Once all of them are changed as "
            "said below, start again; or use another data folder (set XDG_DATA_HOME to it).\n\nEvery user may write "
            "in " +
                everyone + ".\nTheir owner or root can take that away with: chmod o-w '" + OtherHome + "' '" +
                OtherHome + "/Korvan' '" + deve + "/Logfiles' '" + deve + "/Release' '" + deve + "/Tavrin Client'",
            [&] { EXPECT_EQ(runAsNobody(shownAfter("take that away with: ")), 0) << ReadFile(Root + "fix.txt"); }},
        {"a client linked into a shared sticky folder",
            [&] {
                // An installed client kept on the shared drive, which the update replaces there.
                fs::remove_all(OtherHome + "/Korvan");
                fs::create_directories(deve);
                fs::copy(LauncherRun::Release() + "/client-" + LauncherRun::OldClient, drive + "/client",
                    fs::copy_options::recursive);
                ASSERT_TRUE(TestPeers::WriteFile(OtherInstall() + "version.txt", Full(LauncherRun::OldClient)));
                fs::create_symlink(drive + "/client", deve + "/Tavrin Client");
                ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
                ASSERT_TRUE(TestPeers::ChownTree(drive + "/client", "nobody"));
                ASSERT_EQ(chmod(OtherHome.c_str(), 0755), 0);
            },
            "The link " + deve + "/Tavrin Client leads to " + drive + "/client, in the folder " + drive +
                ", where other users may add entries of their own; the launcher makes its folders beside the one the "
                "link leads to.\nPlease make a folder of your own there (for example: mkdir -m 755 '" +
                drive + "/nobody'), move " + drive + "/client into it and let the link lead there.",
            [&] {
                std::string made = shownAfter("(for example: ", ')');
                EXPECT_EQ(runAsNobody(made + " && mv '" + drive + "/client' '" + drive + "/nobody/' && ln -sfn '" +
                              drive + "/nobody/client' '" + deve + "/Tavrin Client'"),
                    0)
                    << ReadFile(Root + "fix.txt");
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Prepare();
        EXPECT_EQ(Run(asNobody), NoDataFolderStatus) << Errors();
        std::string shown = ":\n" + OtherInstall() + "\n\n" + c.Reason + "\n";
        EXPECT_NE(Errors().find(shown), std::string::npos) << Errors();
        c.Fix();
        fs::remove(OtherRecord);
        EXPECT_EQ(Run(asNobody), 0) << Errors();
        std::string log = ReadFile(OtherInstall() + "Logfiles/Launcher.log");
        EXPECT_EQ(ReadFile(OtherInstall() + "version.txt"), Full(NewClient)) << log << Errors();
        EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(OtherRecord); }, 60000)) << log << Errors();
        EXPECT_TRUE(fs::is_empty(Cwd));
    }
    // The client was updated where the link leads.
    EXPECT_TRUE(fs::is_symlink(deve + "/Tavrin Client"));
    EXPECT_EQ(ReadFile(drive + "/nobody/client/version-info.txt"), std::string("Demo client ") + NewClient + "\n");
}

// A settings file that an earlier run as root left, readable by root alone, holds the user's
// proxies and credentials: a run as the user names it and its owner in the log and in a
// message, keeps it as it was (no save replaces it), and goes on with the defaults to the
// client. Root's version file beside it only names the installed release: the log says why
// the client counts as not installed, and the update replaces the client and its record.
TEST_F(DataFolderTest, UnreadableSettingsFileIsNamedAndKept)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
    PrepareOtherUser();
    const std::string settings = OtherInstall() + "tavrin.cfg";
    const std::string record = OtherInstall() + "version.txt";
    const std::string saved = "Mode = 3\nCustomHttpProxy.Host = proxy.example.test\nCustomHttpProxy.Port = 3128\n";
    fs::create_directories(OtherInstall() + "Tavrin Client");
    fs::copy(LauncherRun::Release() + "/client-" + LauncherRun::OldClient, OtherInstall() + "Tavrin Client",
        fs::copy_options::recursive);
    ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
    ASSERT_TRUE(TestPeers::WriteFile(settings, saved));
    ASSERT_TRUE(TestPeers::WriteFile(record, Full(LauncherRun::OldClient)));
    for (const std::string& path : {settings, record}) {
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }

    auto process = StartAsOtherUser();
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForLaunchers(*process), 0);
    std::string log = OtherLog();
    EXPECT_NE(log.find("WARNING: The settings file " + settings + " cannot be read (owner: root; "), std::string::npos)
        << log;
    EXPECT_NE(log.find("Message box \"Settings not read\": The settings file " + settings +
                  " cannot be read (owner: root; Permission denied)."),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Settings not saved: " + settings + " could not be read and is kept\n"), std::string::npos)
        << log;
    struct stat info { };
    ASSERT_EQ(stat(settings.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(settings), saved);
    EXPECT_NE(log.find("WARNING: The version file " + record +
                  " cannot be read (owner: root; Permission denied): the client counts as not installed\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(record), Full(NewClient)) << log;
    EXPECT_NE(log.find("Client downloaded, extracted and started successfully.\n"), std::string::npos) << log;
}
