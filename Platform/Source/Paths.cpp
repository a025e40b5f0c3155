#include "Platform/Paths.h"

#include <cerrno>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

std::string WithForwardSlashes(const std::string& path)
{
    std::string converted = path;
    for (char& c : converted)
        if (c == '\\') c = '/';
    return converted;
}

namespace {

// Links followed before the walk gives up, as many as the kernel follows in one path.
constexpr int MaxLinkHops = 40;

}  // namespace

bool FollowLinks(const std::string& path, std::string& target)
{
    target = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        char link[PATH_MAX];
        ssize_t n = readlink(target.c_str(), link, sizeof link);
        // Not a link, or nothing there yet: this is the file. Any other trouble shows when
        // the file is used.
        if (n <= 0) return true;
        if (static_cast<size_t>(n) == sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(link, static_cast<size_t>(n));
        size_t slash = target.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next = target.substr(0, slash + 1) + next;
        target = std::move(next);
    }
    errno = ELOOP;
    return false;
}

bool FolderExists(const char* path)
{
    struct stat info;
    return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace Platform
