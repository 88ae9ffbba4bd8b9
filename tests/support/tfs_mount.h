// Support for the integration tests of the client file system: a local corvex network on
// loopback (a SLAVE node for tidefs's store, optionally a SERVER node), and TidefsMount, which
// runs the real tidefs program on a fresh mkdtemp mount point and takes everything down again.
//
// TidefsMount starts tidefs with the given options, waits until /proc/self/mountinfo shows
// the mount (or the program has ended), and finds the process that serves the file system
// (the started process with -f; the detached daemon without it). Its destructor unmounts with
// "fusermount -u" (then "-uz" when the mount stays busy), waits for the serving process to end
// (SIGKILL after a limit, and its plug-ins with it), removes what a killed tidefs may have left
// (its plug-in pipe directory, its temporary store file, its start-gate segments in /dev/shm)
// and the mount point. It works the same when an assertion failed half-way through a test.
//
// The program is looked up at run time as TFS_PROGRAM_DIR "/tidefs"; when it is missing,
// ok() is false and error() says so, so tests fail with a clear message instead of hanging.
//
// Nothing here is thread-safe; each object belongs to the test that made it. Declare the
// CorvexNet before the TidefsMount, so that the nodes outlive the client that sends to them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ext/corvex/cvx_local.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tfs_text.h"

namespace tfs_test {

inline std::string TidefsProgram() { return std::string(TFS_PROGRAM_DIR) + "/tidefs"; }
inline std::string CorvexProgram() { return std::string(TFS_PROGRAM_DIR) + "/corvex"; }
inline std::string HelperProgram(const std::string& name) {
    return std::string(TFS_HELPER_DIR) + "/tfs_helper_" + name;
}

// Empty when the tidefs program exists and can be run, else why not.
inline std::string TidefsMissing() {
    if (access(TidefsProgram().c_str(), X_OK) == 0) return {};
    return "the tidefs program " + TidefsProgram() +
           " is missing or not executable (build the target tidefs first)";
}

// Undoes the octal escapes (\040 and the like) of a mountinfo field.
inline std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The file system type of the mount at `mount_point` in /proc/self/mountinfo ("fuse",
// "fuse.tidefs", ...), empty when nothing is mounted there.
inline std::string MountType(const std::string& mount_point) {
    std::ifstream in("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        if (UnescapeMountField(point) != mount_point) continue;
        size_t dash = line.find(" - ");
        std::string type;
        if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> type;
        found = type.empty() ? "?" : type;  // the last mount on a point is the visible one
    }
    return found;
}

inline bool IsMounted(const std::string& mount_point) { return !MountType(mount_point).empty(); }

// Runs a program to its end with its output appended to `log` (or thrown away); its exit
// status, 128 + signal, or -1 after `timeout_ms`.
inline int RunProgram(const std::vector<std::string>& args, const std::string& log = "/dev/null",
                      int timeout_ms = 30000) {
    Process p(StartProgram(args, -1, log));
    return p.Wait(timeout_ms);
}

// The pids of running (not zombie) processes whose program is `exe` and whose argument list
// holds `argument`.
inline std::vector<pid_t> FindProcesses(const std::string& exe, const std::string& argument) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    std::error_code ec;
    std::string want = std::filesystem::weakly_canonical(exe, ec).string();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string base = std::string("/proc/") + e->d_name;
        char target[4096];
        ssize_t n = readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (want != target) continue;
        std::string stat = ReadFile(base + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') {
            continue;
        }
        std::string cmdline = ReadFile(base + "/cmdline");
        std::vector<std::string> args;
        for (size_t start = 0; start < cmdline.size();) {
            size_t stop = cmdline.find('\0', start);
            if (stop == std::string::npos) stop = cmdline.size();
            args.push_back(cmdline.substr(start, stop - start));
            start = stop + 1;
        }
        for (const auto& a : args) {
            if (a == argument) {
                pids.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    closedir(proc);
    return pids;
}

inline bool ProcessAlive(pid_t pid) {
    if (pid <= 0) return false;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    return stat[paren + 2] != 'Z';
}

// Children of `pid` (from /proc/<pid>/task/*/children).
inline std::vector<pid_t> ChildProcesses(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(task, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::istringstream in(ReadFile(it->path().string() + "/children"));
        for (pid_t child; in >> child;) out.push_back(child);
    }
    return out;
}

// A local corvex network in one temporary directory: a SERVER node (optional) listening on a
// free loopback port and a SLAVE node sending to it. Without a server the slave points at a
// free port nobody listens on, which is enough for a client that transfers nothing. The
// nodes are killed when the object goes.
class CorvexNet {
public:
    // `spool_size`: the SLAVE node's SPOOL_SIZE, empty for the default (a small one makes the
    // network hold its senders back soon when no server takes anything).
    explicit CorvexNet(bool with_server, const std::string& spool_size = "")
        : dir_("tfs_cvx_"), spool_size_(spool_size) {
        if (!dir_.ok()) return;
        port_ = FreeLoopbackPort();
        if (port_ <= 0) {
            error_ = "no free loopback port";
            return;
        }
        if (with_server) {
            server_conf_ = dir_.Write("server.ini", "[CORVEX]\nMODE = SERVER\nNAME = server\n"
                                                    "LOCAL = " + dir_.File("server.sock") +
                                                        "\nLISTEN = 127.0.0.1:" +
                                                        std::to_string(port_) + "\n");
            if (!Start("server", server_conf_)) return;
        }
        slave_conf_ = dir_.Write("slave.ini", SlaveSection());
        Start("slave", slave_conf_);
    }
    CorvexNet(const CorvexNet&) = delete;
    CorvexNet& operator=(const CorvexNet&) = delete;
    ~CorvexNet() {
        nodes_.clear();
        if (getenv("TFS_KEEP")) dir_.Keep();
    }

    bool ok() const { return error_.empty() && dir_.ok(); }
    const std::string& error() const { return error_; }
    // The CORVEX section for the client's configuration: the store's transaction plug-in
    // finds the slave's LOCAL socket through it.
    std::string SlaveSection() const {
        return "[CORVEX]\nMODE = SLAVE\nNAME = slave\nLOCAL = " + dir_.File("slave.sock") +
               "\nSERVER = 127.0.0.1:" + std::to_string(port_) + "\n" +
               (spool_size_.empty() ? "" : "SPOOL_SIZE = " + spool_size_ + "\n");
    }
    // The configuration file of the SERVER node (for a CvxCntrl receiver), empty without one.
    const std::string& ServerConf() const { return server_conf_; }
    const std::string& SlaveConf() const { return slave_conf_; }
    std::string Log(const std::string& name) const { return ReadFile(dir_.File(name + ".log")); }

private:
    bool Start(const std::string& name, const std::string& conf) {
        if (access(CorvexProgram().c_str(), X_OK) != 0) {
            error_ = "the corvex program " + CorvexProgram() + " is missing";
            return false;
        }
        auto node = std::make_unique<Process>(StartLoggedProgram(
            {CorvexProgram(), "-conf", conf, "-d", "err"}, dir_.File(name + ".log")));
        std::string lock = dir_.File(name + ".sock.lock");
        std::string why;
        bool up = WaitFor([&] { return cvx_probe_lock(lock, why) == CVX_LOCK_HELD; },
                          std::chrono::seconds(20), std::chrono::milliseconds(10));
        nodes_.push_back(std::move(node));
        if (!up) error_ = "corvex node " + name + " did not start: " + Log(name);
        return up;
    }

    TempDir dir_;
    std::string spool_size_;
    int port_ = -1;
    std::string server_conf_;
    std::string slave_conf_;
    std::string error_;
    std::vector<std::unique_ptr<Process>> nodes_;
};

// How to start tidefs.
struct TidefsOptions {
    std::string conf;                    // "-o conf=<conf>" when not empty
    bool foreground = true;              // "-f"
    std::vector<std::string> args;       // further arguments, e.g. {"-o", "allow_other"}
    std::map<std::string, std::string> env;  // further environment (TFSDBGMODE defaults to ERR)
    mode_t umask = 022;                  // the process umask tidefs starts with
    std::string mount_name;              // mount on this directory inside the mkdtemp one
    int mount_timeout_ms = 30000;
    std::string slave_spool_size;        // the local SLAVE node's SPOOL_SIZE; empty: default
};

class TidefsMount {
public:
    explicit TidefsMount(const TidefsOptions& options) : opts_(options), logdir_("tfs_mlog_") {
        std::string missing = TidefsMissing();
        if (!missing.empty()) {
            error_ = missing;
            return;
        }
        std::string tmpl = "/tmp/tfs_mnt_XXXXXX";
        if (!logdir_.ok() || mkdtemp(tmpl.data()) == nullptr) {
            error_ = std::string("mkdtemp failed: ") + strerror(errno);
            return;
        }
        base_ = tmpl;
        mnt_ = base_;
        if (!opts_.mount_name.empty()) {
            mnt_ = base_ + "/" + opts_.mount_name;
            if (mkdir(mnt_.c_str(), 0755) != 0) {
                error_ = std::string("mkdir ") + mnt_ + " failed: " + strerror(errno);
                return;
            }
        }
        log_ = logdir_.File("tidefs.log");
        Start();
    }
    TidefsMount(const TidefsMount&) = delete;
    TidefsMount& operator=(const TidefsMount&) = delete;
    ~TidefsMount() { TearDown(); }

    // True when tidefs runs and the mount is in place.
    bool ok() const { return error_.empty(); }
    // Why the start failed (with the program's log).
    const std::string& error() const { return error_; }
    const std::string& mnt() const { return mnt_; }
    // The path of `rel` (no leading "/") below the mount point.
    std::string Path(const std::string& rel) const { return mnt_ + "/" + rel; }
    std::string operator/(const std::string& rel) const { return Path(rel); }
    // The process that serves the file system.
    pid_t pid() const { return pid_; }
    // What tidefs wrote to its standard output and error (its log in the foreground).
    std::string Log() const { return ReadFile(log_); }
    std::string PipeDir() const { return "/tmp/tidefs_np_" + std::to_string(pid_); }
    bool Mounted() const { return IsMounted(mnt_); }

    // Ends tidefs by signal `sig`, or by "fusermount -u" when `sig` is 0, and waits until the
    // serving process has gone and the mount with it. Returns the exit status in the
    // foreground (128 + signal if one ended it), 0 without -f when the daemon ended, and -1
    // when it did not end within `timeout_ms` (it is then left for the destructor).
    int Stop(int sig, int timeout_ms = 30000) {
        if (pid_ <= 0) return -1;
        if (sig == 0) {
            int rc = RunProgram({"/bin/fusermount", "-u", mnt_}, log_);
            if (rc != 0) return -1;
        } else {
            kill(pid_, sig);
        }
        return WaitEnd(timeout_ms);
    }
    // Waits (up to `timeout_ms`) for the serving process to end by itself; as Stop.
    int WaitEnd(int timeout_ms = 30000) {
        if (pid_ <= 0) return -1;
        int status = -1;
        bool ended = WaitFor(
            [&] {
                if (child_ == pid_) {
                    int st = 0;
                    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
                    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    child_ = -1;
                    return true;
                }
                if (ProcessAlive(pid_)) return false;
                status = 0;
                return true;
            },
            std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(10));
        if (!ended) return -1;
        ended_ = true;
        WaitFor([&] { return !IsMounted(mnt_); }, std::chrono::milliseconds(timeout_ms),
                std::chrono::milliseconds(10));
        return status;
    }

private:
    void Start() {
        std::vector<std::string> args = {TidefsProgram(), mnt_};
        if (opts_.foreground) args.push_back("-f");
        if (!opts_.conf.empty()) {
            args.push_back("-o");
            args.push_back("conf=" + opts_.conf);
        }
        for (const auto& a : opts_.args) args.push_back(a);
        pid_t started = fork();
        if (started == 0) {
            // Should the test process die without its destructors, a foreground tidefs stops
            // itself in order (TERM: clean up, then unmount) instead of leaving a mount behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Only the test's own choice of configuration counts.
            unsetenv("TFSCONFFILE");
            unsetenv("TFSJSONCONF");
            unsetenv("TFSDBGFILE");
            setenv("TFSDBGMODE", "ERR", 1);
            ::umask(opts_.umask);
            for (const auto& [k, v] : opts_.env) setenv(k.c_str(), v.c_str(), 1);
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
                close(fd);
            }
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, STDIN_FILENO);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (started < 0) {
            error_ = std::string("fork failed: ") + strerror(errno);
            return;
        }
        child_ = started;
        int status = 0;
        bool exited = false;
        bool mounted = WaitFor(
            [&] {
                if (IsMounted(mnt_)) return true;
                if (!exited && waitpid(started, &status, WNOHANG) == started) {
                    exited = true;
                    child_ = -1;
                    // In the foreground an early end is a failed start; in the background the
                    // starter ends once the daemon serves the mount, so look once more.
                    if (opts_.foreground) return true;
                }
                return false;
            },
            std::chrono::milliseconds(opts_.mount_timeout_ms), std::chrono::milliseconds(5));
        if (!mounted || !IsMounted(mnt_)) {
            error_ = "tidefs did not mount " + mnt_;
            if (exited) {
                error_ += WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                                            : " (signal " + std::to_string(WTERMSIG(status)) + ")";
            }
            error_ += "; its log:\n" + Log();
            return;
        }
        if (opts_.foreground) {
            pid_ = started;
            return;
        }
        // The daemon: the tidefs process serving this mount point that no other tidefs
        // process of this mount point has started (a plug-in child before its exec would).
        WaitFor(
            [&] {
                std::vector<pid_t> found = FindProcesses(TidefsProgram(), mnt_);
                for (pid_t p : found) {
                    if (p == child_) continue;  // the starter, not yet gone
                    bool child_of_match = false;
                    std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
                    size_t paren = stat.rfind(')');
                    pid_t ppid = paren == std::string::npos ? 0 : atoi(stat.c_str() + paren + 4);
                    for (pid_t q : found) child_of_match = child_of_match || (q == ppid && q != child_);
                    if (!child_of_match) {
                        pid_ = p;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5));
        if (child_ > 0) {
            // The starter should end by itself once the daemon has detached.
            Process starter(child_);
            int rc = starter.Wait(10000);
            child_ = -1;
            if (rc != 0) error_ = "tidefs starter ended with " + std::to_string(rc) + "\n" + Log();
        }
        if (pid_ <= 0 && error_.empty()) error_ = "could not find the tidefs daemon\n" + Log();
    }

    void TearDown() {
        if (base_.empty()) return;
        if (IsMounted(mnt_)) {
            RunProgram({"/bin/fusermount", "-u", mnt_}, log_, 15000);
            if (IsMounted(mnt_)) RunProgram({"/bin/fusermount", "-uz", mnt_}, log_, 15000);
        }
        std::vector<pid_t> plugins;
        if (pid_ > 0 && !ended_) {
            plugins = ChildProcesses(pid_);
            if (WaitEnd(15000) < 0) {
                kill(pid_, SIGKILL);
                if (child_ == pid_) {
                    waitpid(pid_, nullptr, 0);
                    child_ = -1;
                } else {
                    WaitFor([&] { return !ProcessAlive(pid_); }, std::chrono::seconds(5));
                }
            }
        }
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        // Plug-ins of a tidefs that did not stop them: their pipe writer is gone, so they end
        // at end of input; kill those that do not.
        for (pid_t p : plugins) {
            if (ProcessAlive(p)) kill(p, SIGKILL);
        }
        // A daemon that was never found (its start failed half-way) or any other tidefs
        // process of this mount point still running: kill it, and clean up after it too.
        std::vector<pid_t> strays = FindProcesses(TidefsProgram(), mnt_);
        for (pid_t p : strays) kill(p, SIGKILL);
        if (!strays.empty()) {
            WaitFor([&] {
                for (pid_t p : strays) {
                    if (ProcessAlive(p)) return false;
                }
                return true;
            }, std::chrono::seconds(5));
        }
        if (pid_ > 0) strays.push_back(pid_);
        for (pid_t p : strays) {
            const std::string id = std::to_string(p);
            std::error_code ec;
            std::filesystem::remove_all("/tmp/tidefs_np_" + id, ec);
            std::filesystem::remove("/tmp/tidefs_" + id + ".qry", ec);
            std::filesystem::remove("/tmp/tidefs_" + id + ".qry-lock", ec);
            std::filesystem::remove("/dev/shm/TFSPLGIN_COND_" + id, ec);
            std::filesystem::remove("/dev/shm/TFSPLGIN_MUTEX_" + id, ec);
        }
        if (IsMounted(mnt_)) RunProgram({"/bin/fusermount", "-uz", mnt_}, log_, 15000);
        if (!IsMounted(mnt_)) {
            rmdir(mnt_.c_str());
            if (mnt_ != base_) rmdir(base_.c_str());
        }
        if (getenv("TFS_KEEP")) logdir_.Keep();
    }

    TidefsOptions opts_;
    TempDir logdir_;
    std::string base_;   // the mkdtemp directory
    std::string mnt_;    // the mount point: base_ or a directory in it
    std::string log_;
    std::string error_;
    pid_t child_ = -1;   // the started process while it is ours to reap
    pid_t pid_ = -1;     // the serving process
    bool ended_ = false;
};

// Waits until the file at `path` holds at least `size` bytes (or `timeout_ms` passed) and
// returns its whole content: output arrives through other threads and processes, so the
// caller compares the content afterwards and sees both missing and surplus bytes.
inline std::string WaitForSize(const std::string& path, size_t size, int timeout_ms = 20000) {
    WaitFor(
        [&] {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size;
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(5));
    return ReadFile(path);
}

// The size of the file at `path`, -1 when it does not exist.
inline long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Base fixture of the tidefs tests. StartTidefs writes the client configuration (with
// "@OUT@" replaced by the output directory out_.path() and "@HELPERS@" by the directory of
// the helper programs, and the CORVEX section of the local slave appended), starts the corvex
// network and mounts tidefs; it fails the test (fatally) when any of that fails, so call it
// as ASSERT_NO_FATAL_FAILURE(StartTidefs(...)). TearDown unmounts before the nodes stop.
class TidefsTest : public ::testing::Test {
protected:
    void StartTidefs(const std::string& ini, TidefsOptions opts = TidefsOptions(),
                     bool with_server = false) {
        ASSERT_TRUE(out_.ok());
        net_ = std::make_unique<CorvexNet>(with_server, opts.slave_spool_size);
        ASSERT_TRUE(net_->ok()) << net_->error();
        conf_ = out_.Write("tidefs.ini", Expand(ini) + "\n" + net_->SlaveSection());
        if (opts.conf.empty()) opts.conf = conf_;
        mount_ = std::make_unique<TidefsMount>(opts);
        ASSERT_TRUE(mount_->ok()) << mount_->error();
    }
    std::string Expand(const std::string& text) const {
        return ReplaceAll(ReplaceAll(text, "@OUT@", out_.path()), "@HELPERS@", TFS_HELPER_DIR);
    }
    std::string Out(const std::string& name) const { return out_.File(name); }
    std::string Mnt(const std::string& rel) const { return mount_->Path(rel); }

    void TearDown() override {
        if (HasFailure() && mount_) {
            std::cerr << "tidefs log:\n" << mount_->Log() << std::endl;
        }
        mount_.reset();
        net_.reset();
        if (getenv("TFS_KEEP")) out_.Keep();
    }

    TempDir out_{"tfs_out_"};
    std::string conf_;
    std::unique_ptr<CorvexNet> net_;
    std::unique_ptr<TidefsMount> mount_;
};

}  // namespace tfs_test
