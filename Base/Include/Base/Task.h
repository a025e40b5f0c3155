#pragma once

#include <atomic>
#include <cstdint>

namespace Korvan {

class Task;
typedef void (*TaskCompletion)(Task* task, void* user);

// Base of all work that runs on the task pool. Run executes on a worker; OnFinished and the
// completion run on the thread that pumps the pool (the UI thread).
class Task {
public:
    TaskCompletion Completion = nullptr;  // called after OnFinished; null for none
    void* User = nullptr;                 // second argument of Completion
    // State's values, in the order a task passes them.
    enum : int32_t {
        StateQueued = 0,     // created or queued
        StateRunning = 1,    // Run executing
        StateRan = 2,        // Run has returned
        StateCompleted = 3,  // completed on the UI thread
    };

    std::atomic<int32_t> State {StateQueued};
    std::atomic<float> Progress {0.0f};  // 0 to 1, kept by subclasses
    // The creator holds the first reference; the pool holds one while the task is queued.
    // Atomic because a worker may drop the pool's reference of a task it could not hand back.
    std::atomic<int32_t> RefCount {1};

    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task();

    // Worker only.
    virtual void Run() = 0;
    // UI thread only, after Run.
    virtual void OnFinished() = 0;
    // Asks the task to stop; with wait, returns only once Run has ended. The base stops nothing.
    // Called from the UI thread while Run may execute.
    virtual bool Cancel(bool wait);

    // A completion that arrives later does nothing.
    void ClearCompletion();
    // Returns once Run has ended, logging "Waiting" once a second meanwhile. For a Cancel
    // that was asked to wait; not on the thread that runs the task.
    void WaitForRunEnd();

    void AddRef() { RefCount.fetch_add(1); }
    // Drops one reference; the task is deleted with the last one.
    void Release();
};

// A task whose work is two plain functions with an owner.
template <class T>
class GenericTask : public Task {
public:
    typedef void (*Function)(GenericTask* task, T* owner);

    Function RunFunction = nullptr;     // called by Run when set
    Function FinishFunction = nullptr;  // called by OnFinished when set
    T* Owner = nullptr;
    std::atomic<int32_t> Result {0};  // left by RunFunction for the UI side

    GenericTask(Function runFunction, Function finishFunction, T* owner)
        : RunFunction(runFunction), FinishFunction(finishFunction), Owner(owner)
    { }

    void Run() override
    {
        if (RunFunction) RunFunction(this, Owner);
    }

    void OnFinished() override
    {
        if (FinishFunction) FinishFunction(this, Owner);
    }
};

}  // namespace Korvan
