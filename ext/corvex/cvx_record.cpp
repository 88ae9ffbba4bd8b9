/*
 * Turns the result of the transaction record check into a yes or no with a reason text, and
 * locates a record's key within its bytes. The key lookup tests no bounds itself, so it relies on
 * the check having accepted the same bytes.
 */
#include "ext/corvex/cvx_record.h"

#include "ext/quarry/qry_trans_record.h"

bool cvx_record_check(const void* data, size_t length, const char** why) {
    QryTransHeader header;
    const char* fault = nullptr;
    // A new QryTransFault value needs a case here, or fault stays null and the record passes.
    switch (qry_trans_check(data, length, &header)) {
        case QryTransFault::kNone:
            break;
        case QryTransFault::kShort:
            fault = "shorter than the 104-byte record header";
            break;
        case QryTransFault::kMagic:
            fault = "magic or version word is not a transaction record's";
            break;
        case QryTransFault::kLengthsWrap:
            fault = "region lengths that add up beyond 64 bits";
            break;
        case QryTransFault::kLengthMismatch:
            fault = "frame length differs from 104 plus the region lengths";
            break;
        case QryTransFault::kRegionOutside:
            fault = "a region lies outside the frame or inside the header";
            break;
    }
    // Null on acceptance, otherwise a string literal that is not to be freed.
    if (why) *why = fault;
    return fault == nullptr;
}

// The key is not copied, so it lives only as long as data. For an empty key the offset is ignored
// and *key is data itself.
void cvx_record_key(const void* data, const uint8_t** key, size_t* key_length) {
    const size_t len = qry_trans_word(data, QRY_TRANS_OFF_KEY_LEN);
    *key_length = len;
    *key = len ? static_cast<const uint8_t*>(data) + qry_trans_word(data, QRY_TRANS_OFF_KEY_OFF)
               : static_cast<const uint8_t*>(data);
}
