#include "lib/tfs_transfer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"

// Compares whole components, not substrings: "a/../b" gives true, while "a/..b" and "a/..." give
// false because their last components are three characters long. The scan runs to the NUL, so the
// caller must have a terminated string.
bool has_dot_path_component(const char* path) {
    if (path == nullptr) {
        return false;
    }
    const char* pos = path;
    while (*pos != '\0') {
        if (*pos == '/') {
            ++pos;
            continue;
        }
        const char* start = pos;
        while (*pos != '\0' && *pos != '/') {
            ++pos;
        }
        size_t len = static_cast<size_t>(pos - start);
        if ((len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.')) {
            return true;
        }
    }
    return false;
}

namespace {

// One block of a header and `payload` bytes; null (logged) when the size would wrap or the
// memory is short.
inline void* malloc_with_header(size_t header, size_t payload) {
    // Subtracting from SIZE_MAX cannot wrap because the headers are small constants, whereas
    // testing header + payload after adding would miss a wrapped sum.
    if (payload > SIZE_MAX - header) {
        TFSERR("Could not allocate memory.");
        return nullptr;
    }
    void* block = malloc(header + payload);
    if (block == nullptr) {
        TFSERR("Could not allocate memory.");
    }
    return block;
}

// Checks that `records` line records of `header` bytes each (L, a uint64, first) and their
// data lie within the `left` bytes at `pos`, and that they fill them exactly; `total` (R) only
// names the bound in the log. Each comparison subtracts from what is left, so no sum of
// received numbers can wrap. False, logged, when they do not.
bool records_fill(const char* pos, uint64_t left, uint64_t records, uint64_t total,
                  size_t header) {
    for (uint64_t i = 0; i < records; ++i) {
        uint64_t length = 0;
        if (left >= header) memcpy(&length, pos, sizeof(length));
        if (left < header || length > left - header) {
            TFSERR("Line record %llu of %llu overruns the value records(%llu bytes).",
                   static_cast<unsigned long long>(i), static_cast<unsigned long long>(records),
                   static_cast<unsigned long long>(total));
            return false;
        }
        left -= header + length;
        pos += header + length;
    }
    if (records == 0 || left != 0) {
        TFSERR("Line records(%llu) leave %llu of %llu value bytes unused.",
               static_cast<unsigned long long>(records), static_cast<unsigned long long>(left),
               static_cast<unsigned long long>(total));
        return false;
    }
    return true;
}

// Fills a line record's host-name field from `host` (the local host name: 256 zeroed bytes
// with a NUL at the end); copying it whole and zeroing the rest keeps heap garbage off the
// network.
void fill_host_field(char* field, const char* host) {
    static_assert(TFS_HOSTNAME_FIELD_SIZE > 256);
    memcpy(field, host, 256);
    memset(field + 256, 0, TFS_HOSTNAME_FIELD_SIZE - 256);
}

// A new value of R = `total` bytes with its header written and, for the compact layout, the
// host name (`host_size` bytes with its NUL); `pos` gets where its records go. Null without
// memory.
tfs_value* begin_value(size_t total, size_t count, bool compact, const char* host,
                       size_t host_size, char*& pos) {
    auto* value = static_cast<tfs_value*>(malloc_with_header(TFS_VALUE_HEADER_SIZE, total));
    if (value == nullptr) {
        return nullptr;
    }
    value->total = total;
    value->count = compact ? count | TFS_VALUE_COMPACT : count;
    pos = reinterpret_cast<char*>(value) + TFS_VALUE_HEADER_SIZE;
    if (compact) {
        const uint16_t h = static_cast<uint16_t>(host_size);
        memcpy(pos, &h, sizeof(h));
        pos += sizeof(h);
        memcpy(pos, host, host_size - 1);
        pos[host_size - 1] = '\0';
        pos += host_size;
    }
    return value;
}

}  // namespace

tfs_line* BuildTfsLine(const char* data, size_t length, pid_t pid) {
    if (data == nullptr || length == 0) {
        TFSERR("data or length are empty.");
        return nullptr;
    }
    auto* line = static_cast<tfs_line*>(malloc_with_header(TFS_LINE_HEADER_SIZE, length));
    if (line == nullptr) {
        return nullptr;
    }
    memcpy(tfs_line_data(line), data, length);
    // A failed clock is logged but does not cost the line: the record is still returned, with time
    // 0/0.
    if (!StampTfsLine(line, length, pid)) {
        TFSERR("Could not get timespec for now, thus using common init time.");
    }
    return line;
}

bool StampTfsLine(tfs_line* line, size_t length, pid_t pid) {
    line->length = length;
    line->pid = static_cast<int32_t>(pid);
    fill_host_field(line->hostname, get_local_hostname());
    int64_t sec = 0;
    int64_t nsec = 0;
    const bool have_time = TfsStampTime(sec, nsec);
    line->tv_sec = sec;
    line->tv_nsec = nsec;
    return have_time;
}

void FreeTfsLine(tfs_line_list& lines) {
    for (tfs_line* line : lines) {
        if (line == nullptr) {
            TFSERR("ptfsline is NULL.");
            continue;
        }
        free(line);
    }
    // The pointers are dangling after the loop; emptying the list keeps the caller from reading or
    // freeing them again.
    lines.clear();
}

tfs_value* BuildTfsValue(const tfs_line_list& lines, bool compact) {
    return BuildTfsValue(lines, {}, compact);
}

tfs_value* BuildTfsValue(const tfs_line_list& first, const tfs_line_list& then, bool compact) {
    const tfs_line* host_line = nullptr;  // the compact layout's host name comes from it
    uint64_t total = 0;
    uint64_t count = 0;
    const size_t header = compact ? TFS_COMPACT_LINE_HEADER_SIZE : TFS_LINE_HEADER_SIZE;
    for (const tfs_line_list* lines : {&first, &then}) {
        for (const tfs_line* line : *lines) {
            if (line == nullptr) {
                TFSERR("ptfsline is NULL.");
                continue;
            }
            if (host_line == nullptr) host_line = line;
            if (__builtin_add_overflow(total, header + line->length, &total)) {
                TFSERR("Could not allocate memory.");
                return nullptr;
            }
            ++count;
        }
    }
    if (count == 0) {
        TFSERR("data or length are empty.");
        return nullptr;
    }
    size_t host_size = 0;
    if (compact) {
        host_size = strnlen(host_line->hostname, TFS_COMPACT_HOST_MAX - 1) + 1;
        total += sizeof(uint16_t) + host_size;
    }
    char* pos = nullptr;
    tfs_value* value = begin_value(total, count, compact, compact ? host_line->hostname : nullptr,
                                   host_size, pos);
    if (value == nullptr) {
        return nullptr;
    }
    for (const tfs_line_list* lines : {&first, &then}) {
        for (const tfs_line* line : *lines) {
            if (line == nullptr) {
                continue;
            }
            if (compact) {
                tfs_compact_line head;
                head.length = line->length;
                head.tv_sec = line->tv_sec;
                head.tv_nsec = static_cast<int32_t>(line->tv_nsec);
                head.pid = line->pid;
                memcpy(pos, &head, sizeof(head));
                memcpy(pos + sizeof(head), tfs_line_data(line), line->length);
                pos += sizeof(head) + line->length;
            } else {
                size_t size = tfs_line_size(line);
                memcpy(pos, line, size);
                pos += size;
            }
        }
    }
    return value;
}

// TfsLineQueue -------------------------------------------------------------------------------

TfsLineQueue::~TfsLineQueue() { free(data_); }

bool TfsLineQueue::Reserve(size_t more) {
    if (capacity_ - length_ >= more) return true;
    size_t want = 0;
    if (__builtin_add_overflow(length_, more, &want)) return false;
    size_t grown = capacity_ ? capacity_ * 2 : 1024;
    if (grown < want) grown = want;
    auto* block = static_cast<char*>(realloc(data_, grown));
    if (!block) return false;
    data_ = block;
    capacity_ = grown;
    return true;
}

char* TfsLineQueue::BeginRecord(size_t length) {
    size_t need = 0;
    if (__builtin_add_overflow(length, TFS_COMPACT_LINE_HEADER_SIZE, &need) || !Reserve(need)) {
        return nullptr;
    }
    return data_ + length_ + TFS_COMPACT_LINE_HEADER_SIZE;
}

void TfsLineQueue::EndRecord(size_t length, pid_t pid, int64_t sec, int64_t nsec) {
    tfs_compact_line head;
    head.length = length;
    head.tv_sec = sec;
    head.tv_nsec = static_cast<int32_t>(nsec);
    head.pid = static_cast<int32_t>(pid);
    memcpy(data_ + length_, &head, sizeof(head));
    length_ += sizeof(head) + length;
    ++count_;
}

bool TfsLineQueue::Append(const char* data, size_t length, pid_t pid, int64_t sec, int64_t nsec) {
    char* out = BeginRecord(length);
    if (!out) return false;
    if (length) memcpy(out, data, length);
    EndRecord(length, pid, sec, nsec);
    return true;
}

bool TfsLineQueue::Take(TfsLineQueue& other) {
    if (other.count_ == 0) return true;
    if (!Reserve(other.length_)) return false;
    memcpy(data_ + length_, other.data_, other.length_);
    length_ += other.length_;
    count_ += other.count_;
    other.Clear();
    return true;
}

bool TfsLineQueue::Prepend(TfsLineQueue& front) {
    if (front.count_ == 0) return true;
    if (count_ == 0) {
        Swap(front);
        front.Clear();
        return true;
    }
    if (!front.Reserve(length_)) return false;
    memcpy(front.data_ + front.length_, data_, length_);
    front.length_ += length_;
    front.count_ += count_;
    Swap(front);
    front.Clear();
    return true;
}

void TfsLineQueue::Swap(TfsLineQueue& other) {
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    std::swap(capacity_, other.capacity_);
    std::swap(count_, other.count_);
}

void TfsLineQueue::Clear() {
    length_ = 0;
    count_ = 0;
    if (capacity_ > kKeepBytes) {
        free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }
}

void TfsLineQueue::Release() {
    free(data_);
    data_ = nullptr;
    length_ = capacity_ = count_ = 0;
}

int64_t TfsLineQueue::FirstSeconds() const {
    tfs_compact_line head;
    memcpy(&head, data_, sizeof(head));
    return head.tv_sec;
}

bool TfsStampTime(int64_t& sec, int64_t& nsec) {
    struct timespec now;
    if (!set_now_timespec(now, true)) {
        sec = nsec = 0;
        return false;
    }
    sec = now.tv_sec;
    nsec = now.tv_nsec;
    return true;
}

tfs_value* BuildTfsValue(const TfsLineQueue& first, const TfsLineQueue& then, bool compact) {
    const size_t count = first.Count() + then.Count();
    if (count == 0) {
        TFSERR("data or length are empty.");
        return nullptr;
    }
    const char* host = get_local_hostname();
    size_t total = 0;
    size_t host_size = 0;
    if (compact) {
        host_size = strnlen(host, TFS_COMPACT_HOST_MAX - 1) + 1;
        total = sizeof(uint16_t) + host_size + first.Bytes() + then.Bytes();
    } else if (__builtin_add_overflow(first.RecordBytes(), then.RecordBytes(), &total)) {
        TFSERR("Could not allocate memory.");
        return nullptr;
    }
    char* pos = nullptr;
    tfs_value* value = begin_value(total, count, compact, host, host_size, pos);
    if (value == nullptr) {
        return nullptr;
    }
    if (compact) {
        // The queue's records are the value's records as they stand.
        for (const TfsLineQueue* queue : {&first, &then}) {
            if (queue->Bytes()) memcpy(pos, queue->Data(), queue->Bytes());
            pos += queue->Bytes();
        }
        return value;
    }
    for (const TfsLineQueue* queue : {&first, &then}) {
        queue->ForEach([&](const tfs_compact_line& head, const char* data) {
            tfs_line line;
            line.length = head.length;
            line.tv_sec = head.tv_sec;
            line.tv_nsec = head.tv_nsec;
            line.pid = head.pid;
            fill_host_field(line.hostname, host);
            memcpy(pos, &line, sizeof(line));
            memcpy(pos + sizeof(line), data, head.length);
            pos += sizeof(line) + head.length;
        });
    }
    return value;
}

// For path "a/b" and pid 42 the path and its NUL take bytes 0 to 3, the digits bytes 4 and 5, and
// the last NUL byte 6, giving a keylen of 7.
char* BuildTfsKey(size_t& keylen, const char* path, pid_t pid) {
    if (path == nullptr) {
        TFSERR("path is NULL.");
        return nullptr;
    }
    if (has_dot_path_component(path)) {
        TFSERR("path(%s) has \"..\" or \".\"", path);
        return nullptr;
    }
    size_t pathlen = strlen(path);
    char* key = static_cast<char*>(malloc(pathlen + TFS_KEY_PID_ROOM));
    if (key == nullptr) {
        TFSERR("Could not allocate memory.");
        return nullptr;
    }
    memcpy(key, path, pathlen + 1);
    char* digits = key + pathlen + 1;
    // The room always holds a 32-bit decimal number, so the conversion cannot fail.
    auto [end, ec] = std::to_chars(digits, digits + TFS_KEY_PID_ROOM - 1, static_cast<int32_t>(pid));
    (void)ec;
    *end = '\0';
    keylen = static_cast<size_t>(end - key) + 1;
    return key;
}

void FreeTfsKey(char* key) {
    if (key == nullptr) {
        TFSERR("ptfskey is NULL.");
        return;
    }
    free(key);
}

bool ParseTfsKey(const char* key, size_t keylen, const char*& path, const char*& pid) {
    if (key == nullptr) {
        TFSERR("ptfskey is NULL.");
        return false;
    }
    // Both NUL bytes must lie within the received length; nothing past it is read.
    const char* path_end = static_cast<const char*>(memchr(key, '\0', keylen));
    if (path_end == nullptr) {
        TFSERR("key(length %zu) does not hold a NUL-terminated path.", keylen);
        return false;
    }
    const char* pid_start = path_end + 1;
    // If the path's NUL is the last received byte, rest is 0, the search finds nothing and the key
    // is refused.
    size_t rest = keylen - static_cast<size_t>(pid_start - key);
    if (memchr(pid_start, '\0', rest) == nullptr) {
        TFSERR("key(length %zu) does not hold a NUL-terminated process id.", keylen);
        return false;
    }
    // Must come after the NUL search, since this test and the log line below read up to the
    // terminator.
    if (has_dot_path_component(key)) {
        TFSERR("path(%s) has \"..\" or \".\"", key);
        return false;
    }
    // The outputs are written only once every check has passed, so a refused key leaves the
    // caller's pointers unchanged.
    path = key;
    pid = pid_start;
    return true;
}

const tfs_line* GetTfsLines(const tfs_value* value, size_t value_length, size_t& count) {
    if (value == nullptr) {
        TFSERR("ptfsval is NULL.");
        return nullptr;
    }
    if (value_length < TFS_VALUE_HEADER_SIZE) {
        TFSERR("Value length(%zu) is shorter than its header.", value_length);
        return nullptr;
    }
    const uint64_t total = value->total;
    const uint64_t records = value->count;
    // R + 16 > 290 written without the sum, which could wrap for a hostile R.
    if (total <= 290 - TFS_VALUE_HEADER_SIZE) {
        TFSERR("There is no lines data in value.");
        return nullptr;
    }
    if (total > value_length - TFS_VALUE_HEADER_SIZE) {
        TFSERR("Value records(%llu bytes) overrun the value length(%zu).",
               static_cast<unsigned long long>(total), value_length);
        return nullptr;
    }
    // Every record header and its data must lie within R, and the records must fill R exactly.
    const char* first = reinterpret_cast<const char*>(value) + TFS_VALUE_HEADER_SIZE;
    if (!records_fill(first, total, records, total, TFS_LINE_HEADER_SIZE)) return nullptr;
    count = static_cast<size_t>(records);
    return reinterpret_cast<const tfs_line*>(first);
}

bool TfsValueLines::Open(const tfs_value* value, size_t value_length) {
    count_ = 0;
    if (value == nullptr || value_length < TFS_VALUE_HEADER_SIZE || !tfs_value_is_compact(value)) {
        compact_ = false;
        size_t count = 0;
        const tfs_line* first = GetTfsLines(value, value_length, count);
        if (first == nullptr) return false;
        pos_ = reinterpret_cast<const char*>(first);
        count_ = count;
        return true;
    }
    compact_ = true;
    const uint64_t total = value->total;
    const uint64_t records = tfs_value_count(value);
    if (total > value_length - TFS_VALUE_HEADER_SIZE) {
        TFSERR("Value records(%llu bytes) overrun the value length(%zu).",
               static_cast<unsigned long long>(total), value_length);
        return false;
    }
    const char* pos = reinterpret_cast<const char*>(value) + TFS_VALUE_HEADER_SIZE;
    uint16_t host_size = 0;
    if (total < sizeof(host_size)) {
        TFSERR("There is no lines data in value.");
        return false;
    }
    memcpy(&host_size, pos, sizeof(host_size));
    uint64_t left = total - sizeof(host_size);
    if (host_size == 0 || host_size > TFS_COMPACT_HOST_MAX || host_size > left ||
        pos[sizeof(host_size) + host_size - 1] != '\0') {
        TFSERR("The compact value's host name(%u bytes) does not fit it or lacks its NUL.",
               static_cast<unsigned>(host_size));
        return false;
    }
    hostname_ = pos + sizeof(host_size);
    hostname_size_ = host_size;
    left -= host_size;
    pos = hostname_ + host_size;
    if (!records_fill(pos, left, records, total, TFS_COMPACT_LINE_HEADER_SIZE)) return false;
    pos_ = pos;
    count_ = static_cast<size_t>(records);
    return true;
}

void TfsValueLines::Next(tfs_line_view& line) {
    if (compact_) {
        tfs_compact_line head;
        memcpy(&head, pos_, sizeof(head));
        line.data = pos_ + sizeof(head);
        line.length = static_cast<size_t>(head.length);
        line.tv_sec = head.tv_sec;
        line.tv_nsec = head.tv_nsec;
        line.pid = head.pid;
        line.hostname = hostname_;
        line.hostname_size = hostname_size_;
        pos_ += sizeof(head) + head.length;
        return;
    }
    const auto* record = reinterpret_cast<const tfs_line*>(pos_);
    line.data = tfs_line_data(record);
    line.length = static_cast<size_t>(record->length);
    line.tv_sec = record->tv_sec;
    line.tv_nsec = record->tv_nsec;
    line.pid = record->pid;
    line.hostname = record->hostname;
    line.hostname_size = TFS_HOSTNAME_FIELD_SIZE;
    pos_ += tfs_line_size(record);
}

// Copies numbers only: the lengths and offsets are not compared with body_length here, so the
// caller must do that before following them. On failure `fields` is left as it was.
bool GetTfsTransFields(const void* body, size_t body_length, tfs_trans_fields& fields) {
    QryTransHeader header;
    if (!qry_trans_read_header(body, body_length, &header)) return false;
    fields.command = header.command;
    fields.key_length = header.length[QRY_TRANS_KEY];
    fields.value_length = header.length[QRY_TRANS_VALUE];
    for (size_t i = 0; i < 3; ++i) fields.region_length[i] = header.length[2 + i];
    fields.key_offset = header.offset[QRY_TRANS_KEY];
    fields.value_offset = header.offset[QRY_TRANS_VALUE];
    fields.total = header.total;
    fields.total_wraps = header.total_wraps;
    return true;
}
