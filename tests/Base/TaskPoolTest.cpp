/*
 * Exercises the global task pool from outside. AddTask queues a Korvan::Task with a completion
 * callback and takes a reference, and a worker calls Run. The finished task then waits until the
 * test thread calls ProcessFinishedTasks, which calls OnFinished, then the completion, then drops
 * the pool's reference. ShutdownTasks cancels the running task and releases queued and finished
 * tasks without completions. Probe tasks record thread ids, states and events, and a global
 * counter counts deletions. Each fixture test gets a fresh pool whose log file, in a temporary
 * folder, is searched for pool messages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "Base/Log.h"
#include "Base/TaskPool.h"
#include "Support/Waiting.h"

namespace {

// Counts destructor calls of ProbeTask and StubbornTask. SetUp resets it, and tests compare it
// with how many tasks should be freed by then.
std::atomic<int> Deleted {0};

// Records what happens to it; Run may be held at a gate until the test opens it.
class ProbeTask : public Korvan::Task {
public:
    explicit ProbeTask(int index = 0, std::atomic<bool>* gate = nullptr) : Index(index), Gate(gate) { }
    ~ProbeTask() override { ++Deleted; }

    void Run() override
    {
        // The id is stored before waiting at the gate, so it is visible while the task is still
        // held.
        RunThread = gettid();
        if (Gate)
            while (!*Gate) SleepMilliseconds(1);
        if (RunOrder) RunOrder->push_back(Index);
    }

    void OnFinished() override
    {
        FinishedThread = gettid();
        StateInOnFinished = State;
        Events.push_back("OnFinished");
    }

    bool Cancel(bool wait) override
    {
        ++Cancels;
        // Opening the gate lets a Run held there return.
        if (Gate) *Gate = true;
        return !wait;
    }

    int Index;
    std::atomic<bool>* Gate;
    std::vector<int>* RunOrder = nullptr;  // written by the one worker only
    // Atomic because the worker writes it while the test thread reads it. FinishedThread,
    // StateInOnFinished and Events are written on the pumping thread.
    std::atomic<pid_t> RunThread {0};
    pid_t FinishedThread = 0;
    int StateInOnFinished = -1;
    std::atomic<int> Cancels {0};
    // Gets "OnFinished" and "Completion" in call order, and stays empty for tasks dropped at
    // shutdown.
    std::vector<std::string> Events;
};

struct CompletionLog {
    std::vector<int> Order;
    std::vector<pid_t> Threads;
};

// Completion callback whose user data is a CompletionLog. It records the task's index and the
// calling thread, so tests can check order and that completions run on the pumping thread.
void RecordCompletion(Korvan::Task* task, void* user)
{
    auto* probe = static_cast<ProbeTask*>(task);
    auto* log = static_cast<CompletionLog*>(user);
    probe->Events.push_back("Completion");
    log->Order.push_back(probe->Index);
    log->Threads.push_back(gettid());
}

template <class Predicate>
bool PumpUntil(Predicate predicate)
{
    // Completions only run when ProcessFinishedTasks is called, so this waiter pumps on each poll.
    // WaitFor does not, for checks that must see tasks before they complete.
    return TestWait::Until([&] {
        ProcessFinishedTasks();
        return predicate();
    });
}

// Queues a task, waiting while the pending queue is full, and gives up the creator's reference.
void AddWhenRoom(ProbeTask* task, CompletionLog* completions)
{
    while (!AddTask(task, RecordCompletion, completions)) SleepMilliseconds(1);
    task->Release();
}

uint32_t LockedCount(Queue<Korvan::Task*>& queue, Mutex* sync)
{
    // Workers change the queue concurrently, so its count is read under the pool's mutex.
    MutexLock lock(sync);
    return queue.Count();
}

template <class Predicate>
bool WaitFor(Predicate predicate)
{
    return TestWait::Until(predicate);
}

class TaskPoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/TaskPoolTestXXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Folder = folder;
        LogPath = Folder + "/pool.log";
        // The log opens before InitTasks so the pool's messages about workers and full queues
        // reach the file LogText reads.
        OpenLog(LogPath.c_str());
        Deleted = 0;
        InitTasks();
    }

    void TearDown() override
    {
        // Runs even when the test already shut the pool down, and before CloseLog so shutdown
        // messages are still written.
        ShutdownTasks();
        CloseLog();
        std::remove(LogPath.c_str());
        rmdir(Folder.c_str());
    }

    std::string LogText() const
    {
        std::ifstream file(LogPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string Folder;
    std::string LogPath;
};

}  // namespace

TEST(TaskPoolLifecycleTest, AddTaskOutsideTheRunningPoolTakesNoReference)
{
    ProbeTask task;
    // No pool is running, so AddTask refuses and neither takes a reference nor stores the
    // completion.
    EXPECT_FALSE(AddTask(&task, RecordCompletion, nullptr));
    EXPECT_EQ(task.RefCount, 1);
    EXPECT_EQ(task.Completion, nullptr);

    InitTasks();
    InitTasks();
    EXPECT_EQ(WorkerThreads.Count(), 1u) << "a second InitTasks starts nothing";
    ShutdownTasks();
    EXPECT_EQ(WorkerThreads.Count(), 0u);
    // After shutdown the queue mutex is gone and AddTask refuses again.
    EXPECT_EQ(QueueSync, nullptr);
    EXPECT_FALSE(AddTask(&task, RecordCompletion, nullptr));
    EXPECT_EQ(task.RefCount, 1);
    task.RefCount = 0;
}

TEST_F(TaskPoolTest, RunsInQueueOrderOnOneWorkerAndCompletesOnlyOnThePumpingThread)
{
    std::atomic<bool> gate {false};
    std::vector<int> runOrder;
    CompletionLog completions;
    std::vector<ProbeTask*> tasks;
    for (int i = 0; i < 20; ++i) {
        auto* task = new ProbeTask(i, i == 0 ? &gate : nullptr);
        task->RunOrder = &runOrder;
        tasks.push_back(task);
        ASSERT_TRUE(AddTask(task, RecordCompletion, &completions));
        // Two references: the creator's and the one a successful AddTask takes.
        EXPECT_EQ(task->RefCount, 2);
    }
    ASSERT_TRUE(WaitFor([&] { return tasks[0]->State == Korvan::Task::StateRunning; }));
    // Task 0 is held on the only worker, so task 1 must still be queued.
    EXPECT_EQ(tasks[1]->State, Korvan::Task::StateQueued) << "one worker: the next task waits for the first";
    gate = true;

    // Run has returned everywhere, but nothing completes until this thread pumps.
    ASSERT_TRUE(WaitFor([&] { return tasks[19]->State == Korvan::Task::StateRan; }));
    // A pause before checking that no completion ran on its own.
    SleepMilliseconds(20);
    EXPECT_TRUE(completions.Order.empty());
    for (auto* task : tasks) EXPECT_EQ(task->State, Korvan::Task::StateRan);

    // One call delivers all twenty finished tasks, in queue order, on this thread.
    ProcessFinishedTasks();
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(runOrder, expected);
    EXPECT_EQ(completions.Order, expected);
    pid_t self = gettid();
    pid_t worker = tasks[0]->RunThread;
    EXPECT_NE(worker, self);
    for (auto* task : tasks) {
        EXPECT_EQ(task->RunThread, worker);
        EXPECT_EQ(task->FinishedThread, self);
        EXPECT_EQ(task->State, Korvan::Task::StateCompleted);
        EXPECT_EQ(task->RefCount, 1) << "the pool's reference is dropped after the completion";
        EXPECT_EQ(task->Completion, nullptr);
        task->Release();
    }
    EXPECT_EQ(Deleted, 20);
    EXPECT_EQ(LogText().find("Spawned"), std::string::npos) << "one worker is all this pool runs";
}

namespace {

struct Lifecycle {
    std::vector<std::string> Events;
    int StateSeen = -1;
    int RefCountSeen = -1;
    Korvan::Task* TaskSeen = nullptr;
};

class LifecycleTask : public Korvan::Task {
public:
    explicit LifecycleTask(Lifecycle* lifecycle) : Record(lifecycle) { }
    ~LifecycleTask() override { Record->Events.push_back("deleted"); }
    void Run() override { }
    void OnFinished() override { Record->Events.push_back("OnFinished:" + std::to_string(State.load())); }
    Lifecycle* Record;
};

void LifecycleCompletion(Korvan::Task* task, void* user)
{
    auto* lifecycle = static_cast<Lifecycle*>(user);
    lifecycle->Events.push_back("Completion");
    lifecycle->StateSeen = task->State;
    lifecycle->RefCountSeen = task->RefCount;
    lifecycle->TaskSeen = task;
}

}  // namespace

TEST_F(TaskPoolTest, CompletesInOrderAndDeletesAfterTheCompletionWhenTheCreatorLetGo)
{
    Lifecycle lifecycle;
    auto* task = new LifecycleTask(&lifecycle);
    ASSERT_TRUE(AddTask(task, LifecycleCompletion, &lifecycle));
    task->Release();

    ASSERT_TRUE(PumpUntil([&] { return !lifecycle.Events.empty(); }));
    // The creator released at 496, so the pool's reference is the last one. The task is therefore
    // deleted right after the completion returns.
    std::vector<std::string> expected = {"OnFinished:2", "Completion", "deleted"};
    EXPECT_EQ(lifecycle.Events, expected);
    EXPECT_EQ(lifecycle.StateSeen, Korvan::Task::StateCompleted);
    // During the completion the pool still holds its reference and the state already reads
    // completed.
    EXPECT_EQ(lifecycle.RefCountSeen, 1);
    EXPECT_EQ(lifecycle.TaskSeen, task);
}

namespace {

struct Chain {
    int Remaining = 0;
    int Completed = 0;
    Korvan::Task* Last = nullptr;
};

void QueueNext(Korvan::Task*, void* user)
{
    auto* chain = static_cast<Chain*>(user);
    ++chain->Completed;
    // With Remaining 3, the first three completions queue a new task and the fourth does not,
    // giving four completions.
    if (chain->Remaining-- > 0) {
        auto* next = new ProbeTask();
        // The pool holds no lock here, so queuing from a completion must not deadlock.
        EXPECT_TRUE(AddTask(next, QueueNext, chain));
        next->Release();
    }
}

// Run function for GenericTask<Chain>: it writes Result and remembers the task in its owner.
void SetResult(Korvan::GenericTask<Chain>* task, Chain* owner)
{
    task->Result = 42;
    owner->Last = task;
}

void CountCompletion(Korvan::Task*, void* user)
{
    ++static_cast<Chain*>(user)->Completed;
}

}  // namespace

TEST_F(TaskPoolTest, CompletionQueuesTheNextTask)
{
    Chain chain;
    chain.Remaining = 3;
    auto* first = new ProbeTask();
    ASSERT_TRUE(AddTask(first, QueueNext, &chain));
    first->Release();
    ASSERT_TRUE(PumpUntil([&] { return chain.Completed == 4; }));
    // Deletion follows the completion, so the count is waited on separately.
    EXPECT_TRUE(PumpUntil([] { return Deleted == 4; }));
}

TEST_F(TaskPoolTest, GenericTaskWithoutFinishFunctionStillCompletes)
{
    Chain owner;
    // The second argument is null, and the creator keeps its reference so Result can be read after
    // completion.
    auto* task = new Korvan::GenericTask<Chain>(SetResult, nullptr, &owner);
    ASSERT_TRUE(AddTask(task, CountCompletion, &owner));
    ASSERT_TRUE(PumpUntil([&] { return owner.Completed == 1; }));
    EXPECT_EQ(owner.Last, task);
    EXPECT_EQ(task->Result, 42);
    EXPECT_EQ(task->State, Korvan::Task::StateCompleted);
    task->Release();
}

TEST_F(TaskPoolTest, ClearedCompletionIsNotCalled)
{
    CompletionLog completions;
    auto* task = new ProbeTask();
    ASSERT_TRUE(AddTask(task, RecordCompletion, &completions));
    // Cleared after queuing, the completion is skipped, yet the pool still releases the task.
    task->ClearCompletion();
    task->Release();
    ASSERT_TRUE(PumpUntil([] { return Deleted == 1; }));
    EXPECT_TRUE(completions.Order.empty());
}

TEST_F(TaskPoolTest, RefusedTaskKeepsNoReferenceAndCanBeFreed)
{
    std::atomic<bool> gate {false};
    auto* blocker = new ProbeTask(0, &gate);
    ASSERT_TRUE(AddTask(blocker, nullptr, nullptr));
    ASSERT_TRUE(WaitFor([&] { return blocker->State == Korvan::Task::StateRunning; }));

    std::vector<ProbeTask*> queued;
    // The blocker has already left the pending queue, so these 1024 tasks fill it exactly.
    for (int i = 0; i < 1024; ++i) {
        auto* task = new ProbeTask(i + 1);
        ASSERT_TRUE(AddTask(task, nullptr, nullptr)) << i;
        task->Release();
    }
    EXPECT_EQ(LockedCount(PendingTasks, QueueSync), 1024u);

    CompletionLog completions;
    auto* refused = new ProbeTask(9999);
    // The extra task is left as given, with one reference and no completion or user data stored.
    EXPECT_FALSE(AddTask(refused, RecordCompletion, &completions));
    EXPECT_EQ(refused->RefCount, 1);
    EXPECT_EQ(refused->Completion, nullptr);
    EXPECT_EQ(refused->User, nullptr);
    refused->Release();
    EXPECT_EQ(Deleted, 1) << "the creator's release frees a refused task";

    gate = true;
    blocker->Release();
    // 1026 is the blocker, the 1024 queued tasks and the refused one. The queued tasks had no
    // completion, so none is recorded.
    ASSERT_TRUE(PumpUntil([] { return Deleted == 1026; }));
    EXPECT_TRUE(completions.Order.empty());
}

namespace {

// A Run that ignores the first cancels, as a long step that only checks now and then.
class StubbornTask : public Korvan::Task {
public:
    ~StubbornTask() override { ++Deleted; }
    void Run() override
    {
        Started = true;
        while (Cancels < 3) SleepMilliseconds(1);
        // Keep the shutdown waiting a while after the cancels, to see how it waits.
        SleepMilliseconds(300);
    }
    void OnFinished() override { FinishedCalled = true; }
    // Returning false each time leaves Run going, and the shutdown keeps asking until Run returns.
    bool Cancel(bool wait) override
    {
        EXPECT_FALSE(wait);
        ++Cancels;
        return false;
    }
    std::atomic<bool> Started {false};
    std::atomic<int> Cancels {0};
    bool FinishedCalled = false;
};

// Only the calling thread's CPU time counts, not the workers'.
double ThreadCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

TEST_F(TaskPoolTest, ShutdownCancelsTheRunningTaskAndDropsQueuedOnesWithoutCompletion)
{
    auto* running = new StubbornTask();
    CompletionLog completions;
    ASSERT_TRUE(AddTask(running, RecordCompletion, &completions));
    ASSERT_TRUE(WaitFor([&] { return running->Started.load(); }));
    std::vector<ProbeTask*> queued;
    for (int i = 0; i < 5; ++i) {
        auto* task = new ProbeTask(i);
        ASSERT_TRUE(AddTask(task, RecordCompletion, &completions));
        queued.push_back(task);
    }

    double cpuBefore = ThreadCpuSeconds();
    auto wallBefore = std::chrono::steady_clock::now();
    ShutdownTasks();
    double cpu = ThreadCpuSeconds() - cpuBefore;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    EXPECT_GE(running->Cancels, 3) << "cancel is asked again until Run returns";
    // Run returned after the cancels, but OnFinished and the completion never ran. The pool
    // dropped its reference, leaving the creator's.
    EXPECT_EQ(running->State, Korvan::Task::StateRan);
    EXPECT_FALSE(running->FinishedCalled);
    EXPECT_EQ(running->RefCount, 1);
    // Wall time includes Run's 300 ms sleep, so CPU time under half of it shows the wait blocks.
    EXPECT_GE(wall, 0.3);
    EXPECT_LT(cpu, wall / 2) << "the shutdown must sleep while it waits, not spin";
    for (auto* task : queued) {
        // Queued tasks never ran and lost only the pool's reference. The 6 deletions are these
        // five plus the running task.
        EXPECT_EQ(task->State, Korvan::Task::StateQueued);
        EXPECT_EQ(task->RefCount, 1);
        EXPECT_TRUE(task->Events.empty());
        task->Release();
    }
    EXPECT_TRUE(completions.Order.empty());
    running->Release();
    EXPECT_EQ(Deleted, 6);
    EXPECT_FALSE(TasksInitialized);
    EXPECT_EQ(WorkEvent, nullptr);

    // The pool starts again after a shutdown.
    InitTasks();
    auto* again = new ProbeTask();
    ASSERT_TRUE(AddTask(again, RecordCompletion, &completions));
    again->Release();
    EXPECT_TRUE(PumpUntil([&] { return completions.Order.size() == 1; }));
}

TEST_F(TaskPoolTest, ShutdownWithFinishedTasksReleasesThemWithoutCompletion)
{
    CompletionLog completions;
    auto* task = new ProbeTask();
    ASSERT_TRUE(AddTask(task, RecordCompletion, &completions));
    task->Release();
    // The task ran and sits in the finished queue because nothing pumps. The creator already
    // released, so shutdown's release deletes it.
    ASSERT_TRUE(WaitFor([] { return LockedCount(FinishedTasks, FinishedQueueSync) == 1; }));
    ShutdownTasks();
    EXPECT_EQ(Deleted, 1);
    EXPECT_TRUE(completions.Order.empty());
}

TEST_F(TaskPoolTest, SecondWorkerSpawnsUnderLoadAndRetires)
{
    MaxWorkers = 2;
    std::atomic<bool> gate {false};
    auto* blocker = new ProbeTask(0, &gate);
    ASSERT_TRUE(AddTask(blocker, nullptr, nullptr));
    blocker->Release();
    // Waiting until the blocker leaves the pending queue makes the first worker busy before the
    // load arrives.
    ASSERT_TRUE(WaitFor([&] { return LockedCount(PendingTasks, QueueSync) == 0; }));

    std::atomic<bool> slowGate {false};
    for (int i = 0; i < 11; ++i) {
        // Held at first so that the counts at the spawn are exact.
        auto* task = new ProbeTask(i + 1, &slowGate);
        ASSERT_TRUE(AddTask(task, nullptr, nullptr));
        task->Release();
    }
    // The spawn happens inside the AddTask calls, so the log line and second thread exist as soon
    // as the loop ends.
    EXPECT_NE(LogText().find("Spawned an additional task worker thread: 11, 2\n"), std::string::npos);
    EXPECT_EQ(WorkerThreads.Count(), 2u);
    slowGate = true;

    // With the first worker held by the blocker, only the second can run the eleven tasks before
    // it retires.
    ASSERT_TRUE(PumpUntil(
        [&] { return LogText().find("Terminated additional task worker thread: 1\n") != std::string::npos; }));
    EXPECT_EQ(WorkerThreads.Count(), 1u);
    gate = true;
    // 12 is the blocker plus the eleven.
    EXPECT_TRUE(PumpUntil([] { return Deleted == 12; }));
}

TEST_F(TaskPoolTest, FullFinishedQueueHoldsTheWorkerUntilThePumpMakesRoom)
{
    CompletionLog completions;
    const int total = 2100;
    // AddWhenRoom retries while the pending queue is full. Without pumping, the finished queue
    // stops at 2048 and the worker waits.
    for (int i = 0; i < total; ++i) AddWhenRoom(new ProbeTask(i), &completions);
    ASSERT_TRUE(WaitFor([&] { return LogText().find("finished task queue is full") != std::string::npos; }));
    EXPECT_NE(LogText().find("ERROR: Queue is full and can't grow"), std::string::npos);
    EXPECT_EQ(LockedCount(FinishedTasks, FinishedQueueSync), 2048u);

    // Pumping makes room, so the held worker continues and all 2100 completions arrive in order.
    ASSERT_TRUE(PumpUntil([&] { return completions.Order.size() == static_cast<size_t>(total); }));
    for (int i = 0; i < total; ++i) ASSERT_EQ(completions.Order[i], i) << "no completion lost or reordered";
    EXPECT_EQ(Deleted, total);
}

TEST_F(TaskPoolTest, ShutdownWithAFullFinishedQueueLogsAndFreesTheHeldTask)
{
    CompletionLog completions;
    // 2049 is one more than the finished queue holds, so one task is still held by the worker at
    // shutdown. It is logged as dropped and freed with the rest.
    for (int i = 0; i < 2049; ++i) AddWhenRoom(new ProbeTask(i), &completions);
    ASSERT_TRUE(WaitFor([&] { return LogText().find("finished task queue is full") != std::string::npos; }));
    ShutdownTasks();
    EXPECT_NE(LogText().find("task dropped without completion"), std::string::npos);
    EXPECT_EQ(Deleted, 2049);
    EXPECT_TRUE(completions.Order.empty());
}
