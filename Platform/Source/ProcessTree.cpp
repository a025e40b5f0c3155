#include "Platform/ProcessTree.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace Platform {
namespace {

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

}  // namespace

std::vector<pid_t> DescendantProcessIds(pid_t pid)
{
    std::multimap<pid_t, pid_t> children;
    for (pid_t id : ListProcessIds()) children.emplace(ParentProcessId(id), id);
    std::vector<pid_t> found;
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
    return found;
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
