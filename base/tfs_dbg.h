// Logging and debug control of every program and library of ours (tidefs, tidefssvr, the
// corvex node and its library, the transaction plug-in).
//
// One process-wide debug mode (which levels are on) and one destination (the debug stream
// or syslog). TfsDbgCtrl sets them (and tfs_dbg_exchange, for a caller that swaps them while
// threads run); every log statement reads the mode directly, so a disabled level costs one
// integer test and no formatting.
//
// Log statements:  TFSERR(fmt, ...)  TFSWAN(...)  TFSMSG(...)  TFSDMP(...)  TFSSLT(...)
// Debug stream line:  "<local time> [TAG] function(line) : message\n", the time in ISO 8601
// with milliseconds and UTC offset ("2026-05-04T13:02:07.481+02:00"); syslog gets the
// message alone (it stamps lines itself).
//
// Where lines go: the debug file (TFSDBGFILE) when one is set, in the foreground and in the
// background alike; else standard error in the foreground; else syslog, or standard error
// when there is no syslog socket to send to. Logging never changes errno.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <syslog.h>

enum TfsDbgMode : int32_t {
    TFSDBG_SILENT = 0,
    TFSDBG_ERR = 1,
    TFSDBG_WARN = 3,
    TFSDBG_MSG = 7,
    TFSDBG_DUMP = 15,
};

// Process-wide state. The programs set it during start-up (directly or through TfsDbgCtrl),
// before worker threads exist. Later changes, while other threads may be logging, go through
// tfs_dbg_exchange (or TfsDbgCtrl): every log statement reads the mode with a relaxed atomic
// load, and a line reads the stream and the foreground flag under the logger's lock.
extern int32_t tfs_dbg_mode;
extern FILE* tfs_dbg_fp;          // null: standard error
extern bool tfs_dbg_foreground;   // true: debug stream, false: syslog

// The mode as a log statement sees it now.
inline int32_t tfs_dbg_mode_now() {
    return std::atomic_ref<int32_t>(tfs_dbg_mode).load(std::memory_order_relaxed);
}

// Where lines go and which: the three values above, taken or set together.
struct TfsDbgTarget {
    int32_t mode;
    FILE* fp;
    bool foreground;
};

// Sets mode, stream and foreground flag at once, under the logger's lock, and returns the
// previous ones. Safe while other threads log: a line being written finishes in the stream it
// began in before this returns, and no line goes to the previous stream afterwards, so the
// caller may close that stream then (once nothing else of its own writes to it).
TfsDbgTarget tfs_dbg_exchange(const TfsDbgTarget& next);
// The socket syslog(3) sends to; without a socket there, lines go to standard error.
extern const char* tfs_dbg_syslog_socket;

// True when a line logged now would go to standard error (no debug file, and the foreground
// or no syslog socket): a program that leaves its terminal must keep standard error then.
bool tfs_dbg_lines_to_stderr();

// Parses a level name ("ERR", "WAN", "MSG", "DUMP", ...; case-insensitive).
// False for a null or empty name or a name outside the table; mode is then untouched.
bool ParseFtDbgCtrlMode(const char* name, int32_t& mode);

class TfsDbgCtrl {
public:
    virtual ~TfsDbgCtrl();

    int32_t SetFtDbgCtrlMode(int32_t mode);            // returns the previous mode
    bool SetFtDbgCtrlModeByString(const char* name);
    void SetFtDbgCtrlSyslog();
    bool FtDbgCtrlLoadEnv();
    bool FtDbgCtrlLoadEnvName();
    bool FtDbgCtrlLoadEnvFile();
    bool SetFtDbgCtrlFile(const char* path);
    bool UnsetFtDbgCtrlFile();

private:
    friend TfsDbgCtrl* GetTfsDbgCtrl();
    TfsDbgCtrl();

    int32_t& dbg_mode_;
    FILE*& dbg_fp_;
};

// The one instance; created (and the environment read) on first use, thread-safe.
TfsDbgCtrl* GetTfsDbgCtrl();
void SetTfsDbgSyslog();
int32_t SetTfsDbgMode(int32_t mode);
bool SetTfsDbgModeByString(const char* name);

// Console printers, not levelled: "ERROR - ..." on stderr, "MESSAGE - ..." on stdout.
void tfs_print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tfs_print_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one log line; called by the statements below only when the level is enabled.
// To the debug stream (see above) with the prefix, or else to syslog with the priority.
// Silent level (bits 0): the debug stream if there is one, and syslog always.
void tfs_dbg_write(int level_bits, const char* tag, int priority, const char* func, int line,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));

// Silent level: always written (to the debug stream, if any) and always sent to syslog.
#define TFSDBG_LOG_SILENT_(fmt, ...) \
    tfs_dbg_write(0, "SLT", LOG_CRIT, __func__, __LINE__, fmt, ##__VA_ARGS__)

// A level is logged exactly when all of its bits are set in the mode. In syslog mode the
// mask set from the mode would drop the same lines; testing all bits here as well keeps the
// dump level (sent with LOG_INFO) out of syslog in message mode.
#define TFSDBG_LOG_(bits, tag, prio, fmt, ...) \
    TFSDBG_LOG_AS_(__func__, bits, tag, prio, fmt, ##__VA_ARGS__)

// The same statement written on behalf of func: a step shared by several functions logs under
// the name of the one that called it, as that function's own statements would.
#define TFSDBG_LOG_AS_(func, bits, tag, prio, fmt, ...)                          \
    do {                                                                        \
        if ((tfs_dbg_mode_now() & (bits)) == (bits)) {                          \
            tfs_dbg_write(bits, tag, prio, func, __LINE__, fmt, ##__VA_ARGS__); \
        }                                                                       \
    } while (0)

#define TFSERR(fmt, ...) TFSDBG_LOG_(TFSDBG_ERR, "ERR", LOG_ERR, fmt, ##__VA_ARGS__)
#define TFSWAN(fmt, ...) TFSDBG_LOG_(TFSDBG_WARN, "WAN", LOG_WARNING, fmt, ##__VA_ARGS__)
#define TFSMSG(fmt, ...) TFSDBG_LOG_(TFSDBG_MSG, "MSG", LOG_INFO, fmt, ##__VA_ARGS__)
// Dump lines use LOG_INFO: the mask of mode 15 admits nothing above LOG_INFO.
#define TFSDMP(fmt, ...) TFSDBG_LOG_(TFSDBG_DUMP, "DMP", LOG_INFO, fmt, ##__VA_ARGS__)
#define TFSSLT(fmt, ...) TFSDBG_LOG_SILENT_(fmt, ##__VA_ARGS__)
#define TFSERR_AS(func, fmt, ...) \
    TFSDBG_LOG_AS_(func, TFSDBG_ERR, "ERR", LOG_ERR, fmt, ##__VA_ARGS__)
#define TFSWAN_AS(func, fmt, ...) \
    TFSDBG_LOG_AS_(func, TFSDBG_WARN, "WAN", LOG_WARNING, fmt, ##__VA_ARGS__)
#define TFSMSG_AS(func, fmt, ...) \
    TFSDBG_LOG_AS_(func, TFSDBG_MSG, "MSG", LOG_INFO, fmt, ##__VA_ARGS__)
