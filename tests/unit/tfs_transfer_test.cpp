/*
 * Checks the byte formats that carry log lines from writer to reader, along with the functions
 * that build and parse them. Helpers at the top assemble keys' counterparts, line records and
 * values byte by byte, so the builders are compared with an independent layout and the parsers can
 * be given lengths and counts that contradict the data. Lines are built first, joined into a full
 * or compact value, then walked again from a guarded copy. Input for the parsers mostly sits in
 * GuardedBytes, where a read past the end faults, and LogCapture confirms which reason a refusal
 * logged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "lib/tfs_transfer.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::GuardedBytes;
using tfs_test::LogCapture;

// Appends the low byte first, so 314 (0x013a) in 8 bytes becomes 3a 01 and six zero bytes. The
// count must not exceed 8, because shifting a 64-bit value by 64 is undefined.
void PutLE(std::string& out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A line record built by hand: L, seconds, nanoseconds, pid, 263-byte host field, data.
std::string LineBytes(const std::string& data, int64_t sec, int64_t nsec, int32_t pid,
                      const std::string& host) {
    // The fixed part is 8 + 8 + 8 + 4 + 263 = 291 bytes, so 7 bytes of data give a record of 298.
    // The sizes used throughout the tests rest on this sum.
    std::string r;
    PutLE(r, data.size(), 8);
    PutLE(r, static_cast<uint64_t>(sec), 8);
    PutLE(r, static_cast<uint64_t>(nsec), 8);
    PutLE(r, static_cast<uint32_t>(pid), 4);
    std::string field = host;
    // The field has a fixed width: a short name is padded with NULs and a longer one is cut to 263
    // bytes. Without this the data would not start at offset 291.
    field.resize(263, '\0');
    r += field;
    r += data;
    return r;
}

// Puts the 16-byte header, R then C, before the records. Both numbers are written as given and not
// derived from the records, which lets a test state counts that disagree with the bytes.
std::string ValueBytes(uint64_t total, uint64_t count, const std::string& records) {
    std::string v;
    PutLE(v, total, 8);
    PutLE(v, count, 8);
    return v + records;
}

// A compact line record built by hand: L, seconds, nanoseconds (4 bytes), pid, data.
std::string CompactLineBytes(const std::string& data, int64_t sec, int32_t nsec, int32_t pid) {
    // The fixed part is 8 + 8 + 4 + 4 = 24 bytes, since the host name is stored once in the value
    // and not in the record. Three bytes of data make a 27-byte record.
    std::string r;
    PutLE(r, data.size(), 8);
    PutLE(r, static_cast<uint64_t>(sec), 8);
    PutLE(r, static_cast<uint32_t>(nsec), 4);
    PutLE(r, static_cast<uint32_t>(pid), 4);
    return r + data;
}

// A compact value: R, C with the mark, the host name's length and bytes, then the records.
std::string CompactValueBytes(uint64_t total, uint64_t count, uint16_t host_size,
                              const std::string& host, const std::string& records) {
    // As in ValueBytes, the numbers are taken on trust: host_size need not match host. The total
    // passed in has to count the 2-byte length and the name as well as the records if the value is
    // to be consistent.
    std::string v;
    PutLE(v, total, 8);
    PutLE(v, count | TFS_VALUE_COMPACT, 8);
    PutLE(v, host_size, 2);
    return v + host + records;
}

// Copies by length and not up to a NUL, so keys, records and values with embedded NULs compare in
// full.
std::string Bytes(const void* p, size_t n) {
    return std::string(static_cast<const char*>(p), n);
}

// Owns the lines and frees them when the scope ends, including when a failed ASSERT returns from
// the test early. Pointers copied out of the list must not be freed separately.
struct OwnedLines {
    tfs_line_list lines;
    ~OwnedLines() { FreeTfsLine(lines); }
};

// Lines of several shapes (ends, NULs, one long), the i-th written by pid 100 + i.
const std::vector<std::string> kRoundTripTexts = {std::string("one\n\0", 5), std::string("x"),
                                                  std::string(9000, 'q'), std::string("\0", 1)};

// Fills a holder owned by the caller, so lines already built are still freed if a later one fails.
// An ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
// as well.
void BuildRoundTripLines(OwnedLines& owned) {
    for (size_t i = 0; i < kRoundTripTexts.size(); ++i) {
        owned.lines.push_back(BuildTfsLine(kRoundTripTexts[i].data(), kRoundTripTexts[i].size(),
                                           static_cast<pid_t>(100 + i)));
        ASSERT_NE(owned.lines.back(), nullptr);
    }
}

// A component counts only when it is exactly "." or "..". Names that merely start or end with
// dots, "..." and " ." with its leading space do not, nor do the empty components between repeated
// slashes. A null path gives false.
TEST(TfsTransferPath, DotComponents) {
    struct Case {
        const char* path;
        bool has_dot;
    };
    const Case cases[] = {
        {"a/./b", true},   {"a/..", true},     {".", true},          {"..", true},
        {"/../x", true},   {"a//./", true},    {"./a", true},        {"a/.b", false},
        {"a/...", false},  {"a//b/", false},   {"", false},          {".x/x./x.y", false},
        {"..a/b..", false}, {"logs/app.log", false}, {"///", false}, {"a/ ./b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_dot_path_component(c.path), c.has_dot) << c.path;
    }
    EXPECT_FALSE(has_dot_path_component(nullptr));
}

TEST(TfsTransferKey, ByteLayoutAndRoundTripAtAPageEnd) {
    struct Case {
        const char* path;
        pid_t pid;
        std::string bytes;
    };
    // Each literal is split after the first NUL because an octal escape takes up to three digits:
    // "\0" followed directly by 4242 would be read as "\042" and then "42". The explicit length
    // keeps the final NUL, as in 12 + 1 + 4 + 1 = 18.
    const Case cases[] = {
        {"logs/app.log", 4242, std::string("logs/app.log\0" "4242\0", 18)},
        {"x", 7, std::string("x\0" "7\0", 4)},
        {"deep/dir/name with space", 2147483647,
         std::string("deep/dir/name with space\0" "2147483647\0", 36)},
        {"", 1, std::string("\0" "1\0", 3)},
    };
    for (const Case& c : cases) {
        size_t keylen = 0;
        char* key = BuildTfsKey(keylen, c.path, c.pid);
        ASSERT_NE(key, nullptr) << c.path;
        // The 2 covers the NUL after the path and the one after the process id.
        EXPECT_EQ(keylen, strlen(c.path) + std::to_string(c.pid).size() + 2) << c.path;
        EXPECT_EQ(Bytes(key, keylen), c.bytes) << c.path;

        // The key is copied before it is freed, and the parser reads the copy. With the last NUL
        // right at the guard page, scanning one byte too far would fault.
        GuardedBytes guarded(Bytes(key, keylen));
        FreeTfsKey(key);
        const char* path = nullptr;
        const char* pid = nullptr;
        ASSERT_TRUE(ParseTfsKey(guarded.data(), guarded.size(), path, pid)) << c.path;
        EXPECT_STREQ(path, c.path);
        EXPECT_STREQ(pid, std::to_string(c.pid).c_str());
        // No copy of the path is made, so the parsed strings are valid only as long as the key's
        // buffer.
        EXPECT_EQ(path, guarded.data()) << "outputs point into the key";
    }
}

TEST(TfsTransferKey, BuildRefusesMissingOrDottedPaths) {
    size_t keylen = 99;
    {
        LogCapture log;
        EXPECT_EQ(BuildTfsKey(keylen, nullptr, 1), nullptr);
        EXPECT_TRUE(log.Has(" : path is NULL.\n")) << log.Text();
    }
    // A fresh capture for each path keeps a message logged for one from satisfying the check for
    // the next.
    for (const char* path : {"a/../b", "./x", "logs/."}) {
        LogCapture log;
        EXPECT_EQ(BuildTfsKey(keylen, path, 1), nullptr) << path;
        EXPECT_TRUE(log.Has(std::string("path(") + path + ") has \"..\" or \".\"\n"))
            << log.Text();
    }
    LogCapture log;
    FreeTfsKey(nullptr);
    EXPECT_TRUE(log.Has(" : ptfskey is NULL.\n")) << log.Text();
}

TEST(TfsTransferKey, ParseStaysWithinTheKeyLength) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t length;  // the length handed to the parser
        const char* message;
    };
    const std::string good("logs/app.log\0" "4242\0", 18);
    // Besides malformed bytes, a well-formed key is given with a length that is too small. Of its
    // 18 bytes, 17 leave out the NUL after the process id and 12 leave out the one after the path,
    // so the parser has to stop at the length and not at whatever follows.
    const Case cases[] = {
        {"no NUL at all", "logs/app.log", 12, "does not hold a NUL-terminated path."},
        {"path NUL only", std::string("logs/app.log\0" "4242", 17), 17,
         "does not hold a NUL-terminated process id."},
        {"length cuts the pid NUL", good, 17, "does not hold a NUL-terminated process id."},
        {"length cuts the path NUL", good, 12, "does not hold a NUL-terminated path."},
        {"empty key", "", 0, "does not hold a NUL-terminated path."},
        {"dotted path", std::string("a/../b\0" "1\0", 9), 9, "path(a/../b) has \"..\" or \".\""},
    };
    for (const Case& c : cases) {
        // Only the bytes within the length are copied, so they end at the guard page.
        GuardedBytes guarded(c.bytes.substr(0, c.length));
        LogCapture log;
        const char* path = "unset";
        const char* pid = "unset";
        EXPECT_FALSE(ParseTfsKey(guarded.data(), guarded.size(), path, pid)) << c.name;
        EXPECT_TRUE(log.Has(c.message)) << c.name << ": " << log.Text();
        EXPECT_TRUE(log.Has("[ERR]")) << c.name;
    }
    LogCapture log;
    const char* path = nullptr;
    const char* pid = nullptr;
    EXPECT_FALSE(ParseTfsKey(nullptr, 18, path, pid));
    EXPECT_TRUE(log.Has(" : ptfskey is NULL.\n")) << log.Text();

    // Bytes after the second NUL do not matter.
    GuardedBytes padded(good + "xyz");
    EXPECT_TRUE(ParseTfsKey(padded.data(), padded.size(), path, pid));
    EXPECT_STREQ(pid, "4242");
}

TEST(TfsTransferLine, ByteLayoutMatchesAHandBuiltRecord) {
    const std::string data("hello\n\0", 7);
    struct timespec before {};
    struct timespec after {};
    // The coarse clock advances in ticks, so both readings and the line's stamp may be equal; the
    // bounds below therefore include their ends. A bound from the precise clock could already lie
    // ahead of a coarse stamp taken just after it.
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &before), 0);
    tfs_line* line = BuildTfsLine(data.data(), data.size(), 31337);
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &after), 0);
    ASSERT_NE(line, nullptr);
    // Handing the line over here, before the remaining checks, means a failing ASSERT below still
    // frees it.
    OwnedLines owned{{line}};

    const std::string got = Bytes(line, tfs_line_size(line));
    ASSERT_EQ(got.size(), 298u);
    // The time is only known within [before, after]; take it from the record, check it lies
    // there, and compare every byte against a record built by hand with that time.
    int64_t sec;
    int64_t nsec;
    // The seconds start at offset 8, after L, and the nanoseconds at 16. Copying avoids reading an
    // integer from a char buffer that may not be aligned for it.
    memcpy(&sec, got.data() + 8, 8);
    memcpy(&nsec, got.data() + 16, 8);
    const int64_t stamp = sec * 1000000000 + nsec;
    EXPECT_GE(stamp, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(stamp, after.tv_sec * 1000000000LL + after.tv_nsec);
    EXPECT_EQ(got, LineBytes(data, sec, nsec, 31337, get_local_hostname()));
    EXPECT_GT(strlen(get_local_hostname()), 0u);

    // The accessors read the same fields the layout names.
    EXPECT_EQ(line->length, 7u);
    EXPECT_EQ(line->pid, 31337);
    EXPECT_STREQ(line->hostname, get_local_hostname());
    EXPECT_EQ(Bytes(tfs_line_data(line), 7), data);
}

TEST(TfsTransferLine, RefusesEmptyDataAndFreesAList) {
    // The two passes separate the conditions: real data with length 0, then null data with length
    // 5.
    for (size_t length : {size_t{0}, size_t{5}}) {
        LogCapture log;
        EXPECT_EQ(BuildTfsLine(length == 0 ? "abc" : nullptr, length, 1), nullptr);
        EXPECT_TRUE(log.Has(" : data or length are empty.\n")) << log.Text();
    }
    // The null in the middle shows that freeing logs it and carries on, and that the list ends up
    // empty with no dangling pointers left in it.
    tfs_line_list lines{BuildTfsLine("a", 1, 1), nullptr, BuildTfsLine("b", 1, 2)};
    LogCapture log;
    FreeTfsLine(lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(log.Has(" : ptfsline is NULL.\n")) << log.Text();
}

TEST(TfsTransferValue, ByteLayoutMatchesHandBuiltRecords) {
    OwnedLines owned;
    owned.lines.push_back(BuildTfsLine("first\n", 7, 10));  // with its NUL
    // A process id of -1 checks that the four bytes are kept as they are, here ff ff ff ff.
    owned.lines.push_back(BuildTfsLine("x", 1, -1));
    owned.lines.push_back(BuildTfsLine(std::string(5000, 'z').c_str(), 5000, 12));
    for (tfs_line* l : owned.lines) ASSERT_NE(l, nullptr);

    tfs_value* value = BuildTfsValue(owned.lines);
    ASSERT_NE(value, nullptr);
    std::string records;
    // Time and host are taken from the built lines, because they vary by run and machine. What is
    // under test is the order of the records and the absence of padding between them.
    for (const tfs_line* l : owned.lines) {
        records += LineBytes(std::string(tfs_line_data(l), l->length), l->tv_sec, l->tv_nsec,
                             l->pid, l->hostname);
    }
    // Three fixed parts of 291 bytes plus 5008 bytes of data make R = 5881. R leaves out the
    // 16-byte header, so the whole value is 5897 bytes.
    const uint64_t r = 3 * 291 + 7 + 1 + 5000;
    EXPECT_EQ(tfs_value_size(value), 16 + r);
    EXPECT_SAME_BYTES(ValueBytes(r, 3, records), Bytes(value, tfs_value_size(value)));
    free(value);
    EXPECT_EQ(owned.lines.size(), 3u) << "the list is left to its owner";

    // One record of seven bytes: R = 298, C = 1, 314 bytes in all.
    OwnedLines one;
    one.lines.push_back(BuildTfsLine("abcdef", 7, 5));
    tfs_value* small = BuildTfsValue(one.lines);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->total, 298u);
    EXPECT_EQ(small->count, 1u);
    EXPECT_EQ(tfs_value_size(small), 314u);
    free(small);

    LogCapture log;
    EXPECT_EQ(BuildTfsValue(tfs_line_list{}), nullptr);
    EXPECT_TRUE(log.Has(" : data or length are empty.\n")) << log.Text();
}

TEST(TfsTransferValue, RoundTripThroughAGuardedCopy) {
    const std::vector<std::string>& texts = kRoundTripTexts;
    OwnedLines owned;
    ASSERT_NO_FATAL_FAILURE(BuildRoundTripLines(owned));
    tfs_value* value = BuildTfsValue(owned.lines);
    ASSERT_NE(value, nullptr);
    GuardedBytes guarded(Bytes(value, tfs_value_size(value)));
    free(value);

    size_t count = 0;
    const tfs_line* line =
        GetTfsLines(reinterpret_cast<const tfs_value*>(guarded.data()), guarded.size(), count);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(count, texts.size());
    for (size_t i = 0; i < count; ++i) {
        EXPECT_SAME_BYTES(texts[i], Bytes(tfs_line_data(line), line->length)) << i;
        EXPECT_EQ(line->pid, static_cast<int32_t>(100 + i));
        EXPECT_STREQ(line->hostname, get_local_hostname());
        // The step is skipped after the last record, since the next position is the guard page. It
        // also leaves line on the last record for the check that it ends exactly where the value
        // does.
        if (i + 1 < count) line = tfs_next_line(line);
    }
    EXPECT_EQ(reinterpret_cast<const char*>(line) + tfs_line_size(line),
              guarded.data() + guarded.size());

    // A region longer than the value is fine; only R bytes are walked.
    std::string longer = Bytes(guarded.data(), guarded.size()) + "trailing";
    GuardedBytes roomy(longer);
    EXPECT_NE(GetTfsLines(reinterpret_cast<const tfs_value*>(roomy.data()), roomy.size(), count),
              nullptr);
    EXPECT_EQ(count, texts.size());
}

TEST(TfsTransferValue, CountsThatOverrunTheValueAreRefused) {
    const std::string rec7 = LineBytes("abcdefg", 1, 2, 3, "host");  // 298 bytes
    const std::string rec1 = LineBytes("z", 1, 2, 3, "host");        // 292 bytes
    std::string huge_l = rec7;
    for (int i = 0; i < 8; ++i) huge_l[i] = static_cast<char>(0xff);  // L = 2^64 - 1
    // 2^64 - 1 - 290 is 2^64 - 291, so adding the 291-byte fixed part gives exactly 0. A reader
    // that adds before comparing would find that this record fits.
    std::string wrap_l = rec7;
    const uint64_t wrapping = UINT64_MAX - 290;  // 291 + L wraps to 0
    memcpy(&wrap_l[0], &wrapping, 8);
    std::string long_l = rec7;
    // L becomes 8 while 7 bytes follow, so the record would need 299 bytes of the 298 available.
    long_l[0] = 8;  // one byte more data than there is

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The cases go from the header to the records. With R = 2^64 - 1, adding the 16-byte header
    // wraps to 15, which a plain sum would accept as fitting. In the cut header case 100 bytes are
    // left after the first record, fewer than the 291 a fixed part takes. The last two hold whole
    // records that C does not account for: R has to be used up exactly, not just not exceeded.
    const Case cases[] = {
        {"shorter than the header", std::string(15, '\0'), "shorter than its header."},
        {"R of 274", ValueBytes(274, 1, std::string(274, 'a')), "There is no lines data in value."},
        {"R of 0", ValueBytes(0, 0, ""), "There is no lines data in value."},
        {"R beyond the data", ValueBytes(299, 1, rec7), "overrun the value length"},
        {"R that wraps with the header", ValueBytes(UINT64_MAX, 1, rec7),
         "overrun the value length"},
        {"R that wraps to a small sum", ValueBytes(UINT64_MAX - 5, 1, rec7),
         "overrun the value length"},
        {"C beyond the records", ValueBytes(298, 2, rec7), "Line record 1 of 2 overruns"},
        {"C of 2^64 - 1", ValueBytes(298, UINT64_MAX, rec7), "Line record 1 of"},
        {"second header cut", ValueBytes(298 + 100, 2, rec7 + std::string(100, 'h')),
         "Line record 1 of 2 overruns"},
        {"data past R", ValueBytes(298, 1, long_l), "Line record 0 of 1 overruns"},
        {"L of 2^64 - 1", ValueBytes(298, 1, huge_l), "Line record 0 of 1 overruns"},
        {"291 + L wraps", ValueBytes(298, 1, wrap_l), "Line record 0 of 1 overruns"},
        {"second L past R", ValueBytes(298 + 292, 2, rec7 + long_l.substr(0, 292)),
         "Line record 1 of 2 overruns"},
        {"C of 0 with records", ValueBytes(298, 0, rec7), "unused"},
        {"records short of R", ValueBytes(298 + 292, 1, rec7 + rec1), "unused"},
    };
    for (const Case& c : cases) {
        GuardedBytes guarded(c.bytes);
        LogCapture log;
        size_t count = 12345;
        EXPECT_EQ(
            GetTfsLines(reinterpret_cast<const tfs_value*>(guarded.data()), guarded.size(), count),
            nullptr)
            << c.name;
        // Checking the message as well as the null result ties a refusal to the intended rule, as
        // a case could otherwise be turned down for another reason.
        EXPECT_TRUE(log.Has(c.message)) << c.name << ": " << log.Text();
        EXPECT_TRUE(log.Has("[ERR]")) << c.name;
    }
    // The same bytes with correct counts pass, so the refusals above are due to the counts.
    GuardedBytes two(ValueBytes(298 + 292, 2, rec7 + rec1));
    size_t count = 0;
    EXPECT_NE(GetTfsLines(reinterpret_cast<const tfs_value*>(two.data()), two.size(), count),
              nullptr);
    EXPECT_EQ(count, 2u);

    LogCapture log;
    EXPECT_EQ(GetTfsLines(nullptr, 100, count), nullptr);
    EXPECT_TRUE(log.Has(" : ptfsval is NULL.\n")) << log.Text();
}

// The queue a client keeps between a write and its send gives, in both layouts, the very
// value that records of the same lines give; its records keep their order across the moves a
// send makes (taken whole, put back in front of lines queued since).
TEST(TfsTransferValue, AQueueOfLinesMakesTheValueItsRecordsMake) {
    OwnedLines owned;
    ASSERT_NO_FATAL_FAILURE(BuildRoundTripLines(owned));
    for (size_t i = 0; i < owned.lines.size(); ++i) {
        // Distinct stamps make a swapped pair of records show up in the byte comparison and in
        // FirstSeconds. Counting down from 999999999 keeps the nanoseconds below one second.
        owned.lines[i]->tv_sec = 1700000000 + static_cast<int64_t>(i);
        owned.lines[i]->tv_nsec = 999999999 - static_cast<int64_t>(i);
    }
    // The ASSERT inside returns only from the lambda, which is why the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE.
    auto append = [](TfsLineQueue& queue, const tfs_line* l) {
        ASSERT_TRUE(queue.Append(tfs_line_data(l), l->length, l->pid, l->tv_sec, l->tv_nsec));
    };
    // Lines 0 and 1 were taken out for a send; 2 and 3 were queued meanwhile; the send
    // failed, so 0 and 1 go back in front.
    TfsLineQueue taken;
    TfsLineQueue queue;
    ASSERT_NO_FATAL_FAILURE(append(queue, owned.lines[0]));
    // The second line through BeginRecord and EndRecord with less than it reserved.
    const tfs_line* one = owned.lines[1];
    // Reserves 51 bytes for a one-byte line. EndRecord is then told the length really written, and
    // the later RecordBytes check would be 50 too high if the reserve were counted.
    char* room = queue.BeginRecord(one->length + 50);
    ASSERT_NE(room, nullptr);
    memcpy(room, tfs_line_data(one), one->length);
    queue.EndRecord(one->length, one->pid, one->tv_sec, one->tv_nsec);
    taken.Swap(queue);
    EXPECT_TRUE(queue.Empty());
    TfsLineQueue later;
    ASSERT_NO_FATAL_FAILURE(append(later, owned.lines[2]));
    ASSERT_NO_FATAL_FAILURE(append(later, owned.lines[3]));
    ASSERT_TRUE(queue.Take(later));
    EXPECT_TRUE(later.Empty());
    ASSERT_TRUE(queue.Prepend(taken));
    EXPECT_TRUE(taken.Empty());
    ASSERT_EQ(queue.Count(), owned.lines.size());
    EXPECT_EQ(queue.FirstSeconds(), 1700000000);
    size_t record_bytes = 0;
    // The sum uses full records even though the queue can also produce compact values: 4 * 291 +
    // 9007 = 10171 bytes.
    for (const tfs_line* l : owned.lines) record_bytes += tfs_line_size(l);
    EXPECT_EQ(queue.RecordBytes(), record_bytes);

    const TfsLineQueue none;
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "full");
        tfs_value* want = BuildTfsValue(owned.lines, compact);
        tfs_value* got = BuildTfsValue(queue, none, compact);
        // The same split between the queue and a write's own lines makes the same value.
        TfsLineQueue first;
        TfsLineQueue then;
        ASSERT_NO_FATAL_FAILURE(append(first, owned.lines[0]));
        for (size_t i = 1; i < owned.lines.size(); ++i) {
            ASSERT_NO_FATAL_FAILURE(append(then, owned.lines[i]));
        }
        tfs_value* split = BuildTfsValue(first, then, compact);
        ASSERT_NE(want, nullptr);
        ASSERT_NE(got, nullptr);
        ASSERT_NE(split, nullptr);
        EXPECT_SAME_BYTES(Bytes(want, tfs_value_size(want)), Bytes(got, tfs_value_size(got)));
        EXPECT_SAME_BYTES(Bytes(want, tfs_value_size(want)),
                          Bytes(split, tfs_value_size(split)));
        free(want);
        free(got);
        free(split);
    }
    EXPECT_EQ(BuildTfsValue(none, none, true), nullptr);
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(TfsTransferValue, CompactLayoutByteForByteAndWalkedLikeTheFullOne) {
    const std::vector<std::string>& texts = kRoundTripTexts;
    OwnedLines owned;
    ASSERT_NO_FATAL_FAILURE(BuildRoundTripLines(owned));
    // These lists copy the pointers, not the lines, and do not free them; owned remains the only
    // owner.
    tfs_line_list first(owned.lines.begin(), owned.lines.begin() + 1);
    tfs_line_list then(owned.lines.begin() + 1, owned.lines.end());
    tfs_value* compact = BuildTfsValue(first, then, true);
    ASSERT_NE(compact, nullptr);
    const std::string host = get_local_hostname();
    std::string records;
    for (const tfs_line* l : owned.lines) {
        records += CompactLineBytes(std::string(tfs_line_data(l), l->length), l->tv_sec,
                                    static_cast<int32_t>(l->tv_nsec), l->pid);
    }
    const std::string host_bytes = host + std::string(1, '\0');
    // Unlike in the full layout, R includes the 2-byte length and the host name with its NUL, in
    // addition to the records.
    const uint64_t r = 2 + host_bytes.size() + records.size();
    EXPECT_TRUE(tfs_value_is_compact(compact));
    // The stored count field also carries the compact mark, so the number of lines has to be read
    // through tfs_value_count.
    EXPECT_EQ(tfs_value_count(compact), texts.size());
    EXPECT_SAME_BYTES(CompactValueBytes(r, texts.size(), static_cast<uint16_t>(host_bytes.size()),
                                        host_bytes, records),
                      Bytes(compact, tfs_value_size(compact)));

    // Both layouts give the same lines through the walker; the full one is also what the
    // reader of full records alone accepts, and that reader refuses the compact one.
    tfs_value* full = BuildTfsValue(owned.lines);
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(tfs_value_is_compact(full));
    GuardedBytes guarded_compact(Bytes(compact, tfs_value_size(compact)));
    GuardedBytes guarded_full(Bytes(full, tfs_value_size(full)));
    free(compact);
    free(full);
    for (const GuardedBytes* g : {&guarded_compact, &guarded_full}) {
        TfsValueLines lines;
        ASSERT_TRUE(lines.Open(reinterpret_cast<const tfs_value*>(g->data()), g->size()));
        ASSERT_EQ(lines.Count(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            tfs_line_view line;
            // Next is called exactly Count times, after Open has accepted the value; it gives no
            // result here that could signal the end.
            lines.Next(line);
            const tfs_line* want = owned.lines[i];
            EXPECT_SAME_BYTES(texts[i], Bytes(line.data, line.length)) << i;
            EXPECT_EQ(line.pid, static_cast<int32_t>(100 + i));
            EXPECT_EQ(line.tv_sec, want->tv_sec);
            EXPECT_EQ(line.tv_nsec, want->tv_nsec);
            // strnlen keeps the read within the size given in the view, which suits both the
            // padded field of the full layout and the shorter name of the compact one.
            EXPECT_EQ(std::string(line.hostname, strnlen(line.hostname, line.hostname_size)), host);
        }
    }
    LogCapture log;
    size_t count = 0;
    EXPECT_EQ(GetTfsLines(reinterpret_cast<const tfs_value*>(guarded_compact.data()),
                          guarded_compact.size(), count),
              nullptr);
    EXPECT_TRUE(log.Has("[ERR]")) << log.Text();
}

TEST(TfsTransferValue, CompactValuesThatDoNotFitAreRefused) {
    const std::string rec3 = CompactLineBytes("abc", 1, 2, 3);  // 27 bytes
    const std::string host("h\0", 2);
    auto value = [&](uint64_t total, uint64_t count, uint16_t host_size, const std::string& h,
                     const std::string& records) {
        return CompactValueBytes(total, count, host_size, h, records);
    };
    std::string long_l = rec3;
    long_l[0] = 4;  // one byte more data than there is
    std::string huge_l = rec3;
    for (int i = 0; i < 8; ++i) huge_l[i] = static_cast<char>(0xff);
    // The 2-byte host length, the name "h" with its NUL and one record: R = 31, and 47 bytes with
    // the header.
    const uint64_t ok_r = 2 + 2 + 27;

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The host name is checked before the records. With R = 4, a name of 3 bytes does not fit
    // because the length field already takes 2. "hh" has the right size but no NUL at its end. The
    // final case adds 27 to R for a second record while C stays 1, so bytes are left over.
    const Case cases[] = {
        {"R beyond the data", value(ok_r + 1, 1, 2, host, rec3), "overrun the value length"},
        {"R that wraps", value(UINT64_MAX, 1, 2, host, rec3), "overrun the value length"},
        {"R too short for the host length", value(1, 1, 2, "", std::string(1, 'x')),
         "There is no lines data"},
        {"host name of 0 bytes", value(ok_r, 1, 0, host, rec3), "host name(0 bytes)"},
        {"host name past 256 bytes", value(ok_r, 1, 257, host, rec3), "host name(257 bytes)"},
        {"host name past R", value(4, 1, 3, host, ""), "host name(3 bytes)"},
        {"host name without its NUL", value(ok_r, 1, 2, "hh", rec3), "lacks its NUL"},
        {"C beyond the records", value(ok_r, 2, 2, host, rec3), "Line record 1 of 2 overruns"},
        {"data past R", value(ok_r, 1, 2, host, long_l), "Line record 0 of 1 overruns"},
        {"L of 2^64 - 1", value(ok_r, 1, 2, host, huge_l), "Line record 0 of 1 overruns"},
        {"C of 0", value(ok_r, 0, 2, host, rec3), "unused"},
        {"records short of R", value(ok_r + 27, 1, 2, host, rec3 + rec3), "unused"},
    };
    for (const Case& c : cases) {
        GuardedBytes guarded(c.bytes);
        LogCapture log;
        TfsValueLines lines;
        EXPECT_FALSE(lines.Open(reinterpret_cast<const tfs_value*>(guarded.data()), guarded.size()))
            << c.name;
        EXPECT_TRUE(log.Has(c.message)) << c.name << ": " << log.Text();
    }
    // The same bytes with correct counts pass.
    GuardedBytes two(value(ok_r + 27, 2, 2, host, rec3 + rec3));
    TfsValueLines lines;
    ASSERT_TRUE(lines.Open(reinterpret_cast<const tfs_value*>(two.data()), two.size()));
    EXPECT_EQ(lines.Count(), 2u);
}

TEST(TfsTransferRecord, HeaderFieldsAreReadWithinTheBody) {
    std::string header;
    // Thirteen 8-byte words make the 104-byte header. The offsets follow from the lengths: the
    // value starts at 104 + 18 = 122, and the three regions at 122 + 314 = 436, then 437 and 439.
    const uint64_t words[13] = {0x0001545259510000ULL, 9, 4, 18, 314, 1, 2, 3, 104, 122, 436,
                                437, 439};
    for (uint64_t w : words) PutLE(header, w, 8);
    ASSERT_EQ(header.size(), QRY_TRANS_HEADER_SIZE);

    GuardedBytes exact(header);
    tfs_trans_fields f{};
    ASSERT_TRUE(GetTfsTransFields(exact.data(), exact.size(), f));
    EXPECT_EQ(f.command, 4u);
    EXPECT_EQ(f.key_length, 18u);
    EXPECT_EQ(f.value_length, 314u);
    EXPECT_EQ(f.region_length[0], 1u);
    EXPECT_EQ(f.region_length[1], 2u);
    EXPECT_EQ(f.region_length[2], 3u);
    EXPECT_EQ(f.key_offset, 104u);
    EXPECT_EQ(f.value_offset, 122u);
    // The total covers the header and the five lengths, 442 here, which matches the last region's
    // offset of 439 plus its 3 bytes.
    EXPECT_EQ(f.total, 104u + 18 + 314 + 1 + 2 + 3);
    EXPECT_FALSE(f.total_wraps);

    // One byte short of the header is enough for a refusal, and so is a null body with a
    // sufficient length.
    GuardedBytes short_body(header.substr(0, 103));
    EXPECT_FALSE(GetTfsTransFields(short_body.data(), short_body.size(), f));
    EXPECT_FALSE(GetTfsTransFields(nullptr, 104, f));

    // Lengths whose sum passes 2^64 are flagged rather than wrapped into a small total.
    std::string wrapping = header;
    // The value length becomes 2^64 - 101. The header, key and regions add 104 + 18 + 6 = 128, so
    // a wrapped sum would be only 27 and could pass for a short record. The call still succeeds,
    // so a caller has to look at total_wraps before relying on total.
    const uint64_t big = UINT64_MAX - 100;
    memcpy(&wrapping[QRY_TRANS_OFF_VALUE_LEN], &big, 8);
    GuardedBytes wraps(wrapping);
    ASSERT_TRUE(GetTfsTransFields(wraps.data(), wraps.size(), f));
    EXPECT_TRUE(f.total_wraps);
}

}  // namespace
