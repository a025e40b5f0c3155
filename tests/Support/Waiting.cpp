/*
 * Polling helpers for tests: a task-pool drain built on a marker task, and two process checks that
 * read /proc.
 */
#include "Support/Waiting.h"

#include <atomic>
#include <string>

#include "Base/TaskPool.h"
#include "Support/Peers.h"

namespace TestWait {

bool DrainTaskPool(int timeoutMs)
{
    struct Marker : Korvan::Task {
        std::atomic<bool> Done {false};
        void Run() override { Done = true; }
        void OnFinished() override { }
    };
    auto* marker = new Marker;
    // When AddTask fails the wait is skipped and false is returned, but finished tasks are still
    // pumped.
    bool ran = AddTask(marker, nullptr, nullptr) && Until([marker] { return marker->Done.load(); }, timeoutMs);
    ProcessFinishedTasks();
    marker->Release();
    return ran;
}

bool ProcessRuns(int pid)
{
    std::string stat = TestPeers::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' ends the command name, which may itself hold ')'. The state letter follows one
    // space, so "1 (a) b) S ..." gives 'S'. A process that is gone reads empty and counts as
    // ended.
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

bool ForExec(int pid, const std::string& name, int timeoutMs)
{
    // The kernel's name of a process: at most 15 bytes.
    constexpr size_t commLength = 15;
    // /proc/<pid>/comm ends with a newline, so "fileservice_server.py" is wanted as
    // "fileservice_ser\n".
    std::string wanted = name.substr(0, commLength) + "\n";
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    return Until([&] { return TestPeers::ReadFile(path) == wanted; }, timeoutMs);
}

}  // namespace TestWait
