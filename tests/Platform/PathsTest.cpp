#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
