// grapnel: the locks both programs use.
//  - spin-lock word: a process-local int, 0 free, 1 held; acquire spins on compare-and-swap,
//    never sleeps, not re-entrant.
//  - file write lock: exclusive lock on the file behind a descriptor that excludes other
//    threads of this process (whatever descriptor they use) and other processes.
//  - GnShm: named mutexes and conditions in shared memory, usable across fork; a condition
//    remembers its broadcasts, so a waiter that arrives after a broadcast is not stranded.
//
// The lock types are capabilities for clang's thread-safety analysis (gn_thread_annotations.h):
// members guarded by one are declared GUARDED_BY it, and holding it is checked when the tree is
// built with TFS_THREAD_SAFETY. Take them through the guards (SpinLockGuard, MutexGuard), so
// that every way out of a scope lets go; Lock and Unlock by hand are for the few places where
// the lock is given back in the middle of a scope.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <mutex>

#include "ext/grapnel/gn_thread_annotations.h"

namespace grapnel {

// Tries once to take the spin-lock word; true when taken.
inline bool flck_trylock_noshared_mutex_once(int* word) {
    int expected = 0;
    return __atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Acquires the spin-lock word, spinning until it is free. Always returns 0.
inline int flck_trylock_noshared_mutex(int* word) {
    while (!flck_trylock_noshared_mutex_once(word)) {
        while (__atomic_load_n(word, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
    }
    return 0;
}

// Releases the spin-lock word. Always returns 0.
inline int flck_unlock_noshared_mutex(int* word) {
    __atomic_store_n(word, 0, __ATOMIC_RELEASE);
    return 0;
}

// A spin lock as an object: the same word and the same spinning as the functions above, but a
// capability the compiler can check. Not copied: a copy of a held lock would be held as well.
class CAPABILITY("spin lock") SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void Lock() ACQUIRE() { flck_trylock_noshared_mutex(&word_); }
    // Yields the processor between tries instead of spinning: for a lock whose holder may
    // block (in a write into a full pipe), where spinning would only burn its core.
    void LockYielding() ACQUIRE() {
        while (!flck_trylock_noshared_mutex_once(&word_)) sched_yield();
    }
    bool TryLock() TRY_ACQUIRE(true) { return flck_trylock_noshared_mutex_once(&word_); }
    void Unlock() RELEASE() { flck_unlock_noshared_mutex(&word_); }

private:
    int word_ = 0;
};

// Given to a guard's constructor for a lock the caller has just taken (with TryLock, say):
// the guard lets go of it at the end of the scope.
struct AdoptLockT {};
inline constexpr AdoptLockT kAdoptLock{};

// Holds a SpinLock from construction to the end of the scope.
class SCOPED_CAPABILITY SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
    SpinLockGuard(SpinLock& lock, AdoptLockT) REQUIRES(lock) : lock_(lock) {}
    ~SpinLockGuard() RELEASE() { lock_.Unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& lock_;
};

// A sleeping mutex (std::mutex) that the analysis knows as a capability; std::mutex itself
// carries no annotations in the standard library the programs are built with.
class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexGuard() RELEASE() { mutex_.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace grapnel

// Exclusive write lock on [offset, offset + length) of the file behind fd (length 0: to the
// end of the file and beyond). Blocks until no other thread of this process (through any
// descriptor of the same file) and no other process holds an overlapping range. fd must be
// open for writing. Returns 0, or -1 with errno set (nothing is held then).
// REQUIRES: grapnel_rwlock_unlock later with the same fd (or one of the same open file),
// offset and length. A descriptor inherited across fork shares its kernel lock with the other
// process, which it then does not exclude: each process should open the file itself.
int grapnel_rwlock_wrlock(int fd, off_t offset, off_t length);
// The same lock for a caller that already knows the file behind fd: dev and ino are the
// st_dev and st_ino that fstat gives for fd. It spares the fstat of every call. With any
// other pair, threads of this process that lock the file are not excluded.
int grapnel_rwlock_wrlock_file(int fd, dev_t dev, ino_t ino, off_t offset, off_t length);
int grapnel_rwlock_unlock(int fd, off_t offset, off_t length);

// Process-shared named mutexes and conditions. Names are plain words such as
// "TFSPLGIN_MUTEX_1234" (no "/", shorter than NAME_MAX - 1). Each name is one shared-memory
// segment, created on first use by any process of the same user (mode 0600; a segment of
// another owner or open to group/others is refused) and kept until Remove. Processes find
// one another by name, whether forked from one another or started separately. Mutexes are
// robust: when a holder dies, the next Lock succeeds. All operations are thread-safe and may
// be used in a forked child. On false, errno holds the cause.
class GnShm {
public:
    // The one instance of the process; created on first call. settings: null for the
    // defaults (no other settings exist yet).
    static GnShm* InitializeSingleton(const char* settings = nullptr);
    virtual ~GnShm();

    bool Lock(const char* mutex_name);
    bool Unlock(const char* mutex_name);
    // REQUIRES: mutex_name held. Returns at once when the condition was broadcast since it
    // was created (or last reset); otherwise waits for a broadcast. timeout_ms < 0: no limit;
    // false on time-out or error.
    bool Wait(const char* cond_name, const char* mutex_name, long timeout_ms = -1);
    // Wakes every waiter and marks the condition broadcast for waiters yet to come.
    bool Broadcast(const char* cond_name);
    // Clears the broadcast mark so that later waiters wait again.
    bool Reset(const char* cond_name);
    // Removes the named segment (mutex or condition) from the system.
    bool Remove(const char* name);

private:
    GnShm();
    struct Impl;
    Impl* impl_;
};
