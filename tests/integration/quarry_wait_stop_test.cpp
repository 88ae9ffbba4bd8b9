// A Set that waits for room in its transaction queue and is given a wait stop (QRYWaitStop):
// the stop is asked only while the queue is full, and again in turns while the wait lasts;
// once it says stop, the Set fails with EINTR and its record is neither queued nor numbered,
// while the records around it reach the plug-in (libqrytestsink.so, loaded by name) as always.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ext/quarry/qry_trans_record.h"
#include "ext/quarry/quarry.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

constexpr const char* kSink = "libqrytestsink.so";
constexpr uint64_t kStopMarker = UINT64_MAX;

const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

uint64_t Word(const std::string& bytes, size_t offset)
{
    uint64_t value = 0;
    memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The records in a sink file ([8-byte length][8-byte thread id][record] frames), without the
// stop marker.
std::vector<std::string> ReadRecords(const std::string& path)
{
    const std::string data = tfs_test::ReadFile(path);
    std::vector<std::string> records;
    size_t at = 0;
    while (at + 16 <= data.size()) {
        const uint64_t length = Word(data, at);
        at += 16;
        if (length == kStopMarker) {
            continue;
        }
        EXPECT_LE(at + length, data.size()) << "a frame is cut short";
        records.push_back(data.substr(at, length));
        at += length;
    }
    return records;
}

// A stop that says stop on its `stop_on`-th question (0: never) and counts the questions.
struct CountingStop {
    int stop_on = 0;
    int asked = 0;
    static bool Ask(void* arg)
    {
        auto* self = static_cast<CountingStop*>(arg);
        ++self->asked;
        return self->stop_on != 0 && self->asked >= self->stop_on;
    }
};

class QuarryWaitStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QRYShm::SetTransQueueDepth(1));
        ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
        ASSERT_TRUE(shm_.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    }
    void TearDown() override
    {
        EXPECT_TRUE(QRYTransDynLib::get()->Unload());
        QRYShm::SetTransQueueDepth(1024);
        QRYShm::SetTransThreadPool(1);
    }

    bool Enable(const std::string& sink)
    {
        const std::string parameter = "out=" + out_ + sink;
        return shm_.Transaction(true, nullptr, nullptr, 0, Bytes(parameter), parameter.size() + 1,
                                nullptr);
    }
    bool Set(const std::string& value, const QRYWaitStop* stop)
    {
        const std::string key = "key";
        return shm_.Set(Bytes(key), key.size(), Bytes(value), value.size(), nullptr, true, nullptr,
                        nullptr, nullptr, 0, stop);
    }

    tfs_test::TempDir dir_;
    std::string out_ = dir_.File("sink.out");
    QRYShm shm_;
};

TEST_F(QuarryWaitStop, SetsWithRoomNeverAskTheStop)
{
    ASSERT_TRUE(Enable(""));
    CountingStop counting;
    const QRYWaitStop stop{CountingStop::Ask, &counting, 100};
    for (int i = 0; i < 50; ++i) {
        // A one-record queue that the thread empties: room most of the time, and a short wait
        // (asked, never stopped) now and then.
        ASSERT_TRUE(Set(std::to_string(i), &stop));
    }
    EXPECT_TRUE(QRYTransDynLib::get()->Unload());
    EXPECT_EQ(ReadRecords(out_).size(), 50u);

    // Now with room guaranteed: a deep queue and nothing sent yet.
    ASSERT_TRUE(QRYShm::SetTransQueueDepth(64));
    ASSERT_TRUE(QRYTransDynLib::get()->Load(kSink));
    ASSERT_TRUE(Enable(";block"));
    counting.asked = 0;
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(Set(std::to_string(i), &stop));
    }
    EXPECT_EQ(counting.asked, 0) << "a Set that finds room must not ask";
    QRYTransDynLib::get()->BeginUnload(0);  // the blocked sink takes nothing: no need to wait
}

TEST_F(QuarryWaitStop, AStoppedSetQueuesAndNumbersNothingAndTheOthersGoOn)
{
    // Each send takes a while: the thread holds record 0, record 1 fills the queue.
    ASSERT_TRUE(Enable(";delay_us=200000"));
    ASSERT_TRUE(Set("0", nullptr));
    ASSERT_TRUE(Set("1", nullptr));

    // Asked when the Set finds the queue full, then in turns: the third answer stops it. A
    // 1 ms period makes the third question come long before the thread frees a place.
    CountingStop counting{3};
    const QRYWaitStop stop{CountingStop::Ask, &counting, 1};
    errno = 0;
    EXPECT_FALSE(Set("stopped", &stop));
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(counting.asked, 3);

    ASSERT_TRUE(Set("2", nullptr)) << "a Set without a stop waits for room as always";
    EXPECT_TRUE(QRYTransDynLib::get()->Unload());
    const std::vector<std::string> records = ReadRecords(out_);
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& r = records[i];
        EXPECT_EQ(r.substr(Word(r, QRY_TRANS_OFF_VALUE_OFF), Word(r, QRY_TRANS_OFF_VALUE_LEN)),
                  std::to_string(i));
        EXPECT_EQ(Word(r, QRY_TRANS_OFF_SEQUENCE), i + 1) << "the stopped Set took no number";
    }
}

// Records of any size: a queue holds at most 16 MiB of them whatever its depth, so that a
// program that sets large records cannot fill memory with a deep queue; an empty queue still
// takes one record larger than that, and a small record that fits is not held back by the
// large one refused before it. The plug-in takes nothing (block), the depth is 1024.
TEST_F(QuarryWaitStop, AQueueHoldsSixteenMiBOfRecordsAndAnEmptyOneTakesAnySize)
{
    ASSERT_TRUE(QRYShm::SetTransQueueDepth(1024));
    ASSERT_TRUE(Enable(";block"));
    CountingStop at_once{1};
    const QRYWaitStop stop{CountingStop::Ask, &at_once, 1};

    ASSERT_TRUE(Set(std::string(20 << 20, 'a'), &stop)) << "the empty queue refused a large record";
    EXPECT_EQ(at_once.asked, 0);
    // The thread takes that one and waits in the plug-in; five of 3 MiB fit beside nothing.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Set(std::string(3 << 20, 'b'), nullptr)) << i;
    }
    errno = 0;
    EXPECT_FALSE(Set(std::string(3 << 20, 'c'), &stop)) << "a sixth went past 16 MiB";
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(at_once.asked, 1);
    at_once.asked = 0;
    EXPECT_TRUE(Set("small", &stop)) << "a small record that fits waited";
    EXPECT_EQ(at_once.asked, 0);
    // The plug-in takes nothing: the unload gives it a tenth of a second.
    QRYTransDynLib::get()->BeginUnload(100);
}

// The 16 MiB are the bound of all the queues together, each holding its share (16 MiB / thread
// count): one key's queue takes its share beside the record its thread holds, and records of
// many keys fill the other queues to theirs, so that what waits in the store stays within
// 16 MiB (and one record in each thread) whatever the thread count. The plug-in takes nothing.
class QuarryWaitStopShare : public QuarryWaitStop, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, QuarryWaitStopShare, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

TEST_P(QuarryWaitStopShare, TheQueuesHoldSixteenMiBOfRecordsTogether)
{
    const int threads = GetParam();
    const size_t share = 16 / static_cast<size_t>(threads);   // MiB, in records of about 1 MiB
    ASSERT_TRUE(QRYShm::SetTransQueueDepth(1024));
    ASSERT_TRUE(QRYShm::SetTransThreadPool(threads));
    ASSERT_TRUE(Enable(";block"));
    CountingStop at_once{1};
    const QRYWaitStop stop{CountingStop::Ask, &at_once, 1};
    // Just under 1 MiB with the record's header and key, so that a share holds that many.
    const std::string record((1 << 20) - 4096, 'r');

    // The thread of "key" takes this one (a Set without a stop waits until it has) and waits
    // in the plug-in; its queue then holds its share.
    ASSERT_TRUE(Set(std::string(20 << 20, 'a'), nullptr));
    for (size_t i = 0; i < share; ++i) {
        ASSERT_TRUE(Set(record, nullptr)) << i;
    }
    errno = 0;
    EXPECT_FALSE(Set(record, &stop)) << "one key's queue went past its share";
    EXPECT_EQ(errno, EINTR);

    // Many other keys: the other queues take their shares, and at most one record each for
    // their threads to hold.
    size_t taken = 0;
    for (int k = 0; k < 64 * threads; ++k) {
        const std::string key = "key " + std::to_string(k);
        taken += shm_.Set(Bytes(key), key.size(), Bytes(record), record.size(), nullptr, true, nullptr,
                          nullptr, nullptr, 0, &stop)
                     ? 1
                     : 0;
    }
    const size_t others = static_cast<size_t>(threads - 1);
    EXPECT_GE(taken, others * share);
    EXPECT_LE(taken, others * (share + 1));
    QRYTransDynLib::get()->BeginUnload(100);
}

// A Set that keeps nothing of what it sends (QRYKeep::unless_sent) and whose record is not
// queued keeps the value, as any Set does that could not queue its record.
TEST_F(QuarryWaitStop, AStoppedSetThatKeepsNothingSentKeepsItsValue)
{
    ASSERT_TRUE(Enable(";block"));
    ASSERT_TRUE(Set("held by the thread", nullptr));
    ASSERT_TRUE(Set("fills the queue", nullptr));
    CountingStop at_once{1};
    const QRYWaitStop stop{CountingStop::Ask, &at_once, 1};
    const std::string key = "key";
    const std::string value = "not sent";
    errno = 0;
    EXPECT_FALSE(shm_.Set(Bytes(key), key.size(), Bytes(value), value.size(), nullptr, true, nullptr, nullptr,
                          nullptr, 0, &stop, QRYKeep::unless_sent));
    EXPECT_EQ(errno, EINTR) << "storing the value must not change why the Set failed";
    std::vector<unsigned char> got;
    ASSERT_TRUE(shm_.Get(Bytes(key), key.size(), got));
    EXPECT_EQ(std::string(got.begin(), got.end()), value);
    QRYTransDynLib::get()->BeginUnload(100);
}

}  // namespace
