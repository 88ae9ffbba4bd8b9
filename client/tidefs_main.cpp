// tidefs: the client program. Parses the command line (its own options mixed with FUSE's),
// resolves the configuration, installs the stop signals, forks into the background unless
// told to stay in the foreground, starts the transfer manager and serves the file system
// with FUSE until it is unmounted.
//
// Processes and threads: without -f (or -d) the program forks BEFORE anything starts a
// thread or a child, and the child does all of the start-up and serves the mount with FUSE
// in the foreground. The parent only waits for the child's verdict on a pipe (sent once the
// mount is up, or after the child printed its start-up error) and exits 0 or 1. So every
// thread and plug-in process belongs to the process that serves the mount.
//
// Signals: HUP, TERM and INT only write to an eventfd (async-signal-safe). A dedicated stop
// thread, the only thread that leaves these signals unblocked, reads it and runs, in this
// order, TfsManage::Clean and the background unmount through "/bin/fusermount -u". A signal
// that arrives before the mount is up is kept until it is.
#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <fuse_opt.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "base/tfs_version.h"
#include "client/tfs_client_metrics.h"
#include "client/tfs_info.h"
#include "client/tfs_manage.h"
#include "client/tfs_ops.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "ext/metrics/mtr_http.h"
#include "ext/quarry/quarry.h"

namespace {

// ---- process-wide state of the entry ------------------------------------------------------

std::string& mount_point() {
    static std::string value;
    return value;
}
std::string& configuration() {
    static std::string value;
    return value;
}
std::string& corvex_log_file() {
    static std::string value;
    return value;
}

int umask_value = 0;
bool umask_given = false;
int uid_value = 0;
bool uid_given = false;
int gid_value = 0;
bool gid_given = false;
bool run_corvex = false;
bool show_help = false;
bool show_version = false;
bool check_only = false;  // -t: check the configuration, mount nothing

// What the command line tells FUSE, noted while parsing: whether it serves in the
// foreground by itself (-f, -d, -o debug), and which throughput defaults the user set.
bool fuse_foreground = false;
bool given_big_writes = false;
bool given_max_write = false;
bool given_attr_timeout = false;
bool given_entry_timeout = false;
bool given_direct_io = false;

TfsManage* manager = nullptr;

// ---- stop thread ---------------------------------------------------------------------------

int stop_event_fd = -1;  // written by the signal handler, read by the stop thread

struct StopState {
    std::mutex mutex;
    std::condition_variable cond;
    bool mounted = false;   // tfsops_init ran: Clean and unmount may go ahead
    bool requested = false; // a stop signal came (main does not mount when it came early)
    bool finished = false;  // main is past serving (or never will): the thread ends
};
StopState stop_state;
pthread_t stop_thread;
bool stop_thread_started = false;

// Background mode: the write end of the verdict pipe, -1 in the foreground or once sent.
int verdict_fd = -1;

void send_verdict(unsigned char status) {
    if (verdict_fd < 0) return;
    ssize_t rc;
    do {
        rc = write(verdict_fd, &status, 1);
    } while (rc < 0 && errno == EINTR);
    close(verdict_fd);
    verdict_fd = -1;
}

// The unmount ends fuse_main_real in main. A file still open under the mount (a writer that
// went on after Clean) makes a plain "-u" fail with EBUSY, which would leave the process
// serving a cleaned tree for ever; then the mount is detached lazily ("-u -z"), and the
// session ends when the last such file is closed.
void run_unmount() {
    const std::string mp = TfsManage::ShellQuote(mount_point());
    const std::string command = "{ /bin/fusermount -u " + mp + " || /bin/fusermount -u -z " +
                                mp + "; } >/dev/null 2>&1 &";
    int result = TfsManage::RunShellBackground(command);
    if (result != 0) {
        TFSERR("could not run fusermount command. return code(%d)", result);
    }
}

void* stop_thread_proc(void*) {
    pthread_setname_np(pthread_self(), "tfs-stop");
    for (;;) {
        uint64_t count = 0;
        ssize_t rc = read(stop_event_fd, &count, sizeof(count));
        if (rc < 0 && errno == EINTR) continue;
        std::unique_lock<std::mutex> lock(stop_state.mutex);
        if (stop_state.finished) break;
        if (rc != static_cast<ssize_t>(sizeof(count))) {
            lock.unlock();
            TFSERR("Could not read stop event by errno(%d).", errno);
            continue;
        }
        stop_state.requested = true;
        stop_state.cond.wait(lock, [] { return stop_state.mounted || stop_state.finished; });
        if (stop_state.finished) break;
        lock.unlock();
        sd_notify(0, "STOPPING=1");
        if (manager) manager->Clean();
        run_unmount();
    }
    return nullptr;
}

// Starts the stop thread with HUP, TERM and INT unblocked in it alone; the calling thread
// (and every thread it creates later: workers, FUSE's) keeps them blocked, so no other
// thread is ever interrupted by them.
bool start_stop_thread() {
    sigset_t stops, others, saved;
    sigemptyset(&stops);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigemptyset(&others);
    sigaddset(&others, SIGPIPE);
    sigaddset(&others, SIGCHLD);
    sigaddset(&others, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &others, &saved);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    int rc = pthread_create(&stop_thread, nullptr, stop_thread_proc, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        TFSERR("Could not create the stop thread by errno(%d).", rc);
        return false;
    }
    stop_thread_started = true;
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return true;
}

void finish_stop_thread() {
    {
        std::lock_guard<std::mutex> lock(stop_state.mutex);
        stop_state.finished = true;
    }
    stop_state.cond.notify_all();
    if (!stop_thread_started) return;
    uint64_t one = 1;
    ssize_t rc = write(stop_event_fd, &one, sizeof(one));
    (void)rc;
    pthread_join(stop_thread, nullptr);
    stop_thread_started = false;
}

// Runs on a FUSE thread at the end of tfsops_init: the mount is up.
void on_mounted() {
    {
        std::lock_guard<std::mutex> lock(stop_state.mutex);
        stop_state.mounted = true;
    }
    stop_state.cond.notify_all();
    // A service manager that waits for readiness (Type=notify) learns it now, not at the
    // start of the process: applications may write into the mount from here on.
    sd_notifyf(0, "READY=1\nSTATUS=Mounted at %s", TfsManage::GetMountPoint().c_str());
    if (verdict_fd >= 0) {
        // The log goes to standard error when there is neither a debug file nor a syslog
        // socket: then standard error stays as it is (a terminal, a file, the journal's
        // stream), unless it is a pipe, whose reader would wait for its end as long as we run.
        bool keep_stderr = tfs_dbg_lines_to_stderr();
        struct stat err_st;
        if (keep_stderr && fstat(STDERR_FILENO, &err_st) == 0 && S_ISFIFO(err_st.st_mode)) {
            keep_stderr = false;
            tfs_print_error("There is no syslog socket(%s) and TFSDBGFILE is not set: the log of "
                            "this tidefs (pid %d) is lost; set TFSDBGFILE=<file> to keep it.",
                            tfs_dbg_syslog_socket, static_cast<int>(getpid()));
        }
        // What start-up printed (a configuration dump) reaches the caller before its answer.
        fflush(stdout);
        fflush(stderr);
        send_verdict(0);
        // The caller has its answer; nothing more is shown on its terminal (but the log).
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            if (!keep_stderr) dup2(null_fd, STDERR_FILENO);
            if (null_fd > STDERR_FILENO) close(null_fd);
        }
        if (chdir("/") != 0) {
            TFSWAN("Could not change directory to /, but continue...");
        }
    }
}

// Forks; the parent waits for the child's verdict and exits with it, never returning.
// The child returns and goes on with the start-up in a session of its own.
void daemonize() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        tfs_print_error("Could not make a pipe for running in the background. errno = %d", errno);
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        tfs_print_error("Could not fork for running in the background. errno = %d", errno);
        exit(1);
    }
    if (pid > 0) {
        close(fds[1]);
        // The end of the pipe alone does not tell that the child is gone: its plug-in
        // children, forked during the start-up, hold a copy of the write end until they run
        // their program (and wait at the start gate for ever when the child died first). So
        // the child itself is watched as well.
        unsigned char status = 1;
        int wstatus = 0;
        bool child_ended = false;
        for (;;) {
            struct pollfd pfd = {fds[0], POLLIN, 0};
            int ready = poll(&pfd, 1, child_ended ? 0 : 200);
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0) {
                ssize_t rc = read(fds[0], &status, 1);
                if (rc < 0 && errno == EINTR) continue;
                if (rc == 1) _exit(status);
                break;  // every write end closed without a verdict
            }
            if (ready < 0 || child_ended) break;
            pid_t got = waitpid(pid, &wstatus, WNOHANG);
            if (got == pid) {
                child_ended = true;  // one more look at the pipe: a verdict sent just before
            } else if (got < 0 && errno != EINTR) {
                break;
            }
        }
        // The child ended (or is ending) without a verdict: report how it ended.
        if (!child_ended) {
            pid_t got;
            do {
                got = waitpid(pid, &wstatus, 0);
            } while (got < 0 && errno == EINTR);
            child_ended = got == pid;
        }
        if (child_ended && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
            _exit(WEXITSTATUS(wstatus));
        }
        _exit(1);
    }
    close(fds[0]);
    verdict_fd = fds[1];
    setsid();
}

[[noreturn]] void exit_start_failure() {
    send_verdict(1);
    exit(1);
}

// ---- usage and version --------------------------------------------------------------------

void print_usage() {
    printf(
        "[Usage] tidefs\n"
        "\n"
        "  Run by hand:\n"
        "    tidefs [mount point] [tidefs or fuse options]\n"
        "    e.g. tidefs /mnt/tidefs -o allow_other,nodev,nosuid,_netdev,dbglevel=err,"
        "conf=/etc/tidefs/client.ini\n"
        "         tidefs /mnt/tidefs -f -d -o conf=/etc/tidefs/client.ini   (foreground)\n"
        "\n"
        "  Run from fstab (mount / umount):\n"
        "    <prefix>/bin/tidefs [mount point] fuse [tidefs or fuse options]\n"
        "    e.g. /usr/local/bin/tidefs /mnt/tidefs fuse allow_other,nodev,nosuid,_netdev,"
        "dbglevel=err,conf=/etc/tidefs/client.ini 0 0\n"
        "    (the absolute path: mount runs the program with a PATH of its own)\n"
        "\n"
        "  Options:\n"
        "    -h(--help)                      show this usage\n"
        "    -v(--version)                   show the versions\n"
        "    -t                              check the configuration (conf=, json= or the\n"
        "                                    variables) and exit: 0 and \"configuration OK\",\n"
        "                                    or 1 with every fault; no mount point needed\n"
        "    -d(--debug)                     debug level \"msg\" (common with FUSE)\n"
        "    -f                              stay in the foreground, log to the debug stream\n"
        "    -o umask=<number>               umask of the files and directories (set with FUSE)\n"
        "    -o uid=<number>                 owner of the files and directories (set with FUSE)\n"
        "    -o gid=<number>                 group of the files and directories (set with FUSE)\n"
        "    -o dbglevel={err|wan|msg}       debug level\n"
        "    -o conf=<configuration file>    configuration file (.ini .yaml .json)\n"
        "    -o json=<json string>           configuration as a JSON string (FUSE splits\n"
        "                                    options at commas: write each comma as \\,)\n"
        "    -o enable_run_corvex            start the corvex slave process\n"
        "    -o disable_run_corvex           do not start the corvex slave process (default)\n"
        "    -o corvexlog=<log file path>    output file of the started corvex process\n"
        "\n"
        "  Mount options added unless given: big_writes, max_write=131072, attr_timeout=1,\n"
        "  entry_timeout=1, direct_io.\n"
        "\n"
        "  Environment:\n"
        "    TFSCONFFILE                     configuration file instead of the conf option\n"
        "    TFSJSONCONF                     JSON string instead of the json option\n"
        "\n"
        "  See the manual page tidefs(1).\n");
}

void print_version() {
    printf("tidefs version %s(%s)\n", TFS_VERSION_STRING, TFS_GIT_COMMIT);
    qry_print_version(stdout);
    corvex_print_version(stdout);
}

bool has_prefix(const char* arg, const char* prefix) {
    return strncasecmp(arg, prefix, strlen(prefix)) == 0;
}

const char* value_of(const char* arg) {
    const char* eq = strchr(arg, '=');
    return eq ? eq + 1 : "";
}

// Notes what FUSE will be told by an option left for it.
void note_fuse_option(const char* arg) {
    if (strcmp(arg, "-f") == 0 || strcmp(arg, "-d") == 0 || strcmp(arg, "debug") == 0) {
        fuse_foreground = true;
    } else if (strcmp(arg, "big_writes") == 0) {
        given_big_writes = true;
    } else if (strncmp(arg, "max_write=", 10) == 0) {
        given_max_write = true;
    } else if (strncmp(arg, "attr_timeout=", 13) == 0) {
        given_attr_timeout = true;
    } else if (strncmp(arg, "entry_timeout=", 14) == 0) {
        given_entry_timeout = true;
    } else if (strcmp(arg, "direct_io") == 0) {
        given_direct_io = true;
    }
}

// An option that FUSE interprets as well, accepted in any case and long form ("--debug",
// "-D", "-F"): FUSE knows only the short lower-case form, so that form is what it gets.
// 1 keeps the argument as it is; 0 (consumed, the FUSE form added instead) or -1.
int keep_for_fuse_as(const char* arg, const char* fuse_form, struct fuse_args* outargs) {
    note_fuse_option(fuse_form);
    if (strcmp(arg, fuse_form) == 0) return 1;
    if (fuse_opt_add_arg(outargs, fuse_form) != 0) {
        tfs_print_error("Could not add option %s for %s.", fuse_form, arg);
        return -1;
    }
    return 0;
}

}  // namespace

// ---- option callback -----------------------------------------------------------------------

int tfs_option_callback(void* /*data*/, const char* arg, int key, struct fuse_args* outargs) {
    if (key == FUSE_OPT_KEY_NONOPT) {
        if (!mount_point().empty()) {
            tfs_print_error("Unknown option: %s", arg);
            return -1;
        }
        if (!check_path_directory_type(arg)) {
            tfs_print_error("The mount point option(%s) is something wrong.", arg);
            return -1;
        }
        if (!check_mountpoint_attr(arg)) {
            tfs_print_error("Does not allow to access mount point(%s).", arg);
            return -1;
        }
        mount_point() = arg;
        return 1;
    }
    if (strcasecmp(arg, "-d") == 0 || strcasecmp(arg, "--debug") == 0) {
        SetTfsDbgMode(TFSDBG_MSG);
        return keep_for_fuse_as(arg, "-d", outargs);
    }
    if (strcasecmp(arg, "-h") == 0 || strcasecmp(arg, "--help") == 0) {
        show_help = true;
        return 0;
    }
    if (strcmp(arg, "-t") == 0) {
        check_only = true;
        return 0;
    }
    if (strcasecmp(arg, "-v") == 0 || strcasecmp(arg, "--version") == 0) {
        show_version = true;
        return 0;
    }
    if (strcasecmp(arg, "-f") == 0) {
        tfs_dbg_foreground = true;
        return keep_for_fuse_as(arg, "-f", outargs);
    }
    if (has_prefix(arg, "umask=")) {
        int mode = 0;
        if (!cvt_mode_string(value_of(arg), mode)) {
            tfs_print_error("Option umask has wrong parameter(%s)", value_of(arg));
            return -1;
        }
        umask(static_cast<mode_t>(mode));
        umask_value = mode;
        umask_given = true;
        return 1;
    }
    if (has_prefix(arg, "uid=")) {
        uid_value = atoi(value_of(arg));
        uid_given = true;
        return 1;
    }
    if (has_prefix(arg, "gid=")) {
        gid_value = atoi(value_of(arg));
        gid_given = true;
        return 1;
    }
    if (has_prefix(arg, "dbglevel=")) {
        if (!SetTfsDbgModeByString(value_of(arg))) {
            tfs_print_error("Option dbglevel has wrong parameter(%s)", value_of(arg));
            return -1;
        }
        return 0;
    }
    if (has_prefix(arg, "conf=")) {
        if (!configuration().empty()) {
            tfs_print_error("Option conf is specified, but already specify json option.");
            return -1;
        }
        std::string real;
        if (!check_path_real_path(value_of(arg), real)) {
            tfs_print_error("Option conf has wrong parameter(%s)", value_of(arg));
            return -1;
        }
        configuration() = real;
        return 0;
    }
    if (has_prefix(arg, "json=")) {
        if (!configuration().empty()) {
            tfs_print_error("Option json is specified, but already specify conf option.");
            return -1;
        }
        configuration() = value_of(arg);
        return 0;
    }
    if (strcasecmp(arg, "disable_run_corvex") == 0) {
        run_corvex = false;
        return 0;
    }
    if (strcasecmp(arg, "enable_run_corvex") == 0) {
        run_corvex = true;
        return 0;
    }
    if (has_prefix(arg, "corvexlog=")) {
        corvex_log_file() = value_of(arg);
        return 0;
    }
    note_fuse_option(arg);
    return 1;
}

// ---- signals -------------------------------------------------------------------------------

bool set_signal_handler(int signum, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, signum);
    if (sigaction(signum, &sa, nullptr) != 0) {
        TFSERR("Could not set signal %d handler. errno = %d", signum, errno);
        return false;
    }
    return true;
}

// Only wakes the stop thread: the cleanup takes locks that the interrupted thread may hold.
void exit_signal_handler(int signum) {
    if (signum != SIGHUP && signum != SIGTERM && signum != SIGINT) return;
    int saved_errno = errno;
    uint64_t one = 1;
    ssize_t rc = write(stop_event_fd, &one, sizeof(one));
    (void)rc;
    errno = saved_errno;
}

// ---- main ----------------------------------------------------------------------------------

int main(int argc, char** argv) {
    // A fixed mmap threshold: blocks of 128 KiB and more (large records) get mappings of
    // their own, given back when freed. glibc would otherwise raise the threshold at the
    // first such free, and later large blocks would come from a heap it keeps.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    SetTfsDbgSyslog();

    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, nullptr, nullptr, tfs_option_callback) != 0) {
        exit(1);
    }
    if (show_version) {
        print_version();
        exit(0);
    }
    if (show_help) {
        print_usage();
        exit(0);
    }
    if (check_only) {
        // Findings and the loaders' own error lines go to standard error, warnings included.
        tfs_dbg_foreground = true;
        if ((tfs_dbg_mode & TFSDBG_WARN) != TFSDBG_WARN) SetTfsDbgMode(TFSDBG_WARN);
        // A mount point, when given, places the outputs that lie below it.
        if (!mount_point().empty()) tfs_set_mount_point_text(mount_point());
        std::string text;
        check_cvxconf_type_ex(configuration().empty() ? nullptr : configuration().c_str(),
                              "TFSCONFFILE", "TFSJSONCONF", &text);
        exit(tfs_check_configuration(text.c_str()));
    }
    if (mount_point().empty()) {
        tfs_print_error("Need to specify mount point path.");
        exit(1);
    }

    std::string& conf = configuration();
    int conf_type = check_cvxconf_type_ex(conf.empty() ? nullptr : conf.c_str(), "TFSCONFFILE",
                                          "TFSJSONCONF", &conf);
    if (conf_type == CVXCONF_NONE || conf_type == CVXCONF_UNUSABLE) {
        if (quarry::debug_mode & quarry::QRY_DBG_ERR) {
            fprintf(quarry::qry_dbg_fp ? quarry::qry_dbg_fp : stderr,
                    "[%s] %s(%d) : configuration file or json string is wrong.\n", "ERR", "main",
                    __LINE__);
        }
        exit(1);
    }
    // A file named by TFSCONFFILE may be relative, like a conf= value; the background process
    // leaves the working directory once it is up, so keep the canonical path as conf= does.
    if (conf_type != CVXCONF_JSON_STRING && !conf.empty() && conf[0] != '/') {
        std::string real;
        if (check_path_real_path(conf.c_str(), real)) conf = real;
    }

    stop_event_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_event_fd < 0) {
        tfs_print_error("Could not make the stop event. errno = %d", errno);
        exit(1);
    }
    if (!set_signal_handler(SIGHUP, exit_signal_handler) ||
        !set_signal_handler(SIGTERM, exit_signal_handler) ||
        !set_signal_handler(SIGINT, exit_signal_handler) || !set_signal_handler(SIGPIPE, SIG_IGN)) {
        tfs_print_error("Could not set signal HUP/TERM/INT/PIPE handler.");
        exit(1);
    }

    // Into the background before anything starts a thread or a child process.
    if (!fuse_foreground) daemonize();

    if (!start_stop_thread()) {
        tfs_print_error("Could not start the thread that handles HUP/TERM/INT.");
        exit_start_failure();
    }

    manager = new TfsManage();
    tfsops_set_manager(manager);
    const mode_t mask = static_cast<mode_t>(umask_value);
    const uid_t uid = static_cast<uid_t>(uid_value);
    const gid_t gid = static_cast<gid_t>(gid_value);
    bool started = false;
    if (!TfsManage::SetMountPoint(mount_point().c_str())) {
        tfs_print_error("Something error occurred in initializing internal data about mount point.");
    } else if (!manager->Initialize(umask_given ? &mask : nullptr, uid_given ? &uid : nullptr,
                                    gid_given ? &gid : nullptr)) {
        tfs_print_error(
            "Something error occurred in initializing internal data about uid/gid/mode/etc.");
    } else if (!manager->Initialize(conf.c_str(), run_corvex, corvex_log_file().c_str())) {
        tfs_print_error(
            "Something error occurred in initializing internal data from configuration(%s).",
            conf.c_str());
        // The cause and the next step, whatever the log level and wherever the log goes.
        if (!manager->StartError().empty()) {
            tfs_print_error("%s", manager->StartError().c_str());
        }
    } else {
        started = true;
    }
    // The counters are served by this process (the daemon, in the background) from here
    // on; the listener stops with the process. One that cannot start stops the start.
    static MtrRegistry metrics;
    static MtrListener metrics_listener;
    const std::string& metrics_address = manager->GetTfsInfo()->metrics_address;
    if (started && !metrics_address.empty()) {
        std::string error;
        if (!tfs_register_metrics(metrics, error) ||
            !metrics_listener.Start(metrics_address, &metrics, error)) {
            tfs_print_error("Could not start the metrics listener: %s.", error.c_str());
            started = false;
        }
    }
    if (started) {
        // A stop signal during the start-up: do not mount at all. (One that comes later,
        // before the mount is up, is served by the stop thread once it is.)
        std::lock_guard<std::mutex> lock(stop_state.mutex);
        if (stop_state.requested) {
            tfs_print_error("Stopped by a signal during start-up.");
            started = false;
        }
    }
    if (!started) {
        finish_stop_thread();
        tfsops_set_manager(nullptr);
        delete manager;
        manager = nullptr;
        exit_start_failure();
    }

    // Throughput defaults, added unless the command line set them: without big_writes
    // libfuse 2.9 hands writes over in 4 KiB requests; max_write=131072 lets one request
    // carry 128 KiB; attribute and entry answers are cached for 1 s (sizes shown lag by at
    // most that). direct_io: the file system is write-only, so the page cache holds nothing
    // worth keeping, and with it the kernel splits an append that starts inside an uncached
    // page into two requests (a write that crosses a page boundary too, even of one short
    // line); without it each write(2) reaches us as one request. Reads then reach us too
    // (and fail with EIO) instead of being answered by the kernel at the end of the file.
    std::string defaults;
    auto add_default = [&defaults](bool given, const char* option) {
        if (given) return;
        if (!defaults.empty()) defaults += ",";
        defaults += option;
    };
    add_default(given_big_writes, "big_writes");
    add_default(given_max_write, "max_write=131072");
    add_default(given_attr_timeout, "attr_timeout=1");
    add_default(given_entry_timeout, "entry_timeout=1");
    add_default(given_direct_io, "direct_io");
    if (!defaults.empty()) fuse_opt_add_arg(&args, ("-o" + defaults).c_str());
    // In the background this process already is the daemon: FUSE must not fork again.
    if (!fuse_foreground) fuse_opt_add_arg(&args, "-f");

    tfsops_set_init_hook(on_mounted);
    struct fuse_operations operations;
    tfsops_fill_operations(&operations);
    static_assert(sizeof(operations) == 360, "FUSE 2 operation table");
    int status = fuse_main_real(args.argc, args.argv, &operations, sizeof(operations), nullptr);

    // Not mounted at all (a FUSE option error, a failed mount): tell the waiting parent.
    send_verdict(static_cast<unsigned char>(status));

    finish_stop_thread();
    fuse_opt_free_args(&args);
    tfsops_set_manager(nullptr);
    delete manager;
    manager = nullptr;
    exit(status);
}
