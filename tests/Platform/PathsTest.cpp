#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Paths.h"
#include "Support/Peers.h"

namespace fs = std::filesystem;

TEST(PathsTest, ForwardSlashesOnlyWithinTheGivenLength)
{
    char text[] = "a\\b\\c";
    Platform::ToForwardSlashes(text, 3);
    EXPECT_STREQ(text, "a/b\\c");
    EXPECT_EQ(Platform::WithForwardSlashes("C:\\x\\\\y/"), "C:/x//y/");
    EXPECT_EQ(Platform::WithForwardSlashes(nullptr), "");
}

TEST(PathsTest, FolderExistsTakesEitherSeparatorAndFollowsLinks)
{
    TestPeers::TempFolder dir;
    std::string root = dir.Path();
    fs::create_directories(root + "/a/b");
    std::ofstream(root + "/a/file") << "x";
    fs::create_directory_symlink(root + "/a/b", root + "/link");
    struct Case {
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {root + "/a/b", true},
        {root + "\\a\\b\\", true},
        {root + "/link", true},
        {root + "/a/file", false},
        {root + "/a/missing", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Platform::FolderExists(c.path.c_str()), c.exists) << c.path;
    EXPECT_FALSE(Platform::FolderExists(nullptr));
}
