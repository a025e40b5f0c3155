/*
 * Holds the base task's lifetime rules: a reference count whose last Release deletes the task, a
 * completion callback with its user pointer that can be cleared, and a wait until the run has
 * ended.
 */
#include "Base/Task.h"

#include "Base/Log.h"
#include "Base/Thread.h"
#include "Base/Timer.h"

namespace Korvan {

namespace {
// How long WaitForRunEnd sleeps between looks at the task's state.
constexpr std::chrono::milliseconds RunEndPoll {1};
}  // namespace

Task::~Task()
{
    ASSERT(RefCount <= 0);
}

bool Task::Cancel(bool)
{
    return false;
}

void Task::ClearCompletion()
{
    Completion = nullptr;
    User = nullptr;
}

void Task::WaitForRunEnd()
{
    // Polls every RunEndPoll and logs "Waiting" at most once per elapsed second.
    int64_t noted = GetSeconds();
    while (State < StateRan) {
        SleepMilliseconds(RunEndPoll);
        int64_t now = GetSeconds();
        if (now > noted) {
            Log("Waiting\n");
            noted = now;
        }
    }
}

void Task::Release()
{
    // fetch_sub returns the old count, so the call that takes it to zero or below deletes the
    // task: 1 becomes 0 and deletes.
    if (RefCount.fetch_sub(1) - 1 < 1) delete this;
}

}  // namespace Korvan
