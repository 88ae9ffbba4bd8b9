#include "client/tfs_wbuf.h"
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "client/tfs_client_metrics.h"
#include "client/tfs_info.h"
#include "client/tfs_match.h"
#include "ext/grapnel/grapnel.h"

namespace {

using grapnel::SpinLockGuard;

// A batch keeps a direct-form block of at most this many bytes for its thread's next write
// (twice the largest FUSE write).
constexpr size_t kDirectKeep = 262144;

// A zero or negative setting becomes 0, which refuses every append that has to grow a block,
// rather than wrapping to a huge unsigned limit.
size_t byte_limit() {
    return trans_byte_limit > 0 ? static_cast<size_t>(trans_byte_limit) : 0;
}

// Where the next line end lies in [p, end): LF, CR or NUL; end when there is none. Sixteen
// bytes at a time where the vector unit allows it.
const char* find_line_end(const char* p, const char* end) {
#if defined(__SSE2__)
    // The loop runs only while 16 bytes remain, so the load stays inside the range, and it needs
    // no alignment. Bit i of the mask stands for byte i, so the lowest set bit is the first line
    // end: for "ab\ncd\r" at the start of a chunk bits 2 and 5 are set, and the count of trailing
    // zeros gives 2.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i nul = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf),
                                                      _mm_cmpeq_epi8(chunk, cr)),
                                         _mm_cmpeq_epi8(chunk, nul));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\r' || c == '\0') return p;
    }
    return end;
}

// Where the line after the end byte at stop begins: a CR LF pair within [stop, end) is one end.
const char* after_line_end(const char* stop, const char* end) {
    // The LF of a pair is skipped, not stored: "a\r\nb\n" gives the lines "a\r" and "b\n". Looking
    // at next only when it is below end keeps the read inside the write.
    const char* next = stop + 1;
    if (*stop == '\r' && next < end && *next == '\n') ++next;
    return next;
}

// The time a line completed, for its record (coarse real-time clock).
void stamp_now(int64_t& sec, int64_t& nsec) {
    if (!TfsStampTime(sec, nsec)) {
        TFSERR("Could not get timespec for now, thus using common init time.");
    }
}

// Lines queued without a batch (a flush, a write that cannot be withdrawn) are assembled in
// this thread's queue first, so that conversion runs outside the line lock.
TfsLineQueue& thread_lines() {
    static thread_local TfsLineQueue lines;
    return lines;
}

}  // namespace

// TfsBinBuff ------------------------------------------------------------------------------

TfsBinBuff::~TfsBinBuff() { std::free(data_); }

// Appends n bytes and, if asked, a closing NUL. A null src counts as no bytes, which is how a
// flush adds just the terminator. On false the earlier content and length are unchanged.
bool TfsBinBuff::AppendStringBuff(const char* src, size_t n, bool terminate) {
    if (!src) n = 0;
    // Room for the bytes and a possible NUL.
    if (capacity_ < length_ + n + 1) {
        const size_t limit = byte_limit();
        const size_t needed = length_ + n + 1;
        // Growth is the larger of the step and n + 1. As length_ does not exceed capacity_, the
        // result covers needed in either case.
        size_t grown = capacity_ + (n + 1 > TFS_BUFF_GROW_STEP ? n + 1 : TFS_BUFF_GROW_STEP);
        // The growth step alone never refuses bytes that fit the limit.
        if (grown > limit && needed <= limit) grown = limit;
        // After the clamp above this is reached only when needed itself exceeds the limit. With a
        // limit of 100 and 95 bytes held, 4 more need exactly 100 and fit, while 5 more need 101
        // and are refused.
        if (grown > limit) {
            TFSERR("Needed allocation memory(%zu) is over limit(%zu).", grown, limit);
            return false;
        }
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // valid and still owned by data_.
        char* block = static_cast<char*>(std::realloc(data_, grown));
        if (!block) {
            TFSERR("Could not allocate memory.");
            return false;
        }
        data_ = block;
        capacity_ = grown;
    }
    if (n > 0) {
        std::memcpy(data_ + length_, src, n);
        length_ += n;
    }
    // Data that already ends in NUL gets no second one, while an empty buffer becomes a single
    // NUL. The room for this byte was reserved above, even for calls that do not terminate.
    if (terminate && (length_ == 0 || data_[length_ - 1] != '\0')) {
        data_[length_++] = '\0';
    }
    return true;
}

// Empties the buffer but keeps a block of up to TFS_BUFF_KEEP bytes for reuse; a larger one is
// freed so that one long line does not hold its memory for good.
void TfsBinBuff::Rewind() {
    length_ = 0;
    if (capacity_ > TFS_BUFF_KEEP) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }
}

void TfsBinBuff::Truncate(size_t n) {
    if (n < length_) length_ = n;
}

void TfsBinBuff::Swap(TfsBinBuff& other) {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(length_, other.length_);
}

// Hands the block to the caller, who must release it with std::free since it comes from realloc.
// The buffer is left empty and usable; a buffer without a block yields null and 0.
bool TfsBinBuff::TakeoutBuff(char** out_data, size_t* out_length) {
    if (!out_data || !out_length) {
        TFSERR("Parameters are wrong.");
        return false;
    }
    *out_data = data_;
    *out_length = length_;
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    return true;
}

// TfsDeliveryMutex ------------------------------------------------------------------------

void TfsDeliveryMutex::unlock() {
    // The mutex is released before the wake-up, because a woken waiter tries to lock it at once.
    // With no waiters the wait mutex is not touched.
    mutex_.unlock();
    if (waiters_.load() > 0) {
        // Taken so that a waiter between its try and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> hold(wait_mutex_);
        released_.notify_all();
    }
}

bool TfsDeliveryMutex::try_lock_for(std::chrono::milliseconds turn) {
    if (mutex_.try_lock()) return true;
    // The count goes up before the next try. An unlock that comes after that try failed therefore
    // sees a waiter, and must then get wait_mutex_, which is free only once the waiter really
    // sleeps.
    waiters_.fetch_add(1);
    bool taken = false;
    {
        std::unique_lock<std::mutex> hold(wait_mutex_);
        // The predicate itself takes the lock, so true means the caller now owns mutex_ and must
        // unlock it. When the time runs out it is tried once more.
        taken = released_.wait_for(hold, turn, [this] { return mutex_.try_lock(); });
    }
    waiters_.fetch_sub(1);
    return taken;
}

// TfsWriteBatch ---------------------------------------------------------------------------

TfsWriteBatch::~TfsWriteBatch() { std::free(out_data_); }

void TfsWriteBatch::Reset() {
    lines_.Clear();  // keeps its block for the thread's next write
    saved_.Rewind();
    pending_ = nullptr;
    pending_before_ = 0;
    consumed_ = false;
    lines_in_ = 0;
    lines_dropped_ = 0;
    direct_ = false;
    direct_lines_.clear();
    direct_record_bytes_ = 0;
    out_length_ = 0;
    if (out_capacity_ > kDirectKeep) {
        // Grown for one large write: not kept for the thread's next one.
        std::free(out_data_);
        out_data_ = nullptr;
        out_capacity_ = 0;
    }
}

bool TfsWriteBatch::ReserveOut(size_t more) {
    if (out_capacity_ - out_length_ >= more) return true;
    size_t grown = out_capacity_ ? out_capacity_ * 2 : TFS_BUFF_GROW_STEP;
    if (grown < out_length_ + more) grown = out_length_ + more;
    char* block = static_cast<char*>(std::realloc(out_data_, grown));
    if (!block) return false;
    out_data_ = block;
    out_capacity_ = grown;
    return true;
}

bool TfsWriteBatch::AppendDirect(const char* data, size_t length) {
    // The bytes that leave the client: the line without the NUL at its end.
    const size_t bytes = length > 0 && data[length - 1] == '\0' ? length - 1 : length;
    if (!ReserveOut(bytes)) return false;
    std::memcpy(out_data_ + out_length_, data, bytes);
    out_length_ += bytes;
    EndDirectLine(length);
    return true;
}

void TfsWriteBatch::EndDirectLine(size_t stored) {
    direct_lines_.push_back(DirectLine{out_length_, stored});
    direct_record_bytes_ += TFS_LINE_HEADER_SIZE + stored;
}

bool TfsWriteBatch::DirectToRecords(pid_t pid) {
    int64_t sec = 0;
    int64_t nsec = 0;
    stamp_now(sec, nsec);
    size_t begin = 0;
    size_t made = 0;
    for (const DirectLine& line : direct_lines_) {
        const size_t bytes = line.end - begin;
        char* data = lines_.BeginRecord(line.stored);
        if (!data) {
            TFSERR("Could not allocate memory: %zu line(s) of pid(%d) are lost.",
                   direct_lines_.size() - made, static_cast<int>(pid));
            return false;
        }
        std::memcpy(data, out_data_ + begin, bytes);
        if (line.stored > bytes) data[bytes] = '\0';
        lines_.EndRecord(line.stored, pid, sec, nsec);
        ++made;
        begin = line.end;
    }
    return true;
}

// TfsWriteBuff ----------------------------------------------------------------------------

TfsWriteBuff::TfsWriteBuff(TfsManage* manager, tfs_rule* rule) : manager_(manager), rule_(rule) {
    if (!manager_ || !rule_) {
        TFSERR("Parameters are wrong: a write buffer needs its manager and its rule.");
        std::abort();
    }
}

TfsWriteBuff::~TfsWriteBuff() { ClearAll(); }

// Creates the buffer at the first write of a pid. The pointer is used after the lock is dropped,
// so it holds good only until a push with pid -1 or ClearAll deletes the buffers.
TfsBinBuff* TfsWriteBuff::GetPidBuff(pid_t pid) {
    SpinLockGuard lock(pending_lock_);
    auto it = pending_map_.find(pid);
    if (it != pending_map_.end()) return it->second;
    TfsBinBuff* buffer = new (std::nothrow) TfsBinBuff();
    if (!buffer) {
        TFSERR("Could not allocate memory.");
        return nullptr;
    }
    pending_map_.emplace(pid, buffer);
    return buffer;
}

bool TfsWriteBuff::PushData(const char* data, size_t length, bool binary, pid_t pid,
                            TfsWriteBatch* batch) {
    if (pid != -1) {
        TfsBinBuff* buffer = GetPidBuff(pid);
        if (!buffer) return false;
        if (batch) {
            batch->pending_ = buffer;
            batch->pending_before_ = buffer->Length();
            batch->pid_ = pid;
            if (binary) batch->direct_ = false;  // units are always records
        }
        return binary ? BinaryPush(buffer, data, length, pid, batch)
                      : StringPush(buffer, data, length, pid, batch);
    }
    bool result = true;
    SpinLockGuard lock(pending_lock_);
    for (auto& entry : pending_map_) {
        const bool ok = binary ? BinaryPush(entry.second, data, length, entry.first)
                               : StringPush(entry.second, data, length, entry.first);
        if (!ok) result = false;
        delete entry.second;
    }
    pending_map_.clear();
    return result;
}

// Moves the queued block, which still holds the bytes from before the write, into the batch. The
// pending buffer gets the batch's spare block in exchange, often without a new allocation. It may
// run only once per batch, as a second swap would put the saved bytes back into use.
void TfsWriteBuff::KeepConsumed(TfsBinBuff* buffer, TfsWriteBatch* batch) {
    batch->saved_.Swap(*buffer);
    buffer->Rewind();
    batch->consumed_ = true;
}

void TfsWriteBuff::CommitBatch(TfsWriteBatch& batch) {
    if (!batch.direct_lines_.empty()) {
        // Queued instead of delivered: the lines need their records now.
        batch.DirectToRecords(batch.pid_);  // a line without memory for its record is lost
        batch.direct_lines_.clear();
    }
    QueueRecords(batch.lines_);
    tfs_counters.lines_in.Add(batch.lines_in_);
    tfs_counters.lines_dropped.Add(batch.lines_dropped_);
    batch.Reset();  // the records belong to the queue now
}

void TfsWriteBuff::SentBatch(TfsWriteBatch& batch) {
    tfs_counters.lines_in.Add(batch.lines_in_);
    tfs_counters.lines_dropped.Add(batch.lines_dropped_);
    batch.Reset();
}

void TfsWriteBuff::WithdrawBatch(TfsWriteBatch& batch) {
    if (TfsBinBuff* pending = batch.pending_) {
        // The bytes before the write are the first pending_before_ bytes of the block they
        // were in: the pending block itself, or the one this write consumed.
        if (batch.consumed_) pending->Swap(batch.saved_);
        pending->Truncate(batch.pending_before_);
    }
    batch.Reset();
}

bool TfsWriteBuff::StringPush(TfsBinBuff* buffer, const char* data, size_t length, pid_t pid,
                              TfsWriteBatch* batch) {
    if (!buffer) {
        TFSERR("Parameters are wrong.");
        return false;
    }
    // Null or empty data means flush: the unfinished line is queued as it stands, closed with a
    // NUL only.
    const bool flush = !data || length == 0;
    if (!flush) {
        const char* start = data;
        const char* const end = data + length;
        const char* stop = find_line_end(start, end);
        if (stop < end && buffer->Length() > 0) {
            // The first line began in an earlier write: it ends in the pending buffer, with
            // its end byte and a NUL unless the end byte was one.
            if (!buffer->AppendStringBuff(start, static_cast<size_t>(stop - start) + 1, true)) {
                TFSERR("Failed to append binary data to internal buffer.");
                return false;
            }
            QueueLine(buffer->Data(), buffer->Length(), pid, batch);
            if (batch) {
                KeepConsumed(buffer, batch);
            } else {
                buffer->Rewind();
            }
            start = after_line_end(stop, end);
            stop = find_line_end(start, end);
        }
        // Lines that lie wholly in this write go straight into their records.
        while (stop < end) {
            // A failure here leaves earlier lines of the same write in place: in the batch, where
            // the caller can withdraw them, or already in the queue when there is no batch.
            if (!QueueWrittenLine(start, static_cast<size_t>(stop - start) + 1, pid, batch)) {
                TFSERR("Failed to append binary data to internal buffer.");
                return false;
            }
            start = after_line_end(stop, end);
            stop = find_line_end(start, end);
        }
        if (start < end && !buffer->AppendStringBuff(start, static_cast<size_t>(end - start),
                                                     false)) {
            TFSERR("Failed to append binary data to internal buffer.");
            return false;
        }
        return true;
    }
    if (buffer->Length() > 0) {
        if (!buffer->AppendStringBuff(nullptr, 0, true)) {
            TFSERR("Failed to append binary data to internal buffer.");
            return false;
        }
        QueueLine(buffer->Data(), buffer->Length(), pid, batch);
        if (batch) {
            KeepConsumed(buffer, batch);
        } else {
            buffer->Rewind();
        }
    }
    return true;
}

bool TfsWriteBuff::QueueWrittenLine(const char* start, size_t n, pid_t pid,
                                    TfsWriteBatch* batch) {
    // The same limit as for a line assembled in the pending buffer: the line and a NUL.
    const size_t limit = byte_limit();
    if (n + 1 > limit) {
        TFSERR("Needed allocation memory(%zu) is over limit(%zu).",
               n + 1 > TFS_BUFF_GROW_STEP ? n + 1 : TFS_BUFF_GROW_STEP, limit);
        return false;
    }
    if (batch) {
        ++batch->lines_in_;
    } else {
        tfs_counters.lines_in.Add();
    }
    const bool add_nul = start[n - 1] != '\0';
    const size_t stored = n + (add_nul ? 1 : 0);
    if (batch && batch->direct_) return QueueDirectLine(start, n, stored, batch);
    // The line goes where its record will be, and conversion reads it there.
    TfsLineQueue& lines = batch ? batch->lines_ : thread_lines();
    char* line_data = lines.BeginRecord(stored);
    if (!line_data) {
        TFSERR("Could not allocate memory.");
        return false;
    }
    std::memcpy(line_data, start, n);
    if (add_nul) line_data[n] = '\0';

    size_t converted_length = 0;
    char* converted = CvtPushData(line_data, stored, rule_, converted_length);
    if (converted == line_data) {
        // Unchanged: the record is the line.
        int64_t sec = 0;
        int64_t nsec = 0;
        stamp_now(sec, nsec);
        lines.EndRecord(stored, pid, sec, nsec);
        if (!batch) QueueRecords(lines);
    } else if (!converted) {
        if (batch) {
            ++batch->lines_dropped_;
        } else {
            tfs_counters.lines_dropped.Add();
        }
    } else {
        if (converted_length > limit) {
            TFSMSG("data length(%zu) after converting is over line byte limit(%zu), so this data is not processed.",
                   converted_length, limit);
        } else {
            AppendLine(converted, converted_length, pid, batch);
        }
        std::free(converted);
    }
    return true;
}

// Cuts the stream into units of TFS_BINARY_UNIT bytes without regard to line ends or NULs. If the
// unit were 8, then 5 pending bytes and a write of 14 would be taken as pieces of 3, 8 and 3: two
// units are queued and 3 bytes stay pending.
bool TfsWriteBuff::BinaryPush(TfsBinBuff* buffer, const char* data, size_t length, pid_t pid,
                              TfsWriteBatch* batch) {
    if (!buffer) {
        TFSERR("Parameters are wrong.");
        return false;
    }
    if (!data || length == 0) {
        if (buffer->Length() > 0 && batch) {
            QueueLine(buffer->Data(), buffer->Length(), pid, batch);
            KeepConsumed(buffer, batch);
        } else if (buffer->Length() > 0) {
            char* block = nullptr;
            size_t n = 0;
            buffer->TakeoutBuff(&block, &n);
            StackPush(block, n, pid);
        }
        return true;
    }
    size_t left = length;
    while (left > 0) {
        // The inner choice keeps the unsigned subtraction from wrapping. A buffer already at or
        // over the unit gives room 0; nothing is appended then, and the unit is queued below, so
        // the loop still moves on.
        const size_t room = TFS_BINARY_UNIT - (buffer->Length() < TFS_BINARY_UNIT
                                                   ? buffer->Length() : TFS_BINARY_UNIT);
        const size_t piece = left < room ? left : room;
        if (piece > 0 && !buffer->AppendStringBuff(data, piece, false)) {
            TFSERR("Failed to append binary data to internal buffer.");
            return false;
        }
        data += piece;
        left -= piece;
        if (buffer->Length() >= TFS_BINARY_UNIT) {
            // Only the first unit finished by a write can contain earlier bytes. Later units, or
            // all of them when nothing was pending, hold this write's bytes alone, so their blocks
            // can be freed.
            if (batch && !batch->consumed_ && batch->pending_before_ > 0) {
                // This unit began in an earlier write: its block must survive a withdrawal.
                QueueLine(buffer->Data(), buffer->Length(), pid, batch);
                KeepConsumed(buffer, batch);
            } else {
                char* block = nullptr;
                size_t n = 0;
                buffer->TakeoutBuff(&block, &n);
                StackPush(block, n, pid, batch);
            }
        }
    }
    return true;
}

// Takes ownership of the block and frees it whether or not a record came out of it.
bool TfsWriteBuff::StackPush(char* block, size_t n, pid_t pid, TfsWriteBatch* batch) {
    if (!block) return true;
    if (n > 0) QueueLine(block, n, pid, batch);
    std::free(block);
    return true;
}

void TfsWriteBuff::QueueLine(const char* data, size_t n, pid_t pid, TfsWriteBatch* batch) {
    if (n == 0) return;
    if (batch) {
        ++batch->lines_in_;
    } else {
        tfs_counters.lines_in.Add();
    }
    const size_t limit = byte_limit();
    if (n > limit) {
        TFSMSG("data length(%zu) is over line byte limit(%zu), so this data is not processed.",
               n, limit);
        return;
    }
    // Conversion only reads the line; it returns it as given, a new block, or null (drop).
    char* line_data = const_cast<char*>(data);
    size_t converted_length = 0;
    char* converted = CvtPushData(line_data, n, rule_, converted_length);
    if (!converted) {
        if (batch) {
            ++batch->lines_dropped_;
        } else {
            tfs_counters.lines_dropped.Add();
        }
        return;
    }
    if (converted_length > limit) {
        TFSMSG("data length(%zu) after converting is over line byte limit(%zu), so this data is not processed.",
               converted_length, limit);
    } else if (batch && batch->direct_) {
        if (!batch->AppendDirect(converted, converted_length)) TFSERR("Could not allocate memory.");
    } else {
        AppendLine(converted, converted_length, pid, batch);
    }
    if (converted != line_data) std::free(converted);
}

bool TfsWriteBuff::QueueDirectLine(const char* start, size_t n, size_t stored,
                                   TfsWriteBatch* batch) {
    // The line and its NUL go where its bytes will leave from, and conversion reads them
    // there; what passes unchanged stays, without the NUL.
    if (!batch->ReserveOut(stored)) {
        TFSERR("Could not allocate memory.");
        return false;
    }
    char* line_data = batch->out_data_ + batch->out_length_;
    std::memcpy(line_data, start, n);
    if (stored > n) line_data[n] = '\0';
    size_t converted_length = 0;
    char* converted = CvtPushData(line_data, stored, rule_, converted_length);
    if (converted == line_data) {
        batch->out_length_ += stored - 1;  // a text line's stored form ends in its NUL
        batch->EndDirectLine(stored);
        return true;
    }
    if (!converted) {
        ++batch->lines_dropped_;
        return true;
    }
    if (converted_length > byte_limit()) {
        TFSMSG("data length(%zu) after converting is over line byte limit(%zu), so this data is not processed.",
               converted_length, byte_limit());
    } else if (!batch->AppendDirect(converted, converted_length)) {
        TFSERR("Could not allocate memory.");
    }
    std::free(converted);
    return true;
}

void TfsWriteBuff::AppendLine(const char* data, size_t length, pid_t pid,
                              TfsWriteBatch* batch) {
    TfsLineQueue& lines = batch ? batch->lines_ : thread_lines();
    int64_t sec = 0;
    int64_t nsec = 0;
    stamp_now(sec, nsec);
    if (!lines.Append(data, length, pid, sec, nsec)) {
        TFSERR("Could not allocate memory.");
        return;
    }
    if (!batch) QueueRecords(lines);
}

void TfsWriteBuff::QueueRecords(TfsLineQueue& lines) { JoinQueue(lines, false); }

void TfsWriteBuff::JoinQueue(TfsLineQueue& lines, bool in_front) {
    const size_t count = lines.Count();
    if (count == 0) return;
    const size_t bytes = lines.RecordBytes();
    {
        SpinLockGuard lock(line_lock_);
        if (!(in_front ? line_queue_.Prepend(lines) : line_queue_.Take(lines))) {
            TFSERR("Could not allocate memory: %zu line(s)%s are lost.", count,
                   in_front ? " that were to be sent again" : "");
            lines.Clear();
            return;
        }
        line_count_.store(line_queue_.Count(), std::memory_order_relaxed);
        queued_bytes_.store(queued_bytes_.load(std::memory_order_relaxed) + bytes,
                            std::memory_order_relaxed);
    }
    tfs_counters.lines_queued.Add(static_cast<int64_t>(count));
}

bool TfsWriteBuff::ReleaseSendTurn() {
    send_turn_.store(false);
    SpinLockGuard lock(line_lock_);
    return !line_queue_.Empty();
}

void TfsWriteBuff::Linger(long ns, size_t enough) {
    // The word is published before the queue is read, and a write reads the word after it
    // queued (both sequentially consistent): either this sees the bytes or that write sees
    // the word. A missed wake-up would only cost the rest of the wait.
    linger_.store(1);
    if (QueuedBytes() >= enough) {
        linger_.store(0);
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(ns);
    while (linger_.load() == 1) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        struct timespec wait = {static_cast<time_t>(left / 1000000000),
                                static_cast<long>(left % 1000000000)};
        // Returns at once when the word is 0 already (EAGAIN), on a wake-up, a signal or
        // the time-out; the loop sorts them out.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&linger_), FUTEX_WAIT_PRIVATE, 1u,
                &wait, nullptr, 0);
    }
    linger_.store(0);
}

void TfsWriteBuff::EndLinger() {
    if (linger_.load() == 1 && linger_.exchange(0) == 1) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&linger_), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
    }
}

bool TfsWriteBuff::IsPushable(const TfsWriteBatch* batch) {
    const size_t threshold = trans_line_count > 0 ? static_cast<size_t>(trans_line_count) : 0;
    const size_t extra = batch ? batch->Size() : 0;
    if (line_count_.load(std::memory_order_relaxed) + extra > threshold) return true;
    SpinLockGuard lock(line_lock_);
    if (line_queue_.Empty() && extra == 0) return false;
    if (line_queue_.Count() + extra > threshold) return true;
    // Lines of the batch in direct form have no record: they completed just now.
    const int64_t oldest = !line_queue_.Empty() ? line_queue_.FirstSeconds()
                           : !batch->lines_.Empty() ? batch->lines_.FirstSeconds()
                                                    : static_cast<int64_t>(time(nullptr));
    const int64_t time_up = trans_time_up > 0 ? trans_time_up : 0;
    return static_cast<int64_t>(time(nullptr)) > oldest + time_up;
}

void TfsWriteBuff::MoveQueue(TfsLineQueue& taken) {
    taken.Release();   // a queue that was emptied holds no block: idle files cost nothing
    {
        SpinLockGuard lock(line_lock_);
        taken.Swap(line_queue_);
        line_count_.store(0, std::memory_order_relaxed);
        queued_bytes_.store(0, std::memory_order_relaxed);
    }
    tfs_counters.lines_queued.Sub(static_cast<int64_t>(taken.Count()));
}

tfs_value* TfsWriteBuff::TakeoutValue(bool compact) {
    static thread_local TfsLineQueue lines;   // the thread keeps the last block it took
    MoveQueue(lines);
    if (lines.Empty()) return nullptr;
    static const TfsLineQueue none;
    tfs_value* value = BuildTfsValue(lines, none, compact);
    lines.Clear();
    return value;
}

tfs_value* TfsWriteBuff::TakeoutValue(TfsLineQueue& taken, const TfsWriteBatch& batch,
                                       bool compact) {
    MoveQueue(taken);
    if (taken.Empty() && batch.lines_.Empty()) return nullptr;
    // Built outside the spin lock: lines queued meanwhile come after these in any case.
    tfs_value* value = BuildTfsValue(taken, batch.lines_, compact);
    if (value == nullptr) PutBack(taken);  // nothing moves: the records are queued again
    return value;
}

void TfsWriteBuff::TakeQueued(TfsLineQueue& taken) { MoveQueue(taken); }

void TfsWriteBuff::PutBack(TfsLineQueue& taken) { JoinQueue(taken, true); }

void TfsWriteBuff::ClearAll() {
    {
        SpinLockGuard lock(pending_lock_);
        for (auto& entry : pending_map_) delete entry.second;
        pending_map_.clear();
    }
    SpinLockGuard lock(line_lock_);
    tfs_counters.lines_queued.Sub(static_cast<int64_t>(line_queue_.Count()));
    line_queue_.Clear();
    line_count_.store(0, std::memory_order_relaxed);
    queued_bytes_.store(0, std::memory_order_relaxed);
}
