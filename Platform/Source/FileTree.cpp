#include "Platform/FileTree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Folders.h"

namespace Platform {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

void Note(int& first, int error)
{
    if (first == 0) first = error;
}

// One folder being emptied: its open handle and the names read from it. Names are read
// before anything is removed, since removing while reading a folder may skip entries.
struct Level {
    std::unique_ptr<DIR, DirCloser> Dir;
    std::vector<std::string> Names;
    size_t Next = 0;
};

bool OpenLevel(int fd, Level& level, int& first)
{
    level.Dir.reset(fdopendir(fd));
    if (!level.Dir) {
        Note(first, errno);
        close(fd);
        return false;
    }
    errno = 0;
    while (dirent* e = readdir(level.Dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") level.Names.push_back(std::move(name));
    }
    if (errno != 0) Note(first, errno);
    return true;
}

// Empties the folder open at fd (which this call owns) and returns the first error. The
// walk keeps its own stack: worker threads have small stacks and trees may be deep.
int EmptyFolder(int fd)
{
    int first = 0;
    std::vector<Level> levels(1);
    if (!OpenLevel(fd, levels.back(), first)) return first;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.Next == level.Names.size()) {
            levels.pop_back();
            if (!levels.empty()) {
                Level& parent = levels.back();
                const std::string& name = parent.Names[parent.Next - 1];
                if (unlinkat(dirfd(parent.Dir.get()), name.c_str(), AT_REMOVEDIR) != 0) Note(first, errno);
            }
            continue;
        }
        const std::string& name = level.Names[level.Next++];
        int parentFd = dirfd(level.Dir.get());
        // O_NOFOLLOW makes a link fail with ELOOP (or ENOTDIR) instead of opening its target.
        int child = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            Level next;
            if (OpenLevel(child, next, first)) levels.push_back(std::move(next));
        } else if (errno == ENOTDIR || errno == ELOOP) {
            if (unlinkat(parentFd, name.c_str(), 0) != 0) Note(first, errno);
        } else {
            Note(first, errno);
        }
    }
    return first;
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The path with every link, "." and ".." resolved; empty (errno set) when a part of it
// is missing.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::string();
    return resolved;
}

// Where path really is, its last part left as it stands unless it is "." or "..": a
// link there is removed itself, never its target. Empty (errno set) when the folder
// that holds it is missing.
std::string ResolvedPath(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path == "/" || last == "." || last == "..") return RealPath(path);
    std::string parent = slash == std::string::npos ? "." : WithoutTrailingSlashes(path.substr(0, slash + 1));
    std::string folder = RealPath(parent);
    if (folder.empty()) return folder;
    return folder == "/" ? "/" + last : folder + "/" + last;
}

void AddFolder(std::vector<std::string>& folders, const std::string& path)
{
    if (path.empty() || path[0] != '/') return;
    std::string real = RealPath(path);
    folders.push_back(real.empty() ? WithoutTrailingSlashes(path) : real);
}

void AddVariable(std::vector<std::string>& folders, const char* name, const std::string& fallback)
{
    const char* value = getenv(name);
    AddFolder(folders, value && value[0] == '/' ? std::string(value) : fallback);
}

void AddList(std::vector<std::string>& folders, const char* name, const std::string& fallback)
{
    const char* value = getenv(name);
    std::string list = value && *value ? value : fallback;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        AddFolder(folders, list.substr(start, end - start));
        start = end + 1;
    }
}

// The user's home and the XDG base folders: removing one of them, or a folder that
// holds one, would take the user's data or the system's with it.
std::vector<std::string> ProtectedFolders()
{
    std::vector<std::string> folders;
    std::string home = HomeFolder();
    AddFolder(folders, home);
    if (!home.empty()) {
        AddVariable(folders, "XDG_DATA_HOME", home + ".local/share");
        AddVariable(folders, "XDG_CONFIG_HOME", home + ".config");
        AddVariable(folders, "XDG_CACHE_HOME", home + ".cache");
        AddVariable(folders, "XDG_STATE_HOME", home + ".local/state");
    }
    AddVariable(folders, "XDG_RUNTIME_DIR", std::string());
    AddList(folders, "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    AddList(folders, "XDG_CONFIG_DIRS", "/etc/xdg");
    return folders;
}

bool IsProtected(const std::string& path)
{
    if (path == "/") return true;
    for (const std::string& folder : ProtectedFolders()) {
        if (folder == path || folder.compare(0, path.size() + 1, path + "/") == 0) return true;
    }
    return false;
}

}  // namespace

int RemoveTree(const std::string& given)
{
    std::string trimmed = WithoutTrailingSlashes(given);
    if (trimmed.empty()) return EINVAL;
    std::string path = ResolvedPath(trimmed);
    if (path.empty()) return errno;
    if (IsProtected(path)) return EINVAL;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        return unlink(path.c_str()) == 0 ? 0 : errno;
    }
    int error = EmptyFolder(fd);
    if (error != 0) return error;
    return rmdir(path.c_str()) == 0 ? 0 : errno;
}

int CreateFolders(const std::string& given)
{
    std::string path = WithoutTrailingSlashes(given);
    if (path.empty()) return ENOENT;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
        if (pos == std::string::npos) break;
    }
    // EEXIST above also covers a file in the way: only a folder counts as success.
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace Platform
