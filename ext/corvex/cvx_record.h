// Checks on transaction records as they travel through corvex nodes.
//
// Every node takes a frame for a record only when the whole record lies inside the frame:
// a 104-byte header of little-endian words (ext/quarry/qry_trans_record.h), five regions whose
// offsets and lengths stay inside the frame without any sum wrapping, and a total length of
// exactly 104 plus the five region lengths. A frame that fails is dropped by the caller with
// one log line naming the reason that these functions give. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the little-endian 64-bit word at `offset` of `data` (no alignment needed).
uint64_t cvx_record_word(const void* data, size_t offset);

// True when `data` of `length` bytes is a well-formed record. Otherwise false, and `*why`
// (when not null) points at a static text naming the first fault found.
bool cvx_record_check(const void* data, size_t length, const char** why);

// The key region of a record that passed cvx_record_check.
void cvx_record_key(const void* data, const uint8_t** key, size_t* key_length);
