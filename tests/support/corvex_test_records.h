// Transaction records with predictable contents, made the same way by the sending helper and
// by the tests that check what arrived. Record i carries key `key`, its index in the header's
// sequence word and at the start of the value, and value bytes that depend on the index.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ext/corvex/cvx_proto.h"
#include "ext/quarry/qry_trans_record.h"

inline void cvx_test_put_word(std::vector<uint8_t>& record, size_t offset, uint64_t value) {
    qry_trans_put_word(record.data(), offset, value);
}

inline uint64_t cvx_test_get_word(const uint8_t* record, size_t offset) {
    return qry_trans_word(record, offset);
}

// The value of record `index`: its index in the first 8 bytes, then bytes that depend on it.
inline void cvx_test_fill_value(uint8_t* value, size_t length, uint64_t index) {
    for (size_t j = 0; j < length; ++j) {
        value[j] = j < 8 ? static_cast<uint8_t>(index >> (8 * j))
                         : static_cast<uint8_t>(index * 31 + j * 7);
    }
}

inline std::vector<uint8_t> cvx_test_value(uint64_t index, size_t length) {
    std::vector<uint8_t> value(length);
    cvx_test_fill_value(value.data(), length, index);
    return value;
}

// A set record of `total` bytes at least (never less than header + key + 8).
inline std::vector<uint8_t> cvx_test_record(const std::string& key, uint64_t index, size_t total) {
    size_t value_length = total > QRY_TRANS_HEADER_SIZE + key.size() + 8
                              ? total - QRY_TRANS_HEADER_SIZE - key.size()
                              : 8;
    std::vector<uint8_t> record(QRY_TRANS_HEADER_SIZE + key.size() + value_length, 0);
    cvx_test_put_word(record, QRY_TRANS_OFF_MAGIC, QRY_TRANS_MAGIC);
    cvx_test_put_word(record, QRY_TRANS_OFF_SEQUENCE, index);
    cvx_test_put_word(record, QRY_TRANS_OFF_COMMAND, QRY_TRANS_CMD_SET);
    cvx_test_put_word(record, QRY_TRANS_OFF_KEY_LEN, key.size());
    cvx_test_put_word(record, QRY_TRANS_OFF_VALUE_LEN, value_length);
    cvx_test_put_word(record, QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_HEADER_SIZE);
    cvx_test_put_word(record, QRY_TRANS_OFF_VALUE_OFF, QRY_TRANS_HEADER_SIZE + key.size());
    for (size_t off : {QRY_TRANS_OFF_REGION3_OFF, QRY_TRANS_OFF_REGION4_OFF,
                       QRY_TRANS_OFF_REGION5_OFF}) {
        cvx_test_put_word(record, off, record.size());
    }
    memcpy(record.data() + QRY_TRANS_HEADER_SIZE, key.data(), key.size());
    cvx_test_fill_value(record.data() + QRY_TRANS_HEADER_SIZE + key.size(), value_length, index);
    return record;
}

// A DATA frame around `record`, as a sender or a SLAVE node's link would send it.
inline std::vector<uint8_t> cvx_test_data_frame(const std::vector<uint8_t>& record,
                                                uint64_t sequence = 0, uint64_t origin = 0) {
    std::vector<uint8_t> frame(CVX_WIRE_HEADER_SIZE + record.size());
    CvxWireHeader header;
    header.type = CVX_MSG_DATA;
    header.sequence = sequence;
    header.origin = origin;
    cvx_put_header(frame.data(), header);
    memcpy(frame.data() + CVX_WIRE_HEADER_SIZE, record.data(), record.size());
    return frame;
}

// The key of a record (which the test made) as a string.
inline std::string cvx_test_record_key(const uint8_t* record) {
    return std::string(reinterpret_cast<const char*>(record) +
                           cvx_test_get_word(record, QRY_TRANS_OFF_KEY_OFF),
                       cvx_test_get_word(record, QRY_TRANS_OFF_KEY_LEN));
}

inline uint64_t cvx_test_record_index(const uint8_t* record) {
    return cvx_test_get_word(record, QRY_TRANS_OFF_SEQUENCE);
}

// A key as one command-line argument for the sending helpers: every NUL byte is written as the
// two characters "\0" (a transfer key holds two NULs).
inline std::string cvx_test_key_argument(const std::string& key) {
    std::string arg;
    for (char c : key) arg += c ? std::string(1, c) : std::string("\\0");
    return arg;
}

// The key back from an argument made by cvx_test_key_argument.
inline std::string cvx_test_key_from_argument(const char* arg) {
    std::string key;
    for (const char* p = arg; *p; ++p) {
        if (p[0] == '\\' && p[1] == '0') {
            key += '\0';
            ++p;
        } else {
            key += *p;
        }
    }
    return key;
}
