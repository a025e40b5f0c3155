#include "Platform/ProcessTree.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "Platform/Process.h"

namespace Platform {
namespace {

// The longest environment of a process that is looked through for the tool marker.
constexpr std::streamsize EnvironmentReadLimit = 1 << 20;

// The parent id from /proc/<pid>/stat; the command name in parentheses may
// hold blanks and parentheses itself, so the fields start after the last ')'.
pid_t ParentProcessId(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return -1;
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int parent = -1;
    if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
    return static_cast<pid_t>(parent);
}

using ChildMap = std::multimap<pid_t, pid_t>;

ChildMap ChildrenOfAll()
{
    ChildMap children;
    for (pid_t id : ListProcessIds()) children.emplace(ParentProcessId(id), id);
    return children;
}

void CollectBelow(const ChildMap& children, pid_t pid, std::vector<pid_t>& found)
{
    std::vector<pid_t> pending {pid};
    while (!pending.empty()) {
        pid_t parent = pending.back();
        pending.pop_back();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
}

// Whether the environment the process started with holds entry whole.
bool EnvironmentHolds(pid_t pid, const std::string& entry)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return false;
    std::string text(static_cast<size_t>(EnvironmentReadLimit), '\0');
    in.read(text.data(), EnvironmentReadLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Whether the process's descriptor 3 is open on the file that lock names.
bool HoldsAsThird(pid_t pid, const struct stat& lock)
{
    struct stat held { };
    std::string link = "/proc/" + std::to_string(pid) + "/fd/3";
    return stat(link.c_str(), &held) == 0 && held.st_dev == lock.st_dev && held.st_ino == lock.st_ino;
}

}  // namespace

std::vector<pid_t> DescendantProcessIds(pid_t pid)
{
    std::vector<pid_t> found;
    CollectBelow(ChildrenOfAll(), pid, found);
    return found;
}

std::vector<pid_t> ToolProcessesOf(pid_t pid, const std::string& lockFile, pid_t except)
{
    ChildMap children = ChildrenOfAll();
    const std::string marker = std::string(ToolMarkerVariable) + "=" + std::to_string(pid);
    struct stat lock { };
    bool byLock = !lockFile.empty() && stat(lockFile.c_str(), &lock) == 0;
    std::vector<pid_t> tools;
    auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it) {
        pid_t child = it->second;
        if (child == except) continue;
        if (!EnvironmentHolds(child, marker) && !(byLock && HoldsAsThird(child, lock))) continue;
        tools.push_back(child);
        CollectBelow(children, child, tools);
    }
    return tools;
}

bool EndProcessTree(pid_t pid, int waitMs)
{
    // Hold the process before its children are looked up, so that a reused id
    // cannot be hit once it has ended.
    ProcessRef process(pid);
    if (!process.IsOpen()) return false;
    std::vector<std::unique_ptr<ProcessRef>> descendants;
    for (pid_t id : DescendantProcessIds(pid)) descendants.push_back(std::make_unique<ProcessRef>(id));
    if (!process.Signal(SIGKILL)) return false;
    for (auto& child : descendants) child->Signal(SIGKILL);
    if (!process.WaitForEnd(waitMs)) {
        errno = ETIMEDOUT;
        return false;
    }
    return true;
}

}  // namespace Platform
