#include "Base/Task.h"

#include "Base/Log.h"
#include "Base/Thread.h"
#include "Base/Timer.h"

namespace Korvan {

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
    int64_t noted = GetSeconds();
    while (State < StateRan) {
        SleepMilliseconds(1);
        int64_t now = GetSeconds();
        if (now > noted) {
            Log("Waiting\n");
            noted = now;
        }
    }
}

void Task::Release()
{
    if (RefCount.fetch_sub(1) - 1 < 1) delete this;
}

}  // namespace Korvan
