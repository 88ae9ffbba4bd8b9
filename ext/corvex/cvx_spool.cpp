/*
 * Keeps numbered records and small named values in an LMDB environment, with at most one write
 * transaction and one reusable read transaction. A change calls Begin, which first resets the read
 * transaction and then collects puts and deletions until Commit or Abort. Reads go through
 * ReadTxn, which hands out the open write transaction if there is one, so they see changes not yet
 * committed. Frames are returned as pointers into LMDB's pages, so they last no longer than the
 * transaction they came from. The size of the records handled is added up in touched_, which helps
 * ReleaseMappedPages decide when to drop the mapped pages.
 */
#include "ext/corvex/cvx_spool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tfs_dbg.h"
#include "ext/corvex/cvx_clock.h"

// MDB_INTEGERKEY takes keys in the machine's own integer size. With both types at 8 bytes, a
// number goes through size_t unchanged, and copying 8 bytes out of a stored key reads exactly that
// key.
static_assert(sizeof(size_t) == sizeof(uint64_t), "spool numbers are LMDB integer keys");

namespace {

// Room beyond the records themselves: LMDB keeps freed pages until no reader needs them, and
// a transaction writes copies of the pages it changes.
constexpr uint64_t kMapSlackBytes = uint64_t{64} << 20;
// The map is reserved address space, not memory or disk: the file grows only as it is used.
constexpr uint64_t kMapFactor = 3;

// A directory of this user's that nobody else may write in (it holds their log lines).
bool check_directory(const std::string& directory, std::string& error) {
    struct stat st;
    // lstat looks at a link itself rather than its target, so a link fails the S_ISDIR test below.
    if (lstat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "the spool directory(" + directory + ") cannot be examined: " + strerror(errno);
            return false;
        }
        // EEXIST is accepted because another process may create the directory between the two
        // calls. The second lstat then fills st, so whatever is there now goes through the same
        // checks as an older directory.
        if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "the spool directory(" + directory + ") cannot be created: " + strerror(errno);
            return false;
        }
        if (lstat(directory.c_str(), &st) != 0) {
            error = "the spool directory(" + directory + ") cannot be examined: " + strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "the spool(" + directory + ") is not a directory (a link is not followed)";
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = "the spool directory(" + directory + ") belongs to another user";
        return false;
    }
    // Only write access counts: mode 0755 passes, while 0775 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = "the spool directory(" + directory + ") may be written by others; allow only "
                "its owner (chmod 700)";
        return false;
    }
    return true;
}

}  // namespace

CvxSpool::~CvxSpool() { Close(); }

// Returns false in every case, so a caller can log and fail in one return statement. mdb_strerror
// covers both LMDB's own codes and errno values.
bool CvxSpool::Fail(const char* what, int rc) {
    TFSERR("Spool(%s): could not %s: %s.", directory_.c_str(), what, mdb_strerror(rc));
    return false;
}

// Checks the paths before LMDB touches them, then opens the environment, both tables and the
// highest number. A failure after the environment was created closes it and sets env_ back to
// null, so IsOpen stays false and Open may be tried again.
bool CvxSpool::Open(const std::string& directory, uint64_t size_limit, int sync_ms,
                    std::string& error) {
    if (env_) {
        error = "the spool is already open";
        return false;
    }
    directory_ = directory;
    sync_ms_ = sync_ms;
    if (!check_directory(directory, error)) return false;
    // A data file planted as a link would let the node write elsewhere.
    std::string data = directory + "/data.mdb";
    struct stat st;
    // A missing file makes lstat fail and passes, since LMDB will create it. The link count
    // catches a hard link, which otherwise looks like an ordinary file.
    if (lstat(data.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)) {
        error = "the spool file(" + data + ") is not a regular file of this user's with one link";
        return false;
    }
    int rc = mdb_env_create(&env_);
    // The table count and the map size have to be set before mdb_env_open. The 2 stands for the
    // named tables "records" and "meta".
    if (rc == 0) rc = mdb_env_set_maxdbs(env_, 2);
    // For a size_limit of 100 MiB the map is 3 * 100 + 64 = 364 MiB.
    if (rc == 0) rc = mdb_env_set_mapsize(env_, static_cast<size_t>(size_limit * kMapFactor + kMapSlackBytes));
    if (rc == 0) {
        rc = mdb_env_open(env_, directory.c_str(), MDB_NOLOCK | MDB_NOSYNC | MDB_NOMETASYNC |
                          MDB_NORDAHEAD, 0600);
    }
    if (rc != 0) {
        error = "the spool(" + directory + ") cannot be opened: " + mdb_strerror(rc) +
                " (a damaged spool can be moved away; the node then starts with an empty one "
                "and the records in it are not sent)";
        // LMDB requires the handle to be closed even when mdb_env_open failed.
        if (env_) mdb_env_close(env_);
        env_ = nullptr;
        return false;
    }
    MDB_txn* txn = nullptr;
    // A write transaction, because MDB_CREATE may have to add the tables. Once it commits, the two
    // table handles stay valid for later transactions.
    rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &records_);
    if (rc == 0) rc = mdb_dbi_open(txn, "meta", MDB_CREATE, &meta_);
    if (rc == 0) {
        MDB_cursor* cursor = nullptr;
        MDB_val key;
        MDB_val value;
        if (mdb_cursor_open(txn, records_, &cursor) == 0) {
            if (mdb_cursor_get(cursor, &key, &value, MDB_LAST) == 0) {
                memcpy(&highest_, key.mv_data, sizeof(highest_));
            }
            mdb_cursor_close(cursor);
        }
    }
    if (rc == 0) {
        // A commit frees the transaction whether or not it succeeds, so mdb_txn_abort is called
        // only on the path that did not commit.
        rc = mdb_txn_commit(txn);
    } else if (txn) {
        mdb_txn_abort(txn);
    }
    if (rc != 0) {
        error = "the spool(" + directory + ") cannot be read: " + mdb_strerror(rc);
        mdb_env_close(env_);
        env_ = nullptr;
        return false;
    }
    last_sync_ms_ = cvx_now_ms();
    return true;
}

void CvxSpool::Close() {
    if (!env_) return;
    // Must come before the read transaction is ended: after dropping a write, Abort calls ReadTxn
    // and may leave read_ active. LMDB wants every transaction finished before the environment
    // closes.
    Abort();
    if (read_) {
        mdb_txn_abort(read_);
        read_ = nullptr;
        read_active_ = false;
    }
    // Whatever the sync setting, an orderly close leaves the spool on the disk.
    mdb_env_sync(env_, 1);
    mdb_env_close(env_);
    env_ = nullptr;
    map_looked_ = false;
    map_addr_ = nullptr;
    map_len_ = 0;
}

bool CvxSpool::Begin() {
    if (write_) return true;
    // Without LMDB's lock file there is no reader table to protect an old snapshot, so the read
    // must end before a write can reuse freed pages. This also ends the life of frame pointers
    // obtained from that read.
    EndRead();
    int rc = mdb_txn_begin(env_, nullptr, 0, &write_);
    if (rc != 0) {
        write_ = nullptr;
        return Fail("begin a write", rc);
    }
    return true;
}

// Stores or replaces the record under `number`. The count is kept in 16 bits, so it must not
// exceed 65535. With 2 copies and a 300-byte frame the value takes 8 + 2 * 16 + 300 = 340 bytes.
bool CvxSpool::Put(uint64_t number, const CvxSpoolCopy* copies, size_t count, const void* frame,
                   size_t frame_length) {
    if (!Begin()) return false;
    const size_t size = StoredSize(count, frame_length);
    touched_ += size;
    size_t key_value = number;
    MDB_val key = {sizeof(key_value), &key_value};
    MDB_val value = {size, nullptr};
    // Reserved in place: the value is written straight into the page, not built and copied.
    // A new record is the highest number yet: appended, its pages fill up instead of being
    // split in half, so the spool takes about the bytes of its records.
    const bool append = number > highest_;
    // MDB_APPEND is refused for a key that is not above the last one, so rewriting an existing
    // record, for example with new copies, takes the ordinary path.
    int rc = mdb_put(write_, records_, &key, &value, MDB_RESERVE | (append ? MDB_APPEND : 0));
    if (rc != 0) return Fail("store a record", rc);
    if (append) highest_ = number;
    // The reserved space may be written only until the next change in this transaction, so the
    // whole value is filled in here.
    auto* out = static_cast<uint8_t*>(value.mv_data);
    uint16_t head[4] = {static_cast<uint16_t>(count), 0, 0, 0};
    memcpy(out, head, kEntryHead);
    if (count) memcpy(out + kEntryHead, copies, count * sizeof(CvxSpoolCopy));
    memcpy(out + kEntryHead + count * sizeof(CvxSpoolCopy), frame, frame_length);
    return true;
}

bool CvxSpool::Delete(uint64_t number) {
    if (!Begin()) return false;
    // A deletion reads its leaf page in: counted as a small record's worth.
    touched_ += kDeleteTouch;
    size_t key_value = number;
    MDB_val key = {sizeof(key_value), &key_value};
    int rc = mdb_del(write_, records_, &key, nullptr);
    // Removing a number that is not there counts as success, so a deletion can be repeated.
    // highest_ is left alone: putting the deleted top number back simply goes in without
    // MDB_APPEND.
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail("remove a record", rc);
    return true;
}

bool CvxSpool::PutMeta(const std::string& key_text, const void* data, size_t length) {
    if (!Begin()) return false;
    MDB_val key = {key_text.size(), const_cast<char*>(key_text.data())};
    MDB_val value = {length, const_cast<void*>(data)};
    int rc = mdb_put(write_, meta_, &key, &value, 0);
    if (rc != 0) return Fail("store the spool's bookkeeping", rc);
    return true;
}

bool CvxSpool::DeleteMeta(const std::string& key_text) {
    if (!Begin()) return false;
    MDB_val key = {key_text.size(), const_cast<char*>(key_text.data())};
    int rc = mdb_del(write_, meta_, &key, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail("remove from the spool's bookkeeping", rc);
    return true;
}

bool CvxSpool::Commit() {
    if (!write_) return true;
    int rc = mdb_txn_commit(write_);
    // Cleared before the result is looked at, because the handle is gone even after a failed
    // commit.
    write_ = nullptr;
    if (rc != 0) return Fail("commit", rc);
    if (sync_ms_ > 0) {
        int64_t now = cvx_now_ms();
        // No timer is involved: with sync_ms 1000 and the last sync at 0, a commit at 400 does not
        // sync and one at 1100 does. A failed sync only warns, since the commit itself has
        // succeeded, and is tried again after another interval.
        if (now - last_sync_ms_ >= sync_ms_) {
            rc = mdb_env_sync(env_, 1);
            if (rc != 0) TFSWAN("Spool(%s): could not sync: %s.", directory_.c_str(), mdb_strerror(rc));
            last_sync_ms_ = now;
        }
    }
    return true;
}

void CvxSpool::Abort() {
    if (write_) {
        mdb_txn_abort(write_);
        write_ = nullptr;
        // What the transaction appended is gone again.
        highest_ = 0;
        // With write_ null this reads the committed state. If 12 and 13 were appended and dropped,
        // highest_ goes back to 11 and the next 12 is appended again.
        MDB_txn* txn = ReadTxn();
        MDB_cursor* cursor = nullptr;
        MDB_val key;
        MDB_val value;
        if (txn && mdb_cursor_open(txn, records_, &cursor) == 0) {
            if (mdb_cursor_get(cursor, &key, &value, MDB_LAST) == 0) {
                memcpy(&highest_, key.mv_data, sizeof(highest_));
            }
            mdb_cursor_close(cursor);
        }
    }
}

// The read transaction stays active after the caller returns, which keeps frame pointers valid.
// Begin resets it; the next read renews the same handle and sees the latest commit.
MDB_txn* CvxSpool::ReadTxn() {
    if (write_) return write_;
    if (read_active_) return read_;
    int rc = read_ ? mdb_txn_renew(read_) : mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_);
    if (rc != 0) {
        Fail("begin a read", rc);
        // A handle that could not be renewed is freed, so the next call starts a new one.
        if (read_) mdb_txn_abort(read_);
        read_ = nullptr;
        return nullptr;
    }
    read_active_ = true;
    return read_;
}

void CvxSpool::EndRead() {
    if (read_active_) {
        mdb_txn_reset(read_);
        read_active_ = false;
    }
}

// Splits a stored value and checks each length before using it. With a count of 2, a value of 39
// bytes fails and one of 40 passes with an empty frame. The copies are copied out, but the frame
// still points into LMDB's memory.
bool CvxSpool::Parse(const MDB_val& value, CvxSpoolView& view) {
    if (value.mv_size < kEntryHead) return false;
    const auto* in = static_cast<const uint8_t*>(value.mv_data);
    uint16_t count = 0;
    memcpy(&count, in, sizeof(count));
    const size_t copies_bytes = size_t{count} * sizeof(CvxSpoolCopy);
    if (value.mv_size < kEntryHead + copies_bytes) return false;
    view.copies.resize(count);
    if (count) memcpy(view.copies.data(), in + kEntryHead, copies_bytes);
    view.frame = in + kEntryHead + copies_bytes;
    view.frame_length = value.mv_size - kEntryHead - copies_bytes;
    view.stored = value.mv_size;
    return true;
}

bool CvxSpool::Get(uint64_t number, CvxSpoolView& view) {
    MDB_txn* txn = ReadTxn();
    if (!txn) return false;
    size_t key_value = number;
    MDB_val key = {sizeof(key_value), &key_value};
    MDB_val value;
    int rc = mdb_get(txn, records_, &key, &value);
    if (rc != 0) {
        if (rc != MDB_NOTFOUND) Fail("read a record", rc);
        return false;
    }
    touched_ += value.mv_size;
    return Parse(value, view);
}

bool CvxSpool::GetMeta(const std::string& key_text, std::string& out) {
    MDB_txn* txn = ReadTxn();
    if (!txn) return false;
    MDB_val key = {key_text.size(), const_cast<char*>(key_text.data())};
    MDB_val value;
    // An error looks the same as an absent key here and is not logged; `out` is then left
    // unchanged.
    if (mdb_get(txn, meta_, &key, &value) != 0) return false;
    out.assign(static_cast<const char*>(value.mv_data), value.mv_size);
    return true;
}

// When the walk runs on the read transaction, `visit` must not start a write: Begin would reset
// the transaction under the open cursor.
bool CvxSpool::Walk(uint64_t from,
                    const std::function<bool(uint64_t, const CvxSpoolView&)>& visit) {
    MDB_txn* txn = ReadTxn();
    if (!txn) return false;
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, records_, &cursor);
    if (rc != 0) return Fail("walk the records", rc);
    size_t key_value = from;
    MDB_val key = {sizeof(key_value), &key_value};
    MDB_val value;
    CvxSpoolView view;
    bool ok = true;
    // MDB_SET_RANGE finds the first key at or above `from`: with records 3, 5 and 9, a walk from 4
    // starts at 5.
    for (rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        uint64_t number = 0;
        memcpy(&number, key.mv_data, sizeof(number));
        touched_ += value.mv_size;
        if (!Parse(value, view)) {
            TFSERR("Spool(%s): record %llu is damaged; it is skipped.", directory_.c_str(),
                   static_cast<unsigned long long>(number));
            continue;
        }
        if (!visit(number, view)) break;
    }
    // A stop asked for by `visit` leaves rc at 0, and MDB_NOTFOUND is the normal end; both return
    // true.
    if (rc != 0 && rc != MDB_NOTFOUND) ok = Fail("walk the records", rc);
    mdb_cursor_close(cursor);
    return ok;
}

bool CvxSpool::WalkMeta(const std::string& prefix,
                        const std::function<void(const std::string&, const std::string&)>& visit) {
    MDB_txn* txn = ReadTxn();
    if (!txn) return false;
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, meta_, &cursor);
    if (rc != 0) return Fail("walk the bookkeeping", rc);
    MDB_val key = {prefix.size(), const_cast<char*>(prefix.data())};
    MDB_val value;
    // LMDB rejects an empty key in a range search, so an empty prefix starts at the first entry.
    for (rc = mdb_cursor_get(cursor, &key, &value, prefix.empty() ? MDB_FIRST : MDB_SET_RANGE);
         rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        std::string name(static_cast<const char*>(key.mv_data), key.mv_size);
        // Keys are sorted by their bytes, so those sharing a prefix lie together and the first
        // mismatch ends the walk.
        if (name.compare(0, prefix.size(), prefix) != 0) break;
        visit(name, std::string(static_cast<const char*>(value.mv_data), value.mv_size));
    }
    mdb_cursor_close(cursor);
    return true;
}

// Asks the table rather than highest_, so the result drops when the top record is deleted. A
// failed read also gives 0.
uint64_t CvxSpool::LastNumber() {
    MDB_txn* txn = ReadTxn();
    if (!txn) return 0;
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn, records_, &cursor) != 0) return 0;
    MDB_val key;
    MDB_val value;
    uint64_t number = 0;
    if (mdb_cursor_get(cursor, &key, &value, MDB_LAST) == 0) memcpy(&number, key.mv_data, sizeof(number));
    mdb_cursor_close(cursor);
    return number;
}

// LMDB does not tell where it mapped the file (its info names an address only for a fixed
// map), so the mapping is looked up once in /proc/self/maps by the file's path.
bool CvxSpool::FindMap() {
    // A failed search is remembered too, so the maps are read once per opening; Close clears the
    // flag because the mapping goes with the environment.
    if (map_looked_) return map_addr_ != nullptr;
    map_looked_ = true;
    FILE* maps = fopen("/proc/self/maps", "re");
    if (!maps) return false;
    const std::string file = directory_ + "/data.mdb";
    char line[4096 + 128];
    while (fgets(line, sizeof(line), maps)) {
        unsigned long start = 0;
        unsigned long end = 0;
        int path_at = 0;
        // sscanf does not count %n, so the two addresses make 2. path_at stays 0 when the line
        // ends before the path column.
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 ||
            path_at <= 0) {
            continue;
        }
        std::string path(line + path_at);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        if (path == file) {
            map_addr_ = reinterpret_cast<void*>(start);
            map_len_ = end - start;
            break;
        }
    }
    fclose(maps);
    return map_addr_ != nullptr;
}

void CvxSpool::ReleaseMappedPages(int64_t now_ms) {
    // Either limit is enough: 5 MiB touched releases at once, and a few bytes do after 100 ms.
    if (touched_ < kReleaseBytes && now_ms - released_ms_ < kReleaseMs) return;
    // Returning here keeps the counters, so a release held back by an open write is due again at
    // the next call.
    if (!env_ || write_ || !FindMap()) return;
    touched_ = 0;
    released_ms_ = now_ms;
    // The map is shared and read-only (writes go through the file), so dropping its pages
    // loses nothing: the next read finds the same bytes in the page cache.
    if (madvise(map_addr_, map_len_, MADV_DONTNEED) != 0 && !said_madvise_) {
        said_madvise_ = true;
        TFSWAN("Spool(%s): could not let go of its mapped pages: %s; the node's resident "
               "memory grows with what it reads of the spool.",
               directory_.c_str(), strerror(errno));
    }
}
