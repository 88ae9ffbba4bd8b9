// Plug-in supervision and feeding: the watch thread that reaps and restarts plug-ins, stopping
// them, writing into their pipes, and the clean-up at shutdown.
//
// Stopping for good (StopPlugins) closes each plug-in's pipe first and signals only after:
// lines already written may still sit unread in the pipe, and a program that ends on SIGHUP
// (sed, cat, most programs) would take them with it. With our write end closed the plug-in
// reads what is left, sees the end of its input and ends by itself, flushing its own output.
// All plug-ins get that chance together, up to kDrainWaitMs in all; only those still running
// then get SIGHUP, then SIGKILL (KillPlugin), so a plug-in that ignores the end of its input
// is stopped as before and no stop waits for ever. Children still waiting at the start gate
// have not run their program and are signalled at once.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

#include "ext/grapnel/grapnel.h"
#include "tfs_dbg.h"
#include "tfs_fdcache.h"
#include "tfs_plugin.h"
#include "tfs_plugin_internal.h"

using namespace tfs_plugin_detail;

namespace {

// The one watch thread of the process.
pthread_t g_watch_thread;
bool g_watch_started = false;
std::atomic<bool> g_watch_stop{true};
const TfsPluginMan* g_watch_owner = nullptr;   // the manager it serves
std::mutex g_watch_mutex;                      // guards the three above (not the stop flag)

constexpr long kWatchPauseNs = 50L * 1000 * 1000;
constexpr int kWriteAttempts = 500;
constexpr long kWriteRetryNs = 100L * 1000;
constexpr int kKillHupPolls = 500;     // 1 ms each before SIGKILL
constexpr int kKillGiveUpPolls = 1001;
// How long StopPlugins lets plug-ins whose pipe it closed read to its end before it signals.
constexpr long kDrainWaitMs = 2000;
constexpr long kDrainPollNs = 1000L * 1000;
// How long one attempt spins for a record's write lock while a Write holds it.
constexpr long kCloseSpinNs = 200L * 1000;
// New plug-ins (RunAddPlugin) that started while StopPlugins was stopping the others are
// stopped in further rounds, at most this many in all.
constexpr int kStopRounds = 8;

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

bool path_under(const std::string& path, const std::string& prefix) {
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size() || prefix.back() == '/') return true;
    return path[prefix.size()] == '/';
}

long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// Closes the record's pipe descriptor under its write lock, so that a Write either finished
// with it before or finds -1 after: it never writes into a closed or reused descriptor.
// spin_ns < 0 waits for the lock; otherwise gives up (false) when a Write still holds it after
// about spin_ns, as one that is blocked on a full pipe does.
bool ClosePipeUnderWriteLock(tfs_plugin_info* p, long spin_ns) {
    if (spin_ns < 0) {
        lock_write(p);
    } else {
        const long until = monotonic_ns() + spin_ns;
        while (!grapnel::flck_trylock_noshared_mutex_once(&p->write_lock)) {
            if (monotonic_ns() >= until) return false;
            sched_yield();
        }
    }
    int fd = load_pipe_fd(p);
    if (fd != -1) close(fd);
    store_pipe_fd(p, -1);
    unlock_write(p);
    return true;
}

}  // namespace

bool TfsPluginMan::RunWatchThread() {
    std::lock_guard<std::mutex> guard(g_watch_mutex);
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
    std::lock_guard<std::mutex> guard(g_watch_mutex);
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
    pMan->Lock();
    auto it = pMan->running_map_.find(pid);
    if (it == pMan->running_map_.end()) {
        pMan->Unlock();
        TFSWAN("could not find pid(%d) process in running children map.", static_cast<int>(pid));
        return false;
    }
    tfs_plugin_info* pplugin = it->second;
    pMan->running_map_.erase(it);
    if (!pplugin) {
        pMan->Unlock();
        TFSERR("pid(%d) process in running children map is NULL PLUGIN, so remove it.",
               static_cast<int>(pid));
        return false;
    }
    store_pid(pplugin, -1);
    pMan->stop_list_.push_back(pplugin);
    pMan->Unlock();
    TFSMSG("child plugin([%s] %s) is removed from running list and added stop list.",
           name_or_empty(pplugin->output_path), pplugin->BaseParam.c_str());
    TFSDMP("plugin process(%d) ended with status(0x%x).", static_cast<int>(pid),
           static_cast<unsigned>(status));

    if (restart && !pMan->RunPlugins(false)) {
        TFSERR("Something error occurred during restarting plugins");
        return false;
    }
    return true;
}

bool TfsPluginMan::KillPlugin(TfsPluginMan* pMan, tfs_plugin_info* pplugin) {
    if (!pMan || !pplugin) {
        TFSERR("parameter pplugin is NULL.");
        return false;
    }
    // Cleared under the manager lock, so that a restart that is deciding right now either
    // happened already (and its pid is the one read here) or sees the flag and leaves it.
    pMan->Lock();
    store_keep_running(pplugin, false);
    const pid_t pid = load_pid(pplugin);
    pMan->Unlock();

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
    bool any_failed = false;
    for (int round = 0; round < kStopRounds; ++round) {
        // Nothing may start again while the running ones are being stopped: a reaped child
        // makes the watch thread restart every stop-list record that still has keep_running.
        // Later rounds take the plug-ins that RunAddPlugin started meanwhile.
        std::vector<tfs_plugin_info*> running;
        Lock();
        for (const auto& entry : running_map_) {
            if (entry.second) running.push_back(entry.second);
        }
        for (tfs_plugin_info* entry : running) store_keep_running(entry, false);
        for (tfs_plugin_info* entry : stop_list_) {
            if (entry) store_keep_running(entry, false);
        }
        if (round == 0) ++stop_round_;
        Unlock();
        if (running.empty()) break;

        // Close every pipe first: each plug-in then reads what is left in it and ends at the
        // end of its input. A pipe whose write lock a Write holds (blocked on a full pipe) is
        // tried again while waiting.
        std::vector<bool> closed(running.size(), false);
        std::vector<pid_t> pids(running.size(), -1);
        for (size_t i = 0; i < running.size(); ++i) {
            pids[i] = load_pid(running[i]);
            closed[i] = ClosePipeUnderWriteLock(running[i], 0);
        }
        // Children at the start gate never ran their program: nothing to wait for.
        if (!gate_pending_.load()) {
            const long deadline = monotonic_ns() + kDrainWaitMs * 1000L * 1000L;
            for (;;) {
                bool all_ended = true;
                for (size_t i = 0; i < running.size(); ++i) {
                    if (!closed[i]) closed[i] = ClosePipeUnderWriteLock(running[i], kCloseSpinNs);
                    if (load_pid(running[i]) != -1) all_ended = false;
                }
                if (all_ended || monotonic_ns() >= deadline) break;
                sleep_ns(kDrainPollNs);
            }
        }

        for (size_t i = 0; i < running.size(); ++i) {
            tfs_plugin_info* pplugin = running[i];
            bool stopped = true;
            if (load_pid(pplugin) == -1) {
                // The watch thread has recorded its exit and moved it to the stop list.
                TFSMSG("stopped plugin(%d) at the end of its input.", static_cast<int>(pids[i]));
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
                Lock();
                bool listed = false;
                for (const tfs_plugin_info* entry : stop_list_) listed = listed || entry == pplugin;
                if (!listed) stop_list_.push_back(pplugin);
                // Forgotten now, so that a later round does not take it again.
                for (auto it = running_map_.begin(); it != running_map_.end();) {
                    it = it->second == pplugin ? running_map_.erase(it) : std::next(it);
                }
                Unlock();
            }
            // A pipe not closed yet (its Write was blocked) is free now that the reader is
            // gone: the Write fails with EPIPE and lets go of the lock.
            if (!closed[i]) ClosePipeUnderWriteLock(pplugin, -1);
        }
    }
    if (any_failed) {
        Lock();
        for (auto it = running_map_.begin(); it != running_map_.end();) {
            it = (!it->second || load_pid(it->second) == -1) ? running_map_.erase(it)
                                                              : std::next(it);
        }
        Unlock();
    }

    // Every record's descriptor goes, also those of records that were not running.
    std::vector<tfs_plugin_info*> all;
    Lock();
    for (const auto& entry : running_map_) {
        if (entry.second) all.push_back(entry.second);
    }
    for (tfs_plugin_info* entry : stop_list_) {
        if (entry) all.push_back(entry);
    }
    Unlock();
    for (tfs_plugin_info* pplugin : all) ClosePipeUnderWriteLock(pplugin, -1);
    return true;
}

bool TfsPluginMan::Write(tfs_plugin_info* pplugin, const void* data, size_t length) {
    if (!pplugin || !data || length == 0) {
        TFSERR("parameters are wrong.");
        return false;
    }

    if (!pplugin->output_path.empty() && !path_under(pplugin->output_path, mountpoint_) &&
        fdcache_) {
        Lock();
        uint64_t dev = pplugin->output_dev;
        uint64_t ino = pplugin->output_ino;
        Unlock();
        if (!fdcache_->Find(pplugin->output_path.c_str(), dev, ino)) {
            // The output file was removed, renamed or replaced: start the plug-in again so that
            // it writes into a new file at the same path.
            std::lock_guard<std::mutex> guard(restart_mutex_);
            Lock();
            dev = pplugin->output_dev;
            ino = pplugin->output_ino;
            // Stopped for good (KillPlugin, StopPlugins): not brought back by a write.
            bool revivable = load_pid(pplugin) != -1 || load_keep_running(pplugin);
            const uint64_t round = stop_round_;
            Unlock();
            if (revivable && !fdcache_->Find(pplugin->output_path.c_str(), dev, ino)) {
                if (!StopPlugin(pplugin)) {
                    TFSERR("could not stop plugin, we must stop plugin because output file is "
                           "changed.");
                    return false;
                }
                bool started = true;
                Lock();
                if (stop_round_ != round) {
                    // StopPlugins came in while the old process was being stopped: that stop
                    // is for good, like the one StopPlugins makes itself.
                    Unlock();
                    TFSERR("plugin(%s) was stopped while restarting it, could not write data to "
                           "plugin.",
                           pplugin->BaseParam.c_str());
                    return false;
                }
                if (load_pid(pplugin) == -1) {  // not restarted by the watch thread meanwhile
                    started = RunPlugin(this, pplugin, false);
                    if (started) {
                        EnterRunningLocked(pplugin);
                        RemoveFromStopListLocked(pplugin);
                    }
                }
                Unlock();
                if (!started) {
                    TFSERR("Could not run plugin.");
                    return false;
                }
            }
        }
    }

    if (load_pipe_fd(pplugin) == -1) {
        TFSERR("The input pipe for plugin is invalid, could not write data to plugin.");
        return false;
    }

    lock_write(pplugin);
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    int last_errno = 0;
    int last_warned = -1;
    int last_fd = -1;
    for (int attempt = 0; attempt < kWriteAttempts && done < length; ++attempt) {
        int fd = load_pipe_fd(pplugin);
        if (fd != -1) {
            last_fd = fd;
            // Bytes the pipe accepted before a failure stay in it (our descriptor keeps it
            // alive) and reach the next reader, so a retry goes on after them.
            while (done < length) {
                ssize_t n = write(fd, bytes + done, length - done);
                if (n <= 0) {
                    last_errno = n < 0 ? errno : EIO;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            if (done == length) break;
            // One warning per change of cause rather than one per 100 us attempt.
            if (last_errno != last_warned) {
                if (last_errno == EPIPE) {
                    TFSWAN("Could not write to plugin input pipe(%d) by errno(EPIPE: %d), maybe "
                           "plugin is down, so retry...",
                           fd, EPIPE);
                } else {
                    TFSWAN("Could not write to plugin input pipe(%d) by errno(%d), but retry...",
                           fd, last_errno);
                }
                last_warned = last_errno;
            }
        }
        sleep_ns(kWriteRetryNs);
    }
    unlock_write(pplugin);

    if (done == length) return true;
    if (last_errno != 0) {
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
