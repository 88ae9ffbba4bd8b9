// Write buffers: bytes written into one target file, turned into queued line records.
//
// Bytes reach a target file in arbitrary pieces from several writer processes at once. A
// TfsWriteBuff (one per target file, owned by the transfer manager) keeps one pending
// TfsBinBuff per writer pid, where a partial line waits for its end. In text mode a line ends
// at LF, CR (a CR LF pair within one write counts as one end) or NUL; each complete line is
// stored with its end byte and one added NUL (a line ending in NUL gets none), converted by
// the rule's match list (CvtPushData), stamped (length, time, pid) and queued. In binary mode
// the bytes are cut into units of TFS_BINARY_UNIT bytes instead, with nothing added.
// TakeoutValue packs every queued line into one tfs_value for dispatch.
//
// Records: the queue is one TfsLineQueue (lib/tfs_transfer.h), compact line records back to
// back in one block, which is the records region of a compact value as it stands; the host
// name is added when the value is built (once, or per line for the full layout). A line is
// no heap block of its own.
//
// Copies: a line that starts and ends within one write is copied straight from the written
// bytes into its record, in the batch's queue or the thread's; only a line that began in an
// earlier write of its writer waits in the pending buffer (one copy more). A write's records
// join the file's queue in one copy, and the queue is copied once more into the value;
// conversion copies only a line that it rewrites. Pending buffers and batches keep their
// blocks (up to their keep sizes); a file's queue gives its block to the send that takes
// it, so that an idle file holds none, and grows a new one (doubling) for the lines after.
// The write path thus allocates a few blocks per send, not one per line.
//
// Limits: trans_byte_limit (tfs_info.h) caps every pending buffer's capacity (a write that
// would grow it further fails) and every line before and after conversion (such a line is
// dropped with a message, the write still succeeds).
//
// Threads: any number of FUSE threads and the time-up worker use one TfsWriteBuff at once.
// pending_lock_ guards the pending map only; a writer's pending buffer is used without a lock
// afterwards, because one writer pid issues one request at a time (pid -1 ends every writer
// and holds pending_lock_ throughout). line_lock_ guards the queue and is held only to
// append records made beforehand, to count or to move the records out. Both are spin locks,
// taken after the manager's buffer-map lock and never together with TfsInfo::rule_lock;
// StackPush takes nothing else but line_lock_.
//
// Withdrawable writes: a write whose caller may give up (a FUSE request its process
// interrupted; see TfsManage::PushWrite) feeds its bytes with a TfsWriteBatch. Its complete
// lines are then held in the batch instead of the queue, and the writer's pending buffer is
// kept restorable, until the write knows its fate: CommitBatch queues them, a send of the
// queue together with them (TakeoutValue with the batch) ends in SentBatch, and WithdrawBatch
// makes the write as if it had never come (its records freed, the pending buffer holding
// again exactly what it held before). A line that began in an earlier write and ends in this
// one is assembled in the pending buffer as always; the block that holds its first bytes then
// moves into the batch (a swap of blocks, no copy) so that a withdrawal can move it back.
//
// Direct form: a withdrawable write of a rule whose lines only go to a local target (no
// transfer) and are due at once (TRANSLINECNT 0) never needs their records: it asks its batch
// for the direct form (SetDirect), and its complete lines are then converted as always but
// kept back to back as they leave the client (text mode: without the NUL the record would
// add), with each line's record length for the rule's size. The write delivers them in one
// piece after the lines queued before it (TakeQueued); should it queue them instead
// (CommitBatch), they become records then. Withdrawal and the pending buffer work as above.
//
// Delivery order: whoever sends this file's lines (the transfer manager's CheckPush and
// PushWrite, its time-up worker, CloseAll) holds delivery_mutex_ from TakeoutValue until the
// value has been dispatched, so values of one file leave in the order they were taken, and
// with them each writer's lines in the order written. A value that a withdrawn write did not
// deliver has its earlier lines put back in front before the mutex is released, so the next
// sender takes them first. It is a real mutex because dispatch may block (store,
// plug-in pipe, output-file lock). Order: buffer-map lock (when held at all), then
// delivery_mutex_, then pending_lock_ / line_lock_ and everything dispatch takes. The buffer's
// own code never takes delivery_mutex_.
//
// Send turns: a write that leaves its due lines to the manager's sender threads (see
// TfsManage::PushWrite) queues the buffer there once, by taking its send turn
// (TakeSendTurn); the sender gives the turn back after its send (ReleaseSendTurn), so that a
// file is on the senders' list at most once and is sent by one sender at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "ext/grapnel/grapnel.h"
#include "lib/tfs_transfer.h"

class TfsManage;  // client/tfs_manage.h; only stored here
struct tfs_rule;  // client/tfs_info.h

// A binary unit: the bytes of one line record in binary transfer mode.
inline constexpr size_t TFS_BINARY_UNIT = 81920;
// A pending buffer grows by at least this much at a time.
inline constexpr size_t TFS_BUFF_GROW_STEP = 8192;
// A pending buffer keeps a block of at most this many bytes once its line has left; a larger
// block (grown for one long line) is released.
inline constexpr size_t TFS_BUFF_KEEP = 65536;

// A growable byte buffer. Owns its block (malloc) until TakeoutBuff hands it over.
class TfsBinBuff {
public:
    TfsBinBuff() = default;
    virtual ~TfsBinBuff();

    TfsBinBuff(const TfsBinBuff&) = delete;
    TfsBinBuff& operator=(const TfsBinBuff&) = delete;

    // Appends n bytes of src (src null or n 0: nothing), then, when terminate is set and the
    // last used byte is not NUL, one NUL byte. Grows by max(n + 1, TFS_BUFF_GROW_STEP) when
    // needed, but never past trans_byte_limit: bytes that fit the limit are never refused
    // because of the growth step. False (and nothing changed) when the bytes and a NUL do
    // not fit the limit, or memory runs out.
    bool AppendStringBuff(const char* src, size_t n, bool terminate);
    // Hands the block (null when empty) and its used length to the caller, who frees it with
    // free(), and leaves the buffer empty. False for null out arguments.
    bool TakeoutBuff(char** out_data, size_t* out_length);
    // Empties the buffer but keeps its block for the next bytes, unless the block is larger
    // than TFS_BUFF_KEEP (then it is released).
    void Rewind();

    // Drops the bytes after the first n (n at most Length()); the block stays.
    void Truncate(size_t n);
    // Exchanges blocks and lengths with other.
    void Swap(TfsBinBuff& other);

    const char* Data() const { return data_; }
    size_t Length() const { return length_; }
    size_t Capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    size_t capacity_ = 0;  // bytes allocated
    size_t length_ = 0;    // bytes used
};

// The delivery mutex of a file (see the delivery order above): a plain mutex whose lock can
// also be waited for in turns (a write whose caller may give up looks between turns). A
// release wakes such waiters; a release that misses one costs it at most its turn.
class TfsDeliveryMutex {
public:
    TfsDeliveryMutex() = default;
    TfsDeliveryMutex(const TfsDeliveryMutex&) = delete;
    TfsDeliveryMutex& operator=(const TfsDeliveryMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock();
    // Takes the mutex, waiting at most `turn` for it; false when it stayed held.
    bool try_lock_for(std::chrono::milliseconds turn);

private:
    std::mutex mutex_;
    // Turn waiters: wait_mutex_ is only ever taken on its own or before a try of mutex_, so
    // it orders with nothing else.
    std::mutex wait_mutex_;
    std::condition_variable released_;
    std::atomic<int> waiters_{0};
};

// The lines of one withdrawable write (see above) while its fate is open. Empty between
// writes; meant to be reused by one thread for write after write (a thread_local), so that
// its list and its spare block stay allocated and a write allocates nothing for it.
// Only the TfsWriteBuff that a write feeds touches its insides.
class TfsWriteBatch {
public:
    TfsWriteBatch() = default;
    ~TfsWriteBatch();  // frees records still held (a batch is normally left empty)

    TfsWriteBatch(const TfsWriteBatch&) = delete;
    TfsWriteBatch& operator=(const TfsWriteBatch&) = delete;

    // Complete lines held (records, or lines in direct form).
    size_t Size() const { return lines_.Count() + direct_lines_.size(); }

    // Direct form (see above): asked for by the write before it feeds the buffer, and
    // forgotten when the batch is left empty. Only text mode uses it.
    void SetDirect(bool direct) { direct_ = direct; }
    bool Direct() const { return direct_; }
    // The held lines as they leave the client, back to back (DirectBytes bytes at
    // DirectData), and the bytes their records would take (sum of 291 + L).
    const char* DirectData() const { return out_data_; }
    size_t DirectBytes() const { return out_length_; }
    size_t DirectRecordBytes() const { return direct_record_bytes_; }

private:
    friend class TfsWriteBuff;
    // Forgets the write: the records are gone (queued, sent or freed by the caller).
    void Reset();
    // Appends one converted line of L bytes (a text line ending in its NUL) in direct form;
    // false (nothing held) without memory.
    bool AppendDirect(const char* data, size_t length);
    // Turns the lines held in direct form into records of pid stamped now, appended to
    // lines_ (a write that queues its lines instead of delivering them). False when memory
    // ran out: the lines from there on are lost (logged).
    bool DirectToRecords(pid_t pid);
    // Makes room for `more` bytes after out_length_; false without memory.
    bool ReserveOut(size_t more);
    // Ends a line in direct form whose bytes now end at out_length_; `stored` is its
    // record's L.
    void EndDirectLine(size_t stored);

    // One line in direct form: where its bytes end in out_data_ and its record's L (one
    // more than its bytes when the NUL at its end was dropped).
    struct DirectLine {
        size_t end;
        size_t stored;
    };

    TfsLineQueue lines_;             // records of this write, in order
    TfsBinBuff saved_;               // the pending block this write consumed, or a spare block
    TfsBinBuff* pending_ = nullptr;  // the writer's pending buffer
    size_t pending_before_ = 0;      // its length before the write
    bool consumed_ = false;          // saved_ holds the old pending bytes (the first
                                     // pending_before_ of its bytes)
    uint64_t lines_in_ = 0;          // counted when the write keeps its lines
    uint64_t lines_dropped_ = 0;
    pid_t pid_ = 0;                  // the writer (for records made from the direct form)

    bool direct_ = false;                    // lines kept in direct form, not as records
    char* out_data_ = nullptr;               // direct form: the lines' bytes (malloc)
    size_t out_length_ = 0;
    size_t out_capacity_ = 0;
    std::vector<DirectLine> direct_lines_;   // direct form: one entry per line, in order
    size_t direct_record_bytes_ = 0;         // sum of 291 + stored over direct_lines_
};

// The buffer of one target file.
class TfsWriteBuff {
public:
    // manager and rule must be non-null (a null aborts); neither is owned. The rule must
    // outlive the buffer.
    TfsWriteBuff(TfsManage* manager, tfs_rule* rule);
    virtual ~TfsWriteBuff();  // ClearAll

    TfsWriteBuff(const TfsWriteBuff&) = delete;
    TfsWriteBuff& operator=(const TfsWriteBuff&) = delete;

    // Feeds length bytes written by pid (data null or length 0: flush that writer's partial
    // line or unit). pid -1 flushes every writer and removes their pending buffers. False
    // when appending to a pending buffer failed (byte limit or memory): the lines completed
    // before stay queued and the rest of this write is not taken. The writer's pending bytes
    // stay as they were: earlier writes that took them succeeded, so they are never thrown
    // away; a later line end that still fits completes the line, a flush delivers it.
    // With batch (pid not -1, batch empty): a withdrawable write, see above.
    bool PushData(const char* data, size_t length, bool binary, pid_t pid,
                  TfsWriteBatch* batch = nullptr);
    // The write keeps its lines: the batch's records (made now for lines in direct form)
    // join the queue (one hold of line_lock_) and are counted; the batch is left empty.
    void CommitBatch(TfsWriteBatch& batch);
    // The batch's records went out in a value (TakeoutValue with the batch) that was
    // delivered: they are freed and counted; the batch is left empty.
    void SentBatch(TfsWriteBatch& batch);
    // The write gives its bytes up: the batch's records are freed uncounted and the writer's
    // pending buffer holds what it held before the write; the batch is left empty.
    // REQUIRES: the writer has no other request inside (one request per pid at a time).
    void WithdrawBatch(TfsWriteBatch& batch);
    // The writer's pending buffer, created when missing (null only without memory). Lives
    // until PushData(..., -1), ClearAll or the destructor.
    TfsBinBuff* GetPidBuff(pid_t pid);
    // Text mode: splits into lines through the writer's pending buffer. REQUIRES: buffer is
    // pid's and no other thread uses it.
    bool StringPush(TfsBinBuff* buffer, const char* data, size_t length, pid_t pid,
                    TfsWriteBatch* batch = nullptr);
    // Binary mode: cuts TFS_BINARY_UNIT-byte units. REQUIRES: as StringPush.
    bool BinaryPush(TfsBinBuff* buffer, const char* data, size_t length, pid_t pid,
                    TfsWriteBatch* batch = nullptr);
    // Takes the malloc'ed block (n bytes, text lines NUL-terminated and counted) and frees
    // it in every case; converts, stamps and queues the line unless it is too long or
    // dropped. Always true. Takes line_lock_.
    bool StackPush(char* block, size_t n, pid_t pid, TfsWriteBatch* batch = nullptr);
    // True when more than trans_line_count lines are queued, or at least one is and the
    // oldest is older than trans_time_up seconds; the records of batch (may be null) count
    // as queued after the others.
    bool IsPushable(const TfsWriteBatch* batch = nullptr);
    // Every queued line, oldest first, packed into a new value that the caller frees with
    // free(); null when nothing is queued (or the value could not be built: the lines are
    // lost then, logged). With `compact` the value has the compact layout (TRANSCOMPACT).
    tfs_value* TakeoutValue(bool compact = false);
    // The sending form for a withdrawable write: every queued line and then the batch's
    // records in one value (null when there are none, or without memory: then nothing has
    // moved). The queued records move into `taken` (empty before) rather than being dropped,
    // so that PutBack can return them should the value not be delivered; the batch keeps its
    // own. The batch's lines are the value's last: they are in no queue that others could add
    // to.
    tfs_value* TakeoutValue(TfsLineQueue& taken, const TfsWriteBatch& batch,
                            bool compact = false);
    // Moves every queued record into `taken` (empty before), oldest first, without building
    // a value: for a write that delivers them together with its lines in direct form.
    // PutBack returns them.
    void TakeQueued(TfsLineQueue& taken);
    // Returns records that TakeoutValue(taken, batch) moved out, in their order, in front of
    // whatever was queued since; `taken` is left empty. Without memory for both they are
    // lost (logged).
    void PutBack(TfsLineQueue& taken);
    // Drops every pending buffer and queued line without sending anything.
    void ClearAll();

    // Held by a sender from TakeoutValue until its value has been dispatched (see the
    // delivery order above). REQUIRES: no pending_lock_/line_lock_ held by the caller.
    // A write whose caller may give up waits for it in turns (TfsDeliveryMutex).
    TfsDeliveryMutex& DeliveryMutex() { return delivery_mutex_; }

    tfs_rule* GetRule() const { return rule_; }
    TfsManage* GetManager() const { return manager_; }
    // Number of queued lines (a snapshot).
    size_t LineCount() const { return line_count_.load(std::memory_order_relaxed); }
    // Bytes of the queued line records, headers included (a snapshot).
    size_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

    // True when the caller got the send turn (nobody held it); then the caller must queue
    // the buffer for a sender. False when it is queued or being sent already: that sender
    // takes the lines queued before it gives the turn back.
    bool TakeSendTurn() { return !send_turn_.exchange(true); }
    // Whether the turn is held now (a snapshot).
    bool SendTurnHeld() const { return send_turn_.load(); }

    // Gives the turn back after a send; true when lines are queued now, so that the caller
    // takes the turn again and queues the buffer once more. Reads the queue under line_lock_
    // after the release: a writer that found the turn held had queued its lines before it
    // looked (CommitBatch takes the same lock), so either this sees them or that writer's
    // TakeSendTurn sees the turn free.
    bool ReleaseSendTurn();

    // A sender's wait before it takes the lines out (TfsManage::SendQueued): returns after
    // `ns` nanoseconds, or sooner once `enough` bytes are queued, which the write that brings
    // them says through EndLinger. Only the holder of the send turn lingers.
    void Linger(long ns, size_t enough);
    // Ends a Linger early; a load and nothing else while no sender lingers.
    void EndLinger();

private:
    // Converts, stamps and queues the n bytes at data (a text line ending in its NUL, or a
    // binary unit) unless they are too long or conversion drops them; data stays the
    // caller's. Takes line_lock_.
    void QueueLine(const char* data, size_t n, pid_t pid, TfsWriteBatch* batch);
    // Queues the complete line [start, start + n) of a write (n counts the end byte) without
    // the pending buffer. False when the line and its NUL exceed trans_byte_limit or memory
    // runs out (logged as an append failure).
    bool QueueWrittenLine(const char* start, size_t n, pid_t pid, TfsWriteBatch* batch);
    // QueueWrittenLine for a batch in direct form: the line's `stored` bytes (the n written
    // and its NUL) are converted in the batch's block. False without memory.
    bool QueueDirectLine(const char* start, size_t n, size_t stored, TfsWriteBatch* batch);
    // Appends a converted line of `length` bytes, stamped now, to the queue (takes
    // line_lock_), or to batch when given. Without memory the line is lost (logged).
    void AppendLine(const char* data, size_t length, pid_t pid, TfsWriteBatch* batch);
    // Moves the records of `lines` (this thread's, not the queue) into the queue under
    // line_lock_ and counts them; `lines` is left empty.
    void QueueRecords(TfsLineQueue& lines);
    // QueueRecords, or with `in_front` the same before the queued records (PutBack).
    void JoinQueue(TfsLineQueue& lines, bool in_front);
    // Moves every queued record into `taken` (its own records and block are dropped first)
    // under line_lock_, and uncounts them; the queue is left empty, without a block.
    void MoveQueue(TfsLineQueue& taken);
    // Moves the pending block that holds a consumed line's first bytes into batch, so that a
    // withdrawal can put it back; the pending buffer goes on with the batch's spare block.
    static void KeepConsumed(TfsBinBuff* buffer, TfsWriteBatch* batch);

    TfsManage* manager_;
    tfs_rule* rule_;
    TfsDeliveryMutex delivery_mutex_;         // senders: TakeoutValue through dispatch
    grapnel::SpinLock pending_lock_;          // pending_map_
    grapnel::SpinLock line_lock_;             // line_queue_, line_count_ writes
    std::map<pid_t, TfsBinBuff*> pending_map_ GUARDED_BY(pending_lock_);  // owned, one per pid
    TfsLineQueue line_queue_ GUARDED_BY(line_lock_);  // records, arrival order
    std::atomic<size_t> line_count_{0};       // line_queue_.Count(), readable without the lock
    // line_queue_.RecordBytes(), written under line_lock_
    std::atomic<size_t> queued_bytes_{0};
    std::atomic<bool> send_turn_{false};      // queued for, or being sent by, a sender
    std::atomic<uint32_t> linger_{0};         // 1 while the sender lingers (a futex word)

};
