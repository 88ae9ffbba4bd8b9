// The lock library's own process-local tables are guarded by pthread mutexes rather than by
// grapnel::Mutex: they are waited on with pthread conditions, initialised statically (usable
// before any constructor runs) and taken and given back by fork handlers. This wraps one as a
// capability, so that the tables can be declared GUARDED_BY it. Internal to ext/grapnel.
#pragma once

#include <pthread.h>

#include "ext/grapnel/gn_thread_annotations.h"

namespace grapnel {

class CAPABILITY("mutex") PthreadMutex {
public:
    constexpr PthreadMutex() = default;
    PthreadMutex(const PthreadMutex&) = delete;
    PthreadMutex& operator=(const PthreadMutex&) = delete;

    void Lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void Unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
    // For pthread_cond_wait, which gives the mutex back while it waits and holds it again
    // when it returns: to the analysis the mutex stays held throughout.
    pthread_mutex_t* native() REQUIRES(this) { return &mutex_; }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class SCOPED_CAPABILITY PthreadMutexGuard {
public:
    explicit PthreadMutexGuard(PthreadMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.Lock();
    }
    ~PthreadMutexGuard() RELEASE() { mutex_.Unlock(); }
    PthreadMutexGuard(const PthreadMutexGuard&) = delete;
    PthreadMutexGuard& operator=(const PthreadMutexGuard&) = delete;

private:
    PthreadMutex& mutex_;
};

}  // namespace grapnel
