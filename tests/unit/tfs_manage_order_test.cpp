// The transfer manager keeps each writer's lines in order in the output file, while many
// writers of one file send their lines inline at the same time (and the time-up worker sends
// too). Two senders that each take a value out of the same buffer must deliver them in the
// order they took them. A real corvex SLAVE node runs, because the store's transaction
// plug-in needs one to start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tfs_info.h"
#include "client/tfs_manage.h"
#include "tests/support/tfs_manage_fixture.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;
using tfs_test::TransferLimitsGuard;
using tfs_test::WaitFor;

// Line `seq` of writer `w`, 100 bytes with its LF.
std::string NumberedLine(int w, int seq) {
    char head[32];
    snprintf(head, sizeof(head), "w%d %07d ", w, seq);
    std::string line(head);
    line.resize(99, 'x');
    return line + "\n";
}

class TfsManageOrderTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        std::string socket;
        tfs_test::StartManageCorvex(dir_, "order-test", socket, corvex_section_, corvex_);
    }

    TransferLimitsGuard limits_;
    LogCapture log_{TFSDBG_ERR};
    TempDir dir_{"tfs_manage_order_"};
    std::string corvex_section_;
    tfs_test::Process corvex_;
};

// Eight writers (distinct pids) each write 40 numbered lines per write into one file; each
// writer closes its handle at the end, and the end processing sends the rest. The output
// must hold every line once, and every writer's lines in the order written.
TEST_P(TfsManageOrderTest, EachWritersLinesStayInOrder) {
    constexpr int kWriters = 8;
    constexpr int kWrites = 400;
    constexpr int kLinesPerWrite = 40;
    const std::string output = dir_ / "out/order.log";
    const std::string conf = dir_.Write(
        "t.ini", tfs_test::ManageConf(std::string("QRYTYPE = MEMORY\n") + GetParam(), "order.log",
                                      false, output, corvex_section_));
    {
        TfsManage manager;
        const mode_t mask = 022;
        ASSERT_TRUE(manager.Initialize(&mask, nullptr, nullptr));
        ASSERT_TRUE(manager.Initialize(conf.c_str(), false, nullptr)) << log_.Text();
        tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/order.log");
        ASSERT_NE(rule, nullptr);

        std::atomic<int> ready{0};
        std::atomic<bool> all_ok{true};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                const pid_t pid = 7000 + w;
                ++ready;
                while (ready.load() < kWriters) {
                }
                int seq = 0;
                for (int i = 0; i < kWrites; ++i) {
                    std::string bytes;
                    for (int l = 0; l < kLinesPerWrite; ++l) bytes += NumberedLine(w, seq++);
                    if (!manager.Push(bytes.data(), bytes.size(), rule, pid)) all_ok = false;
                }
                if (!manager.Close(rule, pid)) all_ok = false;
            });
        }
        for (auto& t : writers) t.join();
        EXPECT_TRUE(all_ok) << log_.Text();
        EXPECT_TRUE(manager.Clean()) << log_.Text();
    }

    std::istringstream in(ReadFile(output));
    std::map<int, int> next;  // writer -> next sequence number expected
    long lines = 0;
    long behind = 0;
    std::string first_fault;
    for (std::string line; std::getline(in, line);) {
        ++lines;
        int w = -1;
        int seq = -1;
        ASSERT_EQ(sscanf(line.c_str(), "w%d %d ", &w, &seq), 2) << line;
        ASSERT_EQ(line + "\n", NumberedLine(w, seq));
        if (seq != next[w]) {
            ++behind;
            if (first_fault.empty()) {
                first_fault = "writer " + std::to_string(w) + ": line " + std::to_string(seq) +
                              " where " + std::to_string(next[w]) + " was due";
            }
        }
        if (seq >= next[w]) next[w] = seq + 1;
    }
    EXPECT_EQ(lines, static_cast<long>(kWriters) * kWrites * kLinesPerWrite);
    EXPECT_EQ(behind, 0) << "first: " << first_fault;
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kWrites * kLinesPerWrite) << w;
}

// Inline sends only; and inline sends beside the time-up worker (every second it sends each
// buffer that holds lines, racing the writers for the same file's values).
INSTANTIATE_TEST_SUITE_P(Senders, TfsManageOrderTest,
                         ::testing::Values("TRANSLINECNT = 0\nTRANSTIMEUP = 0\n",
                                           "TRANSLINECNT = 0\nTRANSTIMEUP = 1\n"));

}  // namespace
