#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <pthread.h>

namespace Korvan {
class Task;
}

struct Thread;
typedef void (*ThreadFunction)(Thread* thread);

// The record of one task-pool worker. Started and joined by the thread that owns the pool.
struct Thread {
    std::atomic<bool> Running {false};   // cleared to ask the worker to stop
    std::atomic<bool> Finished {false};  // set once Function has returned
    ThreadFunction Function = nullptr;
    std::atomic<uint32_t> ThreadId {0};                // kernel thread id, 0 until the thread has begun
    std::optional<pthread_t> Handle;                   // empty when creation failed or after Join
    std::atomic<Korvan::Task*> CurrentTask {nullptr};  // task whose Run executes here, or null

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A record that still has a thread joins it first, so the thread never outlives its record.
    ~Thread();

    // Starts the thread with a 128 KiB stack; Handle stays empty (errno set) when it cannot be
    // created.
    // The default body is the pool's worker loop.
    void Start(ThreadFunction function = nullptr);
    // Clears Running and waits without limit for the thread to end.
    void Join();

    static void* ThreadProc(void* record);
};

// Worker stacks are this small: no large buffers on a worker's stack.
constexpr size_t ThreadStackSize = 0x20000;

// Any thread.
void SleepMilliseconds(uint32_t ms);
inline void SleepMilliseconds(std::chrono::milliseconds time)
{
    SleepMilliseconds(static_cast<uint32_t>(time.count()));
}
