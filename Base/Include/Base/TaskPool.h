#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Base/Container/Array.h"
#include "Base/Container/Queue.h"
#include "Base/Event.h"
#include "Base/Mutex.h"
#include "Base/Task.h"
#include "Base/Thread.h"

// The process-wide pool that runs tasks on worker threads and hands them back to the UI thread.

// The most tasks that wait for a worker, and that wait for the UI thread after their run.
inline constexpr uint32_t PendingTaskLimit = 1024;
inline constexpr uint32_t FinishedTaskLimit = 2048;
// Pending tasks per worker before the pool starts another one (up to MaxWorkers).
inline constexpr int32_t DefaultTasksPerWorker = 10;

extern std::atomic<bool> TasksInitialized;
extern Queue<Korvan::Task*> PendingTasks;   // guarded by QueueSync
extern Queue<Korvan::Task*> FinishedTasks;  // guarded by FinishedQueueSync
extern Array<Thread*> WorkerThreads;        // changed under WorkerThreadsSync, UI thread only
extern Mutex* QueueSync;
extern Mutex* FinishedQueueSync;
extern Mutex* WorkerThreadsSync;
extern Event* WorkEvent;
extern std::atomic<int32_t> MinWorkers;
extern std::atomic<int32_t> MaxWorkers;
extern std::atomic<int32_t> TasksPerWorker;

// False when the pool's worker could not be started (the system's limit of processes or
// threads reached): the pool then runs none of the tasks it takes. UI thread only.
bool InitTasks();
// Queues the task and takes the pool's reference to it. False when refused: the pool keeps no
// reference and the completion never runs. UI thread only.
bool AddTask(Korvan::Task* task, Korvan::TaskCompletion completion, void* user);
// Runs OnFinished and the completion of every finished task. UI thread only.
void ProcessFinishedTasks();
// Stops every worker and drops every task the pool still holds. UI thread only.
void ShutdownTasks();

// Worker only.
void WorkerLoop(Thread* thread);
bool MayRetireWorker(Thread* thread);

// Waits without limit on WorkEvent; true when it was signalled. Worker only.
bool WaitForWork();
// Releases one waiting worker, or the next one that starts to wait. Any thread.
void SignalWork();
