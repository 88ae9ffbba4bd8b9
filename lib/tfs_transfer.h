// Transfer records: the key and value the client sets into its store for each batch of lines,
// and what the server takes apart after the store's transaction plug-in has carried them across.
//
// Both sides run on x86-64 and use the layout natively: integers little-endian, records packed
// without padding, nothing converted on either side. Records are unaligned; read them through
// the packed structs below (the compiler emits unaligned-safe loads), never through pointers
// to their fields.
//
// Line record (tfs_line), 291 + L bytes:
//   offset  size  type      field
//        0     8  uint64    L, data length
//        8     8  int64     time, seconds (tv_sec), coarse real-time clock when the line completed
//       16     8  int64     time, nanoseconds (tv_nsec)
//       24     4  int32     writer pid (the FUSE request that completed the line)
//       28   263  bytes     client host name, NUL-terminated; bytes after the NUL mean nothing
//                           (this writer zeroes them)
//      291     L  bytes     line data. Text mode: the line with its end byte and one added NUL,
//                           which L counts and text consumers drop. Binary mode: a cut of at
//                           most 81920 bytes, nothing added.
//
// Transfer value (tfs_value), 16 + R bytes:
//        0     8  uint64    R, total bytes of the records that follow (sum of 291 + L)
//        8     8  uint64    C, number of records
//       16     R  records   C line records back to back, oldest first
//
// Compact transfer value (TRANSCOMPACT = YES), 16 + R bytes: the host name once for the value
// and a 24-byte header per line instead of 291. Bit 63 of C marks it; a reader of the layout
// above alone refuses it (its records do not fit R).
//        0     8  uint64    R, total bytes after this header
//        8     8  uint64    C | 2^63 (TFS_VALUE_COMPACT), C the number of records
//       16     2  uint16    H, bytes of the host name with its NUL, 1 to 256
//       18     H  bytes     the client host name, NUL-terminated, for every record
//   18 + H        records   C compact line records back to back, oldest first:
//                    0  8 uint64 L, 8 8 int64 tv_sec, 16 4 int32 tv_nsec, 20 4 int32 pid,
//                   24  L bytes of line data, as in a line record
//
// Transfer key, path length + digit count + 2 bytes:
//   target path (relative, no leading "/", no "." or ".." component), NUL,
//   the client's own process id in decimal, NUL. Both NUL bytes belong to the key.
//
// Received transaction record (the message body on the server; layout and constants in
// ext/quarry/qry_trans_record.h): a 104-byte header of little-endian uint64 words of which the
// server reads 16 command type (only 0, 1 and 4 carry data), 24 key length, 32 value length,
// 40/48/56 the three further region lengths, 64 key offset, 72 value offset. Total length is
// 104 plus the five region lengths.
//
// Ownership: every Build* result is a new heap block owned by the caller (FreeTfsKey for keys,
// FreeTfsLine for line lists, free() for values). The parsers return pointers into the buffer
// they were given, valid as long as that buffer; they never read outside the given length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "ext/quarry/qry_trans_record.h"

inline constexpr size_t TFS_HOSTNAME_FIELD_SIZE = 263;
inline constexpr size_t TFS_LINE_HEADER_SIZE = 291;
inline constexpr size_t TFS_VALUE_HEADER_SIZE = 16;
// Longest decimal pid with its NUL fits easily; a key holds path + NUL + this.
inline constexpr size_t TFS_KEY_PID_ROOM = 32;
inline constexpr uint64_t TFS_VALUE_COMPACT = uint64_t{1} << 63;
inline constexpr size_t TFS_COMPACT_LINE_HEADER_SIZE = 24;
inline constexpr size_t TFS_COMPACT_HOST_MAX = 256;

struct __attribute__((packed)) tfs_line {
    uint64_t length;  // L
    int64_t tv_sec;
    int64_t tv_nsec;
    int32_t pid;
    char hostname[TFS_HOSTNAME_FIELD_SIZE];
    // L data bytes follow (tfs_line_data).
};

struct __attribute__((packed)) tfs_value {
    uint64_t total;  // R
    uint64_t count;  // C
    // R bytes of line records follow (tfs_value_lines).
};

struct __attribute__((packed)) tfs_compact_line {
    uint64_t length;  // L
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pid;
    // L data bytes follow.
};

static_assert(sizeof(tfs_line) == TFS_LINE_HEADER_SIZE);
static_assert(sizeof(tfs_compact_line) == TFS_COMPACT_LINE_HEADER_SIZE);
static_assert(sizeof(tfs_value) == TFS_VALUE_HEADER_SIZE);

// Owned line records in arrival order (the write buffer's queue).
using tfs_line_list = std::vector<tfs_line*>;

inline const char* tfs_line_data(const tfs_line* line) {
    return reinterpret_cast<const char*>(line) + TFS_LINE_HEADER_SIZE;
}
inline char* tfs_line_data(tfs_line* line) {
    return reinterpret_cast<char*>(line) + TFS_LINE_HEADER_SIZE;
}
// Whole record size, 291 + L.
inline size_t tfs_line_size(const tfs_line* line) {
    return TFS_LINE_HEADER_SIZE + line->length;
}
// The record after `line` in a value. Only for values that GetTfsLines accepted, and at most
// count - 1 times from the first record.
inline const tfs_line* tfs_next_line(const tfs_line* line) {
    return reinterpret_cast<const tfs_line*>(reinterpret_cast<const char*>(line) +
                                             tfs_line_size(line));
}
// Whole value size, 16 + R (what the client hands to the store as the value length).
inline size_t tfs_value_size(const tfs_value* value) {
    return TFS_VALUE_HEADER_SIZE + value->total;
}
// The number of line records of a value of either layout, and whether it is compact.
inline uint64_t tfs_value_count(const tfs_value* value) {
    return value->count & ~TFS_VALUE_COMPACT;
}
inline bool tfs_value_is_compact(const tfs_value* value) {
    return (value->count & TFS_VALUE_COMPACT) != 0;
}

// One line of a value, whichever layout carries it. `hostname` points at the sender's host
// name, at most `hostname_size` bytes, NUL-terminated within them in a compact value and
// possibly not in a line record's field.
struct tfs_line_view {
    const char* data;
    size_t length;
    int64_t tv_sec;
    int64_t tv_nsec;
    int32_t pid;
    const char* hostname;
    size_t hostname_size;
};

// The lines of a checked value of either layout, oldest first.
class TfsValueLines {
public:
    // Checks a value of `value_length` bytes as GetTfsLines does for its layout (a compact one:
    // a host name of 1 to 256 bytes that ends in its NUL, and records that fill R exactly).
    // False, logged, when it does not hold.
    bool Open(const tfs_value* value, size_t value_length);
    size_t Count() const { return count_; }
    // Fills `line` with the next line; only Count() times after Open succeeded.
    void Next(tfs_line_view& line);

private:
    const char* pos_ = nullptr;
    const char* hostname_ = nullptr;
    size_t hostname_size_ = 0;
    size_t count_ = 0;
    bool compact_ = false;
};

// True if some "/"-separated component of `path` is exactly "." or "..". Empty components
// (runs of "/", leading or trailing "/") are skipped; null or empty gives false.
bool has_dot_path_component(const char* path);

// Client side -------------------------------------------------------------------------------

// A new line record for `length` bytes of `data` written by `pid`, stamped with the host name
// and the coarse real-time clock (0/0 if the clock fails). Null for null data, length 0 or no
// memory.
tfs_line* BuildTfsLine(const char* data, size_t length, pid_t pid);

// Fills the header of a line record whose data bytes are already in place: length, pid, the
// host name (zero-padded) and the coarse real-time clock. False (nothing logged) when the
// clock fails; the time is 0/0 then and the caller names the failure in its own log line.
bool StampTfsLine(tfs_line* line, size_t length, pid_t pid);

// Frees every record of `lines` (a null entry is logged and skipped) and empties the list.
void FreeTfsLine(tfs_line_list& lines);

// A new value holding copies of `lines` in order (null entries are logged and skipped); the
// caller frees it with free(). Null for an empty list or no memory. `lines` is not changed.
// With `compact` the value has the compact layout, its host name that of the first line.
tfs_value* BuildTfsValue(const tfs_line_list& lines, bool compact = false);
// The same for the records of `first` followed by those of `then`.
tfs_value* BuildTfsValue(const tfs_line_list& first, const tfs_line_list& then,
                         bool compact = false);

// The lines a client queues between a write and their send, in one block: compact line
// records (24-byte header, then L data bytes) back to back, oldest first, which is the records
// region of a compact value as it stands. The host name is not kept per line: every queued
// line is this host's. A write appends its lines without a heap block of their own, and a
// send builds its value with one copy of the block (compact) or one pass (full layout).
// Not thread-safe; the write buffer guards its queue with its line lock.
class TfsLineQueue {
public:
    TfsLineQueue() = default;
    ~TfsLineQueue();
    TfsLineQueue(const TfsLineQueue&) = delete;
    TfsLineQueue& operator=(const TfsLineQueue&) = delete;

    // Room for a record of up to `length` data bytes at the end, not yet part of the queue:
    // the caller writes the data there and ends the record with EndRecord (an earlier
    // pointer is void after another BeginRecord). Null without memory.
    char* BeginRecord(size_t length);
    // Makes the record begun last, of `length` data bytes (at most those begun), the newest
    // line of `pid`, completed at sec/nsec.
    void EndRecord(size_t length, pid_t pid, int64_t sec, int64_t nsec);
    // Appends a copy of the line; false without memory (nothing appended).
    bool Append(const char* data, size_t length, pid_t pid, int64_t sec, int64_t nsec);
    // Appends every record of `other` after these; `other` is left empty (its block stays
    // with it). False without memory (nothing moved).
    bool Take(TfsLineQueue& other);
    // Puts every record of `front` before these; `front` is left empty. False without
    // memory (nothing moved).
    bool Prepend(TfsLineQueue& front);
    void Swap(TfsLineQueue& other);
    // Forgets every record; keeps the block unless it grew past kKeepBytes.
    void Clear();
    // Forgets every record and frees the block.
    void Release();

    bool Empty() const { return count_ == 0; }
    size_t Count() const { return count_; }
    // Bytes of the records in this layout (24 + L each).
    size_t Bytes() const { return length_; }
    // Bytes the records take as line records of the full layout (291 + L each).
    size_t RecordBytes() const {
        return length_ + count_ * (TFS_LINE_HEADER_SIZE - TFS_COMPACT_LINE_HEADER_SIZE);
    }
    const char* Data() const { return data_; }
    // Seconds of the oldest line; REQUIRES: not empty.
    int64_t FirstSeconds() const;

    // Calls visit(header, data) for every record, oldest first.
    template <typename Visit>
    void ForEach(Visit visit) const {
        size_t pos = 0;
        for (size_t i = 0; i < count_; ++i) {
            tfs_compact_line head;
            __builtin_memcpy(&head, data_ + pos, sizeof(head));
            visit(head, data_ + pos + sizeof(head));
            pos += sizeof(head) + head.length;
        }
    }

    static constexpr size_t kKeepBytes = 65536;

private:
    bool Reserve(size_t more);

    char* data_ = nullptr;
    size_t length_ = 0;    // bytes of whole records
    size_t capacity_ = 0;
    size_t count_ = 0;
};

// Reads the coarse real-time clock for a line's stamp; 0/0 and false when it fails (nothing
// logged: the caller names the failure).
bool TfsStampTime(int64_t& sec, int64_t& nsec);

// A new value holding the records of `first` followed by those of `then` (see BuildTfsValue
// above), this host's name with each; null when both are empty or without memory.
tfs_value* BuildTfsValue(const TfsLineQueue& first, const TfsLineQueue& then, bool compact);

// A new key for `path` and `pid`; `keylen` gets its length (both NULs counted). Null for a null
// path, a path with a "." or ".." component, or no memory. Release with FreeTfsKey.
char* BuildTfsKey(size_t& keylen, const char* path, pid_t pid);
void FreeTfsKey(char* key);

// Server side -------------------------------------------------------------------------------

// Splits a received key of `keylen` bytes into its path and process-id text, both pointing into
// `key`. False (and logged) for a null key, a key whose two NUL bytes do not both lie within
// `keylen`, or a path with a "." or ".." component. Bytes after the second NUL are ignored.
bool ParseTfsKey(const char* key, size_t keylen, const char*& path, const char*& pid);

// Checks a value of `value_length` bytes and returns its first line record, `count` getting C.
// Null (and logged) for a null value, a value shorter than its header, no room for one record,
// or counts that do not fit: R beyond the data, a record header or its data beyond R, or
// records that do not fill R exactly. After a non-null result the caller may walk all `count`
// records with tfs_next_line without further checks.
const tfs_line* GetTfsLines(const tfs_value* value, size_t value_length, size_t& count);

// The header fields the server reads from a received transaction record.
struct tfs_trans_fields {
    uint64_t command;
    uint64_t key_length;
    uint64_t value_length;
    uint64_t region_length[3];
    uint64_t key_offset;
    uint64_t value_offset;
    uint64_t total;       // 104 + the five region lengths; meaningless when total_wraps
    bool total_wraps;     // the sum does not fit in 64 bits
};

// Reads the header fields of a received record of `body_length` bytes. False, without a log
// line, when the body is null or shorter than the 104-byte header; the caller decides what
// that means. No region is read.
bool GetTfsTransFields(const void* body, size_t body_length, tfs_trans_fields& fields);
