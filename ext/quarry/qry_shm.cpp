// The store handle: an in-memory table or an LMDB file, and the building of one transaction
// record per set while the handle's transaction is on.
//
// Locking: Impl::table_lock is held shared by Set and Get of a file store (LMDB orders its
// own writers) and exclusively while the map is enlarged, which LMDB allows only while no
// transaction of this process is open; a memory store's Set holds it exclusively when it
// changes the table (one that keeps nothing and finds the table empty holds it shared). It is never
// held while a record is queued, so a full queue cannot stall Get.
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ext/quarry/qry_dbg.h"
#include "ext/quarry/qry_trans_pool.h"
#include "ext/quarry/qry_trans_record.h"
#include "ext/quarry/quarry.h"

namespace {

constexpr int QRY_MIN_MASK_BITS = 1;
constexpr int QRY_MAX_MASK_BITS = 24;
constexpr int QRY_MAX_CMASK_BITS = 8;
constexpr int QRY_MAX_ELEMENTS = 65536;
constexpr size_t QRY_MIN_PAGE_SIZE = 64;
constexpr size_t QRY_MAX_PAGE_SIZE = 65536;
constexpr size_t QRY_MIN_MAP_SIZE = size_t{1} << 20;
constexpr size_t QRY_MAX_INITIAL_MAP_SIZE = size_t{1} << 36;  // a full mapping sizes the file to it
// Still allowed as a size: doubling from 2^36 reaches 2^40 after four steps, and GrowMap refuses
// the fifth.
constexpr size_t QRY_MAX_MAP_SIZE = size_t{1} << 40;
constexpr size_t QRY_MAX_RESERVED_BUCKETS = size_t{1} << 20;  // beyond this the table grows as it fills

// Stored entry of a file store: an 8-byte expiry deadline (0: none), then for a key too long
// for LMDB the 8-byte length of the whole key and the key itself, then the value.
constexpr size_t QRY_DEADLINE_SIZE = sizeof(int64_t);

// Copies bytes instead of casting the pointer, because fields inside an LMDB entry need not be
// aligned for a 64-bit access.
void put_u64(unsigned char* at, uint64_t value)
{
    memcpy(at, &value, sizeof(value));  // the platform is little-endian, as the record is
}

uint64_t get_u64(const unsigned char* at)
{
    uint64_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// The deadline second itself counts as expired: an entry stored at 1000 with an expiry of 60 is
// readable at 1059 and gone at 1060. Expired entries are only hidden from readers, not removed
// here.
bool is_expired(int64_t deadline)
{
    return deadline != 0 && time(nullptr) >= deadline;
}

struct MemoryEntry {
    std::string value;
    int64_t deadline = 0;
};

}  // namespace

struct QRYShm::Impl {
    enum class Type { none, memory, file };

    Type type = Type::none;
    bool read_only = false;
    bool temporary = false;
    std::string path;

    mutable std::shared_mutex table_lock;
    std::unordered_map<std::string, MemoryEntry> table;  // memory type; GUARDED_BY(table_lock)
    // Owned by the handle from a successful AttachFile until Detach closes it.
    MDB_env* env = nullptr;                               // file types
    MDB_dbi dbi = 0;
    size_t max_key_size = 0;  // keys at least this long are stored under a digest

    // The transaction of this handle; changed only by Transaction, Attach and Detach.
    std::atomic<bool> transaction{false};
    // Only keys starting with this are recorded; an empty prefix matches every key.
    std::string key_prefix;
    // Each record takes its own reference, so the journal object outlives Transaction(false) or
    // Detach while records that use it are still queued.
    std::shared_ptr<quarry::detail::TransJournal> journal;
    bool has_default_expiry = false;
    time_t default_expiry = 0;
    // Counter handed to the queue by address. Reset leaves it alone, so detaching does not restart
    // the numbering.
    std::atomic<uint64_t> sequence{0};

    void StoreMemory(std::string_view key, std::string_view value, int64_t deadline);
    void ForgetMemory(std::string_view key);
    bool AttachFile(const char* file, bool create, bool full_mapping, size_t map_size);
    bool StoreFile(std::string_view key, std::string_view value, int64_t deadline);
    bool LoadFile(std::string_view key, std::vector<unsigned char>& value) const;
    bool GrowMap(size_t used_size);
    std::string FileKey(std::string_view key) const;
    void Reset();
};

// Only forgets the environment pointer and does not close it, so the caller must have closed env
// before. It takes no lock either.
void QRYShm::Impl::Reset()
{
    type = Type::none;
    read_only = false;
    temporary = false;
    path.clear();
    table.clear();
    env = nullptr;
    dbi = 0;
    max_key_size = 0;
    transaction = false;
    key_prefix.clear();
    journal.reset();
    has_default_expiry = false;
    default_expiry = 0;
}

void QRYShm::Impl::StoreMemory(std::string_view key, std::string_view value, int64_t deadline)
{
    std::unique_lock lock(table_lock);
    MemoryEntry& entry = table[std::string(key)];
    entry.value.assign(value);
    entry.deadline = deadline;
}

// Removes the key's entry. A table that is empty (a handle whose Sets keep nothing) is only
// looked at, under the shared lock, and the key is not copied.
void QRYShm::Impl::ForgetMemory(std::string_view key)
{
    {
        std::shared_lock lock(table_lock);
        if (table.empty()) {
            return;
        }
    }
    std::unique_lock lock(table_lock);
    table.erase(std::string(key));
}

// Opens the environment and the database handle. Expects read_only and temporary to be set
// already, since they choose the flags. On failure env is null again and the caller only has to
// reset the fields.
bool QRYShm::Impl::AttachFile(const char* file, bool create, bool full_mapping, size_t map_size)
{
    // LMDB would create a missing file by itself, so the create flag has to be enforced here. A
    // missing file is accepted only with create set and not read-only; any other stat error fails.
    struct stat st;
    if (stat(file, &st) != 0) {
        if (errno != ENOENT || !create || read_only) {
            QRYERR("Could not find quarry file(%s)(errno=%d).", file, errno);
            return false;
        }
    } else if (!S_ISREG(st.st_mode)) {
        QRYERR("quarry file(%s) is not a regular file.", file);
        return false;
    }

    int rc = mdb_env_create(&env);
    if (rc != 0) {
        QRYERR("Could not create LMDB environment: %s", mdb_strerror(rc));
        env = nullptr;
        return false;
    }
    // MDB_NOSUBDIR makes the path the data file itself, with its lock file beside it under the
    // suffix "-lock", which Detach relies on. MDB_NOTLS ties reader slots to transactions instead
    // of threads.
    unsigned int flags = MDB_NOSUBDIR | MDB_NOTLS;
    if (read_only) {
        flags |= MDB_RDONLY;
    }
    if (full_mapping && !read_only) {
        flags |= MDB_WRITEMAP;
    }
    // A temporary store dies with the process anyway; a named one is kept consistent on disk.
    flags |= temporary ? MDB_NOSYNC : MDB_NOMETASYNC;
    rc = mdb_env_set_mapsize(env, map_size);
    if (rc == 0) {
        rc = mdb_env_open(env, file, flags, temporary ? 0600 : 0644);
    }
    MDB_txn* txn = nullptr;
    if (rc == 0) {
        rc = mdb_txn_begin(env, nullptr, read_only ? MDB_RDONLY : 0, &txn);
    }
    if (rc == 0) {
        // A null name selects the main database. The handle stays valid for later transactions
        // only if the one that opened it commits, which is why even a read-only attach commits
        // here.
        rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
        if (rc == 0) {
            rc = mdb_txn_commit(txn);
        } else {
            mdb_txn_abort(txn);
        }
    }
    // Reached from any failed step above. LMDB requires the environment to be closed even when
    // mdb_env_open itself failed.
    if (rc != 0) {
        QRYERR("Could not open quarry file(%s): %s", file, mdb_strerror(rc));
        mdb_env_close(env);
        env = nullptr;
        return false;
    }
    max_key_size = static_cast<size_t>(mdb_env_get_maxkeysize(env));
    return true;
}

// Keys shorter than LMDB's limit are used as they are; longer ones become exactly limit bytes
// (their head and a digest of the whole key), a length no short key has, and the entry keeps
// the whole key so that a digest collision is detected instead of overwriting another key.
std::string QRYShm::Impl::FileKey(std::string_view key) const
{
    // With a limit of 511, a key of 510 bytes is stored as it is, while one of 600 bytes becomes
    // its first 503 bytes plus the 8-byte digest, 511 in total. A key of exactly 511 bytes is
    // digested too, which keeps that length free of plain keys.
    if (key.size() < max_key_size) {
        return std::string(key);
    }
    std::string stored(key.substr(0, max_key_size - sizeof(uint64_t)));
    // The product wraps modulo 2^64. The digest is part of the stored key, so changing either
    // constant would make long keys in existing files unreachable.
    uint64_t digest = 1469598103934665603ULL;  // FNV-1a over the whole key
    for (unsigned char byte : key) {
        digest = (digest ^ byte) * 1099511628211ULL;
    }
    stored.append(reinterpret_cast<const char*>(&digest), sizeof(digest));
    return stored;
}

// Doubles the map after a write found it full. used_size is the map size that writer saw; true
// means that a retry is worthwhile, not that the entry will fit.
bool QRYShm::Impl::GrowMap(size_t used_size)
{
    std::unique_lock lock(table_lock);
    MDB_envinfo info;
    mdb_env_info(env, &info);
    // If two writers both fail at 1 MiB, the first doubles the map to 2 MiB; the second then sees
    // 2 MiB > 1 MiB and retries without doubling again.
    if (info.me_mapsize > used_size) {
        return true;  // another thread enlarged it meanwhile
    }
    size_t grown = info.me_mapsize * 2;
    if (grown > QRY_MAX_MAP_SIZE) {
        QRYERR("quarry file(%s) is full at %zu bytes.", path.c_str(), info.me_mapsize);
        return false;
    }
    int rc = mdb_env_set_mapsize(env, grown);
    if (rc != 0) {
        QRYERR("Could not enlarge quarry file(%s) to %zu bytes: %s", path.c_str(), grown, mdb_strerror(rc));
        return false;
    }
    QRYMSG("Enlarged quarry file(%s) to %zu bytes.", path.c_str(), grown);
    return true;
}

// Writes one entry in its own transaction, and repeats the whole transaction with a larger map
// until it fits or GrowMap gives up.
bool QRYShm::Impl::StoreFile(std::string_view key, std::string_view value, int64_t deadline)
{
    std::string stored_key = FileKey(key);
    bool long_key = key.size() >= max_key_size;
    // For a value of 100 bytes, a short key gives 8 + 100 = 108 bytes, and a long key of 600 bytes
    // gives 8 + 8 + 600 + 100 = 716.
    size_t entry_size = QRY_DEADLINE_SIZE + (long_key ? sizeof(uint64_t) + key.size() : 0) + value.size();

    for (;;) {
        size_t map_size = 0;
        int rc = 0;
        {
            std::shared_lock lock(table_lock);
            MDB_envinfo info;
            mdb_env_info(env, &info);
            // Read under the same lock as the write, so it is the size that this attempt really
            // ran with; GrowMap compares against it.
            map_size = info.me_mapsize;

            MDB_txn* txn = nullptr;
            rc = mdb_txn_begin(env, nullptr, 0, &txn);
            if (rc != 0) {
                QRYERR("Could not begin a write transaction on quarry file(%s): %s", path.c_str(), mdb_strerror(rc));
                return false;
            }
            MDB_val mkey{stored_key.size(), stored_key.data()};
            if (long_key) {
                MDB_val old;
                if (mdb_get(txn, dbi, &mkey, &old) == 0) {
                    const auto* bytes = static_cast<const unsigned char*>(old.mv_data);
                    // The order matters: first the entry must be big enough to hold a length, then
                    // that length must equal the key's, then the key bytes must be present, and
                    // only then are they compared. This keeps the reads inside the entry.
                    if (old.mv_size < QRY_DEADLINE_SIZE + sizeof(uint64_t) ||
                        get_u64(bytes + QRY_DEADLINE_SIZE) != key.size() ||
                        old.mv_size < QRY_DEADLINE_SIZE + sizeof(uint64_t) + key.size() ||
                        memcmp(bytes + QRY_DEADLINE_SIZE + sizeof(uint64_t), key.data(), key.size()) != 0) {
                        mdb_txn_abort(txn);
                        QRYERR("Key(length=%zu) collides with another long key in quarry file(%s).", key.size(),
                               path.c_str());
                        return false;
                    }
                }
            }
            // MDB_RESERVE makes mdb_put return space for entry_size bytes in the database page
            // instead of copying a buffer. The entry must be filled in completely through that
            // pointer before the commit, after which the pointer is no longer valid.
            MDB_val mvalue{entry_size, nullptr};
            rc = mdb_put(txn, dbi, &mkey, &mvalue, MDB_RESERVE);
            if (rc == 0) {
                auto* out = static_cast<unsigned char*>(mvalue.mv_data);
                put_u64(out, static_cast<uint64_t>(deadline));
                out += QRY_DEADLINE_SIZE;
                if (long_key) {
                    put_u64(out, key.size());
                    memcpy(out + sizeof(uint64_t), key.data(), key.size());
                    out += sizeof(uint64_t) + key.size();
                }
                if (!value.empty()) {
                    memcpy(out, value.data(), value.size());
                }
                // The commit can fail as well, so its result goes through the same checks below.
                // It frees the transaction even on failure, so no abort may follow.
                rc = mdb_txn_commit(txn);
            } else {
                mdb_txn_abort(txn);
            }
        }
        if (rc == 0) {
            return true;
        }
        if (rc != MDB_MAP_FULL) {
            QRYERR("Could not store key(length=%zu) in quarry file(%s): %s", key.size(), path.c_str(),
                   mdb_strerror(rc));
            return false;
        }
        // Must stay outside the block above: GrowMap takes table_lock exclusively and would
        // deadlock while this thread still held it shared.
        if (!GrowMap(map_size)) {
            return false;
        }
    }
}

// Returns false for a missing, expired or colliding entry as well as for an LMDB error, and
// changes value only on success.
bool QRYShm::Impl::LoadFile(std::string_view key, std::vector<unsigned char>& value) const
{
    std::string stored_key = FileKey(key);
    bool long_key = key.size() >= max_key_size;
    std::shared_lock lock(table_lock);
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) {
        QRYERR("Could not begin a read transaction on quarry file(%s): %s", path.c_str(), mdb_strerror(rc));
        return false;
    }
    MDB_val mkey{stored_key.size(), stored_key.data()};
    MDB_val found;
    rc = mdb_get(txn, dbi, &mkey, &found);
    bool result = false;
    if (rc == 0 && found.mv_size >= QRY_DEADLINE_SIZE) {
        const auto* bytes = static_cast<const unsigned char*>(found.mv_data);
        size_t skip = QRY_DEADLINE_SIZE;
        bool same_key = true;
        if (long_key) {
            // For a key of 600 bytes the value starts at 8 + 8 + 600 = 616. The size is checked
            // against this before the stored key is read.
            skip += sizeof(uint64_t) + key.size();
            same_key = found.mv_size >= skip && get_u64(bytes + QRY_DEADLINE_SIZE) == key.size() &&
                       memcmp(bytes + QRY_DEADLINE_SIZE + sizeof(uint64_t), key.data(), key.size()) == 0;
        }
        if (same_key && !is_expired(static_cast<int64_t>(get_u64(bytes)))) {
            // The found data points into the map and is valid only while the transaction is open,
            // so it is copied before the abort below.
            value.assign(bytes + skip, bytes + found.mv_size);
            result = true;
        }
    } else if (rc != 0 && rc != MDB_NOTFOUND) {
        QRYERR("Could not read key(length=%zu) from quarry file(%s): %s", key.size(), path.c_str(), mdb_strerror(rc));
    }
    // A read transaction has nothing to commit; aborting it just ends it and releases its
    // snapshot.
    mdb_txn_abort(txn);
    return result;
}

QRYShm::QRYShm() : impl_(std::make_unique<Impl>()) {}

// Detaches without waiting for queued records; a caller that wants to wait must call Detach with a
// wait time first.
QRYShm::~QRYShm()
{
    if (IsAttached()) {
        Detach(0);
    }
}

// Checks the arguments before it changes the handle. The table geometry does not shape the store:
// for a memory store mask_bits only sets the initial reservation, and for a file the four numbers
// only give the initial map size.
bool QRYShm::Attach(const char* file, bool read_only, bool create, bool temporary, bool full_mapping,
                    int mask_bits, int collision_mask_bits, int max_elements, size_t page_size)
{
    Impl& im = *impl_;
    if (im.type != Impl::Type::none) {
        QRYERR("quarry is attached already(%s).", im.path.empty() ? "memory" : im.path.c_str());
        return false;
    }
    if (mask_bits < QRY_MIN_MASK_BITS || mask_bits > QRY_MAX_MASK_BITS) {
        QRYERR("mask bits(%d) must be from %d to %d.", mask_bits, QRY_MIN_MASK_BITS, QRY_MAX_MASK_BITS);
        return false;
    }
    if (collision_mask_bits < 0 || collision_mask_bits > QRY_MAX_CMASK_BITS) {
        QRYERR("collision mask bits(%d) must be from 0 to %d.", collision_mask_bits, QRY_MAX_CMASK_BITS);
        return false;
    }
    if (max_elements < 1 || max_elements > QRY_MAX_ELEMENTS) {
        QRYERR("max element count(%d) must be from 1 to %d.", max_elements, QRY_MAX_ELEMENTS);
        return false;
    }
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 4097 & 4096 is
    // 4096. Zero would pass this test too, and is caught by the lower bound.
    if (page_size < QRY_MIN_PAGE_SIZE || page_size > QRY_MAX_PAGE_SIZE || (page_size & (page_size - 1)) != 0) {
        QRYERR("page size(%zu) must be a power of two from %zu to %zu.", page_size, QRY_MIN_PAGE_SIZE,
               QRY_MAX_PAGE_SIZE);
        return false;
    }

    if (file == nullptr) {
        if (read_only || temporary) {
            QRYERR("A memory quarry can be neither read-only nor temporary.");
            return false;
        }
        // Only a hint: 24 mask bits ask for 2^24 buckets and get 2^20, and the table grows from
        // there.
        im.table.reserve(std::min(size_t{1} << mask_bits, QRY_MAX_RESERVED_BUCKETS));
        im.type = Impl::Type::memory;
        QRYMSG("Attached memory quarry(mask bits=%d).", mask_bits);
        return true;
    }
    if (*file == '\0') {
        QRYERR("quarry file path is empty.");
        return false;
    }
    if (read_only && temporary) {
        QRYERR("A temporary quarry file(%s) can not be read-only.", file);
        return false;
    }

    // Largest product: 2^24 * 2^8 * 2^16 * 2^16 = 2^64, so compute in bits to stay in range.
    int size_bits = mask_bits + collision_mask_bits;
    size_t map_size = QRY_MAX_INITIAL_MAP_SIZE;
    // With 8 mask bits, 4 collision bits, 64 elements and pages of 512 bytes this is 2^12 * 2^6 *
    // 2^9 = 2^27, or 128 MiB. The largest product, 2^64, would wrap to 0 in 64 bits and end up as
    // the smallest map instead of the capped one.
    unsigned __int128 wanted = (static_cast<unsigned __int128>(1) << size_bits) * static_cast<unsigned>(max_elements) *
                               page_size;
    if (wanted < QRY_MAX_INITIAL_MAP_SIZE) {
        map_size = static_cast<size_t>(wanted);
    }
    if (map_size < QRY_MIN_MAP_SIZE) {
        map_size = QRY_MIN_MAP_SIZE;
    }
    long os_page = sysconf(_SC_PAGESIZE);
    if (os_page > 0) {
        // Rounds up to whole system pages. For example, 2 * 16385 * 64 = 2097280 bytes become 513
        // pages of 4096, or 2101248 bytes.
        map_size = (map_size + os_page - 1) / os_page * os_page;
    }

    // These come first because AttachFile reads read_only and temporary from the handle; a failure
    // clears them again.
    im.read_only = read_only;
    im.temporary = temporary;
    im.path = file;
    if (!im.AttachFile(file, create, full_mapping, map_size)) {
        im.Reset();
        return false;
    }
    im.type = Impl::Type::file;
    QRYMSG("Attached quarry file(%s)(map size=%zu%s%s).", file, map_size, read_only ? ", read-only" : "",
           temporary ? ", temporary" : "");
    return true;
}

// Stops recording, optionally waits for the queue, closes the store and deletes the files of a
// temporary one. The handle ends up detached even when this returns false because a file could not
// be removed.
bool QRYShm::Detach(long wait)
{
    Impl& im = *impl_;
    if (im.type == Impl::Type::none) {
        QRYERR("quarry is not attached.");
        return false;
    }
    // Cleared before the wait, so that a Set which checks the flag from now on adds no further
    // record to the queue being waited for.
    im.transaction = false;
    if (wait != 0 && !quarry::detail::trans_wait_idle(wait)) {
        QRYWAN("Transaction records are still queued after %ld ms, but continue detaching.", wait);
    }
    bool result = true;
    if (im.type == Impl::Type::file) {
        {
            // Waits until the Set and Get calls that hold the lock have ended their transactions;
            // LMDB must have none open when the environment is closed.
            std::unique_lock lock(im.table_lock);
            mdb_env_close(im.env);
        }
        if (im.temporary) {
            std::string lock_file = im.path + "-lock";
            // Done after the close, when this handle no longer uses the files. A file that is
            // already gone counts as removed.
            if (unlink(im.path.c_str()) != 0 && errno != ENOENT) {
                QRYERR("Could not remove temporary quarry file(%s)(errno=%d).", im.path.c_str(), errno);
                result = false;
            }
            if (unlink(lock_file.c_str()) != 0 && errno != ENOENT) {
                QRYERR("Could not remove temporary quarry lock file(%s)(errno=%d).", lock_file.c_str(), errno);
                result = false;
            }
        }
    }
    im.Reset();
    return result;
}

bool QRYShm::IsAttached() const
{
    return impl_->type != Impl::Type::none;
}

bool QRYShm::IsTransaction() const
{
    return impl_->transaction.load();
}

bool QRYShm::Set(const unsigned char* key, size_t key_length, const unsigned char* value, size_t value_length,
                 const QRYSubKeys* subkeys, bool /*remove_subkeys*/, const QRYAttrs* attributes,
                 const char* pass_phrase, const time_t* expiry, int /*attr_mode*/,
                 const QRYWaitStop* wait_stop, QRYKeep keep)
{
    Impl& im = *impl_;
    if (im.type == Impl::Type::none) {
        QRYERR("quarry is not attached.");
        return false;
    }
    if (im.read_only) {
        QRYERR("quarry file(%s) is attached read-only.", im.path.c_str());
        return false;
    }
    if (key == nullptr || key_length == 0 || (value == nullptr && value_length != 0)) {
        QRYERR("key(length=%zu) or value(length=%zu) is empty or null.", key_length, value_length);
        return false;
    }
    if (subkeys != nullptr || attributes != nullptr || pass_phrase != nullptr) {
        QRYERR("quarry keeps no subkeys, attributes or pass phrases; they must be null.");
        return false;
    }
    if (expiry != nullptr && *expiry <= 0) {
        QRYERR("expiry(%lld) must be positive.", static_cast<long long>(*expiry));
        return false;
    }
    int64_t deadline = 0;
    if (expiry != nullptr) {
        deadline = static_cast<int64_t>(time(nullptr) + *expiry);
    } else if (im.has_default_expiry) {
        deadline = static_cast<int64_t>(time(nullptr) + im.default_expiry);
    }

    std::string_view key_view(reinterpret_cast<const char*>(key), key_length);
    std::string_view value_view(value != nullptr ? reinterpret_cast<const char*>(value) : "", value_length);
    const bool sends = im.transaction.load() && key_view.starts_with(im.key_prefix);
    // Kept exactly when someone may read it back: the record is the value's only copy else.
    const bool kept = keep == QRYKeep::value || !sends || im.type != Impl::Type::memory;
    if (!kept) {
        im.ForgetMemory(key_view);
    } else if (im.type == Impl::Type::memory) {
        im.StoreMemory(key_view, value_view, deadline);
    } else if (!im.StoreFile(key_view, value_view, deadline)) {
        return false;
    }

    if (!sends) {
        return true;
    }
    // The record is built once here and moves through the queue to the sending thread.
    size_t total = qry_trans_set_size(key_length, value_length);
    quarry::detail::TransRecord record;
    record.bytes.reset(new (std::nothrow) unsigned char[total]);
    bool queued = false;
    if (!record.bytes) {
        QRYERR("Could not allocate a transaction record(length=%zu).", total);
    } else {
        record.length = total;
        record.journal = im.journal;
        qry_trans_build_set(record.bytes.get(), key, key_length, value, value_length);
        // The sequence word is filled in by the queue, in queue order.
        queued = quarry::detail::trans_enqueue(std::move(record), key_view, &im.sequence, wait_stop);
    }
    if (!queued && !kept) {
        // Not sent: the value stays stored, as with QRYKeep::value.
        const int failure = errno;
        im.StoreMemory(key_view, value_view, deadline);
        errno = failure;
    }
    return queued;
}

// Fills value only when it returns true; a missing and an expired key both give false without a
// log line.
bool QRYShm::Get(const unsigned char* key, size_t key_length, std::vector<unsigned char>& value) const
{
    const Impl& im = *impl_;
    if (im.type == Impl::Type::none) {
        QRYERR("quarry is not attached.");
        return false;
    }
    if (key == nullptr || key_length == 0) {
        QRYERR("key is empty or null.");
        return false;
    }
    std::string_view key_view(reinterpret_cast<const char*>(key), key_length);
    if (im.type == Impl::Type::file) {
        return im.LoadFile(key_view, value);
    }
    // Held until the value has been copied, because a concurrent Set may replace the string that
    // the iterator refers to.
    std::shared_lock lock(im.table_lock);
    auto found = im.table.find(std::string(key_view));
    if (found == im.table.end() || is_expired(found->second.deadline)) {
        return false;
    }
    value.assign(found->second.value.begin(), found->second.value.end());
    return true;
}

// Turns recording on or off. When turning on, the steps that can fail come before the handle's
// fields are changed, so a failed call leaves the earlier settings in force; a repeated successful
// call replaces prefix, journal and default expiry.
bool QRYShm::Transaction(bool enable, const char* trans_file, const unsigned char* key_prefix, size_t prefix_length,
                         const unsigned char* parameter, size_t parameter_length, const time_t* expiry)
{
    Impl& im = *impl_;
    if (!enable) {
        im.transaction = false;
        im.journal.reset();
        return true;
    }
    if (im.type == Impl::Type::none) {
        QRYERR("quarry is not attached.");
        return false;
    }
    if (expiry != nullptr && *expiry <= 0) {
        QRYERR("transaction expiry(%lld) must be positive.", static_cast<long long>(*expiry));
        return false;
    }
    if (parameter == nullptr && parameter_length != 0) {
        QRYERR("transaction parameter is null, but its length is %zu.", parameter_length);
        return false;
    }
    std::shared_ptr<quarry::detail::TransJournal> journal;
    if (trans_file != nullptr && *trans_file != '\0') {
        // O_APPEND keeps the existing content and puts each write at the end of the file;
        // O_CLOEXEC keeps the descriptor out of programs the process starts.
        int fd = open(trans_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            QRYERR("Could not open transaction file(%s)(errno=%d).", trans_file, errno);
            return false;
        }
        journal = std::make_shared<quarry::detail::TransJournal>(fd);
    }
    if (!quarry::detail::trans_start(parameter, parameter_length)) {
        return false;
    }
    // A null prefix becomes an empty one whatever its length says, so every key is then recorded.
    im.key_prefix.assign(key_prefix != nullptr ? reinterpret_cast<const char*>(key_prefix) : "",
                         key_prefix != nullptr ? prefix_length : 0);
    im.journal = std::move(journal);
    im.has_default_expiry = expiry != nullptr;
    im.default_expiry = expiry != nullptr ? *expiry : 0;
    // Set last, so that a Set which sees the flag go from off to on also sees the prefix and
    // journal stored above.
    im.transaction = true;
    return true;
}
