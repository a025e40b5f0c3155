#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "Platform/Folders.h"

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class Environment {
public:
    ~Environment()
    {
        for (auto& [name, value] : saved_) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void Set(const std::string& name, const char* value)
    {
        if (!saved_.count(name)) {
            const char* old = getenv(name.c_str());
            saved_[name] = {old != nullptr, old ? old : ""};
        }
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

}  // namespace

TEST(FoldersTest, LocalAppDataFollowsXdgDataHome)
{
    Environment env;
    env.Set("HOME", "/home/ann");
    env.Set("XDG_DATA_HOME", "/data/ann");
    EXPECT_EQ(Platform::LocalAppDataFolder(), "/data/ann/");
    env.Set("XDG_DATA_HOME", "relative/data");  // only absolute values count
    EXPECT_EQ(Platform::LocalAppDataFolder(), "/home/ann/.local/share/");
    env.Set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(Platform::LocalAppDataFolder(), "/home/ann/.local/share/");
    env.Set("HOME", "/home/ann/");
    EXPECT_EQ(Platform::HomeFolder(), "/home/ann/");
}

TEST(FoldersTest, HomeFromPasswordDatabaseWhenUnset)
{
    Environment env;
    env.Set("HOME", nullptr);
    std::string home = Platform::HomeFolder();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    EXPECT_EQ(home.back(), '/');
}

TEST(FoldersTest, DesktopFromUserDirs)
{
    char pattern[] = "/tmp/folderstest-XXXXXX";
    std::string root = mkdtemp(pattern);
    Environment env;
    env.Set("HOME", root.c_str());
    env.Set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(Platform::DesktopFolder(), root + "/Desktop/");

    std::filesystem::create_directories(root + "/.config");
    std::ofstream(root + "/.config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(Platform::DesktopFolder(), root + "/Schreibtisch/");

    std::string config = root + "/cfg";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk\"\n";
    env.Set("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(Platform::DesktopFolder(), "/srv/desk/");

    std::filesystem::remove_all(root);
}
