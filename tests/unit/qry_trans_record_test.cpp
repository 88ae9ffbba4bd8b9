// The transaction record's codec: what the store builds passes the one check every reader
// makes, and each way a record can be wrong is named as the first fault in the check's order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ext/quarry/qry_trans_record.h"

namespace {

// The size function must be asked first, because the builder writes into a buffer the caller has
// already allocated. The key and value are copied in, so the record does not depend on the strings
// passed here.
std::vector<unsigned char> built(const std::string& key, const std::string& value) {
    std::vector<unsigned char> record(qry_trans_set_size(key.size(), value.size()));
    qry_trans_build_set(record.data(), key.data(), key.size(), value.data(), value.size());
    return record;
}

TEST(QryTransRecord, ASetAsTheStoreBuildsItPassesWithItsRegions) {
    // The literal is split so that \0 and 42 are not read together as the octal escape \042. The
    // length of 14 is 10 for the path, 1 for its NUL, 2 for the digits and 1 for the last NUL.
    const std::string key("logs/a.log\0" "42\0", 14);
    const std::string value(300, 'v');
    std::vector<unsigned char> record = built(key, value);
    // The regions follow the header without padding: header size + 14 + 300.
    ASSERT_EQ(record.size(), QRY_TRANS_HEADER_SIZE + key.size() + value.size());
    // The sequence number is written into the finished record, separately from the build.
    qry_trans_put_word(record.data(), QRY_TRANS_OFF_SEQUENCE, 7);
    QryTransHeader header;
    ASSERT_EQ(qry_trans_check(record.data(), record.size(), &header), QryTransFault::kNone);
    EXPECT_EQ(header.sequence, 7u);
    EXPECT_EQ(header.command, QRY_TRANS_CMD_SET);
    EXPECT_EQ(header.total, record.size());
    // Offsets count from the start of the record, header included.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) +
                              header.offset[QRY_TRANS_KEY],
                          header.length[QRY_TRANS_KEY]),
              key);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) +
                              header.offset[QRY_TRANS_VALUE],
                          header.length[QRY_TRANS_VALUE]),
              value);
    // An empty value is a record too (what a reader makes of it is its own business).
    std::vector<unsigned char> no_value = built("k", "");
    EXPECT_EQ(qry_trans_check(no_value.data(), no_value.size(), &header), QryTransFault::kNone);
}

TEST(QryTransRecord, EachFaultIsTheFirstInTheCheckOrder) {
    using Record = std::vector<unsigned char>;
    const Record good = built("key", std::string(50, 'x'));
    auto put = [](Record& r, size_t offset, uint64_t value) {
        qry_trans_put_word(r.data(), offset, value);
    };
    struct Case {
        const char* name;
        std::function<void(Record&)> damage;
        QryTransFault fault;
    };
    // The key has 3 bytes and the value 50. A region 4 length of 2^64 - 11 takes the sum past
    // 2^64, which is reported as a wrap and not a mismatch. A value offset of 2^64 - 4 plus 50
    // wraps to 46, which a plain comparison of the end would take as inside. Region 5 has length
    // zero, so its offset is not checked.
    const Case cases[] = {
        {"empty", [](Record& r) { r.clear(); }, QryTransFault::kShort},
        {"a byte short of a header", [](Record& r) { r.resize(QRY_TRANS_HEADER_SIZE - 1); },
         QryTransFault::kShort},
        {"another magic", [&](Record& r) { put(r, QRY_TRANS_OFF_MAGIC, 1); }, QryTransFault::kMagic},
        {"another magic and a wrong length",
         [&](Record& r) {
             // Both the magic and the length are wrong here. The expected kMagic shows that the
             // magic is checked before the lengths.
             put(r, QRY_TRANS_OFF_MAGIC, 1);
             r.push_back(0);
         },
         QryTransFault::kMagic},
        {"lengths that wrap",
         [&](Record& r) { put(r, QRY_TRANS_OFF_REGION4_LEN, ~uint64_t{0} - 10); },
         QryTransFault::kLengthsWrap},
        {"one byte long", [](Record& r) { r.push_back(0); }, QryTransFault::kLengthMismatch},
        {"one byte short", [](Record& r) { r.pop_back(); }, QryTransFault::kLengthMismatch},
        {"a region not counted", [&](Record& r) { put(r, QRY_TRANS_OFF_REGION3_LEN, 1); },
         QryTransFault::kLengthMismatch},
        {"the key inside the header",
         [&](Record& r) { put(r, QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_HEADER_SIZE - 1); },
         QryTransFault::kRegionOutside},
        {"the value past the end",
         [&](Record& r) { put(r, QRY_TRANS_OFF_VALUE_OFF, r.size() - 10); },
         QryTransFault::kRegionOutside},
        {"an offset that wraps with its length",
         [&](Record& r) { put(r, QRY_TRANS_OFF_VALUE_OFF, ~uint64_t{0} - 3); },
         QryTransFault::kRegionOutside},
        {"an empty region anywhere",
         [&](Record& r) { put(r, QRY_TRANS_OFF_REGION5_OFF, ~uint64_t{0}); },
         QryTransFault::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so faults do not add up from row to row.
        Record r = good;
        c.damage(r);
        QryTransHeader header;
        // The empty record is passed as a null pointer with size 0, so the size has to be checked
        // before any byte is read.
        EXPECT_EQ(qry_trans_check(r.empty() ? nullptr : r.data(), r.size(), &header), c.fault);
    }
}

}  // namespace
