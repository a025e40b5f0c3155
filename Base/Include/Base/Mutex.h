#pragma once

#include <pthread.h>

// A recursive lock: the owning thread may lock it again and must unlock it as often. Any thread.
class Mutex {
public:
    Mutex();
    // No thread may hold the mutex at this moment.
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    void Unlock();

private:
    pthread_mutex_t Section;
    bool Initialized = false;
};

// Holds a Mutex for one scope.
class MutexLock {
public:
    explicit MutexLock(Mutex* mutex) : Held(mutex) { Held->Lock(); }
    ~MutexLock() { Held->Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* Held;
};
