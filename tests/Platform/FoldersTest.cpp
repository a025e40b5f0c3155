/*
 * Tests how the Platform folder lookups build the home, local data, desktop and foreign-user
 * folders from HOME, the XDG variables, a user-dirs.dirs file and, with HOME unset, another
 * source. Each test makes an Environment before it sets anything. Environment records each
 * variable's earlier value the first time a test sets it, and puts every one back when the test
 * ends. This lets a test change HOME and the XDG variables freely without affecting later tests.
 */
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
    // Restores each recorded variable: one that existed gets its first-seen value back, and one
    // that did not exist is unset again.
    ~Environment()
    {
        for (auto& [name, value] : saved_) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // A null value unsets the variable. The old value is saved only on the first Set of a name, so
    // setting XDG_DATA_HOME three times in one test still restores the value from before the test.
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
    // Maps a name to whether it existed before the test and its value then; the bool separates an
    // unset variable from one set to the empty string.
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
    // A relative XDG_DATA_HOME falls back to HOME plus ".local/share/", just as an unset one does
    // below.
    EXPECT_EQ(Platform::LocalAppDataFolder(), "/home/ann/.local/share/");
    env.Set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(Platform::LocalAppDataFolder(), "/home/ann/.local/share/");
    // A HOME with a trailing slash still gives exactly one slash at the end.
    env.Set("HOME", "/home/ann/");
    EXPECT_EQ(Platform::HomeFolder(), "/home/ann/");
}

TEST(FoldersTest, HomeFromPasswordDatabaseWhenUnset)
{
    Environment env;
    env.Set("HOME", nullptr);
    // The value depends on the machine, so only its shape is checked: absolute and ending in a
    // slash.
    std::string home = Platform::HomeFolder();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    EXPECT_EQ(home.back(), '/');
}

TEST(FoldersTest, DesktopFromUserDirs)
{
    // mkdtemp replaces the X's in place, giving each run a fresh folder.
    char pattern[] = "/tmp/folderstest-XXXXXX";
    std::string root = mkdtemp(pattern);
    Environment env;
    env.Set("HOME", root.c_str());
    env.Set("XDG_CONFIG_HOME", nullptr);
    // Without a user-dirs.dirs file, the desktop is HOME plus "/Desktop/".
    EXPECT_EQ(Platform::DesktopFolder(), root + "/Desktop/");

    std::filesystem::create_directories(root + "/.config");
    // The comment line and the download entry must be skipped. "$HOME" in the desktop entry
    // expands from the HOME variable, giving root + "/Schreibtisch/".
    std::ofstream(root + "/.config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(Platform::DesktopFolder(), root + "/Schreibtisch/");

    std::string config = root + "/cfg";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk\"\n";
    // Once XDG_CONFIG_HOME is set, the file under it wins over the one in HOME/.config, and an
    // absolute entry is taken as it stands.
    env.Set("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(Platform::DesktopFolder(), "/srv/desk/");

    std::filesystem::remove_all(root);
}

// The folders where a started program would write for the user count as another user's when
// the environment names one that is not this user's, or one that does not exist yet below such a
// folder. Root only: the other user is nobody.
TEST(FoldersTest, ForeignUserFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/folders-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string own = root + "/own/";
    const std::string other = root + "/other/";
    fs::create_directories(own + ".cache");
    fs::create_directories(other);
    // Giving the folder to another user is why this test needs root.
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    // Foreign is the expected result, with empty meaning none. In the cache case, other + "c/d"
    // does not exist yet, and the expected answer adds a trailing slash: other + "c/d/".
    const struct {
        const char* Name;
        std::string Home;
        const char* Variable;  // set to Value, the other XDG variables unset
        std::string Value;
        std::string Foreign;
    } cases[] = {
        {"own home", own, nullptr, "", ""},
        {"another user's home", other, nullptr, "", other},
        {"a home that does not exist", root + "/missing/", nullptr, "", root + "/missing/"},
        {"own home, another user's runtime folder", own, "XDG_RUNTIME_DIR", other, other},
        {"own home, a cache folder yet to make below another user's", own, "XDG_CACHE_HOME", other + "c/d",
            other + "c/d/"},
        {"own home, a config folder yet to make below its own", own, "XDG_CONFIG_HOME", own + "x/y", ""},
    };
    Environment env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        env.Set("HOME", c.Home.c_str());
        // All five XDG variables are cleared for every case, so a variable set by an earlier case
        // cannot leak into the next.
        for (const char* name :
            {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            env.Set(name, nullptr);
        if (c.Variable) env.Set(c.Variable, c.Value.c_str());
        EXPECT_EQ(Platform::ForeignUserFolder(), c.Foreign);
    }
    fs::remove_all(root);
}
