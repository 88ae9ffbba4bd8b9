// What tidefssvr has delivered: for each stream of records (the origin a record carries), the
// last sequence whose record it has handled. The nodes may hand a record again (a SLAVE node
// resends what no receiver acknowledged, after a restart of a node or of tidefssvr) with its
// first number, so a record whose sequence is not above its stream's last is one that was
// handled already, and is skipped.
//
// The table lives in a small file beside the output (DELIVERY_STATE), mapped MAP_SHARED: a
// record's update is two stores into the map and no system call, and what is stored stays in
// the page cache when the process is killed (kill -9), so a restart finds it. A power loss
// may lose the latest updates (nothing is synced); the records they stood for may then be
// written again.
//
// File layout (native byte order, x86-64): a 64-byte header (magic, version, slot count, slot
// size, the use clock), then kDeliveredSlots slots of 24 bytes: origin, last sequence, and the
// clock value of its last use (0: the slot is free). When every slot is taken, a new stream
// takes the slot used least recently: that stream's records had all been handled long ago.
// A slot is taken in an order that a kill at any point leaves readable: marked free, its
// sequence, its origin, then its use.
//
// Then the write under way (version 2; a version 1 file, which ends after the slots, is made
// longer and taken as it is): before a record's lines are appended to an output file, its
// origin and sequence, the file's device, inode and path, its length before the write and the
// write's length are noted (BeforeWrite, told by the fd cache with the file's lock held), and
// marked as under way last; once written, the record's sequence is stored and then the mark
// cleared. A kill between the write and the store leaves the mark: the next start cuts the
// file back to its noted length (PendingWrite), and the record, never acknowledged, comes
// again and is written once. A mark whose record is stored already (a kill between the store
// and the clear) is stale and cut nothing. The path is copied only when the file changes.
//
// The file is created 0600, opened with O_NOFOLLOW, and must be a regular file of this user
// that no one else may write; it is locked (flock, exclusive) for the holder's whole life, so
// that two tidefssvr processes never share one table.
//
// Threads: one thread uses an object (the receive loop); no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/tfs_fdcache.h"

class MtrCounter;
class TfsSvrInfo;

inline constexpr uint32_t kDeliveredSlots = 4096;
inline constexpr uint32_t kPendingPathSize = 4096;   // PATH_MAX, its NUL included

// Records skipped because they had been handled already (tidefssvr_records_duplicate_total).
extern MtrCounter tfssvr_records_duplicate;

// The default DELIVERY_STATE of a configuration: beside the one unify file ("<FILE_UNIFY>
// .delivered"), or beside the base directory, not inside it ("<FILE_BASEDIR>.delivered"); for a
// type that only transfers, beside the socket of the local corvex node ("<LOCAL>.delivered"),
// in the node's private directory.
std::string tfssvr_default_delivery_state(const TfsSvrInfo& conf, const std::string& local_path);

// A write that was under way when the last holder of the table stopped (see PendingWrite).
struct tfssvr_pending_write {
    uint64_t origin = 0;
    uint64_t sequence = 0;
    uint64_t dev_id = 0;
    uint64_t inode_id = 0;
    uint64_t size = 0;     // the file's length before the write
    uint64_t length = 0;   // bytes the write was to add
    std::string path;      // the output file, as the fd cache was given it
};

class TfsSvrDelivered final : public TfsFdWriteNote {
public:
    TfsSvrDelivered() = default;
    ~TfsSvrDelivered();   // unmaps the table and gives up its lock

    TfsSvrDelivered(const TfsSvrDelivered&) = delete;
    TfsSvrDelivered& operator=(const TfsSvrDelivered&) = delete;

    enum class OpenResult {
        kOpened,   // the table is ready
        kBusy,     // another process holds its lock; `error` says so, try again later
        kFailed,   // refused (unsafe, unreadable, corrupt, another format); `error` says why
    };
    // Opens the table at `path`, creating it when missing. Once opened, a later call is
    // refused (kFailed).
    OpenResult Open(const std::string& path, std::string& error);

    // True when the record `sequence` of `origin` has been handled already: its stream's last
    // handled sequence is at or above it. A sequence of 0 (a record that was not numbered) is
    // never a duplicate.
    bool Handled(uint64_t origin, uint64_t sequence);

    // Notes that the record `sequence` of `origin` has been handled, and that no write of it is
    // under way any more. Nothing for sequence 0.
    void Store(uint64_t origin, uint64_t sequence);

    // The record whose lines the next BeforeWrite announces; a record without a sequence (0)
    // has nothing to be skipped by, so its writes are not noted.
    void Begin(uint64_t origin, uint64_t sequence) {
        origin_ = origin;
        sequence_ = sequence;
    }
    // Notes the write of the record named by Begin as under way (TfsFdWriteNote): stores into
    // the map only. A path that does not fit (kPendingPathSize) leaves no note: that record
    // keeps the old rule (a kill right after its write doubles it).
    void BeforeWrite(const char* path, uint64_t dev_id, uint64_t inode_id, uint64_t size,
                     size_t length) override;

    // True with `write` filled when the table holds a write under way whose record was not
    // stored as handled: the start that finds it cuts its file back and then calls
    // ClearPending. False when there is none (or it is stale).
    bool PendingWrite(tfssvr_pending_write& write) const;
    void ClearPending();

    // Streams known (slots in use).
    size_t Streams() const { return index_.size(); }
    const std::string& Path() const { return path_; }

private:
    struct Header;
    struct Slot;
    struct Pending;

    Slot* Find(uint64_t origin);
    Slot* Take(uint64_t origin);   // a free slot, or the one used least recently
    // Every block of the file up to map_size_, before mapping; `have` bytes exist already.
    bool Allocate(uint64_t have, std::string& error);
    bool Load(std::string& error);
    void Close();

    std::string path_;
    int fd_ = -1;
    void* map_ = nullptr;
    size_t map_size_ = 0;
    Header* header_ = nullptr;
    Slot* slots_ = nullptr;
    Pending* pending_ = nullptr;
    uint64_t origin_ = 0;     // Begin
    uint64_t sequence_ = 0;
    std::unordered_map<uint64_t, uint32_t> index_;   // origin -> slot
    std::vector<uint32_t> free_;   // free slots, taken from the back
    Slot* last_ = nullptr;         // the slot of the last stream asked for (most records
                                   // come from the stream of the record before)
};
