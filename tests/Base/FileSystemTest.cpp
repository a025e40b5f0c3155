/*
 * Exercises the file helpers of Base/FileSystem.h on a real temporary folder: opening, moving and
 * deleting files, creating folder chains, deleting folder trees, the cached local data path and
 * file syncing. The FileSystemTest fixture gives each test its own folder and points the log at
 * test.log inside it. The tests then check results, errno and the exact log lines a failure
 * writes. Two tests run their body in a TestPeers sandbox whose absolute paths, such as /home/u,
 * are the sandbox's own. The body returns a report: empty on success, or starting with "skip:"
 * when the sandbox could not be set up.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/String.h"
#include "Support/Peers.h"
#include "Support/ScratchRoot.h"

namespace fs = std::filesystem;

namespace {

using TestPeers::ReadFile;

class FileSystemTest : public testing::Test {
protected:
    // Each test logs to its own test.log, opened here and closed in TearDown; LogText reads it
    // back from the file.
    void SetUp() override
    {
        ASSERT_FALSE(root_.empty());
        log_ = root_ + "/test.log";
        OpenLog(log_.c_str());
    }
    void TearDown() override { CloseLog(); }
    void Write(const std::string& path, const std::string& text = "x")
    {
        // Missing parent folders are created first, so a test can place a file at any depth in one
        // call.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    std::string LogText() { return ReadFile(log_); }
    TestPeers::TempFolder folder_;
    // root_ is declared after folder_ and so is taken from a folder that already exists; SetUp
    // asserts it is not empty, since every delete below works inside it.
    std::string root_ = folder_.Path();
    std::string log_;
};

}  // namespace

// A file opened through OpenFileUtf8 must carry FD_CLOEXEC, so child processes do not inherit it;
// both the char* and String overloads are tried. A missing parent folder gives nullptr, and a name
// far longer than the system allows must fail with errno left at ENAMETOOLONG.
TEST_F(FileSystemTest, OpenIsNotInherited)
{
    fs::create_directories(root_ + "/dir");
    FILE* f = OpenFileUtf8((root_ + "/dir/a.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    fputs("hello", f);
    fclose(f);
    EXPECT_EQ(ReadFile(root_ + "/dir/a.txt"), "hello");

    String path((root_ + "/dir/a.txt").c_str());
    f = OpenFileUtf8(path, "rb");
    ASSERT_NE(f, nullptr);
    char text[8] = {};
    EXPECT_EQ(fread(text, 1, sizeof(text), f), 5u);
    fclose(f);

    EXPECT_EQ(OpenFileUtf8((root_ + "/missing/a.txt").c_str(), "r"), nullptr);
    EXPECT_EQ(OpenFileUtf8(("/" + std::string(2047, 'a')).c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(FileSystemTest, MoveReplacesAndRenamesCaseOnlyDifferences)
{
    std::string upper = root_ + "/a/B.txt";
    std::string lower = root_ + "/a/b.txt";
    Write(upper, "content");
    // Names differing only in case are two files here: the move must really happen.
    EXPECT_TRUE(MoveFileUtf8(upper.c_str(), lower.c_str()));
    EXPECT_FALSE(fs::exists(upper));
    EXPECT_EQ(ReadFile(lower), "content");

    // The same text is a move onto itself: success without a system call.
    std::string missing = root_ + "/a/none.txt";
    EXPECT_TRUE(MoveFileUtf8(missing.c_str(), missing.c_str()));

    std::string target = root_ + "/a/target.txt";
    Write(target, "old");
    // An existing target is replaced by the moved file.
    EXPECT_TRUE(MoveFileUtf8(lower.c_str(), target.c_str()));
    EXPECT_EQ(ReadFile(target), "content");
    EXPECT_FALSE(fs::exists(lower));

    // errno is cleared so only the failed move can set ENOENT; the target keeps its content.
    errno = 0;
    EXPECT_FALSE(MoveFileUtf8(missing.c_str(), target.c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ReadFile(target), "content");
}

// Deleting twice gives false with ENOENT the second time, and a folder is not a file: the call
// fails and the folder stays.
TEST_F(FileSystemTest, DeleteFile)
{
    std::string file = root_ + "/f.bin";
    Write(file);
    EXPECT_TRUE(DeleteFileUtf8(file.c_str()));
    EXPECT_FALSE(fs::exists(file));
    errno = 0;
    EXPECT_FALSE(DeleteFileUtf8(String(file.c_str())));
    EXPECT_EQ(errno, ENOENT);
    fs::create_directories(root_ + "/folder");
    EXPECT_FALSE(DeleteFileUtf8((root_ + "/folder").c_str()));
    EXPECT_TRUE(fs::exists(root_ + "/folder"));
}

// The symlink inside the tree is removed as a link, and the folder it points to must survive with
// its file. A trailing '/' is accepted, and a plain file is deleted too.
TEST_F(FileSystemTest, DeleteDirectoryTreeKeepsLinkTargets)
{
    Write(root_ + "/keep/precious.txt");
    std::string tree = root_ + "/client";
    Write(tree + "/bin/app");
    Write(tree + "/data/x/y.dat");
    fs::create_directory_symlink(root_ + "/keep", tree + "/data/link");
    EXPECT_TRUE(DeleteDirectoryTree((tree + "/").c_str()));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(root_ + "/keep/precious.txt"));

    std::string single = root_ + "/single.txt";
    Write(single);
    EXPECT_TRUE(DeleteDirectoryTree(single.c_str()));
    EXPECT_FALSE(fs::exists(single));

    // The tree is already gone, so a second delete reports failure.
    EXPECT_FALSE(DeleteDirectoryTree(tree.c_str()));

    // An over-long path fails, and its log line holds the path followed by the code 0.
    std::string longPath = "/" + std::string(2100, 'a');
    EXPECT_FALSE(DeleteDirectoryTree(longPath.c_str()));
    EXPECT_NE(LogText().find("Failed to delete directory: /aaaa"), std::string::npos);
    EXPECT_NE(LogText().find(", 0\n"), std::string::npos);
}

// The length argument limits how much of the text is a folder chain: len is the position of the
// last '/', so x/y is made and file.bin is not. With 0 or -1 the whole text is used, and a chain
// that already exists counts as success.
TEST_F(FileSystemTest, CreateDirectoryRecursive)
{
    std::string file = root_ + "/x/y/file.bin";
    int len = static_cast<int>(file.rfind('/'));
    EXPECT_TRUE(CreateDirectoryRecursive(file.c_str(), len, true));
    EXPECT_TRUE(fs::is_directory(root_ + "/x/y"));
    EXPECT_FALSE(fs::exists(file));

    EXPECT_TRUE(CreateDirectoryRecursive((root_ + "/p/q/r/").c_str(), 0, true));
    EXPECT_TRUE(fs::is_directory(root_ + "/p/q/r"));
    EXPECT_TRUE(CreateDirectoryRecursive((root_ + "/p/q/r").c_str(), -1, true));  // exists already

    // A drive root counts as existing, without any system call.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    // The current folder becomes root_, so a relative folder named "C:" would show up there if the
    // drive root were created rather than treated as existing.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    EXPECT_TRUE(CreateDirectoryRecursive("C:/", 0, true));
    EXPECT_TRUE(CreateDirectoryRecursive("C:\\", 0, false));
    EXPECT_FALSE(fs::exists(root_ + "/C:"));
    ASSERT_EQ(chdir(cwd), 0);
}

// A '\' is a byte of a name, as Linux has it: every call reaches the file or folder so
// named, and none reaches or creates the folders the '\' would separate on Windows.
TEST_F(FileSystemTest, BackslashIsPartOfAName)
{
    std::string folder = root_ + "/a\\b";
    EXPECT_TRUE(CreateDirectoryRecursive((folder + "/c\\d/").c_str(), 0, true));
    EXPECT_TRUE(fs::is_directory(folder + "/c\\d"));
    std::string file = folder + "/c\\d/f\\g.txt";
    FILE* f = OpenFileUtf8(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("named", f);
    fclose(f);
    EXPECT_EQ(ReadFile(file), "named");
    std::string moved = folder + "/h\\i.txt";
    EXPECT_TRUE(MoveFileUtf8(file.c_str(), moved.c_str()));
    EXPECT_EQ(ReadFile(moved), "named");
    EXPECT_TRUE(DeleteFileUtf8(moved.c_str()));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(DeleteDirectoryTree((folder + "/c\\d").c_str()));
    EXPECT_FALSE(fs::exists(folder + "/c\\d"));
    // The Windows reading of the same texts names folders that never appeared.
    EXPECT_FALSE(fs::exists(root_ + "/a"));
    // root_ + "\\a\\b" is a single name beside root_, not a path into folder, so nothing opens.
    EXPECT_EQ(OpenFileUtf8((root_ + "\\a\\b").c_str(), "r"), nullptr);
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(FileSystemTest, CreateDirectoryRecursiveFailures)
{
    // A file where the folder should be is a failure, not an existing folder.
    std::string blocked = root_ + "/blocked";
    Write(blocked);
    EXPECT_FALSE(CreateDirectoryRecursive(blocked.c_str(), 0, true));
    EXPECT_FALSE(CreateDirectoryRecursive((blocked + "/sub").c_str(), 0, true));
    std::string text = LogText();
    // The log entry ends in the errno, ENOTDIR here, because a component of the path is a file.
    EXPECT_NE(
        text.find("Failed to create directory: " + blocked + ", " + std::to_string(ENOTDIR) + "\n"), std::string::npos)
        << text;

    // An over-long path fails and is logged with the start of its text.
    std::string longPath = "/" + std::string(2100, 'b');
    EXPECT_FALSE(CreateDirectoryRecursive(longPath.c_str(), 0, true));
    EXPECT_NE(LogText().find("Failed to create directory: /bbbb"), std::string::npos);
}

TEST(LocalAppDataTest, CachedFolderWithTrailingSlash)
{
    // The first call of this process fills the cache, so the variable is set before it.
    const char* old = getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", "/tmp/appdata-test", 1);
    const char* first = GetLocalAppDataPath();
    // The variable is restored right after the first call, so later tests see the old value; the
    // following calls must still return the cached pointer and text.
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    EXPECT_STREQ(first, "/tmp/appdata-test/");
    // The result is the global LocalAppDataPath itself, holding the variable's value with a '/'
    // added.
    EXPECT_EQ(first, LocalAppDataPath);
    EXPECT_EQ(GetLocalAppDataPath(), first);
    EXPECT_STREQ(GetLocalAppDataPath(), "/tmp/appdata-test/");
}

// Every spelling of the root, the home folder and the XDG base folders is refused, and
// none of them loses a file; paths below them still go.
TEST_F(FileSystemTest, DeleteDirectoryTreeRefusesTheRootHomeAndBaseFoldersHoweverSpelled)
{
    std::string scratch = folder_.Sub("scratch");
    std::string report = TestPeers::RunInScratchRoot(scratch, [] {
        // One sentinel file sits in each folder the guard protects or that holds a protected one;
        // lost() returns the first that vanished, or an empty string.
        const std::vector<std::string> sentinels = {"/keep.txt", "/x/file", "/home/u/file", "/home/u/.local/state/s",
            "/home/u/.cache/c", "/cfg/c.conf", "/run/user/0/sock", "/usr/share/doc/d", "/etc/xdg/e"};
        for (const std::string& file : sentinels) {
            fs::create_directories(fs::path(file).parent_path());
            std::ofstream(file) << "x";
        }
        fs::create_directories("/home/u/.local/share/app/sub");
        fs::create_directories("/work/tree/sub");
        fs::create_directory_symlink("/home/u", "/lnk");
        // HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR point at sandbox folders. The other XDG
        // variables are unset, so the guard must fall back to the XDG base directory defaults the
        // list probes: ~/.local/share, ~/.cache, /usr/share and /etc/xdg.
        setenv("HOME", "/home/u", 1);
        setenv("XDG_CONFIG_HOME", "/cfg", 1);
        setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
        for (const char* name :
            {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            unsetenv(name);

        std::string failures;
        auto lost = [&] {
            for (const std::string& file : sentinels)
                if (!fs::exists(file)) return file;
            return std::string();
        };
        // The root is reached through '.', '..', doubled slashes and the empty and relative forms.
        // The home folder is reached directly and through /lnk, and each XDG folder or a parent of
        // one is included; '\' spellings are names of their own.
        for (const char* path : {"/", "/.", "/..", "/x/..", "//", "/./", "/x/../.", "/../..", "\\", "\\x\\..", "x/..",
                 ".", "..", "", "/home/u", "/home/u/", "/home/u/.", "/home/u/../u", "/lnk/.", "/lnk/../home", "/home",
                 "/home/u/.local", "/home/u/.local/share", "/home/u/.cache", "/cfg", "/run/user/0", "/run",
                 "/usr/share", "/usr", "/etc/xdg"}) {
            if (DeleteDirectoryTree(path)) failures += std::string("deleted '") + path + "'\n";
            std::string missing = lost();
            // The run stops at the first lost file, since every later case would work on a damaged
            // tree.
            if (!missing.empty()) return failures + "'" + path + "' took " + missing + "\n";
        }
        // Paths below the protected folders must still go: "/work/tree/sub/.." must take
        // /work/tree and leave /work.
        if (!DeleteDirectoryTree("/home/u/.local/share/app") || fs::exists("/home/u/.local/share/app"))
            failures += "a folder below the data home stayed\n";
        if (!DeleteDirectoryTree("/work/tree/sub/..") || fs::exists("/work/tree") || !fs::exists("/work"))
            failures += "'/work/tree/sub/..' did not remove just /work/tree\n";
        // A link to the home folder goes itself; its target stays.
        if (!DeleteDirectoryTree("/lnk/") || fs::exists(fs::symlink_status("/lnk")))
            failures += "the link to the home folder stayed\n";
        std::string missing = lost();
        if (!missing.empty()) failures += "lost " + missing + "\n";
        return failures;
    });
    // A report starting with "skip:" means the sandbox could not be built on this machine.
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
    // The refusal of "/." is logged with the path as given.
    EXPECT_NE(LogText().find("Refusing to delete /.: "), std::string::npos);
    // Nothing of the sandbox leaked onto the real scratch folder or beyond it.
    EXPECT_TRUE(fs::exists(root_ + "/test.log"));
}

// The guard knows folders by what they are: the root and the home folder are refused
// through every bind mount, link and spelling that reaches them, a mount point is
// refused, and a mount inside a tree is left in place and reported while the rest goes.
// No case loses a file of the sandbox's root.
TEST_F(FileSystemTest, DeleteDirectoryTreeKnowsFoldersByIdentityAndLeavesMounts)
{
    // This sandbox lets the body bind-mount folders and mount a tmpfs; a failed mount ends the
    // body with a report naming errno.
    std::string report = TestPeers::RunInPrivateScratchRoot(folder_.Sub("scratch"), [] {
        auto write = [](const std::string& file) {
            fs::create_directories(fs::path(file).parent_path());
            std::ofstream(file) << "x";
        };
        auto bind = [](const std::string& from, const std::string& to) {
            fs::create_directories(to);
            return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        const std::vector<std::string> sentinels = {"/keep.txt", "/home/u/file", "/outside/f"};
        for (const std::string& file : sentinels) write(file);
        setenv("HOME", "/home/u", 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                 "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            unsetenv(name);
        write("/t1/a/file");
        write("/t2/z/file");
        write("/t3/file");
        write("/t4/sub/file");
        fs::create_directories("/t3/m");
        // /mnt/root and /t1/r show the sandbox root again, and /mnt/home and /t2/x/y/h show the
        // home folder. /mnt/plain shows an ordinary folder, and /t3/m is a separate tmpfs; /t4
        // later gets links to the root and home.
        bool mounted = bind("/", "/mnt/root") && bind("/home/u", "/mnt/home") && bind("/outside", "/mnt/plain") &&
            bind("/", "/t1/r") && bind("/home/u", "/t2/x/y/h") && mount("other", "/t3/m", "tmpfs", 0, "size=1m") == 0;
        if (!mounted) return std::string("a mount failed: ") + strerror(errno);
        write("/t3/m/data");
        fs::create_directory_symlink("/mnt/root", "/rootlink");
        fs::create_directory_symlink("/", "/t4/up");
        fs::create_directory_symlink("/home/u", "/t4/home");

        struct Case {
            const char* path;
            int error;
            std::vector<std::string> gone;
            std::vector<std::string> stay;
        };
        // Each case gives the errno the delete must leave (0 for success), paths that must be gone
        // and paths that must stay. EINVAL is for the root or home however reached, and ENOENT for
        // a name that does not exist. EBUSY is for a mount point itself, and EXDEV for a tree
        // holding a mount, whose other contents still go.
        const Case cases[] = {
            {"/mnt/root", EINVAL, {}, {"/mnt/root/keep.txt"}},
            {"//mnt//root//", EINVAL, {}, {"/mnt/root/keep.txt"}},
            {"/mnt/root/.", EINVAL, {}, {"/mnt/root/keep.txt"}},
            {"/mnt/root/mnt/..", EINVAL, {}, {"/mnt/root/keep.txt"}},
            {"/rootlink/.", EINVAL, {}, {"/mnt/root/keep.txt"}},
            {"/mnt/root/home", EINVAL, {}, {}},
            {"/mnt/root/home/u", EINVAL, {}, {}},
            {"/mnt/home", EINVAL, {}, {"/mnt/home/file"}},
            {"/mnt//home/", EINVAL, {}, {"/mnt/home/file"}},
            {"/mnt/home/../home", EINVAL, {}, {"/mnt/home/file"}},
            // A '\' is part of a name: no file of that name exists, and nothing is touched.
            {"\\mnt\\home", ENOENT, {}, {"/mnt/home/file"}},
            {"/mnt/plain", EBUSY, {}, {"/mnt/plain/f"}},
            {"/t1", EXDEV, {"/t1/a"}, {"/t1/r/keep.txt"}},
            {"/t2", EXDEV, {"/t2/z"}, {"/t2/x/y/h/file"}},
            {"/t3", EXDEV, {"/t3/file"}, {"/t3/m/data"}},
            {"/mnt", EXDEV, {}, {"/mnt/root/keep.txt", "/mnt/home/file", "/mnt/plain/f"}},
            {"//t4//sub/..", 0, {"/t4"}, {}},
            {"/rootlink", 0, {"/rootlink"}, {"/mnt/root/keep.txt"}},
        };
        std::string failures;
        for (const Case& c : cases) {
            // errno is cleared first so a success reads as 0 and a stale value cannot match.
            errno = 0;
            int error = DeleteDirectoryTree(c.path) ? 0 : errno;
            if (error != c.error)
                failures += std::string(c.path) + " gave " + strerror(error) + ", not " + strerror(c.error) + "\n";
            for (const std::string& path : c.gone)
                if (fs::exists(fs::symlink_status(path))) failures += std::string(c.path) + " left " + path + "\n";
            for (const std::string& path : c.stay)
                if (!fs::exists(path)) failures += std::string(c.path) + " took " + path + "\n";
            // A lost sentinel ends the run at once, with the case that took it.
            for (const std::string& file : sentinels)
                if (!fs::exists(file)) return failures + c.path + " took " + file + "\n";
        }
        return failures;
    });
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
    std::string log = LogText();
    // Each kind of refusal writes its own line, checked verbatim.
    EXPECT_NE(log.find("Refusing to delete /mnt/root: it is or holds the root"), std::string::npos) << log;
    EXPECT_NE(log.find("Refusing to delete /mnt/plain: it is a mount point\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Not deleted whole: /t1 holds another mount, which was left in place\n"), std::string::npos);
}

// A file that cannot be synced (here a pipe, EINVAL, as FUSE or network file systems may
// answer) has not failed its write: said once per run, whatever the number of files. A real
// failure stays one, with its errno.
TEST_F(FileSystemTest, SyncFileGoesOnWhereTheFileSystemCannotSync)
{
    // A regular file syncs normally. A pipe answers the sync with EINVAL, which counts as success
    // and logs a NOTE once, naming only the first pipe. A closed descriptor is a real failure:
    // false, errno EBADF, and no log line naming it.
    int fd = open((root_ + "/synced").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SyncFile(fd, "synced"));
    close(fd);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    EXPECT_TRUE(SyncFile(ends[1], "first pipe"));
    EXPECT_TRUE(SyncFile(ends[0], "second pipe"));
    close(ends[0]);
    close(ends[1]);
    errno = 0;
    EXPECT_FALSE(SyncFile(ends[1], "closed"));
    EXPECT_EQ(errno, EBADF);
    // The log is closed before reading, so everything written is in the file.
    CloseLog();
    std::string log = ReadFile(log_);
    EXPECT_NE(log.find("NOTE: The file system of first pipe cannot sync files to the disk (Invalid argument)"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("second pipe"), std::string::npos) << log;
    EXPECT_EQ(log.find("closed"), std::string::npos) << log;
}
