// The transfer manager's sender threads: writes into a file that only transfers leave their
// due lines to a sender and return, and the sender sets them into the store. Every line must
// reach the store without a close to push it (a sender that gave its turn back while lines
// were queued would leave them lying), and the end processing must send what the senders
// still hold. The store's count of lines taken for the transfer shows it; the order of the
// lines is shown at a real receiver by the integration tests (tidefs_transfer_test,
// tidefssvr_pipeline_test). A real corvex SLAVE node runs (it spools the records; no server
// is needed for that).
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

#include "client/tfs_client_metrics.h"
#include "client/tfs_info.h"
#include "client/tfs_manage.h"
#include "ext/quarry/quarry.h"
#include "tests/support/tfs_manage_fixture.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::LogCapture;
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

// A write whose caller never gives up: PushWrite's path for FUSE writes, without a signal.
bool never_stop(void*) { return false; }
const QRYWaitStop kNeverStop = {never_stop, nullptr, 100};

// Lines the store has taken for the transfer since the process started.
uint64_t Transferred() { return tfs_counters.lines_delivered[TFS_DEST_TRANSFER].Value(); }

class TfsManageSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        std::string socket;
        tfs_test::StartManageCorvex(dir_, "sender-test", socket, corvex_section_, corvex_);
    }

    TransferLimitsGuard limits_;
    LogCapture log_{TFSDBG_ERR};
    TempDir dir_{"tfs_manage_sender_"};
    std::string corvex_section_;
    tfs_test::Process corvex_;
};

// Eight writers (distinct pids) of one file that only transfers, 40 and 1 lines per write in
// turn: every line reaches the store while the writers keep their handles open; then half of
// them write once more and only the end processing (no close) is left to send those lines.
TEST_F(TfsManageSenderTest, EveryLineReachesTheStoreWithoutAClose) {
    constexpr int kWriters = 8;
    constexpr int kWrites = 200;
    const std::string conf = dir_.Write(
        "t.ini", tfs_test::ManageConf("QRYTYPE = MEMORY\nTRANSLINECNT = 0\nTRANSTIMEUP = 0\n",
                                      "sent.log", true, "", corvex_section_));
    const uint64_t before = Transferred();
    long total = 0;
    {
        TfsManage manager;
        const mode_t mask = 022;
        ASSERT_TRUE(manager.Initialize(&mask, nullptr, nullptr));
        ASSERT_TRUE(manager.Initialize(conf.c_str(), false, nullptr)) << log_.Text();
        ASSERT_TRUE(manager.SendersRunning());
        tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/sent.log");
        ASSERT_NE(rule, nullptr);

        std::vector<int> written(kWriters, 0);
        std::atomic<int> ready{0};
        std::atomic<bool> all_taken{true};
        auto write_lines = [&](int w, int count) {
            std::string bytes;
            for (int l = 0; l < count; ++l) bytes += NumberedLine(w, written[w]++);
            if (manager.PushWrite(bytes.data(), bytes.size(), rule, 7100 + w, &kNeverStop) !=
                TfsPushResult::taken) {
                all_taken = false;
            }
        };
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                ++ready;
                while (ready.load() < kWriters) {
                }
                for (int i = 0; i < kWrites; ++i) write_lines(w, i % 2 == 0 ? 40 : 1);
            });
        }
        for (auto& t : writers) t.join();
        ASSERT_TRUE(all_taken) << log_.Text();
        for (int n : written) total += n;
        ASSERT_TRUE(WaitFor([&] { return Transferred() - before == static_cast<uint64_t>(total); }))
            << "lines left unsent without a close: " << total - static_cast<long>(Transferred() - before);

        for (int w = 0; w < kWriters; w += 2) write_lines(w, 40);
        total += kWriters / 2 * 40;
        EXPECT_TRUE(all_taken) << log_.Text();
        EXPECT_TRUE(manager.Clean()) << log_.Text();
        EXPECT_FALSE(manager.SendersRunning());
        EXPECT_EQ(Transferred() - before, static_cast<uint64_t>(total))
            << "the end processing did not send what the last writes left";
    }
}

}  // namespace
