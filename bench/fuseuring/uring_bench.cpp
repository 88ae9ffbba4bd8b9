// What one write(2) through FUSE costs its writer over each way the kernel can hand it to a
// file system server, side by side in one run:
//   floor  - bench/fusefloor: the no-op file system on libfuse 2.9, read and write on
//            /dev/fuse (today's floor under every tidefs measurement);
//   dev    - tfs_fuseuring --transport dev: the same no-op file system in its own protocol
//            code, read and write on /dev/fuse;
//   uring  - tfs_fuseuring --transport uring: that same code, served over io_uring.
// dev and uring differ in the transport alone; floor and dev in libfuse against our own code.
// All are mounted with the floor's default options (tfs_fusefloor_default_options()).
//
// Writers are separate processes that append 100-byte lines, one line per write(2), to
// files of the mount: one writer; eight at once on one file; eight with a file each. A run
// times from the moment every writer has its file open until the last has closed it and
// ended. Rounds interleave the targets (the order turns from round to round) and each figure
// is the median of its rounds. After the runs, the servers' own counts must show that every
// write reached each server over its own transport (the uring ones: none over /dev/fuse).
// With --unpinned a fourth target is the io_uring server with its queue threads left to the
// scheduler.
//
// Needs root (it mounts, and sets /sys/module/fuse/parameters/enable_uring to Y for the run,
// putting back what was there when it ends). Fails with one line naming the cause when the
// kernel refuses io_uring; every mount goes on every way out.
//
//   bench_uring [--rounds N] [--writes N] [--md FILE] [--quick] [--depth N] [--keep]
//               [--unpinned] [--cpus LIST] [--server-arg ARG]... [--floor PATH]
//               [--server PATH]
//
// --md FILE rewrites the results part of FILE (between its two bench_uring marks; the rest
// of the file is kept), or adds such a part at the end of FILE when it has none. A run with
// --cpus has marks of its own, naming its CPUs, so both kinds of run can share one file.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#ifndef TFS_BENCH_BIN_DIR
#define TFS_BENCH_BIN_DIR "."
#endif
#ifndef TFS_SOURCE_DIR
#define TFS_SOURCE_DIR "."
#endif

namespace {

using tfs_bench::Clock;
using tfs_bench::fail;
using tfs_bench::Mounted;
using tfs_bench::read_file;
using tfs_bench::work_dir;
using tfs_bench::write_file;

constexpr double kGoalSpeedup = 1.5;  // io_uring's time per write at most 1/1.5 of the floor's
constexpr const char* kUringParam = "/sys/module/fuse/parameters/enable_uring";
// The marks of the results part in the --md file: "<!-- bench_uring: results begin -->",
// or "<!-- bench_uring --cpus 0,1: results begin -->" for a run kept to some CPUs.
std::string results_mark(const std::string& cpus, const char* which) {
    return "<!-- bench_uring" + (cpus.empty() ? std::string() : " --cpus " + cpus) +
           ": results " + which + " -->";
}

// Parses a CPU list as taskset -c takes it ("0,1", "0-3,6"); false when it is not one.
bool parse_cpu_list(const std::string& list, cpu_set_t* set) {
    CPU_ZERO(set);
    const char* p = list.c_str();
    while (*p) {
        char* end;
        long lo = strtol(p, &end, 10), hi = lo;
        if (end == p || lo < 0) return false;
        if (*end == '-') {
            const char* q = end + 1;
            hi = strtol(q, &end, 10);
            if (end == q || hi < lo) return false;
        }
        if (hi >= CPU_SETSIZE) return false;
        for (long c = lo; c <= hi; ++c) CPU_SET(c, set);
        if (*end == ',') ++end;
        else if (*end) return false;
        p = end;
    }
    return CPU_COUNT(set) > 0;
}

struct Options {
    int rounds = 7;
    long writes = 100000;  // writes of one run, shared among its writers
    std::string md;
    int depth = 2;
    bool keep = false;
    bool unpinned = false;  // a fourth target: io_uring with its queue threads not pinned
    std::string cpus;       // run writers and servers on these CPUs only ("0,1", "0-3")
    std::vector<std::string> server_args;  // more arguments for both tfs_fuseuring servers
    std::string floor_path = TFS_BENCH_BIN_DIR "/tfs_fusefloor";
    std::string server_path = TFS_BENCH_BIN_DIR "/tfs_fuseuring";
};

// ---------------------------------------------------------------------------------------------
// What must go on every way out: writers, mounts and their servers, the kernel parameter, the
// work directory (tfs_bench::clean_up_on_exit).

std::vector<Mounted> mounts;
std::vector<pid_t> writers_running;
std::string uring_param_before;  // empty: not changed

// Unmounts and waits for the server to end on its own (it does once the kernel drops the
// connection). Returns the server's exit status, -1 when it had to be killed.
int unmount(Mounted& m) {
    return tfs_bench::unmount(m, 20000, [](const Mounted& k) {
        fprintf(stderr, "bench_uring: the %s server (pid %d) did not end after the unmount; "
                        "killed\n", k.name.c_str(), k.pid);
    });
}

void cleanup_all() {
    for (pid_t pid : writers_running) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    writers_running.clear();
    for (auto& m : mounts) unmount(m);
    mounts.clear();
    if (!uring_param_before.empty()) {
        if (!write_file(kUringParam, uring_param_before + "\n")) {
            fprintf(stderr, "bench_uring: could not put %s back to %s\n", kUringParam,
                    uring_param_before.c_str());
        }
        uring_param_before.clear();
    }
    tfs_bench::remove_work_dir("bench_uring: ");
}

// The last line of a server's log that says something (its reason for stopping).
std::string last_line(const std::string& path) {
    std::string s = read_file(path), last;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) last = line;
    }
    return last.empty() ? "(its log is empty)" : last;
}

// ---------------------------------------------------------------------------------------------
// Mounting the three targets.

// Runs a server in the foreground with its output in `log`. It gets SIGTERM if this program
// dies without cleaning up, so that it detaches its mount.
pid_t start_server(const std::vector<std::string>& args, const std::string& log, int keep_fd) {
    pid_t pid = fork();
    if (pid < 0) fail("fork: %s", strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The floor (libfuse): ready once the kernel shows the mount and its root answers.
void mount_floor(const Options& o) {
    Mounted m{"floor", tfs_bench::make_mount_dir("floor"), work_dir + "/floor.log", -1};
    m.pid = start_server({o.floor_path, m.dir, "-f"}, m.log, -1);
    mounts.push_back(m);
    switch (tfs_bench::wait_for_mount(m.dir, m.pid, nullptr)) {
        case tfs_bench::MountWait::kMounted:
            break;
        case tfs_bench::MountWait::kServerEnded:
            mounts.back().pid = -1;
            fail("the floor file system ended before it mounted: %s", last_line(m.log).c_str());
        case tfs_bench::MountWait::kTimedOut:
            fail("the floor file system did not mount within 30 s");
    }
}

// tfs_fuseuring: ready when it says so on its ready pipe, which it does only after its first
// request came over the transport it was asked for.
void mount_server(const Options& o, const std::string& name, const std::string& transport,
                  const std::vector<std::string>& extra) {
    Mounted m{name, tfs_bench::make_mount_dir(name), work_dir + "/" + name + ".log", -1};
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) fail("pipe: %s", strerror(errno));
    std::vector<std::string> args = {o.server_path, m.dir, "--transport", transport,
                                     "--depth", std::to_string(o.depth), "--ready-fd",
                                     std::to_string(ready[1]), "-o",
                                     tfs_fusefloor_default_options()};
    args.insert(args.end(), o.server_args.begin(), o.server_args.end());
    args.insert(args.end(), extra.begin(), extra.end());
    m.pid = start_server(args, m.log, ready[1]);
    close(ready[1]);
    mounts.push_back(m);
    pollfd p{ready[0], POLLIN, 0};
    int n = poll(&p, 1, 30000);
    char c;
    bool ok = n == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok) {
        if (tfs_bench::reaped(m.pid, 2000)) mounts.back().pid = -1;
        fail("the %s server did not start: %s", name.c_str(), last_line(m.log).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Writers and the figures of a run.

struct Shape {
    int writers;
    bool own_files;  // each writer appends to a file of its own, or all to one file
    const char* name;
};

// One run: `writers` processes each open a file in `dir` (O_APPEND: one file for all, or one
// each) and, once all have it open, write `per_writer` lines, one per write(2), then close
// it. Returns the seconds from the start signal until the last has ended.
double run_writers(const std::string& dir, const Shape& shape, long per_writer) {
    const tfs_bench::WriterRun run = tfs_bench::run_writers(
        [&](int w) {
            return dir + (shape.own_files ? "/bench-" + std::to_string(w) + ".log"
                                          : std::string("/bench.log"));
        },
        shape.writers, per_writer, 1, false, writers_running);
    if (run.ready < shape.writers) fail("a writer could not open its file in %s", dir.c_str());
    double secs = std::chrono::duration<double>(Clock::now() - run.start).count();
    if (!run.failed.empty()) fail("a writer into %s failed", dir.c_str());
    return secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// The run's setting, for the report.

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string cpu_model() {
    std::istringstream in(read_file("/proc/cpuinfo"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string load_average() {
    std::string s = read_file("/proc/loadavg");
    std::istringstream in(s);
    std::string one;
    in >> one;
    return one;
}

std::string utc_now() {
    char buf[64];
    time_t now = time(nullptr);
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M UTC", gmtime(&now));
    return buf;
}

// Reads a server's count line ("served: ring_requests=... ") from its log.
std::map<std::string, unsigned long long> served_counts(const std::string& log) {
    std::map<std::string, unsigned long long> c;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("served: ", 0) != 0) continue;
        std::istringstream fields(line.substr(8));
        for (std::string kv; fields >> kv;) {
            size_t eq = kv.find('=');
            if (eq != std::string::npos) c[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
        }
    }
    return c;
}

void usage() {
    fprintf(stderr,
            "usage: bench_uring [--rounds N] [--writes N] [--md FILE] [--quick] [--depth N]\n"
            "                   [--keep] [--unpinned] [--cpus LIST] [--server-arg ARG]...\n"
            "                   [--floor PATH] [--server PATH]\n"
            "  --rounds N    rounds, each running every target once per shape (default 7)\n"
            "  --writes N    one-line writes per run, shared among the writers (default 100000)\n"
            "  --md FILE     rewrite the results part of FILE (bench/fuseuring/URING.md)\n"
            "  --quick       a short try: 1 round of 10000 writes\n"
            "  --depth N     ring entries per queue of the io_uring server (default 2)\n"
            "  --keep        keep the work directory (the servers' logs)\n"
            "  --unpinned    also measure io_uring with its queue threads not pinned to CPUs\n"
            "  --cpus LIST   keep the writers and every server on these CPUs (as taskset -c:\n"
            "                0,1 or 0-3), a smaller machine inside this one; with --md the\n"
            "                results go to a part of the file of their own\n"
            "  --server-arg ARG  one more argument for both tfs_fuseuring servers (repeat it;\n"
            "                    see tfs_fuseuring --help)\n");
}

Options parse(int argc, char* argv[]) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return tfs_bench::option_value(argc, argv, i); };
        if (a == "--rounds") {
            o.rounds = std::max(1, atoi(value().c_str()));
        } else if (a == "--writes") {
            o.writes = std::max(8L, atol(value().c_str()));
        } else if (a == "--md") {
            o.md = value();
        } else if (a == "--quick") {
            o.rounds = 1;
            o.writes = 10000;
        } else if (a == "--depth") {
            o.depth = std::max(1, atoi(value().c_str()));
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--unpinned") {
            o.unpinned = true;
        } else if (a == "--cpus") {
            o.cpus = value();
        } else if (a == "--server-arg") {
            o.server_args.push_back(value());
        } else if (a == "--floor") {
            o.floor_path = value();
        } else if (a == "--server") {
            o.server_path = value();
        } else if (a == "-h" || a == "--help") {
            usage();
            exit(0);
        } else {
            fprintf(stderr, "bench_uring: unknown option %s\n", a.c_str());
            usage();
            exit(2);
        }
    }
    return o;
}

struct Row {
    std::vector<double> secs;     // per round
    std::vector<double> cpu;      // server CPU seconds per round
};

}  // namespace

int main(int argc, char* argv[]) {
    tfs_bench::program_name = "bench_uring";
    Options o = parse(argc, argv);
    tfs_bench::main_pid = getpid();
    tfs_bench::keep_work_dir = o.keep;
    if (!o.cpus.empty()) {
        // Set before anything is started: the writers and the servers inherit it.
        cpu_set_t set;
        if (!parse_cpu_list(o.cpus, &set)) fail("--cpus wants a list such as 0,1 or 0-3, not %s",
                                                o.cpus.c_str());
        if (sched_setaffinity(0, sizeof(set), &set) != 0) {
            fail("cannot keep to CPUs %s: %s", o.cpus.c_str(), strerror(errno));
        }
    }
    if (geteuid() != 0) fail("must run as root: it mounts file systems and sets %s", kUringParam);
    for (const std::string& p : {o.floor_path, o.server_path}) {
        if (access(p.c_str(), X_OK) != 0) {
            fail("no program at %s (build the tree first)", p.c_str());
        }
    }

    std::string tmpl = "/tmp/tfs_uring_bench_XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp: %s", strerror(errno));
    work_dir = tmpl;
    tfs_bench::clean_up_on_exit(cleanup_all);

    // The kernel offers io_uring to a new connection only while the parameter is Y.
    std::string before = read_file(kUringParam);
    while (!before.empty() && before.back() == '\n') before.pop_back();
    if (before.empty()) {
        fail("this kernel has no FUSE over io_uring (%s is missing: it needs Linux 6.14 or "
             "later with CONFIG_FUSE_IO_URING)", kUringParam);
    }
    if (before != "Y") {
        uring_param_before = before;
        if (!write_file(kUringParam, "Y\n")) fail("could not set %s to Y: %s", kUringParam,
                                                  strerror(errno));
    }

    // The targets, in the order of `mounts`.
    struct Target {
        const char* label;
        bool uring;
    };
    std::vector<Target> targets = {{"floor (libfuse, /dev/fuse)", false},
                                   {"tfs_fuseuring over /dev/fuse", false},
                                   {"tfs_fuseuring over io_uring", true}};
    constexpr size_t kFloor = 0, kDev = 1, kUring = 2;
    const std::string started = utc_now();
    const std::string load_start = load_average();
    mount_floor(o);
    mount_server(o, "dev", "dev", {});
    mount_server(o, "uring", "uring", {});
    if (o.unpinned) {
        targets.push_back({"tfs_fuseuring over io_uring, queue threads not pinned", true});
        mount_server(o, "uring-unpinned", "uring", {"--no-pin"});
    }

    const std::vector<Shape> shapes = {{1, false, "1 writer"},
                                       {8, false, "8 writers, one file"},
                                       {8, true, "8 writers, a file each"}};
    const size_t nt = targets.size();
    std::vector<Row> rows(shapes.size() * nt);
    std::vector<long> per_writer(shapes.size());
    for (size_t si = 0; si < shapes.size(); ++si) {
        per_writer[si] = std::max<long>(1, o.writes / shapes[si].writers);
    }
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t si = 0; si < shapes.size(); ++si) {
            // The order turns with the rounds, so that no target always goes first.
            for (size_t k = 0; k < nt; ++k) {
                const size_t ti = (k + round + si) % nt;
                const Mounted& m = mounts[ti];
                const double cpu0 = tfs_bench::cpu_seconds(m.pid);
                rows[si * nt + ti].secs.push_back(run_writers(m.dir, shapes[si], per_writer[si]));
                rows[si * nt + ti].cpu.push_back(tfs_bench::cpu_seconds(m.pid) - cpu0);
            }
        }
        fprintf(stderr, "round %d of %d done\n", round + 1, o.rounds);
    }
    const std::string load_end = load_average();

    // The servers' own counts: the io_uring ones must have had every write over their rings.
    std::vector<std::string> logs;
    for (const auto& m : mounts) logs.push_back(m.log);
    std::vector<int> status;
    for (auto& m : mounts) status.push_back(unmount(m));
    mounts.clear();
    for (size_t ti = kDev; ti < nt; ++ti) {
        if (status[ti] != 0) fail("a server ended badly: %s", last_line(logs[ti]).c_str());
    }
    unsigned long long total_writes = 0;
    for (size_t si = 0; si < shapes.size(); ++si) {
        total_writes += static_cast<unsigned long long>(o.rounds) * shapes[si].writers *
                        per_writer[si];
    }
    std::vector<std::map<std::string, unsigned long long>> counts(nt);
    for (size_t ti = kDev; ti < nt; ++ti) {
        auto& c = counts[ti] = served_counts(logs[ti]);
        const unsigned long long got = targets[ti].uring ? c["ring_writes"] : c["dev_writes"];
        const unsigned long long astray = targets[ti].uring ? c["dev_writes"] : c["ring_requests"];
        if (got < total_writes || astray != 0) {
            fail("the server \"%s\" did not get every write over its own transport: %llu of %llu "
                 "did, %llu came the other way", targets[ti].label, got, total_writes, astray);
        }
    }

    // The figures.
    std::ostringstream md;
    char buf[640];
    struct utsname un;
    uname(&un);
    std::string commit = command_output("git -C '" TFS_SOURCE_DIR "' rev-parse --short HEAD");
    std::string changes = command_output("git -C '" TFS_SOURCE_DIR
                                         "' status --porcelain --untracked-files=no");
    md << "Measured by `bench_uring` (`scripts/bench uring`) from " << started << " to "
       << utc_now() << ", commit " << (commit.empty() ? "unknown" : commit)
       << (changes.empty() ? "" : " (work tree has changes)") << ".\n\n";
    md << "| machine | |\n|---|---|\n";
    md << "| CPU | " << cpu_model() << ", " << sysconf(_SC_NPROCESSORS_ONLN)
       << " logical CPUs online |\n";
    md << "| kernel | " << un.release << " |\n";
    if (!o.cpus.empty()) {
        md << "| CPUs used | " << o.cpus << " only: the writers and every server were kept to "
           << "them (--cpus), a smaller machine inside this one |\n";
    }
    md << "| load average (1 min) at start and end | " << load_start << ", " << load_end
       << " (other work shares this machine) |\n\n";
    snprintf(buf, sizeof(buf),
             "100-byte lines, one per write(2); writers are separate processes appending "
             "(O_APPEND) to one file of the mount or to a file each; %ld writes per run shared "
             "among the writers; %d rounds, the targets' order turning each round; figures are "
             "medians of the rounds. Mount options of all: %s. io_uring: one ring and thread "
             "per CPU queue, %d entries each. \"us per write\" is what each writer waits for one "
             "write(2) (run time / its writes); \"server CPU\" is the server process's user + "
             "system time per write (clock ticks of 10 ms, so coarse).\n\n",
             o.writes, o.rounds, tfs_fusefloor_default_options().c_str(), o.depth);
    md << buf;
    md << "| writers | target | us per write | range over the rounds | writes/s, all writers | "
          "server CPU us per write | floor time / this time |\n";
    md << "|---|---|---:|---:|---:|---:|---:|\n";
    auto med = [&](size_t si, size_t ti) { return median(rows[si * nt + ti].secs); };
    for (size_t si = 0; si < shapes.size(); ++si) {
        const double writes = static_cast<double>(shapes[si].writers) * per_writer[si];
        for (size_t ti = 0; ti < nt; ++ti) {
            const Row& r = rows[si * nt + ti];
            const double s = med(si, ti);
            auto [lo, hi] = std::minmax_element(r.secs.begin(), r.secs.end());
            snprintf(buf, sizeof(buf), "| %s | %s | %.2f | %.2f to %.2f | %.0f | %.2f | %.2f |\n",
                     shapes[si].name, targets[ti].label, s / per_writer[si] * 1e6,
                     *lo / per_writer[si] * 1e6, *hi / per_writer[si] * 1e6, writes / s,
                     median(r.cpu) / writes * 1e6, med(si, kFloor) / s);
            md << buf;
        }
    }
    md << "\n";
    bool goal = true;
    for (size_t si = 0; si < shapes.size(); ++si) {
        const double vs_floor = med(si, kFloor) / med(si, kUring);
        goal = goal && vs_floor >= kGoalSpeedup;
        snprintf(buf, sizeof(buf),
                 "- %s: io_uring **%.2fx** as fast per write as the libfuse floor; %.2fx the "
                 "same server over /dev/fuse (the transport alone); that server over /dev/fuse "
                 "%.2fx the floor (our protocol code against libfuse's)",
                 shapes[si].name, vs_floor, med(si, kDev) / med(si, kUring),
                 med(si, kFloor) / med(si, kDev));
        md << buf;
        if (nt > 3) {
            snprintf(buf, sizeof(buf), "; queue threads not pinned: %.2fx the floor",
                     med(si, kFloor) / med(si, 3));
            md << buf;
        }
        md << ".\n";
    }
    const auto& u = counts[kUring];
    snprintf(buf, sizeof(buf),
             "- io_uring at least %.1fx as fast as the floor in every shape: **%s**.\n"
             "- Transport check: the io_uring server got %llu requests over its rings (%llu "
             "writes) and %llu over /dev/fuse (%llu writes, %llu forgets); %llu writes were "
             "made to it.\n\n",
             kGoalSpeedup, goal ? "met" : "not met", u.at("ring_requests"), u.at("ring_writes"),
             u.at("dev_requests"), u.at("dev_writes"), u.at("dev_forgets"), total_writes);
    md << buf;
    md << "Each round, us per write:\n\n| writers | target |";
    for (int round = 0; round < o.rounds; ++round) md << " " << round + 1 << " |";
    md << "\n|---|---|";
    for (int round = 0; round < o.rounds; ++round) md << "---:|";
    md << "\n";
    for (size_t si = 0; si < shapes.size(); ++si) {
        for (size_t ti = 0; ti < nt; ++ti) {
            md << "| " << shapes[si].name << " | " << targets[ti].label << " |";
            for (double s : rows[si * nt + ti].secs) {
                snprintf(buf, sizeof(buf), " %.2f |", s / per_writer[si] * 1e6);
                md << buf;
            }
            md << "\n";
        }
    }

    const std::string results = md.str();
    printf("# FUSE over io_uring against the libfuse floor\n\n%s", results.c_str());
    if (!o.md.empty()) {
        const std::string begin = results_mark(o.cpus, "begin");
        const std::string end = results_mark(o.cpus, "end");
        std::string text = read_file(o.md);
        size_t b = text.find(begin), e = text.find(end);
        if (b != std::string::npos && e != std::string::npos && e > b) {
            text = text.substr(0, b + begin.size()) + "\n" + results + text.substr(e);
        } else {
            if (text.empty()) text = "# FUSE over io_uring against the libfuse floor\n";
            text += "\n" + begin + "\n" + results + end + "\n";
        }
        if (!write_file(o.md, text)) fail("could not write %s", o.md.c_str());
        printf("\nThe whole report, with what serving tidefs over io_uring would take: %s.\n",
               o.md.c_str());
    }
    fflush(stdout);
    return 0;
}
