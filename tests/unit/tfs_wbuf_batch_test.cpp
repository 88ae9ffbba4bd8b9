// Withdrawable writes (TfsWriteBatch): a write withdrawn and then tried again with the same
// bytes leaves exactly the lines (and counts) of one write of those bytes, whatever it did to
// its writer's unfinished line; a write whose lines went out in a value that was not
// delivered puts the earlier lines back in front of the ones queued meanwhile. And the
// delivery mutex that such a write waits for in turns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/tfs_client_metrics.h"
#include "client/tfs_info.h"
#include "client/tfs_wbuf.h"
#include "lib/tfs_transfer.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_process.h"

namespace {

using namespace std::string_literals;

// The lines of a value (null: none), each as pid ':' data, joined; frees the value.
std::string LinesOf(tfs_value* value) {
    std::string out;
    if (!value) return out;
    size_t count = 0;
    const tfs_line* line = GetTfsLines(value, tfs_value_size(value), count);
    EXPECT_NE(line, nullptr);
    for (size_t i = 0; line && i < count; ++i, line = tfs_next_line(line)) {
        out += std::to_string(line->pid) + ":" + std::string(tfs_line_data(line), line->length) + "|";
    }
    free(value);
    return out;
}

class WbufBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {trans_line_count, trans_time_up, trans_byte_limit};
        trans_line_count = 0;
        trans_time_up = 0;
        trans_byte_limit = TFS_DEFAULT_BYTE_LIMIT;
        rule_.target_path = "t.log";
        rule_.mode = S_IFREG | 0644;
        rule_.deny_default = false;  // everything passes
    }
    void TearDown() override {
        trans_line_count = saved_[0];
        trans_time_up = saved_[1];
        trans_byte_limit = saved_[2];
    }
    // Only stored by the buffer, never used.
    TfsManage* Manager() { return reinterpret_cast<TfsManage*>(&manager_stand_in_); }

    tfs_rule rule_;
    int manager_stand_in_ = 0;
    std::vector<int64_t> saved_;
};

TEST_F(WbufBatchTest, AWithdrawnWriteTriedAgainEqualsOneWrite) {
    const std::string long_part(70000, 'L');  // a pending block larger than a kept one
    const std::string unit_and_more(TFS_BINARY_UNIT + 100, 'u');
    struct Case {
        const char* name;
        bool binary;
        std::string before;  // written and kept first (may be empty)
        std::string write;   // withdrawn, then written again
        std::string after;   // written after the retry
    };
    const Case cases[] = {
        {"no line end: the unfinished line grows", false, "abc", "def", "\n"},
        {"ends a line begun before and starts another", false, "ab", "c\nde\nf", "g\n"},
        {"only the end of a line begun before", false, "abc", "\n", "x\n"},
        {"whole lines, nothing pending", false, "", "x\ny\n", ""},
        {"whole lines after whole lines", false, "p\n", "x\ny\nz", "\n"},
        {"CR LF split across the retry", false, "a\r", "\nb\r\n", ""},
        {"ends a long unfinished line", false, long_part, "tail\nnext", "\n"},
        {"binary: completes a unit begun before", true, std::string(100, 'b'), unit_and_more, ""},
        {"binary: several units, nothing pending", true, "", std::string(3 * TFS_BINARY_UNIT + 7, 'c'), ""},
        {"binary: no unit completed", true, "head", "more", "end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t in_before = tfs_counters.lines_in.Value();
        TfsWriteBuff want(Manager(), &rule_);
        for (const std::string* bytes : {&c.before, &c.write, &c.after}) {
            if (!bytes->empty()) {
                ASSERT_TRUE(want.PushData(bytes->data(), bytes->size(), c.binary, 7));
            }
        }
        ASSERT_TRUE(want.PushData(nullptr, 0, c.binary, 7));
        const std::string want_lines = LinesOf(want.TakeoutValue());
        const uint64_t want_in = tfs_counters.lines_in.Value() - in_before;

        const uint64_t got_before = tfs_counters.lines_in.Value();
        TfsWriteBuff got(Manager(), &rule_);
        TfsWriteBatch batch;
        if (!c.before.empty()) {
            ASSERT_TRUE(got.PushData(c.before.data(), c.before.size(), c.binary, 7, &batch));
            got.CommitBatch(batch);
        }
        ASSERT_TRUE(got.PushData(c.write.data(), c.write.size(), c.binary, 7, &batch));
        got.WithdrawBatch(batch);
        EXPECT_EQ(batch.Size(), 0u);
        ASSERT_TRUE(got.PushData(c.write.data(), c.write.size(), c.binary, 7, &batch));
        got.CommitBatch(batch);
        if (!c.after.empty()) {
            ASSERT_TRUE(got.PushData(c.after.data(), c.after.size(), c.binary, 7));
        }
        ASSERT_TRUE(got.PushData(nullptr, 0, c.binary, 7));
        EXPECT_SAME_BYTES(want_lines, LinesOf(got.TakeoutValue()));
        EXPECT_EQ(tfs_counters.lines_in.Value() - got_before, want_in)
            << "a withdrawn line is not counted";
    }
}

TEST_F(WbufBatchTest, AValueNotDeliveredPutsEarlierLinesBackInFront) {
    TfsWriteBuff buff(Manager(), &rule_);
    ASSERT_TRUE(buff.PushData("old\n", 4, false, 1));
    TfsWriteBatch batch;
    ASSERT_TRUE(buff.PushData("ab\ncd", 5, false, 2, &batch));
    EXPECT_TRUE(buff.IsPushable(&batch));

    TfsLineQueue taken;
    tfs_value* value = buff.TakeoutValue(taken, batch);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(LinesOf(value), "1:old\n\0|2:ab\n\0|"s) << "the batch's lines come last";
    EXPECT_EQ(buff.TakeoutValue(), nullptr) << "the queue was taken";

    // Queued while the value was on its way; then the value is not delivered.
    ASSERT_TRUE(buff.PushData("later\n", 6, false, 3));
    buff.PutBack(taken);
    buff.WithdrawBatch(batch);
    EXPECT_TRUE(taken.Empty());
    ASSERT_TRUE(buff.PushData(nullptr, 0, false, 2));  // pid 2 has nothing unfinished left
    EXPECT_EQ(LinesOf(buff.TakeoutValue()), "1:old\n\0|3:later\n\0|"s);

    // Delivered this time: the batch's records are gone, its unfinished line stays.
    ASSERT_TRUE(buff.PushData("ab\ncd", 5, false, 2, &batch));
    value = buff.TakeoutValue(taken, batch);
    EXPECT_EQ(LinesOf(value), "2:ab\n\0|"s);
    taken.Clear();
    buff.SentBatch(batch);
    ASSERT_TRUE(buff.PushData(nullptr, 0, false, 2));
    EXPECT_EQ(LinesOf(buff.TakeoutValue()), "2:cd\0|"s);
}

TEST_F(WbufBatchTest, HeldLinesCountTowardsTheSendThreshold) {
    trans_line_count = 2;
    TfsWriteBuff buff(Manager(), &rule_);
    ASSERT_TRUE(buff.PushData("a\nb\n", 4, false, 1));
    TfsWriteBatch batch;
    ASSERT_TRUE(buff.PushData("c", 1, false, 1, &batch));
    EXPECT_FALSE(buff.IsPushable(&batch)) << "two lines are not more than two";
    buff.CommitBatch(batch);
    ASSERT_TRUE(buff.PushData("\n", 1, false, 1, &batch));
    EXPECT_TRUE(buff.IsPushable(&batch)) << "the held third line makes the file due";
    EXPECT_FALSE(buff.IsPushable()) << "queued alone, two lines are not due";
    buff.CommitBatch(batch);
    EXPECT_EQ(LinesOf(buff.TakeoutValue()), "1:a\n\0|1:b\n\0|1:c\n\0|"s);
}

// A waiter in turns gets false for every turn while the mutex is held, and the mutex once it
// is released, so a write can look at its stop between turns and still take its place.
TEST(DeliveryMutex, TurnsFailWhileHeldAndTheWaiterTakesItOnceReleased) {
    TfsDeliveryMutex mutex;
    mutex.lock();
    std::atomic<int> turns{0};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        while (!mutex.try_lock_for(std::chrono::milliseconds(5))) ++turns;
        taken = true;
        mutex.unlock();
    });
    // Hang check only: the waiter must have come back empty-handed a few times.
    ASSERT_TRUE(tfs_test::WaitFor([&] { return turns >= 3; }, std::chrono::seconds(30)));
    EXPECT_FALSE(taken);
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(mutex.try_lock()) << "the waiter released it again";
    mutex.unlock();
}

}  // namespace
