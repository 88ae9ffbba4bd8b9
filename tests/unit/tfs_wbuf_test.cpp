// Write buffers: line splitting per writer, conversion, limits, binary units, the send
// thresholds, and many writers at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/tfs_info.h"
#include "client/tfs_match.h"
#include "client/tfs_wbuf.h"
#include "lib/tfs_transfer.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::LogCapture;
using namespace std::string_literals;

// One queued line as it came out of a value.
struct Line {
    pid_t pid;
    std::string data;
    bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Line& l) {
    std::string shown;
    for (char c : l.data) {
        if (c == '\n') shown += "\\n";
        else if (c == '\r') shown += "\\r";
        else if (c == '\0') shown += "\\0";
        else shown += c;
    }
    return os << l.pid << ":\"" << shown << "\"";
}

// The lines of a value (null: none); checks its header counts on the way.
std::vector<Line> LinesOf(tfs_value* value) {
    std::vector<Line> out;
    if (!value) return out;
    size_t count = 0;
    const tfs_line* line = GetTfsLines(value, tfs_value_size(value), count);
    EXPECT_NE(line, nullptr);
    for (size_t i = 0; line && i < count; ++i, line = tfs_next_line(line)) {
        out.push_back({line->pid, std::string(tfs_line_data(line), line->length)});
    }
    free(value);
    return out;
}

// Keeps the process-wide limits of a test from leaking into the next.
class WbufTest : public ::testing::Test {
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

// A step of a case: a write of bytes by a pid, or a flush (null data) of a pid or of all (-1).
struct Step {
    pid_t pid;
    std::string bytes;
    bool flush = false;
};

TEST_F(WbufTest, TextLinesSplitPerWriter) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"a line waits for its end across writes",
         {{1, "abc\ndef"}, {1, "gh\n"}},
         {{1, "abc\n\0"s}, {1, "defgh\n\0"s}}},
        {"CR LF within one write is one end; a later LF is a line of its own",
         {{1, "a\r\nb\r"}, {1, "\nc\n"}},
         {{1, "a\r\0"s}, {1, "b\r\0"s}, {1, "\n\0"s}, {1, "c\n\0"s}}},
        {"LF CR is two ends",
         {{1, "a\n\rb\n"}},
         {{1, "a\n\0"s}, {1, "\r\0"s}, {1, "b\n\0"s}}},
        {"NUL ends a line and gets no second NUL",
         {{1, "x\0y\n\0"s}},
         {{1, "x\0"s}, {1, "y\n\0"s}, {1, "\0"s}}},
        {"a flush makes the partial line a line",
         {{1, "part"}, {1, "", true}, {1, "", true}},
         {{1, "part\0"s}}},
        {"two writers never mix their partial lines",
         {{1, "p1a"}, {2, "p2a"}, {1, "p1b\n"}, {2, "p2b\nq"}, {2, "\n"}},
         {{1, "p1ap1b\n\0"s}, {2, "p2ap2b\n\0"s}, {2, "q\n\0"s}}},
        {"pid -1 flushes every writer in pid order",
         {{7, "seven"}, {3, "three"}, {5, "five\n"}, {-1, "", true}},
         {{5, "five\n\0"s}, {3, "three\0"s}, {7, "seven\0"s}}},
        {"empty lines",
         {{1, "\n\n\r\r\n"}},
         {{1, "\n\0"s}, {1, "\n\0"s}, {1, "\r\0"s}, {1, "\r\0"s}}},
    };
    for (const Case& c : cases) {
        TfsWriteBuff buff(Manager(), &rule_);
        for (const Step& s : c.steps) {
            EXPECT_TRUE(s.flush ? buff.PushData(nullptr, 0, false, s.pid)
                                : buff.PushData(s.bytes.data(), s.bytes.size(), false, s.pid))
                << c.name;
        }
        EXPECT_EQ(LinesOf(buff.TakeoutValue()), c.lines) << c.name;
        EXPECT_EQ(buff.TakeoutValue(), nullptr) << c.name << ": the queue is empty afterwards";
    }
}

TEST_F(WbufTest, FlushOfAllWritersDropsTheirPendingBuffers) {
    TfsWriteBuff buff(Manager(), &rule_);
    TfsBinBuff* before = buff.GetPidBuff(4);
    ASSERT_TRUE(buff.PushData("x", 1, false, 4));
    EXPECT_EQ(before->Length(), 1u);
    EXPECT_TRUE(buff.PushData(nullptr, 0, false, -1));
    TfsBinBuff* after = buff.GetPidBuff(4);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->Length(), 0u);
    EXPECT_EQ(LinesOf(buff.TakeoutValue()), (std::vector<Line>{{4, "x\0"s}}));
    // A close flushes one writer and keeps its buffer.
    ASSERT_TRUE(buff.PushData("y", 1, false, 4));
    ASSERT_TRUE(buff.PushData(nullptr, 0, false, 4));
    EXPECT_EQ(buff.GetPidBuff(4), after);
}

TEST_F(WbufTest, RuleConversionAppliesToEachLine) {
    rule_.deny_default = true;
    rule_.match_list.push_back(build_tfs_match_pattern("keep", nullptr));
    rule_.match_list.push_back(build_tfs_match_pattern("\"^x(.*)$\"", "\"y$1\""));
    ASSERT_NE(rule_.match_list[0], nullptr);
    ASSERT_NE(rule_.match_list[1], nullptr);
    TfsWriteBuff buff(Manager(), &rule_);
    const std::string data = "drop me\nkeep me\nxabc\n";
    ASSERT_TRUE(buff.PushData(data.data(), data.size(), false, 9));
    EXPECT_EQ(LinesOf(buff.TakeoutValue()),
              (std::vector<Line>{{9, "keep me\n\0"s}, {9, "yabc\n\0"s}}));
}

TEST_F(WbufTest, ByteLimit) {
    trans_byte_limit = 20000;
    TfsWriteBuff buff(Manager(), &rule_);
    LogCapture log;

    // A line whose bytes with the NUL fill the limit exactly fits, whatever the pieces.
    const std::string fits = std::string(19999 - 1, 'f') + "\n";
    for (size_t at = 0; at < fits.size(); at += 4999) {
        const size_t n = std::min<size_t>(4999, fits.size() - at);
        ASSERT_TRUE(buff.PushData(fits.data() + at, n, false, 1)) << at << log.Text();
    }
    std::vector<Line> lines = LinesOf(buff.TakeoutValue());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_SAME_BYTES(fits + '\0', lines[0].data);

    // One byte more does not: the write fails once the buffer would pass the limit, and the
    // lines before it in the same write stay queued.
    const std::string over = "ok\n" + std::string(19999, 'o') + "\n";
    EXPECT_FALSE(buff.PushData(over.data(), over.size(), false, 1));
    EXPECT_TRUE(log.Has("is over limit(20000).")) << log.Text();
    EXPECT_TRUE(log.Has("Failed to append binary data to internal buffer."));
    // A line that never ends, fed in pieces: the fourth piece fails and is not taken; the
    // bytes taken before stay, and a line end that still fits completes the line.
    const std::string piece(6000, 'p');
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(buff.PushData(piece.data(), piece.size(), false, 2));
    EXPECT_FALSE(buff.PushData(piece.data(), piece.size(), false, 2));
    ASSERT_TRUE(buff.PushData("next\n", 5, false, 1));
    ASSERT_TRUE(buff.PushData("two\n", 4, false, 2));
    // A partial line that fills the limit can take no line end, but a flush delivers it.
    const std::string full(19999, 'q');
    EXPECT_TRUE(buff.PushData(full.data(), full.size(), false, 3));
    EXPECT_FALSE(buff.PushData("\n", 1, false, 3));
    EXPECT_TRUE(buff.PushData(nullptr, 0, false, 3));
    EXPECT_EQ(LinesOf(buff.TakeoutValue()),
              (std::vector<Line>{{1, "ok\n\0"s},
                                 {1, "next\n\0"s},
                                 {2, std::string(18000, 'p') + "two\n\0"s},
                                 {3, full + '\0'}}));

    // A line that conversion makes longer than the limit is dropped; the write succeeds.
    trans_byte_limit = 64;
    rule_.deny_default = true;
    rule_.match_list.push_back(build_tfs_match_pattern("\"^.*$\"", "\"&&&\""));
    log.Clear();
    const std::string line = std::string(30, 'c') + "\nshort\n";
    EXPECT_TRUE(buff.PushData(line.data(), line.size(), false, 3));
    EXPECT_TRUE(log.Has("after converting is over line byte limit(64), so this data is not processed."))
        << log.Text();
    EXPECT_EQ(LinesOf(buff.TakeoutValue()), (std::vector<Line>{{3, "shortshortshort\n\0"s}}));
}

TEST_F(WbufTest, AnyBytesAreTakenWithoutLosingEarlierLines) {
    // Every byte value, long runs without an end, NUL runs: nothing crashes, every byte
    // before the last end comes out in order, and the rest comes out at the flush.
    std::string data;
    for (int round = 0; round < 40; ++round) {
        for (int b = 0; b < 256; ++b) data += static_cast<char>((b * 7 + round) & 0xff);
        data += std::string(round * 997, static_cast<char>('a' + round % 26));
    }
    TfsWriteBuff buff(Manager(), &rule_);
    size_t at = 0;
    for (size_t n = 1; at < data.size(); n = n * 3 % 9973 + 1) {
        const size_t take = std::min(n, data.size() - at);
        ASSERT_TRUE(buff.PushData(data.data() + at, take, false, 5));
        at += take;
    }
    ASSERT_TRUE(buff.PushData(nullptr, 0, false, 5));
    // Join the lines back. The buffer added a NUL after every LF or CR end and after the
    // flushed last line; a line ending at a NUL of the data kept just that one.
    const std::vector<Line> lines = LinesOf(buff.TakeoutValue());
    ASSERT_GT(lines.size(), 100u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& d = lines[i].data;
        ASSERT_FALSE(d.empty());
        ASSERT_EQ(d.back(), '\0');
        const bool added = i + 1 == lines.size() ||
                           (d.size() >= 2 && (d[d.size() - 2] == '\n' || d[d.size() - 2] == '\r'));
        joined += added ? d.substr(0, d.size() - 1) : d;
    }
    // The data holds no CR LF pair (one would lose its LF) and ends with a letter run.
    ASSERT_EQ(data.find("\r\n"), std::string::npos);
    const std::string& expected = data;
    EXPECT_SAME_BYTES(expected, joined);
}

TEST_F(WbufTest, BinaryUnits) {
    rule_.deny_default = false;
    TfsWriteBuff buff(Manager(), &rule_);
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    data.back() = '\0';
    // In uneven pieces, the units still fall every 81920 bytes.
    ASSERT_TRUE(buff.PushData(data.data(), 100001, true, 8));
    ASSERT_TRUE(buff.PushData(data.data() + 100001, data.size() - 100001, true, 8));
    std::vector<Line> lines = LinesOf(buff.TakeoutValue());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_SAME_BYTES(data.substr(0, 81920), lines[0].data);
    EXPECT_SAME_BYTES(data.substr(81920, 81920), lines[1].data);
    EXPECT_EQ(buff.GetPidBuff(8)->Length(), 36160u);
    ASSERT_TRUE(buff.PushData(nullptr, 0, true, 8));
    lines = LinesOf(buff.TakeoutValue());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_SAME_BYTES(data.substr(163840), lines[0].data) << "no terminator, the last NUL kept";
    EXPECT_EQ(lines[0].data.size(), 36160u);
}

TEST_F(WbufTest, IsPushableThresholds) {
    {
        trans_line_count = 2;
        trans_time_up = 3600;
        TfsWriteBuff buff(Manager(), &rule_);
        EXPECT_FALSE(buff.IsPushable());
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(buff.PushData("l\n", 2, false, 1));
            EXPECT_EQ(buff.IsPushable(), i == 3) << i << " lines";
        }
        EXPECT_EQ(LinesOf(buff.TakeoutValue()).size(), 3u);
        EXPECT_FALSE(buff.IsPushable());
    }
    {
        trans_line_count = 0;
        trans_time_up = 0;
        TfsWriteBuff buff(Manager(), &rule_);
        EXPECT_FALSE(buff.IsPushable());
        ASSERT_TRUE(buff.PushData("part", 4, false, 1));
        EXPECT_FALSE(buff.IsPushable()) << "a partial line is not queued";
        ASSERT_TRUE(buff.PushData("\n", 1, false, 1));
        EXPECT_TRUE(buff.IsPushable());
    }
    {
        // The age test: once the oldest line is from more than one second ago.
        trans_line_count = 100;
        trans_time_up = 1;
        TfsWriteBuff buff(Manager(), &rule_);
        const time_t before = time(nullptr);
        ASSERT_TRUE(buff.PushData("old\n", 4, false, 1));
        const bool now = buff.IsPushable();
        if (time(nullptr) == before) {
            EXPECT_FALSE(now);
        }
        EXPECT_TRUE(tfs_test::WaitFor([&] { return buff.IsPushable(); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(50)));
    }
}

TEST_F(WbufTest, ClearAllDropsEverything) {
    TfsWriteBuff buff(Manager(), &rule_);
    ASSERT_TRUE(buff.PushData("a\nb", 3, false, 1));
    buff.ClearAll();
    EXPECT_EQ(buff.TakeoutValue(), nullptr);
    EXPECT_EQ(buff.LineCount(), 0u);
    ASSERT_TRUE(buff.PushData(nullptr, 0, false, 1));
    EXPECT_EQ(buff.TakeoutValue(), nullptr) << "the partial b went with the pending buffer";
}

TEST_F(WbufTest, BinBuffGrowthAndTakeout) {
    TfsBinBuff b;
    ASSERT_TRUE(b.AppendStringBuff("ab", 2, false));
    EXPECT_EQ(b.Capacity(), TFS_BUFF_GROW_STEP);
    ASSERT_TRUE(b.AppendStringBuff(nullptr, 5, true)) << "null source appends nothing";
    EXPECT_EQ(b.Length(), 3u);
    ASSERT_TRUE(b.AppendStringBuff(nullptr, 0, true));
    EXPECT_EQ(b.Length(), 3u) << "already ends in NUL";
    const std::string big(10000, 'x');
    ASSERT_TRUE(b.AppendStringBuff(big.data(), big.size(), false));
    EXPECT_EQ(b.Capacity(), TFS_BUFF_GROW_STEP + 10001);
    char* data = nullptr;
    size_t n = 0;
    LogCapture log;
    EXPECT_FALSE(b.TakeoutBuff(nullptr, &n));
    EXPECT_TRUE(log.Has("Parameters are wrong."));
    ASSERT_TRUE(b.TakeoutBuff(&data, &n));
    EXPECT_EQ(n, 10003u);
    EXPECT_EQ(std::string(data, 3), "ab\0"s);
    free(data);
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(b.Data(), nullptr);
}

// A line that began in an earlier write is finished in its writer's pending buffer, which
// keeps its block for the next partial line; a block grown for a long line is let go. The
// match list sees the whole line either way.
TEST_F(WbufTest, PendingBufferKeepsASmallBlock) {
    rule_.deny_default = true;
    rule_.match_list.push_back(build_tfs_match_pattern("\"^a(.*)$\"", "\"A$1\""));
    ASSERT_NE(rule_.match_list[0], nullptr);
    TfsWriteBuff buff(Manager(), &rule_);
    TfsBinBuff* pending = buff.GetPidBuff(3);
    ASSERT_TRUE(buff.PushData("ab", 2, false, 3));
    const char* block = pending->Data();
    ASSERT_TRUE(buff.PushData("c\nabd", 5, false, 3));
    EXPECT_EQ(pending->Length(), 3u);
    EXPECT_EQ(pending->Data(), block) << "the same block holds the next partial line";
    ASSERT_TRUE(buff.PushData("\nzz\n", 4, false, 3));
    EXPECT_EQ(pending->Length(), 0u);
    EXPECT_EQ(pending->Capacity(), TFS_BUFF_GROW_STEP);

    const std::string long_part(TFS_BUFF_KEEP + 10, 'a');
    ASSERT_TRUE(buff.PushData(long_part.data(), long_part.size(), false, 3));
    ASSERT_TRUE(buff.PushData("\n", 1, false, 3));
    EXPECT_EQ(pending->Capacity(), 0u);
    EXPECT_EQ(LinesOf(buff.TakeoutValue()),
              (std::vector<Line>{{3, "Abc\n\0"s},
                                 {3, "Abd\n\0"s},
                                 {3, "A" + long_part.substr(1) + "\n\0"s}}))
        << "zz is dropped by the match list";
}

// Writers of distinct pids push lines in uneven pieces into one buffer while another thread
// takes values out: every line arrives exactly once, and each writer's lines in order.
TEST_F(WbufTest, ConcurrentWritersAndTaker) {
    constexpr int kWriters = 6;
    constexpr int kLines = 3000;
    TfsWriteBuff buff(Manager(), &rule_);
    std::atomic<int> writers_left{kWriters};
    std::vector<Line> taken;
    std::thread taker([&] {
        while (true) {
            const bool last = writers_left.load() == 0;
            for (Line& l : LinesOf(buff.TakeoutValue())) taken.push_back(std::move(l));
            if (last) break;
            buff.IsPushable();
        }
    });
    std::vector<std::thread> writers;
    std::atomic<bool> all_ok{true};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const pid_t pid = 1000 + w;
            std::string stream;
            for (int i = 0; i < kLines; ++i) stream += "w" + std::to_string(w) + " " + std::to_string(i) + "\n";
            size_t at = 0;
            for (size_t n = 1 + w; at < stream.size(); n = n * 5 % 97 + 1) {
                const size_t take = std::min(n, stream.size() - at);
                if (!buff.PushData(stream.data() + at, take, false, pid)) all_ok = false;
                at += take;
            }
            --writers_left;
        });
    }
    for (auto& t : writers) t.join();
    taker.join();
    EXPECT_TRUE(all_ok);
    std::map<pid_t, int> next;
    for (const Line& l : taken) {
        const int w = l.pid - 1000;
        ASSERT_TRUE(w >= 0 && w < kWriters) << l;
        const std::string want = "w" + std::to_string(w) + " " + std::to_string(next[l.pid]) + "\n" + '\0';
        ASSERT_EQ(l.data, want) << "writer " << w;
        ++next[l.pid];
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[1000 + w], kLines) << "writer " << w;
}

// A sender's wait before it takes a file's lines out: it lasts its time while too little is
// queued, and ends early once enough is, whether that was so before it began or a write
// brings it meanwhile and says so. A wake-up meant for nobody leaves no trace.
TEST_F(WbufTest, ASendersWaitEndsAtItsTimeOrOnceEnoughIsQueued) {
    using Clock = std::chrono::steady_clock;
    constexpr long kShortNs = 50L * 1000 * 1000;
    constexpr long kLongNs = 30L * 1000 * 1000 * 1000;  // a wait not ended early fails below
    const auto waited = [](TfsWriteBuff& buff, long ns, size_t enough) {
        const auto start = Clock::now();
        buff.Linger(ns, enough);
        return Clock::now() - start;
    };
    TfsWriteBuff buff(Manager(), &rule_);
    buff.EndLinger();  // nobody waits: nothing happens
    EXPECT_GE(waited(buff, kShortNs, 1), std::chrono::nanoseconds(kShortNs))
        << "nothing queued: the whole wait";

    ASSERT_TRUE(buff.PushData("a\n", 2, false, 1));
    ASSERT_GT(buff.QueuedBytes(), 0u);
    EXPECT_LT(waited(buff, kLongNs, 1), std::chrono::seconds(20)) << "enough queued already";
    EXPECT_GE(waited(buff, kShortNs, 1 << 20), std::chrono::nanoseconds(kShortNs))
        << "queued, but less than enough";

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Writes come until the wait is over, each saying so once enough is queued, as
        // TfsManage's writes do; the first ones may come before the wait begins.
        while (!done.load()) {
            buff.PushData("bb\n", 3, false, 2);
            if (buff.QueuedBytes() >= 4096) buff.EndLinger();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_LT(waited(buff, kLongNs, 4096), std::chrono::seconds(20)) << "a write ended it";
    done = true;
    writer.join();
    EXPECT_GE(buff.QueuedBytes(), 4096u);
}

}  // namespace
