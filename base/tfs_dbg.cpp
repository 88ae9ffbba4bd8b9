#include "base/tfs_dbg.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t tfs_dbg_mode = TFSDBG_SILENT;
FILE* tfs_dbg_fp = nullptr;
bool tfs_dbg_foreground = false;
const char* tfs_dbg_syslog_socket = "/dev/log";

namespace {

bool syslog_opened = false;

// The logger's lock: held while a line reads the stream and the foreground flag and is
// written, and while they are replaced. A stream that was replaced thus has no line left in
// it and gets none later, and may be closed. (Constant-initialized: usable from any static
// constructor.)
std::mutex line_lock;

std::mutex& line_mutex() { return line_lock; }

// A child forked while another thread writes a line would find the lock held for ever: fork
// waits for that line to end, and both sides release the lock. The debug stream's buffer is
// written out first: the child's copy of it would hold the parent's unwritten bytes, and a
// child that logs would write them a second time, in the middle of the parent's later lines.
struct LineLockAtFork {
    LineLockAtFork() {
        pthread_atfork(
            [] {
                line_lock.lock();
                if (tfs_dbg_fp) fflush(tfs_dbg_fp);
            },
            [] { line_lock.unlock(); }, [] { line_lock.unlock(); });
    }
};
const LineLockAtFork line_lock_at_fork;

void store_mode(int32_t& word, int32_t mode) {
    std::atomic_ref<int32_t>(word).store(mode, std::memory_order_relaxed);
}

// Whether the syslog socket is there: -1 not looked at yet, 0 no, 1 yes. Looked at again by
// every SetFtDbgCtrlSyslog (start-up), else once on the first line that would go to syslog.
std::atomic<int> syslog_socket_state{-1};

// syslog(3) drops what it cannot send (a container, a rescue shell, a host before its log
// daemon): without its socket our lines would vanish, so they go to standard error instead.
bool syslog_reachable() {
    int state = syslog_socket_state.load(std::memory_order_relaxed);
    if (state < 0) {
        struct stat st;
        state = (tfs_dbg_syslog_socket != nullptr && stat(tfs_dbg_syslog_socket, &st) == 0 &&
                 S_ISSOCK(st.st_mode))
                    ? 1
                    : 0;
        syslog_socket_state.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

// The debug stream of a line: the debug file wherever the program runs; else standard error
// in the foreground, or in the background when syslog cannot take it; else none (syslog).
FILE* line_stream() {
    if (tfs_dbg_fp) return tfs_dbg_fp;
    if (tfs_dbg_foreground || !syslog_reachable()) return stderr;
    return nullptr;
}

// Whether standard error is a stream of the journal: a service manager that connects it there
// names the stream in JOURNAL_STREAM ("device:inode"), so that a program can tell it from a
// terminal or file it was redirected to later. Looked at once.
bool stderr_is_journal() {
    static const bool journal = [] {
        const char* named = getenv("JOURNAL_STREAM");
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        struct stat st;
        return named != nullptr && sscanf(named, "%llu:%llu", &dev, &ino) == 2 &&
               fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
               static_cast<unsigned long long>(st.st_ino) == ino;
    }();
    return journal;
}

// "2026-05-04T13:02:07.481+02:00 ": local time, ISO 8601, milliseconds and offset.
void write_stamp(FILE* stream) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    if (localtime_r(&now.tv_sec, &local) == nullptr) return;
    char date[32];
    char zone[8];
    if (strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local) == 0) return;
    if (strftime(zone, sizeof(zone), "%z", &local) != 5) zone[0] = '\0';
    fprintf(stream, "%s.%03ld%.3s%s%s ", date, now.tv_nsec / 1000000L, zone, zone[0] ? ":" : "",
            zone[0] ? zone + 3 : "");
}

constexpr const char* kEnvMode = "TFSDBGMODE";
constexpr const char* kEnvFile = "TFSDBGFILE";

struct ModeName {
    const char* name;
    int32_t mode;
};

constexpr ModeName kModeNames[] = {
    {"SILENT", TFSDBG_SILENT}, {"ERR", TFSDBG_ERR},   {"ERROR", TFSDBG_ERR},
    {"WAN", TFSDBG_WARN},      {"WARN", TFSDBG_WARN}, {"WARNING", TFSDBG_WARN},
    {"INF", TFSDBG_MSG},       {"INFO", TFSDBG_MSG},  {"INFORMATION", TFSDBG_MSG},
    {"MSG", TFSDBG_MSG},       {"MESSAGE", TFSDBG_MSG}, {"DMP", TFSDBG_DUMP},
    {"DUMP", TFSDBG_DUMP},
};

void vprint_line(FILE* stream, const char* prefix, const char* format, va_list ap) {
    if (format) {
        fputs(prefix, stream);
        vfprintf(stream, format, ap);
    }
    fputc('\n', stream);
}

}  // namespace

bool ParseFtDbgCtrlMode(const char* name, int32_t& mode) {
    if (!name || !*name) return false;
    for (const auto& entry : kModeNames) {
        if (strcasecmp(entry.name, name) == 0) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

void tfs_dbg_write(int level_bits, const char* tag, int priority, const char* func, int line,
                   const char* format, ...) {
    // A caller may log between a failed call and its look at errno.
    const int saved_errno = errno;
    va_list ap;
    std::unique_lock<std::mutex> lock(line_mutex());
    FILE* stream = line_stream();
    if (stream) {
        // One stdio call per part; the stream lock keeps the line whole against other users
        // of the stream (standard error is shared with the console printers).
        flockfile(stream);
        if (stream == stderr && stderr_is_journal()) {
            // "<3>": the journal takes the line's priority from this prefix and stamps the
            // time itself.
            fprintf(stream, "<%d>", priority);
        } else {
            write_stamp(stream);
        }
        fprintf(stream, "[%s] %s(%d) : ", tag, func, line);
        va_start(ap, format);
        vfprintf(stream, format, ap);
        va_end(ap);
        fputc('\n', stream);
        funlockfile(stream);
    }
    lock.unlock();
    if (!stream || level_bits == 0) {
        va_start(ap, format);
        vsyslog(priority, format, ap);
        va_end(ap);
    }
    errno = saved_errno;
}

bool tfs_dbg_lines_to_stderr() {
    std::lock_guard<std::mutex> lock(line_mutex());
    return line_stream() == stderr;
}

TfsDbgTarget tfs_dbg_exchange(const TfsDbgTarget& next) {
    std::lock_guard<std::mutex> lock(line_mutex());
    const TfsDbgTarget previous{tfs_dbg_mode_now(), tfs_dbg_fp, tfs_dbg_foreground};
    store_mode(tfs_dbg_mode, next.mode);
    tfs_dbg_fp = next.fp;
    tfs_dbg_foreground = next.foreground;
    return previous;
}

void tfs_print_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint_line(stderr, "ERROR - ", format, ap);
    va_end(ap);
}

void tfs_print_message(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint_line(stdout, "MESSAGE - ", format, ap);
    va_end(ap);
}

TfsDbgCtrl::TfsDbgCtrl() : dbg_mode_(tfs_dbg_mode), dbg_fp_(tfs_dbg_fp) {
    store_mode(dbg_mode_, TFSDBG_SILENT);
    std::lock_guard<std::mutex> lock(line_mutex());
    dbg_fp_ = nullptr;
}

TfsDbgCtrl::~TfsDbgCtrl() = default;

int32_t TfsDbgCtrl::SetFtDbgCtrlMode(int32_t mode) {
    const int32_t previous = tfs_dbg_mode_now();
    store_mode(dbg_mode_, mode);
    SetFtDbgCtrlSyslog();
    return previous;
}

bool TfsDbgCtrl::SetFtDbgCtrlModeByString(const char* name) {
    int32_t mode = TFSDBG_SILENT;
    if (!ParseFtDbgCtrlMode(name, mode)) {
        TFSMSG("%s is not unknown mode.", name ? name : "");
        return false;
    }
    SetFtDbgCtrlMode(mode);
    return true;
}

void TfsDbgCtrl::SetFtDbgCtrlSyslog() {
    if (!syslog_opened) {
        openlog("tidefs", LOG_PID | LOG_ODELAY | LOG_NOWAIT, LOG_USER);
        syslog_opened = true;
    }
    syslog_socket_state.store(-1, std::memory_order_relaxed);
    int mask;
    const int32_t mode = tfs_dbg_mode_now();
    if ((mode & 7) == 7) {
        mask = LOG_UPTO(LOG_INFO);
    } else if ((mode & 3) == 3) {
        mask = LOG_UPTO(LOG_WARNING);
    } else if ((mode & 1) == 1) {
        mask = LOG_UPTO(LOG_ERR);
    } else {
        mask = LOG_UPTO(LOG_CRIT);
    }
    setlogmask(mask);
}

bool TfsDbgCtrl::FtDbgCtrlLoadEnv() {
    if (!FtDbgCtrlLoadEnvName()) return false;
    return FtDbgCtrlLoadEnvFile();
}

bool TfsDbgCtrl::FtDbgCtrlLoadEnvName() {
    const char* value = getenv(kEnvMode);
    if (!value) {
        TFSMSG("%s ENV is not set.", kEnvMode);
        return true;
    }
    int32_t mode = TFSDBG_SILENT;
    if (!ParseFtDbgCtrlMode(value, mode)) {
        TFSMSG("%s ENV is not unknown string(%s).", kEnvMode, value);
        return false;
    }
    SetFtDbgCtrlMode(mode);
    return true;
}

bool TfsDbgCtrl::FtDbgCtrlLoadEnvFile() {
    const char* value = getenv(kEnvFile);
    if (!value) {
        TFSMSG("%s ENV is not set.", kEnvFile);
        return true;
    }
    if (!SetFtDbgCtrlFile(value)) {
        TFSMSG("%s ENV is unsafe string(%s).", kEnvFile, value);
        return false;
    }
    return true;
}

bool TfsDbgCtrl::SetFtDbgCtrlFile(const char* path) {
    if (!path || !*path) {
        TFSERR("Parameter is wrong.");
        return false;
    }
    if (!UnsetFtDbgCtrlFile()) return false;
    // Close-on-exec ("e"): programs this process starts (plug-ins, the messaging node, the
    // unmount tool) must not keep the debug file open.
    FILE* stream = fopen(path, "a+e");
    if (!stream) {
        TFSERR("Could not open debug file(%s). errno = %d", path, errno);
        return false;
    }
    // Whole lines at once: someone following the file sees each line as it is logged, and a
    // process that is killed leaves its last lines behind.
    setvbuf(stream, nullptr, _IOLBF, 0);
    std::lock_guard<std::mutex> lock(line_mutex());
    dbg_fp_ = stream;
    return true;
}

bool TfsDbgCtrl::UnsetFtDbgCtrlFile() {
    FILE* stream = nullptr;
    {
        // Cleared first, under the logger's lock, so that no line (the error below, or one of
        // another thread) goes to the stream being closed.
        std::lock_guard<std::mutex> lock(line_mutex());
        stream = dbg_fp_;
        dbg_fp_ = nullptr;
    }
    if (!stream) return true;
    if (fclose(stream) != 0) {
        TFSERR("Could not close debug file. errno = %d", errno);
        return false;
    }
    return true;
}

TfsDbgCtrl* GetTfsDbgCtrl() {
    static std::once_flag once;
    static TfsDbgCtrl* instance = nullptr;
    std::call_once(once, [] {
        instance = new TfsDbgCtrl();
        instance->FtDbgCtrlLoadEnv();
    });
    return instance;
}

void SetTfsDbgSyslog() { GetTfsDbgCtrl()->SetFtDbgCtrlSyslog(); }

int32_t SetTfsDbgMode(int32_t mode) { return GetTfsDbgCtrl()->SetFtDbgCtrlMode(mode); }

bool SetTfsDbgModeByString(const char* name) {
    return GetTfsDbgCtrl()->SetFtDbgCtrlModeByString(name);
}
