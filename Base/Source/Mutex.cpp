/*
 * Wraps a recursive pthread mutex, so the thread that holds it may lock it again. When setup
 * fails, the error is logged and Lock and Unlock do nothing.
 */
#include "Base/Mutex.h"

#include "Base/Log.h"

Mutex::Mutex()
{
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error == 0) {
        error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (error == 0) error = pthread_mutex_init(&Section, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    if (error != 0) {
        Log("Failed to initialize Critical section: ");
        LogSystemError(static_cast<uint32_t>(error));
        return;
    }
    // Set only when every setup step succeeded.
    Initialized = true;
}

Mutex::~Mutex()
{
    if (Initialized) pthread_mutex_destroy(&Section);
    Initialized = false;
}

void Mutex::Lock()
{
    if (Initialized) pthread_mutex_lock(&Section);
}

void Mutex::Unlock()
{
    if (Initialized) pthread_mutex_unlock(&Section);
}
