// The process-wide transaction pool between the store handles and the loaded plug-in: one
// bounded queue and one thread per pool slot; a record's slot is chosen by a hash of its key,
// so the records of one key are sent by one thread in the order they were queued.
// Internal to the library; QRYTransDynLib (qry_trans.cpp) owns the pool's life.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ext/quarry/quarry.h"

namespace quarry::detail {

// A file that every record of one handle is appended to before it is sent. Shared between
// the handle and its queued records, so it closes when the last of them is gone.
struct TransJournal {
    explicit TransJournal(int fd) : fd(fd) {}
    ~TransJournal();
    TransJournal(const TransJournal&) = delete;
    TransJournal& operator=(const TransJournal&) = delete;
    int fd;
};

// One transaction record ready to send: the bytes (built once by the handle's Set) move
// through the queue and are freed by the thread that sent them.
struct TransRecord {
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    std::shared_ptr<TransJournal> journal;  // may be null
};

// Queues record on the slot of key; waits while that queue is full, unless wait_stop (may be
// null) ends the wait: false then, errno EINTR, nothing logged. Writes the next value of
// *sequence into the record's sequence word under the queue's lock, so the sequence numbers of
// one key rise in queue order. False (record dropped, logged) when no plug-in is loaded.
bool trans_enqueue(TransRecord&& record, std::string_view key, std::atomic<uint64_t>* sequence,
                   const QRYWaitStop* wait_stop);

// Waits until every queue is empty and no record is being sent: wait_ms > 0 bounds the wait
// in milliseconds, < 0 waits without limit. True when the pool became idle.
bool trans_wait_idle(long wait_ms);

// Calls the loaded plug-in's qryrelay_start. False when no plug-in is loaded or it returns -1.
bool trans_start(const unsigned char* parameter, size_t parameter_length);

}  // namespace quarry::detail
