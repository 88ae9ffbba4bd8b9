// Named, process-shared mutexes and conditions, each in its own shm_open segment.
//
// Segment "/<name>" holds one SharedSlot. A mutex name uses its slot's mutex. A condition name
// uses its slot's mutex as a private guard for the condition's state (broadcast mark and
// generation), so that Broadcast, which is given no mutex name, still changes that state
// under a lock. Wait takes the guard before it lets go of the caller's mutex: a broadcast
// can then come neither between the caller's check and the wait nor before the mark is
// tested, and a waiter that arrives after a broadcast finds the mark and returns at once.
// Lock order: caller's named mutex, then a condition's guard; the guard is never held while
// the caller's mutex is being taken.
//
// Mutexes are robust: when a holder dies, the next locker gets the mutex back and marks it
// consistent. Segments are created with O_EXCL and mode 0600; an existing segment is used
// only when it belongs to this effective user, is not open to group or others, and has been
// fully initialised by its creator.
#include "ext/grapnel/gn_pthread_mutex.h"
#include "ext/grapnel/grapnel.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kSlotMagic = 0x676e5331;  // written last by the creator
constexpr uint32_t kSlotVersion = 1;
constexpr int kInitWaitMs = 2000;            // how long an opener waits for the creator

// Takes a robust mutex; a holder that died leaves the mutex to us, consistent again.
int lock_robust(pthread_mutex_t* m) {
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(m);
    return rc;
}

// lock_robust for the calls that report through errno: false with errno.
bool lock_robust_errno(pthread_mutex_t* m) {
    int rc = lock_robust(m);
    if (rc != 0) errno = rc;
    return rc == 0;
}

// A slot's mutex, in shared memory: as a capability, so that the condition state beside it
// is declared GUARDED_BY it. One pthread_mutex_t and nothing else, so the slot's layout is
// that of a bare mutex. A caller's named mutex is taken and given back through the API, one
// call apart, so only the condition side of a slot is checked by the analysis.
struct CAPABILITY("mutex") SlotMutex {
    pthread_mutex_t native;

    bool Take() TRY_ACQUIRE(true) { return lock_robust_errno(&native); }
    void Give() RELEASE() { pthread_mutex_unlock(&native); }
};

// Gives back a SlotMutex the caller has taken (with Take) at the end of the scope.
class SCOPED_CAPABILITY SlotHold {
public:
    explicit SlotHold(SlotMutex& mutex) REQUIRES(mutex) : mutex_(mutex) {}
    ~SlotHold() RELEASE() { mutex_.Give(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

private:
    SlotMutex& mutex_;
};

static_assert(sizeof(SlotMutex) == sizeof(pthread_mutex_t) &&
                  alignof(SlotMutex) == alignof(pthread_mutex_t),
              "a slot's layout is that of version 1");

struct SharedSlot {
    std::atomic<uint32_t> magic;
    uint32_t version;
    SlotMutex mutex;
    pthread_cond_t cond;
    uint64_t generation GUARDED_BY(mutex);  // bumped by every broadcast
    uint32_t broadcast GUARDED_BY(mutex);   // 1 once broadcast, until Reset
};

bool valid_name(const char* name) {
    if (!name || !*name) return false;
    size_t len = strlen(name);
    if (len + 1 >= NAME_MAX) return false;
    return strchr(name, '/') == nullptr;
}

// The slot is not shared yet (its magic is written last), so its state is set unlocked.
bool init_slot(SharedSlot* slot) NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutexattr_t ma;
    pthread_condattr_t ca;
    if (pthread_mutexattr_init(&ma) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(&slot->mutex.native, &ma) == 0;
    pthread_mutexattr_destroy(&ma);
    if (!ok) return false;
    if (pthread_condattr_init(&ca) != 0) return false;
    ok = pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&slot->cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!ok) return false;
    slot->version = kSlotVersion;
    slot->generation = 0;
    slot->broadcast = 0;
    slot->magic.store(kSlotMagic, std::memory_order_release);
    return true;
}

SharedSlot* map_fd(int fd) {
    void* p = mmap(nullptr, sizeof(SharedSlot), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedSlot*>(p);
}

// Creates the segment, or opens the one that exists. Null with errno on failure.
SharedSlot* open_slot(const std::string& shm_name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The mode may have lost bits to the umask; the owner must keep read and write.
            if (fchmod(fd, 0600) != 0 || ftruncate(fd, sizeof(SharedSlot)) != 0) {
                int saved = errno;
                close(fd);
                shm_unlink(shm_name.c_str());
                errno = saved;
                return nullptr;
            }
            SharedSlot* slot = map_fd(fd);
            int saved = errno;
            close(fd);
            if (!slot || !init_slot(slot)) {
                if (slot) munmap(slot, sizeof(SharedSlot));
                shm_unlink(shm_name.c_str());
                errno = slot ? EINVAL : saved;
                return nullptr;
            }
            return slot;
        }
        if (errno != EEXIST) return nullptr;

        fd = shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // removed meanwhile: try to create it again
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return nullptr;
        }
        if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
            close(fd);
            errno = EPERM;
            return nullptr;
        }
        // The creator sizes the segment right after creating it; wait for that and for the
        // magic word, which it writes last.
        SharedSlot* slot = nullptr;
        for (int waited = 0; waited <= kInitWaitMs; ++waited) {
            if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedSlot))) {
                if (!slot) slot = map_fd(fd);
                if (slot && slot->magic.load(std::memory_order_acquire) == kSlotMagic) break;
            }
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
        close(fd);
        if (!slot || slot->magic.load(std::memory_order_acquire) != kSlotMagic ||
            slot->version != kSlotVersion) {
            if (slot) munmap(slot, sizeof(SharedSlot));
            errno = EPROTO;
            return nullptr;
        }
        return slot;
    }
    errno = EAGAIN;
    return nullptr;
}

}  // namespace

struct GnShm::Impl {
    // Guards slots. Held across fork (atfork handlers), so a child never inherits it taken.
    grapnel::PthreadMutex slots_mutex;
    // std::less<>: a lookup by C string makes no temporary string, so a forked child can use
    // a name its parent mapped before the fork without allocating.
    std::map<std::string, SharedSlot*, std::less<>> slots GUARDED_BY(slots_mutex);

    // Mapping of the named segment, created or opened on first use. Null with errno set.
    SharedSlot* Get(const char* name) {
        if (!valid_name(name)) {
            errno = EINVAL;
            return nullptr;
        }
        SharedSlot* slot;
        int saved;
        {
            grapnel::PthreadMutexGuard guard(slots_mutex);
            auto it = slots.find(name);
            slot = it == slots.end() ? nullptr : it->second;
            if (!slot) {
                slot = open_slot(std::string("/") + name);
                if (slot) slots[name] = slot;
            }
            saved = errno;
        }
        errno = saved;
        return slot;
    }
};

namespace {

GnShm* the_instance = nullptr;
pthread_once_t instance_once = PTHREAD_ONCE_INIT;
grapnel::PthreadMutex* the_slots_mutex = nullptr;  // of the one instance

// The mutex is taken in prepare and given back in parent or child, one call later: the
// analysis, which follows one function at a time, cannot see the pair.
void atfork_prepare() NO_THREAD_SAFETY_ANALYSIS {
    if (the_slots_mutex) the_slots_mutex->Lock();
}
void atfork_parent() NO_THREAD_SAFETY_ANALYSIS {
    if (the_slots_mutex) the_slots_mutex->Unlock();
}
// The child's one thread is the copy of the thread that took the mutex in prepare.
void atfork_child() NO_THREAD_SAFETY_ANALYSIS {
    if (the_slots_mutex) the_slots_mutex->Unlock();
}

}  // namespace

GnShm::GnShm() : impl_(new Impl()) {}

GnShm::~GnShm() {
    for (auto& entry : impl_->slots) munmap(entry.second, sizeof(SharedSlot));
    delete impl_;
}

GnShm* GnShm::InitializeSingleton(const char* settings) {
    (void)settings;  // only the defaults exist
    pthread_once(&instance_once, [] {
        the_instance = new GnShm();
        the_slots_mutex = &the_instance->impl_->slots_mutex;
        pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
    });
    return the_instance;
}

bool GnShm::Lock(const char* mutex_name) {
    SharedSlot* slot = impl_->Get(mutex_name);
    // Held past the return, for the caller: given back by Unlock.
    return slot && lock_robust_errno(&slot->mutex.native);
}

bool GnShm::Unlock(const char* mutex_name) {
    SharedSlot* slot = impl_->Get(mutex_name);
    if (!slot) return false;
    int rc = pthread_mutex_unlock(&slot->mutex.native);
    if (rc != 0) errno = rc;
    return rc == 0;
}

bool GnShm::Wait(const char* cond_name, const char* mutex_name, long timeout_ms) {
    SharedSlot* cond = impl_->Get(cond_name);
    SharedSlot* user = cond ? impl_->Get(mutex_name) : nullptr;
    if (!cond || !user) return false;
    if (cond == user) {
        errno = EINVAL;
        return false;
    }

    struct timespec deadline = {};
    if (timeout_ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }

    if (!cond->mutex.Take()) return false;
    int rc;
    bool woken = false;
    {
        SlotHold hold(cond->mutex);
        if (cond->broadcast) return true;
        // Giving up the caller's mutex only now, with the guard held, leaves no gap in which a
        // broadcast could pass unseen.
        rc = pthread_mutex_unlock(&user->mutex.native);
        if (rc != 0) {  // the caller does not hold it
            errno = rc;
            return false;
        }
        const uint64_t seen = cond->generation;
        for (;;) {
            if (cond->broadcast || cond->generation != seen) {
                woken = true;
                break;
            }
            // The wait gives the guard back and holds it again when it returns.
            pthread_mutex_t* guard = &cond->mutex.native;
            rc = timeout_ms < 0 ? pthread_cond_wait(&cond->cond, guard)
                                : pthread_cond_timedwait(&cond->cond, guard, &deadline);
            if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(guard);
            if (rc != 0) break;
        }
    }

    int relock = lock_robust(&user->mutex.native);
    if (!woken) {
        errno = rc;
        return false;
    }
    if (relock != 0) {
        errno = relock;
        return false;
    }
    return true;
}

bool GnShm::Broadcast(const char* cond_name) {
    SharedSlot* cond = impl_->Get(cond_name);
    if (!cond || !cond->mutex.Take()) return false;
    int rc;
    {
        SlotHold hold(cond->mutex);
        cond->broadcast = 1;
        ++cond->generation;
        rc = pthread_cond_broadcast(&cond->cond);
    }
    if (rc != 0) errno = rc;
    return rc == 0;
}

bool GnShm::Reset(const char* cond_name) {
    SharedSlot* cond = impl_->Get(cond_name);
    if (!cond || !cond->mutex.Take()) return false;
    SlotHold hold(cond->mutex);
    cond->broadcast = 0;
    return true;
}

bool GnShm::Remove(const char* name) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return false;
    }
    int rc, saved;
    {
        grapnel::PthreadMutexGuard guard(impl_->slots_mutex);
        // The mapping is forgotten but not unmapped: another thread may still be inside Lock
        // or Wait on it. A later use of the name makes a fresh segment.
        impl_->slots.erase(name);
        rc = shm_unlink((std::string("/") + name).c_str());
        saved = errno;
    }
    if (rc != 0) errno = saved;
    return rc == 0;
}
