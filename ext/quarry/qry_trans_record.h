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
#pragma once

#include <cstddef>
#include <cstdint>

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
