// tidefs end to end, sending side: what tidefs sets into its store reaches a receiver joined
// to a SERVER node (through the local SLAVE node) as key path NUL pid NUL and line records
// stamped with time, writer pid and host name; and lines wait for TRANSLINECNT, the time-up
// worker (TRANSTIMEUP) or the close, in the foreground and in the background.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ext/corvex/cvx_cntrl.h"
#include "ext/quarry/qry_trans_record.h"
#include "lib/tfs_transfer.h"
#include "tests/support/tfs_mount.h"
#include "tests/support/tidefs_lines.h"

namespace {

using tfs_test::WaitForSize;

struct LineRec {
    std::string data;  // with the added NUL
    int pid = 0;
    std::string host;
    int64_t sec = 0;
    int64_t nsec = 0;
};

struct Batch {
    uint64_t command = 0;
    std::string path;
    std::string pid;
    bool compact = false;  // the value came in the compact layout
    std::vector<LineRec> lines;
};

// Takes records from `cntrl` until `want_lines` lines have come or nothing came for
// `quiet_ms`; every record is checked and taken apart on the way.
std::vector<Batch> ReceiveLines(CvxCntrl& cntrl, size_t want_lines, int quiet_ms = 15000) {
    std::vector<Batch> out;
    size_t lines = 0;
    auto last = std::chrono::steady_clock::now();
    while (lines < want_lines) {
        void* packet = nullptr;
        void* body = nullptr;
        size_t length = 0;
        if (!cntrl.Receive(&packet, &body, &length, 200, true)) {
            ADD_FAILURE() << "receive failed";
            break;
        }
        if (!packet) {
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quiet_ms)) break;
            continue;
        }
        last = std::chrono::steady_clock::now();
        free(packet);
        if (!body) continue;
        Batch b;
        tfs_trans_fields f{};
        bool ok = GetTfsTransFields(body, length, f);
        EXPECT_TRUE(ok) << "record of " << length << " bytes";
        if (ok && !f.total_wraps && f.total == length && f.key_offset + f.key_length <= length &&
            f.value_offset + f.value_length <= length) {
            b.command = f.command;
            const char* base = static_cast<const char*>(body);
            const char* path = nullptr;
            const char* pid = nullptr;
            EXPECT_TRUE(ParseTfsKey(base + f.key_offset, f.key_length, path, pid));
            if (path && pid) {
                b.path = path;
                b.pid = pid;
                EXPECT_EQ(f.key_length, b.path.size() + b.pid.size() + 2) << "key length";
            }
            const auto* value = reinterpret_cast<const tfs_value*>(base + f.value_offset);
            TfsValueLines lines;
            const bool opened = lines.Open(value, f.value_length);
            EXPECT_TRUE(opened);
            b.compact = opened && tfs_value_is_compact(value);
            for (size_t i = 0; opened && i < lines.Count(); ++i) {
                tfs_line_view line;
                lines.Next(line);
                LineRec r;
                r.data.assign(line.data, line.length);
                r.pid = line.pid;
                r.host.assign(line.hostname, strnlen(line.hostname, line.hostname_size));
                r.sec = line.tv_sec;
                r.nsec = line.tv_nsec;
                b.lines.push_back(r);
            }
        } else {
            ADD_FAILURE() << "record fields do not fit its " << length << " bytes";
        }
        free(body);
        lines += b.lines.size();
        out.push_back(std::move(b));
    }
    return out;
}

std::string HostName() {
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    return host;
}

const char kTransferConf[] = R"INI([TIDEFS]
QRYTYPE = MEMORY
DTORTHREADCNT = 2
TRANSLINECNT = 0
TRANSTIMEUP = 0

[TIDEFS_RULE]
TARGET = logs/app.log
TRUNS = YES
DEFAULTALL = ALLOW

[TIDEFS_RULE_DIR]
TARGET = spool
TRUNS = YES
DEFAULTALL = ALLOW
)INI";

class TidefsTransferTest : public tfs_test::TidefsTest {
protected:
    void StartWithReceiver(const std::string& conf, tfs_test::TidefsOptions opts = {}) {
        ASSERT_NO_FATAL_FAILURE(StartTidefs(conf, opts, true));
        ASSERT_TRUE(cntrl_.Initialize(net_->ServerConf().c_str(), CVX_NODE_SERVER, false, nullptr,
                                      nullptr, nullptr, -1, nullptr))
            << net_->Log("server");
    }
    CvxCntrl cntrl_;
};

// In the background the key carries the pid of the detached process that serves the mount.
// With TRANSCOMPACT the values come in the compact layout and carry the same fields.
struct RecordCase {
    bool foreground;
    bool compact;
};

class TidefsRecordTest : public TidefsTransferTest,
                         public ::testing::WithParamInterface<RecordCase> {};

TEST_P(TidefsRecordTest, LinesArriveWithKeyTimeWriterPidAndHostName) {
    tfs_test::TidefsOptions opts;
    opts.foreground = GetParam().foreground;
    std::string conf = kTransferConf;
    if (GetParam().compact) conf.insert(conf.find("TRANSLINECNT"), "TRANSCOMPACT = YES\n");
    ASSERT_NO_FATAL_FAILURE(StartWithReceiver(conf, opts));
    const int kLines = 50;
    struct Case {
        std::string target;
        std::vector<std::string> extra;
    };
    const Case cases[] = {{"logs/app.log", {}}, {"spool/new.log", {"--create"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        time_t before = time(nullptr);
        std::vector<std::string> args = {tfs_test::HelperProgram("tidefs_writer"), Mnt(c.target),
                                         "3", std::to_string(kLines), "7"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        tfs_test::Process writer(tfs_test::StartProgram(args));
        pid_t writer_pid = writer.pid;
        ASSERT_EQ(writer.Wait(30000), 0);
        std::vector<Batch> got = ReceiveLines(cntrl_, kLines);
        time_t after = time(nullptr);

        std::string data;
        for (const Batch& b : got) {
            EXPECT_EQ(b.command, QRY_TRANS_CMD_SET);
            EXPECT_EQ(b.path, c.target);
            EXPECT_EQ(b.pid, std::to_string(mount_->pid()));
            EXPECT_EQ(b.compact, GetParam().compact);
            for (const LineRec& r : b.lines) {
                ASSERT_FALSE(r.data.empty());
                EXPECT_EQ(r.data.back(), '\0') << "text line without its added NUL";
                data += r.data.substr(0, r.data.size() - 1);
                EXPECT_EQ(r.pid, writer_pid);
                EXPECT_EQ(r.host, HostName());
                // The coarse clock may lag the test's clock by a tick.
                EXPECT_GE(r.sec, before - 1);
                EXPECT_LE(r.sec, after + 1);
                EXPECT_LT(r.nsec, 1000000000);
            }
        }
        EXPECT_EQ(data, tidefs_test_lines(3, kLines));
    }
}

INSTANTIATE_TEST_SUITE_P(ForegroundAndBackground, TidefsRecordTest,
                         ::testing::Values(RecordCase{true, false}, RecordCase{false, false},
                                           RecordCase{true, true}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                             return std::string(info.param.foreground ? "Foreground" : "Background") +
                                    (info.param.compact ? "Compact" : "");
                         });

// TRANSLINECNT 3 (the time-up worker set far off): lines wait until a fourth is queued, then
// leave together in one record; the rest waits for the close.
const char kCountConf[] = R"INI([TIDEFS]
TRANSLINECNT = 3
TRANSTIMEUP = 3600

[TIDEFS_RULE]
TARGET = count.log
TRUNS = YES
OUTPUTFILE = @OUT@/count.log
DEFAULTALL = ALLOW
)INI";

// TRANSTIMEUP 1 with a line count that is never reached: only the worker can send.
const char kTimeupConf[] = R"INI([TIDEFS]
TRANSLINECNT = 1000
TRANSTIMEUP = 1

[TIDEFS_RULE]
TARGET = timeup.log
TRUNS = YES
OUTPUTFILE = @OUT@/timeup.log
DEFAULTALL = ALLOW
)INI";

class TidefsHoldTest : public TidefsTransferTest, public ::testing::WithParamInterface<bool> {
protected:
    tfs_test::TidefsOptions Options() const {
        tfs_test::TidefsOptions o;
        o.foreground = GetParam();
        return o;
    }
};

TEST_P(TidefsHoldTest, LinesWaitForTheLineCountThenTheClose) {
    ASSERT_NO_FATAL_FAILURE(StartWithReceiver(kCountConf, Options()));
    int fd = open(Mnt("count.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        std::string line = tidefs_test_line(0, i);
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        sent += line;
        // A write sends inline or not at all: nothing may be out yet.
        EXPECT_EQ(tfs_test::FileSize(Out("count.log")), 0) << "after line " << i;
    }
    std::string fourth = tidefs_test_line(0, 3);
    ASSERT_EQ(write(fd, fourth.data(), fourth.size()), static_cast<ssize_t>(fourth.size()));
    sent += fourth;
    EXPECT_EQ(tfs_test::ReadFile(Out("count.log")), sent);
    std::vector<Batch> got = ReceiveLines(cntrl_, 4);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lines.size(), 4u);

    std::string rest = tidefs_test_line(0, 4) + tidefs_test_line(0, 5);
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(tfs_test::ReadFile(Out("count.log")), sent);
    ASSERT_EQ(close(fd), 0);
    sent += rest;
    EXPECT_EQ(WaitForSize(Out("count.log"), sent.size()), sent);
    got = ReceiveLines(cntrl_, 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lines.size(), 2u);
}

TEST_P(TidefsHoldTest, TheTimeupWorkerSendsALineOfAnOpenFile) {
    ASSERT_NO_FATAL_FAILURE(StartWithReceiver(kTimeupConf, Options()));
    int fd = open(Mnt("timeup.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string line = "waiting for the worker\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The file stays open and nothing else is written: only the worker can send it.
    EXPECT_EQ(WaitForSize(Out("timeup.log"), line.size()), line);
    const time_t seen = time(nullptr);
    std::vector<Batch> got = ReceiveLines(cntrl_, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].lines.size(), 1u);
    EXPECT_EQ(got[0].lines[0].data, line + std::string(1, '\0'));
    // The line was held until it was older than TRANSTIMEUP: the worker sends a line only
    // once the clock is past its stamp plus one second (a lower bound, so no race).
    EXPECT_GT(seen, got[0].lines[0].sec + 1) << "the line left before its time was up";
    close(fd);

    // The threads go by names that top -H and ps -L show (tidefs(1)).
    std::set<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(mount_->pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string name = tfs_test::ReadFile((task.path() / "comm").string());
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    for (const char* want : {"tfs-send", "tfs-timeup", "tfs-stop", "tfs-fdwatch", "qry-trans",
                             "qryrelay-keep"}) {
        EXPECT_EQ(names.count(want), 1u) << want;
    }
}

INSTANTIATE_TEST_SUITE_P(ForegroundAndBackground, TidefsHoldTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Foreground") : std::string("Background");
                         });

// Small batches (TRANSLINECNT 7) with the time-up worker sending too, and many writers whose
// pieces split lines: no line is lost, doubled or mixed from two writers. Values of one file
// may pass each other between the worker and a writer, so the lines are compared as sets.
const char kBatchConf[] = R"INI([TIDEFS]
TRANSLINECNT = 7
TRANSTIMEUP = 1

[TIDEFS_RULE]
TARGET = batch.log
TRUNS = YES
OUTPUTFILE = @OUT@/batch.log
DEFAULTALL = ALLOW
)INI";

TEST_F(TidefsTransferTest, SmallBatchesFromManyWritersLoseAndMixNothing) {
    ASSERT_NO_FATAL_FAILURE(StartWithReceiver(kBatchConf));
    const int kWriters = 6;
    const int kLines = 1000;
    tfs_test::Children writers;
    std::multiset<std::string> want;
    size_t bytes = 0;
    for (int w = 0; w < kWriters; ++w) {
        writers.pids.push_back(tfs_test::StartProgram(
            {tfs_test::HelperProgram("tidefs_writer"), Mnt("batch.log"), std::to_string(w),
             std::to_string(kLines), std::to_string(1 + w * 2)}));
        for (int i = 0; i < kLines; ++i) {
            std::string line = tidefs_test_line(w, i);
            want.insert(line);
            bytes += line.size();
        }
    }
    for (int code : writers.WaitAll()) EXPECT_EQ(code, 0);
    auto lines_of = [](const std::string& text) {
        std::multiset<std::string> out;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size() - 1;
            out.insert(text.substr(start, end + 1 - start));
            start = end + 1;
        }
        return out;
    };
    std::string output = WaitForSize(Out("batch.log"), bytes);
    EXPECT_EQ(output.size(), bytes);
    EXPECT_TRUE(lines_of(output) == want) << "the output file lost, doubled or mixed lines";
    std::string data;
    for (const Batch& b : ReceiveLines(cntrl_, static_cast<size_t>(kWriters * kLines))) {
        for (const LineRec& r : b.lines) data += r.data.substr(0, r.data.size() - 1);
    }
    EXPECT_EQ(data.size(), bytes);
    EXPECT_TRUE(lines_of(data) == want) << "the transfer lost, doubled or mixed lines";
}

}  // namespace
