/*
 * Writes debug lines to a stream, to syslog or to both, and holds the mode and file that govern
 * them. TfsDbgCtrl changes these settings, and GetTfsDbgCtrl creates its single instance on first
 * use and applies the environment to it. The free functions at the end go through that instance,
 * so the first of them to run also loads the environment. tfs_dbg_write does not test the mode
 * itself, so filtering for the stream has to happen before the call, while syslog also has its own
 * mask.
 */
#include "tfs_dbg.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

int32_t tfs_dbg_mode = TFSDBG_SILENT;
FILE* tfs_dbg_fp = nullptr;
bool tfs_dbg_foreground = false;

namespace {

bool syslog_opened = false;

constexpr const char* kEnvMode = "TFSDBGMODE";
constexpr const char* kEnvFile = "TFSDBGFILE";

struct ModeName {
    const char* name;
    int32_t mode;
};

// Several spellings share a level; ParseFtDbgCtrlMode compares them without regard to case.
constexpr ModeName kModeNames[] = {
    {"SILENT", TFSDBG_SILENT}, {"ERR", TFSDBG_ERR},   {"ERROR", TFSDBG_ERR},
    {"WAN", TFSDBG_WARN},      {"WARN", TFSDBG_WARN}, {"WARNING", TFSDBG_WARN},
    {"INF", TFSDBG_MSG},       {"INFO", TFSDBG_MSG},  {"INFORMATION", TFSDBG_MSG},
    {"MSG", TFSDBG_MSG},       {"MESSAGE", TFSDBG_MSG}, {"DMP", TFSDBG_DUMP},
    {"DUMP", TFSDBG_DUMP},
};

// A null format prints an empty line, without the prefix.
void vprint_line(FILE* stream, const char* prefix, const char* format, va_list ap) {
    if (format) {
        fputs(prefix, stream);
        vfprintf(stream, format, ap);
    }
    fputc('\n', stream);
}

}  // namespace

// Leaves mode untouched when it returns false, which includes a null or empty name.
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
    va_list ap;
    if (tfs_dbg_foreground) {
        FILE* stream = tfs_dbg_fp ? tfs_dbg_fp : stderr;
        // One stdio call per part; the stream lock keeps the line whole against other threads.
        flockfile(stream);
        fprintf(stream, "[%s] %s(%d) : ", tag, func, line);
        va_start(ap, format);
        vfprintf(stream, format, ap);
        va_end(ap);
        fputc('\n', stream);
        funlockfile(stream);
        // In the foreground a message with level bits goes to the stream only; one with level_bits
        // 0 goes on to syslog as well.
        if (level_bits != 0) return;
    }
    // Started afresh, since vfprintf above has used up the earlier argument list. Syslog gets the
    // message without tag, function and line.
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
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
    dbg_mode_ = TFSDBG_SILENT;
    dbg_fp_ = nullptr;
}

TfsDbgCtrl::~TfsDbgCtrl() = default;

// Returns the mode that was set before, so a caller can put it back. The syslog mask is updated
// along with it, or syslog would go on filtering by the old mode.
int32_t TfsDbgCtrl::SetFtDbgCtrlMode(int32_t mode) {
    int32_t previous = dbg_mode_;
    dbg_mode_ = mode;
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
    int mask;
    // The widest level is tested first, because a mode with all three low bits set would pass the
    // narrower tests too. Mode 3 fails here (3 & 7 is 3) and passes the next test, so warnings and
    // errors reach syslog and informational lines do not. With none of the bits set, critical
    // messages still pass.
    if ((dbg_mode_ & 7) == 7) {
        mask = LOG_UPTO(LOG_INFO);
    } else if ((dbg_mode_ & 3) == 3) {
        mask = LOG_UPTO(LOG_WARNING);
    } else if ((dbg_mode_ & 1) == 1) {
        mask = LOG_UPTO(LOG_ERR);
    } else {
        mask = LOG_UPTO(LOG_CRIT);
    }
    setlogmask(mask);
}

bool TfsDbgCtrl::FtDbgCtrlLoadEnv() {
    // An unset variable counts as success, but an unrecognised mode name ends the loading here,
    // and the debug file variable is then not read.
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
    // The old file is closed before the new one is opened, so if the open fails no debug file is
    // left set, rather than the previous one. Append mode keeps what an existing file holds.
    if (!UnsetFtDbgCtrlFile()) return false;
    // Close-on-exec ("e"): programs this process starts (plug-ins, the messaging node, the
    // unmount tool) must not keep the debug file open.
    FILE* stream = fopen(path, "a+e");
    if (!stream) {
        TFSERR("Could not open debug file(%s). errno = %d", path, errno);
        return false;
    }
    dbg_fp_ = stream;
    return true;
}

bool TfsDbgCtrl::UnsetFtDbgCtrlFile() {
    // Having no file open counts as success, so the first SetFtDbgCtrlFile gets past this.
    if (!dbg_fp_) return true;
    FILE* stream = dbg_fp_;
    // Cleared first so that the error below never goes to the stream being closed.
    dbg_fp_ = nullptr;
    if (fclose(stream) != 0) {
        TFSERR("Could not close debug file. errno = %d", errno);
        return false;
    }
    return true;
}

TfsDbgCtrl* GetTfsDbgCtrl() {
    static std::once_flag once;
    static TfsDbgCtrl* instance = nullptr;
    // Threads that arrive during the first call wait until the environment is loaded. The lambda
    // uses instance directly, since calling GetTfsDbgCtrl from inside would wait on its own once
    // flag. The load result is ignored: a bad mode name leaves the silent mode of the constructor.
    std::call_once(once, [] {
        instance = new TfsDbgCtrl();
        instance->FtDbgCtrlLoadEnv();
    });
    return instance;
}

void SetTfsDbgSyslog() { GetTfsDbgCtrl()->SetFtDbgCtrlSyslog(); }

// The environment is applied before this mode on a first call, so the mode given here wins over
// it.
int32_t SetTfsDbgMode(int32_t mode) { return GetTfsDbgCtrl()->SetFtDbgCtrlMode(mode); }

bool SetTfsDbgModeByString(const char* name) {
    return GetTfsDbgCtrl()->SetFtDbgCtrlModeByString(name);
}
