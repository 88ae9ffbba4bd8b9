// What the FUSE benchmarks (bench_capture, bench_uring) share: the clean-up that runs however
// the program ends, fail(), option values, mounting a file system whose server runs in the
// foreground and unmounting it, the CPU time of a process, and the writer processes that
// append numbered 100-byte lines to files of a mount.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tfs_bench {

using Clock = std::chrono::steady_clock;

constexpr size_t kLineBytes = 100;

// Set by main() before anything else: the name that starts fail()'s lines, the process whose
// end runs the clean-up (forked writers leave with _exit and never do), the work directory
// and whether it stays when the program ends.
inline const char* program_name = "bench";
inline pid_t main_pid = -1;
inline std::string work_dir;
inline bool keep_work_dir = false;

[[noreturn]] inline void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", program_name);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(1);  // runs the clean-up
}

// The value of the option argv[i], which is argv[i + 1] (i moves on to it); the program ends
// with status 2 when the command line ends first.
inline std::string option_value(int argc, char* argv[], int& i) {
    if (i + 1 >= argc) {
        fprintf(stderr, "%s: %s needs a value\n", program_name, argv[i]);
        exit(2);
    }
    return argv[++i];
}

// ---------------------------------------------------------------------------------------------
// The clean-up: what must go however the program ends (mounts, their servers, writers, the
// work directory).

inline void (*clean_up_fn)() = nullptr;

inline void run_clean_up() {
    if (getpid() != main_pid || clean_up_fn == nullptr) return;
    clean_up_fn();
}

inline void on_stop_signal(int sig) {
    run_clean_up();
    signal(sig, SIG_DFL);
    raise(sig);
}

// `fn` runs when the program exits and on SIGINT, SIGTERM or SIGHUP, after which the signal
// ends the program as it would have.
inline void clean_up_on_exit(void (*fn)()) {
    clean_up_fn = fn;
    atexit(run_clean_up);
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
    signal(SIGHUP, on_stop_signal);
}

// Removes the work directory; with keep_work_dir it stays and stderr names it, after
// `kept_prefix`.
inline void remove_work_dir(const char* kept_prefix) {
    if (work_dir.empty()) return;
    if (keep_work_dir) {
        fprintf(stderr, "%skept %s\n", kept_prefix, work_dir.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(work_dir, ec);
    }
    work_dir.clear();
}

// ---------------------------------------------------------------------------------------------
// Files and processes.

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// Whether `pid` has ended and been reaped within `wait_ms` (its wait status into *status);
// true too when it is no child (any more).
inline bool reaped(pid_t pid, int wait_ms, int* status = nullptr) {
    auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// CPU seconds (user + system) a process has used so far, -1 when unknown.
inline double cpu_seconds(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(s.substr(close_paren + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoul(f);
        if (i == 15) {
            stime = std::stoul(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------------------------
// Mounts.

struct Mounted {
    std::string name;
    std::string dir;
    std::string log;  // the server's standard output and error
    pid_t pid = -1;   // the server, in the foreground
};

// Whether a file system is mounted on `dir` (it sits on another device than its parent).
inline bool is_mounted(const std::string& dir) {
    struct stat here, up;
    if (stat(dir.c_str(), &here) != 0) return false;
    if (stat(std::filesystem::path(dir).parent_path().c_str(), &up) != 0) return false;
    return here.st_dev != up.st_dev;
}

// A new empty directory in the work directory to mount `name` on.
inline std::string make_mount_dir(const std::string& name) {
    std::string tmpl = work_dir + "/mnt-" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp %s: %s", tmpl.c_str(), strerror(errno));
    return tmpl;
}

enum class MountWait { kMounted, kServerEnded, kTimedOut };

// Waits until the kernel shows the mount on `dir` of the server `pid`; stops early when the
// server ends first (its wait status into *status).
inline MountWait wait_for_mount(const std::string& dir, pid_t pid, int* status,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    while (!is_mounted(dir)) {
        if (waitpid(pid, status, WNOHANG) == pid) return MountWait::kServerEnded;
        if (Clock::now() >= end) return MountWait::kTimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return MountWait::kMounted;
}

inline void run_fusermount(const std::string& dir, bool lazy) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        if (lazy) {
            execl("/bin/fusermount", "fusermount", "-u", "-z", dir.c_str(), (char*)nullptr);
        } else {
            execl("/bin/fusermount", "fusermount", "-u", dir.c_str(), (char*)nullptr);
        }
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

// Unmounts `m` (umount2 as root, fusermount otherwise) and waits up to `wait_ms` for its server
// to end on its own, as it does once the kernel drops the connection (its destroy callback
// runs first); a server whose mount is not there is asked to stop (SIGTERM) and gets 5 s. One
// that does not end in time is killed, after `say_killed(m)`, and a mount still there is
// detached. Returns the server's wait status, -1 when it was killed or there was none.
inline int unmount(Mounted& m, int wait_ms, void (*say_killed)(const Mounted&)) {
    int status = -1;
    if (m.dir.empty()) return status;
    const bool root = geteuid() == 0;
    if (is_mounted(m.dir)) {
        if (root) {
            if (umount2(m.dir.c_str(), 0) != 0) umount2(m.dir.c_str(), MNT_DETACH);
        } else {
            run_fusermount(m.dir, false);
        }
    } else if (m.pid > 0) {
        // Never mounted: nothing to hand over, ask it to stop.
        kill(m.pid, SIGTERM);
        wait_ms = 5000;
    }
    if (m.pid > 0 && !reaped(m.pid, wait_ms, &status)) {
        say_killed(m);
        kill(m.pid, SIGKILL);
        waitpid(m.pid, nullptr, 0);
        status = -1;
    }
    if (is_mounted(m.dir)) {
        if (root) {
            umount2(m.dir.c_str(), MNT_DETACH);
        } else {
            run_fusermount(m.dir, true);
        }
    }
    rmdir(m.dir.c_str());
    m.pid = -1;
    m.dir.clear();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Writers.

// Line `seq` of writer `w`: "w03 s000000042 xxxx...x\n", kLineBytes bytes in all.
inline void format_line(char* out, int w, long seq) {
    int n = snprintf(out, kLineBytes, "w%02d s%09ld ", w, seq);
    memset(out + n, 'x', kLineBytes - 1 - n);
    out[kLineBytes - 1] = '\n';
}

struct WriterRun {
    int ready = 0;            // writers that had their file open
    Clock::time_point start;  // when they were let go: the run's clock starts there
    std::vector<std::pair<pid_t, int>> failed;  // pid and wait status of each that failed
};

// One run of `writers` writer processes (separate processes, as applications are), their pids
// in `running` while they run, so that the clean-up can stop them. Writer w makes its
// `per_writer` lines, opens path_of(w) (O_APPEND, O_CREAT too with `create`) and says it is
// ready; once every writer is, they are let go together and each writes its lines,
// `lines_per_write` to a write(2), and closes its file. Returns when all have ended, or at once
// with `ready` short of `writers` when one could not open its file (the caller fails then).
inline WriterRun run_writers(const std::function<std::string(int)>& path_of, int writers,
                             long per_writer, int lines_per_write, bool create,
                             std::vector<pid_t>& running) {
    WriterRun run;
    int ready[2], gate[2];
    if (pipe(ready) != 0 || pipe(gate) != 0) fail("pipe: %s", strerror(errno));
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid < 0) fail("fork: %s", strerror(errno));
        if (pid == 0) {
            close(ready[0]);
            close(gate[1]);
            std::string data(per_writer * kLineBytes, '\0');
            for (long i = 0; i < per_writer; ++i) format_line(&data[i * kLineBytes], w, i);
            const std::string path = path_of(w);
            int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0),
                          0644);
            if (fd < 0) _exit(2);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1) _exit(3);
            if (read(gate[0], &c, 1) != 0) _exit(4);  // the gate opens when it is closed
            const size_t chunk = kLineBytes * lines_per_write;
            for (size_t off = 0; off < data.size(); off += chunk) {
                if (write(fd, data.data() + off, chunk) != static_cast<ssize_t>(chunk)) _exit(5);
            }
            if (close(fd) != 0) _exit(6);
            _exit(0);
        }
        running.push_back(pid);
    }
    close(ready[1]);
    close(gate[0]);
    for (; run.ready < writers; ++run.ready) {
        char c;
        if (read(ready[0], &c, 1) != 1) return run;
    }
    run.start = Clock::now();
    close(gate[1]);
    for (pid_t pid : running) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.failed.emplace_back(pid, status);
    }
    running.clear();
    close(ready[0]);
    return run;
}

}  // namespace tfs_bench
