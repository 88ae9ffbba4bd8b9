#include "cvx_record.h"

#include <cstring>

#include "ext/quarry/qry_trans_record.h"

uint64_t cvx_record_word(const void* data, size_t offset) {
    uint8_t bytes[8];
    memcpy(bytes, static_cast<const uint8_t*>(data) + offset, sizeof(bytes));
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
    return word;
}

bool cvx_record_check(const void* data, size_t length, const char** why) {
    const char* fault = nullptr;
    if (!data || length < QRY_TRANS_HEADER_SIZE) {
        fault = "shorter than the 104-byte record header";
    } else if (cvx_record_word(data, QRY_TRANS_OFF_MAGIC) != QRY_TRANS_MAGIC) {
        fault = "magic or version word is not a transaction record's";
    } else {
        static constexpr size_t kLenField[5] = {QRY_TRANS_OFF_KEY_LEN, QRY_TRANS_OFF_VALUE_LEN,
                                                QRY_TRANS_OFF_REGION3_LEN,
                                                QRY_TRANS_OFF_REGION4_LEN,
                                                QRY_TRANS_OFF_REGION5_LEN};
        static constexpr size_t kOffField[5] = {QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_OFF_VALUE_OFF,
                                                QRY_TRANS_OFF_REGION3_OFF,
                                                QRY_TRANS_OFF_REGION4_OFF,
                                                QRY_TRANS_OFF_REGION5_OFF};
        // Each length alone is bounded by the frame, so the sum of five cannot wrap.
        uint64_t total = QRY_TRANS_HEADER_SIZE;
        for (int i = 0; i < 5 && !fault; ++i) {
            uint64_t region_length = cvx_record_word(data, kLenField[i]);
            uint64_t region_offset = cvx_record_word(data, kOffField[i]);
            if (region_length > length) {
                fault = "a region length exceeds the frame";
            } else if (region_length != 0 &&
                       (region_offset < QRY_TRANS_HEADER_SIZE || region_offset > length ||
                        region_length > length - region_offset)) {
                fault = "a region lies outside the frame or inside the header";
            } else {
                total += region_length;
            }
        }
        if (!fault && total != length) {
            fault = "frame length differs from 104 plus the region lengths";
        }
    }
    if (why) *why = fault;
    return fault == nullptr;
}

void cvx_record_key(const void* data, const uint8_t** key, size_t* key_length) {
    size_t len = cvx_record_word(data, QRY_TRANS_OFF_KEY_LEN);
    *key_length = len;
    *key = len ? static_cast<const uint8_t*>(data) + cvx_record_word(data, QRY_TRANS_OFF_KEY_OFF)
               : static_cast<const uint8_t*>(data);
}
