// Which frames a corvex node takes for a transaction record.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "ext/corvex/cvx_record.h"
#include "tests/support/corvex_test_records.h"

namespace {

using Record = std::vector<uint8_t>;

// The accepted cases run from the smallest record to one with a 4000-byte key and 9000 bytes asked
// for as the value, so the check is not tied to one frame size.
TEST(CvxRecordCheck, AcceptsWellFormedRecords) {
    const Record records[] = {
        cvx_test_record("k", 0, 0),                      // smallest the helper makes
        cvx_test_record("logs/a.log", 5, 300),
        cvx_test_record(std::string(4000, 'x'), 9, 9000),
    };
    for (const Record& r : records) {
        // Starts as a non-null string so that the null seen below proves a successful check clears
        // the reason instead of leaving it alone.
        const char* why = "unset";
        EXPECT_TRUE(cvx_record_check(r.data(), r.size(), &why)) << why;
        EXPECT_EQ(why, nullptr);
    }
    // A record whose regions are all empty is only its header.
    Record empty = cvx_test_record("k", 0, 0);
    // Cutting the frame to the header and zeroing both lengths must go together: the regions then
    // add up to 0 bytes, which is just what is left after the header. The call also passes no
    // place for a reason, which the check has to accept.
    empty.resize(QRY_TRANS_HEADER_SIZE);
    for (size_t off : {QRY_TRANS_OFF_KEY_LEN, QRY_TRANS_OFF_VALUE_LEN}) cvx_test_put_word(empty, off, 0);
    EXPECT_TRUE(cvx_record_check(empty.data(), empty.size(), nullptr));
}

TEST(CvxRecordCheck, RefusesFramesThatAreNotWholeRecords) {
    const Record good = cvx_test_record("logs/a.log", 1, 300);
    struct Case {
        const char* what;
        std::function<void(Record&)> damage;
    };
    // Most entries break one rule and leave the rest of the frame as it was. In the wrapping
    // offset case the value starts at 2^64 - 4, so adding any length of 4 or more gives a small
    // number that a plain "offset + length <= size" test would let through.
    const Case cases[] = {
        {"empty frame", [](Record& r) { r.clear(); }},
        {"one byte short of a header", [](Record& r) { r.resize(QRY_TRANS_HEADER_SIZE - 1); }},
        {"wrong magic", [](Record& r) { cvx_test_put_word(r, QRY_TRANS_OFF_MAGIC, 0); }},
        {"key beyond the frame",
         [](Record& r) { cvx_test_put_word(r, QRY_TRANS_OFF_KEY_OFF, r.size() - 2); }},
        {"key inside the header", [](Record& r) { cvx_test_put_word(r, QRY_TRANS_OFF_KEY_OFF, 8); }},
        {"value length larger than the frame",
         [](Record& r) { cvx_test_put_word(r, QRY_TRANS_OFF_VALUE_LEN, r.size() + 1); }},
        {"offset plus length wraps",
         [](Record& r) { cvx_test_put_word(r, QRY_TRANS_OFF_VALUE_OFF, ~uint64_t{0} - 3); }},
        {"lengths whose sum wraps to the frame size",
         [](Record& r) {
             // key + value + region 3 = 2^64 + (the real key + value): wraps only in a sum.
             cvx_test_put_word(r, QRY_TRANS_OFF_REGION3_LEN, ~uint64_t{0});
             // Region 3 starts right behind the header, inside the frame, so its offset gives no
             // ground for refusal and the huge length has to be noticed.
             cvx_test_put_word(r, QRY_TRANS_OFF_REGION3_OFF, QRY_TRANS_HEADER_SIZE);
             cvx_test_put_word(r, QRY_TRANS_OFF_VALUE_LEN,
                               cvx_test_get_word(r.data(), QRY_TRANS_OFF_VALUE_LEN) + 1);
         }},
        {"frame longer than the regions", [](Record& r) { r.push_back(0); }},
        {"frame shorter than the regions", [](Record& r) { r.pop_back(); }},
        {"extra region not counted",
         [](Record& r) { cvx_test_put_word(r, QRY_TRANS_OFF_REGION4_LEN, 1); }},
    };
    for (const Case& c : cases) {
        // Each damage works on a fresh copy, so faults do not add up from case to case.
        Record r = good;
        c.damage(r);
        const char* why = nullptr;
        EXPECT_FALSE(cvx_record_check(r.data(), r.size(), &why)) << c.what;
        EXPECT_NE(why, nullptr) << c.what;
    }
    // A null frame is refused even with a plausible length, and a refusal needs no place for its
    // reason either.
    EXPECT_FALSE(cvx_record_check(nullptr, 300, nullptr));
}

TEST(CvxRecordCheck, KeyRegionIsWhereTheHeaderSays) {
    // The literal is split because "\077" would be read as one octal escape. The explicit 14
    // counts 10 characters, a zero byte, "77" and a last zero byte; without it the string would
    // end at the first zero.
    std::string key("logs/a.log\0" "77\0", 14);
    Record r = cvx_test_record(key, 3, 200);
    ASSERT_TRUE(cvx_record_check(r.data(), r.size(), nullptr));
    const uint8_t* found = nullptr;
    size_t length = 0;
    cvx_record_key(r.data(), &found, &length);
    // Compared by length, not as a C string, so a key cut at its embedded zero byte would fail
    // here.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found), length), key);
}

}  // namespace
