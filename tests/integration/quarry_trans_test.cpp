// The store's transactions end to end through a real plug-in library, libqrytestsink.so, loaded
// by name: it appends every record it is sent (with the id of the sending thread) to a file, and
// a stop marker when it is stopped. The tests read that file back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ext/quarry/qry_trans_record.h"
#include "ext/quarry/quarry.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSink = "libqrytestsink.so";
constexpr uint64_t kStopMarker = UINT64_MAX;

using tfs_test::ReadFile;
using tfs_test::TempDir;

const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

uint64_t Word(const std::string& record, size_t offset)
{
    uint64_t value = 0;
    memcpy(&value, record.data() + offset, sizeof(value));
    return value;
}

struct Frame {
    uint64_t thread_id = 0;
    std::string record;  // empty for the stop marker
    bool stop = false;
};

// Reads a sink file: [8-byte length][8-byte thread id][record] frames.
std::vector<Frame> ReadFrames(const std::string& path)
{
    const std::string data = ReadFile(path);
    std::vector<Frame> frames;
    size_t at = 0;
    while (at + 16 <= data.size()) {
        uint64_t length = Word(data, at);
        Frame frame;
        frame.thread_id = Word(data, at + 8);
        at += 16;
        if (length == kStopMarker) {
            frame.stop = true;
        } else {
            EXPECT_LE(at + length, data.size()) << "a frame is cut short";
            frame.record = data.substr(at, length);
            at += length;
        }
        frames.push_back(std::move(frame));
    }
    EXPECT_EQ(at, data.size()) << "trailing bytes in the sink file";
    return frames;
}

std::string KeyOf(const std::string& record)
{
    return record.substr(Word(record, QRY_TRANS_OFF_KEY_OFF), Word(record, QRY_TRANS_OFF_KEY_LEN));
}

std::string ValueOf(const std::string& record)
{
    return record.substr(Word(record, QRY_TRANS_OFF_VALUE_OFF), Word(record, QRY_TRANS_OFF_VALUE_LEN));
}

// Every test leaves the process as it found it: plug-in unloaded, default pool.
class QuarryTrans : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(QRYTransDynLib::get()->Unload());
        QRYShm::SetTransThreadPool(1);
        QRYShm::SetTransQueueDepth(1024);
    }

    // The sink's parameter text with its NUL, as the programs pass their configuration.
    static bool Enable(QRYShm& shm, const std::string& parameter, const char* trans_file = nullptr,
                       const std::string& prefix = "")
    {
        return shm.Transaction(true, trans_file, prefix.empty() ? nullptr : Bytes(prefix), prefix.size(),
                               Bytes(parameter), parameter.size() + 1, nullptr);
    }

    static bool SetText(QRYShm& shm, const std::string& key, const std::string& value)
    {
        return shm.Set(Bytes(key), key.size(), Bytes(value), value.size(), nullptr, true, nullptr, nullptr,
                       nullptr, 0);
    }

    TempDir dir_;
    std::string out_ = dir_.File("sink.out");
};

TEST_F(QuarryTrans, EveryHeaderFieldIsLaidOutForEachSet)
{
    QRYTransDynLib* lib = QRYTransDynLib::get();
    ASSERT_TRUE(lib->Load(kSink));
    EXPECT_TRUE(lib->Load(kSink)) << "the same plug-in again is already done";
    EXPECT_FALSE(lib->Load("libm.so.6")) << "another plug-in while one is loaded";
    ASSERT_NE(lib->Version(), nullptr);
    EXPECT_STREQ(lib->Version(), "qrytestsink 1");

    QRYShm shm;
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    ASSERT_TRUE(Enable(shm, "out=" + out_));
    EXPECT_TRUE(shm.IsTransaction());

    struct Case {
        std::string key;
        std::string value;
    };
    const Case cases[] = {
        {std::string("logs/app.log\0" "1234\0", 18), std::string("\x10\0\0\0\0\0\0\0lines", 13)},
        {"k", ""},
        {std::string(3000, 'K'), std::string(70000, 'v')},
        {std::string("logs/app.log\0" "1234\0", 18), "second set of the same key"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetText(shm, c.key, c.value));
    }
    ASSERT_TRUE(lib->Unload());
    EXPECT_FALSE(lib->IsLoaded());
    EXPECT_EQ(lib->Version(), nullptr);

    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_EQ(frames.size(), std::size(cases) + 1);
    EXPECT_TRUE(frames.back().stop) << "stop comes after every record";
    std::set<uint64_t> sequences;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const std::string& r = frames[i].record;
        const uint64_t klen = cases[i].key.size();
        const uint64_t vlen = cases[i].value.size();
        const uint64_t total = QRY_TRANS_HEADER_SIZE + klen + vlen;
        ASSERT_EQ(r.size(), total);
        const std::pair<size_t, uint64_t> words[] = {
            {QRY_TRANS_OFF_MAGIC, QRY_TRANS_MAGIC},
            {QRY_TRANS_OFF_COMMAND, QRY_TRANS_CMD_SET},
            {QRY_TRANS_OFF_KEY_LEN, klen},
            {QRY_TRANS_OFF_VALUE_LEN, vlen},
            {QRY_TRANS_OFF_REGION3_LEN, 0},
            {QRY_TRANS_OFF_REGION4_LEN, 0},
            {QRY_TRANS_OFF_REGION5_LEN, 0},
            {QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_HEADER_SIZE},
            {QRY_TRANS_OFF_VALUE_OFF, QRY_TRANS_HEADER_SIZE + klen},
            {QRY_TRANS_OFF_REGION3_OFF, total},
            {QRY_TRANS_OFF_REGION4_OFF, total},
            {QRY_TRANS_OFF_REGION5_OFF, total},
        };
        for (const auto& [offset, expected] : words) {
            EXPECT_EQ(Word(r, offset), expected) << "word at offset " << offset;
        }
        // The sequence numbers of one handle are 1, 2, 3, ... in the order of its sets.
        EXPECT_EQ(Word(r, QRY_TRANS_OFF_SEQUENCE), i + 1);
        sequences.insert(Word(r, QRY_TRANS_OFF_SEQUENCE));
        EXPECT_SAME_BYTES(cases[i].key, KeyOf(r));
        EXPECT_SAME_BYTES(cases[i].value, ValueOf(r));
    }
    EXPECT_EQ(sequences.size(), std::size(cases));
}

namespace {

// What a Set keeps of a value it forwards. With QRYKeep::unless_sent a memory store keeps no
// copy of a value that went into a record (and drops an older one, so that Get never returns
// a value that was replaced); what makes no record, and every file store, keeps the value
// as by default. The record carries the value whatever is kept.
struct KeepCase {
    const char* name;
    QRYKeep keep;
    bool file_store;
    const char* prefix;   // the transaction's key prefix
    bool older_value;     // a Set that keeps its value ran before, under the same key
    bool readable;        // Get finds the new value afterwards (else it finds nothing)
    bool sent;            // the new value went out as a record
};

class QuarryTransKeep : public QuarryTrans, public ::testing::WithParamInterface<KeepCase> {};

INSTANTIATE_TEST_SUITE_P(
    Keeps, QuarryTransKeep,
    ::testing::Values(KeepCase{"ByDefaultWhatItSends", QRYKeep::value, false, "", false, true, true},
                      KeepCase{"NothingItSends", QRYKeep::unless_sent, false, "", false, false, true},
                      KeepCase{"NotEvenAnOlderValue", QRYKeep::unless_sent, false, "", true, false, true},
                      KeepCase{"WhatItDoesNotSend", QRYKeep::unless_sent, false, "fwd/", true, true, false},
                      KeepCase{"AllInAFileStore", QRYKeep::unless_sent, true, "", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(QuarryTransKeep, GetFindsExactlyWhatTheStoreKept)
{
    const KeepCase& c = GetParam();
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    QRYShm shm;
    const std::string file = dir_.File("store.qry");
    ASSERT_TRUE(shm.Attach(c.file_store ? file.c_str() : nullptr, false, true, false, true, 8, 4, 32, 128));
    ASSERT_TRUE(Enable(shm, "out=" + out_, nullptr, c.prefix));
    const std::string key = "app/main.log";
    if (c.older_value) {
        ASSERT_TRUE(SetText(shm, key, "older value"));
    }
    const std::string value(100000, 'n');
    ASSERT_TRUE(shm.Set(Bytes(key), key.size(), Bytes(value), value.size(), nullptr, true, nullptr, nullptr,
                        nullptr, 0, nullptr, c.keep));
    std::vector<unsigned char> got;
    EXPECT_EQ(shm.Get(Bytes(key), key.size(), got), c.readable);
    if (c.readable) {
        EXPECT_SAME_BYTES(value, std::string(got.begin(), got.end()));
    }
    ASSERT_TRUE(QRYTransDynLib::get()->Unload());

    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back().stop);
    const size_t records = frames.size() - 1;
    const size_t older_records = c.older_value && c.sent ? 1 : 0;
    ASSERT_EQ(records, older_records + (c.sent ? 1 : 0));
    if (c.sent) {
        EXPECT_SAME_BYTES(value, ValueOf(frames[records - 1].record));
    }
    // The handle goes on as before once the transaction is off: a Set keeps its value again.
    ASSERT_TRUE(shm.Transaction(false, nullptr, nullptr, 0, nullptr, 0, nullptr));
    ASSERT_TRUE(shm.Set(Bytes(key), key.size(), Bytes(value), 10, nullptr, true, nullptr, nullptr, nullptr, 0,
                        nullptr, c.keep));
    ASSERT_TRUE(shm.Get(Bytes(key), key.size(), got));
    EXPECT_SAME_BYTES(value.substr(0, 10), std::string(got.begin(), got.end()));
}

}  // namespace

struct PoolCase {
    const char* name;
    int threads;
    size_t depth;
    unsigned delay_us;
    bool file_store;
};

class QuarryTransPool : public QuarryTrans, public ::testing::WithParamInterface<PoolCase> {};

// Several writer threads set interleaved keys while a slow sink drains small queues (every Set
// must wait for room) or deep ones (Unload finds them full). Nothing may be lost, duplicated or
// reordered within a key, and every key's records must come from one sending thread.
TEST_P(QuarryTransPool, DeliversEverySetInKeyOrderAtUnload)
{
    const PoolCase& c = GetParam();
    ASSERT_TRUE(QRYShm::SetTransThreadPool(c.threads));
    ASSERT_TRUE(QRYShm::SetTransQueueDepth(c.depth));
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));

    QRYShm shm;
    const std::string store = dir_.File("pool.qry");
    ASSERT_TRUE(c.file_store ? shm.Attach(store.c_str(), false, true, true, true, 8, 4, 32, 128)
                             : shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    ASSERT_TRUE(Enable(shm, "out=" + out_ + ";delay_us=" + std::to_string(c.delay_us)));

    constexpr int kWriters = 4;
    constexpr int kKeysPerWriter = 3;
    constexpr int kSetsPerKey = 40;
    std::vector<std::thread> writers;
    std::vector<int> refused(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < kSetsPerKey; ++n) {
                for (int k = 0; k < kKeysPerWriter; ++k) {
                    std::string key = "file" + std::to_string(w * kKeysPerWriter + k) + std::string("\0" "77\0", 4);
                    if (!SetText(shm, key, std::to_string(n))) {
                        ++refused[w];
                    }
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_EQ(refused, std::vector<int>(kWriters, 0));
    ASSERT_TRUE(QRYTransDynLib::get()->Unload());

    std::vector<Frame> frames = ReadFrames(out_);
    const size_t expected = kWriters * kKeysPerWriter * kSetsPerKey;
    ASSERT_EQ(frames.size(), expected + 1);
    EXPECT_TRUE(frames.back().stop);
    std::map<std::string, std::vector<int>> values;
    std::map<std::string, uint64_t> last_sequence;
    std::map<std::string, std::set<uint64_t>> senders;
    std::set<uint64_t> all_senders;
    for (size_t i = 0; i < expected; ++i) {
        const std::string& r = frames[i].record;
        ASSERT_FALSE(frames[i].stop) << "stop before record " << i;
        std::string key = KeyOf(r);
        values[key].push_back(std::stoi(ValueOf(r)));
        uint64_t sequence = Word(r, QRY_TRANS_OFF_SEQUENCE);
        EXPECT_GT(sequence, last_sequence[key]) << "sequence of one key must rise";
        last_sequence[key] = sequence;
        senders[key].insert(frames[i].thread_id);
        all_senders.insert(frames[i].thread_id);
    }
    ASSERT_EQ(values.size(), static_cast<size_t>(kWriters * kKeysPerWriter));
    std::vector<int> in_order(kSetsPerKey);
    for (int n = 0; n < kSetsPerKey; ++n) {
        in_order[n] = n;
    }
    for (const auto& [key, got] : values) {
        EXPECT_EQ(got, in_order) << "key " << key.c_str();
        EXPECT_EQ(senders[key].size(), 1u) << "key " << key.c_str();
    }
    EXPECT_LE(all_senders.size(), static_cast<size_t>(c.threads));
    if (c.threads > 1) {
        EXPECT_GT(all_senders.size(), 1u) << "twelve keys should spread over several threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, QuarryTransPool,
                         ::testing::Values(PoolCase{"one_thread_full_queue", 1, 1, 200, false},
                                           PoolCase{"four_threads_full_queues", 4, 2, 300, false},
                                           PoolCase{"four_threads_file_store", 4, 2, 100, true},
                                           PoolCase{"deep_queues_left_at_unload", 3, 1024, 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarryTrans, ThreadCountChangeKeepsQueuedRecordsAndOrder)
{
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    ASSERT_TRUE(Enable(shm, "out=" + out_ + ";delay_us=500"));
    const int counts[] = {1, 3, 2};
    int n = 0;
    for (int count : counts) {
        for (int i = 0; i < 30; ++i, ++n) {
            ASSERT_TRUE(SetText(shm, "key" + std::to_string(n % 5), std::to_string(n)));
        }
        ASSERT_TRUE(QRYShm::SetTransThreadPool(count)) << count;  // rebuilt with records queued
    }
    ASSERT_TRUE(QRYTransDynLib::get()->Unload());
    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_EQ(frames.size(), static_cast<size_t>(n) + 1);
    std::map<std::string, int> last;
    for (int i = 0; i < n; ++i) {
        std::string key = KeyOf(frames[i].record);
        int value = std::stoi(ValueOf(frames[i].record));
        EXPECT_EQ(value % 5, std::stoi(key.substr(3)));
        if (last.count(key) != 0) {
            EXPECT_EQ(value, last[key] + 5) << key;
        }
        last[key] = value;
    }
}

TEST_F(QuarryTrans, DetachWaitsForQueuedRecordsWhenAsked)
{
    ASSERT_TRUE(QRYShm::SetTransThreadPool(2));
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    ASSERT_TRUE(Enable(shm, "out=" + out_ + ";delay_us=2000"));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(SetText(shm, "key" + std::to_string(i % 7), std::to_string(i)));
    }
    ASSERT_TRUE(shm.Detach(-1));
    EXPECT_FALSE(shm.IsTransaction());
    // Still loaded: no stop marker yet, but all fifty were sent.
    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_EQ(frames.size(), 50u);
    for (const auto& frame : frames) {
        EXPECT_FALSE(frame.stop);
    }
}

TEST_F(QuarryTrans, FailedStartLeavesTransactionOffAndIsNotStopped)
{
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    const std::string failing[] = {"out=" + out_ + ";start=fail", "delay_us=5", ""};
    for (const auto& parameter : failing) {
        EXPECT_FALSE(Enable(shm, parameter)) << parameter;
        EXPECT_FALSE(shm.IsTransaction()) << parameter;
    }
    ASSERT_TRUE(SetText(shm, "key", "not forwarded"));
    std::vector<unsigned char> value;
    EXPECT_TRUE(shm.Get(Bytes("key"), 3, value)) << "stored even without transaction";
    ASSERT_TRUE(QRYTransDynLib::get()->Unload());
    EXPECT_FALSE(fs::exists(out_)) << "no record and no stop call after failed starts";

    // The same handle enables once the plug-in starts.
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    ASSERT_TRUE(Enable(shm, "out=" + out_));
    ASSERT_TRUE(SetText(shm, "key", "forwarded"));
    ASSERT_TRUE(QRYTransDynLib::get()->Unload());
    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(ValueOf(frames[0].record), "forwarded");
    EXPECT_TRUE(frames[1].stop);

    // With the plug-in gone, a set still stores but reports that nothing was forwarded.
    EXPECT_FALSE(SetText(shm, "key", "after unload"));
    EXPECT_TRUE(shm.Get(Bytes("key"), 3, value));
    EXPECT_EQ(std::string(value.begin(), value.end()), "after unload");
    EXPECT_EQ(ReadFrames(out_).size(), 2u);
}

TEST_F(QuarryTrans, PrefixJournalAndDisableChooseWhatIsForwarded)
{
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    const std::string journal = dir_.File("journal");
    ASSERT_TRUE(Enable(shm, "out=" + out_, journal.c_str(), "log/"));
    struct Case {
        std::string key;
        bool forwarded;
    };
    const Case cases[] = {{"log/a", true}, {"other", false}, {"log", false}, {"log/", true}, {"xlog/b", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(SetText(shm, c.key, "v:" + c.key));
    }
    ASSERT_TRUE(shm.Transaction(false, nullptr, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(shm.IsTransaction());
    ASSERT_TRUE(SetText(shm, "log/after", "not forwarded once disabled"));
    ASSERT_TRUE(QRYTransDynLib::get()->Unload());

    std::vector<std::string> expected;
    for (const auto& c : cases) {
        std::vector<unsigned char> value;
        EXPECT_TRUE(shm.Get(Bytes(c.key), c.key.size(), value)) << c.key;
        if (c.forwarded) {
            expected.push_back(c.key);
        }
    }
    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_EQ(frames.size(), expected.size() + 1);
    std::vector<std::string> sent;
    for (size_t i = 0; i < expected.size(); ++i) {
        sent.push_back(KeyOf(frames[i].record));
    }
    EXPECT_EQ(sent, expected);

    // The journal holds the same records, each after its 8-byte length.
    std::ifstream in(journal, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_LE(at + 8, data.size());
        uint64_t length = Word(data, at);
        ASSERT_LE(at + 8 + length, data.size());
        EXPECT_EQ(data.substr(at + 8, length), frames[i].record);
        at += 8 + length;
    }
    EXPECT_EQ(at, data.size());
}

}  // namespace

namespace {

// Sends the store's log lines to a temporary stream for one scope.
class QuarryLog {
public:
    QuarryLog() : saved_mode_(quarry::debug_mode), saved_fp_(quarry::qry_dbg_fp), fp_(tmpfile())
    {
        quarry::debug_mode = quarry::QRY_DBG_ERR;
        quarry::qry_dbg_fp = fp_;
    }
    ~QuarryLog()
    {
        quarry::debug_mode = saved_mode_;
        quarry::qry_dbg_fp = saved_fp_;
        if (fp_ != nullptr) {
            fclose(fp_);
        }
    }
    QuarryLog(const QuarryLog&) = delete;
    QuarryLog& operator=(const QuarryLog&) = delete;

    std::string Text() const
    {
        std::string all;
        if (fp_ == nullptr) {
            return all;
        }
        fflush(fp_);
        rewind(fp_);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), fp_)) > 0;) {
            all.append(buf, n);
        }
        fseek(fp_, 0, SEEK_END);
        return all;
    }

private:
    int saved_mode_;
    FILE* saved_fp_;
    FILE* fp_;
};

}  // namespace

// A plug-in whose network takes nothing: its first send never returns on its own, the queue
// behind it is full and one more Set waits for room. Neither a pool change nor Unload may wait
// for ever: both give up with a log line, the pool change once nothing has moved for a while,
// Unload at its time limit; Unload stops the plug-in (which ends the waiting send) and the
// waiting Set fails.
TEST_F(QuarryTrans, UnloadGivesUpOnAPluginThatTakesNothing)
{
    QuarryLog log;
    ASSERT_TRUE(QRYShm::SetTransQueueDepth(1));
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    ASSERT_TRUE(Enable(shm, "out=" + out_ + ";block"));
    ASSERT_TRUE(SetText(shm, "key", "taken by the thread, whose send waits"));
    ASSERT_TRUE(SetText(shm, "key", "fills the queue"));
    bool late_set = true;
    std::thread waiting_set([&] { late_set = SetText(shm, "key", "waits for room"); });

    EXPECT_FALSE(QRYShm::SetTransThreadPool(2)) << "the queued records can not be delivered";
    EXPECT_NE(log.Text().find("transaction pool is left as it is"), std::string::npos) << log.Text();

    const uint64_t failures_before = QRYTransDynLib::get()->SendFailures();
    EXPECT_TRUE(QRYTransDynLib::get()->Unload());
    waiting_set.join();
    EXPECT_FALSE(late_set) << "a Set still waiting when Unload gave up must fail";
    EXPECT_FALSE(QRYTransDynLib::get()->IsLoaded());
    EXPECT_EQ(QRYTransDynLib::get()->SendFailures(), failures_before + 1) << "the send that waited";
    EXPECT_NE(log.Text().find("queued record(s) are dropped and the plugin is stopped"), std::string::npos)
        << log.Text();
    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_EQ(frames.size(), 1u) << "nothing was sent, and the plug-in was stopped";
    EXPECT_TRUE(frames[0].stop);
}

namespace {

// The end of a program whose network may take nothing announces its Unload with a deadline
// (BeginUnload): Sets that wait for room return by then. A plug-in that keeps taking records
// gets every one of them, as without a deadline; behind one that takes nothing the waiting Sets
// fail and Unload drops what is queued, each counted by GivenUp.
struct DeadlineCase {
    const char* name;
    const char* sink;         // the sink's parameters after out=
    long limit_ms;
    bool delivered;           // every Set is queued and reaches the plug-in
};

class QuarryTransDeadline : public QuarryTrans, public ::testing::WithParamInterface<DeadlineCase> {};

INSTANTIATE_TEST_SUITE_P(Plugins, QuarryTransDeadline,
                         ::testing::Values(DeadlineCase{"TakesRecordsSlowly", ";delay_us=50000", 20000, true},
                                           DeadlineCase{"TakesNothing", ";block", 300, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(QuarryTransDeadline, SetsWaitingForRoomReturnByTheUnloadDeadline)
{
    const DeadlineCase& c = GetParam();
    QuarryLog log;
    ASSERT_TRUE(QRYShm::SetTransQueueDepth(1));
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    ASSERT_TRUE(Enable(shm, "out=" + out_ + c.sink));
    const uint64_t given_up_before = QRYTransDynLib::get()->GivenUp();

    // The thread takes the first record and the second fills the one-record queue, so the
    // next ones wait for room (one key: they queue in order).
    ASSERT_TRUE(SetText(shm, "key", "0"));
    ASSERT_TRUE(SetText(shm, "key", "1"));
    constexpr int kWaiting = 3;
    std::atomic<int> returned{0};
    std::atomic<int> refused{0};
    std::thread setter([&] {
        for (int i = 2; i < 2 + kWaiting; ++i) {
            if (!SetText(shm, "key", std::to_string(i))) {
                ++refused;
            }
            ++returned;
        }
    });
    QRYTransDynLib::get()->BeginUnload(c.limit_ms);
    // The bound is a hang check only; should it pass, Unload still frees the setter.
    EXPECT_TRUE(tfs_test::WaitFor([&] { return returned == kWaiting; }, std::chrono::seconds(30)))
        << "Sets still wait for room after the unload deadline";
    EXPECT_TRUE(QRYTransDynLib::get()->Unload());
    setter.join();

    std::vector<Frame> frames = ReadFrames(out_);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back().stop);
    if (c.delivered) {
        EXPECT_EQ(refused, 0);
        ASSERT_EQ(frames.size(), 2u + kWaiting + 1);
        for (int i = 0; i < 2 + kWaiting; ++i) {
            EXPECT_EQ(ValueOf(frames[static_cast<size_t>(i)].record), std::to_string(i));
        }
        EXPECT_EQ(QRYTransDynLib::get()->GivenUp(), given_up_before);
    } else {
        EXPECT_EQ(refused, kWaiting);
        EXPECT_EQ(frames.size(), 1u) << "nothing was taken, and the plug-in was stopped";
        // The waiting Sets and the record left in the queue (the one being sent counts as a
        // refused send instead).
        EXPECT_EQ(QRYTransDynLib::get()->GivenUp(), given_up_before + kWaiting + 1);
        EXPECT_NE(log.Text().find("left no room for the record(key length=3) in the time the unload allows"), std::string::npos)
            << log.Text();
        EXPECT_NE(log.Text().find("1 queued record(s) are dropped"), std::string::npos) << log.Text();
    }
}

}  // namespace
