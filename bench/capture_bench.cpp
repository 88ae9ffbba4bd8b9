// What tidefs costs a writing application, next to the least any FUSE file system costs it.
//
// Writers (separate processes, as applications are) write 100-byte lines, one line or 40
// lines per write(2), alone or eight at once, into one shared file or (shapes marked "own")
// each into a file of its own, into these targets in one run:
//   plain  - a plain file on the disk (O_APPEND), what the application would do without us;
//   floor  - a file in a no-op FUSE file system (tfs_fusefloor) mounted with tidefs's default
//            FUSE options: the kernel round trip that no FUSE file system can avoid;
//   tidefs - the target of a tidefs file rule whose lines go to a local output file;
//   tidefs-xfer - the same tidefs, a rule that only transfers its lines (in compact values,
//            TRANSCOMPACT, unless --full-values), through the local corvex SLAVE node to a
//            SERVER node and tidefssvr; its run lasts until tidefs's
//            counter of lines handed to the store says all are in, and its lines are checked
//            in what tidefssvr wrote.
// A run lasts from the moment every writer has its file open until the last writer has closed
// it and, for tidefs, until the output file holds every line (a close hands the rest of the
// lines over after close(2) has returned, so the clock waits for them). Rounds alternate the
// targets; each figure is the median of its rounds. After every tidefs run the output file is
// checked line by line: as many lines and bytes as were written, every line exactly once.
//
// Then the memory check: a fresh tidefs gets 1000 files created in a directory rule, one line
// written to each, all kept open, and its peak resident size (VmHWM) is read.
//
// Goals: tidefs / floor at most 1.10 (time) in every shape of one shared file, for the local
// and the transferring rule; with a file per writer at least 0.8 times the floor's lines per
// second; VmHWM under 64 MiB with 1000 files open.
//
//   bench_capture [--quick] [--csv FILE] [--rounds N] [--lines N] [--translinecnt N]
//                 [--transtimeup S] [--full-values] [--fuse-opts OPTS] [--no-tidefs] [--no-memory]
//                 [--no-output] [--no-transfer] [--shape W:L[:own]]... [--variant NAME=PATH]...
//                 [--base DIR] [--tidefs PATH] [--floor PATH] [--corvex PATH]
//                 [--tidefssvr PATH] [--keep]
// See bench/CAPTURE.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_harness.h"
#include "bench/fusefloor/fusefloor_options.h"
#include "tests/support/tfs_test_process.h"

#ifndef TFS_BENCH_BIN_DIR
#define TFS_BENCH_BIN_DIR "."
#endif

namespace {

using tfs_bench::Clock;
using tfs_bench::fail;
using tfs_bench::format_line;
using tfs_bench::is_mounted;
using tfs_bench::kLineBytes;
using tfs_bench::Mounted;
using tfs_bench::work_dir;

constexpr int kMemoryFiles = 1000;
constexpr double kRatioGoal = 1.10;     // time against the floor, one shared file
constexpr double kOwnRateGoal = 0.80;   // lines per second against the floor, a file per writer
constexpr double kMemoryGoalMiB = 64.0;

struct Shape {
    int writers;
    int lines_per_write;
    bool own_files = false;  // each writer appends to a file of its own (a directory rule)
};

struct Options {
    bool quick = false;
    std::string csv;
    int rounds = 5;
    long lines = 100000;  // lines per run of a one-line shape (x10 for the others), shared
                          // among the writers
    long translinecnt = 0;
    long transtimeup = 0;
    bool compact = true;  // TRANSCOMPACT of the tidefs configuration
    std::string fuse_opts;
    bool tidefs = true;
    bool memory = true;
    bool keep = false;
    std::vector<std::pair<std::string, std::string>> variants;  // further tidefs: name, program
    bool no_output = false;
    bool transfer = true;  // also measure the transferring rule (needs corvex and tidefssvr)
    std::string base = "/tmp";  // where the work directory (plain file, outputs, mounts) goes  // the file rule without an output file: tidefs's own work only
    std::vector<Shape> shapes;  // writers x lines per write; default the four of the goal
    std::string tidefs_path = TFS_BENCH_BIN_DIR "/tidefs";
    std::string floor_path = TFS_BENCH_BIN_DIR "/tfs_fusefloor";
    std::string corvex_path = TFS_BENCH_BIN_DIR "/corvex";
    std::string tidefssvr_path = TFS_BENCH_BIN_DIR "/tidefssvr";
};

// ---------------------------------------------------------------------------------------------
// What must go when the program ends, however it ends: mounts, their servers, corvex, the
// temporary directory (tfs_bench::clean_up_on_exit).

std::vector<Mounted> live_mounts;
std::vector<pid_t> live_children;  // writers of the run under way
pid_t corvex_pid = -1;
pid_t server_pid = -1;     // the SERVER node of the transferring rule
pid_t tidefssvr_pid = -1;  // and the receiver that empties it

void unmount(Mounted& m) {
    tfs_bench::unmount(m, 30000, [](const Mounted& k) {
        fprintf(stderr, "file system server %d did not end after the unmount; killed\n", k.pid);
    });
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!tfs_bench::reaped(pid, 10000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void cleanup_all() {
    for (auto& m : live_mounts) unmount(m);
    live_mounts.clear();
    for (pid_t pid : live_children) stop_child(pid);
    live_children.clear();
    stop_child(corvex_pid);
    corvex_pid = -1;
    stop_child(tidefssvr_pid);
    tidefssvr_pid = -1;
    stop_child(server_pid);
    server_pid = -1;
    tfs_bench::remove_work_dir("");
}

void forget_mount(pid_t pid) {
    live_mounts.erase(std::remove_if(live_mounts.begin(), live_mounts.end(),
                                     [&](const Mounted& m) { return m.pid == pid; }),
                      live_mounts.end());
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string tail_of(const std::string& path, size_t bytes = 2000) {
    std::string s = tfs_bench::read_file(path);
    return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"), -1 when it cannot be read.
long proc_status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return atol(line.c_str() + key.size());
    }
    return -1;
}

// Mounts a file system by running `args` (its server, in the foreground) and waits until the
// kernel shows the mount; fails with the server's log when it ends or never mounts.
Mounted mount_fs(const std::string& name, std::vector<std::string> args) {
    Mounted m{name, tfs_bench::make_mount_dir(name), work_dir + "/" + name + ".log", -1};
    args.insert(args.begin() + 1, m.dir);
    m.pid = tfs_test::StartProgram(args, -1, m.log);
    if (m.pid < 0) fail("fork: %s", strerror(errno));
    live_mounts.push_back(m);
    int status = 0;
    switch (tfs_bench::wait_for_mount(m.dir, m.pid, &status)) {
        case tfs_bench::MountWait::kMounted:
            break;
        case tfs_bench::MountWait::kServerEnded:
            forget_mount(m.pid);
            rmdir(m.dir.c_str());
            fail("%s ended before mounting (status %d); its log:\n%s", name.c_str(), status,
                 tail_of(m.log).c_str());
        case tfs_bench::MountWait::kTimedOut:
            fail("%s did not mount within 30 s; its log:\n%s", name.c_str(),
                 tail_of(m.log).c_str());
    }
    return m;
}

void unmount_fs(Mounted& m) {
    pid_t pid = m.pid;
    unmount(m);
    forget_mount(pid);
}

// ---------------------------------------------------------------------------------------------
// Writers.

std::string shape_name(const Shape& s) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%d writer%s x %d line%s/write%s", s.writers,
             s.writers == 1 ? "" : "s", s.lines_per_write, s.lines_per_write == 1 ? "" : "s",
             s.own_files ? ", a file each" : "");
    return buf;
}

// Lines of one run of shape `s`: several lines per write make a run that much shorter, so
// those shapes get ten times the lines, or their runs would be too short to time well.
long run_lines(const Options& o, const Shape& s) {
    return s.lines_per_write > 1 ? o.lines * 10 : o.lines;
}

// Lines each writer writes in a run of `total` lines (a whole number of writes).
long lines_per_writer(const Shape& s, long total) {
    long per = total / s.writers / s.lines_per_write * s.lines_per_write;
    return std::max<long>(per, s.lines_per_write);
}

// One run: forks the writers, each opens `path`, and once all have it open they write their
// lines and close. Returns the seconds from the start signal until the last writer has ended
// and `done` (if any) holds.
double run_writers(const std::function<std::string(int)>& path_of, const Shape& s,
                   long per_writer, const std::function<bool()>& done) {
    const tfs_bench::WriterRun run = tfs_bench::run_writers(
        path_of, s.writers, per_writer, s.lines_per_write, s.own_files, live_children);
    if (run.ready < s.writers) fail("a writer could not open %s", path_of(run.ready).c_str());
    for (const auto& [pid, status] : run.failed) {
        fprintf(stderr, "writer %d into %s failed (status %d)\n", pid, path_of(0).c_str(),
                status);
    }
    if (!run.failed.empty()) fail("a writer failed");
    if (done) {
        auto end = Clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (Clock::now() >= end) break;  // the check after the run says what is missing
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return seconds_since(run.start);
}

// Checks that `path` holds exactly the lines `writers` x `per_writer` wrote: the count, the
// bytes, every line once. Tells whether each writer's lines kept their order.
struct Check {
    bool exact = false;
    bool in_order = true;
    long behind = 0;  // lines that came after a later line of their writer
    long lines = 0;
    long bytes = 0;
    std::string problem;
};

// only_writer >= 0: the file is that writer's own, and holds its lines only.
// The same for the bytes of `path` from offset `from` on.
Check check_text(const std::string& s, int writers, long per_writer, int only_writer);

Check check_output(const std::string& path, int writers, long per_writer, int only_writer = -1,
                   off_t from = 0) {
    std::ifstream in(path, std::ios::binary);
    if (from > 0) in.seekg(from);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return check_text(s, writers, per_writer, only_writer);
}

Check check_text(const std::string& s, int writers, long per_writer, int only_writer) {
    Check c;
    c.bytes = static_cast<long>(s.size());
    c.lines = static_cast<long>(std::count(s.begin(), s.end(), '\n'));
    const long expect = only_writer >= 0 ? per_writer : writers * per_writer;
    if (c.lines != expect || c.bytes != expect * static_cast<long>(kLineBytes)) {
        char buf[160];
        snprintf(buf, sizeof(buf), "expected %ld lines and %ld bytes", expect,
                 expect * static_cast<long>(kLineBytes));
        c.problem = buf;
        return c;
    }
    std::vector<std::vector<bool>> seen(writers, std::vector<bool>(per_writer, false));
    std::vector<long> last(writers, -1);
    char want[kLineBytes];
    for (size_t off = 0; off < s.size(); off += kLineBytes) {
        int w = -1;
        long seq = -1;
        // sscanf on the whole text would measure its length at every call.
        char head[32];
        memcpy(head, s.data() + off, sizeof(head) - 1);
        head[sizeof(head) - 1] = '\0';
        if (sscanf(head, "w%2d s%9ld ", &w, &seq) != 2 || w < 0 || w >= writers ||
            seq < 0 || seq >= per_writer || (only_writer >= 0 && w != only_writer)) {
            c.problem = "a line that no writer wrote at byte " + std::to_string(off);
            return c;
        }
        format_line(want, w, seq);
        if (memcmp(want, s.data() + off, kLineBytes) != 0) {
            c.problem = "a changed line at byte " + std::to_string(off);
            return c;
        }
        if (seen[w][seq]) {
            c.problem = "a line twice at byte " + std::to_string(off);
            return c;
        }
        seen[w][seq] = true;
        if (seq < last[w]) {
            c.in_order = false;
            ++c.behind;
        } else {
            last[w] = seq;
        }
    }
    c.exact = true;
    return c;
}

// ---------------------------------------------------------------------------------------------
// tidefs and its corvex node.

struct TidefsSetup {
    std::string conf;
    std::string out_file;  // output of the file rule "bench.log"
    std::string out_dir;   // outputs of the directory rule "dir", one per created file
    int metrics_port = -1; // tidefs's METRICS listener: the transfer's delivered counter
};

// A configuration with the file rule bench.log and the directory rule dir, both writing to
// local output files under `base`, nothing transferred, and their transferring twins xfer.log
// and xdir, which only transfer; its CORVEX section names the local SLAVE node, and METRICS
// a loopback port where the bench reads how many lines tidefs handed to the store.
TidefsSetup write_tidefs_conf(const std::string& base, const Options& o, int port,
                              const std::string& name) {
    TidefsSetup t;
    t.conf = base + "/" + name + ".ini";
    t.out_file = base + "/out/" + name + ".log";
    t.out_dir = base + "/out/" + name + "-dir";
    t.metrics_port = tfs_test::FreeLoopbackPort();
    if (t.metrics_port < 0) fail("no free loopback port");
    std::filesystem::create_directories(t.out_dir);
    std::ostringstream c;
    c << "[TIDEFS]\nQRYTYPE = MEMORY\nDTORTHREADCNT = 1\nBINTRANS = NO\n"
      << "METRICS = 127.0.0.1:" << t.metrics_port << "\n"
      << "TRANSLINECNT = " << o.translinecnt << "\nTRANSTIMEUP = " << o.transtimeup
      << "\nTRANSCOMPACT = " << (o.compact ? "YES" : "NO") << "\n\n"
      << "[TIDEFS_RULE]\nTARGET = bench.log\nTRUNS = NO\n"
      << (o.no_output ? std::string() : "OUTPUTFILE = " + t.out_file + "\n")
      << "DEFAULTALL = ALLOW\n\n"
      << "[TIDEFS_RULE_DIR]\nTARGET = dir\nTRUNS = NO\nOUTPUTFILE = " << t.out_dir
      << "/\nDEFAULTALL = ALLOW\n\n"
      << "[TIDEFS_RULE]\nTARGET = xfer.log\nTRUNS = YES\nDEFAULTALL = ALLOW\n\n"
      << "[TIDEFS_RULE_DIR]\nTARGET = xdir\nTRUNS = YES\nDEFAULTALL = ALLOW\n\n"
      << "[CORVEX]\nMODE = SLAVE\nNAME = capture-bench\nLOCAL = " << base
      << "/corvex.sock\nSERVER = 127.0.0.1:" << port << "\n";
    if (!tfs_bench::write_file(t.conf, c.str())) fail("could not write %s", t.conf.c_str());
    return t;
}

// Starts a corvex node with the configuration `conf`, its output in work_dir/`log_name`, its
// pid in `pid` at once (the clean-up stops it), and waits until its local socket
// work_dir/`sock_name` is there; fails with its log, naming it `what`, when it ends first or
// takes more than 20 s.
void start_node(const Options& o, const std::string& conf, const std::string& sock_name,
                const std::string& log_name, const char* what, pid_t& pid) {
    const std::string log = work_dir + "/" + log_name;
    pid = tfs_test::StartProgram({o.corvex_path, "-conf", conf}, -1, log);
    if (pid < 0) fail("fork: %s", strerror(errno));
    auto end = Clock::now() + std::chrono::seconds(20);
    struct stat st;
    while (stat((work_dir + "/" + sock_name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid || Clock::now() >= end) {
            fail("the %s did not start; its log:\n%s", what, tail_of(log).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void start_corvex(const Options& o, const TidefsSetup& t) {
    start_node(o, t.conf, "corvex.sock", "corvex.log", "corvex node", corvex_pid);
}

// The receiving side of the transferring rule: a SERVER node on `port` and a tidefssvr that
// joins it and appends every line it gets to one file of the work directory (received_path),
// where each run's lines are checked once they are all there. The run's clock does not wait
// for them: a line counts once tidefs has handed it to its store.
std::string received_path() { return work_dir + "/received/unify.log"; }

// tidefs's count of lines handed to its store (tidefs_lines_delivered_total for the transfer),
// read from its METRICS listener; -1 when it cannot be read.
long transfer_delivered(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (write(fd, request, sizeof(request) - 1) == static_cast<ssize_t>(sizeof(request) - 1)) {
            char buf[8192];
            for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) reply.append(buf, n);
        }
    }
    close(fd);
    const std::string key = "tidefs_lines_delivered_total{destination=\"transfer\"} ";
    size_t at = reply.find(key);
    if (at == std::string::npos) return -1;
    return atol(reply.c_str() + at + key.size());
}

void start_receiver(const Options& o, int port) {
    const std::string conf = work_dir + "/tidefssvr.ini";
    std::ostringstream c;
    std::filesystem::create_directories(work_dir + "/received");
    c << "[TIDEFSSVR]\nTYPE = FILE\nFILE_BASEDIR = " << work_dir
      << "/received\nFILE_UNIFY = unify.log\n\n"
      << "[CORVEX]\nMODE = SERVER\nNAME = capture-bench-server\nLISTEN = 127.0.0.1:" << port
      << "\nLOCAL = " << work_dir << "/server.sock\n";
    if (!tfs_bench::write_file(conf, c.str())) fail("could not write %s", conf.c_str());
    start_node(o, conf, "server.sock", "corvex-server.log", "corvex SERVER node", server_pid);
    const std::string svr_log = work_dir + "/tidefssvr.log";
    tidefssvr_pid = tfs_test::StartProgram({o.tidefssvr_path, "-conf", conf, "-d", "err"}, -1,
                                           svr_log);
    if (tidefssvr_pid < 0) fail("fork: %s", strerror(errno));
}

std::vector<std::string> fuse_args(const Options& o) {
    std::vector<std::string> a = {"-f"};
    if (!o.fuse_opts.empty()) {
        a.push_back("-o");
        a.push_back(o.fuse_opts);
    }
    return a;
}

Mounted mount_tidefs(const Options& o, const std::string& name, const std::string& program,
                     const TidefsSetup& t) {
    std::vector<std::string> args = {program, "-o", "conf=" + t.conf};
    for (auto& a : fuse_args(o)) args.push_back(a);
    return mount_fs(name, args);
}

Mounted mount_floor(const Options& o) {
    std::vector<std::string> args = {o.floor_path};
    for (auto& a : fuse_args(o)) args.push_back(a);
    return mount_fs("floor", args);
}

// ---------------------------------------------------------------------------------------------
// The memory check: 1000 files created in a directory and kept open, one line written to
// each. Returns VmHWM in KiB of the server `m` while they are open (-1 if unreadable);
// `outputs_ok` says whether every file's line reached its own output file after the close.

struct MemoryResult {
    long hwm_start_kib = -1;
    long hwm_open_kib = -1;
    long rss_open_kib = -1;
    long hwm_closed_kib = -1;
    int outputs = -1;  // output files that hold exactly their line (tidefs only)
};

MemoryResult memory_check(const Mounted& m, const std::string& out_dir, bool wait_outputs) {
    MemoryResult r;
    r.hwm_start_kib = proc_status_kib(m.pid, "VmHWM");
    std::vector<int> fds;
    char line[kLineBytes];
    for (int i = 0; i < kMemoryFiles; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "/dir/f%04d.log", i);
        int fd = open((m.dir + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) fail("open %s%s: %s", m.dir.c_str(), name, strerror(errno));
        format_line(line, 0, i);
        if (write(fd, line, kLineBytes) != static_cast<ssize_t>(kLineBytes)) {
            fail("write %s%s: %s", m.dir.c_str(), name, strerror(errno));
        }
        fds.push_back(fd);
    }
    auto all_out = [&] {
        for (int i = 0; i < kMemoryFiles; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "/f%04d.log", i);
            if (file_size(out_dir + name) != static_cast<off_t>(kLineBytes)) return false;
        }
        return true;
    };
    if (wait_outputs) {
        auto end = Clock::now() + std::chrono::seconds(30);
        while (!all_out() && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    r.hwm_open_kib = proc_status_kib(m.pid, "VmHWM");
    r.rss_open_kib = proc_status_kib(m.pid, "VmRSS");
    for (int fd : fds) close(fd);
    if (!out_dir.empty()) {
        auto end = Clock::now() + std::chrono::seconds(30);
        while (!all_out() && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.outputs = 0;
        for (int i = 0; i < kMemoryFiles; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "/f%04d.log", i);
            std::ifstream in(out_dir + name, std::ios::binary);
            std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            format_line(line, 0, i);
            if (s == std::string(line, kLineBytes)) ++r.outputs;
        }
    }
    r.hwm_closed_kib = proc_status_kib(m.pid, "VmHWM");
    return r;
}

// ---------------------------------------------------------------------------------------------

void usage() {
    printf("Usage: bench_capture [options]\n"
           "  --quick            short run (fewer lines, one round)\n"
           "  --csv FILE         also write target,writers,lines_per_write,seconds,lines_per_sec\n"
           "  --rounds N         rounds per shape and target (default 5; median reported)\n"
           "  --lines N          lines per run, shared by the writers (default 100000; shapes\n"
           "                     of several lines per write get ten times as many)\n"
           "  --translinecnt N   TRANSLINECNT of the tidefs configuration (default 0)\n"
           "  --transtimeup S    TRANSTIMEUP of the tidefs configuration (default 0)\n"
           "  --full-values      TRANSCOMPACT NO: transfer values in the full layout (default:\n"
           "                     the compact one)\n"
           "  --fuse-opts OPTS   extra -o options for both FUSE mounts (floor and tidefs)\n"
           "  --no-tidefs        measure only plain and floor\n"
           "  --no-memory        skip the 1000-file memory check\n"
           "  --tidefs PATH, --floor PATH, --corvex PATH   programs (default: build tree)\n"
           "  --shape W:L[:own]  only this shape: W writers, L lines per write, with :own each\n"
           "                     writer into a file of its own (repeatable)\n"
           "  --no-transfer      leave out the transferring rule (and its SERVER node and\n"
           "                     tidefssvr)\n"
           "  --tidefssvr PATH   the receiver of the transferring rule (default: build tree)\n"
           "  --no-output        the tidefs file rule gets no output file (lines are split,\n"
           "                     queued and dropped; nothing to check): tidefs's own share\n"
           "  --variant NAME=PATH  one more tidefs program, measured as target NAME beside\n"
           "                     tidefs in the same run (repeatable), to compare builds\n"
           "  --base DIR         make the work directory (plain file, outputs) in DIR\n"
           "                     (default /tmp), e.g. /dev/shm to leave the disk out\n"
           "  --keep             keep the work directory (logs, outputs) for inspection\n");
}

Options parse(int argc, char* argv[]) {
    Options o;
    bool lines_given = false, rounds_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return tfs_bench::option_value(argc, argv, i); };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--csv") {
            o.csv = value();
        } else if (a == "--rounds") {
            o.rounds = std::max(1, atoi(value().c_str()));
            rounds_given = true;
        } else if (a == "--lines") {
            o.lines = std::max(40L, atol(value().c_str()));
            lines_given = true;
        } else if (a == "--translinecnt") {
            o.translinecnt = atol(value().c_str());
        } else if (a == "--transtimeup") {
            o.transtimeup = atol(value().c_str());
        } else if (a == "--fuse-opts") {
            o.fuse_opts = value();
        } else if (a == "--no-tidefs") {
            o.tidefs = false;
        } else if (a == "--no-memory") {
            o.memory = false;
        } else if (a == "--tidefs") {
            o.tidefs_path = value();
        } else if (a == "--floor") {
            o.floor_path = value();
        } else if (a == "--corvex") {
            o.corvex_path = value();
        } else if (a == "--shape") {
            Shape sh{0, 0};
            std::string v = value();
            char own[8] = "";
            const int got = sscanf(v.c_str(), "%d:%d:%7s", &sh.writers, &sh.lines_per_write, own);
            if (got < 2 || sh.writers < 1 || sh.lines_per_write < 1 ||
                (got == 3 && strcmp(own, "own") != 0)) {
                fprintf(stderr, "bench_capture: --shape wants WRITERS:LINES or WRITERS:LINES:own, "
                                "not %s\n", v.c_str());
                std::exit(2);
            }
            sh.own_files = got == 3;
            o.shapes.push_back(sh);
        } else if (a == "--variant") {
            std::string v = value();
            size_t eq = v.find('=');
            std::string name = v.substr(0, eq);
            if (eq == std::string::npos || name.empty() || v.size() == eq + 1 ||
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos ||
                name == "plain" || name == "floor" || name == "tidefs") {
                fprintf(stderr, "bench_capture: --variant wants NAME=PATH (NAME of a-z 0-9 _ -, "
                                "not plain, floor or tidefs), not %s\n", v.c_str());
                std::exit(2);
            }
            o.variants.emplace_back(name, v.substr(eq + 1));
        } else if (a == "--base") {
            o.base = value();
        } else if (a == "--no-transfer") {
            o.transfer = false;
        } else if (a == "--tidefssvr") {
            o.tidefssvr_path = value();
        } else if (a == "--full-values") {
            o.compact = false;
        } else if (a == "--no-output") {
            o.no_output = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else {
            fprintf(stderr, "bench_capture: unknown option %s\n", a.c_str());
            usage();
            std::exit(2);
        }
    }
    if (o.shapes.empty()) {
        o.shapes = {{1, 1}, {1, 40}, {8, 1}, {8, 40}, {8, 1, true}, {8, 40, true}};
    }
    if (o.quick) {
        if (!lines_given) o.lines = 10000;
        if (!rounds_given) o.rounds = 1;
    }
    return o;
}

struct Row {
    Shape shape;
    std::string target;
    std::vector<double> seconds;
    std::vector<double> fs_cpu;  // CPU seconds of the file system server per run
    long lines = 0;              // lines of one run
};

}  // namespace

int main(int argc, char* argv[]) {
    tfs_bench::program_name = "bench_capture";
    Options o = parse(argc, argv);
    tfs_bench::main_pid = getpid();
    tfs_bench::keep_work_dir = o.keep;

    if (o.tidefs && access(o.tidefs_path.c_str(), X_OK) != 0) {
        printf("tidefs not found at %s: measuring plain and floor only.\n\n",
               o.tidefs_path.c_str());
        o.tidefs = false;
    }
    if (access(o.floor_path.c_str(), X_OK) != 0) fail("no floor program at %s", o.floor_path.c_str());
    if (o.tidefs && access(o.corvex_path.c_str(), X_OK) != 0) {
        fail("no corvex program at %s (tidefs's store needs its local node)", o.corvex_path.c_str());
    }

    std::string tmpl = o.base + "/tfs_capture_bench_XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp %s: %s", tmpl.c_str(), strerror(errno));
    work_dir = std::filesystem::canonical(tmpl).string();
    tfs_bench::clean_up_on_exit(cleanup_all);

    // Every target may hold 1000 descriptors at once in the memory check.
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 4 * kMemoryFiles) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4 * kMemoryFiles);
        setrlimit(RLIMIT_NOFILE, &nofile);
    }

    const std::string plain_path = work_dir + "/plain.log";

    // The file systems measured: the floor, tidefs, and any further tidefs programs.
    // A transferring target ("NAME-xfer") uses the mount of its tidefs (mount_of), another
    // rule of the same configuration.
    struct FsTarget {
        std::string name;
        std::string program;
        bool is_tidefs = false;
        TidefsSetup setup;
        Mounted m;
        bool xfer = false;
        int mount_of = -1;  // index of the target whose mount this one writes into; -1: its own
    };
    std::vector<FsTarget> fs_targets;
    fs_targets.push_back({"floor", o.floor_path, false, {}, {}});
    if (o.tidefs) {
        if (o.transfer && access(o.tidefssvr_path.c_str(), X_OK) != 0) {
            fail("no tidefssvr at %s (the transferring rule needs it; --no-transfer leaves it "
                 "out)", o.tidefssvr_path.c_str());
        }
        std::vector<std::pair<std::string, std::string>> programs = {{"tidefs", o.tidefs_path}};
        for (const auto& v : o.variants) {
            if (access(v.second.c_str(), X_OK) != 0) fail("no program at %s", v.second.c_str());
            programs.push_back(v);
        }
        int port = tfs_test::FreeLoopbackPort();
        if (port < 0) fail("no free loopback port");
        for (const auto& p : programs) {
            fs_targets.push_back({p.first, p.second, true, {}, {}});
            fs_targets.back().setup = write_tidefs_conf(work_dir, o, port, p.first);
            if (o.transfer) {
                FsTarget x = fs_targets.back();
                x.name += "-xfer";
                x.xfer = true;
                x.mount_of = static_cast<int>(fs_targets.size()) - 1;
                fs_targets.push_back(x);
            }
        }
        if (o.transfer) start_receiver(o, port);
        start_corvex(o, fs_targets[1].setup);  // every configuration names the same node
    }

    std::string mount_opts = tfs_fusefloor_default_options();
    if (!o.fuse_opts.empty()) mount_opts += "," + o.fuse_opts;
    printf("# capture benchmark\n\n");
    printf("100-byte lines; writers are separate processes; median of %d round%s; %ld lines per "
           "run (x10 with several lines per write); FUSE options of the floor: %s (tidefs: its "
           "own defaults%s%s); tidefs TRANSLINECNT=%ld TRANSTIMEUP=%ld TRANSCOMPACT=%s, %s; plain "
           "file and "
           "outputs in %s.\n",
           o.rounds, o.rounds == 1 ? "" : "s", o.lines, mount_opts.c_str(),
           o.fuse_opts.empty() ? "" : " + ", o.fuse_opts.c_str(), o.translinecnt, o.transtimeup,
           o.compact ? "YES" : "NO",
           o.no_output ? "NO output file (--no-output)" : "output to a local file",
           o.base.c_str());
    for (const auto& v : o.variants) printf("Variant %s: %s\n", v.first.c_str(), v.second.c_str());
    printf("\n");
    fflush(stdout);

    // Memory first, on a tidefs of its own, so that its peak is that of the open files alone.
    MemoryResult mem_tidefs, mem_floor;
    if (o.memory) {
        Mounted fl = mount_floor(o);
        mem_floor = memory_check(fl, "", false);
        unmount_fs(fl);
        if (o.tidefs) {
            const FsTarget& t = fs_targets[1];
            Mounted td = mount_tidefs(o, t.name, t.program, t.setup);
            mem_tidefs = memory_check(td, t.setup.out_dir,
                                      o.translinecnt == 0 && o.transtimeup == 0);
            unmount_fs(td);
        }
    }

    for (auto& t : fs_targets) {
        if (t.mount_of >= 0) continue;
        t.m = t.is_tidefs ? mount_tidefs(o, t.name, t.program, t.setup) : mount_floor(o);
    }
    auto mount_of = [&](const FsTarget& t) -> const Mounted& {
        return t.mount_of >= 0 ? fs_targets[t.mount_of].m : t.m;
    };
    // Where writer w of shape s writes, and where tidefs puts its lines.
    auto own_name = [](int w) {
        char name[32];
        snprintf(name, sizeof(name), "/w%02d.log", w);
        return std::string(name);
    };
    auto write_path = [&](const FsTarget& t, const Shape& s, int w) {
        const std::string& dir = mount_of(t).dir;
        if (!s.own_files) return dir + (t.xfer ? "/xfer.log" : "/bench.log");
        return dir + (t.xfer ? "/xdir" : "/dir") + own_name(w);
    };
    auto out_path = [&](const FsTarget& t, const Shape& s, int w) {
        if (!s.own_files) return t.setup.out_file;
        return t.setup.out_dir + own_name(w);
    };

    const std::vector<Shape> shapes = o.shapes;
    std::vector<std::string> targets = {"plain"};
    for (const auto& t : fs_targets) targets.push_back(t.name);
    std::vector<Row> rows;
    for (const auto& s : shapes) {
        for (const auto& t : targets) rows.push_back({s, t, {}, {}, 0});
    }
    std::map<std::string, std::string> verdicts;  // target + shape -> what the check found
    std::map<std::string, long> behind_lines;     // target + shape -> lines out of order
    bool all_exact = true;

    if (!tfs_bench::write_file(plain_path, "")) fail("could not create %s", plain_path.c_str());
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t si = 0; si < shapes.size(); ++si) {
            const Shape& s = shapes[si];
            const long per = lines_per_writer(s, run_lines(o, s));
            // The order of the targets turns with the rounds, so that none always goes first.
            for (size_t k = 0; k < targets.size(); ++k) {
                const size_t ti = (k + round + si) % targets.size();
                Row& row = rows[si * targets.size() + ti];
                row.lines = per * s.writers;
                if (ti == 0) {
                    auto plain_of = [&](int w) {
                        return s.own_files ? work_dir + "/plain-" + own_name(w).substr(1)
                                           : plain_path;
                    };
                    row.seconds.push_back(run_writers(plain_of, s, per, nullptr));
                    for (int w = 0; w < (s.own_files ? s.writers : 1); ++w) {
                        Check c = check_output(plain_of(w), s.writers, per,
                                               s.own_files ? w : -1);
                        if (!c.exact) fail("the plain file is wrong (%s): the harness is broken",
                                           c.problem.c_str());
                        if (truncate(plain_of(w).c_str(), 0) != 0) {
                            fail("truncate: %s", strerror(errno));
                        }
                    }
                    continue;
                }
                const FsTarget& t = fs_targets[ti - 1];
                const pid_t server = mount_of(t).pid;
                const double cpu0 = tfs_bench::cpu_seconds(server);
                std::function<bool()> delivered;
                // The transferring rule's lines are checked at the receiver, whatever
                // --no-output says.
                const bool check = t.is_tidefs && (!o.no_output || t.xfer);
                const int files = t.xfer ? 1 : s.own_files ? s.writers : 1;
                const off_t want = static_cast<off_t>(per * (s.own_files ? 1 : s.writers) *
                                                      kLineBytes);
                const long run_lines_all = per * s.writers;
                const long handed_before = t.xfer ? transfer_delivered(t.setup.metrics_port) : 0;
                const off_t received_before = t.xfer ? std::max<off_t>(file_size(received_path()), 0) : 0;
                if (t.xfer) {
                    if (handed_before < 0) fail("could not read the counters of %s", t.name.c_str());
                    // Every line of the run handed to the store. Asked at most every
                    // millisecond: each look is an HTTP request to tidefs.
                    delivered = [&] {
                        if (transfer_delivered(t.setup.metrics_port) - handed_before >= run_lines_all) {
                            return true;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        return false;
                    };
                } else if (check) {
                    delivered = [&] {
                        for (int w = 0; w < files; ++w) {
                            if (file_size(out_path(t, s, w)) < want) return false;
                        }
                        return true;
                    };
                }
                row.seconds.push_back(run_writers(
                    [&](int w) { return write_path(t, s, w); }, s, per, delivered));
                row.fs_cpu.push_back(tfs_bench::cpu_seconds(server) - cpu0);
                if (!t.is_tidefs) continue;
                std::string& v = verdicts[t.name + " " + shape_name(s)];
                if (!check) {
                    v = "not checked (--no-output: no output file)";
                    continue;
                }
                if (t.xfer) {
                    // All of the run's lines at the receiver (they follow the clock), after
                    // what earlier runs left there.
                    const off_t expect = received_before + run_lines_all * static_cast<off_t>(kLineBytes);
                    auto end = Clock::now() + std::chrono::seconds(120);
                    while (file_size(received_path()) < expect && Clock::now() < end) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                Check c;
                for (int w = 0; w < files; ++w) {
                    Check one = t.xfer ? check_output(received_path(), s.writers, per, -1,
                                                      received_before)
                                       : check_output(out_path(t, s, w), s.writers, per,
                                                      s.own_files ? w : -1);
                    if (w == 0 || !one.exact) {
                        const long behind = c.behind;
                        c = one;
                        c.behind += behind;
                    } else {
                        c.behind += one.behind;
                    }
                    if (!one.exact) break;
                }
                if (!c.exact) {
                    all_exact = false;
                    v = "WRONG in round " + std::to_string(round + 1) + ": " +
                        std::to_string(c.lines) + " lines, " + std::to_string(c.bytes) +
                        " bytes (" + c.problem + ")";
                } else if (v.rfind("WRONG", 0) != 0) {
                    long& behind = behind_lines[t.name + " " + shape_name(s)];
                    behind += c.behind;
                    v = "exactly the lines written (" + std::to_string(c.lines) + " lines, " +
                        std::to_string(c.bytes) + " bytes per run, every line once, " +
                        (behind == 0 ? std::string("each writer's lines in order")
                                     : std::to_string(behind) +
                                           " lines behind a later line of their writer in " +
                                           std::to_string(round + 1) + " runs") + ")";
                }
                for (int w = 0; w < files && !t.xfer; ++w) {
                    if (truncate(out_path(t, s, w).c_str(), 0) != 0) {
                        fail("truncate %s: %s", out_path(t, s, w).c_str(), strerror(errno));
                    }
                }
            }
        }
        fprintf(stderr, "round %d of %d done\n", round + 1, o.rounds);
    }
    long tidefs_hwm_after = o.tidefs ? proc_status_kib(fs_targets[1].m.pid, "VmHWM") : -1;
    for (auto& t : fs_targets) {
        if (t.mount_of < 0) unmount_fs(t.m);
    }

    // The table.
    printf("| shape | target | seconds | lines/s | ratio to floor | fs server CPU s |\n");
    printf("|---|---|---:|---:|---:|---:|\n");
    FILE* csv = nullptr;
    if (!o.csv.empty()) {
        csv = fopen(o.csv.c_str(), "w");
        if (!csv) fail("could not write %s: %s", o.csv.c_str(), strerror(errno));
        fprintf(csv, "target,writers,lines_per_write,own_files,seconds,lines_per_sec\n");
    }
    std::map<std::string, double> floor_secs;
    for (const auto& r : rows) {
        if (r.target == "floor") floor_secs[shape_name(r.shape)] = median(r.seconds);
    }
    std::vector<std::string> goal_lines;
    for (const auto& r : rows) {
        const std::string sn = shape_name(r.shape);
        const double secs = median(r.seconds);
        const double ratio = secs / floor_secs[sn];
        char cpu[32] = "-";
        if (!r.fs_cpu.empty()) snprintf(cpu, sizeof(cpu), "%.3f", median(r.fs_cpu));
        printf("| %s | %s | %.4f | %.0f | %.3f | %s |\n", sn.c_str(), r.target.c_str(), secs,
               r.lines / secs, ratio, cpu);
        if (csv) {
            fprintf(csv, "%s,%d,%d,%d,%.6f,%.1f\n", r.target.c_str(), r.shape.writers,
                    r.shape.lines_per_write, r.shape.own_files ? 1 : 0, secs, r.lines / secs);
        }
        if (r.target != "plain" && r.target != "floor") {
            char buf[200];
            if (r.shape.own_files) {
                const double share = 1.0 / ratio;  // lines per second against the floor's
                snprintf(buf, sizeof(buf), "- %s: %s lines/s %.3f of the floor's (goal at least "
                         "%.2f): %s", sn.c_str(), r.target.c_str(), share, kOwnRateGoal,
                         share >= kOwnRateGoal ? "met" : "MISSED");
            } else {
                snprintf(buf, sizeof(buf), "- %s: %s / floor %.3f (goal at most %.2f): %s",
                         sn.c_str(), r.target.c_str(), ratio, kRatioGoal,
                         ratio <= kRatioGoal ? "met" : "MISSED");
            }
            goal_lines.push_back(buf);
        }
    }
    if (csv) fclose(csv);

    printf("\n");
    if (o.tidefs) {
        printf("Speed goal:\n");
        for (const auto& g : goal_lines) printf("%s\n", g.c_str());
        printf("\nOutput check (the output file after every run):\n");
        for (const auto& t : fs_targets) {
            if (!t.is_tidefs) continue;
            for (const auto& s : shapes) {
                printf("- %s, %s: %s\n", t.name.c_str(), shape_name(s).c_str(),
                       verdicts[t.name + " " + shape_name(s)].c_str());
            }
        }
        printf("\nVmHWM of the tidefs used for the runs, after all of them: %.1f MiB\n",
               tidefs_hwm_after / 1024.0);
    }
    if (o.memory) {
        printf("\nMemory with %d files created in a directory and kept open, one line written "
               "to each (VmHWM from /proc/PID/status):\n", kMemoryFiles);
        printf("- floor: %.1f MiB after mounting, %.1f MiB with the files open\n",
               mem_floor.hwm_start_kib / 1024.0, mem_floor.hwm_open_kib / 1024.0);
        if (o.tidefs) {
            const double mib = mem_tidefs.hwm_open_kib / 1024.0;
            printf("- tidefs: %.1f MiB after mounting, %.1f MiB with the files open (VmRSS %.1f "
                   "MiB), %.1f MiB after closing them; goal under %.0f MiB: %s\n",
                   mem_tidefs.hwm_start_kib / 1024.0, mib, mem_tidefs.rss_open_kib / 1024.0,
                   mem_tidefs.hwm_closed_kib / 1024.0, kMemoryGoalMiB,
                   mem_tidefs.hwm_open_kib > 0 && mib < kMemoryGoalMiB ? "met" : "MISSED");
            printf("- tidefs outputs: %d of %d output files hold exactly their line after the "
                   "close\n", mem_tidefs.outputs, kMemoryFiles);
            if (mem_tidefs.outputs != kMemoryFiles) all_exact = false;
        }
    }
    fflush(stdout);
    return all_exact ? 0 : 1;
}
