// Output-file descriptor cache: one open descriptor per output-file path, watched with
// inotify so that a rotated (renamed away, removed or replaced) file is dropped and the next
// write opens the path again, creating a new file.
//
// Watching: the cache holds one inotify instance for all its files, not one per file, so that
// a thousand open outputs cost one of the user's instances (fs.inotify.max_user_instances is
// 128 on many hosts, shared by every program of that user) and one watch each. The kernel
// gives one watch descriptor per file (inode) in an instance, so entries whose paths lead to
// the same file (hard links, a path spelled two ways) share it: an event on it is checked for
// every one of them, and the watch is removed with the last of them. When the instance's
// queue overflows and events are lost, every watched entry is checked against its path.
//
// One TfsFdCache exists per program. Call Initialize before the first Register or Write and
// Close after every writer has stopped (the destructor calls Close as well). Writes to one
// file are serialised across threads and processes with the grapnel exclusive file lock, and
// each buffer is written whole while the lock is held, so buffers never interleave.
//
// Ownership: the cache owns its entries (tfs_file_watch_info) and their descriptors. Callers
// never see an entry; Write, Register and Find take a path and copy results out.
//
// Directories: a path whose file the watcher dropped is remembered. When opening it again
// finds its directory gone as well, the missing directories are made again first, so that
// removing an output directory loses no later write. A path never opened before is opened as
// it is: making its directories is its caller's decision, unless the owner said with
// MakeMissingDirectories that every output's directories are its to make (the client, which
// makes them at start anyway; the server wants those below its base directory to exist).
//
// Failed writes: a write that fails part-way is cut back off the file (under the file lock),
// so a file only holds whole buffers and the next one starts on a buffer boundary.
//
// Lengths: each entry keeps the length of its file, taken by fstat at the open and then moved
// on by every write it makes, so that a write can tell a TfsFdWriteNote the length before it
// without a system call. The count is exact while this process alone appends to the file (what
// tidefssvr's outputs are); a writer elsewhere makes it low, which CutBack's checks allow for.
//
// Entry lifetime: an entry that a Write is still using stays allocated and its output
// descriptor stays open even when the watcher drops it from the map meanwhile; the last
// writer to finish with a dropped entry closes the descriptor and frees the entry. Writes
// that started before the watcher noticed a rotation therefore land in the old file.
//
// Threads: any number of writers plus the cache's one watcher thread. The watcher is woken
// with SIGUSR2 sent to it alone (pthread_kill); it blocks that signal in itself and reads it
// through a signalfd, and it starts with SIGUSR2 already blocked, so an early wake-up cannot
// end the process.
//
// Descriptors the cache opens are close-on-exec, so plug-in programs do not inherit them.
//
// Locks: the spin lock guards the map, the entries' fields and the table of watch
// descriptors for a few steps at a time; it is never held across opening a new file, a write
// or a stat (the watcher adds and removes watches and closes dropped descriptors under it).
// The grapnel file lock is taken without the spin lock held. kick_mutex_ is taken without the
// spin lock held. The order holds because the spin lock is a leaf: nothing else is taken while
// it is held, and the shared inotify instance brought no lock of its own (its table is under
// the same spin lock, and only the watcher thread reads the instance). The instance and the
// epoll descriptor are made by Initialize before the watcher starts (the instance by the
// watcher itself when that failed) and closed by Close after it is joined, so the watcher
// uses them without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "ext/grapnel/grapnel.h"

// Told of each write just before it is made, with the file's lock held: the path as Write got
// it, the open file's device and inode, its length before the write and the write's length.
// Whoever must be able to take an interrupted write back later notes these (tidefssvr's
// delivery state). Called on the writing thread; it must not call into the cache.
class TfsFdWriteNote {
public:
    virtual void BeforeWrite(const char* path, uint64_t dev_id, uint64_t inode_id,
                             uint64_t size, size_t length) = 0;

protected:
    ~TfsFdWriteNote() = default;
};

// One cached output file.
struct tfs_file_watch_info {
    std::string path;        // exactly as the caller gave it; equal to the map key
    // Watch descriptor in the cache's inotify instance, -1: not watched (yet). Other entries
    // whose paths lead to the same file have the same one. REQUIRES: the spin lock held.
    int watch_fd = -1;
    int output_fd = -1;      // -1: not open
    uint64_t dev_id = 0;     // device of the open file, 0 if fstat failed
    uint64_t inode_id = 0;   // inode of the open file, 0 if fstat failed
    // The file's length after this process's last write to it (see Lengths above);
    // kUnknownLength when it must be taken by fstat before the next noted write. Changed by
    // writers with the file lock held; atomic because a write whose lock failed marks it
    // unknown without that lock.
    static constexpr uint64_t kUnknownLength = ~0ULL;
    std::atomic<uint64_t> length{kUnknownLength};

    // Bookkeeping for writers that hold the entry outside the spin lock.
    // REQUIRES: the cache's spin lock held to read or change them.
    int users = 0;           // Writes (and Registers) currently holding this entry
    bool dropped = false;    // erased from the map; the last user closes and frees it
};
typedef tfs_file_watch_info* PTFSFW;

class TfsFdCache {
public:
    TfsFdCache();
    virtual ~TfsFdCache();

    TfsFdCache(const TfsFdCache&) = delete;
    TfsFdCache& operator=(const TfsFdCache&) = delete;

    // Creates the epoll descriptor and the cache's one inotify instance, and starts the
    // watcher thread. True when epoll and the thread exist: without the instance (the user's
    // inotify instances used up, logged) files are written unwatched until the watcher, trying
    // again every second, makes one, and then watched.
    bool Initialize();
    // With on, an open for creating that finds the file's directory missing makes it (and
    // its parents) and opens again, for every path, not only the rotated ones.
    void MakeMissingDirectories(bool on) { make_directories_.store(on); }
    // Paths below `dir` (a directory, given as an absolute path that ends in "/") are opened
    // beneath it from then on: no link, ".." or mount crossing may lead out of it (links that
    // stay inside work), and directories made again there are made without following any
    // link. A path that would leave it fails with EXDEV. Call before the first Write; false
    // (logged) when `dir` cannot be opened.
    bool SetBeneath(const std::string& dir);
    // Stops the watcher, closes every cached file, empties the map, closes the inotify
    // instance (every watch goes with it) and epoll.
    // Always true. A Write still running finishes on its descriptor, which it then closes;
    // a later Write caches the file again (unwatched until the next Initialize).
    bool Close();
    // Appends all length bytes to the file at path (opened with flags and mode when it is
    // not cached yet) under the exclusive file lock. Falls back to a direct open, write and
    // close when the file cannot be cached. True when every byte was written; on false none
    // of them stays in the file (unless the lock could not be taken, or cutting failed; both
    // are logged), and errno holds the cause.
    // With `note`, it is told of the write just before it is made (see TfsFdWriteNote); it is
    // not told when the file's length cannot be known (fstat failed).
    bool Write(const char* path, int flags, mode_t mode, const void* data, size_t length,
               TfsFdWriteNote* note = nullptr);
    // Takes back a write that a kill interrupted: the file at `path`, opened as Write opens it
    // (beneath SetBeneath's directory when it lies below it) but never created and never
    // through a link in its last component, is cut back to `size` bytes when it is still the
    // file with this device and inode and its length is above `size` by at most `most` bytes
    // (what that write could have added). Otherwise it is left as it is: a file rotated away,
    // replaced or written by others since is not cut. `outcome` says in words what was done or
    // why not.
    enum class CutResult { kCut, kNothingToCut, kLeft, kFailed };
    CutResult CutBack(const char* path, uint64_t dev_id, uint64_t inode_id, uint64_t size,
                      uint64_t most, std::string& outcome) const;
    // Makes sure the file is cached and open; copies out its device id and inode.
    bool Register(const char* path, int flags, mode_t mode, uint64_t& dev_id, uint64_t& inode_id);
    // True when path is cached and its open file has exactly this device id and inode.
    bool Find(const char* path, uint64_t dev_id, uint64_t inode_id);

private:
    using FileMap = std::map<std::string, PTFSFW, std::less<>>;  // byte-wise order; finds by char*

    // Looks the path up or opens and caches it; the returned entry is held for the caller
    // (users + 1) and must be given back with ReleaseFileWatch. Null on failure.
    PTFSFW GetFileWatch(const char* path, int flags, mode_t mode) EXCLUDES(map_lock_);
    // Gives back an entry obtained from GetFileWatch; frees it when it was dropped meanwhile
    // and this was its last user.
    void ReleaseFileWatch(PTFSFW entry) EXCLUDES(map_lock_);
    // An entry to be checked against its path outside the spin lock, with what it had then.
    struct Candidate {
        std::string path;
        PTFSFW entry;
        uint64_t dev_id, inode_id;
    };
    using Candidates = std::vector<Candidate>;

    // Watches the entry's path in the shared instance (true when it is watched).
    bool AddFileWatch(PTFSFW entry) REQUIRES(map_lock_);
    // The watcher's pass before it waits: watches every unwatched entry, then drops those of
    // them whose path no longer leads to their open file.
    bool AddAllFileWatches() EXCLUDES(map_lock_);
    bool KickSignal() EXCLUDES(kick_mutex_);
    bool KickSignalLocked() REQUIRES(kick_mutex_);
    // Reads what the shared instance has queued (a bounded amount at a time) and drops the
    // entries it shows rotated. False (logged) when reading failed.
    bool HandleInotifyEvents() EXCLUDES(map_lock_);
    // Drops each candidate whose path no longer leads to its file and which is still the
    // entry of its path; `why` ends the log line of each drop.
    void DropIfRotated(const Candidates& candidates, const char* why) EXCLUDES(map_lock_);
    // Takes the entry off its watch descriptor; the watch itself is removed with its last
    // entry.
    void UnwatchEntry(PTFSFW entry) REQUIRES(map_lock_);
    // Unwatches the entry and closes its descriptor, then frees it; when writers still hold
    // it, only the watch goes now and the last writer closes and frees the rest. The entry is
    // already out of the map (or the map is being emptied).
    void DeleteFileWatch(PTFSFW entry) REQUIRES(map_lock_);
    // The watcher's drop of a rotated file: remembers the path, erases the node and deletes
    // the entry.
    void DropRotated(FileMap::iterator node) REQUIRES(map_lock_);
    // True when the watcher has dropped a file at this path before. Takes the spin lock.
    bool WasDropped(const char* path) EXCLUDES(map_lock_);

    // Makes the shared inotify instance and adds it to epoll, unless it exists; true when it
    // does. A failure is logged once until an instance is made.
    bool MakeInotify();

    static int MakeSignalFd();
    static void* WorkerThread(void* cache);

    // Guards file_map_, watches_ and the users, dropped and watch_fd fields of the entries.
    // Never held while kick_mutex_ is taken (see Locks above).
    grapnel::SpinLock map_lock_;
    std::atomic<bool> worker_running_;      // the watcher thread runs (cleared to stop it)
    int epoll_fd_;                          // -1: none
    // The cache's one inotify instance, -1: none. Made by Initialize or, when that failed,
    // by the watcher; closed by Close once the watcher is joined. Used by Initialize, the
    // watcher and Close only, never by writers, so those threads take turns on it.
    int inotify_fd_ = -1;
    bool inotify_missing_ = false;          // making it failed, and that was logged
    pthread_t worker_thread_;
    FileMap file_map_ GUARDED_BY(map_lock_);
    // Watch descriptor -> the entries watched through it (one, unless several paths lead to
    // the same file). An entry is listed under its watch_fd and nowhere else.
    std::unordered_map<int, std::vector<PTFSFW>> watches_ GUARDED_BY(map_lock_);
    // Every path whose file the watcher has dropped (see Directories above); never shrinks,
    // so it holds at most one copy of each output path ever rotated.
    std::set<std::string, std::less<>> dropped_paths_ GUARDED_BY(map_lock_);
    std::atomic<bool> make_directories_{false};  // MakeMissingDirectories
    std::string beneath_path_;                   // SetBeneath: the directory, ending in "/"
    int beneath_fd_ = -1;                        // ... and its O_PATH descriptor, -1 none

    // Opens the output file at path: beneath beneath_fd_ when it lies below it.
    int OpenOutput(const char* path, int flags, mode_t mode) const;
    // Makes the missing directories above path again (see MakeMissingDirectories).
    void MakeParentDirectories(const char* path) const;
    // Entries dropped so far; an open that began before a drop is not cached unchecked.
    uint64_t drop_generation_ GUARDED_BY(map_lock_) = 0;

    // Guards worker_thread_ against a kick racing with Close: no pthread_kill may reach a
    // thread that has been joined. Taken after the spin lock is released, never with it.
    grapnel::Mutex kick_mutex_;
    // worker_thread_ may be signalled and joined
    bool worker_started_ GUARDED_BY(kick_mutex_) = false;
};
