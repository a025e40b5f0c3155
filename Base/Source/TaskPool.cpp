#include "Base/TaskPool.h"

#include <cerrno>

#include "Base/Log.h"

std::atomic<bool> TasksInitialized {false};
Queue<Korvan::Task*> PendingTasks(PendingTaskLimit);
Queue<Korvan::Task*> FinishedTasks(FinishedTaskLimit);
Array<Thread*> WorkerThreads;
Mutex* QueueSync = nullptr;
Mutex* FinishedQueueSync = nullptr;
Mutex* WorkerThreadsSync = nullptr;
Event* WorkEvent = nullptr;
std::atomic<int32_t> MinWorkers {1};
std::atomic<int32_t> MaxWorkers {1};
std::atomic<int32_t> TasksPerWorker {DefaultTasksPerWorker};

namespace {

// How long a worker sleeps between looks for room in a full finished queue.
constexpr std::chrono::milliseconds FinishedQueuePoll {10};
// How long the UI thread sleeps between looks whether every worker has stopped.
constexpr std::chrono::milliseconds WorkerStopPoll {1};

// Tasks a worker could not hand back before the pool stopped; released by ShutdownTasks.
// Guarded by FinishedQueueSync.
Array<Korvan::Task*> UndeliveredTasks;

bool QueueHasRoom(const Queue<Korvan::Task*>& queue)
{
    return queue.Count() < queue.Capacity || (queue.Dynamic && queue.Capacity < queue.MaxCapacity);
}

uint32_t PendingCount()
{
    MutexLock lock(QueueSync);
    return PendingTasks.Count();
}

int32_t WorkerCount()
{
    return static_cast<int32_t>(WorkerThreads.Count());
}

// Puts a task whose Run has returned into the finished queue. A full queue makes the worker
// wait for the UI thread to pump, so that no completion is lost; when the pool stops meanwhile,
// the task is kept for ShutdownTasks to release.
void HandBack(Thread* thread, Korvan::Task* task)
{
    {
        MutexLock lock(FinishedQueueSync);
        if (FinishedTasks.Enqueue(task)) return;
    }
    Log("WARNING: finished task queue is full, worker waits for the UI thread to take tasks\n");
    for (;;) {
        SleepMilliseconds(FinishedQueuePoll);
        MutexLock lock(FinishedQueueSync);
        if (!thread->Running) {
            Log("ERROR: task pool stops while the finished task queue is full, task dropped without completion\n");
            UndeliveredTasks.Add(task);
            return;
        }
        if (QueueHasRoom(FinishedTasks) && FinishedTasks.Enqueue(task)) return;
    }
}

// A worker that cannot be started is not listed: an unstarted record would never finish, and
// the next AddTask tries again because the pool is short of workers.
bool StartWorker()
{
    Thread* thread = new Thread();
    thread->CurrentTask = nullptr;
    MutexLock lock(WorkerThreadsSync);
    if (!WorkerThreads.Add(thread)) {
        delete thread;
        return false;
    }
    // Started under the lock, so that the new worker finds itself in the list.
    thread->Start(WorkerLoop);
    if (!thread->Handle) {
        int error = errno;
        WorkerThreads.RemoveLast();
        delete thread;
        Log("ERROR: Failed to start a task worker thread (%s)\n", SystemErrorText(error).c_str());
        errno = error;
        return false;
    }
    return true;
}

}  // namespace

bool WaitForWork()
{
    return WorkEvent->Wait();
}

void SignalWork()
{
    if (WorkEvent) WorkEvent->Set();
}

bool InitTasks()
{
    if (TasksInitialized) return WorkerCount() > 0;
    QueueSync = new Mutex();
    FinishedQueueSync = new Mutex();
    WorkerThreadsSync = new Mutex();
    WorkEvent = new Event();
    MinWorkers = 1;
    MaxWorkers = 1;
    TasksPerWorker = DefaultTasksPerWorker;
    bool started = StartWorker();
    TasksInitialized = true;
    return started;
}

bool AddTask(Korvan::Task* task, Korvan::TaskCompletion completion, void* user)
{
    if (!TasksInitialized || !task) return false;

    task->AddRef();
    task->Completion = completion;
    task->User = user;

    bool queued = false;
    {
        MutexLock lock(QueueSync);
        if (QueueHasRoom(PendingTasks)) queued = PendingTasks.Enqueue(task);
    }
    SignalWork();

    if (!queued) {
        // The pool keeps nothing of a refused task: its reference and completion are undone.
        task->ClearCompletion();
        task->Release();
    }

    int32_t pending = static_cast<int32_t>(PendingCount());
    int32_t workers = WorkerCount();
    if (pending > workers * TasksPerWorker && workers < MaxWorkers && StartWorker()) {
        Log("Spawned an additional task worker thread: %d, %d\n", pending, WorkerCount());
    }
    return queued;
}

bool MayRetireWorker(Thread* thread)
{
    int32_t workers;
    bool last;
    {
        // The list may be reallocated by a spawn on the UI thread, so it is read under its lock.
        MutexLock lock(WorkerThreadsSync);
        workers = WorkerCount();
        last = workers > 0 && WorkerThreads[static_cast<uint32_t>(workers - 1)] == thread;
    }
    if (workers <= MinWorkers || workers <= 0 || !last) return false;
    int32_t pending = static_cast<int32_t>(PendingCount());
    return pending <= (TasksPerWorker / 2) * (workers - 1);
}

void WorkerLoop(Thread* thread)
{
    ASSERT(QueueSync);
    if (!QueueSync) return;

    while (thread->Running) {
        Korvan::Task* task = nullptr;
        {
            MutexLock lock(QueueSync);
            if (PendingTasks.Count() > 0) task = PendingTasks.Dequeue();
        }
        if (task) {
            thread->CurrentTask = task;
            task->State = Korvan::Task::StateRunning;
            task->Run();
            task->State = Korvan::Task::StateRan;
            thread->CurrentTask = nullptr;
            HandBack(thread, task);
            if (MayRetireWorker(thread)) break;
        } else {
            if (MayRetireWorker(thread)) break;
            WaitForWork();
        }
    }
}

void ProcessFinishedTasks()
{
    if (!TasksInitialized) return;

    for (;;) {
        Korvan::Task* task = nullptr;
        {
            MutexLock lock(FinishedQueueSync);
            if (FinishedTasks.Count() > 0) task = FinishedTasks.Dequeue();
        }
        if (!task) break;
        task->OnFinished();
        task->State = Korvan::Task::StateCompleted;
        if (task->Completion) task->Completion(task, task->User);
        task->ClearCompletion();
        task->Release();
    }

    int32_t workers = WorkerCount();
    if (workers > 0) {
        Thread* last = WorkerThreads[static_cast<uint32_t>(workers - 1)];
        if (last->Finished) {
            {
                MutexLock lock(WorkerThreadsSync);
                WorkerThreads.RemoveLast();
            }
            Log("Terminated additional task worker thread: %d\n", WorkerCount());
            // Its function has returned, so the join is immediate; it frees the thread.
            delete last;
        }
    }
}

void ShutdownTasks()
{
    if (!TasksInitialized) return;

    uint32_t workers = WorkerThreads.Count();
    for (;;) {
        bool allFinished = true;
        for (uint32_t i = 0; i < workers; ++i) {
            Thread* thread = WorkerThreads[i];
            if (Korvan::Task* task = thread->CurrentTask) task->Cancel(false);
            thread->Running = false;
            SignalWork();
            if (!thread->Finished) allFinished = false;
        }
        if (allFinished) break;
        // Cancel is asked again each turn, but the waiting thread must not burn a core.
        SleepMilliseconds(WorkerStopPoll);
    }

    {
        MutexLock lock(WorkerThreadsSync);
        for (uint32_t i = 0; i < workers; ++i) {
            WorkerThreads[i]->Join();
            delete WorkerThreads[i];
            WorkerThreads[i] = nullptr;
        }
        WorkerThreads.Clear();
    }

    // No worker is left, so these queues are ours alone. Their tasks never ran, or never reach
    // the UI thread: their completions do not run.
    while (PendingTasks.Count() > 0) PendingTasks.Dequeue()->Release();
    while (FinishedTasks.Count() > 0) FinishedTasks.Dequeue()->Release();
    for (uint32_t i = 0; i < UndeliveredTasks.Count(); ++i) UndeliveredTasks[i]->Release();
    UndeliveredTasks.Clear();

    delete WorkEvent;
    WorkEvent = nullptr;
    delete QueueSync;
    QueueSync = nullptr;
    delete FinishedQueueSync;
    FinishedQueueSync = nullptr;
    delete WorkerThreadsSync;
    WorkerThreadsSync = nullptr;
    TasksInitialized = false;
}
