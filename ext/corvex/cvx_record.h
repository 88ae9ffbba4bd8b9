// Checks on transaction records as they travel through corvex nodes.
//
// Every node takes a frame for a record only when the record's own check passes
// (qry_trans_check in ext/quarry/qry_trans_record.h, the one the receiving program makes
// too): a 104-byte header of little-endian words with the record's magic, five regions whose
// lengths add up, without wrapping, to exactly the frame's length less 104, and no region
// starting inside the header or ending past the frame. A frame that fails is dropped by the
// caller with one log line naming the reason that these functions give. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// True when `data` of `length` bytes is a well-formed record. Otherwise false, and `*why`
// (when not null) points at a static text naming the first fault found.
bool cvx_record_check(const void* data, size_t length, const char** why);

// The key region of a record that passed cvx_record_check.
void cvx_record_key(const void* data, const uint8_t** key, size_t* key_length);
