// Plug-in supervision and feeding: the watch thread that reaps and restarts plug-ins, stopping
// them, writing into their pipes, and the clean-up at shutdown.
//
// Stopping a plug-in (StopPlugins, and the restart after its output file was replaced) closes
// its pipe first and signals only after: lines already written may still sit unread in the
// pipe, and a program that ends on SIGHUP (sed, awk, most programs) would take them, and what
// it buffered, with it. With our write end closed the plug-in reads what is left, sees the end
// of its input and ends by itself, flushing its own output. The stop waits as long as the
// plug-in keeps reading: progress is what it has taken out of the pipe, seen through a read
// descriptor of our own that never reads (FIONREAD) and the bytes fed. One that has read
// nothing for kIdleMs, or is still reading at the stop limit, gets SIGHUP, then SIGKILL
// (KillPlugin), so no stop waits for ever. Children still waiting at the start gate have not
// run their program and are signalled at once.
//
// Writes use a non-blocking descriptor and poll: a writer waiting on a full pipe can then see
// that the program is stopping and give up on a plug-in that does not read, instead of holding
// the stop (and its pipe's write lock) for ever.
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/tfs_dbg.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_counters.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_plugin_internal.h"

using namespace tfs_plugin_detail;

namespace {

// The one watch thread of the process.
grapnel::Mutex g_watch_mutex;  // guards the thread, its started flag and its owner
pthread_t g_watch_thread GUARDED_BY(g_watch_mutex);
bool g_watch_started GUARDED_BY(g_watch_mutex) = false;
std::atomic<bool> g_watch_stop{true};
const TfsPluginMan* g_watch_owner GUARDED_BY(g_watch_mutex) = nullptr;  // the manager it serves

constexpr long kWatchPauseNs = 50L * 1000 * 1000;
constexpr long kWriteRetryNs = 100L * 1000;
constexpr int kKillHupPolls = 500;     // 1 ms each before SIGKILL
constexpr int kKillGiveUpPolls = 1001;
// A plug-in that has read nothing of its input for this long during a stop is taken as stuck.
constexpr long kIdleMs = 2000;
// A later Write to a plug-in that a stopping Write gave up on waits only this long.
constexpr long kStalledWaitMs = 100;
// How long a Write waits for a plug-in that is down to come back (it ended and is restarted,
// or its start is being retried), and for one stopped for good to be seen as such.
constexpr long kRestartWaitMs = 3000;
constexpr long kStoppedGraceMs = 50;
constexpr long kDrainPollNs = 1000L * 1000;
// How long one attempt spins for a record's write lock while a Write holds it.
constexpr long kCloseSpinNs = 200L * 1000;
// New plug-ins (RunAddPlugin) that started while StopPlugins was stopping the others are
// stopped in further rounds, at most this many in all.
constexpr int kStopRounds = 8;
// Pauses between retries of a start that failed.
constexpr long kRetryFirstMs = 100;
constexpr long kRetryMaxMs = 5000;
// A process that fails (exit status other than 0, or a signal) within kQuickExitMs of its
// start, kQuickFailuresFree times in a row, is restarted only after a pause: kPauseFirstMs,
// doubling with each further such failure up to kPauseMaxMs, which stays below the time a
// Write waits for the plug-in to come back (kRestartWaitMs), so waiting lines are not given
// up. A program that reads a line and exits with 0 is restarted at once, at any pace.
constexpr long kQuickExitMs = 1000;
constexpr int kQuickFailuresFree = 3;
constexpr long kPauseFirstMs = 100;
constexpr long kPauseMaxMs = 1000;

// Pauses up to 50 ms, returning early when a child exits: SIGCHLD is blocked in this thread,
// so it waits here as a pending signal. When the signal went to another thread the pause
// simply runs out.
void PauseForChildExit() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    struct timespec ts = {0, kWatchPauseNs};
    sigtimedwait(&set, nullptr, &ts);
}

uint64_t load_fed(const tfs_plugin_info* p) { return __atomic_load_n(&p->bytes_fed, __ATOMIC_ACQUIRE); }
bool load_stalled(const tfs_plugin_info* p) { return __atomic_load_n(&p->stop_stalled, __ATOMIC_ACQUIRE); }
void store_stalled(tfs_plugin_info* p, bool v) { __atomic_store_n(&p->stop_stalled, v, __ATOMIC_RELEASE); }

// Takes the record's write lock. spin_ns < 0 waits for it; otherwise gives up (false) when a
// Write still holds it after about spin_ns, as one that is blocked on a full pipe does.
bool TakeWriteLock(tfs_plugin_info* p, long spin_ns) TRY_ACQUIRE(true, p->write_lock) {
    if (spin_ns < 0) {
        p->write_lock.LockYielding();
        return true;
    }
    const long until = monotonic_ns() + spin_ns;
    for (;;) {
        if (p->write_lock.TryLock()) return true;
        if (monotonic_ns() >= until) return false;
        sched_yield();
    }
}

// Closes the record's pipe descriptor under its write lock, so that a Write either finished
// with it before or finds -1 after: it never writes into a closed or reused descriptor.
// spin_ns as TakeWriteLock; false when the lock was not taken.
bool ClosePipeUnderWriteLock(tfs_plugin_info* p, long spin_ns) EXCLUDES(p->write_lock) {
    if (!TakeWriteLock(p, spin_ns)) return false;
    grapnel::SpinLockGuard hold(p->write_lock, grapnel::kAdoptLock);
    // -1 is stored before the close: the close may end the plug-in at once (the end of its
    // input), and the restart that follows must find no descriptor to keep, or it would start
    // the next process on one that is about to be gone.
    int fd = load_pipe_fd(p);
    store_pipe_fd(p, -1);
    if (fd != -1) close(fd);
    return true;
}

// One plug-in a stop waits for, from the moment its write end is being closed.
struct DrainEntry {
    tfs_plugin_info* plugin = nullptr;
    pid_t pid = -1;         // the process being stopped
    int probe = -1;         // our read descriptor of its pipe: never reads, only counts
    bool closed = false;    // our write end is closed
    bool ended = false;     // the watch thread recorded its exit
    bool idle = false;      // read nothing for kIdleMs
    uint64_t consumed = 0;  // bytes it has taken out of the pipe, as last seen
    long progress_ms = 0;   // when it last took some
    int left = 0;           // bytes in its pipe, as last seen
};

// Bytes in the pipe behind the probe, 0 when unknown.
int PendingBytes(int probe) {
    int queued = 0;
    if (probe < 0 || ioctl(probe, FIONREAD, &queued) != 0) return 0;
    return queued;
}

void StartDrain(DrainEntry& e, tfs_plugin_info* p) {
    e.plugin = p;
    e.pid = load_pid(p);
    // Opened before our write end is closed, so the pipe, and what is left in it, lives on
    // while we look; a non-blocking read-only open of a FIFO never waits.
    e.probe = p->pipe_path.empty()
                  ? -1
                  : open(p->pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    e.left = PendingBytes(e.probe);
    e.consumed = load_fed(p) - static_cast<uint64_t>(e.left);
    e.progress_ms = monotonic_ms();
    e.closed = ClosePipeUnderWriteLock(p, 0);
}

// Waits until every entry has ended, or has read nothing for kIdleMs, or limit_ms has passed.
// Keeps trying to close the pipes that a blocked Write held.
void WaitDrained(DrainEntry* entries, size_t count, long limit_ms) {
    const long deadline = monotonic_ms() + limit_ms;
    for (;;) {
        bool waiting = false;
        const long now = monotonic_ms();
        for (DrainEntry* it = entries; it != entries + count; ++it) {
            DrainEntry& e = *it;
            if (e.ended || e.idle) continue;
            if (!e.closed) e.closed = ClosePipeUnderWriteLock(e.plugin, kCloseSpinNs);
            if (load_pid(e.plugin) != e.pid) {
                e.ended = true;
                continue;
            }
            e.left = PendingBytes(e.probe);
            const uint64_t consumed = load_fed(e.plugin) - static_cast<uint64_t>(e.left);
            if (e.probe >= 0 && consumed != e.consumed) {
                e.consumed = consumed;
                e.progress_ms = now;
            }
            if (now - e.progress_ms >= kIdleMs) {
                e.idle = true;
                continue;
            }
            waiting = true;
        }
        if (!waiting || monotonic_ms() >= deadline) return;
        sleep_ns(kDrainPollNs);
    }
}

void EndDrain(DrainEntry& e) {
    if (e.probe >= 0) close(e.probe);
    e.probe = -1;
}

// The log line for a plug-in that a stop has to signal, or that ended leaving input unread.
void ReportDrain(const DrainEntry& e, long limit_ms) {
    const char* name = e.plugin->BaseParam.c_str();
    if (e.ended) {
        if (e.left > 0) {
            TFSWAN("plugin(%s) process(%d) ended with %d bytes of its input unread.", name,
                   static_cast<int>(e.pid), e.left);
        }
    } else if (e.idle) {
        TFSWAN("plugin(%s) process(%d) has read nothing of its input for %ld ms (%d bytes "
               "left), so stop it by signal.",
               name, static_cast<int>(e.pid), kIdleMs, e.left);
    } else {
        TFSWAN("plugin(%s) process(%d) is still reading its input after %ld ms, the longest a "
               "stop waits (%d bytes left), so stop it by signal.",
               name, static_cast<int>(e.pid), limit_ms, e.left);
    }
}

}  // namespace

bool TfsPluginMan::RunWatchThread() {
    grapnel::MutexGuard guard(g_watch_mutex);
    if (g_watch_started) return true;
    g_watch_stop = false;
    int rc = pthread_create(&g_watch_thread, nullptr, WatchChildrenExit, this);
    if (rc != 0) {
        g_watch_stop = true;
        TFSERR("could not create watch children thread by errno(%d)", rc);
        return false;
    }
    g_watch_started = true;
    g_watch_owner = this;
    return true;
}

bool TfsPluginMan::StopWatchThread() {
    grapnel::MutexGuard guard(g_watch_mutex);
    // Only the manager the thread serves may end it.
    if (!g_watch_started || g_watch_owner != this) return true;
    g_watch_stop = true;
    int rc = pthread_join(g_watch_thread, nullptr);
    if (rc != 0) {
        TFSERR("Failed to wait thread exit by errno(%d), but continue...", rc);
    }
    g_watch_started = false;
    g_watch_owner = nullptr;
    return true;
}

void* TfsPluginMan::WatchChildrenExit(void* param) {
    pthread_setname_np(pthread_self(), "tfs-plugwatch");
    TfsPluginMan* pMan = static_cast<TfsPluginMan*>(param);
    if (!pMan) {
        TFSERR("param is NULL.");
        return nullptr;
    }
    if (!BlockSignal(SIGCHLD)) {
        TFSERR("Could not block SIGCHLD.");
        return nullptr;
    }
    while (!g_watch_stop.load()) {
        DrainChildReports();
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
        if (pid > 0) {
            DrainChildReports();  // the child's last words come before its exit
            TFSMSG("Succeed waitpid for pid(%d)", static_cast<int>(pid));
            if (!CleanupChildExit(pMan, pid, status, !g_watch_stop.load())) {
                TFSERR("Something error occurred after plugin(%d) exited for "
                       "waitpid/stop/restart. but continue...",
                       static_cast<int>(pid));
            }
            continue;
        }
        if (pid < 0 && errno != ECHILD) {
            TFSWAN("Failed to waitpid by errno(%d)", errno);
        }
        pMan->RetryFailedStarts();
        PauseForChildExit();
    }
    DrainChildReports();
    TFSMSG("Exit watch thread.");
    return nullptr;
}

bool TfsPluginMan::CleanupChildExit(TfsPluginMan* pMan, pid_t pid, int status, bool restart) {
    if (!pMan) {
        TFSERR("pMan is NULL.");
        return false;
    }
    bool listed = false;
    tfs_plugin_info* pplugin = nullptr;
    int quick_failures = 0;
    {
        grapnel::SpinLockGuard hold(pMan->lock_);
        auto it = pMan->running_map_.find(pid);
        if (it != pMan->running_map_.end()) {
            listed = true;
            pplugin = it->second;
            pMan->running_map_.erase(it);
        }
        if (pplugin) {
            store_pid(pplugin, -1);
            pMan->stop_list_.push_back(pplugin);
            const long now = monotonic_ms();
            const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            if (failed && now - pplugin->started_ms < kQuickExitMs) {
                ++pplugin->quick_failures;
            } else {
                pplugin->quick_failures = 0;
            }
            long pause_ms = 0;
            if (pplugin->quick_failures > kQuickFailuresFree) {
                pause_ms = kPauseFirstMs;
                for (int n = pplugin->quick_failures - kQuickFailuresFree - 1;
                     n > 0 && pause_ms < kPauseMaxMs; --n) {
                    pause_ms *= 2;
                }
                if (pause_ms > kPauseMaxMs) pause_ms = kPauseMaxMs;
            }
            pplugin->restart_at_ms = now + pause_ms;
            quick_failures = pplugin->quick_failures;
        }
    }
    if (!listed) {
        TFSWAN("could not find pid(%d) process in running children map.", static_cast<int>(pid));
        // Maybe the child of a start that failed: that record waits for its retry, which the
        // watch thread makes at its pace (RetryFailedStarts), not only after the next exit.
        return false;
    }
    if (!pplugin) {
        TFSERR("pid(%d) process in running children map is NULL PLUGIN, so remove it.",
               static_cast<int>(pid));
        return false;
    }
    TFSMSG("child plugin([%s] %s) is removed from running list and added stop list.",
           name_or_empty(pplugin->output_path), pplugin->BaseParam.c_str());
    if (quick_failures == kQuickFailuresFree + 1 && load_keep_running(pplugin)) {
        // Once per run of failures, not once per restart.
        TFSWAN("plugin(%s) failed %d times in a row within %ld ms of its start (last status "
               "0x%x), so it is started again only after a pause of up to %ld ms.",
               pplugin->BaseParam.c_str(), quick_failures, kQuickExitMs,
               static_cast<unsigned>(status), kPauseMaxMs);
    }
    TFSDMP("plugin process(%d) ended with status(0x%x).", static_cast<int>(pid),
           static_cast<unsigned>(status));

    if (restart) tfs_plugin_restarts.Add();
    if (restart && !pMan->RunPlugins(false)) {
        TFSERR("Something error occurred during restarting plugins");
        return false;
    }
    return true;
}

void TfsPluginMan::RetryFailedStarts() {
    if (!retry_pending_.load()) {
        retry_pause_ms_ = 0;
        return;
    }
    const long now = monotonic_ms();
    if (retry_pause_ms_ == 0) {  // first failure seen: the first retry comes after a short pause
        retry_pause_ms_ = kRetryFirstMs;
        retry_at_ms_ = now + retry_pause_ms_;
        return;
    }
    if (now < retry_at_ms_) return;
    retry_pending_ = false;  // RunPlugins sets it again when a start still fails
    if (RunPlugins(false)) {
        retry_pause_ms_ = 0;
        return;
    }
    TFSERR("Something error occurred during restarting plugins, retry in %ld ms.",
           retry_pause_ms_ * 2 > kRetryMaxMs ? kRetryMaxMs : retry_pause_ms_ * 2);
    retry_pause_ms_ = retry_pause_ms_ * 2 > kRetryMaxMs ? kRetryMaxMs : retry_pause_ms_ * 2;
    retry_at_ms_ = now + retry_pause_ms_;
}

void TfsPluginMan::BeginStop() { stopping_.store(true); }

void TfsPluginMan::SetStopWaitLimit(long ms) { stop_limit_ms_.store(ms < 1 ? 1 : ms); }

bool TfsPluginMan::KillPlugin(TfsPluginMan* pMan, tfs_plugin_info* pplugin) {
    if (!pMan || !pplugin) {
        TFSERR("parameter pplugin is NULL.");
        return false;
    }
    // Cleared under the manager lock, so that a restart that is deciding right now either
    // happened already (and its pid is the one read here) or sees the flag and leaves it.
    pid_t pid;
    {
        grapnel::SpinLockGuard hold(pMan->lock_);
        store_keep_running(pplugin, false);
        pid = load_pid(pplugin);
    }

    if (pid == -1) {
        TFSWAN("process for path(%s) already stopped.", pplugin->output_path.c_str());
        return true;
    }
    if (kill(pid, 0) != 0 || kill(pid, SIGHUP) != 0) {
        TFSERR("process(%d) does not allow signal or not exist, by errno(%d)",
               static_cast<int>(pid), errno);
        return false;
    }
    for (int polls = 0;; ++polls) {
        if (load_pid(pplugin) != pid) break;  // the watch thread recorded the exit
        if (polls >= kKillGiveUpPolls) {
            TFSERR("gave up to stop process(%d)", static_cast<int>(pid));
            return false;
        }
        if (polls == kKillHupPolls) {
            TFSMSG("could not stop process(%d) by SIGHUP, so try to send SIGKILL.",
                   static_cast<int>(pid));
            if (kill(pid, SIGKILL) != 0) {
                TFSERR("process(%d) does not allow signal or not exist, by errno(%d)",
                       static_cast<int>(pid), errno);
            }
        }
        sleep_ns(1000L * 1000);
    }
    TFSMSG("stopped plugin(%d).", static_cast<int>(pid));
    return true;
}

bool TfsPluginMan::StopPlugin(tfs_plugin_info* pplugin) {
    if (!pplugin) {
        TFSERR("parameter pplugin is NULL.");
        return false;
    }
    if (pplugin->not_execute) {
        TFSERR("pplugin->not_execute is true.");
        return false;
    }
    if (load_pid(pplugin) == -1 || !IsRunningPlugin(pplugin)) {
        TFSWAN("pplugin->pid is not running status, so already stop.");
        return true;
    }
    if (KillPlugin(this, pplugin)) {
        TFSMSG("Succeed stopping plugin([%s] %s)", name_or_empty(pplugin->output_path),
               pplugin->BaseParam.c_str());
    } else {
        TFSERR("could not stop(kill) process(%d), but continue...",
               static_cast<int>(load_pid(pplugin)));
    }
    return true;
}

bool TfsPluginMan::StopPlugins() {
    stopping_.store(true);
    bool any_failed = false;
    for (int round = 0; round < kStopRounds; ++round) {
        // Nothing may start again while the running ones are being stopped: a reaped child
        // makes the watch thread restart every stop-list record that still has keep_running.
        // Later rounds take the plug-ins that RunAddPlugin started meanwhile.
        std::vector<tfs_plugin_info*> running;
        {
            grapnel::SpinLockGuard hold(lock_);
            for (const auto& entry : running_map_) {
                if (entry.second) running.push_back(entry.second);
            }
            for (tfs_plugin_info* entry : running) store_keep_running(entry, false);
            for (tfs_plugin_info* entry : stop_list_) {
                if (entry) store_keep_running(entry, false);
            }
            if (round == 0) ++stop_round_;
        }
        if (running.empty()) break;

        // Close every pipe first: each plug-in then reads what is left in it and ends at the
        // end of its input. A pipe whose write lock a Write holds (blocked on a full pipe) is
        // tried again while waiting.
        std::vector<DrainEntry> drains(running.size());
        for (size_t i = 0; i < running.size(); ++i) StartDrain(drains[i], running[i]);
        // Children at the start gate never ran their program: nothing to wait for.
        const long limit = stop_limit_ms_.load();
        if (!gate_pending_.load()) WaitDrained(drains.data(), drains.size(), limit);

        for (DrainEntry& e : drains) {
            tfs_plugin_info* pplugin = e.plugin;
            bool stopped = true;
            if (load_pid(pplugin) != e.pid) e.ended = true;
            e.left = PendingBytes(e.probe);
            if (!gate_pending_.load()) ReportDrain(e, limit);
            if (e.ended) {
                // The watch thread has recorded its exit and moved it to the stop list.
                TFSMSG("stopped plugin(%d) at the end of its input.", static_cast<int>(e.pid));
            } else {
                stopped = KillPlugin(this, pplugin);
            }
            if (stopped) {
                TFSMSG("Succeed stopping plugin([%s] %s) and adding stop list.",
                       name_or_empty(pplugin->output_path), pplugin->BaseParam.c_str());
            } else {
                TFSERR("could not stop(kill) process(%d), but continue...",
                       static_cast<int>(load_pid(pplugin)));
                any_failed = true;
                store_pid(pplugin, -1);
                grapnel::SpinLockGuard hold(lock_);
                bool listed = false;
                for (const tfs_plugin_info* entry : stop_list_) listed = listed || entry == pplugin;
                if (!listed) stop_list_.push_back(pplugin);
                // Forgotten now, so that a later round does not take it again.
                for (auto it = running_map_.begin(); it != running_map_.end();) {
                    it = it->second == pplugin ? running_map_.erase(it) : std::next(it);
                }
            }
            // A pipe not closed yet (its Write was blocked) is free now that the reader is
            // gone: the Write fails and lets go of the lock.
            if (!e.closed) ClosePipeUnderWriteLock(pplugin, -1);
            EndDrain(e);
        }
    }
    if (any_failed) {
        grapnel::SpinLockGuard hold(lock_);
        for (auto it = running_map_.begin(); it != running_map_.end();) {
            it = (!it->second || load_pid(it->second) == -1) ? running_map_.erase(it)
                                                              : std::next(it);
        }
    }

    // Every record's descriptor goes, also those of records that were not running.
    std::vector<tfs_plugin_info*> all;
    {
        grapnel::SpinLockGuard hold(lock_);
        for (const auto& entry : running_map_) {
            if (entry.second) all.push_back(entry.second);
        }
        for (tfs_plugin_info* entry : stop_list_) {
            if (entry) all.push_back(entry);
        }
    }
    for (tfs_plugin_info* pplugin : all) ClosePipeUnderWriteLock(pplugin, -1);
    return true;
}

bool TfsPluginMan::RestartForNewOutput(tfs_plugin_info* pplugin) {
    grapnel::MutexGuard guard(restart_mutex_);
    uint64_t dev, ino, round;
    bool revivable;
    {
        grapnel::SpinLockGuard hold(lock_);
        dev = pplugin->output_dev;
        ino = pplugin->output_ino;
        // Stopped for good (KillPlugin, StopPlugins): not brought back by a write.
        revivable = load_pid(pplugin) != -1 || load_keep_running(pplugin);
        round = stop_round_.load();
    }
    // Another writer may have restarted it meanwhile.
    if (!revivable || fdcache_->Find(pplugin->output_path.c_str(), dev, ino)) return true;

    // Writers that find no descriptor while this runs wait for the new one (see Write).
    struct Counted {
        std::atomic<int>& n;
        explicit Counted(std::atomic<int>& c) : n(c) { ++n; }
        ~Counted() { --n; }
    } counted(output_restarts_);

    DrainEntry drain;
    const bool was_running = load_pid(pplugin) != -1 && IsRunningPlugin(pplugin);
    if (was_running) {
        // The old process reads what was sent before the replacement, into the old file, and
        // ends; keep_running stays set, so the watch thread may start the next one at once.
        StartDrain(drain, pplugin);
        if (!gate_pending_.load()) WaitDrained(&drain, 1, stop_limit_ms_.load());
        if (load_pid(pplugin) == drain.pid) {
            drain.left = PendingBytes(drain.probe);
            ReportDrain(drain, stop_limit_ms_.load());
            if (!KillPlugin(this, pplugin)) {
                EndDrain(drain);
                TFSERR("could not stop plugin, we must stop plugin because output file is "
                       "changed.");
                return false;
            }
        }
        if (!drain.closed) ClosePipeUnderWriteLock(pplugin, -1);
    }

    bool started = true;
    bool stopped_meanwhile = false;
    {
        grapnel::SpinLockGuard hold(lock_);
        // StopPlugins came in while the old process was being stopped: that stop is for good,
        // like the one StopPlugins makes itself.
        stopped_meanwhile = stop_round_.load() != round;
        if (!stopped_meanwhile && load_pid(pplugin) == -1) {  // not restarted meanwhile
            started = RunPlugin(this, pplugin, false);
            if (started) {
                EnterRunningLocked(pplugin);
                RemoveFromStopListLocked(pplugin);
            }
        }
    }
    if (stopped_meanwhile) {
        EndDrain(drain);
        TFSERR("plugin(%s) was stopped while restarting it, could not write data to plugin.",
               pplugin->BaseParam.c_str());
        return false;
    }
    // Closed only now: what the old process left unread stays in the pipe for the new one.
    EndDrain(drain);
    if (!started) {
        TFSERR("Could not run plugin.");
        return false;
    }
    TFSMSG("restarted plugin([%s] %s) as pid(%d) because its output file was replaced.",
           name_or_empty(pplugin->output_path), pplugin->BaseParam.c_str(),
           static_cast<int>(load_pid(pplugin)));
    return true;
}

bool TfsPluginMan::Write(tfs_plugin_info* pplugin, const void* data, size_t length) {
    if (!pplugin || !data || length == 0) {
        TFSERR("parameters are wrong.");
        return false;
    }

    if (!pplugin->output_path.empty() && !path_under(pplugin->output_path, mountpoint_) &&
        fdcache_) {
        uint64_t dev, ino;
        {
            grapnel::SpinLockGuard hold(lock_);
            dev = pplugin->output_dev;
            ino = pplugin->output_ino;
        }
        // The output file was removed, renamed or replaced: start the plug-in again so that
        // it writes into a new file at the same path.
        if (!fdcache_->Find(pplugin->output_path.c_str(), dev, ino) &&
            !RestartForNewOutput(pplugin)) {
            return false;
        }
    }

    // No descriptor: never started, or stopped for good; or between two processes of an
    // output-file restart, which the loop below waits for.
    if (load_pipe_fd(pplugin) == -1 && output_restarts_.load() == 0) {
        TFSERR("The input pipe for plugin is invalid, could not write data to plugin.");
        return false;
    }

    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    int last_errno = 0;
    int last_warned = -1;
    int last_fd = -1;
    long wait_start = 0;  // when the current wait without progress began (ms), 0 none
    {
        // Held for the whole write, waits included: its descriptor stays open meanwhile, and
        // writers of the same record never interleave their bytes in the pipe. Taken yielding,
        // since its holder may be blocked on a full pipe.
        pplugin->write_lock.LockYielding();
        grapnel::SpinLockGuard hold(pplugin->write_lock, grapnel::kAdoptLock);
        const uint64_t round = stop_round_.load();
        for (;;) {
            const int fd = load_pipe_fd(pplugin);
            int cause = EBADF;  // no descriptor: the plug-in is between two processes
            if (fd != -1) {
                last_fd = fd;
                ssize_t n = write(fd, bytes + done, length - done);
                if (n > 0) {
                    // Bytes the pipe accepted stay in it (our descriptor keeps it alive) and reach
                    // the next reader, so a retry goes on after them.
                    done += static_cast<size_t>(n);
                    // Only writers holding write_lock change it: a store, not a locked add, and
                    // a stop reading it meanwhile sees one value or the next.
                    __atomic_store_n(&pplugin->bytes_fed,
                                     pplugin->bytes_fed + static_cast<uint64_t>(n),
                                     __ATOMIC_RELEASE);
                    if (wait_start != 0) {
                        wait_start = 0;
                        store_stalled(pplugin, false);
                    }
                    if (done == length) break;
                    continue;
                }
                cause = n < 0 ? errno : EIO;
                if (cause == EINTR) continue;
            }
            const long now = monotonic_ms();
            if (wait_start == 0) wait_start = now;
            const long waited = now - wait_start;

            if (cause == EAGAIN) {
                // The pipe is full: the plug-in reads slowly or not at all. Writers wait for it
                // (backpressure), except during a stop, which waits only while it reads.
                const long give_up_ms = load_stalled(pplugin) ? kStalledWaitMs : kIdleMs;
                if (stopping_.load() && waited >= give_up_ms) {
                    store_stalled(pplugin, true);
                    last_errno = EAGAIN;
                    TFSERR("plugin(%s) has read nothing of its input for %ld ms while stopping, "
                           "%zu bytes could not be written to it.",
                           pplugin->BaseParam.c_str(), waited, length - done);
                    break;
                }
                // Our write lock keeps the descriptor open while we wait on it.
                struct pollfd pfd = {fd, POLLOUT, 0};
                poll(&pfd, 1, 100);
                continue;
            }

            // No reader (EPIPE) or no descriptor: the plug-in is down. Wait for its next process
            // when one is coming; a plug-in stopped for good fails the write soon.
            last_errno = cause;
            const bool coming = stop_round_.load() == round &&
                                (fd == -1 ? output_restarts_.load() != 0
                                          : load_keep_running(pplugin));
            if (waited >= (coming ? kRestartWaitMs : kStoppedGraceMs)) break;
            // One warning per change of cause rather than one per attempt.
            if (fd != -1 && cause != last_warned) {
                if (cause == EPIPE) {
                    TFSWAN("Could not write to plugin input pipe(%d) by errno(EPIPE: %d), maybe "
                           "plugin is down, so retry...",
                           fd, EPIPE);
                } else {
                    TFSWAN("Could not write to plugin input pipe(%d) by errno(%d), but retry...",
                           fd, cause);
                }
                last_warned = cause;
            }
            sleep_ns(waited < 10 ? kWriteRetryNs : 10 * kWriteRetryNs);
        }
    }

    if (done == length) return true;
    if (last_errno != 0 && last_errno != EAGAIN) {
        TFSERR("Could not write to plugin input pipe(%d) by errno(%d)", last_fd, last_errno);
    }
    return false;
}

bool TfsPluginMan::Clean() {
    StopPlugins();
    StopWatchThread();
    if (gate_used_.exchange(false)) {
        // The gate's segments would otherwise stay in the system after the process ends.
        GnShm* shm = GnShm::InitializeSingleton(nullptr);
        shm->Remove(cond_name_.c_str());
        shm->Remove(mutex_name_.c_str());
        gate_pending_ = false;
    }
    if (!fdcache_ && GetRunningCount() == 0 && GetStoppedCount() == 0) {
        return true;  // never used: the pipe directory may belong to another manager
    }
    bool ok = RemoveAllNamedPipeFiles();
    if (!ok) {
        TFSERR("Failed to remove all named pipe files, but continue...");
    }
    return ok;
}
