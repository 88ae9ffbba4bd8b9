// The transaction plug-in (QRYTransDynLib) and the pool of threads that hand it the records.
//
// Lock order: state.control, then state.life, then one queue's mtx. state.control makes Load,
// Unload and the pool settings take turns. state.life is held shared while a record is queued
// (also while Set waits for room), while the plug-in is started, while an unload deadline is
// announced (BeginUnload takes no state.control, so it can wake Sets while an Unload drains)
// and while Unload waits for the queues to drain; it is held exclusively while the plug-in is
// loaded, unloaded or the pool is rebuilt, so that those never overlap a queueing Set and the
// plug-in cannot go away under a thread that sends. A Set's wait stop (QRYWaitStop) is asked
// with state.life held shared and no queue mtx, so the caller's own locks come after
// state.life and never meet a queue's.
//
// An unload has a time limit (the unload deadline: set by BeginUnload, else QRY_UNLOAD_LIMIT_MS
// from the start of Unload), so that it never hangs on a network that takes nothing. Until
// then it waits for the queues to drain, and a Set waits for room as always; once it has
// passed, a Set that finds its queue full fails at once, and Unload drops what is still
// queued, counts it and calls qryrelay_stop, which ends a send that waits. A pool rebuild has
// no deadline: it gives up when no record reached the plug-in for QRY_STALL_MS.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ext/quarry/qry_dbg.h"
#include "ext/quarry/qry_trans_pool.h"
#include "ext/quarry/qry_trans_record.h"
#include "ext/quarry/quarry.h"

namespace quarry::detail {

TransJournal::~TransJournal()
{
    if (fd >= 0) {
        close(fd);
    }
}

namespace {

// How long a pool rebuild waits without a single record reaching the plug-in.
constexpr long QRY_STALL_MS = 10000;

// Bytes of records the queues hold together before Sets wait, beside each queue's depth in
// records: records come in any size (a program that batches sets large ones), and the depth
// alone would let queues of large records take hundreds of MiB. Each queue holds its share
// (QRY_QUEUE_BYTES / thread count), so that a queue needs no other queue's lock to know its
// room; a queue always takes one record when empty, however large.
constexpr size_t QRY_QUEUE_BYTES = size_t{16} << 20;

using Clock = std::chrono::steady_clock;

// A time of the steady clock as one word (nanoseconds), so that it fits an atomic.
int64_t clock_word(Clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

Clock::time_point clock_time(int64_t word)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(word)));
}

using start_fn_t = int (*)(const char*, size_t);
using send_fn_t = int (*)(const void*, size_t);
using stop_fn_t = void (*)(void);
using version_fn_t = const char* (*)(void);

// One slot of the pool: a ring of `capacity` records and the thread that empties it.
struct TransQueue {
    TransQueue(size_t capacity, size_t byte_bound) : ring(capacity), byte_bound(byte_bound) {}

    std::mutex mtx;
    std::condition_variable not_empty;  // a record arrived, or stop
    std::condition_variable not_full;   // a record was taken
    std::condition_variable idle;       // the ring is empty and nothing is being sent
    std::vector<TransRecord> ring;      // GUARDED_BY(mtx)
    size_t head = 0;                    // GUARDED_BY(mtx)
    size_t count = 0;                   // GUARDED_BY(mtx)
    size_t bytes = 0;                   // GUARDED_BY(mtx): record bytes in the ring
    const size_t byte_bound;            // this queue's share of QRY_QUEUE_BYTES
    bool busy = false;                  // GUARDED_BY(mtx): the thread is sending a record
    bool stop = false;                  // GUARDED_BY(mtx): leave once the ring is empty
    bool abandon = false;               // GUARDED_BY(mtx): drop what is queued, queue nothing
    std::thread thread;
};

struct TransState {
    std::mutex control;
    std::shared_mutex life;
    // Everything below is GUARDED_BY(life); threads read send_fn, which is fixed while they run.
    void* handle = nullptr;
    std::string path;
    start_fn_t start_fn = nullptr;
    send_fn_t send_fn = nullptr;
    stop_fn_t stop_fn = nullptr;
    version_fn_t version_fn = nullptr;
    bool loaded = false;
    std::atomic<bool> started{false};  // qryrelay_start succeeded at least once since the load
    int thread_count = 1;
    size_t queue_depth = 1024;
    std::vector<std::unique_ptr<TransQueue>> queues;

    std::atomic<uint64_t> send_failures{0};
    std::atomic<uint64_t> sent{0};      // records the plug-in took: how a rebuild sees progress
    std::atomic<int> queueing{0};       // Sets inside trans_enqueue
    std::atomic<bool> closing{false};   // Unload runs: new records are refused
    // The unload deadline (clock_word; 0: no unload has begun). Written under life (shared is
    // enough) and then announced to every queue under its mtx, so that a Set waiting for room
    // either reads it before it waits or is woken.
    std::atomic<int64_t> unload_deadline{0};
    std::atomic<uint64_t> given_up{0};      // records refused or dropped at an unload deadline
    std::atomic<bool> said_refused{false};  // the first refusal of this unload was logged
};

TransState& state()
{
    static TransState* the_state = new TransState;  // lives until the process ends
    return *the_state;
}

uint64_t record_sequence(const TransRecord& record)
{
    return qry_trans_word(record.bytes.get(), QRY_TRANS_OFF_SEQUENCE);
}

void deliver(TransState& st, const TransRecord& record)
{
    if (record.journal) {
        uint64_t length = record.length;
        iovec parts[2] = {{&length, sizeof(length)}, {record.bytes.get(), record.length}};
        ssize_t written = writev(record.journal->fd, parts, 2);
        if (written != static_cast<ssize_t>(sizeof(length) + record.length)) {
            QRYERR("Could not append transaction record(sequence=%llu) to the transaction file(errno=%d).",
                   static_cast<unsigned long long>(record_sequence(record)), written < 0 ? errno : 0);
        }
    }
    if (st.send_fn(record.bytes.get(), record.length) != 0) {
        st.send_failures.fetch_add(1, std::memory_order_relaxed);
        QRYERR("The transaction plugin refused the record(sequence=%llu, length=%zu).",
               static_cast<unsigned long long>(record_sequence(record)), record.length);
    } else {
        st.sent.fetch_add(1);
    }
}

// glibc keeps the blocks that freed records leave (those under the mmap threshold) for the
// process's life, so the peak of a burst would stay resident: a thread whose queue has just
// emptied gives the heap's free pages back to the kernel (malloc_trim), at most once a second
// for the whole process. True when this caller has claimed the trim that is due; it then
// calls malloc_trim without its queue's mtx. The test alone runs for every record a queue
// empties with, so it takes no lock.
bool claim_heap_trim()
{
    static std::atomic<int64_t> last_trim{0};
    const int64_t now = clock_word(Clock::now());
    int64_t last = last_trim.load(std::memory_order_relaxed);
    return now - last >= int64_t{1000000000} && last_trim.compare_exchange_strong(last, now);
}

// Frees every record in the ring. REQUIRES: queue->mtx held.
void clear_ring(TransQueue* queue)
{
    for (; queue->count > 0; --queue->count) {
        queue->ring[queue->head] = TransRecord{};
        queue->head = (queue->head + 1) % queue->ring.size();
    }
    queue->bytes = 0;
}

void queue_main(TransState* st, TransQueue* queue)
{
    pthread_setname_np(pthread_self(), "qry-trans");
    std::unique_lock lock(queue->mtx);
    for (;;) {
        queue->not_empty.wait(lock, [queue] { return queue->count > 0 || queue->stop; });
        if (queue->abandon) {
            clear_ring(queue);  // counted and logged by the Unload that gave up on them
            queue->idle.notify_all();
        }
        if (queue->count == 0) {
            return;  // stop, and nothing is left to send
        }
        TransRecord record = std::move(queue->ring[queue->head]);
        queue->head = (queue->head + 1) % queue->ring.size();
        --queue->count;
        queue->bytes -= record.length;
        queue->busy = true;
        lock.unlock();
        // Every waiter looks: with the byte bound, the room freed may fit a waiter's smaller
        // record and not the larger one of the waiter woken first.
        queue->not_full.notify_all();

        deliver(*st, record);
        record = TransRecord{};  // free the bytes before taking the lock again

        lock.lock();
        queue->busy = false;
        if (queue->count == 0) {
            queue->idle.notify_all();
            if (claim_heap_trim()) {
                lock.unlock();
                malloc_trim(0);
                lock.lock();
            }
        }
    }
}

// REQUIRES: st.life held exclusively.
void drain_queues(TransState& st)
{
    for (auto& queue : st.queues) {
        std::unique_lock lock(queue->mtx);
        queue->idle.wait(lock, [&] { return queue->count == 0 && !queue->busy; });
    }
}

// Waits until every queue is empty, nothing is being sent and no Set is queueing: true then,
// false once `give_up(now)` says so first. Each wait lasts at most until `next_look(now)`.
// REQUIRES: st.life held shared (queueing Sets go on meanwhile).
template <typename GiveUp, typename NextLook>
bool drain_queues(TransState& st, GiveUp give_up, NextLook next_look)
{
    for (;;) {
        TransQueue* waiting = nullptr;
        for (auto& queue : st.queues) {
            std::lock_guard lock(queue->mtx);
            if (queue->count != 0 || queue->busy) {
                waiting = queue.get();
                break;
            }
        }
        if (waiting == nullptr && st.queueing.load() == 0) {
            return true;
        }
        const auto now = Clock::now();
        if (give_up(now)) {
            return false;
        }
        if (waiting != nullptr) {
            std::unique_lock lock(waiting->mtx);
            waiting->idle.wait_until(lock, next_look(now),
                                     [&] { return waiting->count == 0 && !waiting->busy; });
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// drain_queues for as long as records keep reaching the plug-in: false once none was taken
// for QRY_STALL_MS.
bool drain_while_moving(TransState& st)
{
    uint64_t last_sent = st.sent.load();
    auto last_progress = Clock::now();
    return drain_queues(
        st,
        [&](Clock::time_point now) {
            if (uint64_t sent = st.sent.load(); sent != last_sent) {
                last_sent = sent;
                last_progress = now;
                return false;
            }
            return now - last_progress >= std::chrono::milliseconds(QRY_STALL_MS);
        },
        [](Clock::time_point now) { return now + std::chrono::milliseconds(50); });
}

// drain_queues until `deadline`: false once it has come first.
bool drain_until(TransState& st, Clock::time_point deadline)
{
    return drain_queues(
        st, [&](Clock::time_point now) { return now >= deadline; },
        [&](Clock::time_point now) { return std::min(deadline, now + std::chrono::milliseconds(50)); });
}

// Sets the unload deadline to `limit_ms` from now, unless an earlier one is set already, and
// wakes the Sets that wait for room so that they wait no longer than that. Returns the
// deadline in force. REQUIRES: st.life held (shared is enough).
Clock::time_point set_unload_deadline(TransState& st, long limit_ms)
{
    int64_t wanted = clock_word(Clock::now() + std::chrono::milliseconds(limit_ms > 0 ? limit_ms : 0));
    int64_t current = st.unload_deadline.load();
    while ((current == 0 || wanted < current) && !st.unload_deadline.compare_exchange_weak(current, wanted)) {
    }
    for (auto& queue : st.queues) {
        {
            // Taken and released only to order the new deadline with a Set that is about to
            // wait (it reads the deadline under this mutex).
            std::lock_guard lock(queue->mtx);
        }
        queue->not_full.notify_all();
    }
    return clock_time(st.unload_deadline.load());
}

// Makes every queue drop what it holds and refuse the Sets that wait for room; returns how
// many records were dropped. REQUIRES: st.life held (shared is enough).
size_t abandon_queues(TransState& st)
{
    size_t dropped = 0;
    for (auto& queue : st.queues) {
        {
            std::lock_guard lock(queue->mtx);
            queue->abandon = true;
            dropped += queue->count;
            clear_ring(queue.get());
        }
        queue->not_full.notify_all();
        queue->not_empty.notify_all();
        queue->idle.notify_all();
    }
    return dropped;
}

// REQUIRES: st.life held exclusively. Sends what is queued, then ends the threads.
void stop_threads(TransState& st)
{
    for (auto& queue : st.queues) {
        std::lock_guard lock(queue->mtx);
        queue->stop = true;
    }
    for (auto& queue : st.queues) {
        queue->not_empty.notify_all();
        if (queue->thread.joinable()) {
            queue->thread.join();
        }
    }
    st.queues.clear();
}

// REQUIRES: st.life held exclusively, no threads running.
bool start_threads(TransState& st)
{
    for (int i = 0; i < st.thread_count; ++i) {
        auto queue = std::make_unique<TransQueue>(st.queue_depth,
                                                  QRY_QUEUE_BYTES / static_cast<size_t>(st.thread_count));
        try {
            queue->thread = std::thread(queue_main, &st, queue.get());
        } catch (const std::system_error& error) {
            QRYERR("Could not create transaction thread(%d of %d): %s.", i + 1, st.thread_count, error.what());
            stop_threads(st);
            return false;
        }
        st.queues.push_back(std::move(queue));
    }
    return true;
}

// dlopen by name searches the run path of the object that calls it. A sanitizer's dlopen
// wrapper makes its own runtime the caller, so a plug-in beside the program's libraries is
// then missed; as a second try, walk the main program's own search list (its run path,
// LD_LIBRARY_PATH, the system directories) and open the first file of that name.
void* open_in_program_search_path(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return nullptr;
    }
    void* program = dlopen(nullptr, RTLD_NOW);
    if (program == nullptr) {
        return nullptr;
    }
    Dl_serinfo size_info;
    void* found = nullptr;
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size_info) == 0 && size_info.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> buffer(size_info.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
        info->dls_size = size_info.dls_size;
        info->dls_cnt = size_info.dls_cnt;
        if (dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned int i = 0; i < info->dls_cnt && found == nullptr; ++i) {
                std::string candidate = std::string(info->dls_serpath[i].dls_name) + "/" + name;
                if (access(candidate.c_str(), F_OK) == 0) {
                    found = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
                }
            }
        }
    }
    dlclose(program);
    return found;
}

// REQUIRES: st.life held exclusively. Applies a new thread count or depth to a running pool.
bool rebuild_pool(TransState& st)
{
    if (!st.loaded) {
        return true;  // the threads start with the next load
    }
    drain_queues(st);
    stop_threads(st);
    return start_threads(st);
}

// Before a running pool is rebuilt: waits (with st.life shared, so that Sets waiting for room
// go on) until its queues have drained. False, logged, when the plug-in stopped taking records.
// REQUIRES: st.control held.
bool drain_before_rebuild(TransState& st)
{
    std::shared_lock life(st.life);
    if (!st.loaded || drain_while_moving(st)) {
        return true;
    }
    QRYERR("The transaction plugin(%s) took no record for %ld ms, so the transaction pool is left as it is.",
           st.path.c_str(), QRY_STALL_MS);
    return false;
}

}  // namespace

bool trans_enqueue(TransRecord&& record, std::string_view key, std::atomic<uint64_t>* sequence,
                   const QRYWaitStop* wait_stop)
{
    TransState& st = state();
    std::shared_lock life(st.life);
    if (!st.loaded || st.queues.empty()) {
        QRYERR("No transaction plugin is loaded, so the record(key length=%zu) is not sent.", key.size());
        return false;
    }
    // Counted before closing is read, so that Unload either sees this Set or refuses it.
    st.queueing.fetch_add(1);
    struct Leave {
        std::atomic<int>& queueing;
        ~Leave() { queueing.fetch_sub(1); }
    } leave{st.queueing};
    if (st.closing.load()) {
        QRYERR("The transaction plugin is being unloaded, so the record(key length=%zu) is not sent.", key.size());
        return false;
    }
    TransQueue& queue = *st.queues[std::hash<std::string_view>{}(key) % st.queues.size()];
    // The caller's stop is asked only once the queue is found full, so a Set with room pays
    // nothing for it; while the wait lasts it is asked every period, between waits.
    const auto period = std::chrono::milliseconds(
        wait_stop != nullptr && wait_stop->period_ms > 0 ? wait_stop->period_ms : 1);
    std::unique_lock lock(queue.mtx);
    // Room: a free slot, and the record's bytes within the queue's share of the byte bound (an
    // empty queue takes any record).
    auto has_room = [&] {
        return queue.count < queue.ring.size() &&
               (queue.count == 0 || queue.bytes + record.length <= queue.byte_bound);
    };
    for (;;) {
        if (queue.abandon) {
            st.given_up.fetch_add(1);
            QRYERR("The transaction plugin takes no records and is being unloaded, so the record(key length=%zu) is not sent.",
                   key.size());
            return false;
        }
        if (has_room()) {
            break;
        }
        if (wait_stop != nullptr) {
            // Asked without queue.mtx: the stop is the caller's code and may take its own
            // locks, which must never be ordered with ours. The ring is looked at afresh
            // after it.
            lock.unlock();
            const bool stop = wait_stop->stop(wait_stop->arg);
            lock.lock();
            if (stop) {
                errno = EINTR;
                return false;
            }
            if (queue.abandon || has_room()) {
                continue;
            }
        }
        // Read under queue.mtx: set_unload_deadline takes it before it wakes the waiters.
        const int64_t deadline = st.unload_deadline.load();
        if (deadline == 0 && wait_stop == nullptr) {
            queue.not_full.wait(lock);
        } else if (deadline == 0) {
            queue.not_full.wait_for(lock, period);
        } else if (Clock::now() >= clock_time(deadline)) {
            st.given_up.fetch_add(1);
            if (!st.said_refused.exchange(true)) {
                QRYERR("The transaction plugin(%s) left no room for the record(key length=%zu) in the time the unload allows, so it is not sent; later ones are refused as well, without a line each.",
                       st.path.c_str(), key.size());
            }
            return false;
        } else if (wait_stop == nullptr) {
            queue.not_full.wait_until(lock, clock_time(deadline));
        } else {
            queue.not_full.wait_until(lock, std::min(clock_time(deadline), Clock::now() + period));
        }
    }
    uint64_t number = sequence->fetch_add(1, std::memory_order_relaxed) + 1;
    qry_trans_put_word(record.bytes.get(), QRY_TRANS_OFF_SEQUENCE, number);
    queue.bytes += record.length;
    queue.ring[(queue.head + queue.count) % queue.ring.size()] = std::move(record);
    ++queue.count;
    lock.unlock();
    queue.not_empty.notify_one();
    return true;
}

bool trans_wait_idle(long wait_ms)
{
    TransState& st = state();
    std::shared_lock life(st.life);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
    for (auto& queue : st.queues) {
        std::unique_lock lock(queue->mtx);
        auto is_idle = [&] { return queue->count == 0 && !queue->busy; };
        if (wait_ms < 0) {
            queue->idle.wait(lock, is_idle);
        } else if (!queue->idle.wait_until(lock, deadline, is_idle)) {
            return false;
        }
    }
    return true;
}

bool trans_start(const unsigned char* parameter, size_t parameter_length)
{
    TransState& st = state();
    std::shared_lock life(st.life);
    if (!st.loaded) {
        QRYERR("No transaction plugin is loaded.");
        return false;
    }
    if (st.start_fn(reinterpret_cast<const char*>(parameter), parameter_length) != 0) {
        QRYERR("The transaction plugin(%s) could not start with its parameter(length=%zu).", st.path.c_str(),
               parameter_length);
        return false;
    }
    st.started = true;  // several handles may start the plug-in at once: they only set it
    return true;
}

}  // namespace quarry::detail

using quarry::detail::state;
using quarry::detail::TransState;

bool QRYShm::SetTransThreadPool(int count)
{
    if (count < 1 || count > QRY_MAX_TRANS_THREADS) {
        QRYERR("Transaction thread count(%d) must be from 1 to %d.", count, QRY_MAX_TRANS_THREADS);
        return false;
    }
    TransState& st = state();
    std::lock_guard control(st.control);
    if (st.thread_count == count) {
        return true;
    }
    if (!quarry::detail::drain_before_rebuild(st)) {
        return false;
    }
    std::unique_lock life(st.life);
    st.thread_count = count;
    return quarry::detail::rebuild_pool(st);
}

bool QRYShm::SetTransQueueDepth(size_t depth)
{
    if (depth < 1) {
        QRYERR("Transaction queue depth must be at least 1.");
        return false;
    }
    TransState& st = state();
    std::lock_guard control(st.control);
    if (st.queue_depth == depth) {
        return true;
    }
    if (!quarry::detail::drain_before_rebuild(st)) {
        return false;
    }
    std::unique_lock life(st.life);
    st.queue_depth = depth;
    return quarry::detail::rebuild_pool(st);
}

QRYTransDynLib::QRYTransDynLib() = default;
QRYTransDynLib::~QRYTransDynLib() = default;

QRYTransDynLib* QRYTransDynLib::get()
{
    static QRYTransDynLib* the_lib = new QRYTransDynLib;  // lives until the process ends
    return the_lib;
}

bool QRYTransDynLib::Load(const char* path)
{
    std::string name = (path != nullptr && *path != '\0') ? path : QRY_DEFAULT_PLUGIN;
    TransState& st = state();
    std::lock_guard control(st.control);
    std::unique_lock life(st.life);
    if (st.loaded) {
        if (st.path == name) {
            return true;
        }
        QRYERR("Transaction plugin(%s) is loaded already, so could not load %s.", st.path.c_str(), name.c_str());
        return false;
    }
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::string first_error = why != nullptr ? why : "unknown error";
        handle = quarry::detail::open_in_program_search_path(name);
        if (handle == nullptr) {
            QRYERR("Could not load transaction plugin(%s): %s", name.c_str(), first_error.c_str());
            return false;
        }
    }
    const char* names[] = {"qryrelay_start", "qryrelay_send", "qryrelay_stop", "qryrelay_version"};
    void* symbols[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        symbols[i] = dlsym(handle, names[i]);
        if (symbols[i] == nullptr) {
            QRYERR("Transaction plugin(%s) has no %s function.", name.c_str(), names[i]);
            dlclose(handle);
            return false;
        }
    }
    st.handle = handle;
    st.path = name;
    st.start_fn = reinterpret_cast<quarry::detail::start_fn_t>(symbols[0]);
    st.send_fn = reinterpret_cast<quarry::detail::send_fn_t>(symbols[1]);
    st.stop_fn = reinterpret_cast<quarry::detail::stop_fn_t>(symbols[2]);
    st.version_fn = reinterpret_cast<quarry::detail::version_fn_t>(symbols[3]);
    st.started = false;
    st.unload_deadline = 0;  // a BeginUnload without a plug-in loaded does not carry over
    st.said_refused = false;
    if (!quarry::detail::start_threads(st)) {
        dlclose(handle);
        st.handle = nullptr;
        st.path.clear();
        return false;
    }
    st.loaded = true;
    QRYMSG("Loaded transaction plugin(%s) with %d thread(s).", name.c_str(), st.thread_count);
    return true;
}

void QRYTransDynLib::BeginUnload(long limit_ms)
{
    TransState& st = state();
    std::shared_lock life(st.life);
    if (st.loaded) {
        quarry::detail::set_unload_deadline(st, limit_ms);
    }
}

bool QRYTransDynLib::Unload()
{
    TransState& st = state();
    std::lock_guard control(st.control);
    st.closing = true;
    struct Reopen {
        TransState& st;
        ~Reopen()
        {
            st.closing = false;
            st.unload_deadline = 0;
            st.said_refused = false;
        }
    } reopen{st};
    bool stopped = false;
    {
        // Every queued record reaches the plug-in before it is told to stop, as long as the
        // plug-in takes them before the unload deadline.
        std::shared_lock life(st.life);
        if (!st.loaded) {
            return true;
        }
        auto deadline = quarry::detail::set_unload_deadline(st, QRY_UNLOAD_LIMIT_MS);
        if (!quarry::detail::drain_until(st, deadline)) {
            size_t dropped = quarry::detail::abandon_queues(st);
            st.given_up.fetch_add(dropped);
            QRYERR("The transaction plugin(%s) did not take every record in the time the unload allows: %zu queued record(s) are dropped and the plugin is stopped.",
                   st.path.c_str(), dropped);
            if (st.started) {
                st.stop_fn();  // also ends a send that waits, so that the threads can end
            }
            stopped = true;
        }
    }
    std::unique_lock life(st.life);
    quarry::detail::stop_threads(st);
    if (st.started && !stopped) {
        st.stop_fn();
    }
    bool result = true;
    if (dlclose(st.handle) != 0) {
        const char* why = dlerror();
        QRYERR("Could not close transaction plugin(%s): %s", st.path.c_str(), why != nullptr ? why : "unknown error");
        result = false;
    }
    st.handle = nullptr;
    st.path.clear();
    st.start_fn = nullptr;
    st.send_fn = nullptr;
    st.stop_fn = nullptr;
    st.version_fn = nullptr;
    st.loaded = false;
    st.started = false;
    return result;
}

bool QRYTransDynLib::IsLoaded() const
{
    TransState& st = state();
    std::shared_lock life(st.life);
    return st.loaded;
}

const char* QRYTransDynLib::Version() const
{
    TransState& st = state();
    std::shared_lock life(st.life);
    return st.loaded ? st.version_fn() : nullptr;
}

uint64_t QRYTransDynLib::SendFailures() const
{
    return state().send_failures.load(std::memory_order_relaxed);
}

uint64_t QRYTransDynLib::GivenUp() const
{
    return state().given_up.load();
}
