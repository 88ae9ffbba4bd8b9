// Pieces shared by the launch side (tfs_plugin.cpp) and the supervision side
// (tfs_plugin_watch.cpp) of the plug-in manager. Not for other units.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "lib/tfs_plugin.h"

namespace tfs_plugin_detail {

// `s` for a log line, "empty" when it is empty (a record without an output path).
inline const char* name_or_empty(const std::string& s) { return s.empty() ? "empty" : s.c_str(); }

// The monotonic clock, for the waits of both sides.
inline long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}
inline long monotonic_ms() { return monotonic_ns() / 1000000L; }

// True when `path` is `prefix` itself or lies below it ("/mnt/a" is not below "/mnt/ab").
inline bool path_under(const std::string& path, const std::string& prefix) {
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size() || prefix.back() == '/') return true;
    return path[prefix.size()] == '/';
}

// Sleeps `ns` nanoseconds, going on after a signal. Async-signal-safe: forked children use it.
inline void sleep_ns(long ns) {
    struct timespec ts = {ns / 1000000000L, ns % 1000000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// pid and pipe_fd of a record are read by one thread while another changes them (the watch
// thread records an exit while KillPlugin polls; StopPlugins closes while Write looks).
inline pid_t load_pid(const tfs_plugin_info* p) { return __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE); }
inline void store_pid(tfs_plugin_info* p, pid_t pid) { __atomic_store_n(&p->pid, pid, __ATOMIC_RELEASE); }
inline int load_pipe_fd(const tfs_plugin_info* p) { return __atomic_load_n(&p->pipe_fd, __ATOMIC_ACQUIRE); }
inline void store_pipe_fd(tfs_plugin_info* p, int fd) { __atomic_store_n(&p->pipe_fd, fd, __ATOMIC_RELEASE); }
inline bool load_keep_running(const tfs_plugin_info* p) {
    return __atomic_load_n(&p->keep_running, __ATOMIC_ACQUIRE);
}
inline void store_keep_running(tfs_plugin_info* p, bool v) {
    __atomic_store_n(&p->keep_running, v, __ATOMIC_RELEASE);
}

// Adds the signal to the calling thread's blocked set.
bool BlockSignal(int sig);

// Children cannot log between fork and exec (the log's locks may be held by a thread that does
// not exist in the child), so they send their log lines through this process-wide pipe as
// fixed-size records; the watch thread logs them. The write end is non-blocking (a full pipe
// drops the line, never stalls a child) and close-on-exec. -1 if the pipe cannot be made.
int ChildReportFd();
// Logs every record waiting in the pipe. Any thread.
void DrainChildReports();

// "/tmp/tidefs_np_" + pid.
const char* PipeDirectory();

}  // namespace tfs_plugin_detail
