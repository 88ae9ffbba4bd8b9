// The SLAVE node's disk spool: every record a local sender handed over, kept until each
// SERVER node it was given to has acknowledged it.
//
// One LMDB environment in the SPOOL directory (data.mdb, mode 0600, in a directory of this
// user's without group or other write access). It is opened without LMDB's lock file: the
// node's own lock on LOCAL + ".lock" already keeps a second node away, and only the node's
// thread uses it. By default a commit writes its pages into the kernel's cache without a sync:
// that survives a kill of the node (the pages belong to the kernel), not a power loss; with a
// sync interval the spool is forced to the disk at most that often, after a commit.
//
// Two tables:
//  "records"  key: the record's spool number (u64, increasing in the order records were
//             taken); value: u16 copy count, u16 0, u32 0, then per copy {u64 stream id, u64
//             sequence in that stream}, then the frame as it goes on the wire (header and
//             record; the header's origin and sequence are set per copy when it is sent). A
//             record without copies has not been given to any SERVER node yet.
//  "meta"     text keys, small values (the node's origin, each stream's next sequence, each
//             sender's last record).
//
// Errors are results: false with one log line naming the cause. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <lmdb.h>

struct CvxSpoolCopy {
    uint64_t stream = 0;
    uint64_t sequence = 0;
};

// A record as read from the spool; the pointers stay valid until the next call on the spool.
struct CvxSpoolView {
    std::vector<CvxSpoolCopy> copies;
    const uint8_t* frame = nullptr;
    size_t frame_length = 0;
    size_t stored = 0;   // bytes the value takes (what counts toward the size limit)
};

class CvxSpool {
public:
    CvxSpool() = default;
    virtual ~CvxSpool();

    CvxSpool(const CvxSpool&) = delete;
    CvxSpool& operator=(const CvxSpool&) = delete;

    // Creates the directory (0700) when missing and opens or creates the spool in it. The
    // map is sized for `size_limit` bytes of records and room to free them; `sync_ms` 0:
    // never force a sync. False with `error`.
    bool Open(const std::string& directory, uint64_t size_limit, int sync_ms,
              std::string& error);
    void Close();
    bool IsOpen() const { return env_ != nullptr; }
    const std::string& Directory() const { return directory_; }

    // Changes go into one write transaction: Begin, Put/Delete/PutMeta, Commit (or Abort).
    // Begin on an open transaction is a no-op returning true.
    bool Begin();
    bool Put(uint64_t number, const CvxSpoolCopy* copies, size_t count, const void* frame,
             size_t frame_length);
    bool Delete(uint64_t number);
    bool PutMeta(const std::string& key, const void* data, size_t length);
    bool DeleteMeta(const std::string& key);
    bool Commit();
    void Abort();
    bool Writing() const { return write_ != nullptr; }

    // Reads see the open write transaction, if any. False when absent or unreadable.
    bool Get(uint64_t number, CvxSpoolView& view);

    // Lets go of the pages of the spool's file that this process has mapped in (they stay in
    // the page cache, and a later read maps them in again), once records of kReleaseBytes
    // were read or written since the last time, or kReleaseMs passed. Reads only ever map the
    // file in, and what a node has read of a spool of SPOOL_SIZE would otherwise stay
    // resident: the node's resident memory would grow with its spool. Call it each round;
    // REQUIRES: no transaction open.
    void ReleaseMappedPages(int64_t now_ms);
    bool GetMeta(const std::string& key, std::string& value);
    // Calls `visit` for each record from `from` on, in order, until it returns false.
    bool Walk(uint64_t from, const std::function<bool(uint64_t, const CvxSpoolView&)>& visit);
    // Calls `visit` for each meta key that starts with `prefix`.
    bool WalkMeta(const std::string& prefix,
                  const std::function<void(const std::string&, const std::string&)>& visit);
    // The highest spool number held, 0 when empty.
    uint64_t LastNumber();

    // The bytes a value with `count` copies and a frame of `frame_length` takes.
    static size_t StoredSize(size_t count, size_t frame_length) {
        return kEntryHead + count * sizeof(CvxSpoolCopy) + frame_length;
    }

private:
    static constexpr size_t kEntryHead = 8;

    MDB_txn* ReadTxn();   // the write transaction, or a read one kept for reuse
    void EndRead();
    bool Fail(const char* what, int rc);
    bool FindMap();
    static bool Parse(const MDB_val& value, CvxSpoolView& view);

    std::string directory_;
    MDB_env* env_ = nullptr;
    MDB_dbi records_ = 0;
    MDB_dbi meta_ = 0;
    MDB_txn* write_ = nullptr;
    static constexpr uint64_t kReleaseBytes = uint64_t{4} << 20;
    static constexpr int64_t kReleaseMs = 100;
    static constexpr uint64_t kDeleteTouch = 512;
    bool said_madvise_ = false;
    uint64_t touched_ = 0;        // record bytes read or written since the last release
    int64_t released_ms_ = 0;
    bool map_looked_ = false;     // FindMap ran
    void* map_addr_ = nullptr;    // the file's mapping, found by FindMap
    size_t map_len_ = 0;
    MDB_txn* read_ = nullptr;      // reset between uses
    bool read_active_ = false;
    uint64_t highest_ = 0;   // the highest record number stored (committed or in the write)
    int sync_ms_ = 0;
    int64_t last_sync_ms_ = 0;
    std::vector<uint8_t> scratch_;   // builds a value before it is put
};
