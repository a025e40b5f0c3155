#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Paths.h"
#include "Support/Peers.h"
#include "Support/ScratchMount.h"

namespace fs = std::filesystem;

TEST(PathsTest, ForwardSlashesForPathsWrittenTheWindowsWay)
{
    EXPECT_EQ(Platform::WithForwardSlashes("C:\\x\\\\y/"), "C:/x//y/");
    EXPECT_EQ(Platform::WithForwardSlashes(""), "");
}

// A '\' is part of a folder's name; links are followed.
TEST(PathsTest, FolderExistsTakesThePathAsItStandsAndFollowsLinks)
{
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    fs::create_directories(root + "/a/b");
    fs::create_directories(root + "/c\\d");
    std::ofstream(root + "/a/file") << "x";
    fs::create_directory_symlink(root + "/a/b", root + "/link");
    struct Case {
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {root + "/a/b", true},
        {root + "/c\\d", true},
        {root + "\\a\\b\\", false},
        {root + "/c/d", false},
        {root + "/link", true},
        {root + "/a/file", false},
        {root + "/a/missing", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Platform::FolderExists(c.path.c_str()), c.exists) << c.path;
    EXPECT_FALSE(Platform::FolderExists(nullptr));
}

namespace {

struct OtherUser {
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// The user nobody, who owns the entries of another user in these tests; false without root.
bool Nobody(OtherUser& user)
{
    const passwd* entry = getpwnam("nobody");
    if (geteuid() != 0 || !entry) return false;
    user = {entry->pw_uid, entry->pw_gid};
    return true;
}

// Sets an access list entry (setfacl's -m form) on path; false when the tool or the file
// system refuses.
bool SetAcl(const std::string& entry, const std::string& path)
{
    std::string command = "setfacl -m '" + entry + "' '" + path + "' 2>/dev/null";
    return system(command.c_str()) == 0;
}

// A group that other users than root are in (the user database's "nogroup": nobody's primary group).
gid_t SharedGroup(const OtherUser& other)
{
    return other.Gid;
}

}  // namespace

// Who may change the folders on the way to a path, and below it: another user who owns one, a
// link of theirs in a folder that others may add to, the mode's bits for all users or for a
// group with other users in it, every entry of an access list (with its mask), and the ways
// that links lead, part by part. A sticky folder keeps others' hands off this user's and root's
// entries, a link is as safe as the folder that holds it, the group bits of a folder with an
// access list are its mask, and the missing end is no reason.
TEST(PathsTest, FindForeignFolderFindsWhatAnotherUserControls)
{
    OtherUser other;
    if (!Nobody(other)) GTEST_SKIP() << "needs root, and the user nobody";
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    for (const char* folder : {"/own/a", "/theirs/a", "/theirs/inner", "/open/inner", "/open/theirs/a", "/sticky/a",
             "/sticky/their-folder", "/group/a", "/own-group/a", "/acl-user/a", "/acl-masked/a", "/acl-group/a",
             "/acl-own/a", "/below/Logfiles", "/below/Release/deep", "/below-theirs/Logfiles",
             "/below-open/Release/deep", "/below-linked", "/elsewhere/client"})
        fs::create_directories(root + folder);
    auto give = [&](const std::string& path) { return lchown(path.c_str(), other.Uid, other.Gid) == 0; };
    for (const char* folder : {"/theirs", "/open/theirs", "/sticky/their-folder", "/below-theirs/Logfiles"})
        ASSERT_TRUE(give(root + folder));
    auto link = [&](const std::string& target, const std::string& name, bool theirs) {
        fs::create_symlink(target, root + name);
        if (theirs) {
            ASSERT_TRUE(give(root + name));
        }
    };
    link(root + "/own", "/their-link", true);
    link(root + "/open/inner", "/own-link", false);
    link(root + "/own", "/sticky/their-link", true);
    link(root + "/own", "/sticky/own-link", false);
    link(root + "/own", "/theirs/link-home", true);
    link(root + "/theirs/link-home", "/to-their-link", false);
    link("theirs/../own", "/relative-through-theirs", false);
    link("own/../own/a", "/relative-own", false);
    link(root + "/theirs/inner", "/below-linked/Logfiles", false);
    link(root + "/elsewhere/client", "/below/Tavrin Client", false);
    ASSERT_EQ(chmod((root + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/below-open/Release/deep").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(chown((root + "/group").c_str(), 0, SharedGroup(other)), 0);
    ASSERT_EQ(chmod((root + "/group").c_str(), 0775), 0);
    ASSERT_EQ(chmod((root + "/own-group").c_str(), 0775), 0);
    if (!SetAcl("u:nobody:rwx", root + "/acl-user") || !SetAcl("u:nobody:rwx", root + "/acl-masked") ||
        !SetAcl("m::rx", root + "/acl-masked") || !SetAcl("g:nogroup:rwx", root + "/acl-group"))
        GTEST_SKIP() << "no access lists here";
    // A folder of a group with other users in it, which its access list lets only this user
    // write: its mode shows the group bits rwx, which are the list's mask.
    ASSERT_EQ(chown((root + "/acl-own").c_str(), 0, SharedGroup(other)), 0);
    ASSERT_TRUE(SetAcl("u:root:rwx", root + "/acl-own"));
    struct stat info;
    ASSERT_EQ(stat((root + "/acl-own").c_str(), &info), 0);
    ASSERT_EQ(info.st_mode & 0777, 0775u);
    using How = Platform::ForeignControl;
    struct Case {
        std::string Path;
        std::string Found;  // empty: none
        How Control;
        unsigned Id;
        bool IsLink;
    };
    const Case cases[] = {
        {root + "/own/a/missing/deeper/", "", How::Owner, 0, false},
        {root + "/theirs/a/", root + "/theirs", How::Owner, other.Uid, false},
        // Only root may change the folder that holds their link, and it leads to root's.
        {root + "/their-link/a", "", How::Owner, 0, false},
        {root + "/own-link/x/", root + "/open", How::Everyone, 0, false},
        // The owner is named rather than an open folder before it: running as them is the way out.
        {root + "/open/theirs/a", root + "/open/theirs", How::Owner, other.Uid, false},
        {root + "/sticky/a/b/", "", How::Owner, 0, false},
        {root + "/sticky/missing/", "", How::Owner, 0, false},
        {root + "/sticky/own-link/a", "", How::Owner, 0, false},
        {root + "/sticky/their-folder/x", root + "/sticky/their-folder", How::Owner, other.Uid, false},
        {root + "/sticky/their-link/a", root + "/sticky/their-link", How::Owner, other.Uid, true},
        // A sticky folder is no data folder: others may add to it.
        {root + "/sticky", root + "/sticky", How::Everyone, 0, false},
        // Nor is the folder above one: the launcher takes an earlier layout's files from there.
        {root + "/sticky/a", root + "/sticky", How::Everyone, 0, false},
        {root + "/group/a/", root + "/group", How::Group, other.Gid, false},
        {root + "/own-group/a/", "", How::Owner, 0, false},
        {root + "/acl-user/a", root + "/acl-user", How::AclUser, other.Uid, false},
        {root + "/acl-masked/a", "", How::Owner, 0, false},
        {root + "/acl-group/a", root + "/acl-group", How::AclGroup, other.Gid, false},
        {root + "/acl-own/a", "", How::Owner, 0, false},
        // Links behind links, and relative ones, are walked part by part.
        {root + "/to-their-link/a", root + "/theirs", How::Owner, other.Uid, false},
        {root + "/relative-through-theirs/a", root + "/theirs", How::Owner, other.Uid, false},
        {root + "/relative-own/x", "", How::Owner, 0, false},
        // Below an existing folder: its folders, and where its links lead.
        {root + "/below", "", How::Owner, 0, false},
        {root + "/below-theirs", root + "/below-theirs/Logfiles", How::Owner, other.Uid, false},
        {root + "/below-open", root + "/below-open/Release/deep", How::Everyone, 0, false},
        {root + "/below-linked", root + "/theirs", How::Owner, other.Uid, false},
    };
    for (const Case& c : cases) {
        Platform::ForeignEntry found;
        EXPECT_EQ(Platform::FindForeignFolder(c.Path, found), !c.Found.empty()) << c.Path;
        EXPECT_EQ(found.Path, c.Found) << c.Path;
        if (c.Found.empty()) continue;
        EXPECT_EQ(found.How, c.Control) << c.Path;
        if (c.Control != How::Everyone) {
            EXPECT_EQ(found.Id, c.Id) << c.Path;
        }
        EXPECT_EQ(found.IsLink, c.IsLink) << c.Path;
    }
    // A linked client folder is looked at as the folder it stands for, and beside it.
    ASSERT_EQ(chmod((root + "/elsewhere").c_str(), 0777), 0);
    Platform::ForeignEntry found;
    EXPECT_TRUE(Platform::FindForeignFolder(root + "/below", found));
    EXPECT_EQ(found.Path, root + "/elsewhere");
}

// '/' itself is looked at: a folder that every user may change becomes the root of a child,
// which finds it on the way to any path.
TEST(PathsTest, FindForeignFolderLooksAtTheRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TestPeers::TempFolder dir;
    std::string top = dir.Sub("top");
    fs::create_directories(top + "/data");
    ASSERT_EQ(chmod(top.c_str(), 0777), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chroot(top.c_str()) != 0 || chdir("/") != 0) _exit(2);
        Platform::ForeignEntry found;
        bool refused = Platform::FindForeignFolder("/data/Korvan/", found);
        _exit(refused && found.Path == "/" && found.How == Platform::ForeignControl::Everyone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A write follows a link where nobody but this user and root could have made it lead
// elsewhere, and into a folder that only they may change: this user's own link anywhere (its
// text is read from the entry whose owner was checked), another user's link in a folder only
// root may change. Their link in a sticky folder, or any link into a folder that another user
// owns or every user may change, is refused and named; a refused dangling link creates nothing.
TEST(PathsTest, WritesFollowOnlyLinksNobodyElseControls)
{
    OtherUser other;
    if (!Nobody(other)) GTEST_SKIP() << "needs root, and the user nobody";
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    std::string file = root + "/file";
    for (const char* folder : {"/sticky", "/open", "/theirs"}) fs::create_directories(root + folder);
    ASSERT_EQ(chmod((root + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod((root + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chown((root + "/theirs").c_str(), other.Uid, other.Gid), 0);
    auto link = [&](const std::string& name, const std::string& target, bool theirs) {
        fs::create_symlink(target, root + "/" + name);
        if (theirs) lchown((root + "/" + name).c_str(), other.Uid, other.Gid);
    };
    link("own", "file", false);
    link("theirs-here", file, true);
    link("own-to-theirs", "theirs-here", false);
    link("their-dangling", root + "/created", true);
    link("sticky/theirs", file, true);
    link("open/own", file, false);
    link("open/theirs", file, true);
    link("into-theirs", root + "/theirs/file", false);
    link("into-open", root + "/open/file", false);
    struct Case {
        const char* Name;
        std::string Refused;  // what is named; empty: written
        std::string Target;
    };
    const Case cases[] = {
        {"own", "", file},
        {"theirs-here", "", file},
        {"own-to-theirs", "", file},
        {"their-dangling", "", root + "/created"},
        {"sticky/theirs", root + "/sticky/theirs", ""},
        {"open/own", "", file},
        {"open/theirs", root + "/open/theirs", ""},
        {"into-theirs", root + "/theirs", ""},
        {"into-open", root + "/open", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(TestPeers::WriteFile(file, "before"));
        fs::remove(root + "/created");
        std::string path = root + "/" + c.Name;
        Platform::ForeignEntry foreign;
        int fd = Platform::OpenFollowingOwnLinks(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, foreign);
        int openError = errno;
        if (fd >= 0) close(fd);
        EXPECT_EQ(fd >= 0, c.Refused.empty()) << c.Name;
        EXPECT_EQ(TestPeers::ReadFile(file), c.Refused.empty() && c.Target == file ? "" : "before") << c.Name;
        EXPECT_EQ(fs::exists(root + "/created"), c.Target == root + "/created") << c.Name;
        // The kernel's own guard of sticky folders may refuse the open first.
        if (fd >= 0 || openError != EACCES) {
            EXPECT_EQ(foreign.Path, c.Refused) << c.Name;
        }
        std::string target;
        Platform::ForeignEntry followed;
        bool ok = Platform::FollowLinks(path, target, &followed);
        int error = errno;
        EXPECT_EQ(ok, c.Refused.empty()) << c.Name;
        EXPECT_EQ(followed.Path, c.Refused) << c.Name;
        if (c.Refused.empty()) {
            EXPECT_EQ(target, c.Target) << c.Name;
        } else {
            EXPECT_EQ(error, EPERM) << c.Name;
        }
    }
    EXPECT_FALSE(fs::exists(root + "/theirs/file"));
    EXPECT_FALSE(fs::exists(root + "/open/file"));
}

// One check finds everything another user controls, so that one round of changes is enough:
// every open folder on the way and below, each way it is open, where a link leads and beside it (a link into a
// shared sticky folder is named as the way there), another user's folder below without what
// it holds, each entry once however many ways reach it.
TEST(PathsTest, FindForeignEntriesNamesEveryOne)
{
    OtherUser other;
    if (!Nobody(other)) GTEST_SKIP() << "needs root, and the user nobody";
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    std::string deve = root + "/home/data/deve";
    for (const char* folder : {"/home/data/deve/Logfiles/old", "/home/data/deve/Release/deep",
             "/home/data/deve/Theirs/inner", "/shared/client"})
        fs::create_directories(root + folder);
    for (const char* folder :
        {"/home", "/home/data/deve/Logfiles", "/home/data/deve/Logfiles/old", "/home/data/deve/Theirs/inner"})
        ASSERT_EQ(chmod((root + folder).c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/shared").c_str(), 01777), 0);
    // Open to all and to a group with other users in it: both are named, so that one change
    // does not leave the other for the next start.
    ASSERT_EQ(chown((deve + "/Logfiles").c_str(), 0, SharedGroup(other)), 0);
    ASSERT_EQ(chown((deve + "/Release").c_str(), 0, SharedGroup(other)), 0);
    ASSERT_EQ(chmod((deve + "/Release").c_str(), 0775), 0);
    ASSERT_EQ(chown((deve + "/Theirs").c_str(), other.Uid, other.Gid), 0);
    fs::create_symlink(root + "/shared/client", deve + "/Tavrin Client");
    if (!SetAcl("u:nobody:rwx", deve + "/Release/deep")) GTEST_SKIP() << "no access lists here";
    using How = Platform::ForeignControl;
    struct Expected {
        std::string Path;
        How Control;
        std::string Tree;  // empty: on a way
        std::string Link {};
    };
    const Expected expected[] = {
        {root + "/home", How::Everyone, ""},
        {deve + "/Logfiles", How::Everyone, deve},
        {deve + "/Logfiles", How::Group, deve},
        {deve + "/Release", How::Group, deve},
        {root + "/shared", How::Everyone, "", deve + "/Tavrin Client"},
        {deve + "/Theirs", How::Owner, deve},
        {deve + "/Release/deep", How::AclUser, deve},
        {deve + "/Logfiles/old", How::Everyone, deve},
    };
    std::vector<Platform::ForeignEntry> found = Platform::FindForeignEntries(deve + "/");
    ASSERT_EQ(found.size(), std::size(expected));
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(expected[i].Path);
        EXPECT_EQ(found[i].Path, expected[i].Path);
        EXPECT_EQ(found[i].How, expected[i].Control);
        EXPECT_EQ(found[i].Tree, expected[i].Tree);
        EXPECT_EQ(found[i].Link, expected[i].Link);
        if (!expected[i].Link.empty()) {
            EXPECT_EQ(found[i].LinkTarget, root + "/shared/client");
        }
    }
    // The one to name for a single-entry answer stays the first found.
    Platform::ForeignEntry named;
    EXPECT_TRUE(Platform::FindForeignFolder(deve, named));
    EXPECT_EQ(named.Path, root + "/home");
}

// A FUSE file system shows whatever owners and modes its daemon answers and writes as the user
// who mounted it: one that another user mounted is theirs on the way, below and where a link
// leads, and a write through a link into it is refused, though it shows every entry as this
// user's with no group or world write. Root's own mount is as safe as root's folders.
TEST(PathsTest, FileSystemsAnotherUserMountedAreTheirs)
{
    OtherUser other;
    if (!Nobody(other)) GTEST_SKIP() << "needs root, and the user nobody";
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    TestPeers::UserFuseMounts allowed;
    std::string error = allowed.Allow(dir.Sub("fuse"));
    if (!error.empty()) GTEST_SKIP() << "no FUSE mounts of other users here: " << error;
    // A name they made in a shared sticky folder (with a blank, which the mount table escapes),
    // and a folder of theirs in root's data folder, each covered by their file system.
    std::string sticky = dir.Sub("sticky");
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    std::string theirs = dir.Sub("sticky/their files");
    std::string below = dir.Sub("data/deve/Release");
    std::string own = dir.Sub("own");
    for (const std::string& folder : {theirs, below, dir.Sub("store"), dir.Sub("store-below")})
        ASSERT_EQ(chown(folder.c_str(), other.Uid, other.Gid), 0);
    TestPeers::BindFs onTheWay, inside, roots;
    error = TestPeers::StartBindFs(onTheWay, dir.Sub("way-log"), root + "/store", theirs, "nobody", "root");
    if (!error.empty()) GTEST_SKIP() << error;
    ASSERT_EQ(TestPeers::StartBindFs(inside, dir.Sub("below-log"), root + "/store-below", below, "nobody", "root"), "");
    ASSERT_EQ(TestPeers::StartBindFs(roots, dir.Sub("root-log"), dir.Sub("root-store"), own, "root", "root"), "");
    struct stat shown;
    ASSERT_EQ(stat(theirs.c_str(), &shown), 0);
    ASSERT_EQ(shown.st_uid, 0u);
    ASSERT_EQ(shown.st_mode & 022, 0u);
    fs::create_directories(theirs + "/client");
    std::string linked = dir.Sub("linked/deve");
    fs::create_symlink(theirs + "/client", linked + "/Tavrin Client");
    fs::create_symlink(theirs + "/tavrin.cfg", root + "/linked/tavrin.cfg");
    struct Case {
        std::string Path;
        std::string Mount;  // empty: none
    };
    const Case cases[] = {
        {theirs + "/data/Korvan/", theirs},
        {root + "/data/deve", below},
        {linked, theirs},
        {own + "/data/Korvan/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        std::vector<Platform::ForeignEntry> found = Platform::FindForeignEntries(c.Path);
        if (c.Mount.empty()) {
            EXPECT_TRUE(found.empty()) << Platform::DescribeForeign(found.front());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].Path, c.Mount);
        EXPECT_EQ(found[0].How, Platform::ForeignControl::Mount);
        EXPECT_EQ(found[0].Id, other.Uid);
        EXPECT_FALSE(found[0].OutsideNamespace);
        EXPECT_EQ(Platform::DescribeForeign(found[0]),
            "the folder " + c.Mount + ", a file system that the user nobody mounted");
    }
    Platform::ForeignEntry foreign;
    int fd = Platform::OpenFollowingOwnLinks(root + "/linked/tavrin.cfg", O_WRONLY | O_CREAT, 0600, foreign);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(foreign.Path, theirs);
    EXPECT_FALSE(fs::exists(root + "/store/tavrin.cfg"));
}
