// tidefs, a writer held by a full pipeline: with the local corvex SLAVE node stopped
// (SIGSTOP) the transfer takes nothing, the store's transaction queue fills up and writes into
// a transferring file wait. A signal to the writer ends such a write: SIGKILL ends the writer
// at once, and a caught SIGINT makes the write fail with EINTR having taken none of its bytes,
// so that the writer's retry of the same bytes, once the node goes on, puts each line into the
// output once. After the node goes on, the lines of the writes that succeeded arrive, whole
// and in order, and nothing of a write that failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tfs_mount.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tidefs_lines.h"

namespace {

using tfs_test::ReadFile;
using tfs_test::WaitFor;

// Two transferring files with local copies, one transaction thread and no batching: every
// write that ends a line sets one record, so a node that takes nothing holds writers soon.
const char kConf[] = R"INI([TIDEFS]
QRYTYPE = MEMORY
DTORTHREADCNT = 1
TRANSLINECNT = 0
TRANSTIMEUP = 0

[TIDEFS_RULE]
TARGET = killed.log
TRUNS = YES
OUTPUTFILE = @OUT@/killed.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = retried.log
TRUNS = YES
OUTPUTFILE = @OUT@/retried.log
DEFAULTALL = ALLOW
)INI";

// More lines than any queue on the way holds: a writer that gets through all of them was
// never held.
constexpr int kStreamLines = 200000;

// What a writer child reports after each write(2): how many bytes of its stream are written,
// and the errno of a write that failed (0 for one that took everything).
struct Report {
    int64_t done;
    int32_t error;
};

volatile sig_atomic_t g_signalled = 0;
void note_signal(int) { g_signalled = 1; }

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The writer child: writes `stream` into `path`, `piece` bytes per write(2) (0: one line per
// write), with one Report per write to report_fd. SIGINT is caught without SA_RESTART, so a
// waiting write sees it. A write that fails with EINTR is tried again with the same bytes
// after one byte has come on go_fd, and then the writer stops at the first line end 500 bytes
// on and exits 0. A short write goes on with the bytes not taken; any other failure exits 3.
[[noreturn]] void RunWriter(const std::string& path, const std::string& stream, size_t piece,
                            int report_fd, int go_fd) {
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) _exit(2);
    size_t done = 0;
    size_t stop_at = stream.size();
    while (done < stop_at) {
        size_t n = piece;
        if (piece == 0) n = stream.find('\n', done) + 1 - done;
        if (n > stop_at - done) n = stop_at - done;
        ssize_t rc = write(fd, stream.data() + done, n);
        const int error = rc < 0 ? errno : 0;
        if (rc > 0) done += static_cast<size_t>(rc);
        Report report{static_cast<int64_t>(done), error};
        if (!write_all(report_fd, &report, sizeof(report))) _exit(4);
        if (rc >= 0) continue;
        if (error != EINTR) _exit(3);
        char go = 0;
        if (read(go_fd, &go, 1) != 1) _exit(5);
        const size_t end = stream.find('\n', done + 500);
        if (end != std::string::npos) stop_at = end + 1;
    }
    close(fd);
    _exit(0);
}

// One writer child and the pipes to it; killed and reaped when it goes.
class Writer {
public:
    Writer(const std::string& path, std::string stream, size_t piece) : stream_(std::move(stream)) {
        int report[2];
        int go[2];
        if (pipe(report) != 0 || pipe(go) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            close(go[1]);
            RunWriter(path, stream_, piece, report[1], go[0]);
        }
        close(report[1]);
        close(go[0]);
        report_fd_ = report[0];
        go_fd_ = go[1];
        fcntl(report_fd_, F_SETFL, O_NONBLOCK);
        process_.pid = pid;
    }
    ~Writer() {
        process_.Kill();
        if (report_fd_ >= 0) close(report_fd_);
        if (go_fd_ >= 0) close(go_fd_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    pid_t pid() const { return process_.pid; }
    void Signal(int sig) { process_.Signal(sig); }
    // The exit status (128 + the signal that ended it), or -1 when the child has not ended
    // within timeout_ms; it is left as it is then (a writer held in the kernel cannot be
    // reaped before its write ends).
    int WaitExit(int timeout_ms) {
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(process_.pid, &status, WNOHANG) == process_.pid; },
                                   std::chrono::milliseconds(timeout_ms),
                                   std::chrono::milliseconds(10));
        if (!ended) return -1;
        process_.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& stream() const { return stream_; }
    // The reports so far.
    const std::vector<Report>& reports() const { return reports_; }
    // Bytes written by writes that succeeded.
    size_t done() const { return reports_.empty() ? 0 : static_cast<size_t>(reports_.back().done); }

    // Takes what the child reported since the last call; true when something came.
    bool Poll() {
        bool got = false;
        Report r{};
        while (read(report_fd_, &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) {
            reports_.push_back(r);
            got = true;
        }
        return got;
    }
    // True once the child sits in write(2) and has reported nothing for half a second.
    bool WaitBlocked() {
        auto last = std::chrono::steady_clock::now();
        return WaitFor(
            [&] {
                if (Poll()) last = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(500)) {
                    return false;
                }
                // The first field of /proc/<pid>/syscall is the call it waits in: 1 is write.
                const std::string call = ReadFile("/proc/" + std::to_string(pid()) + "/syscall");
                return call.rfind("1 ", 0) == 0;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
    }
    // Waits (up to timeout_ms) for the next report.
    bool WaitReport(size_t count, int timeout_ms) {
        return WaitFor(
            [&] {
                Poll();
                return reports_.size() >= count;
            },
            std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(10));
    }
    void Go() {
        char go = 1;
        write_all(go_fd_, &go, 1);
    }

private:
    std::string stream_;
    tfs_test::Process process_;
    int report_fd_ = -1;
    int go_fd_ = -1;
    std::vector<Report> reports_;
};

// The corvex node stopped with SIGSTOP for as long as the guard lives.
struct StoppedNode {
    explicit StoppedNode(pid_t node) : pid(node) { kill(pid, SIGSTOP); }
    ~StoppedNode() { Resume(); }
    void Resume() {
        if (pid > 0) kill(pid, SIGCONT);
        pid = -1;
    }
    pid_t pid;
};

// The whole pipeline: tidefs with the network and a real tidefssvr that writes what it
// receives below received/ (per path), so that what the SLAVE node holds back can flow on.
class TidefsInterruptTest : public tfs_test::TidefsTest {
protected:
    // Mounts with `options`, starts tidefssvr, makes the two files and finds the SLAVE node.
    void StartAll(tfs_test::TidefsOptions options = {}) {
        ASSERT_NO_FATAL_FAILURE(StartTidefs(kConf, options, true));
        std::filesystem::create_directories(Out("received"));
        const std::string conf =
            out_.Write("svr.ini", ReadFile(net_->ServerConf()) + "\n[TIDEFSSVR]\nFILE_BASEDIR = " +
                                      Out("received") + "\n");
        svr_log_ = out_.File("tidefssvr.log");
        svr_ = std::make_unique<tfs_test::Process>(tfs_test::StartLoggedProgram(
            {std::string(TFS_PROGRAM_DIR) + "/tidefssvr", "-conf", conf, "-d", "msg"}, svr_log_));
        ASSERT_TRUE(WaitFor([&] {
            return ReadFile(svr_log_).find("Timeouted 1000ms") != std::string::npos;
        })) << ReadFile(svr_log_);
        for (const char* name : {"killed.log", "retried.log"}) {
            // Made here, so that the writers need no O_CREAT.
            int fd = open(Mnt(name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
            close(fd);
        }
        const std::vector<pid_t> slaves =
            tfs_test::FindProcesses(tfs_test::CorvexProgram(), net_->SlaveConf());
        ASSERT_EQ(slaves.size(), 1u) << "the SLAVE node of the test network";
        slave_ = slaves[0];
    }

    // What the files named in `wanted` should hold in the end: the local copies (each line is
    // written there once the transfer has taken its record) and tidefssvr's files of those
    // paths.
    void ExpectDelivered(const std::vector<std::pair<std::string, std::string>>& wanted) {
        for (const auto& [name, want] : wanted) {
            EXPECT_SAME_BYTES(want, tfs_test::WaitForSize(Out(name), want.size(), 60000))
                << "local copy of " << name;
            EXPECT_SAME_BYTES(want, tfs_test::WaitForSize(Out("received/" + name), want.size(), 60000))
                << "received " << name;
        }
    }

    void TearDown() override {
        if (HasFailure() && !svr_log_.empty()) {
            std::cerr << "tidefssvr log:\n" << ReadFile(svr_log_) << std::endl;
        }
        // The client first (its last lines still reach the server), then the server with
        // SIGHUP, then the nodes.
        mount_.reset();
        if (svr_) {
            svr_->Signal(SIGHUP);
            svr_->Wait();
            svr_.reset();
        }
        tfs_test::TidefsTest::TearDown();
    }

    pid_t slave_ = -1;
    std::string svr_log_;
    std::unique_ptr<tfs_test::Process> svr_;
};

TEST_F(TidefsInterruptTest, SignalEndsAWriteHeldByAFullTransferAndTakesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    // The writers go before the node guard, which lets the node go on first: a writer that
    // a fault left held could not be reaped before.
    std::unique_ptr<Writer> killed_writer;
    std::unique_ptr<Writer> retried_writer;
    StoppedNode node(slave_);
    // One line per write, ended by SIGKILL; and 7-byte pieces, so that the write held is one
    // that ends a line begun by the write before (its first bytes must stay), ended by SIGINT.
    killed_writer = std::make_unique<Writer>(Mnt("killed.log"), tidefs_test_lines(1, kStreamLines), 0);
    retried_writer = std::make_unique<Writer>(Mnt("retried.log"), tidefs_test_lines(2, kStreamLines), 7);
    Writer& killed = *killed_writer;
    Writer& retried = *retried_writer;
    ASSERT_GT(killed.pid(), 0);
    ASSERT_GT(retried.pid(), 0);
    ASSERT_TRUE(killed.WaitBlocked()) << "the stopped node never held the writer; it wrote "
                                      << killed.done() << " bytes";
    ASSERT_TRUE(retried.WaitBlocked()) << "the stopped node never held the writer; it wrote "
                                       << retried.done() << " bytes";
    ASSERT_LT(killed.done(), killed.stream().size());
    ASSERT_LT(retried.done(), retried.stream().size());

    // Both ends come while the node is still stopped: nothing but the signal moves them.
    killed.Signal(SIGKILL);
    ASSERT_EQ(killed.WaitExit(10000), 128 + SIGKILL) << "the killed writer did not end";
    killed.Poll();
    const size_t killed_done = killed.done();

    const size_t before = retried.reports().size();
    retried.Signal(SIGINT);
    ASSERT_TRUE(retried.WaitReport(before + 1, 10000)) << "the interrupted write did not end";
    const Report interrupted = retried.reports()[before];
    EXPECT_EQ(interrupted.error, EINTR) << strerror(interrupted.error);

    node.Resume();
    retried.Go();
    EXPECT_EQ(retried.WaitExit(60000), 0) << "the writer's retry did not get through";
    retried.Poll();
    const size_t retried_done = retried.done();
    ASSERT_GT(retried_done, static_cast<size_t>(interrupted.done));
    for (size_t i = 0; i < retried.reports().size(); ++i) {
        if (i != before) {
            EXPECT_EQ(retried.reports()[i].error, 0) << "at " << retried.reports()[i].done;
        }
    }

    // Every line of a write that succeeded, each once, in order, and nothing of the
    // interrupted writes.
    ExpectDelivered({{"killed.log", killed.stream().substr(0, killed_done)},
                     {"retried.log", retried.stream().substr(0, retried_done)}});
}

// One write(2) far larger than max_write reaches tidefs as many requests, each taken or not
// as a whole: the signal ends it with the bytes of the requests taken before (a short write),
// and the writer's next write(2), from there on, makes the output the whole stream once.
TEST_F(TidefsInterruptTest, ALongWriteEndsShortWithTheBytesTakenBeforeTheSignal) {
    // 4 KiB requests: the queues on the way fill up after a few thousand of them.
    tfs_test::TidefsOptions options;
    options.args = {"-o", "max_write=4096"};
    ASSERT_NO_FATAL_FAILURE(StartAll(options));

    // Far more than the queues on the way hold (a few MiB).
    std::string stream = tidefs_test_lines(3, 10);
    while (stream.size() < (32u << 20)) stream += stream;
    std::unique_ptr<Writer> writer_guard;
    StoppedNode node(slave_);
    writer_guard = std::make_unique<Writer>(Mnt("retried.log"), stream, stream.size());
    Writer& writer = *writer_guard;
    ASSERT_GT(writer.pid(), 0);
    ASSERT_TRUE(writer.WaitBlocked()) << "the stopped node never held the writer";
    ASSERT_TRUE(writer.reports().empty()) << "the whole stream went in one write(2)";

    writer.Signal(SIGINT);
    ASSERT_TRUE(writer.WaitReport(1, 10000)) << "the interrupted write did not end";
    const Report first = writer.reports()[0];
    EXPECT_EQ(first.error, 0) << strerror(first.error);
    EXPECT_GT(first.done, 0) << "requests were taken before the signal";
    EXPECT_LT(static_cast<size_t>(first.done), stream.size());

    // The writer goes on with the rest, which waits for the node.
    node.Resume();
    EXPECT_EQ(writer.WaitExit(120000), 0) << "the rest of the stream did not get through";
    writer.Poll();
    EXPECT_EQ(writer.done(), stream.size());
    ExpectDelivered({{"retried.log", stream}});
}

}  // namespace
