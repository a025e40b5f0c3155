#include "Base/Thread.h"

#include <unistd.h>

#include "Base/Log.h"
#include "Base/TaskPool.h"
#include "Platform/Clock.h"

Thread::~Thread()
{
    if (Handle) Join();
}

void Thread::Start(ThreadFunction function)
{
    Running = true;
    Finished = false;
    Function = function ? function : WorkerLoop;
    ThreadId = 0;
    Handle.reset();

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_t handle;
    bool created = pthread_attr_setstacksize(&attributes, ThreadStackSize) == 0 &&
        pthread_create(&handle, &attributes, &Thread::ThreadProc, this) == 0;
    pthread_attr_destroy(&attributes);
    if (created) Handle = handle;
}

void* Thread::ThreadProc(void* record)
{
    Thread* thread = static_cast<Thread*>(record);
    thread->ThreadId = static_cast<uint32_t>(gettid());
    thread->Function(thread);
    thread->Finished = true;
    return nullptr;
}

void Thread::Join()
{
    Running = false;
    if (!Handle) return;
    pthread_join(*Handle, nullptr);
    Handle.reset();
}

void SleepMilliseconds(uint32_t ms)
{
    Platform::SleepMilliseconds(ms);
}
