#include "Platform/Paths.h"

#include <sys/stat.h>

namespace Platform {

void ToForwardSlashes(char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\\') text[i] = '/';
}

void ToForwardSlashes(std::string& text)
{
    ToForwardSlashes(text.data(), text.size());
}

std::string WithForwardSlashes(const char* path)
{
    std::string native = path ? path : "";
    ToForwardSlashes(native);
    return native;
}

bool FolderExists(const char* path)
{
    struct stat info;
    return stat(WithForwardSlashes(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace Platform
