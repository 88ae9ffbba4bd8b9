// Exclusive file write lock that excludes other threads of this process and other processes.
//
// Two layers, taken in this order and released in reverse:
//  1. A process-local range table keyed by (device, inode). Threads wait on it until no other
//     thread of the process holds an overlapping range of the same file, whatever descriptor
//     they use. Kernel record locks alone cannot give this: a lock is owned by a process
//     (classic fcntl) or by an open file description (OFD), and threads sharing either owner
//     never conflict.
//  2. An OFD lock (F_OFD_SETLKW) on the caller's descriptor, which excludes other processes.
//     OFD locks are chosen over classic fcntl locks because a classic lock is dropped when
//     the process closes ANY descriptor of the file, for instance a short-lived descriptor
//     that another thread opened and closed while this thread was writing.
// Caveat: a descriptor inherited across fork shares its open file description, so a parent
// and child writing through the very same inherited descriptor are not excluded from each
// other by the kernel; each process should open the file itself.
#include "ext/grapnel/gn_pthread_mutex.h"
#include "ext/grapnel/grapnel.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <pthread.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

struct HeldRange {
    off_t start;
    off_t end;  // exclusive; -1: to the end of the file and beyond
    off_t length;
    int fd;     // the descriptor it was taken through, to find it when that one is closed
};

bool ranges_overlap(const HeldRange& a, off_t start, off_t end) {
    bool a_before = a.end != -1 && a.end <= start;
    bool b_before = end != -1 && end <= a.start;
    return !a_before && !b_before;
}

// The table is held across fork and forgotten in the child: threads holding ranges in the
// parent do not exist there. It guards the table and every state in it.
grapnel::PthreadMutex table_mutex;

struct FileLockState {
    std::vector<HeldRange> held GUARDED_BY(table_mutex);
    int waiters GUARDED_BY(table_mutex) = 0;
    pthread_cond_t released;  // waited on with table_mutex
};

using FileKey = std::pair<dev_t, ino_t>;

std::map<FileKey, FileLockState*>* table GUARDED_BY(table_mutex) = nullptr;
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

// Idle states are kept for reuse (an output file is locked again and again) until the table
// holds more files than this.
constexpr size_t kIdleStatesKept = 64;

// The ranges this thread holds, with the file each belongs to, so that unlocking needs no
// second fstat and still works once the descriptor has been closed.
struct ThreadHeld {
    int fd;
    off_t offset, length;
    FileKey key;
};
thread_local std::vector<ThreadHeld> thread_held;

bool take_thread_held(int fd, off_t offset, off_t length, FileKey& key) {
    for (auto it = thread_held.rbegin(); it != thread_held.rend(); ++it) {
        if (it->fd == fd && it->offset == offset && it->length == length) {
            key = it->key;
            thread_held.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

// The mutex is taken in prepare and given back in parent or child, one call later: the
// analysis, which follows one function at a time, cannot see the pair.
void atfork_prepare() NO_THREAD_SAFETY_ANALYSIS { table_mutex.Lock(); }
void atfork_parent() NO_THREAD_SAFETY_ANALYSIS { table_mutex.Unlock(); }
void atfork_child() NO_THREAD_SAFETY_ANALYSIS {
    // The states belong to threads that are gone; leaking them is the only safe choice,
    // since their condition variables may be in an unknown state. The child's one thread
    // is the copy of the one that took the mutex in prepare.
    table = nullptr;
    table_mutex.Unlock();
}
void install_atfork() { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); }

bool valid_range(off_t offset, off_t length) { return offset >= 0 && length >= 0; }

int kernel_lock(int fd, short type, off_t offset, off_t length, bool wait) {
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = offset;
    lk.l_len = length;
    lk.l_pid = 0;  // required to be 0 for OFD locks
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lk) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Drops the range [offset, offset + length) from the state of key and wakes the waiters.
// Once the table has grown past kIdleStatesKept files, every state that nobody holds or waits
// for is freed (files rotated away are not locked again). False when the range was not held.
bool release_range(const FileKey& key, off_t offset, off_t length) REQUIRES(table_mutex) {
    if (!table) return false;
    auto slot = table->find(key);
    if (slot == table->end()) return false;
    FileLockState* state = slot->second;
    bool found = false;
    for (auto it = state->held.begin(); it != state->held.end(); ++it) {
        if (it->start == offset && it->length == length) {
            state->held.erase(it);
            found = true;
            break;
        }
    }
    if (found) pthread_cond_broadcast(&state->released);
    if (table->size() > kIdleStatesKept) {
        for (auto it = table->begin(); it != table->end();) {
            FileLockState* idle = it->second;
            if (idle->held.empty() && idle->waiters == 0) {
                pthread_cond_destroy(&idle->released);
                delete idle;
                it = table->erase(it);
            } else {
                ++it;
            }
        }
    }
    return found;
}

// Both layers of the lock for the file key of fd. REQUIRES: a valid range.
int lock_file(int fd, const FileKey& key, off_t offset, off_t length) {
    pthread_once(&atfork_once, install_atfork);
    const off_t end = length == 0 ? -1 : offset + length;

    {
        grapnel::PthreadMutexGuard guard(table_mutex);
        if (!table) table = new std::map<FileKey, FileLockState*>();
        FileLockState*& slot = (*table)[key];
        if (!slot) {
            slot = new FileLockState();
            pthread_cond_init(&slot->released, nullptr);
        }
        FileLockState* state = slot;
        for (;;) {
            bool busy = false;
            for (const auto& r : state->held) {
                if (ranges_overlap(r, offset, end)) {
                    busy = true;
                    break;
                }
            }
            if (!busy) break;
            ++state->waiters;
            pthread_cond_wait(&state->released, table_mutex.native());
            --state->waiters;
        }
        state->held.push_back(HeldRange{offset, end, length, fd});
    }

    // Only one thread of this process can be here for this range, so the kernel lock never
    // meets a conflicting lock of our own.
    if (kernel_lock(fd, F_WRLCK, offset, length, true) == 0) {
        thread_held.push_back(ThreadHeld{fd, offset, length, key});
        return 0;
    }

    int saved = errno;
    {
        grapnel::PthreadMutexGuard guard(table_mutex);
        release_range(key, offset, length);
    }
    errno = saved;
    return -1;
}

}  // namespace

int grapnel_rwlock_wrlock(int fd, off_t offset, off_t length) {
    if (!valid_range(offset, length)) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return lock_file(fd, FileKey{st.st_dev, st.st_ino}, offset, length);
}

int grapnel_rwlock_wrlock_file(int fd, dev_t dev, ino_t ino, off_t offset, off_t length) {
    if (!valid_range(offset, length)) {
        errno = EINVAL;
        return -1;
    }
    return lock_file(fd, FileKey{dev, ino}, offset, length);
}

// Finds the file of a range taken through fd, for a descriptor that has been closed since.
static bool find_key_by_fd(int fd, off_t offset, off_t length, FileKey& key)
    REQUIRES(table_mutex) {
    if (!table) return false;
    for (const auto& [k, state] : *table) {
        for (const auto& r : state->held) {
            if (r.fd == fd && r.start == offset && r.length == length) {
                key = k;
                return true;
            }
        }
    }
    return false;
}

int grapnel_rwlock_unlock(int fd, off_t offset, off_t length) {
    if (!valid_range(offset, length)) {
        errno = EINVAL;
        return -1;
    }
    pthread_once(&atfork_once, install_atfork);
    FileKey key;
    bool known = take_thread_held(fd, offset, length, key);
    if (!known) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            key = FileKey{st.st_dev, st.st_ino};
            known = true;
        } else {
            // The descriptor was closed under a holder in another thread (its kernel lock
            // went with it): still let the other threads in, or the file would stay locked
            // in this process.
            int saved = errno;
            {
                grapnel::PthreadMutexGuard guard(table_mutex);
                if (find_key_by_fd(fd, offset, length, key)) release_range(key, offset, length);
            }
            errno = saved;
            return -1;
        }
    }

    int result = kernel_lock(fd, F_UNLCK, offset, length, false);
    int saved = errno;

    bool found;
    {
        grapnel::PthreadMutexGuard guard(table_mutex);
        found = release_range(key, offset, length);
    }

    if (result != 0) {
        errno = saved;
        return -1;
    }
    if (!found) {
        errno = ENOLCK;
        return -1;
    }
    return 0;
}
