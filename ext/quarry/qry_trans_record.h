// The transaction record: what the store hands its transaction plug-in for every set made
// while the transaction is enabled, and what the messaging network delivers as one message.
//
// A 104-byte header of little-endian unsigned 64-bit words, then the regions back to back:
//   0  magic and version (QRY_TRANS_MAGIC)     56  length of region 5 (further data)
//   8  sequence number, per store handle       64  offset of the key
//  16  command type (QRY_TRANS_CMD_...)        72  offset of the value
//  24  key length                              80  offset of region 3
//  32  value length                            88  offset of region 4
//  40  length of region 3                      96  offset of region 5
//  48  length of region 4
// Offsets count from the start of the record. Total length: 104 + the five region lengths.
//
// The codec below is the only code that reads or writes these words: the store builds records
// with qry_trans_build_set, and every reader (the messaging node, the receiving program)
// checks a record with qry_trans_check before it trusts a length or an offset, so that what
// one of them accepts the others accept too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint64_t QRY_TRANS_MAGIC = 0x0001'5452'5951'0000ULL;  // "QYRT" and version 1
inline constexpr size_t QRY_TRANS_HEADER_SIZE = 104;

enum QryTransCmd : uint64_t {
    QRY_TRANS_CMD_SET = 0,
    QRY_TRANS_CMD_SET_ATTR = 1,
    QRY_TRANS_CMD_REMOVE = 2,
    QRY_TRANS_CMD_EXPIRE = 3,
    QRY_TRANS_CMD_SET_SUBKEYS = 4,
};

enum QryTransField : size_t {
    QRY_TRANS_OFF_MAGIC = 0,
    QRY_TRANS_OFF_SEQUENCE = 8,
    QRY_TRANS_OFF_COMMAND = 16,
    QRY_TRANS_OFF_KEY_LEN = 24,
    QRY_TRANS_OFF_VALUE_LEN = 32,
    QRY_TRANS_OFF_REGION3_LEN = 40,
    QRY_TRANS_OFF_REGION4_LEN = 48,
    QRY_TRANS_OFF_REGION5_LEN = 56,
    QRY_TRANS_OFF_KEY_OFF = 64,
    QRY_TRANS_OFF_VALUE_OFF = 72,
    QRY_TRANS_OFF_REGION3_OFF = 80,
    QRY_TRANS_OFF_REGION4_OFF = 88,
    QRY_TRANS_OFF_REGION5_OFF = 96,
};

// A word at any alignment. The platform is little-endian (x86-64), as the record is, so a
// word is stored as it lies in memory.
inline uint64_t qry_trans_word(const void* record, size_t offset) {
    uint64_t value;
    memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof(value));
    return value;
}

inline void qry_trans_put_word(void* record, size_t offset, uint64_t value) {
    memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof(value));
}

// The five regions in the order of their words: key, value, then regions 3, 4 and 5.
inline constexpr size_t QRY_TRANS_REGIONS = 5;
inline constexpr size_t QRY_TRANS_LEN_FIELD[QRY_TRANS_REGIONS] = {
    QRY_TRANS_OFF_KEY_LEN, QRY_TRANS_OFF_VALUE_LEN, QRY_TRANS_OFF_REGION3_LEN,
    QRY_TRANS_OFF_REGION4_LEN, QRY_TRANS_OFF_REGION5_LEN};
inline constexpr size_t QRY_TRANS_OFF_FIELD[QRY_TRANS_REGIONS] = {
    QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_OFF_VALUE_OFF, QRY_TRANS_OFF_REGION3_OFF,
    QRY_TRANS_OFF_REGION4_OFF, QRY_TRANS_OFF_REGION5_OFF};
inline constexpr size_t QRY_TRANS_KEY = 0;
inline constexpr size_t QRY_TRANS_VALUE = 1;

// The header's words, read once.
struct QryTransHeader {
    uint64_t magic = 0;
    uint64_t sequence = 0;
    uint64_t command = 0;
    uint64_t length[QRY_TRANS_REGIONS] = {};
    uint64_t offset[QRY_TRANS_REGIONS] = {};
    uint64_t total = 0;        // 104 + the five lengths; meaningless when total_wraps
    bool total_wraps = false;  // that sum does not fit in 64 bits
};

// Reads the header of a record of `length` bytes. False, reading nothing, when the record is
// null or shorter than the header.
inline bool qry_trans_read_header(const void* record, size_t length, QryTransHeader* header) {
    if (record == nullptr || length < QRY_TRANS_HEADER_SIZE) return false;
    header->magic = qry_trans_word(record, QRY_TRANS_OFF_MAGIC);
    header->sequence = qry_trans_word(record, QRY_TRANS_OFF_SEQUENCE);
    header->command = qry_trans_word(record, QRY_TRANS_OFF_COMMAND);
    uint64_t total = QRY_TRANS_HEADER_SIZE;
    bool wraps = false;
    for (size_t i = 0; i < QRY_TRANS_REGIONS; ++i) {
        header->length[i] = qry_trans_word(record, QRY_TRANS_LEN_FIELD[i]);
        header->offset[i] = qry_trans_word(record, QRY_TRANS_OFF_FIELD[i]);
        wraps |= __builtin_add_overflow(total, header->length[i], &total);
    }
    header->total = total;
    header->total_wraps = wraps;
    return true;
}

// What is wrong with a record, the first of these in this order.
enum class QryTransFault {
    kNone,
    kShort,            // null, or shorter than the 104-byte header
    kMagic,            // the first word is not QRY_TRANS_MAGIC
    kLengthsWrap,      // the region lengths add up beyond 64 bits
    kLengthMismatch,   // 104 + the region lengths is not the record's length
    kRegionOutside,    // a region that is not empty starts inside the header or ends past
                       // the record
};

// The one check of a record of `length` bytes. `header` is filled whenever the record holds a
// header (every fault but kShort), so a caller can still name what it read.
inline QryTransFault qry_trans_check(const void* record, size_t length, QryTransHeader* header) {
    if (!qry_trans_read_header(record, length, header)) return QryTransFault::kShort;
    if (header->magic != QRY_TRANS_MAGIC) return QryTransFault::kMagic;
    if (header->total_wraps) return QryTransFault::kLengthsWrap;
    if (header->total != length) return QryTransFault::kLengthMismatch;
    for (size_t i = 0; i < QRY_TRANS_REGIONS; ++i) {
        const uint64_t offset = header->offset[i];
        if (header->length[i] != 0 &&
            (offset < QRY_TRANS_HEADER_SIZE || offset > length ||
             header->length[i] > length - offset)) {
            return QryTransFault::kRegionOutside;
        }
    }
    return QryTransFault::kNone;
}

// The bytes a set's record takes: the header, the key and the value.
inline size_t qry_trans_set_size(size_t key_length, size_t value_length) {
    return QRY_TRANS_HEADER_SIZE + key_length + value_length;
}

// Writes the record of a set into `out` (qry_trans_set_size bytes): the header with sequence
// 0 (the queue numbers it), the key, then the value; regions 3 to 5 empty.
inline void qry_trans_build_set(void* out, const void* key, size_t key_length, const void* value,
                                size_t value_length) {
    const size_t total = qry_trans_set_size(key_length, value_length);
    memset(out, 0, QRY_TRANS_HEADER_SIZE);
    qry_trans_put_word(out, QRY_TRANS_OFF_MAGIC, QRY_TRANS_MAGIC);
    qry_trans_put_word(out, QRY_TRANS_OFF_COMMAND, QRY_TRANS_CMD_SET);
    qry_trans_put_word(out, QRY_TRANS_OFF_KEY_LEN, key_length);
    qry_trans_put_word(out, QRY_TRANS_OFF_VALUE_LEN, value_length);
    qry_trans_put_word(out, QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_HEADER_SIZE);
    qry_trans_put_word(out, QRY_TRANS_OFF_VALUE_OFF, QRY_TRANS_HEADER_SIZE + key_length);
    qry_trans_put_word(out, QRY_TRANS_OFF_REGION3_OFF, total);
    qry_trans_put_word(out, QRY_TRANS_OFF_REGION4_OFF, total);
    qry_trans_put_word(out, QRY_TRANS_OFF_REGION5_OFF, total);
    auto* bytes = static_cast<unsigned char*>(out);
    if (key_length != 0) memcpy(bytes + QRY_TRANS_HEADER_SIZE, key, key_length);
    if (value_length != 0) memcpy(bytes + QRY_TRANS_HEADER_SIZE + key_length, value, value_length);
}
