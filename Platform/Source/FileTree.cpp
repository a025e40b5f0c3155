#include "Platform/FileTree.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

void Note(int& first, int error)
{
    if (first == 0)
        first = error;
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
        if (name != "." && name != "..")
            level.Names.push_back(std::move(name));
    }
    if (errno != 0)
        Note(first, errno);
    return true;
}

// Empties the folder open at fd (which this call owns) and returns the first error. The
// walk keeps its own stack: worker threads have small stacks and trees may be deep.
int EmptyFolder(int fd)
{
    int first = 0;
    std::vector<Level> levels(1);
    if (!OpenLevel(fd, levels.back(), first))
        return first;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.Next == level.Names.size()) {
            levels.pop_back();
            if (!levels.empty()) {
                Level& parent = levels.back();
                const std::string& name = parent.Names[parent.Next - 1];
                if (unlinkat(dirfd(parent.Dir.get()), name.c_str(), AT_REMOVEDIR) != 0)
                    Note(first, errno);
            }
            continue;
        }
        const std::string& name = level.Names[level.Next++];
        int parentFd = dirfd(level.Dir.get());
        // O_NOFOLLOW makes a link fail with ELOOP (or ENOTDIR) instead of opening its target.
        int child = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            Level next;
            if (OpenLevel(child, next, first))
                levels.push_back(std::move(next));
        } else if (errno == ENOTDIR || errno == ELOOP) {
            if (unlinkat(parentFd, name.c_str(), 0) != 0)
                Note(first, errno);
        } else {
            Note(first, errno);
        }
    }
    return first;
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

int RemoveTree(const std::string& given)
{
    std::string path = WithoutTrailingSlashes(given);
    if (path.empty() || path == "/")
        return EINVAL;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP)
            return errno;
        return unlink(path.c_str()) == 0 ? 0 : errno;
    }
    int error = EmptyFolder(fd);
    if (error != 0)
        return error;
    return rmdir(path.c_str()) == 0 ? 0 : errno;
}

int CreateFolders(const std::string& given)
{
    std::string path = WithoutTrailingSlashes(given);
    if (path.empty())
        return ENOENT;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
        if (pos == std::string::npos)
            break;
    }
    // EEXIST above also covers a file in the way: only a folder counts as success.
    if (stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace Platform
