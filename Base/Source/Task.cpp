#include "Task.h"

#include "Log.h"

namespace Korvan
{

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

void Task::Release()
{
    if (RefCount.fetch_sub(1) - 1 < 1)
        delete this;
}

}
