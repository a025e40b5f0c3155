#include "Platform/Paths.h"

#include <sys/stat.h>

namespace Platform {

std::string WithForwardSlashes(const std::string& path)
{
    std::string converted = path;
    for (char& c : converted)
        if (c == '\\') c = '/';
    return converted;
}

bool FolderExists(const char* path)
{
    struct stat info;
    return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace Platform
