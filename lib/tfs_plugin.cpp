// Plug-in registry, named pipes and launch: the start side of TfsPluginMan.
//
// A start prepares everything the child needs (program path, argv and envp arrays, the signal
// set, C strings of every path) before fork, because the child of a multi-threaded process may
// only make async-signal-safe calls until it execs: no allocation and no logging there, since
// another thread may have held the allocator's or the log's lock at the moment of the fork.
// The only library the child calls is the lock library's named mutex and condition for the
// start gate; their segments are mapped by the parent before the fork, and that library resets
// its process-local lock in a forked child. The child's own log lines travel to the parent
// through the child report pipe.
#include "lib/tfs_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin_internal.h"

using namespace tfs_plugin_detail;

namespace {

constexpr int kMaxNamedPipes = 500;
constexpr mode_t kPipeDirMode = 0700;
constexpr mode_t kPipeMode = 0600;

// Process-wide pipe bookkeeping; BuildNamedPipeFile runs on several threads at once.
grapnel::Mutex g_pipe_mutex;
int g_pipe_count GUARDED_BY(g_pipe_mutex) = 0;  // pipes made since the directory was removed
uint64_t g_next_pipe_number GUARDED_BY(g_pipe_mutex) = 0;  // set at the first pipe creation
bool g_pipe_number_set GUARDED_BY(g_pipe_mutex) = false;
// What this process made, so that the removal takes nothing else: the names of its pipes, and
// the directory (by device and inode) when this process created it rather than found it.
std::vector<std::string> g_made_pipes GUARDED_BY(g_pipe_mutex);
bool g_pipe_dir_made GUARDED_BY(g_pipe_mutex) = false;
dev_t g_pipe_dir_dev GUARDED_BY(g_pipe_mutex) = 0;
ino_t g_pipe_dir_ino GUARDED_BY(g_pipe_mutex) = 0;

// How long the parent waits for a new child to open its end of the pipe. A live child opens
// it as its first step, so only a child stopped by someone else can take this long.
constexpr long kReaderWaitMs = 10000;

// A record that is registered or run must exist and name its command line.
bool has_base_param(const tfs_plugin_info* pplugin) {
    if (!pplugin) {
        TFSERR("parameter pplugin is NULL.");
        return false;
    }
    if (pplugin->BaseParam.empty()) {
        TFSERR("pplugin->BaseParam is empty.");
        return false;
    }
    return true;
}

// The file execvpe would run for `program`: itself when it holds a "/", else the first
// executable regular file of that name along PATH (the C library's default when unset).
bool FindProgramPath(const std::string& program, std::string& found, int& error) {
    auto usable = [&](const std::string& candidate) {
        struct stat st;
        if (stat(candidate.c_str(), &st) != 0) {
            error = errno;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = EACCES;
            return false;
        }
        if (access(candidate.c_str(), X_OK) != 0) {
            error = errno;
            return false;
        }
        return true;
    };
    error = ENOENT;
    if (program.find('/') != std::string::npos) {
        if (!usable(program)) return false;
        found = program;
        return true;
    }
    const char* env_path = getenv("PATH");
    std::string search = env_path ? env_path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? std::string::npos
                                                                         : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        int saved = error;
        if (usable(candidate)) {
            found = candidate;
            return true;
        }
        if (error == ENOENT || error == ENOTDIR) error = saved;  // keep a more telling cause
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Between fork and exec: async-signal-safe code only.

// A log line of a child, formatted without allocation: %s and %d only.
struct ChildLine {
    char text[470];  // fits a report record with its level and function name
    size_t len = 0;

    void put(const char* s) {
        for (; s && *s && len + 1 < sizeof(text); ++s) text[len++] = *s;
    }
    void put_int(long v) {
        char digits[24];
        int n = 0;
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 && n < 23);
        if (v < 0 && len + 1 < sizeof(text)) text[len++] = '-';
        while (n > 0 && len + 1 < sizeof(text)) text[len++] = digits[--n];
    }
    void vformat(const char* fmt, va_list ap) {
        for (const char* f = fmt; *f; ++f) {
            if (f[0] == '%' && f[1] == 's') {
                put(va_arg(ap, const char*));
                ++f;
            } else if (f[0] == '%' && f[1] == 'd') {
                put_int(va_arg(ap, int));
                ++f;
            } else if (len + 1 < sizeof(text)) {
                text[len++] = *f;
            }
        }
        text[len] = '\0';
    }
};

// Record layout of the child report pipe: level byte, the name of the reporting function
// (NUL-terminated in a field of kReportFuncSize bytes), then a NUL-terminated line.
constexpr size_t kReportSize = 512;
constexpr size_t kReportFuncSize = 32;

// Logged by the parent under `func`, the child's function that reports.
#define child_report(fd, level, ...) child_report_as(__func__, fd, level, __VA_ARGS__)

void child_report_as(const char* func, int report_fd, char level, const char* fmt, ...) {
    if (report_fd < 0) return;
    int saved = errno;
    ChildLine line;
    va_list ap;
    va_start(ap, fmt);
    line.vformat(fmt, ap);
    va_end(ap);
    char record[kReportSize] = {};
    record[0] = level;
    for (size_t i = 0; func && func[i] && i + 1 < kReportFuncSize; ++i) record[1 + i] = func[i];
    memcpy(record + 1 + kReportFuncSize, line.text, line.len + 1);
    ssize_t ignored = write(report_fd, record, sizeof(record));
    (void)ignored;
    errno = saved;
}

// Everything a child needs, made before the fork.
struct ChildPlan {
    const char* base = nullptr;        // BaseParam, for messages
    const char* program = nullptr;     // as written in BaseParam, for messages
    const char* exec_path = nullptr;   // resolved file to run
    char** argv = nullptr;
    char** envp = nullptr;
    char** sh_argv = nullptr;          // "/bin/sh" exec_path argv[1..]: a script without "#!"
    const char* pipe_path = nullptr;
    const char* output_path = nullptr;
    const char* cond_name = nullptr;   // null: no start gate
    const char* mutex_name = nullptr;
    GnShm* shm = nullptr;
    sigset_t empty_mask;
    int report_fd = -1;
    int ready_fd = -1;                 // write end of the start's readiness pipe
};

// Moves a descriptor out of 0..2 so that dup2 onto standard input or output cannot overwrite it.
int child_fd_above_stdio(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
    const int rep = plan.report_fd;

    // Signal handlers of this program must not run in the child, and signals it ignores or
    // blocks (a FUSE worker blocks them all) must reach the plug-in as usual: a SIGHUP sent to
    // stop a child still waiting at the gate has to end it.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    bool sig_ok = true;
    for (int sig : {SIGINT, SIGQUIT, SIGCHLD, SIGPIPE, SIGHUP, SIGTERM}) {
        if (sigaction(sig, &dfl, nullptr) != 0) sig_ok = false;
    }
    if (!sig_ok) {
        child_report(rep, 'E',
                     "Could not set default signal handler(INT/QUIT/CHLD/PIPE) for \"%s\" plugin "
                     "by errno(%d), but continue...",
                     plan.base, errno);
    }

    int rfd = open(plan.pipe_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) {
        child_report(rep, 'E',
                     "Could not open read(non blocking) only named pipe(%s) for \"%s\" plugin by "
                     "errno(%d).",
                     plan.pipe_path, plan.base, errno);
        _exit(1);
    }
    int wfd = open(plan.pipe_path, O_WRONLY | O_CLOEXEC);
    if (wfd < 0) {
        child_report(rep, 'E',
                     "Could not open write only named pipe(%s) for \"%s\" plugin by errno(%d).",
                     plan.pipe_path, plan.base, errno);
        _exit(1);
    }
    int flags = fcntl(rfd, F_GETFL);
    if (flags < 0) {
        child_report(rep, 'E', "Could not get file open flags by errno(%d)", errno);
        child_report(rep, 'E', "Could not unset blocking to readable named pipe(%s) for \"%s\" plugin.",
                     plan.pipe_path, plan.base);
        _exit(1);
    }
    if (fcntl(rfd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        child_report(rep, 'E', "Could not clear file open flags(clear %d, result %d) by errno(%d)",
                     O_NONBLOCK, flags & ~O_NONBLOCK, errno);
        child_report(rep, 'E', "Could not unset blocking to readable named pipe(%s) for \"%s\" plugin.",
                     plan.pipe_path, plan.base);
        _exit(1);
    }
    close(wfd);
    // The parent waits for one byte: the pipe has its reader (and, without the gate, the
    // output file is open). Sent before anything that may end quickly (a program that reads
    // one line and exits), so that such a start still counts. Without the gate it comes only
    // once the output file is open: a start that has returned then writes into the file
    // that was at the path at that moment, also when the path is renamed right after (a
    // rotation would otherwise send what the old process had read into the new file). With
    // the gate it comes before the wait, as the output may lie in a mount not served yet.
    const bool gated = plan.cond_name && plan.mutex_name;
    auto tell_ready = [&plan]() {
        if (plan.ready_fd < 0) return;
        ssize_t ignored = write(plan.ready_fd, "R", 1);
        (void)ignored;
        close(plan.ready_fd);
    };
    if (gated) tell_ready();

    if (sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr) != 0) {
        child_report(rep, 'E', "Could not block SIGPIPE by errno(%d)", errno);
        _exit(1);
    }

    if (gated) {
        GnShm* shm = plan.shm;
        if (!shm->Lock(plan.mutex_name)) {
            child_report(rep, 'E', "Failed to lock named mutex(%s) for \"%s\" plugin by errno(%d).",
                         plan.mutex_name, plan.base, errno);
            _exit(1);
        }
        if (!shm->Wait(plan.cond_name, plan.mutex_name)) {
            child_report(rep, 'E', "Failed to wait condition(%s) for \"%s\" plugin by errno(%d).",
                         plan.cond_name, plan.base, errno);
            _exit(1);
        }
        if (!shm->Unlock(plan.mutex_name)) {
            child_report(rep, 'E', "Failed to unlock named mutex(%s) for \"%s\" plugin by errno(%d).",
                         plan.mutex_name, plan.base, errno);
            _exit(1);
        }
    }

    struct stat st;
    bool chardev = stat(plan.output_path, &st) == 0 && S_ISCHR(st.st_mode);
    const int out_flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (chardev ? 0 : O_NOATIME);
    auto open_output = [&]() {
        int fd = open(plan.output_path, out_flags, 0666);
        // O_NOATIME is refused on a file that is not ours; the file is still writable.
        if (fd < 0 && errno == EPERM && (out_flags & O_NOATIME)) {
            fd = open(plan.output_path, out_flags & ~O_NOATIME, 0666);
        }
        return fd;
    };
    int ofd = open_output();
    if (ofd < 0) {
        child_report(rep, 'W',
                     "could not open output file(%s) for \"%s\" plugin by errno(%d), thus try to "
                     "wait a while and retry to open...",
                     plan.output_path, plan.base, errno);
        sleep_ns(300L * 1000 * 1000);
        ofd = open_output();
        if (ofd < 0) {
            child_report(rep, 'E', "could not open output file(%s) for \"%s\" plugin by errno(%d).",
                         plan.output_path, plan.base, errno);
            _exit(1);
        }
    }

    if (!gated) tell_ready();

    rfd = child_fd_above_stdio(rfd);
    ofd = child_fd_above_stdio(ofd);
    if (rfd < 0 || ofd < 0 || dup2(rfd, STDIN_FILENO) < 0 || dup2(ofd, STDOUT_FILENO) < 0) {
        child_report(rep, 'E', "could not duplicate stdin/stdout for \"%s\" plugin by errno(%d).",
                     plan.base, errno);
        _exit(1);
    }
    close(rfd);
    close(ofd);
    // Descriptors of this program (FUSE device, cached output files, sockets) that were opened
    // without close-on-exec must not live on in the plug-in.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);

    child_report(rep, 'M', "CHILD PROCESS: Started child plugin(%s) process(pid=%d).", plan.program,
                 static_cast<int>(getpid()));
    execve(plan.exec_path, plan.argv, plan.envp);
    if (errno == ENOEXEC) execve("/bin/sh", plan.sh_argv, plan.envp);  // as execvpe does
    child_report(rep, 'E', "could not execute \"%s\" plugin by errno(%d).", plan.base, errno);
    _exit(1);
}

// ---------------------------------------------------------------------------------------------

// Opens the write end of the named pipe without waiting for a reader, non-blocking: through a read-write
// descriptor the pipe has a reader for a moment, long enough to open a write-only one.
int OpenPipeWriteEnd(const char* pipe_path, int& error) {
    int rw = open(pipe_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (rw < 0) {
        error = errno;
        return -1;
    }
    struct stat st;
    if (fstat(rw, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        error = errno != 0 && !S_ISFIFO(st.st_mode) ? EINVAL : errno;
        close(rw);
        return -1;
    }
    // Stays non-blocking: Write waits for room with poll, so that a stop can end the wait.
    int wfd = open(pipe_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    error = errno;
    close(rw);
    return wfd;
}

// True once the child has ended (zombie or already reaped), waiting up to wait_ms for it.
// The child is left for the watch thread to reap.
bool ChildEnded(pid_t child, long wait_ms) {
    const long deadline = monotonic_ms() + wait_ms;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == child) {
            return true;
        }
        if (monotonic_ms() >= deadline) return false;
        sleep_ns(200L * 1000);
    }
}

// Waits until the child says it has opened its end of the pipe (one byte on the readiness
// pipe), or the child has ended without saying so (end of file: every copy of the write end is
// gone), or the time limit passed. A child that opens, reads and exits between two looks of the
// parent still counts as started: the byte stays in the readiness pipe. The child is not
// reaped here; that stays the watch thread's job.
bool WaitChildReady(int ready_read, int& error) {
    const long deadline = monotonic_ms() + kReaderWaitMs;
    for (;;) {
        const long left = deadline - monotonic_ms();
        if (left <= 0) {
            error = ETIMEDOUT;
            return false;
        }
        struct pollfd pfd = {ready_read, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (rc == 0) continue;
        char byte = 0;
        ssize_t got = read(ready_read, &byte, 1);
        if (got == 1) return true;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        error = ENXIO;  // ended (or exec'd) without opening its end: the pipe has no reader
        return false;
    }
}

// Forks and starts one plug-in process; its pid, or -1. `pipe_fd` is our write descriptor of
// the pipe: opened here when -1, else kept, since a pipe that still has a writer reconnects to
// its next reader. cond_name and mutex_name are empty for a start without the gate.
pid_t RunPluginProcess(const std::string& base, const std::string& output_path,
                       const std::string& pipe_path, tfs_plugin_info* pplugin,
                       const std::string& cond_name, const std::string& mutex_name) {
    if (base.empty() || pipe_path.empty()) {
        TFSERR("parameters are empty.");
        return -1;
    }
    const std::string output = output_path.empty() ? std::string("/dev/null") : output_path;

    std::string program;
    strlst_t args;
    strlst_t env;
    if (!TfsPluginMan::ParseExecParam(base.c_str(), program, args, env)) {
        TFSERR("could not parse base parameter for \"%s\" plugin.", base.c_str());
        return -1;
    }
    std::string exec_path;
    int error = 0;
    if (!FindProgramPath(program, exec_path, error)) {
        TFSERR("could not execute \"%s\" plugin by errno(%d).", base.c_str(), error);
        return -1;
    }
    char** argv = convert_strlst_to_chararray(args);
    char** envp = convert_strlst_to_chararray(env);
    if (!argv || !envp) {
        free_chararray(argv);
        free_chararray(envp);
        TFSERR("could not parse base parameter for \"%s\" plugin.", base.c_str());
        return -1;
    }

    // A file without a known format is run by the shell, as execvpe would.
    std::vector<char*> sh_argv;
    sh_argv.push_back(const_cast<char*>("/bin/sh"));
    sh_argv.push_back(const_cast<char*>(exec_path.c_str()));
    for (char** arg = argv[0] ? argv + 1 : argv; *arg; ++arg) sh_argv.push_back(*arg);
    sh_argv.push_back(nullptr);

    ChildPlan plan;
    plan.sh_argv = sh_argv.data();
    plan.base = base.c_str();
    plan.program = program.c_str();
    plan.exec_path = exec_path.c_str();
    plan.argv = argv;
    plan.envp = envp;
    plan.pipe_path = pipe_path.c_str();
    plan.output_path = output.c_str();
    sigemptyset(&plan.empty_mask);
    plan.report_fd = ChildReportFd();
    if (!cond_name.empty() && !mutex_name.empty()) {
        plan.shm = GnShm::InitializeSingleton(nullptr);
        plan.cond_name = cond_name.c_str();
        plan.mutex_name = mutex_name.c_str();
    }

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        TFSERR("Could not make the start pipe for \"%s\" plugin by errno(%d).", base.c_str(), errno);
        free_chararray(argv);
        free_chararray(envp);
        return -1;
    }
    plan.ready_fd = ready[1];

    int opened_fd = -1;
    if (load_pipe_fd(pplugin) == -1) {
        opened_fd = OpenPipeWriteEnd(pipe_path.c_str(), error);
        if (opened_fd < 0) {
            TFSERR("Could not open write only named pipe(%s) for \"%s\" plugin by errno(%d).",
                   pipe_path.c_str(), base.c_str(), error);
            free_chararray(argv);
            free_chararray(envp);
            close(ready[0]);
            close(ready[1]);
            return -1;
        }
    }

    pid_t child = fork();
    if (child == 0) RunChild(plan);
    int fork_errno = errno;
    close(ready[1]);  // from here on only the child holds the write end
    free_chararray(argv);
    free_chararray(envp);
    if (child < 0) {
        TFSERR("Could not fork for \"%s\" plugin by errno(%d).", base.c_str(), fork_errno);
        if (opened_fd >= 0) close(opened_fd);
        close(ready[0]);
        return -1;
    }

    const bool ready_seen = WaitChildReady(ready[0], error);
    close(ready[0]);
    if (!ready_seen) {
        TFSERR("Could not open write only named pipe(%s) for \"%s\" plugin by errno(%d).",
               pipe_path.c_str(), base.c_str(), error);
        // A child that fails on the pipe as well ends by itself and tells why; one that is
        // still there after a short grace must not run unsupervised. The watch thread reaps
        // it and reports that it is not in the running map.
        if (!ChildEnded(child, 100)) kill(child, SIGKILL);
        if (opened_fd >= 0) close(opened_fd);
        return -1;
    }
    if (opened_fd >= 0) store_pipe_fd(pplugin, opened_fd);
    return child;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared pieces.

namespace tfs_plugin_detail {


bool BlockSignal(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        TFSERR("Could not block signal(%d) by errno(%d)", sig, rc);
        return false;
    }
    return true;
}

namespace {
std::once_flag g_report_once;
int g_report_read = -1;
int g_report_write = -1;
}  // namespace

int ChildReportFd() {
    std::call_once(g_report_once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            TFSWAN("Could not make the pipe for log lines of plugin children by errno(%d), but "
                   "continue...",
                   errno);
            return;
        }
        g_report_read = fds[0];
        g_report_write = fds[1];
    });
    return g_report_write;
}

void DrainChildReports() {
    if (ChildReportFd() < 0) return;
    static grapnel::Mutex drain_mutex;  // records are read whole by one thread at a time
    grapnel::MutexGuard guard(drain_mutex);
    char buffer[kReportSize * 8];
    for (;;) {
        ssize_t got = read(g_report_read, buffer, sizeof(buffer));
        if (got <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(kReportSize) <= got; at += kReportSize) {
            char* record = buffer + at;
            record[kReportFuncSize] = '\0';
            record[kReportSize - 1] = '\0';
            const char* func = record + 1;
            const char* text = record + 1 + kReportFuncSize;
            switch (record[0]) {
                case 'E': TFSERR_AS(func, "%s", text); break;
                case 'W': TFSWAN_AS(func, "%s", text); break;
                default: TFSMSG_AS(func, "%s", text); break;
            }
        }
    }
}

const char* PipeDirectory() {
    static const std::string dir = "/tmp/tidefs_np_" + std::to_string(getpid());
    return dir.c_str();
}

}  // namespace tfs_plugin_detail

// ---------------------------------------------------------------------------------------------

TfsPluginMan::TfsPluginMan()
    : cond_name_("TFSPLGIN_COND_" + std::to_string(getpid())),
      mutex_name_("TFSPLGIN_MUTEX_" + std::to_string(getpid())) {}

TfsPluginMan::~TfsPluginMan() {
    Clean();
    running_map_.clear();
    stop_list_.clear();
}

bool TfsPluginMan::Initialize(TfsFdCache* fdcache, const char* mountpoint) {
    if (!fdcache) {
        TFSERR("parameter is wrong.");
        return false;
    }
    fdcache_ = fdcache;
    if (mountpoint && *mountpoint) mountpoint_ = mountpoint;

    if (!BlockSignal(SIGPIPE)) {
        TFSERR("Could not block SIGPIPE.");
        return false;
    }
    if (!BlockSignal(SIGCHLD)) {
        TFSERR("Could not block SIGCHLD.");
        return false;
    }
    // With SIGCHLD ignored the kernel reaps children itself and no exit could be seen.
    struct sigaction current;
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        TFSWAN("SIGCHLD was ignored, set it to default so that plugin exits can be seen.");
        signal(SIGCHLD, SIG_DFL);
    }
    ChildReportFd();
    if (!RunWatchThread()) {
        TFSERR("failed to run watch children thread");
        return false;
    }
    return true;
}

bool TfsPluginMan::ParseExecParam(const char* base, std::string& program, strlst_t& args,
                                  strlst_t& env) {
    if (!base || !*base) {
        TFSERR("base parameter is empty.");
        return false;
    }
    strlst_t tokens;
    if (convert_string_to_strlst(base, tokens) == 0) {
        TFSERR("There is no string token in base parameter.");
        return false;
    }
    args.clear();
    env.clear();
    program.clear();
    bool found = false;
    for (std::string& token : tokens) {
        if (!found && token.find('=') != std::string::npos) {
            env.push_back(std::move(token));
            continue;
        }
        if (!found) {
            program = token;
            found = true;
        }
        args.push_back(std::move(token));
    }
    if (!found) TFSERR("There is no program in base parameter(%s), only NAME=VALUE.", base);
    return found;
}

bool TfsPluginMan::CheckExecParam(const std::string& base, std::string& why) {
    std::string program;
    strlst_t args;
    strlst_t env;
    if (base.empty() || !ParseExecParam(base.c_str(), program, args, env)) {
        why = "names no program";
        return false;
    }
    std::string exec_path;
    int error = 0;
    if (!FindProgramPath(program, exec_path, error)) {
        why = "program(" + program + ") is not found or not executable (" + strerror(error) +
              ")";
        return false;
    }
    return true;
}

bool TfsPluginMan::AddPluginInfo(tfs_plugin_info* pplugin) {
    if (!has_base_param(pplugin)) return false;
    std::string program;
    strlst_t args;
    strlst_t env;
    if (!ParseExecParam(pplugin->BaseParam.c_str(), program, args, env)) {
        TFSERR("pplugin->BaseParam is something wrong.");
        return false;
    }
    // A program that cannot be run would exit at once and be restarted without pause for
    // ever; template records are never run, so only the others are checked.
    std::string exec_path;
    int error = 0;
    if (!pplugin->not_execute && !FindProgramPath(program, exec_path, error)) {
        TFSERR("program(%s) of plugin is not found or not executable by errno(%d).",
               program.c_str(), error);
        TFSERR("pplugin->BaseParam is something wrong.");
        return false;
    }
    if (IsRunningPlugin(pplugin) || IsStoppedPlugin(pplugin)) {
        TFSERR("plugin(%s) is already registered.", pplugin->BaseParam.c_str());
        return false;
    }

    std::string pipe_path;
    if (!BuildNamedPipeFile(pipe_path)) {
        TFSERR("Failed to make named pipe file.");
        return false;
    }
    store_pid(pplugin, -1);
    store_pipe_fd(pplugin, -1);
    pplugin->output_dev = 0;
    pplugin->output_ino = 0;
    pplugin->pipe_path = pipe_path;

    {
        grapnel::SpinLockGuard hold(lock_);
        stop_list_.push_back(pplugin);
    }
    TFSMSG("Succeed new plugin([%s] %s) into stop list(it does not run yet).",
           name_or_empty(pplugin->output_path), pplugin->BaseParam.c_str());
    return true;
}

namespace {

// Makes the pipe directory, or accepts the one that exists only when it is a real directory
// of ours that nobody else may enter: a pipe made in someone else's directory could be read
// or replaced by them. A directory made here is remembered, so that only it is ever removed.
bool MakePipeDirectory(const char* dir) REQUIRES(g_pipe_mutex) {
    if (mkdir(dir, kPipeDirMode) == 0) {
        // The umask may have taken bits we need; the directory is new and ours.
        int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fchmod(fd, kPipeDirMode) != 0 || fstat(fd, &st) != 0) {
            TFSERR("could not set mode of directory(%s) by errno(%d).", dir, errno);
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
        g_pipe_dir_made = true;
        g_pipe_dir_dev = st.st_dev;
        g_pipe_dir_ino = st.st_ino;
        return true;
    }
    if (errno != EEXIST) {
        TFSERR("could not make directory(%s) by errno(%d).", dir, errno);
        return false;
    }
    struct stat st;
    if (lstat(dir, &st) != 0) {
        TFSERR("could not get status of directory(%s) by errno(%d).", dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != kPipeDirMode) {
        TFSERR("path(%s) exists but is not our own directory with mode 0700 (type/mode 0%o, uid "
               "%d), refuse to use it.",
               dir, static_cast<unsigned>(st.st_mode), static_cast<int>(st.st_uid));
        return false;
    }
    return true;
}

}  // namespace

bool TfsPluginMan::BuildNamedPipeFile(std::string& path) {
    grapnel::MutexGuard guard(g_pipe_mutex);
    if (g_pipe_count > kMaxNamedPipes - 1) {
        TFSERR("The maximum number(%d) of named pipes that can be created has been reached.",
               kMaxNamedPipes);
        return false;
    }
    if (!g_pipe_number_set) {
        g_next_pipe_number = static_cast<uint64_t>(time(nullptr));
        g_pipe_number_set = true;
    }
    const char* dir = PipeDirectory();
    if (!MakePipeDirectory(dir)) {
        TFSERR("could not make directory(%s) for named pipe files.", dir);
        return false;
    }
    std::string candidate = std::string(dir) + "/np_" + std::to_string(g_next_pipe_number);
    ++g_next_pipe_number;
    if (mkfifo(candidate.c_str(), kPipeMode) != 0 || chmod(candidate.c_str(), kPipeMode) != 0) {
        TFSERR("could not make named pipe(%s) by errno(%d).", candidate.c_str(), errno);
        return false;
    }
    path = candidate;
    ++g_pipe_count;
    g_made_pipes.push_back(candidate.substr(candidate.rfind('/') + 1));
    return true;
}

bool TfsPluginMan::RunPlugin(TfsPluginMan* pMan, tfs_plugin_info* pplugin, bool is_wait) {
    if (!has_base_param(pplugin)) return false;
    if (pplugin->not_execute) {
        TFSERR("pplugin->not_execute is true.");
        return false;
    }
    if (!pMan) {
        TFSERR("parameter is wrong.");
        return false;
    }
    if (!pMan->fdcache_) {
        // Without Initialize no watch thread would reap, restart or help stop the process.
        TFSERR("plugin manager is not initialized, could not run plugin(%s).",
               pplugin->BaseParam.c_str());
        return false;
    }
    // A descriptor still open from the last run is kept (see RunPluginProcess): closing it
    // here would need write_lock, which a Write waiting for this very restart holds.
    store_pid(pplugin, -1);
    store_keep_running(pplugin, true);

    if (!pplugin->output_path.empty()) {
        const char* out = pplugin->output_path.c_str();
        if (path_under(pplugin->output_path, pMan->mountpoint_)) {
            TFSMSG("run plugin which output file(%s) under mount point, so do not make it here.",
                   out);
            pplugin->output_dev = 0;
            pplugin->output_ino = 0;
        } else if (!pMan->fdcache_->Find(out, pplugin->output_dev, pplugin->output_ino)) {
            std::string parent;
            std::string real;
            if (!get_parent_dirpath(out, parent)) {
                TFSERR("output file(%s) is something wrong.", out);
                return false;
            }
            if (!mkdir_by_abs_path(parent.c_str(), real)) {
                TFSERR("could not make directory(%s) to output file(%s).", parent.c_str(), out);
                return false;
            }
            // A record that names no mode would make a file nobody may write; the plug-in's
            // own open uses 0666 less the umask, and so does this one then.
            const mode_t mode = pplugin->output_mode != 0 ? pplugin->output_mode : 0666;
            if (!make_file_by_abs_path(out, mode, real, false)) {
                TFSERR("could not make output file(%s).", out);
                return false;
            }
            if (!pMan->fdcache_->Register(out, O_WRONLY | O_CREAT | O_APPEND, mode,
                                          pplugin->output_dev, pplugin->output_ino)) {
                TFSERR("could not add watching file for output file(%s).", out);
                return false;
            }
        }
    } else {
        pplugin->output_dev = 0;
        pplugin->output_ino = 0;
    }

    // Until the gate opens every start waits at it, restarts included.
    const bool gated = is_wait || pMan->gate_pending_.load();
    static const std::string no_name;
    pid_t pid = RunPluginProcess(pplugin->BaseParam, pplugin->output_path, pplugin->pipe_path,
                                 pplugin, gated ? pMan->cond_name_ : no_name,
                                 gated ? pMan->mutex_name_ : no_name);
    store_pid(pplugin, pid);
    if (pid == -1) {
        TFSERR("Could not run plugin.");
        return false;
    }
    pplugin->started_ms = monotonic_ms();
    TFSMSG("Succeed run plugin([%s] %s) as pid(%d).", name_or_empty(pplugin->output_path),
           pplugin->BaseParam.c_str(), static_cast<int>(pid));
    return true;
}

void TfsPluginMan::EnterRunningLocked(tfs_plugin_info* pplugin) {
    pid_t pid = load_pid(pplugin);
    if (running_map_.count(pid) != 0) {
        TFSWAN("Found pid(%d) in running plugins list, but continue...", static_cast<int>(pid));
    }
    running_map_[pid] = pplugin;
}

void TfsPluginMan::RemoveFromStopListLocked(const tfs_plugin_info* pplugin) {
    for (auto it = stop_list_.begin(); it != stop_list_.end();) {
        it = *it == pplugin ? stop_list_.erase(it) : it + 1;
    }
}

bool TfsPluginMan::RunPlugins(bool is_wait) {
    if (is_wait) {
        // Arm the gate before the first gated child can reach it; the segments are made here,
        // in the parent, so that children only use mappings they inherit.
        GnShm* shm = GnShm::InitializeSingleton(nullptr);
        if (!shm->Reset(cond_name_.c_str()) || !shm->Lock(mutex_name_.c_str()) ||
            !shm->Unlock(mutex_name_.c_str())) {
            TFSERR("could not prepare start gate(%s, %s) by errno(%d).", cond_name_.c_str(),
                   mutex_name_.c_str(), errno);
            return false;
        }
        gate_used_ = true;
        gate_pending_ = true;
    }
    bool result = true;
    bool deferred = false;
    const long now = monotonic_ms();
    {
        grapnel::SpinLockGuard hold(lock_);
        for (auto it = stop_list_.begin(); it != stop_list_.end();) {
            tfs_plugin_info* entry = *it;
            if (!entry) {
                TFSERR("plugin pointer is NULL.");
                ++it;
                continue;
            }
            if (entry->not_execute || !load_keep_running(entry)) {
                ++it;
                continue;
            }
            if (!is_wait && entry->restart_at_ms > now) {
                deferred = true;  // failing at once again and again: its pause is not over
                ++it;
                continue;
            }
            if (!RunPlugin(this, entry, is_wait)) {
                TFSERR("Could not run plugin.");
                result = false;
                ++it;
                continue;
            }
            EnterRunningLocked(entry);
            it = stop_list_.erase(it);
        }
    }
    // A record that could not start, or waits out its pause, stays in the stop list; the
    // watch thread tries it again.
    if (!result || deferred) retry_pending_ = true;
    return result;
}

bool TfsPluginMan::RunAddPlugin(tfs_plugin_info* pplugin) {
    if (pplugin && (IsRunningPlugin(pplugin) || IsStoppedPlugin(pplugin))) {
        TFSERR("plugin(%s) is already registered.", pplugin->BaseParam.c_str());
        return false;
    }
    // Started under the lock, as RunPlugins does: a child that ends at once is then reaped
    // only after it is in the running map, so its exit is recorded and it is restarted.
    bool started;
    {
        grapnel::SpinLockGuard hold(lock_);
        started = RunPlugin(this, pplugin, false);
        if (started) EnterRunningLocked(pplugin);
    }
    if (!started) {
        TFSERR("Could not run plugin.");
        return false;
    }
    return true;
}

bool TfsPluginMan::ExecPlugins() {
    GnShm* shm = GnShm::InitializeSingleton(nullptr);
    gate_used_ = true;
    if (!shm->Broadcast(cond_name_.c_str())) {
        TFSERR("Failed to broadcast signal to condition for all plugin by errno(%d), but "
               "continue...",
               errno);
        return false;
    }
    gate_pending_ = false;
    return true;
}

bool TfsPluginMan::RemoveAllNamedPipeFiles() {
    // Removed here rather than through a shell: the watch thread reaps every child, and would
    // take the shell's exit status from under system(). Only what this process made goes: its
    // own pipes, and the directory when this process created it. A directory found there
    // (another user's, or one left behind) keeps everything else it holds.
    grapnel::MutexGuard guard(g_pipe_mutex);
    const char* dir = PipeDirectory();
    int error = 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        if (errno != ENOENT) error = errno;
    } else if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (st.st_uid != geteuid()) {
        // Not ours (made by someone else after ours was gone): nothing in it is ours either.
        TFSWAN("directory(%s) belongs to another user(%d), so leave it as it is.", dir,
               static_cast<int>(st.st_uid));
    } else {
        for (const std::string& name : g_made_pipes) {
            struct stat entry;
            if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && error == 0) error = errno;
                continue;
            }
            if (!S_ISFIFO(entry.st_mode) || entry.st_uid != geteuid()) continue;  // not ours
            if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && error == 0) error = errno;
        }
        if (g_pipe_dir_made && st.st_dev == g_pipe_dir_dev && st.st_ino == g_pipe_dir_ino) {
            if (rmdir(dir) != 0 && errno != ENOENT && error == 0) error = errno;
        }
    }
    if (fd >= 0) close(fd);
    if (error != 0) {
        TFSERR("Could not remove named pipes directory, return code(%d)", error);
        return false;
    }
    g_made_pipes.clear();
    g_pipe_dir_made = false;
    g_pipe_count = 0;
    return true;
}

bool TfsPluginMan::IsRunningPlugin(const tfs_plugin_info* pplugin) {
    grapnel::SpinLockGuard hold(lock_);
    bool found = false;
    for (const auto& entry : running_map_) found = found || entry.second == pplugin;
    return found;
}

bool TfsPluginMan::IsStoppedPlugin(const tfs_plugin_info* pplugin) {
    grapnel::SpinLockGuard hold(lock_);
    bool found = false;
    for (const tfs_plugin_info* entry : stop_list_) found = found || entry == pplugin;
    return found;
}

size_t TfsPluginMan::GetRunningCount() {
    grapnel::SpinLockGuard hold(lock_);
    return running_map_.size();
}

size_t TfsPluginMan::GetStoppedCount() {
    grapnel::SpinLockGuard hold(lock_);
    return stop_list_.size();
}
