#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "Base/Event.h"
#include "Base/Mutex.h"
#include "Base/Thread.h"
#include "Support/Waiting.h"

namespace {

// Waits for a condition another thread makes true.
template <class Predicate>
bool WaitFor(Predicate predicate)
{
    return TestWait::Until(predicate);
}

std::atomic<size_t> SeenStackSize {0};
std::atomic<uint32_t> SeenThreadId {0};

void RecordStack(Thread* thread)
{
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    SeenStackSize = size;
    SeenThreadId = static_cast<uint32_t>(gettid());
    while (thread->Running) SleepMilliseconds(1);
}

}  // namespace

TEST(ThreadTest, RunsOnOwnSmallStackUntilJoined)
{
    Thread thread;
    thread.Start(RecordStack);
    ASSERT_TRUE(thread.Handle.has_value());
    ASSERT_TRUE(WaitFor([] { return SeenThreadId != 0; }));
#ifndef __SANITIZE_THREAD__
    // The thread sanitizer enlarges every stack.
    EXPECT_EQ(SeenStackSize.load(), ThreadStackSize);
#endif
    EXPECT_EQ(thread.ThreadId.load(), SeenThreadId.load());
    EXPECT_NE(thread.ThreadId.load(), static_cast<uint32_t>(gettid()));
    EXPECT_TRUE(thread.Running);
    EXPECT_FALSE(thread.Finished);

    // The body only ends because Join clears Running.
    thread.Join();
    EXPECT_FALSE(thread.Running);
    EXPECT_TRUE(thread.Finished);
    EXPECT_FALSE(thread.Handle.has_value());
}

TEST(ThreadTest, MutexIsRecursiveAndExcludesOtherThreads)
{
    Mutex mutex;
    mutex.Lock();
    mutex.Lock();
    mutex.Unlock();

    std::atomic<bool> acquired {false};
    std::thread other([&] {
        mutex.Lock();
        acquired = true;
        mutex.Unlock();
    });
    // Time for the other thread to take the lock if it could: the check is that it did not.
    SleepMilliseconds(50);
    EXPECT_FALSE(acquired) << "one unlock of two must keep the lock held";
    mutex.Unlock();
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(ThreadTest, EventResetsItselfAndReleasesOneWaiterPerSignal)
{
    Event event;
    // A signal before anyone waits is kept for the next waiter, and only one signal is kept.
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait());

    std::atomic<int> woken {0};
    std::thread first([&] {
        event.Wait();
        ++woken;
    });
    std::thread second([&] {
        event.Wait();
        ++woken;
    });
    // Time for a waiter to wake if it could: the check is that none did.
    SleepMilliseconds(50);
    EXPECT_EQ(woken, 0) << "the two earlier signals must not leave the event set";

    event.Set();
    ASSERT_TRUE(WaitFor([&] { return woken >= 1; }));
    // Time for the second waiter to wake if it could: the check is that it did not.
    SleepMilliseconds(50);
    EXPECT_EQ(woken, 1);

    event.Set();
    first.join();
    second.join();
    EXPECT_EQ(woken, 2);
}

TEST(ThreadTest, SleepWaitsAtLeastTheTime)
{
    auto start = std::chrono::steady_clock::now();
    SleepMilliseconds(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}
