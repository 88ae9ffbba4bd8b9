// Plug-in processes shared by tidefs and tidefssvr.
//
// A plug-in is an outside program that reads data on its standard input (a named pipe made by
// this manager) and writes to an output file. TfsPluginMan keeps the registry of plug-ins,
// starts them with fork and execvpe (optionally behind a start gate that ExecPlugins opens),
// feeds them with Write, restarts them from its watch thread when they exit, and stops them:
// StopPlugins first closes their pipes so that they read every line already written and end
// by themselves, and only then sends SIGHUP, then SIGKILL, to those still running.
//
// Ownership: a tfs_plugin_info is created, filled (BaseParam, output_path, output_mode,
// not_execute) and freed by its owner (a configuration or a file tree). The manager only
// holds pointers; each registered record must outlive the manager's Clean (or destruction).
// Once added, a record sits in exactly one container: the stop list while it does not run,
// the running map (keyed by its pid) while it runs.
//
// One TfsPluginMan per program. Initialize runs on the main thread before other threads are
// created: it blocks SIGPIPE and SIGCHLD in the calling thread, so threads made later inherit
// the mask, and starts the one watch thread of the process. The watch thread reaps every child
// of the process (waitpid for any pid), not only plug-ins: code that forks its own children
// must not rely on waitpid for them while a manager runs.
//
// Named pipes live in "/tmp/tidefs_np_<pid>" (created 0700, refused when it already exists as
// something other than our own 0700 directory); at most 500 per process until
// RemoveAllNamedPipeFiles removes them (only the pipes this process made, and the directory
// only when this process created it). The start gate is the named condition
// "TFSPLGIN_COND_<pid>" with the mutex "TFSPLGIN_MUTEX_<pid>"; it remembers its broadcast.
//
// Locks, in order: manager spin lock (running map, stop list), then the fd cache's locks
// (through Find/Register). A record's write_lock is never taken while the manager spin lock
// is held. The spin lock is held across the fork of each start and the short wait for the
// child to open its pipe, never while waiting for a process to exit or writing into a pipe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/tfs_util.h"
#include "ext/grapnel/grapnel.h"

class TfsFdCache;

// One plug-in instance. Plain record; the manager reads and updates pid, pipe_fd,
// keep_running, output_dev and output_ino of the records it holds, so an owner must not
// change those fields while the record is registered.
struct tfs_plugin_info {
    std::string BaseParam;     // NAME=VALUE assignments, then the program and its arguments
    std::string output_path;   // plug-in's standard output; empty means "/dev/null"
    std::string pipe_path;     // named pipe that is the plug-in's standard input
    uint64_t output_dev = 0;   // device id of the output file when registered in the fd cache
    uint64_t output_ino = 0;   // inode of the output file when registered
    mode_t output_mode = 0;    // permission mode for creating the output file
    pid_t pid = -1;            // running process, -1 when not running
    int pipe_fd = -1;          // our write descriptor of the named pipe, -1 when not open
    bool not_execute = false;  // template record: never started itself
    bool keep_running = true;  // may be (re)started; cleared by KillPlugin
    grapnel::SpinLock write_lock;  // serialises writes into the pipe and its closing
    uint64_t bytes_fed = 0;    // bytes written into the pipe so far (a stop watches progress)
    bool stop_stalled = false; // a Write gave up on it during a stop: later ones wait briefly
    // Restart throttle (guarded by the manager spin lock): a process that fails within a
    // second of its start, several times in a row, is started again only after a pause.
    int64_t started_ms = 0;    // when its current process started (monotonic)
    int quick_failures = 0;    // failed exits in a row, each within a second of its start
    int64_t restart_at_ms = 0; // not restarted by RunPlugins(false) before this (monotonic)
};
typedef tfs_plugin_info* PTFSPLUGIN;

class TfsPluginMan {
public:
    TfsPluginMan();
    // Runs Clean; frees the containers, never the records.
    virtual ~TfsPluginMan();

    TfsPluginMan(const TfsPluginMan&) = delete;
    TfsPluginMan& operator=(const TfsPluginMan&) = delete;

    // Keeps the fd cache (not owned, must outlive the manager) and the mount point (null or
    // empty in the server), blocks SIGPIPE and SIGCHLD in the calling thread and starts the
    // watch thread.
    bool Initialize(TfsFdCache* fdcache, const char* mountpoint);

    // Validates BaseParam, creates the record's named pipe (pipe_path) and appends the record to
    // the stop list. On failure the record is not registered and the manager is unchanged.
    bool AddPluginInfo(tfs_plugin_info* pplugin) EXCLUDES(lock_);

    // Creates a new named pipe (mode 0600) in this process's pipe directory; its path in `path`.
    bool BuildNamedPipeFile(std::string& path);

    // Starts every stop-list record that may run (keep_running set, not_execute clear), except
    // a restart (is_wait false) of one whose pause after failing quickly has not passed: the
    // watch thread starts that one when its pause is over.
    // is_wait: closes the start gate (clearing an earlier broadcast) and the children wait at
    // it until ExecPlugins; until then every other start (restarts, RunAddPlugin) waits too.
    // True when every attempted start succeeded; a record that failed stays in the stop list.
    // REQUIRES: Initialize done (a start without the watch thread is refused).
    bool RunPlugins(bool is_wait) EXCLUDES(lock_);

    // Starts one record that is in neither container (its pipe_path already made with
    // BuildNamedPipeFile) and enters it in the running map. Waits at the gate only while a
    // RunPlugins(true) is waiting for ExecPlugins.
    bool RunAddPlugin(tfs_plugin_info* pplugin) EXCLUDES(lock_);

    // Opens the start gate for every child waiting at it, and for those still to arrive.
    bool ExecPlugins();

    // Removes the named pipes this process made, and the pipe directory when this process
    // created it (a directory found in place, another user's above all, is left with whatever
    // else it holds); resets the pipe count.
    bool RemoveAllNamedPipeFiles();

    // Feeds length bytes to the plug-in's pipe. While the plug-in is down and about to be
    // started again (it ended, or its start failed and is being retried), waits for its next
    // process, up to about 3 s; a plug-in stopped for good fails it within about 50 ms.
    // Restarts the plug-in first when its output file was replaced: the old process reads what
    // was sent before and ends, the new one writes into a new file at the same path. Blocks
    // while the pipe is full (backpressure); once BeginStop or StopPlugins ran, gives up when
    // the plug-in has read nothing for about 2 s. Any thread; REQUIRES: manager spin lock not
    // held.
    bool Write(tfs_plugin_info* pplugin, const void* data, size_t length)
        EXCLUDES(lock_, pplugin->write_lock);

    // The program is stopping: from now on no Write waits for ever on a plug-in that does not
    // read (see Write). Writes still go through while the plug-ins read. Only stores a flag,
    // so a signal handler may call it.
    void BeginStop();

    // The longest a stop (StopPlugins) or an output-file restart waits for a plug-in that
    // keeps reading what is left in its pipe, in milliseconds (default 30 s; at least 1).
    void SetStopWaitLimit(long ms);
    long GetStopWaitLimit() const { return stop_limit_ms_.load(); }

    // Stops one running record for good (keep_running cleared). True also when not running.
    bool StopPlugin(tfs_plugin_info* pplugin);

    // Stops every running record for good, clears keep_running of every record (so nothing
    // is restarted meanwhile) and closes every pipe descriptor. The pipes are closed first:
    // each plug-in reads what is left in its pipe and ends at the end of its input. The stop
    // waits for them together as long as each keeps reading, up to GetStopWaitLimit(); one
    // that has read nothing for about 2 s, or is still reading at the limit, is stopped with
    // SIGHUP, then SIGKILL (KillPlugin), and what it left unread is logged. So a plug-in that
    // does not read costs a stop about 3 s, one that reads at most the limit plus 1 s.
    // Records started meanwhile by RunAddPlugin are stopped as well. Always true. A Write
    // racing with it fails cleanly, never touching a closed or reused descriptor. REQUIRES:
    // watch thread running, manager spin lock not held.
    bool StopPlugins() EXCLUDES(lock_);

    // StopPlugins, StopWatchThread, RemoveAllNamedPipeFiles; result of the last.
    // Safe to call more than once.
    bool Clean();

    // The watch thread (one per process). Started by Initialize, stopped by Clean.
    bool RunWatchThread();
    bool StopWatchThread();

    // Splits BaseParam: leading NAME=VALUE tokens form env; the first other token is the
    // program and starts args (program first, later tokens as they are). True when a program
    // was found.
    static bool ParseExecParam(const char* base, std::string& program, strlst_t& args,
                               strlst_t& env);

    // What AddPluginInfo checks of a plug-in command before it registers it, with nothing
    // registered or made: it names a program, which is an executable file, given with a "/"
    // or found along PATH. (AddPluginInfo leaves the program of a template record, never run
    // itself, to the records made from it.) False with the reason in `why`.
    static bool CheckExecParam(const std::string& base, std::string& why);

    // SIGHUP, then after about 0.5 s SIGKILL; gives up after about 1 s. Clears keep_running so
    // the watch thread does not restart it. REQUIRES: watch thread running, manager spin lock
    // not held.
    static bool KillPlugin(TfsPluginMan* pMan, tfs_plugin_info* pplugin) EXCLUDES(pMan->lock_);

    // Observers (take the manager spin lock).
    bool IsRunningPlugin(const tfs_plugin_info* pplugin) EXCLUDES(lock_);  // in the running map
    bool IsStoppedPlugin(const tfs_plugin_info* pplugin) EXCLUDES(lock_);  // in the stop list
    size_t GetRunningCount() EXCLUDES(lock_);
    size_t GetStoppedCount() EXCLUDES(lock_);

    const std::string& GetCondName() const { return cond_name_; }
    const std::string& GetMutexName() const { return mutex_name_; }

private:
    // Starts one record (is_wait: behind the start gate). Leaves the containers alone.
    // lock_ may be held (RunPlugins holds it).
    static bool RunPlugin(TfsPluginMan* pMan, tfs_plugin_info* pplugin, bool is_wait)
        EXCLUDES(pplugin->write_lock);
    // Records a reaped child: running map -> stop list, then restarts when asked.
    static bool CleanupChildExit(TfsPluginMan* pMan, pid_t pid, int status, bool restart)
        EXCLUDES(pMan->lock_);
    static void* WatchChildrenExit(void* param);
    // The watch thread's retry of starts that failed: RunPlugins(false) once the pause after
    // the last failure is over; the pause doubles with each failure, up to a few seconds.
    void RetryFailedStarts();
    // Write's part when the output file was replaced: the old process reads to the end of its
    // input and ends (or is signalled), then the record runs again into a new file.
    bool RestartForNewOutput(tfs_plugin_info* pplugin) EXCLUDES(lock_, pplugin->write_lock);

    void EnterRunningLocked(tfs_plugin_info* pplugin) REQUIRES(lock_);
    void RemoveFromStopListLocked(const tfs_plugin_info* pplugin) REQUIRES(lock_);

    TfsFdCache* fdcache_ = nullptr;                 // not owned
    std::string mountpoint_;                        // empty in the server
    std::string cond_name_;                         // "TFSPLGIN_COND_<pid>"
    std::string mutex_name_;                        // "TFSPLGIN_MUTEX_<pid>"
    // Taken after restart_mutex_ when both are held (RestartForNewOutput), never before it.
    grapnel::SpinLock lock_;
    std::map<pid_t, tfs_plugin_info*> running_map_ GUARDED_BY(lock_);
    std::vector<tfs_plugin_info*> stop_list_ GUARDED_BY(lock_);
    // Counts StopPlugins calls (changed under lock_): a Write that restarts a plug-in for a
    // replaced output file gives up when StopPlugins ran while it was stopping the old process.
    std::atomic<uint64_t> stop_round_{0};
    std::atomic<bool> stopping_{false};          // BeginStop or StopPlugins ran
    std::atomic<long> stop_limit_ms_{30000};     // SetStopWaitLimit
    std::atomic<int> output_restarts_{0};        // RestartForNewOutput calls under way
    // A start failed (RunPlugins found a record it could not start): the watch thread tries
    // again after retry_pause_ms_. Both only touched by RunPlugins' callers and the watch thread.
    std::atomic<bool> retry_pending_{false};
    long retry_pause_ms_ = 0;
    long retry_at_ms_ = 0;

    // Set by RunPlugins(true) until ExecPlugins: every start meanwhile (restarts too) waits at
    // the gate, so that no plug-in program runs before the gate opens.
    std::atomic<bool> gate_pending_{false};
    std::atomic<bool> gate_used_{false};   // the gate's named segments exist (removed by Clean)
    // Serialises the restart that Write makes after an output-file replacement, so that two
    // writers noticing the same replacement start one process. Taken before lock_, never
    // while lock_ is held: it is held while the old process drains (seconds), and lock_ is a
    // spin lock that must stay held for a few steps only.
    grapnel::Mutex restart_mutex_ ACQUIRED_BEFORE(lock_);
};
