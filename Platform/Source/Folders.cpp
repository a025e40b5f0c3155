/*
 * Works out per-user folder paths on a Unix host, each ending in '/' or empty when unknown.
 * HomeFolder takes an absolute HOME first and falls back to the password database.
 * LocalAppDataFolder and DesktopFolder build on HomeFolder with XDG variables and the
 * user-dirs.dirs file in the config folder. ForeignUserFolder looks for a folder the effective
 * user does not own, checking home first and then each XDG folder, and returns the first one it
 * finds. AbsoluteVariable, WithSlash and OwnedByUs are shared helpers.
 */
#include "Platform/Folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// The longest line of user-dirs.dirs that is read whole.
constexpr size_t UserDirsLineSize = 4096;
// The room for a password entry when the system names none.
constexpr size_t FallbackPasswdBufferSize = 16384;

std::string WithSlash(std::string path)
{
    // An empty path stays empty, so callers can keep treating empty as unknown; "/a" becomes
    // "/a/", while "/a/" is unchanged.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

// An environment value counts only when it is an absolute path, as the XDG rules say.
std::string AbsoluteVariable(const char* name)
{
    const char* value = getenv(name);
    if (value && value[0] == '/') return WithSlash(value);
    return std::string();
}

// XDG_DESKTOP_DIR="$HOME/Desktop" or ="/absolute/path", as xdg-user-dirs writes it.
std::string ReadUserDir(const std::string& file, const std::string& key, const std::string& home)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(file.c_str(), "re"), fclose);
    if (!f) return std::string();
    std::string result;
    std::vector<char> line(UserDirsLineSize);
    while (fgets(line.data(), static_cast<int>(line.size()), f.get())) {
        std::string text(line.data());
        size_t start = text.find_first_not_of(" \t");
        // Leading blanks are skipped and the key must be followed directly by '=', so lines such
        // as "# XDG_DESKTOP_DIR=" or "XDG_DESKTOP_DIRS=" do not match.
        if (start == std::string::npos || text.compare(start, key.size() + 1, key + "=") != 0) continue;
        size_t open = text.find('"', start + key.size() + 1);
        // Without an opening quote, close stays npos and the line is skipped.
        size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close == std::string::npos) continue;
        std::string value = text.substr(open + 1, close - open - 1);
        // "$HOME" alone gives the home folder, and "$HOME/Desktop" drops six characters to give
        // home + "Desktop/". "$HOMEX" falls to the absolute-path test and is rejected. Later
        // matching lines overwrite earlier ones, so the last one wins.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
            result = WithSlash(home + value.substr(value.size() > 5 ? 6 : 5));
        else if (!value.empty() && value[0] == '/')
            result = WithSlash(value);
    }
    return result;
}

// Whether this process's user owns path, or where it does not exist yet, the nearest folder
// above it that does.
bool OwnedByUs(std::string path)
{
    const uid_t us = geteuid();
    struct stat info { };
    // Climbs toward the root while the path does not exist: "/a/b/c/" becomes "/a/b", then "/a",
    // then "/". Any other stat error, such as EACCES, counts as not owned.
    while (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || path.size() <= 1) return false;
        // A slash at position 0 keeps "/" instead of leaving an empty path.
        path.erase(slash == 0 ? 1 : slash);
    }
    return info.st_uid == us;
}

}  // namespace

std::string HomeFolder()
{
    std::string home = AbsoluteVariable("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, so the fallback size is used.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : FallbackPasswdBufferSize);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return WithSlash(found->pw_dir);
    return std::string();
}

std::string LocalAppDataFolder()
{
    std::string data = AbsoluteVariable("XDG_DATA_HOME");
    if (!data.empty()) return data;
    std::string home = HomeFolder();
    return home.empty() ? home : home + ".local/share/";
}

std::string ForeignUserFolder()
{
    std::string home = HomeFolder();
    struct stat info { };
    if (home.empty()) return std::string();
    // A home folder that cannot be examined, or that belongs to another user, is itself the
    // answer.
    if (stat(home.c_str(), &info) != 0 || info.st_uid != geteuid()) return home;
    const struct {
        const char* Variable;
        const char* Default;
    } folders[] = {
        {"XDG_CONFIG_HOME", ".config/"},
        {"XDG_CACHE_HOME", ".cache/"},
        {"XDG_DATA_HOME", ".local/share/"},
        {"XDG_STATE_HOME", ".local/state/"},
        {"XDG_RUNTIME_DIR", nullptr},
    };
    for (const auto& folder : folders) {
        std::string path = AbsoluteVariable(folder.Variable);
        // XDG_RUNTIME_DIR has no default, so it is checked only when the variable is set.
        if (path.empty() && folder.Default) path = home + folder.Default;
        if (!path.empty() && !OwnedByUs(path)) return path;
    }
    return std::string();
}

std::string DesktopFolder()
{
    std::string home = HomeFolder();
    if (home.empty()) return home;
    std::string config = AbsoluteVariable("XDG_CONFIG_HOME");
    if (config.empty()) config = home + ".config/";
    std::string desktop = ReadUserDir(config + "user-dirs.dirs", "XDG_DESKTOP_DIR", home);
    // With no usable entry in user-dirs.dirs, the folder defaults to home + "Desktop/".
    return desktop.empty() ? home + "Desktop/" : desktop;
}

}  // namespace Platform
