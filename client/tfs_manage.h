// The transfer manager: the client's central object, one per process.
//
// TfsManage owns the configuration and rule tree (TfsInfo), the output-file cache, the
// plug-in manager, the local store handle through which transfers leave the host, and one
// write buffer per target file. It runs the two-step start-up (permissions, then
// configuration with the optional corvex start, store attach and transaction), routes
// written bytes into the buffers, decides when buffered lines are sent (inline on a write,
// on a close, from the time-up worker) and runs the end processing once.
//
// Calling order: constructor, SetMountPoint, Initialize(umask, uid, gid),
// Initialize(configuration, ...), then Push/Flush/Close from any FUSE thread, Clean at the
// end (also run by the destructor; a second run logs a message, no error). The manager
// must stay alive until every callback that can reach it has returned.
//
// Pointers: a tfs_rule handed to Push/Flush/Close is owned by the configuration and lives
// until Clean. After Clean has begun, Push and UpdateMTime refuse (false) and Flush/Close do
// nothing (true: the end processing sends everything) instead of touching rules that Clean
// frees; Clean first waits for the calls already inside to leave. A write held back by the
// store's backpressure leaves by the transfer's stop limit (Clean) at the latest: its lines
// are then given up for the transfer, and the write fails. One that came through PushWrite
// with a wait stop also leaves as soon as the stop says so, taking none of its lines.
//
// Threads and where they must live: the time-up worker, the cache's watcher, the plug-in
// watch thread and the store's transaction threads are all started by
// Initialize(configuration, ...), so it must run in the process that serves the mount (after
// any fork into the background, never before one).
//
// Senders: a write through PushWrite whose lines fall due does not send them itself when the
// file only transfers (no local output file, no plug-in), its queue is short (under
// kSendQueueBytes of records) and a sender can take it at once (one is busy with this very
// file, or one sleeps with no other file waiting): it queues the lines and leaves the file
// to one of kSenderThreads sender threads, so that the reply to the writer, and with it the
// release of the kernel's lock on the file, does not wait for the store's set and the
// wake-up of its transaction thread. A sender waits 1 ms before it takes a file's lines out
// while no other file waits, or until a write finds kLingerBytes queued and ends the wait
// (TfsWriteBuff::Linger), so that the writes of that time join one value and wake nobody;
// a line leaves up to that much later. While the file keeps bringing lines and no other
// file waits, its sender stays with it (waits, sends, waits again) holding the send turn, so
// the writes of a stream never wake a sender; while writes come faster than one send, they
// leave in larger values.
// A file with a local output file or a plug-in is sent by its writes: a write that completes
// lines has delivered them there when it returns (and a plug-in that reads slowly holds its
// own writers, not a sender); for an output file alone the wake-up of a sender would cost
// the write about as much as the append it spares (measured, bench/pipeline/FINDINGS.md).
// When such a file does not transfer and its lines fall due at once (TRANSLINECNT 0, text
// mode), its write keeps them in direct form (tfs_wbuf.h) and appends them, after any lines
// queued before, without building records or a value (DeliverLocal, tfs_dispatch.h).
// The sender holds the file's delivery mutex from the take-out through the dispatch, as every
// sender does, so each writer's lines keep their order; a file is on the senders' list at
// most once (its send turn, tfs_wbuf.h), and one sender sends it at a time. A write that
// finds the queue long (the store or the output is slow) sends it together with its own
// lines itself as before, so that a full store still holds the writer and a signal still
// ends its wait (EINTR). While another file waits for a sender, a sender does not wait for
// room in the store: it puts its lines back in front and turns to the other file, so that
// one file held up by the store does not hold up the others. The end processing (Clean)
// stops the senders after every call has left and after they have sent everything queued.
//
// Locks, in order: buffer-map lock, then one write buffer's locks (its delivery mutex first,
// held from the take-out of a value through its dispatch so that a file's values leave in
// the order taken; then its spin locks), then the locks that dispatch takes underneath
// (plug-in manager, fd cache, file lock). The time-up worker never waits for a delivery
// mutex while it holds the map lock, and the rule-table lock is never held with either. The main lock is taken
// only by the Initialize steps and the second half of Clean, which reset the configuration
// (and so take its rule-table lock) while holding it; the end flag is set once by Clean and
// never cleared. No lock is held across a call into FUSE.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/tfs_info.h"
#include "ext/quarry/quarry.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"

class TfsWriteBuff;  // tfs_wbuf.h

// What PushWrite did with a write's bytes: all taken, withdrawn (none taken, the caller gave
// up while they waited), or failed (logged).
enum class TfsPushResult { taken, withdrawn, failed };

class TfsManage {
public:
    TfsManage();
    // Runs Clean (which only logs when it already ran), then destroys the members.
    virtual ~TfsManage();

    TfsManage(const TfsManage&) = delete;
    TfsManage& operator=(const TfsManage&) = delete;

    // The process-wide mount point (absolute path text, kept as given). Also handed to the
    // configuration, which refuses outputs that are the mount point itself.
    static bool SetMountPoint(const char* path);
    static const std::string& GetMountPoint();

    // Step 1: the default file and directory modes from the umask (the process umask when
    // null), and the owner of everything below the mount point (getuid/getgid when null).
    // Refused once a configuration is loaded.
    bool Initialize(const mode_t* pumask, const uid_t* puid, const gid_t* pgid);
    // Step 2: cache, plug-in manager, configuration, time-up worker, corvex start (when
    // run_corvex; its output goes to corvex_log, "/dev/null" when null or empty), store
    // attach, transaction plug-in, plug-in processes (waiting at the start gate).
    bool Initialize(const char* conf, bool run_corvex, const char* corvex_log);
    // After a failed step 2: what an operator must know and do, one line for the console
    // (an output file that cannot be made, a corvex node that does not run); empty when the
    // log lines alone tell it.
    const std::string& StartError() const { return start_error_; }

    // The write path: at most one short hold of the buffer-map lock (lookup, or insert on a
    // file's first write); lines that fall due are sent on the calling thread. False also when
    // the end processing has begun and those lines could not be sent (see Clean).
    bool Push(const char* data, size_t length, tfs_rule* rule, pid_t pid);
    // Push for a write whose caller may give up (a FUSE request that its process may
    // interrupt). wait_stop null: Push (taken or failed). Otherwise the write's lines are held
    // back (TfsWriteBatch) until it is known what becomes of them: when they are not due they
    // are queued at once; when they are, the write sends the queue and them itself, and while
    // it waits for the file's delivery mutex or for room in the store's transaction queue it
    // asks wait_stop. When that says stop, none of the write's bytes are kept (its lines are
    // freed, its writer's unfinished line is as before the write, the lines of earlier writes
    // it was sending are queued again in front) and the result is withdrawn; the caller can
    // report that nothing was written, and a retry of the same bytes takes each line once.
    TfsPushResult PushWrite(const char* data, size_t length, tfs_rule* rule, pid_t pid,
                            const QRYWaitStop* wait_stop);
    // Binary transfer mode: Close; otherwise nothing (true). FUSE sends a flush on every
    // close(), so every flush comes here and the mode is read inside the call guard.
    bool Flush(tfs_rule* rule, pid_t pid);
    // A file handle was released: the writer's unfinished line becomes a line, and every
    // queued line of the file is sent. The buffer stays for later opens.
    bool Close(tfs_rule* rule, pid_t pid);
    // Every writer's remainder of every file is sent and every buffer destroyed.
    // REQUIRES: buffer-map lock not held (it is held throughout).
    void CloseAll();
    // Sends the buffer's queued lines when due (or always when force), holding the buffer's
    // delivery mutex from the take-out through the dispatch (it may wait for it).
    // REQUIRES: buffer-map lock may be held; the buffer's own locks not held.
    bool CheckPush(TfsWriteBuff* buffer, tfs_rule* rule, bool force);
    // fsync of a file: its modification time becomes now. Refused after Clean began.
    bool UpdateMTime(tfs_rule* rule);
    // The end processing, once: worker joined, every buffer sent, plug-ins stopped (and the
    // plug-in manager's watch thread with them), pipes removed, cache closed, transaction plug-in unloaded, store detached, configuration
    // cleaned. False when it already ran or a step failed (every step runs regardless).
    bool Clean();

    // The time-up worker thread (argument: the manager).
    static void* TimeupWorkerProc(void* param);

    // Sender threads, and how long a file's queue may grow (record bytes) before its writers
    // send it themselves (see Senders above).
    static constexpr int kSenderThreads = 4;
    static constexpr size_t kSendQueueBytes = 256 * 1024;
    // Whether the sender threads run now (for tests).
    bool SendersRunning() const { return senders_on_.load(); }

    // Shell helpers shared with the entry. ShellQuote makes `text` one shell word whatever it
    // holds (single quotes, each ' written as '\''). RunShellBackground starts /bin/sh -c with
    // `command` (which ends in "&" to background its work), with only the standard
    // descriptors 0-2 open and default signal handling, and waits for the shell itself:
    // -1 when the shell could not be started, else the shell's exit status, or 0 when another
    // thread of this process (the plug-in manager's watch thread reaps every child) collected
    // the shell first.
    static std::string ShellQuote(const std::string& text);
    static int RunShellBackground(const std::string& command);
    // The corvex executable to start: the one next to the running program when there is one,
    // else "corvex" looked up along PATH.
    static std::string CorvexExecutable();

    // Members the FUSE callbacks use. Owned by the manager; valid for its life.
    TfsInfo* GetTfsInfo() { return &info_; }
    TfsPluginMan* GetPluginMan() { return &plugin_man_; }
    TfsFdCache* GetFdCache() { return &fd_cache_; }
    QRYShm* GetQryShm() { return &store_; }

    // Observers (for start-up and tests).
    mode_t GetDefaultFileMode() const { return default_file_mode_; }
    mode_t GetDefaultDirMode() const { return default_dir_mode_; }
    uid_t GetUid() const { return uid_; }
    gid_t GetGid() const { return gid_; }
    bool IsPermissionReady() const { return permissions_ready_; }
    bool IsTimeupWorkerStarted() const { return worker_started_; }
    // Number of files that have a write buffer now.
    size_t GetBufferCount();
    // The temporary store file of this process: "/tmp/tidefs_<pid>.qry".
    static std::string TemporaryStorePath();
    // Creates `path` afresh for the store: an old regular file of ours is removed, anything
    // else (a symbolic link, a non-regular file, a file of another owner) is refused; then
    // the file is made exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), and so is the store's
    // lock file beside it.
    static bool PrepareTemporaryStoreFile(const std::string& path);

private:
    // Entry guard for the calls that use rules (Push, Flush, Close, UpdateMTime): false once
    // Clean has begun. Lock-free: an atomic count of calls inside plus the closing flag.
    bool EnterCall();
    void LeaveCall();
    struct CallGuard;
    // Close's work, for a call already inside the guard (Close and Flush).
    bool CloseInside(tfs_rule* rule, pid_t pid);

    // Whether a write through PushWrite keeps rule's lines in direct form and delivers them
    // without records: text mode, lines due at once (TRANSLINECNT 0), no transfer, and a
    // plug-in or an output file to take them. Read inside the call guard.
    bool DeliversDirect(const tfs_rule* rule) const;
    // PushWrite's result once a write's lines were handed on (delivered or not).
    TfsPushResult SentOutcome(bool delivered, const tfs_rule* rule, pid_t pid) const;
    // Push without a wait stop.
    bool PushAlways(const char* data, size_t length, tfs_rule* rule, pid_t pid);
    // The write buffer of rule, made on the file's first write; null without memory. Holds
    // the buffer-map lock only for the lookup or the insert.
    TfsWriteBuff* FindOrMakeBuffer(tfs_rule* rule);

    // Sender threads: started by Initialize(configuration, ...) once the transfer runs,
    // stopped by Clean after every queued file was sent (false when none could start: the
    // writes then send their lines themselves).
    bool StartSenders();
    void StopSenders();
    // Whether a due write of buffer leaves its lines to a sender: when the file is being sent
    // or queued already, or when a sender sleeps and no other file waits. False: the write
    // sends them itself.
    bool LeaveToSender(TfsWriteBuff* buffer);
    // Puts the buffer on the senders' list unless it is there or being sent already.
    void ScheduleSend(TfsWriteBuff* buffer);
    // One send of a file by a sender: every queued line in one value.
    void SendQueued(TfsWriteBuff* buffer);
    static void* SenderProc(void* param);
    // A sender's wait for room in the store ends while another file waits for a sender.
    static bool SenderShouldYield(void* param);

    bool AttachStore();
    void StartCorvex(bool run_corvex, const char* corvex_log);
    // Why the transaction plug-in could not reach the local corvex node, and what to do.
    std::string DescribeNodeFailure(bool run_corvex, const char* corvex_log) const;

    // Initialize steps, second half of Clean; held around the configuration's Clean.
    grapnel::SpinLock main_lock_ ACQUIRED_BEFORE(info_.rule_lock);
    grapnel::SpinLock map_lock_;   // buffer_map_
    // Taken once by the first Clean and never given back, so every later Clean sees it held
    // and returns at once. A flag set once, not a lock that guards anything: nothing waits
    // for it.
    std::atomic_flag end_taken_ = ATOMIC_FLAG_INIT;
    bool plugin_loaded_ = false;
    bool permissions_ready_ = false;
    std::string start_error_;
    std::atomic<bool> worker_running_{false};
    bool worker_started_ = false;  // worker_thread_ exists in this process and is joinable
    pthread_t worker_thread_{};
    mode_t default_file_mode_ = 0;
    mode_t default_dir_mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;

    std::atomic<bool> closing_{false};  // Clean has begun: rule users are refused
    std::atomic<int> calls_inside_{0};  // Push/Flush/Close/UpdateMTime running now

    // Declaration order is destruction order reversed: the buffers go first, then the store,
    // then the plug-in manager (which points into the cache and into the configuration's
    // plug-in records), then the cache, then the configuration.
    TfsInfo info_;
    TfsFdCache fd_cache_;
    TfsPluginMan plugin_man_;
    QRYShm store_;
    std::map<tfs_rule*, TfsWriteBuff*> buffer_map_ GUARDED_BY(map_lock_);  // owned buffers

    // The senders' list. send_mutex_ is a leaf: held only to add or take a buffer, never
    // while a buffer's locks or the delivery mutex are taken.
    std::mutex send_mutex_;
    std::condition_variable send_ready_;     // a buffer was queued, or the senders stop
    std::deque<TfsWriteBuff*> send_list_;    // REQUIRES: send_mutex_
    int send_idle_ = 0;                      // REQUIRES: send_mutex_; senders waiting
    bool send_stop_ = false;                 // REQUIRES: send_mutex_
    std::atomic<size_t> send_waiting_{0};    // send_list_.size(), readable without the lock
    std::atomic<int> send_awake_{0};         // senders not sleeping (sending, or about to)
    std::atomic<bool> senders_on_{false};    // writes may leave their lines to the senders
    std::vector<pthread_t> senders_;         // started sender threads
};
