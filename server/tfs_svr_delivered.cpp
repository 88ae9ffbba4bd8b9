// The delivered-records table in its mapped file. See tfs_svr_delivered.h.
#include "server/tfs_svr_delivered.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ext/metrics/mtr_registry.h"
#include "server/tfs_svr_info.h"

MtrCounter tfssvr_records_duplicate;

namespace {

constexpr uint64_t kMagic = 0x3156445353464454ULL;   // "TDFSSDV1"
constexpr uint32_t kVersion = 2;   // 1: without the write under way (made longer at open)

std::string errno_text(const std::string& what, int err) {
    return what + ": " + strerror(err);
}

// Stores that a kill may interrupt between, but never inside, and that the compiler keeps in
// program order: the order is what keeps a killed update readable (see the header).
void put(uint64_t* field, uint64_t value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

}  // namespace

struct TfsSvrDelivered::Header {
    uint64_t magic;
    uint32_t version;
    uint32_t slot_count;
    uint32_t slot_size;
    uint32_t header_size;
    uint64_t clock;          // counts uses; a slot's `used` is its value at the slot's last use
    uint64_t reserved[4];
};

struct TfsSvrDelivered::Slot {
    uint64_t origin;
    uint64_t sequence;
    uint64_t used;           // 0: free
};

struct TfsSvrDelivered::Pending {
    uint64_t state;          // kUnderWay: the fields below describe a write that may have gone in
    uint64_t origin;
    uint64_t sequence;
    uint64_t dev_id;
    uint64_t inode_id;
    uint64_t size;           // the file's length before the write
    uint64_t length;         // bytes of the write
    uint64_t path_length;    // bytes of path, no NUL stored
    char path[kPendingPathSize];
};

namespace {
constexpr uint64_t kUnderWay = 1;
constexpr size_t kSizeV1 = 64 + static_cast<size_t>(kDeliveredSlots) * 24;
}  // namespace

std::string tfssvr_default_delivery_state(const TfsSvrInfo& conf, const std::string& local_path) {
    if (conf.IsFileType() && !conf.GetUnifyPath().empty()) {
        return conf.GetUnifyPath() + ".delivered";
    }
    if (conf.IsFileType() && !conf.GetBaseDir().empty()) {
        std::string dir = conf.GetBaseDir();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return (dir == "/" ? std::string() : dir) + ".delivered";
    }
    return local_path + ".delivered";
}

TfsSvrDelivered::~TfsSvrDelivered() { Close(); }

void TfsSvrDelivered::Close() {
    if (map_) munmap(map_, map_size_);
    map_ = nullptr;
    header_ = nullptr;
    slots_ = nullptr;
    pending_ = nullptr;
    last_ = nullptr;
    if (fd_ >= 0) close(fd_);   // gives up the lock
    fd_ = -1;
    index_.clear();
    free_.clear();
}

TfsSvrDelivered::OpenResult TfsSvrDelivered::Open(const std::string& path, std::string& error) {
    if (fd_ >= 0) {
        error = "the delivery state (" + path_ + ") is open already";
        return OpenResult::kFailed;
    }
    path_ = path;
    const std::string name = "delivery state file(" + path + ")";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int err = errno;
        error = err == ELOOP ? name + " is a symbolic link; it must be a regular file"
                             : errno_text("Could not open " + name, err);
        return OpenResult::kFailed;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        error = errno_text("Could not look at " + name, errno);
        Close();
        return OpenResult::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        error = name + " is not a regular file";
        Close();
        return OpenResult::kFailed;
    }
    if (st.st_uid != geteuid()) {
        error = name + " is owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
                std::to_string(geteuid()) + ")";
        Close();
        return OpenResult::kFailed;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = name + " may be written by others (mode " + std::to_string(st.st_mode & 0777) +
                " in decimal); make it 0600";
        Close();
        return OpenResult::kFailed;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        Close();
        if (err == EWOULDBLOCK) {
            error = name + " is held by another tidefssvr";
            return OpenResult::kBusy;
        }
        error = errno_text("Could not lock " + name, err);
        return OpenResult::kFailed;
    }
    static_assert(sizeof(Header) == 64 && sizeof(Slot) == 24 && sizeof(Pending) == 64 + 4096,
                  "the file layout is fixed");
    static_assert(kSizeV1 == sizeof(Header) + kDeliveredSlots * sizeof(Slot), "version 1");
    map_size_ = kSizeV1 + sizeof(Pending);
    const uint64_t have = static_cast<uint64_t>(st.st_size);
    // A file of version 1 ends after the slots: it is made longer (Load then checks its
    // header and moves it on to version 2).
    if (have != 0 && have != kSizeV1 && have != map_size_) {
        error = name + " is " + std::to_string(st.st_size) + " bytes long, not " +
                std::to_string(map_size_) +
                ": it is damaged or of another format; move it away (records sent again may "
                "then be written twice)";
        Close();
        return OpenResult::kFailed;
    }
    // A file of version 1 is made longer only when its header says it is one: a damaged file
    // of that length is refused untouched (Load gives the cause).
    if (have == kSizeV1) {
        Header head = {};
        if (pread(fd_, &head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
            head.magic != kMagic || head.version != 1) {
            error = name + (head.magic != kMagic
                                ? std::string(" does not begin with the delivery state's magic")
                                : " is of version " + std::to_string(head.version) +
                                      ", this tidefssvr reads " + std::to_string(kVersion)) +
                    ": it is damaged or of another format; move it away (records sent again "
                    "may then be written twice)";
            Close();
            return OpenResult::kFailed;
        }
    }
    // Every block of the file is allocated before it is mapped: a store into a hole of a
    // mapped file whose file system is full (often the output's, full is what tidefssvr
    // waits out) ends the process with SIGBUS.
    if (!Allocate(have, error)) {
        error = name + ": " + error;
        Close();
        return OpenResult::kFailed;
    }
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        error = errno_text("Could not map " + name, errno);
        Close();
        return OpenResult::kFailed;
    }
    header_ = static_cast<Header*>(map_);
    slots_ = reinterpret_cast<Slot*>(static_cast<char*>(map_) + sizeof(Header));
    pending_ = reinterpret_cast<Pending*>(static_cast<char*>(map_) + kSizeV1);
    if (!Load(error)) {
        error = name + " " + error +
                ": it is damaged or of another format; move it away (records sent again may "
                "then be written twice)";
        Close();
        return OpenResult::kFailed;
    }
    return OpenResult::kOpened;
}

bool TfsSvrDelivered::Allocate(uint64_t have, std::string& error) {
    if (fallocate(fd_, 0, 0, static_cast<off_t>(map_size_)) == 0) return true;
    const int err = errno;
    if (err != EOPNOTSUPP) {
        error = errno_text("could not allocate its blocks", err);
        return false;
    }
    // A file system that cannot allocate ahead: what the file lacks is written with zeros
    // instead; what it has was written whole when it was made.
    static const char zeros[4096] = {};
    for (size_t done = static_cast<size_t>(have); done < map_size_;) {
        const size_t n = map_size_ - done < sizeof(zeros) ? map_size_ - done : sizeof(zeros);
        const ssize_t wrote = pwrite(fd_, zeros, n, static_cast<off_t>(done));
        if (wrote <= 0) {
            error = errno_text("could not write it", wrote < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool TfsSvrDelivered::Load(std::string& error) {
    // A file made but killed before its header was written is all zeros: a new table. The
    // magic goes in last, so a header with it is whole.
    if (header_->magic == 0 && header_->version == 0 && header_->clock == 0) {
        header_->version = kVersion;
        header_->slot_count = kDeliveredSlots;
        header_->slot_size = sizeof(Slot);
        header_->header_size = sizeof(Header);
        put(&header_->magic, kMagic);
    }
    if (header_->magic != kMagic) {
        error = "does not begin with the delivery state's magic";
        return false;
    }
    if (header_->version == 1 && header_->magic == kMagic) {
        // Made longer by Open; its new part is zeros: no write under way. A kill before this
        // store leaves a longer version 1 file, taken the same way at the next start.
        header_->version = kVersion;
    }
    if (header_->version != kVersion) {
        error = "is of version " + std::to_string(header_->version) + ", this tidefssvr reads " +
                std::to_string(kVersion);
        return false;
    }
    if (header_->slot_count != kDeliveredSlots || header_->slot_size != sizeof(Slot) ||
        header_->header_size != sizeof(Header)) {
        error = "has a layout of " + std::to_string(header_->slot_count) + " slots of " +
                std::to_string(header_->slot_size) + " bytes, not " +
                std::to_string(kDeliveredSlots) + " of " + std::to_string(sizeof(Slot));
        return false;
    }
    index_.reserve(kDeliveredSlots);
    for (uint32_t i = kDeliveredSlots; i-- > 0;) {
        const Slot& slot = slots_[i];
        if (slot.used == 0) {
            free_.push_back(i);
            continue;
        }
        if (slot.used > header_->clock || !index_.emplace(slot.origin, i).second) {
            error = "has a damaged slot " + std::to_string(i);
            index_.clear();
            return false;
        }
    }
    // Taken from the back: the lowest free slot first.
    return true;
}

TfsSvrDelivered::Slot* TfsSvrDelivered::Find(uint64_t origin) {
    if (last_ && last_->origin == origin) return last_;
    auto it = index_.find(origin);
    if (it == index_.end()) return nullptr;
    last_ = &slots_[it->second];
    return last_;
}

TfsSvrDelivered::Slot* TfsSvrDelivered::Take(uint64_t origin) {
    uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        // Every slot in use: the one used least recently goes (only when a new stream comes
        // to a full table, so the scan is rare).
        index = 0;
        for (uint32_t i = 1; i < kDeliveredSlots; ++i) {
            if (slots_[i].used < slots_[index].used) index = i;
        }
        index_.erase(slots_[index].origin);
    }
    Slot* slot = &slots_[index];
    put(&slot->used, 0);
    put(&slot->sequence, 0);
    put(&slot->origin, origin);
    index_.emplace(origin, index);
    last_ = slot;
    return slot;
}

bool TfsSvrDelivered::Handled(uint64_t origin, uint64_t sequence) {
    if (sequence == 0 || !header_) return false;
    const Slot* slot = Find(origin);
    return slot != nullptr && sequence <= slot->sequence;
}

void TfsSvrDelivered::Store(uint64_t origin, uint64_t sequence) {
    if (sequence == 0 || !header_) return;
    Slot* slot = Find(origin);
    if (slot == nullptr) slot = Take(origin);
    const uint64_t now = header_->clock + 1;
    put(&header_->clock, now);
    put(&slot->sequence, sequence);
    put(&slot->used, now);
    // After the sequence: a kill between the two leaves a mark that PendingWrite sees is stale.
    if (pending_->state != 0) put(&pending_->state, 0);
}

void TfsSvrDelivered::BeforeWrite(const char* path, uint64_t dev_id, uint64_t inode_id,
                                  uint64_t size, size_t length) {
    if (!pending_ || sequence_ == 0) return;
    Pending* p = pending_;
    const size_t path_length = strlen(path);
    if (path_length >= kPendingPathSize) {
        // Stale or not, what is there must not be taken for this write.
        if (p->state != 0) put(&p->state, 0);
        return;
    }
    // The previous record's Store cleared the mark (or it was never set), so the fields may
    // change in any order; the mark goes in last. Most records go to the file of the record
    // before, whose path is in place already.
    if (p->state != 0) put(&p->state, 0);
    if (p->dev_id != dev_id || p->inode_id != inode_id || p->path_length != path_length ||
        memcmp(p->path, path, path_length) != 0) {
        memcpy(p->path, path, path_length);
        put(&p->path_length, path_length);
        put(&p->dev_id, dev_id);
        put(&p->inode_id, inode_id);
    }
    put(&p->origin, origin_);
    put(&p->sequence, sequence_);
    put(&p->size, size);
    put(&p->length, length);
    put(&p->state, kUnderWay);
}

bool TfsSvrDelivered::PendingWrite(tfssvr_pending_write& write) const {
    if (!pending_ || pending_->state != kUnderWay) return false;
    const Pending& p = *pending_;
    if (p.path_length == 0 || p.path_length >= kPendingPathSize) return false;
    // Stored already: the kill came between the store and the clear, the write is whole and
    // counted.
    auto found = index_.find(p.origin);
    if (found != index_.end() && slots_[found->second].sequence >= p.sequence) return false;
    write.origin = p.origin;
    write.sequence = p.sequence;
    write.dev_id = p.dev_id;
    write.inode_id = p.inode_id;
    write.size = p.size;
    write.length = p.length;
    write.path.assign(p.path, static_cast<size_t>(p.path_length));
    return true;
}

void TfsSvrDelivered::ClearPending() {
    if (pending_ && pending_->state != 0) put(&pending_->state, 0);
}
