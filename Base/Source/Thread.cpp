/*
 * Wraps a POSIX thread: Start launches ThreadProc with a fixed stack size, ThreadProc runs the
 * stored function and then raises Finished, and Join or the destructor waits for it. Start reports
 * failure only through an empty Handle and errno.
 */
#include "Base/Thread.h"

#include <cerrno>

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
    // A null function falls back to WorkerLoop, so a bare Start runs a task pool worker.
    Function = function ? function : WorkerLoop;
    ThreadId = 0;
    // Cleared first, so any failure below leaves Handle empty with the pthread error in errno.
    Handle.reset();

    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) {
        errno = error;
        return;
    }
    pthread_t handle;
    error = pthread_attr_setstacksize(&attributes, ThreadStackSize);
    if (error == 0) error = pthread_create(&handle, &attributes, &Thread::ThreadProc, this);
    pthread_attr_destroy(&attributes);
    if (error == 0)
        Handle = handle;
    else
        errno = error;
}

void* Thread::ThreadProc(void* record)
{
    Thread* thread = static_cast<Thread*>(record);
    thread->ThreadId = static_cast<uint32_t>(gettid());
    thread->Function(thread);
    // Set only after the function returns, so a caller that sees Finished can join at once.
    thread->Finished = true;
    return nullptr;
}

void Thread::Join()
{
    // Clearing Running first asks a looping function such as WorkerLoop to stop before the join
    // waits.
    Running = false;
    if (!Handle) return;
    pthread_join(*Handle, nullptr);
    Handle.reset();
}

void SleepMilliseconds(uint32_t ms)
{
    Platform::SleepMilliseconds(ms);
}
