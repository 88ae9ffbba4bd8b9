// The fault harness: the whole delivery path with real processes, a steady writer, one fault
// and the count of what arrived.
//
//   writer -> tidefs mount -> store -> qryrelay -> corvex SLAVE node -> TCP on loopback ->
//   corvex SERVER node (one or two) -> tidefssvr (one per SERVER node) -> <out_i>/fault.log
//
// FaultWriter is a forked child that writes numbered 100-byte lines (FaultLine) into the mount
// at a steady rate, one write(2) per `per_write` lines, and publishes in shared memory how many
// lines its writes have taken. A write that fails is tried again with the rest of its bytes
// (after reopening the file when the mount went away), as a careful application would; the
// failures are counted.
//
// FaultRig starts and owns every process, and offers what a fault is made of: kill -9, a
// signal, a restart in the same place, an orderly stop of tidefssvr, a cut of the TCP port
// between the nodes (nftables in a network namespace of the rig's own), and a full output file
// system (a small tmpfs filled by a ballast file). Finish() waits for the writer (a writer that
// does not finish within a generous bound is killed, and one that does not die even then is
// freed by aborting the FUSE connection), waits until every taken line has arrived or the
// output has stopped growing, and counts lines lost, duplicated and corrupted.
//
// The programs come from TFS_PROGRAM_DIR, or from the directory in TFS_FAULT_BIN (to run the
// same table against another build). TFS_KEEP keeps the rig's directory with every log.
// Nothing here is thread-safe; a rig belongs to the test that made it, and its destructor
// takes everything down in order (writer, tidefs, tidefssvr, nodes) also after a failure.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ext/corvex/cvx_local.h"
#include "tests/support/tfs_mount.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace tfs_test {

// ---------------------------------------------------------------------------------------------
// The numbered lines.

inline constexpr size_t kFaultLineSize = 100;  // line feed included

// Writes line `seq` (kFaultLineSize bytes): "fault <seq, 10 digits> " and a filler whose
// letters depend on the number, then a line feed. A torn line, two lines glued together or a
// line with a foreign piece no longer matches its number.
inline void FaultLine(uint64_t seq, char* out) {
    snprintf(out, kFaultLineSize, "fault %010llu ", static_cast<unsigned long long>(seq));
    const size_t head = 17;  // "fault " + 10 digits + " "
    for (size_t i = head; i + 1 < kFaultLineSize; ++i) {
        out[i] = static_cast<char>('a' + (seq * 7 + i) % 26);
    }
    out[kFaultLineSize - 1] = '\n';
}

// What the output files held, against what the writer's writes had taken.
struct FaultCount {
    uint64_t taken = 0;       // lines whose write(2) succeeded
    uint64_t lines = 0;       // whole, well-formed lines found
    uint64_t lost = 0;        // taken lines found nowhere
    uint64_t duplicated = 0;  // copies beyond the first of a line
    uint64_t corrupted = 0;   // pieces between line ends that are not exactly one numbered line
    uint64_t untaken = 0;     // distinct lines found whose write had failed (or was never made)
};

// Adds the lines of `content` to `seen` (copies per number, for numbers below seen.size())
// and counts what is no numbered line into `count`.
inline void FaultScan(std::string_view content, std::vector<uint32_t>& seen, FaultCount& count) {
    char want[kFaultLineSize];
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string_view::npos) {
            ++count.corrupted;  // a last piece without its line end
            break;
        }
        std::string_view line = content.substr(at, end + 1 - at);
        at = end + 1;
        bool good = line.size() == kFaultLineSize && line.compare(0, 6, "fault ") == 0;
        uint64_t seq = 0;
        for (size_t i = 6; good && i < 16; ++i) {
            good = line[i] >= '0' && line[i] <= '9';
            seq = seq * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        if (good && seq < seen.size()) {
            FaultLine(seq, want);
            good = line == std::string_view(want, kFaultLineSize);
        } else {
            good = false;
        }
        if (!good) {
            ++count.corrupted;
            continue;
        }
        ++seen[seq];
    }
}

// Counts the lines of every file in `files` against `taken` lines written of `total`.
inline FaultCount FaultTally(const std::vector<std::string>& files, uint64_t taken,
                             uint64_t total) {
    FaultCount count;
    count.taken = taken;
    std::vector<uint32_t> seen(total, 0);
    for (const auto& file : files) FaultScan(ReadFile(file), seen, count);
    for (uint64_t seq = 0; seq < total; ++seq) {
        count.lines += seen[seq];
        if (seen[seq] > 1) count.duplicated += seen[seq] - 1;
        if (seen[seq] == 0 && seq < taken) ++count.lost;
        if (seen[seq] > 0 && seq >= taken) ++count.untaken;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// The writer.

enum class WriterEnd { kFinished, kKilled, kUnkillable };

inline const char* WriterEndText(WriterEnd end) {
    switch (end) {
    case WriterEnd::kFinished: return "finished";
    case WriterEnd::kKilled: return "stuck, killed";
    case WriterEnd::kUnkillable: return "stuck, unkillable";
    }
    return "?";
}

class FaultWriter {
public:
    // What the child publishes; one writer (the child), any number of readers.
    struct Shared {
        std::atomic<uint64_t> taken{0};
        std::atomic<uint64_t> errors{0};
        std::atomic<int> last_errno{0};
        std::atomic<int> done{0};
    };

    FaultWriter(std::string path, uint64_t total, double rate, int per_write)
        : path_(std::move(path)), total_(total), rate_(rate), per_write_(per_write) {
        void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem != MAP_FAILED) shared_ = new (mem) Shared();
    }
    FaultWriter(const FaultWriter&) = delete;
    FaultWriter& operator=(const FaultWriter&) = delete;
    ~FaultWriter() {
        Reap();
        if (shared_) munmap(shared_, sizeof(Shared));
    }

    bool Start() {
        if (!shared_) return false;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            Run();
        }
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }
    uint64_t Taken() const { return shared_ ? shared_->taken.load() : 0; }
    uint64_t Errors() const { return shared_ ? shared_->errors.load() : 0; }
    int LastErrno() const { return shared_ ? shared_->last_errno.load() : 0; }
    bool Done() const { return shared_ && shared_->done.load() != 0; }
    uint64_t total() const { return total_; }

    // Waits until the writes have taken `lines` lines (or the writer ended, or `limit_ms`).
    bool WaitTaken(uint64_t lines, int limit_ms) {
        return WaitFor([&] { return Taken() >= lines || Done() || !Alive(); },
                       std::chrono::milliseconds(limit_ms), std::chrono::milliseconds(5)) &&
               Taken() >= lines;
    }
    // Waits up to `limit_ms` for the writer to end; one that has not is sent SIGKILL and
    // given 10 s more to end. A writer that is still there is unkillable (the caller frees
    // it: a FUSE write that nobody answers holds it) and is reaped by Reap().
    WriterEnd Finish(int limit_ms) {
        if (WaitEnded(limit_ms)) return WriterEnd::kFinished;
        kill(pid_, SIGKILL);
        if (WaitEnded(10000)) return WriterEnd::kKilled;
        return WriterEnd::kUnkillable;
    }
    // Kills and reaps the child; blocks while it cannot die (so free it first).
    void Reap() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool Alive() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

private:
    bool WaitEnded(int limit_ms) {
        return WaitFor([&] { return !Alive(); }, std::chrono::milliseconds(limit_ms),
                       std::chrono::milliseconds(10));
    }

    // The child: only system calls and its own buffer from here on.
    [[noreturn]] void Run() {
        std::vector<char> buf(kFaultLineSize * static_cast<size_t>(per_write_));
        int fd = Open();
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (uint64_t seq = 0; seq < total_;) {
            uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(per_write_), total_ - seq);
            for (uint64_t i = 0; i < n; ++i) FaultLine(seq + i, buf.data() + i * kFaultLineSize);
            // Line `seq` is due at start + seq / rate; a writer that fell behind (it was held
            // back) catches up at once, so the rate is kept on average.
            uint64_t due_ns = static_cast<uint64_t>(static_cast<double>(seq) * 1e9 / rate_);
            timespec due = start;
            due.tv_sec += static_cast<time_t>(due_ns / 1000000000ull);
            due.tv_nsec += static_cast<long>(due_ns % 1000000000ull);
            if (due.tv_nsec >= 1000000000L) {
                due.tv_sec += 1;
                due.tv_nsec -= 1000000000L;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
            }
            size_t len = n * kFaultLineSize;
            size_t off = 0;
            while (off < len) {
                ssize_t w = write(fd, buf.data() + off, len - off);
                if (w > 0) {
                    off += static_cast<size_t>(w);
                    continue;
                }
                const int error = w < 0 ? errno : 0;
                shared_->errors.fetch_add(1);
                shared_->last_errno.store(error);
                if (error == EINTR) continue;
                // The mount may have gone (its tidefs was killed): open the file again, which
                // succeeds once a new tidefs serves the mount point.
                usleep(10000);
                if (error == ENOTCONN || error == ECONNABORTED || error == EBADF ||
                    error == ENODEV) {
                    close(fd);
                    fd = Open();
                }
            }
            seq += n;
            shared_->taken.store(seq);
        }
        close(fd);
        shared_->done.store(1);
        _exit(0);
    }
    // Opens the file without creating it (a rule's target exists in the mount; with the mount
    // gone it does not, and nothing lands in the bare directory), retrying until it succeeds.
    int Open() {
        for (;;) {
            int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) return fd;
            shared_->errors.fetch_add(1);
            shared_->last_errno.store(errno);
            usleep(10000);
        }
    }

    std::string path_;
    uint64_t total_;
    double rate_;
    int per_write_;
    Shared* shared_ = nullptr;
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The rig.

struct FaultRigOptions {
    int servers = 1;             // SERVER nodes, each with a tidefssvr writing its own file
    bool own_netns = false;      // everything in a network namespace of the rig's own
    bool out_tmpfs = false;      // the first tidefssvr writes into a tmpfs of its own
    uint64_t lines = 20000;      // lines the writer writes
    double rate = 4000;          // lines per second
    int per_write = 1;           // lines per write(2)
    int stall_ms = 10000;        // the end of the stream: the output stopped growing this long
    bool second_look = true;     // missing lines looked for once more (late or lost)
    std::string slave_extra;     // further lines of the SLAVE node's section
};

// The lines and rate of the table, changed through TFS_FAULT_LINES and TFS_FAULT_RATE (the
// fault report runs the same table with a longer stream).
inline FaultRigOptions FaultStreamFromEnv(FaultRigOptions opts) {
    if (const char* v = getenv("TFS_FAULT_LINES")) opts.lines = strtoull(v, nullptr, 10);
    if (const char* v = getenv("TFS_FAULT_RATE")) opts.rate = strtod(v, nullptr);
    if (const char* v = getenv("TFS_FAULT_STALL_MS")) opts.stall_ms = atoi(v);
    if (opts.lines < 100) opts.lines = 100;
    if (opts.rate < 10) opts.rate = 10;
    return opts;
}

enum class FaultRole { kTidefs, kSlave, kServer, kSvr };

struct FaultResult {
    FaultCount count;
    WriterEnd writer = WriterEnd::kFinished;
    uint64_t late = 0;   // lines that arrived only after the output had stood still (stall)
    uint64_t write_errors = 0;
    int last_errno = 0;
    double seconds = 0;  // from the writer's start to the count
};

class FaultRig {
public:
    explicit FaultRig(const FaultRigOptions& opts) : opts_(opts), dir_("tfs_fault_") {}
    FaultRig(const FaultRig&) = delete;
    FaultRig& operator=(const FaultRig&) = delete;
    ~FaultRig() { TearDown(); }

    const std::string& error() const { return error_; }
    std::string Path(const std::string& name) const { return dir_.File(name); }
    FaultWriter* writer() { return writer_.get(); }

    // Starts nodes, receivers and tidefs; false with error() on any failure.
    bool Start() {
        if (!dir_.ok()) return Fail("no rig directory");
        for (const char* program : {"tidefs", "corvex", "tidefssvr"}) {
            if (access(Program(program).c_str(), X_OK) != 0) {
                return Fail("the program " + Program(program) + " is missing (build it first)");
            }
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) return Fail("/dev/fuse is not usable");
        if (opts_.own_netns && !EnterOwnNetns()) return false;
        if (opts_.out_tmpfs) {
            // Room for the stream and a half: only the ballast of FillOutput fills it.
            size_t bytes = static_cast<size_t>(opts_.lines) * kFaultLineSize * 3 / 2 + (4u << 20);
            tmpfs_ = std::make_unique<ScopedTmpfs>(bytes, "tfs_fault_out_");
            if (!tmpfs_->ok()) return Fail("output tmpfs: " + tmpfs_->error());
        }
        std::string server_list;
        for (int i = 0; i < opts_.servers; ++i) {
            int port = FreeLoopbackPort();
            if (port <= 0) return Fail("no free loopback port");
            ports_.push_back(port);
            server_list += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(port);
            std::string name = "server" + std::to_string(i);
            std::string node = "[CORVEX]\nMODE = SERVER\nNAME = " + name + "\nLOCAL = " +
                               Path(name + ".sock") + "\nLISTEN = 127.0.0.1:" +
                               std::to_string(port) + "\n";
            server_confs_.push_back(dir_.Write(name + ".ini", node));
            std::string out = i == 0 && tmpfs_ ? tmpfs_->path() : Path("out" + std::to_string(i));
            std::filesystem::create_directories(out);
            outputs_.push_back(out + "/fault.log");
            svr_confs_.push_back(dir_.Write("svr" + std::to_string(i) + ".ini",
                                            node + "\n[TIDEFSSVR]\nTYPE = FILE\nFILE_BASEDIR = " +
                                                out + "\nFILE_UNIFY = fault.log\n"));
        }
        slave_section_ = "[CORVEX]\nMODE = SLAVE\nNAME = slave\nLOCAL = " + Path("slave.sock") +
                         "\nSERVER = " + server_list + "\nREPLICA = 0\n" + opts_.slave_extra;
        // The spool goes into the rig's directory; a build whose node has no spool yet (its
        // configuration check refuses the key) runs without it.
        std::string spooled = slave_section_ + "SPOOL = " + Path("slave-spool") + "\n";
        slave_conf_ = dir_.Write("slave.ini", spooled);
        if (RunProgram({Program("corvex"), "-t", "-conf", slave_conf_}, Path("check.log")) == 0) {
            slave_section_ = spooled;
        } else {
            slave_conf_ = dir_.Write("slave.ini", slave_section_);
        }
        tidefs_conf_ = dir_.Write("tidefs.ini",
                                  "[TIDEFS]\nQRYTYPE = MEMORY\nTRANSLINECNT = 0\nTRANSTIMEUP = 0\n"
                                  "\n[TIDEFS_RULE]\nTARGET = fault.log\nTRUNS = YES\n"
                                  "DEFAULTALL = ALLOW\n\n" +
                                  slave_section_);
        mnt_ = Path("mnt");
        if (mkdir(mnt_.c_str(), 0755) != 0) return Fail("mkdir " + mnt_ + " failed");
        svrs_.resize(opts_.servers);
        server_nodes_.resize(opts_.servers);
        for (int i = 0; i < opts_.servers; ++i) {
            if (!StartRole(FaultRole::kServer, i)) return false;
            if (!StartRole(FaultRole::kSvr, i) || !WaitJoined(i)) return false;
        }
        if (!StartRole(FaultRole::kSlave) || !StartRole(FaultRole::kTidefs)) return false;
        return true;
    }

    // Starts the writer on the mount.
    bool StartWriter() {
        writer_ = std::make_unique<FaultWriter>(mnt_ + "/fault.log", opts_.lines, opts_.rate,
                                                opts_.per_write);
        started_ = std::chrono::steady_clock::now();
        if (!writer_->Start()) return Fail("the writer could not be started");
        return true;
    }
    // Waits until the writer's writes have taken half the stream: where the fault goes.
    bool WaitMidStream() {
        uint64_t half = opts_.lines / 2;
        int limit = static_cast<int>(static_cast<double>(half) / opts_.rate * 1000) + 60000;
        if (!writer_->WaitTaken(half, limit)) {
            return Fail("the writer did not reach line " + std::to_string(half) + " (at " +
                        std::to_string(writer_->Taken()) + ", last errno " +
                        std::to_string(writer_->LastErrno()) + ")");
        }
        return true;
    }

    // kill -9 of one process, reaped; for tidefs also its dead mount taken away and what a
    // killed tidefs leaves behind removed, so that a new one can mount in the same place.
    void Kill(FaultRole role, int index = 0) {
        std::unique_ptr<Process>& p = Slot(role, index);
        if (!p) return;
        pid_t pid = p->pid;
        p->Kill(SIGKILL);
        p.reset();
        if (role == FaultRole::kTidefs) Unmount(pid);
    }
    void Signal(FaultRole role, int sig, int index = 0) {
        std::unique_ptr<Process>& p = Slot(role, index);
        if (p) p->Signal(sig);
    }
    // An orderly stop: SIGHUP, then waits up to `limit_ms` for the end (killed after that);
    // the exit status, -1 when it had to be killed.
    int Stop(FaultRole role, int index = 0, int limit_ms = 30000) {
        std::unique_ptr<Process>& p = Slot(role, index);
        if (!p) return -1;
        p->Signal(SIGHUP);
        int status = p->Wait(limit_ms);
        p.reset();
        return status;
    }
    // Starts the process of `role` again in the place it had, and waits until it is up
    // (node: holds its lock; tidefs: mounted; tidefssvr: only started, joining is its job).
    bool Restart(FaultRole role, int index = 0) {
        Slot(role, index).reset();
        return StartRole(role, index);
    }
    bool Running(FaultRole role, int index = 0) {
        std::unique_ptr<Process>& p = Slot(role, index);
        if (!p || p->pid <= 0) return false;
        int status = 0;
        if (waitpid(p->pid, &status, WNOHANG) == p->pid) {
            p->pid = -1;
            return false;
        }
        return true;
    }

    // Drops every TCP packet to and from the SERVER nodes' ports (nftables, in the rig's own
    // network namespace only).
    bool CutNetwork() {
        if (!opts_.own_netns) return Fail("a network cut needs the rig's own network namespace");
        std::string ports;
        for (int port : ports_) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
        std::string rules = "table inet tfs_fault_cut {\n"
                            "  chain in { type filter hook input priority 0; policy accept;\n"
                            "    tcp dport { " + ports + " } drop\n"
                            "    tcp sport { " + ports + " } drop\n  }\n"
                            "  chain out { type filter hook output priority 0; policy accept;\n"
                            "    tcp dport { " + ports + " } drop\n"
                            "    tcp sport { " + ports + " } drop\n  }\n}\n";
        std::string file = dir_.Write("cut.nft", rules);
        int rc = RunProgram({NftProgram(), "-f", file}, Path("nft.log"));
        if (rc != 0) return Fail("nft -f " + file + " failed (" + std::to_string(rc) + "): " +
                                 ReadFile(Path("nft.log")));
        cut_ = true;
        return true;
    }
    bool HealNetwork() {
        if (!cut_) return true;
        int rc = RunProgram({NftProgram(), "delete", "table", "inet", "tfs_fault_cut"},
                            Path("nft.log"));
        cut_ = rc != 0;
        if (rc != 0) return Fail("nft delete table failed: " + ReadFile(Path("nft.log")));
        return true;
    }

    // The first tidefssvr's output file system: every free block taken, or given back.
    bool FillOutput() {
        if (!tmpfs_) return Fail("no output tmpfs");
        if (!tmpfs_->Fill()) return Fail(tmpfs_->error());
        return true;
    }
    bool FreeOutput() { return tmpfs_ && tmpfs_->Free(); }

    // Whole lines in the output files now (sizes over the line size).
    uint64_t Delivered(int index = -1) const {
        uint64_t bytes = 0;
        for (int i = 0; i < static_cast<int>(outputs_.size()); ++i) {
            if (index >= 0 && i != index) continue;
            long long size = FileSize(outputs_[i]);
            if (size > 0) bytes += static_cast<uint64_t>(size);
        }
        return bytes / kFaultLineSize;
    }
    // The SERVER node whose tidefssvr has received the most lines.
    int BusiestServer() const {
        int best = 0;
        for (int i = 1; i < opts_.servers; ++i) {
            if (Delivered(i) > Delivered(best)) best = i;
        }
        return best;
    }
    const std::vector<std::string>& outputs() const { return outputs_; }

    // Ends the stream: waits for the writer (bounded: its remaining lines at its rate and a
    // minute more), then until every taken line has arrived or the output stopped growing for
    // the options' stall_ms, and counts. When lines are missing then, it looks again up to
    // 30 s later: what came meanwhile is `late` (the stream had stalled), the rest is lost.
    FaultResult Finish() {
        const int stall_ms = opts_.stall_ms;
        FaultResult result;
        uint64_t left = opts_.lines - std::min(opts_.lines, writer_->Taken());
        int limit = static_cast<int>(static_cast<double>(left) / opts_.rate * 1000) + 60000;
        result.writer = writer_->Finish(limit);
        if (result.writer == WriterEnd::kUnkillable) {
            AbortFuse();  // frees the writer, so that it can be reaped
            writer_->Reap();
        }
        uint64_t taken = writer_->Taken();
        uint64_t last = Delivered();
        auto moved = std::chrono::steady_clock::now();
        WaitFor(
            [&] {
                uint64_t now = Delivered();
                if (now != last) {
                    last = now;
                    moved = std::chrono::steady_clock::now();
                }
                return now >= taken || std::chrono::steady_clock::now() - moved >
                                           std::chrono::milliseconds(stall_ms);
            },
            std::chrono::minutes(5), std::chrono::milliseconds(50));
        // Late copies (a resend after the last original) arrive right behind; give them a
        // moment so that they are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        result.count = FaultTally(outputs_, taken, opts_.lines);
        if (result.count.lost > 0 && opts_.second_look) {
            // A second look tells a stalled stream (the lines come later) from lost lines.
            WaitFor([&] { return Delivered() >= taken; }, std::chrono::seconds(30),
                    std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            FaultCount again = FaultTally(outputs_, taken, opts_.lines);
            result.late = result.count.lost - std::min(result.count.lost, again.lost);
            result.count = again;
        }
        result.write_errors = writer_->Errors();
        result.last_errno = writer_->LastErrno();
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return result;
    }

    // The last `bytes` of every log of the rig, for a failure message.
    std::string LogTails(size_t bytes = 1500) const {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
            if (e.path().extension() != ".log" || e.path().filename() == "fault.log") continue;
            // tidefssvr's idle line (once a second at message level) says nothing here.
            std::string text;
            std::istringstream lines(ReadFile(e.path().string()));
            for (std::string line; std::getline(lines, line);) {
                if (line.find("Timeouted 1000ms") == std::string::npos) text += line + "\n";
            }
            if (text.empty()) continue;
            if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
            out += "--- " + e.path().filename().string() + "\n" + text + "\n";
        }
        return out;
    }

    void TearDown() {
        if (torn_down_) return;
        torn_down_ = true;
        if (writer_ && writer_->Alive()) {
            kill(writer_->pid(), SIGKILL);
            if (!WaitFor([&] { return !writer_->Alive(); }, std::chrono::seconds(5))) AbortFuse();
            writer_->Reap();
        }
        if (tidefs_) {
            pid_t pid = tidefs_->pid;
            tidefs_->Signal(SIGTERM);
            if (tidefs_->Wait(15000) < 0) AbortFuse();
            tidefs_.reset();
            Unmount(pid);
        } else if (!mnt_.empty() && IsMounted(mnt_)) {
            Unmount(-1);
        }
        for (auto& svr : svrs_) {
            if (!svr) continue;
            svr->Signal(SIGHUP);
            svr->Wait(15000);
            svr.reset();
        }
        slave_.reset();
        server_nodes_.clear();
        HealNetwork();
        tmpfs_.reset();
        if (!mnt_.empty() && IsMounted(mnt_)) dir_.Keep();  // never remove files below a mount
        if (getenv("TFS_KEEP")) {
            dir_.Keep();
            fprintf(stderr, "fault rig kept in %s\n", dir_.path().c_str());
        }
    }

private:
    bool Fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    static std::string Program(const std::string& name) {
        const char* dir = getenv("TFS_FAULT_BIN");
        return std::string(dir && *dir ? dir : TFS_PROGRAM_DIR) + "/" + name;
    }
    static std::string NftProgram() {
        for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
            if (access(p, X_OK) == 0) return p;
        }
        return "/usr/sbin/nft";
    }

    std::unique_ptr<Process>& Slot(FaultRole role, int index) {
        switch (role) {
        case FaultRole::kTidefs: return tidefs_;
        case FaultRole::kSlave: return slave_;
        case FaultRole::kServer: return server_nodes_.at(index);
        case FaultRole::kSvr: break;
        }
        return svrs_.at(index);
    }

    bool StartRole(FaultRole role, int index = 0) {
        switch (role) {
        case FaultRole::kTidefs: return StartTidefs();
        case FaultRole::kSlave: return StartNode(slave_, "slave", slave_conf_);
        case FaultRole::kServer:
            return StartNode(server_nodes_.at(index), "server" + std::to_string(index),
                             server_confs_.at(index));
        case FaultRole::kSvr: {
            std::string name = "svr" + std::to_string(index);
            svrs_.at(index) = std::make_unique<Process>(StartLoggedProgram(
                {Program("tidefssvr"), "-conf", svr_confs_.at(index), "-d", "msg"},
                Path(name + ".log")));
            return svrs_.at(index)->pid > 0 || Fail("tidefssvr could not be started");
        }
        }
        return false;
    }

    bool StartNode(std::unique_ptr<Process>& slot, const std::string& name,
                   const std::string& conf) {
        slot = std::make_unique<Process>(StartLoggedProgram(
            {Program("corvex"), "-conf", conf, "-d", "wan"}, Path(name + ".log")));
        std::string lock = Path(name + ".sock.lock");
        std::string why;
        bool up = WaitFor([&] { return cvx_probe_lock(lock, why) == CVX_LOCK_HELD; },
                          std::chrono::seconds(20), std::chrono::milliseconds(10));
        if (!up) return Fail("corvex node " + name + " did not start: " +
                             ReadFile(Path(name + ".log")));
        return true;
    }

    // The first start waits until tidefssvr has joined its node, so that the stream starts
    // with a receiver in place (later starts are left to join by themselves).
    bool WaitJoined(int index) {
        std::string log = Path("svr" + std::to_string(index) + ".log");
        bool joined = WaitFor([&] {
            std::string text = ReadFile(log);
            return text.find("Joined the local corvex") != std::string::npos ||
                   text.find("Timeouted 1000ms") != std::string::npos;
        });
        return joined || Fail("tidefssvr " + std::to_string(index) + " did not join: " +
                              ReadFile(log));
    }

    bool StartTidefs() {
        const std::string log = Path("tidefs.log");
        const std::vector<std::string> args = {Program("tidefs"), mnt_, "-f", "-o",
                                               "conf=" + tidefs_conf_};
        pid_t pid = fork();
        if (pid == 0) {
            // Should the test die without its destructors, tidefs stops itself in order
            // (TERM: unmount) instead of leaving a mount behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            unsetenv("TFSCONFFILE");
            unsetenv("TFSJSONCONF");
            unsetenv("TFSDBGFILE");
            setenv("TFSDBGMODE", "ERR", 1);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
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
        if (pid < 0) return Fail("fork failed");
        tidefs_ = std::make_unique<Process>(pid);
        bool mounted = WaitFor([&] { return IsMounted(mnt_) || !Running(FaultRole::kTidefs); },
                               std::chrono::seconds(30), std::chrono::milliseconds(5)) &&
                       IsMounted(mnt_);
        if (!mounted) return Fail("tidefs did not mount " + mnt_ + ": " + ReadFile(log));
        return true;
    }

    // Takes the mount away (lazily when a descriptor still holds it) and removes what the
    // tidefs process `pid` may have left behind when it was killed.
    void Unmount(pid_t pid) {
        if (IsMounted(mnt_)) {
            RunProgram({"/bin/fusermount", "-u", mnt_}, Path("fusermount.log"), 15000);
            if (IsMounted(mnt_)) {
                RunProgram({"/bin/fusermount", "-uz", mnt_}, Path("fusermount.log"), 15000);
            }
        }
        if (pid <= 0) return;
        const std::string id = std::to_string(pid);
        std::error_code ec;
        std::filesystem::remove_all("/tmp/tidefs_np_" + id, ec);
        std::filesystem::remove("/tmp/tidefs_" + id + ".qry", ec);
        std::filesystem::remove("/tmp/tidefs_" + id + ".qry-lock", ec);
        std::filesystem::remove("/dev/shm/TFSPLGIN_COND_" + id, ec);
        std::filesystem::remove("/dev/shm/TFSPLGIN_MUTEX_" + id, ec);
    }

    // Aborts the FUSE connection of the mount (its requests fail at once), found by the
    // device number in mountinfo: stat on a mount nobody answers would hang.
    void AbortFuse() {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string id, parent, devno, root, point;
            fields >> id >> parent >> devno >> root >> point;
            if (UnescapeMountField(point) != mnt_) continue;
            std::string minor = devno.substr(devno.find(':') + 1);
            WriteFile("/sys/fs/fuse/connections/" + minor + "/abort", "1");
        }
    }

    // A network namespace of the rig's own for this process and everything it starts, with
    // its loopback up; the nodes' unix sockets are paths, which every namespace sees.
    bool EnterOwnNetns() {
        if (unshare(CLONE_NEWNET) != 0) {
            return Fail(std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno));
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP;
        up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        if (s >= 0) close(s);
        if (!up) return Fail(std::string("loopback of the new namespace: ") + strerror(errno));
        if (access(NftProgram().c_str(), X_OK) != 0) {
            return Fail("nft is missing (install the nftables package; scripts/test does)");
        }
        return true;
    }

    FaultRigOptions opts_;
    TempDir dir_;
    std::string error_;
    std::unique_ptr<ScopedTmpfs> tmpfs_;
    std::vector<int> ports_;
    std::vector<std::string> server_confs_;
    std::vector<std::string> svr_confs_;
    std::vector<std::string> outputs_;
    std::string slave_section_;
    std::string slave_conf_;
    std::string tidefs_conf_;
    std::string mnt_;
    std::unique_ptr<Process> tidefs_;
    std::unique_ptr<Process> slave_;
    std::vector<std::unique_ptr<Process>> server_nodes_;
    std::vector<std::unique_ptr<Process>> svrs_;
    std::unique_ptr<FaultWriter> writer_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool cut_ = false;
    bool torn_down_ = false;
};

}  // namespace tfs_test
