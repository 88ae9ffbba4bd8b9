#include "lib/tfs_fdcache.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "ext/grapnel/grapnel.h"

namespace {

// What makes a watched file count as gone (or worth a look, for IN_ATTRIB).
constexpr uint32_t kGoneEvents =
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kWatchEvents = IN_ATTRIB | kGoneEvents;
static_assert(kGoneEvents == 0xEC0 && kWatchEvents == 0xEC4, "inotify masks");

constexpr int kMaxEvents = 32;
constexpr size_t kInotifyBufferSize = 4096;
constexpr int kInotifyRetryMs = 1000;

// Opens an output file. Cached descriptors must not leak into plug-in programs that the
// process starts, so close-on-exec is always added.
int open_output(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Makes the missing directories above an output file again, as the programs made them at
// start. Whether that helped (or another writer made them meanwhile) the open that follows
// tells, so a failure here only leaves its log line.
void make_parent_directories(const char* path) {
    std::string parent;
    if (!get_parent_dirpath(path, parent) || check_path_directory_type(parent.c_str())) return;
    std::string real;
    if (mkdir_by_abs_path(parent.c_str(), real)) {
        TFSWAN("Directory(%s) of output file(%s) was missing, so it is made again.",
               parent.c_str(), path);
    }
}

// Takes back the `done` bytes that a failed append left at the end of the file behind fd, so
// that the file holds whole buffers only (true when it did). Appending leaves the descriptor's offset at the end
// of those bytes, and the caller's file lock keeps other writers from appending after them
// meanwhile. Only called when a write failed, so the success path pays for nothing.
// REQUIRES: the file lock held.
bool cut_partial_append(int fd, const char* path, size_t done) {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || !(status & O_APPEND)) {
        // Without O_APPEND the bytes may have gone over the middle of the file: nothing can
        // be cut back there without losing what followed.
        TFSERR("Could not cut output file(%s) back to its length before a failed write, since "
               "it is not open for appending, so %zu bytes of it stay.",
               path, done);
        return false;
    }
    const off_t end = lseek(fd, 0, SEEK_CUR);
    const off_t length = end - static_cast<off_t>(done);
    if (end < 0 || length < 0 || ftruncate(fd, length) != 0) {
        TFSERR("Could not cut output file(%s) back to its length before a failed write by "
               "errno(%d), so %zu bytes of it stay.",
               path, errno, done);
        return false;
    }
    TFSMSG("Cut output file(%s) back to %lld bytes: the %zu bytes of the failed write are "
           "taken back.",
           path, static_cast<long long>(length), done);
    return true;
}

// Stores the device, inode and length of fd; both ids 0 and the length unknown when fstat
// fails.
void fill_identity(PTFSFW entry, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        TFSERR("Could not get stat for output file(%s) by errno(%d).", entry->path.c_str(), errno);
        entry->dev_id = 0;
        entry->inode_id = 0;
        entry->length.store(tfs_file_watch_info::kUnknownLength, std::memory_order_relaxed);
        return;
    }
    entry->dev_id = static_cast<uint64_t>(st.st_dev);
    entry->inode_id = static_cast<uint64_t>(st.st_ino);
    entry->length.store(static_cast<uint64_t>(st.st_size), std::memory_order_relaxed);
}

// The length of the file behind fd by fstat, kUnknownLength when it fails.
uint64_t file_length(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return tfs_file_watch_info::kUnknownLength;
    return static_cast<uint64_t>(st.st_size);
}

// True when path still leads to the file with this device id and inode; logs why not.
bool path_names_file(const std::string& path, uint64_t dev_id, uint64_t inode_id) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        TFSMSG("Could not get stat for %s(errno:%d), so the file is removed or moved.",
               path.c_str(), errno);
        return false;
    }
    if (static_cast<uint64_t>(st.st_dev) == dev_id && static_cast<uint64_t>(st.st_ino) == inode_id) {
        // The kernel tells of an unlink (the attribute event of the link count) before the
        // name is gone: a stat in between still finds the file by its path, with no link
        // left. No further event comes while the cache holds the file open.
        if (st.st_nlink == 0) {
            TFSMSG("%s has no link left, so the file is removed.", path.c_str());
            return false;
        }
        return true;
    }
    TFSMSG("devid(%lu)/inodeid(%lu) for %s is not same as in cache( devid(%lu)/inodeid(%lu) )",
           static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
           path.c_str(), static_cast<unsigned long>(dev_id), static_cast<unsigned long>(inode_id));
    return false;
}

}  // namespace

TfsFdCache::TfsFdCache() : worker_running_(false), epoll_fd_(-1), worker_thread_() {}

TfsFdCache::~TfsFdCache() {
    Close();
    for (auto& node : file_map_) delete node.second;
    file_map_.clear();
    if (beneath_fd_ >= 0) close(beneath_fd_);
}

bool TfsFdCache::SetBeneath(const std::string& dir) {
    if (dir.empty() || dir.front() != '/' || dir.back() != '/') {
        TFSERR("directory(%s) to keep outputs beneath is not an absolute path ending in /.",
               dir.c_str());
        return false;
    }
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        TFSERR("Could not open directory(%s) to keep outputs beneath by errno(%d).", dir.c_str(),
               errno);
        return false;
    }
    if (beneath_fd_ >= 0) close(beneath_fd_);
    beneath_fd_ = fd;
    beneath_path_ = dir;
    return true;
}

int TfsFdCache::OpenOutput(const char* path, int flags, mode_t mode) const {
    if (beneath_fd_ < 0 || strncmp(path, beneath_path_.c_str(), beneath_path_.size()) != 0) {
        return open_output(path, flags, mode);
    }
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses what open ignores: a mode with type bits, or one without O_CREAT.
    how.mode = (flags & O_CREAT) ? (mode & 07777) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* rel = path + beneath_path_.size();
    long fd;
    do {
        fd = syscall(SYS_openat2, beneath_fd_, rel, &how, sizeof(how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0 && errno == EXDEV) {
        TFSERR("output file(%s) would lie outside directory(%s) through a link or \"..\": refused.",
               path, beneath_path_.c_str());
        errno = EXDEV;
    }
    return static_cast<int>(fd);
}

void TfsFdCache::MakeParentDirectories(const char* path) const {
    if (beneath_fd_ < 0 || strncmp(path, beneath_path_.c_str(), beneath_path_.size()) != 0) {
        make_parent_directories(path);
        return;
    }
    // One component at a time, each opened without following any link: a link planted in
    // the way ends the walk rather than leading the new directories elsewhere.
    std::string rel(path + beneath_path_.size());
    const size_t last = rel.rfind('/');
    if (last == std::string::npos) return;  // directly below: nothing to make
    rel.resize(last);
    int dir = fcntl(beneath_fd_, F_DUPFD_CLOEXEC, 0);
    bool made = false;
    size_t start = 0;
    while (dir >= 0 && start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == "." || part == "..") break;
        if (mkdirat(dir, part.c_str(), 0755) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            break;
        }
        struct open_how how;
        memset(&how, 0, sizeof(how));
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int next = static_cast<int>(syscall(SYS_openat2, dir, part.c_str(), &how, sizeof(how)));
        close(dir);
        dir = next;
    }
    if (dir >= 0) close(dir);
    if (made) {
        TFSWAN("Directories of output file(%s) were missing, so they are made again.", path);
    }
}

bool TfsFdCache::Initialize() {
    if (epoll_fd_ == -1) {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) {
            TFSERR("Could not make epoll fd by errno(%d).", errno);
            epoll_fd_ = -1;
            Close();
            return false;
        }
    }
    if (worker_running_) return true;
    MakeInotify();  // without it the cache still writes; the watcher tries again

    // The worker blocks SIGUSR2 itself, but a kick may come before it gets there; it is
    // therefore born with SIGUSR2 blocked, inherited from this thread's mask for a moment.
    sigset_t usr2, saved;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &saved);
    worker_running_ = true;
    int rc;
    {
        grapnel::MutexGuard guard(kick_mutex_);
        rc = pthread_create(&worker_thread_, nullptr, WorkerThread, this);
        worker_started_ = rc == 0;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        TFSERR("Could not create thread by errno(%d)", rc);
        worker_running_ = false;
        Close();
        return false;
    }
    return true;
}

bool TfsFdCache::Close() {
    if (worker_running_) {
        bool kicked, joinable;
        {
            grapnel::MutexGuard guard(kick_mutex_);
            worker_running_ = false;
            kicked = KickSignalLocked();
            joinable = worker_started_;
            worker_started_ = false;  // no kick may reach the thread once it is joined
        }
        if (kicked) {
            int rc = pthread_join(worker_thread_, nullptr);
            if (rc != 0) {
                TFSERR("Failed to wait thread exiting by errno(%d), but continue,,,", rc);
            } else {
                TFSMSG("Succeed to wait thread exiting,");
            }
        } else {
            TFSERR("Could not kick signal, but continue...");
            // A kick fails only for a thread that has already ended: reclaim it.
            if (joinable) pthread_join(worker_thread_, nullptr);
        }
    }

    {
        grapnel::SpinLockGuard hold(map_lock_);
        // Closing the instance below removes every watch at once, so none is removed singly.
        for (auto& node : file_map_) {
            if (node.second) node.second->watch_fd = -1;
        }
        watches_.clear();
        for (auto& node : file_map_) {
            if (node.second) DeleteFileWatch(node.second);
        }
        file_map_.clear();
    }

    if (inotify_fd_ != -1) {
        close(inotify_fd_);
        inotify_fd_ = -1;
    }
    inotify_missing_ = false;
    if (epoll_fd_ != -1) {
        close(epoll_fd_);
        epoll_fd_ = -1;
    }
    return true;
}

bool TfsFdCache::MakeInotify() {
    if (inotify_fd_ != -1) return true;
    // One instance for every file of the cache (see Watching in the header). It is
    // level-triggered: the watcher reads a bounded amount at a time and comes back.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        if (!inotify_missing_) {
            TFSERR("Could not create the inotify instance of the output-file cache by errno(%d), "
                   "so rotated output files are not noticed until one can be made.",
                   errno);
        }
        inotify_missing_ = true;
        return false;
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (!inotify_missing_) {
            TFSERR("Could not add inotify fd(%d) to epoll fd(%d) by errno(%d), so rotated output "
                   "files are not noticed until it can be.",
                   fd, epoll_fd_, errno);
        }
        inotify_missing_ = true;
        close(fd);
        return false;
    }
    if (inotify_missing_) {
        TFSMSG("The inotify instance of the output-file cache is made at last: rotated output "
               "files are noticed again.");
    }
    inotify_missing_ = false;
    inotify_fd_ = fd;
    return true;
}

PTFSFW TfsFdCache::GetFileWatch(const char* path, int flags, mode_t mode) {
    if (!path || !*path) {
        TFSERR("filepath is empty.");
        return nullptr;
    }

    // Opening may block (a slow file system, a FIFO without reader), so it happens outside
    // the spin lock; a thread that lost the race to cache the path closes its descriptor.
    // A descriptor opened before an entry of the cache was dropped may name a file that has
    // been rotated away since, while a newer file was cached and dropped in the meantime:
    // caching it would send later writes back into an older file. Such an open is made again
    // (a few times at most; the watcher drops a stale entry that still gets through).
    constexpr int kOpenAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        uint64_t generation;
        {
            grapnel::SpinLockGuard hold(map_lock_);
            auto found = file_map_.find(path);
            if (found != file_map_.end() && !found->second) {
                TFSERR("WHY: PTFSFW pointer for %s is NULL, try to recover...", path);
                file_map_.erase(found);
                found = file_map_.end();
            }
            if (found != file_map_.end() && found->second->output_fd != -1) {
                PTFSFW entry = found->second;
                ++entry->users;
                return entry;
            }
            generation = drop_generation_;
        }

        int fd = OpenOutput(path, flags, mode);
        if (fd < 0 && errno == ENOENT && (flags & O_CREAT) &&
            (make_directories_.load() || WasDropped(path))) {
            // The file was open here before, so its directories existed: they have been
            // removed since (or the owner makes every output's directories). A path never
            // opened keeps its directories to whoever made them.
            MakeParentDirectories(path);
            fd = OpenOutput(path, flags, mode);
        }
        if (fd < 0) {
            TFSERR("Could not create/open output file(%s) by errno(%d).", path, errno);
            return nullptr;
        }
        PTFSFW fresh = new tfs_file_watch_info();
        fresh->path = path;
        fresh->output_fd = fd;
        fill_identity(fresh, fd);

        PTFSFW entry = nullptr;
        bool inserted = false, adopted = false;
        {
            grapnel::SpinLockGuard hold(map_lock_);
            auto found = file_map_.find(path);
            if (found != file_map_.end() && found->second && found->second->output_fd != -1) {
                entry = found->second;  // another writer cached it meanwhile
            } else if (drop_generation_ != generation && attempt < kOpenAttempts) {
                entry = nullptr;        // opened before a drop: open again
            } else if (found != file_map_.end() && found->second) {
                entry = found->second;  // cached but not open: adopt our descriptor
                entry->output_fd = fd;
                entry->dev_id = fresh->dev_id;
                entry->inode_id = fresh->inode_id;
                entry->length.store(fresh->length.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
                fresh->output_fd = -1;
                adopted = true;
            } else {
                if (found != file_map_.end()) file_map_.erase(found);
                entry = fresh;
                file_map_.emplace(entry->path, entry);
                inserted = true;
            }
            if (entry) ++entry->users;
        }

        if (!inserted) {
            if (fresh->output_fd != -1) close(fresh->output_fd);
            delete fresh;
        }
        if (!entry) continue;
        if (inserted || adopted) {
            TFSMSG("Succeed open file %s, before adding file watch yet.", path);
        }
        if (inserted && !KickSignal()) TFSERR("Could not kick signal, but continue...");
        return entry;
    }
}

void TfsFdCache::ReleaseFileWatch(PTFSFW entry) {
    bool last;
    {
        grapnel::SpinLockGuard hold(map_lock_);
        --entry->users;
        last = entry->dropped && entry->users == 0;
    }
    if (last) {
        if (entry->output_fd != -1) close(entry->output_fd);
        delete entry;
    }
}

bool TfsFdCache::Write(const char* path, int flags, mode_t mode, const void* data,
                       size_t length, TfsFdWriteNote* note) {
    if (!path) path = "";
    PTFSFW entry = GetFileWatch(path, flags, mode);
    int fd;
    if (entry) {
        fd = entry->output_fd;
    } else {
        TFSWAN("Could not open file(%s) by caching fd method, but try to open directly", path);
        fd = OpenOutput(path, flags, mode);
        if (fd < 0) {
            const int cause = errno;
            TFSERR("Could not create/open output file(%s) by errno(%d).", path, cause);
            errno = cause;
            return false;
        }
    }

    // The write goes ahead even when the lock could not be taken. Only a lock that was taken
    // is released: a failed lock holds nothing, and unlocking the range anyway would release
    // it for another thread of this process that has taken it on the same file meanwhile.
    // A cached descriptor's file is known from its open (device and inode do not change
    // while it stays open), so the lock need not fstat it again on every write.
    const bool known = entry && (entry->dev_id != 0 || entry->inode_id != 0);
    const bool locked =
        (known ? grapnel_rwlock_wrlock_file(fd, static_cast<dev_t>(entry->dev_id),
                                            static_cast<ino_t>(entry->inode_id), 0, 1)
               : grapnel_rwlock_wrlock(fd, 0, 1)) == 0;
    // A write that fails part-way (a full file system) is taken back while the lock is still
    // held, or the next buffer would be glued to its fragment. Without the lock other writers
    // may have appended after the fragment, so it stays rather than cutting their buffers.
    //
    // The length before the write: the entry's count, exact while the lock is held and only
    // this process appends (taken by fstat when it is unknown). Without the lock fstat tells
    // it, and the count is given up: another writer of this process may move the file on
    // meanwhile. A file opened without the cache (or not known by device and inode) is written
    // without a note.
    constexpr uint64_t kUnknown = tfs_file_watch_info::kUnknownLength;
    uint64_t before = kUnknown;
    if (entry && locked) {
        before = entry->length.load(std::memory_order_relaxed);
        if (before == kUnknown) before = file_length(fd);
    } else if (entry) {
        entry->length.store(kUnknown, std::memory_order_relaxed);
        if (note) before = file_length(fd);
    }
    if (note && known && before != kUnknown) {
        note->BeforeWrite(path, entry->dev_id, entry->inode_id, before, length);
    }
    size_t done = 0;
    bool written = tfs_write(fd, data, length, &done);
    const int write_errno = written ? 0 : errno;  // the caller may decide on the cause
    bool cut = done == 0;   // the file holds nothing of a failed write
    if (!written) {
        TFSERR("Could not write to output file(%s) by errno(%d).", path, errno);
        if (done > 0) {
            if (locked) {
                cut = cut_partial_append(fd, path, done);
            } else {
                TFSERR("Output file(%s) keeps %zu bytes of a failed write: it was written "
                       "without its lock.",
                       path, done);
            }
        }
    }
    if (entry && locked) {
        entry->length.store(written ? (before == kUnknown ? kUnknown : before + length)
                                    : (cut ? before : kUnknown),
                            std::memory_order_relaxed);
    }
    if (locked) grapnel_rwlock_unlock(fd, 0, 1);

    if (entry) {
        ReleaseFileWatch(entry);
    } else {
        close(fd);
    }
    if (!written) errno = write_errno;
    return written;
}

TfsFdCache::CutResult TfsFdCache::CutBack(const char* path, uint64_t dev_id,
                                          uint64_t inode_id, uint64_t size, uint64_t most,
                                          std::string& outcome) const {
    // No O_CREAT: a file that is gone has nothing to take back. O_NOFOLLOW: a link put in its
    // place since is not followed to cut some other file.
    const int fd = OpenOutput(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        const int err = errno;
        outcome = err == ENOENT ? "it is gone" : std::string("it could not be opened (") +
                                                     strerror(err) + ")";
        return err == ENOENT ? CutResult::kLeft : CutResult::kFailed;
    }
    struct stat st;
    CutResult result;
    if (fstat(fd, &st) != 0) {
        outcome = std::string("it could not be looked at (") + strerror(errno) + ")";
        result = CutResult::kFailed;
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != dev_id ||
               static_cast<uint64_t>(st.st_ino) != inode_id) {
        outcome = "the path leads to another file now (rotated or replaced)";
        result = CutResult::kLeft;
    } else if (static_cast<uint64_t>(st.st_size) <= size) {
        outcome = "it holds nothing of the write";
        result = CutResult::kNothingToCut;
    } else if (static_cast<uint64_t>(st.st_size) - size > most) {
        outcome = "it is " + std::to_string(st.st_size) + " bytes long, more than the write " +
                  "could have made it (" + std::to_string(size) + " + " + std::to_string(most) +
                  "): something else wrote to it";
        result = CutResult::kLeft;
    } else if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        outcome = std::string("it could not be cut (") + strerror(errno) + ")";
        result = CutResult::kFailed;
    } else {
        outcome = std::to_string(static_cast<uint64_t>(st.st_size) - size) +
                  " bytes were cut off its end, back to " + std::to_string(size);
        result = CutResult::kCut;
    }
    close(fd);
    return result;
}

bool TfsFdCache::Register(const char* path, int flags, mode_t mode, uint64_t& dev_id,
                          uint64_t& inode_id) {
    PTFSFW entry = GetFileWatch(path, flags, mode);
    if (!entry) {
        TFSERR("Could not get file watch for file(%s)", path ? path : "");
        return false;
    }
    dev_id = entry->dev_id;
    inode_id = entry->inode_id;
    ReleaseFileWatch(entry);
    return true;
}

bool TfsFdCache::Find(const char* path, uint64_t dev_id, uint64_t inode_id) {
    if (!path || !*path) {
        TFSERR("filepath is empty.");
        return false;
    }
    grapnel::SpinLockGuard hold(map_lock_);
    auto found = file_map_.find(path);
    return found != file_map_.end() && found->second && found->second->dev_id == dev_id &&
           found->second->inode_id == inode_id;
}

bool TfsFdCache::KickSignal() {
    grapnel::MutexGuard guard(kick_mutex_);
    return KickSignalLocked();
}

bool TfsFdCache::KickSignalLocked() {
    if (!worker_started_) return false;
    int rc = pthread_kill(worker_thread_, SIGUSR2);
    if (rc != 0) {
        TFSERR("Could not kick signal %d by errno(%d).", SIGUSR2, rc);
        return false;
    }
    return true;
}

int TfsFdCache::MakeSignalFd() {
    sigset_t set;
    if (sigemptyset(&set) != 0 || sigaddset(&set, SIGUSR2) != 0) {
        TFSERR("Could not allow %d signal by errno(%d)", SIGUSR2, errno);
        return -1;
    }
    int rc = pthread_sigmask(SIG_SETMASK, &set, nullptr);
    if (rc != 0) {
        TFSERR("Could not allow %d signal by errno(%d)", SIGUSR2, rc);
        return -1;
    }
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        TFSERR("Could not make signalfd for %d signal by errno(%d)", SIGUSR2, errno);
        return -1;
    }
    return fd;
}

void* TfsFdCache::WorkerThread(void* arg) {
    pthread_setname_np(pthread_self(), "tfs-fdwatch");
    if (!arg) {
        TFSERR("parameter is wrong.");
        return nullptr;
    }
    TfsFdCache* cache = static_cast<TfsFdCache*>(arg);
    int signal_fd = MakeSignalFd();
    if (signal_fd < 0) {
        TFSERR("could not set signal.");
        return nullptr;
    }
    const int epoll_fd = cache->epoll_fd_;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = signal_fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &event) != 0) {
        TFSERR("Could not set signal fd(%d) to epoll fd(%d) by errno(%d)", signal_fd, epoll_fd,
               errno);
        close(signal_fd);
        return nullptr;
    }

    while (cache->worker_running_) {
        if (!cache->AddAllFileWatches()) {
            TFSERR("Failed to check and add epoll events.");
            break;
        }
        struct epoll_event events[kMaxEvents];
        // Without an inotify instance (the user's limit reached) the watcher comes back now
        // and then to make one.
        const int timeout = cache->inotify_fd_ == -1 ? kInotifyRetryMs : -1;
        int count = epoll_pwait(epoll_fd, events, kMaxEvents, timeout, nullptr);
        if (count < 0) {
            if (errno == EINTR) continue;
            TFSERR("Something error occured in waiting event fd(%d) by errno(%d)", epoll_fd,
                   errno);
            break;
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == signal_fd) {
                struct signalfd_siginfo info;
                ssize_t got = read(signal_fd, &info, sizeof(info));
                if (got != static_cast<ssize_t>(sizeof(info))) {
                    TFSWAN("the result length(%zd) which is read from signal fd(%d) is wrong "
                           "length, errno is %d.",
                           got, signal_fd, errno);
                } else if (info.ssi_signo != SIGUSR2) {
                    TFSWAN("Caught signal from signal fd(%d) is %u signal(expected %d signal), "
                           "but continue...",
                           signal_fd, info.ssi_signo, SIGUSR2);
                }
                if (!cache->worker_running_) break;
            } else if (fd == cache->inotify_fd_) {
                cache->HandleInotifyEvents();  // a failed read is logged; the next wake retries
            }
        }
    }

    if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, signal_fd, nullptr) != 0) {
        TFSERR("Failed to remove signal fd(%d) from epoll fd(%d) by errno(%d), but continue...",
               signal_fd, epoll_fd, errno);
    }
    close(signal_fd);
    return nullptr;
}

bool TfsFdCache::AddAllFileWatches() {
    if (!worker_running_) {
        TFSERR("Why call this method when thread does not run.");
        return false;
    }
    if (!MakeInotify()) return true;  // logged once; writes go on unwatched meanwhile
    // Entries without a watch at the start of this pass: a file renamed or removed between
    // its open and its watch sent its event to nobody (or its watch could not be set for the
    // missing path, or the watch was set on the file that is at the path now), so each of them
    // is checked once against the file that is actually open.
    Candidates unwatched;
    {
        grapnel::SpinLockGuard hold(map_lock_);
        for (auto& node : file_map_) {
            PTFSFW entry = node.second;
            if (!entry || entry->watch_fd != -1) continue;
            unwatched.push_back({entry->path, entry, entry->dev_id, entry->inode_id});
            AddFileWatch(entry);  // a failure is logged; the next pass tries again
        }
    }
    DropIfRotated(unwatched, "was rotated before its watch was set, so the cached file is dropped.");
    return true;
}

bool TfsFdCache::AddFileWatch(PTFSFW entry) {
    if (!entry) {
        TFSERR("pfw is NULL");
        return false;
    }
    if (inotify_fd_ == -1) {
        TFSERR("inotify fd is not initialized.");
        return false;
    }
    if (entry->watch_fd != -1) return true;
    const int wd = inotify_add_watch(inotify_fd_, entry->path.c_str(), kWatchEvents);
    if (wd < 0) {
        TFSERR("Could not add a watch for %s to inotify fd(%d) by errno(%d).", entry->path.c_str(),
               inotify_fd_, errno);
        return false;
    }
    // A file another entry watches already gives that entry's descriptor back (the mask is the
    // same): both are listed under it.
    entry->watch_fd = wd;
    watches_[wd].push_back(entry);
    TFSMSG("Succeed adding new file watch(%d) for %s", wd, entry->path.c_str());
    return true;
}

bool TfsFdCache::HandleInotifyEvents() {
    // What each watch descriptor was told, gathered over a few reads; a descriptor's events
    // are handled together, and the instance, being level-triggered, wakes the watcher again
    // for what is left.
    constexpr int kReadsPerWake = 16;
    std::unordered_map<int, uint32_t> masks;
    bool overflow = false, failed = false;
    alignas(struct inotify_event) char buffer[kInotifyBufferSize];
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
        ssize_t got = read(inotify_fd_, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (errno != EAGAIN) {
                TFSWAN("errno(%d) occurred during reading from inotify fd(%d)", errno, inotify_fd_);
                failed = true;
            }
            break;
        }
        if (got == 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            const struct inotify_event* ev =
                reinterpret_cast<const struct inotify_event*>(buffer + off);
            if (ev->mask & IN_Q_OVERFLOW) {
                overflow = true;
            } else if (ev->wd >= 0) {
                masks[ev->wd] |= ev->mask;
            }
            off += static_cast<ssize_t>(sizeof(struct inotify_event)) + ev->len;
        }
    }
    if (masks.empty() && !overflow) return !failed;

    // A changed attribute (such as one hard link fewer) only counts for an entry whose path no
    // longer leads to its cached file; those are checked first, outside the spin lock, so that
    // they are handled before the files that this read shows gone.
    Candidates changed;
    {
        grapnel::SpinLockGuard hold(map_lock_);
        if (overflow) {
            for (auto& node : file_map_) {
                PTFSFW entry = node.second;
                if (entry && entry->watch_fd != -1) {
                    changed.push_back({entry->path, entry, entry->dev_id, entry->inode_id});
                }
            }
        } else {
            for (const auto& [wd, mask] : masks) {
                if (!(mask & IN_ATTRIB) || (mask & (kGoneEvents | IN_IGNORED))) continue;
                auto found = watches_.find(wd);
                if (found == watches_.end()) continue;  // removed since; its late events
                for (PTFSFW entry : found->second) {
                    changed.push_back({entry->path, entry, entry->dev_id, entry->inode_id});
                }
            }
        }
    }
    if (overflow) {
        TFSWAN("inotify fd(%d) lost events (its queue overflowed), so all %zu watched output "
               "files are checked against their paths.",
               inotify_fd_, changed.size());
    }
    DropIfRotated(changed, "changed (an attribute event) and its path leads elsewhere now, so "
                           "the cached file is dropped.");

    grapnel::SpinLockGuard hold(map_lock_);
    for (const auto& [wd, mask] : masks) {
        if (!(mask & (kGoneEvents | IN_IGNORED))) continue;
        auto found = watches_.find(wd);
        if (found == watches_.end()) continue;
        std::vector<PTFSFW> entries = found->second;  // the drops below take them off
        if (mask & IN_IGNORED) {
            // The kernel removed the watch itself (its file was freed, or its file system
            // unmounted): it is not removed again, and an entry not dropped here is watched
            // anew, and checked, by the next pass.
            watches_.erase(found);
            for (PTFSFW entry : entries) entry->watch_fd = -1;
            if (!(mask & kGoneEvents)) continue;
        }
        for (PTFSFW entry : entries) {
            auto node = file_map_.find(entry->path);
            if (node == file_map_.end() || node->second != entry) continue;
            TFSMSG("Caught inotify event(remove or move) for watch(%d) of %s, and succeed "
                   "deleting file watch.",
                   wd, entry->path.c_str());
            DropRotated(node);
        }
    }
    return !failed;
}

void TfsFdCache::DropIfRotated(const Candidates& candidates, const char* why) {
    for (const auto& c : candidates) {
        if (path_names_file(c.path, c.dev_id, c.inode_id)) continue;
        // Only this thread removes entries while it runs, so the pointer is still the entry
        // if the path still maps to it.
        bool ours;
        {
            grapnel::SpinLockGuard hold(map_lock_);
            auto found = file_map_.find(c.path);
            ours = found != file_map_.end() && found->second == c.entry;
            if (ours) DropRotated(found);
        }
        if (ours) TFSMSG("%s %s", c.path.c_str(), why);
    }
}

void TfsFdCache::DropRotated(FileMap::iterator node) {
    PTFSFW entry = node->second;
    dropped_paths_.insert(node->first);  // copies the path only the first time it is dropped
    file_map_.erase(node);
    DeleteFileWatch(entry);
}

bool TfsFdCache::WasDropped(const char* path) {
    grapnel::SpinLockGuard hold(map_lock_);
    return dropped_paths_.find(path) != dropped_paths_.end();
}

void TfsFdCache::UnwatchEntry(PTFSFW entry) {
    const int wd = entry->watch_fd;
    if (wd == -1) return;
    entry->watch_fd = -1;
    auto found = watches_.find(wd);
    if (found == watches_.end()) return;
    std::vector<PTFSFW>& entries = found->second;
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
    if (!entries.empty()) return;  // another path still watches this file
    watches_.erase(found);
    if (inotify_fd_ != -1 && inotify_rm_watch(inotify_fd_, wd) != 0) {
        TFSERR("Failed to remove watch fd(%d) from inotify fd(%d) by errno(%d), but "
               "continue...",
               wd, inotify_fd_, errno);
    }
}

void TfsFdCache::DeleteFileWatch(PTFSFW entry) {
    if (!entry) {
        TFSERR("pfw is NULL");
        return;
    }
    ++drop_generation_;
    UnwatchEntry(entry);
    TFSMSG("Succeed deleting file watch for %s", entry->path.c_str());
    if (entry->users > 0) {
        // A Write still uses the descriptor: the last one closes it and frees the entry.
        entry->dropped = true;
        return;
    }
    if (entry->output_fd != -1) {
        close(entry->output_fd);
        entry->output_fd = -1;
    }
    delete entry;
}
