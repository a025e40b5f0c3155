#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Paths.h"
#include "Support/Peers.h"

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

}  // namespace

// The folders on the way to a path that another user controls: one of theirs, one their link
// leads through, one that everyone may change where a link of this user's own leads, and one
// of a group of theirs. A sticky folder, this user's own group and the missing end are no
// reason.
TEST(PathsTest, FindForeignFolderFindsWhatAnotherUserControls)
{
    OtherUser other;
    if (!Nobody(other)) GTEST_SKIP() << "needs root, and the user nobody";
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    for (const char* folder :
        {"/own/a", "/theirs/a", "/open/inner", "/open/theirs/a", "/sticky/a", "/group/a", "/own-group/a"})
        fs::create_directories(root + folder);
    for (const char* folder : {"/theirs", "/open/theirs"})
        ASSERT_EQ(chown((root + folder).c_str(), other.Uid, other.Gid), 0);
    fs::create_directory_symlink(root + "/own", root + "/their-link");
    ASSERT_EQ(lchown((root + "/their-link").c_str(), other.Uid, other.Gid), 0);
    fs::create_directory_symlink(root + "/open/inner", root + "/own-link");
    ASSERT_EQ(chmod((root + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(chown((root + "/group").c_str(), 0, other.Gid), 0);
    ASSERT_EQ(chmod((root + "/group").c_str(), 0775), 0);
    ASSERT_EQ(chmod((root + "/own-group").c_str(), 0775), 0);
    struct Case {
        std::string Path;
        std::string Found;  // empty: none
        bool OwnedByOther;
    };
    const Case cases[] = {
        {root + "/own/a/missing/deeper/", "", false},
        {root + "/theirs/a/", root + "/theirs", true},
        {root + "/their-link/a", root + "/their-link", true},
        {root + "/own-link/x/", root + "/open", false},
        // The owner is named rather than an open folder before it: running as them is the way out.
        {root + "/open/theirs/a", root + "/open/theirs", true},
        {root + "/sticky/a/", "", false},
        {root + "/group/a/", root + "/group", false},
        {root + "/own-group/a/", "", false},
    };
    for (const Case& c : cases) {
        Platform::ForeignEntry found;
        EXPECT_EQ(Platform::FindForeignFolder(c.Path, found), !c.Found.empty()) << c.Path;
        EXPECT_EQ(found.Path, c.Found) << c.Path;
        EXPECT_EQ(found.OwnedByOther, c.OwnedByOther) << c.Path;
    }
}

// A write reaches the file that this user's or root's links name, never one that another
// user's link names, anywhere in the chain; a dangling link of theirs creates nothing.
TEST(PathsTest, WritesFollowOnlyOwnLinks)
{
    OtherUser other;
    if (!Nobody(other)) GTEST_SKIP() << "needs root, and the user nobody";
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    std::string file = root + "/file";
    auto link = [&](const std::string& name, const std::string& target, bool theirs) {
        fs::create_symlink(target, root + "/" + name);
        if (theirs) lchown((root + "/" + name).c_str(), other.Uid, other.Gid);
    };
    link("own", "file", false);
    link("theirs", file, true);
    link("own-to-theirs", "theirs", false);
    link("their-dangling", root + "/created", true);
    struct Case {
        const char* Name;
        std::string Refused;  // the link named; empty: written
    };
    const Case cases[] = {
        {"own", ""},
        {"theirs", root + "/theirs"},
        {"own-to-theirs", root + "/theirs"},
        {"their-dangling", root + "/their-dangling"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(TestPeers::WriteFile(file, "before"));
        std::string path = root + "/" + c.Name;
        Platform::ForeignEntry foreign;
        int fd = Platform::OpenFollowingOwnLinks(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, foreign);
        if (fd >= 0) close(fd);
        EXPECT_EQ(fd >= 0, c.Refused.empty()) << c.Name;
        EXPECT_EQ(TestPeers::ReadFile(file), c.Refused.empty() ? "" : "before") << c.Name;
        EXPECT_EQ(foreign.Path, c.Refused) << c.Name;
        std::string target;
        Platform::ForeignEntry followed;
        bool ok = Platform::FollowLinks(path, target, &followed);
        int error = errno;
        EXPECT_EQ(ok, c.Refused.empty()) << c.Name;
        EXPECT_EQ(followed.Path, c.Refused) << c.Name;
        EXPECT_EQ(target, c.Refused.empty() ? file : c.Refused) << c.Name;
        if (!c.Refused.empty()) {
            EXPECT_EQ(error, EPERM) << c.Name;
        }
    }
    EXPECT_FALSE(fs::exists(root + "/created"));
}
