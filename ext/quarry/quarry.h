// quarry: an embedded key-value store whose sets can be forwarded, one transaction record per
// set, through a transaction plug-in loaded at run time (libqryrelay.so.1 by default).
//
// Store types (chosen by Attach):
//   memory     file null: the table lives in this process's memory and ends with Detach.
//   file       a named LMDB file (MDB_NOSUBDIR; LMDB keeps its lock file at file + "-lock").
//   temporary  a named LMDB file that Detach removes, lock file included.
//
// Transactions: after QRYTransDynLib::get()->Load(...) and QRYShm::Transaction(true, ...),
// every successful Set on that handle is also built into one transaction record
// (qry_trans_record.h) and queued; the process-wide pool of SetTransThreadPool threads hands
// each record to the plug-in's qryrelay_send. The record is built once (one allocation) and
// moved through the queue. Records are queued per thread, the thread chosen by a hash of the
// key, so the records of one key reach the plug-in in the order their Sets were queued,
// whatever the thread count. Each queue is bounded, in records (SetTransQueueDepth) and in bytes
// (the queues hold 16 MiB of records together, each queue 16 MiB / thread count; an empty
// queue takes one record of any size): when it is full, Set waits until a thread has taken
// a record (backpressure); nothing is dropped. A caller that may have to give up
// passes a wait stop (QRYWaitStop), which can end that wait: the Set then fails with EINTR. QRYTransDynLib::Unload delivers every
// queued record, then calls qryrelay_stop, then closes the plug-in. An unload has a time limit
// (QRYTransDynLib::BeginUnload, else QRY_UNLOAD_LIMIT_MS), so that a dead network cannot hold
// it for ever: what the plug-in has not taken by then is dropped (counted, with one log line)
// and the plug-in is stopped at once.
//
// Ownership and threads: a QRYShm belongs to its creator; Set and Get may be called from many
// threads at once on one attached handle; Attach, Detach and Transaction must not run
// concurrently with other calls on the same handle. Pointers passed in are only read during
// the call (the store and the record keep copies). Every operation returns false on failure
// and writes one line naming the cause to the library's own debug stream (below); nothing
// throws out of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace quarry {

// The library's own debug control. The library never reads the program's log settings and the
// program never needs to set these. A line is written for a level when its bit is set in
// debug_mode: QRY_DBG_ERR (bit 1), QRY_DBG_WARN, QRY_DBG_MSG, QRY_DBG_DUMP. The initial mode
// is QRY_DBG_ERR, or the environment variable QRYDBGMODE ("SILENT", "ERR", "WARN", "MSG",
// "DUMP") read when the library starts; qry_dbg_fp null means standard error (QRYDBGFILE
// names a file to append to instead). Line form: "[ERR] function(line) : text".
enum QryDbgMode : int {
    QRY_DBG_SILENT = 0,
    QRY_DBG_ERR = 1,
    QRY_DBG_WARN = 3,
    QRY_DBG_MSG = 7,
    QRY_DBG_DUMP = 15,
};
extern int debug_mode;
extern FILE* qry_dbg_fp;

}  // namespace quarry

// Subkey lists and attributes are not kept by this store: Set accepts only null for them.
struct QRYSubKeys;
struct QRYAttrs;

// How a Set that waits for room in its transaction queue may stop waiting, for a caller whose
// own caller can give up (a file system request that its process interrupted). stop(arg) is
// asked once the Set finds the queue full and then every period_ms (values below 1 count as 1)
// while the wait lasts, on the thread of the Set and with no lock of the store held; when it
// returns true the Set fails at once with errno EINTR and the record is not queued. A Set
// that finds room never calls it, so it costs nothing while records flow.
struct QRYWaitStop {
    bool (*stop)(void* arg);
    void* arg;
    long period_ms;
};

// What a Set keeps of its value (the last argument of QRYShm::Set).
//   value        the store keeps the value for Get (the default).
//   unless_sent  for a caller that only forwards values and never reads them back: on a
//                memory store, a Set that queues a transaction record keeps no copy of the
//                value (the record is its only copy, freed once the plug-in has taken it) and
//                removes what the table held under the key, so that a later Get finds nothing
//                rather than an older value. A Set that makes no record (transaction off, key
//                outside the prefix), or whose record could not be queued, stores the value
//                as with `value`. A file store stores the value either way: its file may be
//                read by another handle or process.
enum class QRYKeep { value, unless_sent };

class QRYShm {
public:
    QRYShm();
    virtual ~QRYShm();  // detaches (without waiting) when still attached

    QRYShm(const QRYShm&) = delete;
    QRYShm& operator=(const QRYShm&) = delete;

    // Process-wide: the number of transaction threads (1 to QRY_MAX_TRANS_THREADS; default 1).
    // When a plug-in is loaded, the records already queued are delivered first, then the pool
    // is rebuilt with the new count. False for a count out of range, or when the records
    // queued could not be delivered (see QRYTransDynLib).
    static constexpr int QRY_MAX_TRANS_THREADS = 256;
    static bool SetTransThreadPool(int count);
    // Process-wide: how many records each thread's queue holds before Set waits (default
    // 1024, at least 1). Takes effect at once when no plug-in is loaded, else like
    // SetTransThreadPool.
    static bool SetTransQueueDepth(size_t depth);

    // Opens the store. file null: memory type (read_only, temporary must be false;
    // full_mapping has no effect). Otherwise the named LMDB file: read_only opens it without
    // write access; create false requires the file to exist; temporary removes it on Detach;
    // full_mapping maps the whole file writable (MDB_WRITEMAP) instead of writing through
    // system calls.
    // Geometry: the table has 2^mask_bits buckets (1..24), each split into
    // 2^collision_mask_bits collision groups (0..8), holding up to max_elements entries each
    // (1..65536) of page_size bytes (a power of two, 64..65536) before the file must grow.
    // Their product is the initial LMDB map size (1 MiB to 64 GiB); a full map is doubled on
    // demand (up to 1 TiB), so the geometry sizes but does not cap the store. The memory type
    // reserves 2^mask_bits buckets (at most 2^20) and grows as it fills. False on a bad argument, when already attached, or when the file
    // cannot be opened.
    bool Attach(const char* file, bool read_only, bool create, bool temporary, bool full_mapping,
                int mask_bits, int collision_mask_bits, int max_elements, size_t page_size);

    // Closes the store and turns its transaction off. wait 0: return at once (records already
    // queued are still delivered by the pool); wait > 0: first wait up to wait milliseconds
    // for the pool's queues to empty; wait < 0: wait for that without limit. False when not
    // attached or when a file could not be closed or removed (the handle is detached anyway).
    bool Detach(long wait = 0);
    bool IsAttached() const;

    // Stores value under key, replacing an existing value. key_length must be at least 1.
    // subkeys, attributes and pass_phrase must be null (not kept by this store); remove_subkeys
    // and attr_mode then have no effect. expiry: the entry is gone *expiry seconds after the
    // set (null: the handle's transaction expiry if one was given, else never).
    // With the transaction enabled (and key starting with its key prefix, if any), the set is
    // also queued as one record (command QRY_TRANS_CMD_SET); this may wait while the queue is
    // full, and wait_stop (null: wait as long as it takes) may end that wait. False when not
    // attached, read-only, on a bad argument, when the store is full and cannot grow, or when
    // the record could not be queued (the value stays stored then); errno is EINTR exactly
    // when wait_stop ended the wait (no line logged: the caller knows why). keep: what the
    // store keeps of the value (QRYKeep above; by default all of it).
    bool Set(const unsigned char* key, size_t key_length, const unsigned char* value,
             size_t value_length, const QRYSubKeys* subkeys = nullptr, bool remove_subkeys = true,
             const QRYAttrs* attributes = nullptr, const char* pass_phrase = nullptr,
             const time_t* expiry = nullptr, int attr_mode = 0,
             const QRYWaitStop* wait_stop = nullptr, QRYKeep keep = QRYKeep::value);

    // Copies the value stored under key into value. False when missing, expired, not attached.
    bool Get(const unsigned char* key, size_t key_length, std::vector<unsigned char>& value) const;

    // enable true: calls the loaded plug-in's qryrelay_start(parameter, parameter_length) and,
    // when it returns 0, turns the transaction on for this handle. trans_file non-null: every
    // record of this handle is also appended to that file (as an 8-byte little-endian length,
    // then the record) before it is sent. key_prefix (prefix_length bytes; null or 0: every
    // key): only keys beginning with it make records. expiry non-null: the default expiry of
    // later sets on this handle. False when not attached, no plug-in is loaded, the
    // trans_file cannot be opened, or qryrelay_start returns -1.
    // enable false: turns the transaction off (records already queued are still delivered);
    // the other arguments are ignored.
    bool Transaction(bool enable, const char* trans_file, const unsigned char* key_prefix,
                     size_t prefix_length, const unsigned char* parameter, size_t parameter_length,
                     const time_t* expiry);
    bool IsTransaction() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The transaction plug-in, one per process. Load, Unload, SetTransThreadPool and
// SetTransQueueDepth exclude each other and wait for the Sets that are queueing a record (also
// those waiting for room); a Set that arrives once Unload has begun is refused (its value is
// stored). A pool change waits for the queues only while records keep reaching the plug-in:
// after 10 seconds in which it took none, it fails (pool unchanged). Unload waits for them
// until its deadline (see BeginUnload); then it drops the records still queued, refuses the
// Sets waiting for room and calls qryrelay_stop while a send may still wait in the plug-in
// (which must then return).
class QRYTransDynLib {
public:
    static constexpr const char* QRY_DEFAULT_PLUGIN = "libqryrelay.so.1";

    static QRYTransDynLib* get();  // never null; lives until the process ends

    // dlopen(path or QRY_DEFAULT_PLUGIN when null or empty) by name, so the dynamic loader's
    // search path applies, then dlsym of qryrelay_start, _send, _stop and _version; starts the
    // transaction threads. True at once when the same path is already loaded; false when
    // another one is, or the library or one of its symbols is missing.
    bool Load(const char* path = nullptr);

    // How long an Unload that no BeginUnload announced gives the plug-in to take what is
    // queued, from the start of the Unload.
    static constexpr long QRY_UNLOAD_LIMIT_MS = 5000;

    // Announces the end: the coming Unload must be done delivering by limit_ms from now (an
    // earlier deadline already set stays). From now on no Set waits for room past that
    // deadline: one that still finds its queue full then fails at once (the first one with a
    // log line; counted by GivenUp); Sets that find room are queued as always. For a program
    // whose writers may be held in Set by a network that takes nothing: they return by the
    // deadline, so that the end can go on. Does nothing when no plug-in is loaded.
    void BeginUnload(long limit_ms);

    // Delivers every queued record, then calls qryrelay_stop, joins the threads and dlcloses
    // the plug-in. The delivery ends at the deadline of BeginUnload, or QRY_UNLOAD_LIMIT_MS
    // from now without one: the records still queued then are dropped (logged with their
    // number, counted by GivenUp) and qryrelay_stop is called at once. True when nothing is
    // loaded. False when dlclose fails (the plug-in counts as unloaded anyway).
    bool Unload();

    bool IsLoaded() const;
    // The loaded plug-in's qryrelay_version() text, or null when none is loaded.
    const char* Version() const;
    // How many records qryrelay_send refused (returned -1) since the process started.
    uint64_t SendFailures() const;
    // How many records an unload deadline cost since the process started: Sets refused once
    // it had passed (or while Unload gave up) and records still queued when it came.
    uint64_t GivenUp() const;

    virtual ~QRYTransDynLib();

private:
    QRYTransDynLib();
};

// The version text of this library's transaction layer (static, never null).
const char* qry_trans_version();
// Prints this library's version lines to stream (standard output when null).
void qry_print_version(FILE* stream);
