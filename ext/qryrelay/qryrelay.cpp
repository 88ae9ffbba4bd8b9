// qryrelay: the store's transaction plug-in that hands every record to the local corvex SLAVE
// node, which routes it to its SERVER node.
//
// A record the plug-in has taken (qryrelay_send returned 0) is kept here until the node has
// acknowledged it, so that a node that dies or restarts loses nothing:
//  - The plug-in joins the node under a sender id, random and not 0, made at qryrelay_start
//    and kept until qryrelay_stop (reconnects included), and numbers its records 1, 2, ...
//    (see cvx_proto.h).
//  - The window holds the records sent and not yet acknowledged, in order, as ZeroMQ messages
//    whose bytes it shares with the socket (zmq_msg_copy), so keeping a record costs no copy.
//    It is bounded in records (twice the configuration's HWM, at most kMaxWindowRecords:
//    what the node's queue and this socket's each hold, so that the node can read one round
//    while the next is on its way) and in bytes (kWindowBytes); a send waits while it is full (backpressure: the store's threads
//    wait, nothing is dropped). The node's ACKs are cumulative and free the window's front.
//    A send reads them without waiting, every kLookMs (a look that finds nothing costs
//    ZeroMQ a system call, too much for every record); a send that finds the window full
//    waits for them, and then until the window is half empty, so that the waits come once per
//    half window and not once per acknowledgement.
//  - The node is taken for gone when the monitor of the socket reports the connection closed
//    (a node that dies closes it at once, even a killed one: the kernel does) or when its lock
//    is free (looked at while a send waits). A node that only takes nothing (held back by a
//    full spool, or stopped) keeps both, and the sends wait for it; joining it again would
//    only resend what it holds. The socket does not connect again by itself: every
//    connection must begin with HELLO, so a new one is made here, on a new socket.
//  - While the node is gone, sends wait for it to come back (one line says so), checking
//    every kRejoinCheckMs. Once it is back, the plug-in sends HELLO with the same sender id;
//    WELCOME names the last record of this sender the node holds, the window drops those and
//    sends the rest again, in order, with their first numbers. When no send comes, a keeper
//    thread does the same, so that what the window holds does not wait for the next record.
//  - qryrelay_stop waits (bounded) until the window is empty; what is still in it when it
//    gives up is lost, and one line counts it.
//
// One mutex guards the socket and the window: store threads call qryrelay_send at once, and
// the mutex keeps each record whole and the records of one thread in the order that thread
// sent them. A send that waits (for room, for the node) holds the mutex, so the other threads
// wait behind it, which is the backpressure. It gives up only when qryrelay_stop is called
// meanwhile (the store does that when the node has not taken every record in the time its
// unload allows); the stopping flag is read without the mutex for that reason. The keeper's
// own mutex guards only its sleep: it is taken under the mutex only by qryrelay_start, while
// no keeper runs, and the keeper never holds it while it takes the mutex, so the two cannot
// wait for each other. Logging goes
// through this library's own copy of the debug state, set from the TFSDBGMODE and TFSDBGFILE
// variables (errors by default; syslog unless TFSDBGFILE names a file to append to).
#include "ext/qryrelay/qryrelay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include "base/tfs_dbg.h"
#include "base/tfs_version.h"
#include "ext/corvex/cvx_clock.h"
#include "ext/corvex/cvx_config.h"
#include "ext/corvex/cvx_local.h"
#include "ext/corvex/cvx_monitor.h"
#include "ext/corvex/cvx_proto.h"
#include "ext/corvex/cvx_record.h"

namespace {

constexpr int kJoinTimeoutMs = 5000;   // HELLO to WELCOME
constexpr const char* kConnectionClosed = "the connection closed";
constexpr int kJoinRetryMs = 20;       // between the joins of a start whose connection closed
// How often a waiting send looks at the node's lock, and, while the node is gone, whether
// it is back.
constexpr int kWaitCheckMs = 150;
constexpr int kRejoinCheckMs = 150;
// How often a send that finds room reads the node's answers and the connection's events.
constexpr int kLookMs = 20;
// The window's bounds. The bytes bound the memory a node outage costs; a record larger than
// that is still taken, alone. The node is on the same host, so the window only has to cover
// a round trip to it and one round of its loop: 8 MiB is still hundreds of large records, and
// the store's queues (16 MiB) hold the records behind it.
constexpr size_t kWindowBytes = size_t{8} << 20;
constexpr size_t kMaxWindowRecords = 65536;
// qryrelay_stop is part of a program's end, which must not wait long on a node held back by
// its servers: the node gets this long to acknowledge the window...
constexpr int kStopFlushMs = 3000;
// ...and this long when a send had to be given up already (the node took nothing for as long
// as the store's unload allows: waiting the whole time again would only double the stop).
constexpr int kStopLingerMs = 1000;

struct Relay {
    std::mutex mutex;           // guards everything below but `stopping`
    void* context = nullptr;
    void* socket = nullptr;     // DEALER to the SLAVE node's LOCAL socket; null while gone
    void* monitor = nullptr;    // PAIR receiving the socket's connection events
    unsigned link_serial = 0;   // names each socket's monitor endpoint
    bool joined = false;        // the socket has had its WELCOME and its connection holds
    std::string local;
    std::string lock;
    int hwm = 1000;
    uint64_t sender = 0;        // this sender's id, for its whole life
    uint64_t sequence = 0;      // the last record's number
    uint64_t acked = 0;         // the node holds every record up to this one
    uint64_t sent = 0;          // records up to this one went into the current socket
    // The window: the records acked + 1 .. sequence, the oldest at `head`.
    std::vector<zmq_msg_t> window;
    size_t head = 0;
    size_t window_bytes = 0;
    int64_t last_probe_ms = 0;  // when the node's lock was last looked at
    int64_t last_look_ms = 0;   // when the node's answers were last read
    bool said_gone = false;     // the node's absence was logged
    bool started = false;
    bool gave_up = false;       // a send waiting was ended by qryrelay_stop
    // Set by qryrelay_stop before it takes the mutex, so that a send waiting under the mutex
    // gives up instead of holding the stop off.
    std::atomic<bool> stopping{false};
    // The keeper: a thread that sends the window's records when no send comes (a node that
    // went while the store had nothing to send would otherwise get them only with the next
    // record). It takes `mutex` only when it is free, and never while it holds
    // `keeper_mutex`, which guards nothing but its sleep.
    std::thread keeper;
    std::mutex keeper_mutex;
    std::condition_variable keeper_wake;
    bool keeper_end = false;    // GUARDED_BY(keeper_mutex)

    ~Relay();
};

// Ends the keeper and waits for it. Called without `mutex`, which the keeper may be holding
// until it sees `stopping`.
void end_keeper(Relay& r) {
    {
        std::lock_guard<std::mutex> guard(r.keeper_mutex);
        r.keeper_end = true;
    }
    r.keeper_wake.notify_all();
    if (r.keeper.joinable()) r.keeper.join();
}

// A program that ends without qryrelay_stop (or closes the plug-in without it) still has the
// keeper ended before the rest goes.
Relay::~Relay() {
    stopping = true;
    end_keeper(*this);
}

// Destroyed when the plug-in is closed (or at exit); the store stops sending before either.
Relay& relay() {
    static Relay instance;
    return instance;
}

// This library's copy of the debug state, set from the same variables the programs read.
// Kept apart from the program's own control object so that closing the plug-in leaves
// nothing behind.
struct PluginLog {
    FILE* file = nullptr;
    PluginLog() {
        int32_t mode = TFSDBG_ERR;
        const char* level = getenv("TFSDBGMODE");
        if (level) ParseFtDbgCtrlMode(level, mode);
        const char* path = getenv("TFSDBGFILE");
        if (path && *path) file = fopen(path, "ae");   // not inherited by child programs
        // Under the logger's lock, which a fork of another thread also takes.
        tfs_dbg_exchange(TfsDbgTarget{mode, file, file != nullptr});
    }
    ~PluginLog() {
        tfs_dbg_exchange(TfsDbgTarget{tfs_dbg_mode_now(), nullptr, false});
        if (file) fclose(file);
    }
};

void setup_logging() {
    static PluginLog log;
}

void set_option(void* socket, int option, int value) {
    zmq_setsockopt(socket, option, &value, sizeof(value));
}

size_t window_count(const Relay& r) { return static_cast<size_t>(r.sequence - r.acked); }

// The kept message of record `sequence` (acked < sequence <= r.sequence).
zmq_msg_t& kept(Relay& r, uint64_t sequence) {
    return r.window[(r.head + (sequence - r.acked - 1)) % r.window.size()];
}

// The node holds every record up to `upto`: they leave the window. REQUIRES: r.mutex held.
void release_upto(Relay& r, uint64_t upto) {
    upto = std::min(upto, r.sequence);
    while (r.acked < upto) {
        zmq_msg_t& oldest = r.window[r.head];
        r.window_bytes -= zmq_msg_size(&oldest);
        zmq_msg_close(&oldest);
        zmq_msg_init(&oldest);
        r.head = (r.head + 1) % r.window.size();
        ++r.acked;
    }
    r.sent = std::max(r.sent, r.acked);
}

// Drops the socket (what its pipe still queues is in the window). REQUIRES: r.mutex held.
void close_link(Relay& r) {
    if (r.socket) {
        zmq_socket_monitor(r.socket, nullptr, 0);
        set_option(r.socket, ZMQ_LINGER, 0);
        zmq_close(r.socket);
        r.socket = nullptr;
    }
    if (r.monitor) {
        set_option(r.monitor, ZMQ_LINGER, 0);
        zmq_close(r.monitor);
        r.monitor = nullptr;
    }
    r.joined = false;
}

// Releases everything; the window's records are given up. REQUIRES: r.mutex held.
void close_all(Relay& r) {
    close_link(r);
    for (zmq_msg_t& message : r.window) zmq_msg_close(&message);
    r.window.clear();
    r.head = 0;
    r.window_bytes = 0;
    r.acked = r.sent = r.sequence;
    if (r.context) {
        zmq_ctx_term(r.context);
        r.context = nullptr;
    }
    r.started = false;
}

// Takes the node's answers that are already here: ACKs free the window. REQUIRES: r.mutex held.
void take_answers(Relay& r) {
    for (;;) {
        zmq_msg_t answer;
        zmq_msg_init(&answer);
        if (zmq_msg_recv(&answer, r.socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&answer);
            return;
        }
        CvxWireHeader header;
        if (cvx_get_header(zmq_msg_data(&answer), zmq_msg_size(&answer), &header) &&
            header.type == CVX_MSG_ACK && header.origin == r.sender) {
            release_upto(r, header.sequence);
        }
        zmq_msg_close(&answer);
    }
}

// Reads the socket's connection events: a closed connection means the node went away.
// REQUIRES: r.mutex held.
void read_monitor(Relay& r) {
    uint16_t id = 0;
    while (cvx_next_monitor_event(r.monitor, &id)) {
        if (id == ZMQ_EVENT_DISCONNECTED || id == ZMQ_EVENT_CLOSED) r.joined = false;
    }
}

// Makes a socket with its monitor and connects it. REQUIRES: r.mutex held.
bool open_link(Relay& r, std::string& why) {
    r.socket = zmq_socket(r.context, ZMQ_DEALER);
    if (!r.socket) {
        why = std::string("could not create a ZeroMQ socket: ") + zmq_strerror(errno);
        return false;
    }
    // The pipe may take the whole window, so the window is the bound that counts.
    set_option(r.socket, ZMQ_SNDHWM, static_cast<int>(r.window.size()));
    // The node answers each record at most once, and the window bounds the records: its
    // answers need no bound of their own, and one dropped for a full pipe would leave a
    // record that the node holds in the window until the stop counts it lost.
    set_option(r.socket, ZMQ_RCVHWM, 0);
    // Every connection must begin with HELLO, so the socket must not connect again by itself
    // (to a node that restarted) while this side has not yet read that the connection closed.
    // The time between attempts is made longer than any run; -1 (never) would be the plain
    // form, but a context with such a socket that lost its connection may never finish its
    // zmq_ctx_term (seen with libzmq 4.3).
    set_option(r.socket, ZMQ_RECONNECT_IVL, std::numeric_limits<int>::max());
    set_option(r.socket, ZMQ_RECONNECT_IVL_MAX, 0);
    std::string monitor_endpoint = "inproc://qryrelay-link-" + std::to_string(++r.link_serial);
    if (zmq_socket_monitor(r.socket, monitor_endpoint.c_str(),
                           ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0) {
        why = std::string("could not watch the connection: ") + zmq_strerror(errno);
        return false;
    }
    r.monitor = zmq_socket(r.context, ZMQ_PAIR);
    if (!r.monitor || zmq_connect(r.monitor, monitor_endpoint.c_str()) != 0) {
        why = std::string("could not watch the connection: ") + zmq_strerror(errno);
        return false;
    }
    std::string endpoint = "ipc://" + r.local;
    if (zmq_connect(r.socket, endpoint.c_str()) != 0) {
        why = std::string("could not connect: ") + zmq_strerror(errno);
        return false;
    }
    return true;
}

// Joins the node on a new socket: HELLO with the sender id, then the node's WELCOME, whose
// sequence (`held`) is the last record of this sender it holds. Gives up at `deadline_ms`,
// when the connection closes, or when a stop is waiting. REQUIRES: r.mutex held.
bool join(Relay& r, int64_t deadline_ms, uint64_t& held, std::string& why) {
    close_link(r);
    if (!open_link(r, why)) return false;
    CvxWireHeader hello;
    hello.type = CVX_MSG_HELLO;
    hello.flags = CVX_ROLE_SENDER;
    hello.origin = r.sender;
    unsigned char frame[CVX_WIRE_HEADER_SIZE];
    cvx_put_header(frame, hello);
    // The socket queues before its connection is made (it is new, its pipe is empty).
    if (zmq_send(r.socket, frame, sizeof(frame), ZMQ_DONTWAIT) < 0) {
        why = std::string("could not send HELLO: ") + zmq_strerror(errno);
        return false;
    }
    r.joined = true;   // read_monitor clears it if the connection fails or closes
    for (;;) {
        int64_t remaining = deadline_ms - cvx_now_ms();
        if (remaining <= 0) {
            why = "no answer in time";
            return false;
        }
        if (r.stopping) {
            why = "qryrelay stops";
            return false;
        }
        zmq_pollitem_t items[2] = {{r.socket, 0, ZMQ_POLLIN, 0}, {r.monitor, 0, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, std::min<int64_t>(remaining, kWaitCheckMs)) < 0 &&
            errno != EINTR) {
            why = std::string("could not wait for the answer: ") + zmq_strerror(errno);
            return false;
        }
        read_monitor(r);
        if (!r.joined) {
            why = kConnectionClosed;
            return false;
        }
        zmq_msg_t answer;
        zmq_msg_init(&answer);
        if (zmq_msg_recv(&answer, r.socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&answer);
            continue;
        }
        CvxWireHeader header;
        bool ok = cvx_get_header(zmq_msg_data(&answer), zmq_msg_size(&answer), &header);
        if (ok && header.type == CVX_MSG_REFUSE) {
            why.assign(static_cast<const char*>(zmq_msg_data(&answer)) + CVX_WIRE_HEADER_SIZE,
                       zmq_msg_size(&answer) - CVX_WIRE_HEADER_SIZE);
            zmq_msg_close(&answer);
            r.joined = false;
            return false;
        }
        zmq_msg_close(&answer);
        if (ok && header.type == CVX_MSG_WELCOME) {
            held = header.sequence;
            return true;
        }
    }
}

// Joins the node again after it went away, waiting for it to come back, and frees the
// records it says it holds; the rest go again from the window (pump). False when a stop is
// waiting or `deadline_ms` (0: none) passed. REQUIRES: r.mutex held.
bool rejoin(Relay& r, int64_t deadline_ms) {
    close_link(r);
    if (!r.said_gone) {
        TFSERR("The local corvex node (LOCAL %s) is gone; qryrelay keeps its %zu unacknowledged "
               "record(s) and holds new ones back until it runs again.",
               r.local.c_str(), window_count(r));
        r.said_gone = true;
    }
    std::string refused;   // the last cause logged
    for (;;) {
        if (r.stopping) return false;
        int64_t now = cvx_now_ms();
        if (deadline_ms && now >= deadline_ms) return false;
        std::string error;
        if (cvx_probe_lock(r.lock, error) == CVX_LOCK_HELD &&
            cvx_check_local_socket(r.local, error)) {
            int64_t join_deadline = now + kJoinTimeoutMs;
            if (deadline_ms) join_deadline = std::min(join_deadline, deadline_ms);
            uint64_t held = 0;
            std::string why;
            if (join(r, join_deadline, held, why)) {
                if (held < r.acked) {
                    TFSERR("The local corvex node (LOCAL %s) holds this sender's records only "
                           "up to %llu, but had acknowledged them up to %llu: it lost %llu "
                           "record(s) it had taken.",
                           r.local.c_str(), static_cast<unsigned long long>(held),
                           static_cast<unsigned long long>(r.acked),
                           static_cast<unsigned long long>(r.acked - held));
                }
                release_upto(r, held);
                r.sent = r.acked;
                r.said_gone = false;
                TFSWAN("The local corvex node (LOCAL %s) is back; qryrelay sends the %zu "
                       "record(s) it does not hold again.",
                       r.local.c_str(), window_count(r));
                return true;
            }
            close_link(r);
            if (r.stopping) return false;
            // A node that is starting holds its lock before it binds its socket, so the first
            // attempt may find the socket of the node that died and see the connection close:
            // not worth a line. A node of the wrong mode refuses every time: each other cause
            // is named once, not at every attempt.
            if (why != refused && why != kConnectionClosed) {
                TFSERR("The local corvex node (LOCAL %s) did not take this sender: %s; trying "
                       "again.",
                       r.local.c_str(), why.c_str());
                refused = why;
            }
        }
        struct timespec pause = {0, kRejoinCheckMs * 1000L * 1000L};
        nanosleep(&pause, nullptr);
    }
}

enum class Pumped { kDone, kBlocked, kBroken };

// Sends the window's records that the current socket has not had, in order; each goes as a
// copy that shares the kept bytes. REQUIRES: r.mutex held, r.socket joined.
Pumped pump(Relay& r) {
    while (r.sent < r.sequence) {
        zmq_msg_t copy;
        zmq_msg_init(&copy);
        zmq_msg_copy(&copy, &kept(r, r.sent + 1));
        if (zmq_msg_send(&copy, r.socket, ZMQ_DONTWAIT) < 0) {
            int err = errno;
            zmq_msg_close(&copy);
            if (err == EINTR) continue;
            if (err == EAGAIN) return Pumped::kBlocked;
            TFSERR("Could not send to the local corvex node (LOCAL %s): %s; joining it again.",
                   r.local.c_str(), zmq_strerror(err));
            return Pumped::kBroken;
        }
        ++r.sent;
    }
    return Pumped::kDone;
}

enum class Goal {
    kRoom,    // the window has room for a record of the given size
    kSent,    // every record of the window went into the socket
    kEmpty,   // the node acknowledged every record
};

// Whether the window has room for a record of `bytes`. Once a send had to wait for room, it
// waits until the window is half empty: the sends then go on in a run and the waits come
// once per half window, not once per acknowledgement, while the node still has the other
// half to work on.
bool has_room(const Relay& r, size_t bytes, bool waited) {
    const size_t count = window_count(r);
    if (count == 0) return true;   // a record larger than the bound goes alone
    if (!waited) return count < r.window.size() && r.window_bytes + bytes <= kWindowBytes;
    return count <= r.window.size() / 2 && r.window_bytes + bytes <= kWindowBytes / 2;
}

bool reached(const Relay& r, Goal goal, size_t bytes, Pumped pumped, bool waited) {
    switch (goal) {
        case Goal::kRoom:
            return has_room(r, bytes, waited);
        case Goal::kSent:
            return pumped == Pumped::kDone;
        case Goal::kEmpty:
            return window_count(r) == 0;
    }
    return false;
}

// Reads the connection's events and the node's answers. Each look that finds nothing costs
// ZeroMQ a system call or two, so a send that finds room looks only every kLookMs.
// REQUIRES: r.mutex held, r.socket joined.
void look(Relay& r, int64_t now_ms) {
    r.last_look_ms = now_ms;
    read_monitor(r);
    if (r.joined) take_answers(r);
}

// Works the link until `goal` is reached: takes the node's answers, sends what the socket has
// not had, joins the node again when it went away, and waits for answers or room meanwhile.
// False when a stop is waiting or `deadline_ms` (0: none) passed. REQUIRES: r.mutex held.
bool settle(Relay& r, Goal goal, size_t bytes, int64_t deadline_ms) {
    bool waited = false;
    for (;;) {
        if (!r.joined && !rejoin(r, deadline_ms)) return false;
        int64_t now = cvx_now_ms();
        // Also at intervals when there is room, so that a connection that closed is noticed
        // before records wait in its pipe until the window fills.
        if (goal != Goal::kRoom || waited || now - r.last_look_ms >= kLookMs ||
            !has_room(r, bytes, false)) {
            look(r, now);
            if (!r.joined) continue;
        }
        Pumped pumped = pump(r);
        if (pumped == Pumped::kBroken) {
            r.joined = false;
            continue;
        }
        if (reached(r, goal, bytes, pumped, waited)) return true;
        if (r.stopping) return false;
        if (deadline_ms && now >= deadline_ms) return false;
        int64_t wait = kWaitCheckMs;
        if (deadline_ms) wait = std::min(wait, deadline_ms - now);
        short events = ZMQ_POLLIN;
        if (pumped == Pumped::kBlocked) events |= ZMQ_POLLOUT;
        zmq_pollitem_t items[2] = {{r.socket, 0, events, 0}, {r.monitor, 0, ZMQ_POLLIN, 0}};
        zmq_poll(items, 2, static_cast<long>(std::max<int64_t>(wait, 1)));
        waited = true;
        // The lock only at intervals: answers may wake this loop for every record.
        now = cvx_now_ms();
        if (now - r.last_probe_ms >= kWaitCheckMs) {
            r.last_probe_ms = now;
            std::string error;
            if (cvx_probe_lock(r.lock, error) != CVX_LOCK_HELD) r.joined = false;
        }
    }
}

// The keeper's loop: every kRejoinCheckMs, when no send is under way (the mutex is free) and
// none has looked for that long, it reads the node's answers, joins a node that went again
// (waiting for it, as a send would) and sends what the socket has not had.
void keep(Relay& r) {
    pthread_setname_np(pthread_self(), "qryrelay-keep");
    for (;;) {
        {
            std::unique_lock<std::mutex> sleep(r.keeper_mutex);
            if (r.keeper_wake.wait_for(sleep, std::chrono::milliseconds(kRejoinCheckMs),
                                       [&] { return r.keeper_end; })) {
                return;
            }
        }
        std::unique_lock<std::mutex> guard(r.mutex, std::try_to_lock);
        if (!guard.owns_lock() || !r.started || window_count(r) == 0) continue;
        if (cvx_now_ms() - r.last_look_ms < kRejoinCheckMs) continue;
        settle(r, Goal::kSent, 0, 0);   // false only when a stop waits: it goes on from here
    }
}

}  // namespace

extern "C" {

int qryrelay_start(const char* parameter, size_t parameter_length) {
    setup_logging();
    Relay& r = relay();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.started) {
        TFSERR("qryrelay is already started; stop it first.");
        return -1;
    }
    if (!parameter || parameter_length == 0) {
        TFSERR("qryrelay needs the configuration (a file path or JSON text).");
        return -1;
    }
    // The store passes the text with its terminating NUL counted; take it up to the NUL.
    std::string text(parameter, strnlen(parameter, parameter_length));
    CvxNodeConfig config;
    std::string error;
    if (!LoadCvxNodeConfig(text.c_str(), config, error)) {
        TFSERR("%s", error.c_str());
        return -1;
    }
    if (config.mode != CVX_MODE_SLAVE) {
        TFSERR("%s section: MODE is %s, but records are sent through a SLAVE node.", CVX_SECTION,
               CvxModeName(config.mode));
        return -1;
    }
    r.local = config.local;
    r.lock = config.lock;
    r.hwm = config.hwm;
    if (!cvx_wait_local_node(r.lock, r.local, 0, error)) {
        TFSERR("The local corvex SLAVE node (LOCAL %s) does not run: %s.", r.local.c_str(),
               error.c_str());
        return -1;
    }
    r.context = zmq_ctx_new();
    if (!r.context) {
        TFSERR("Could not create a ZeroMQ context: %s.", zmq_strerror(errno));
        return -1;
    }
    // A new life: a new sender id, so that the node never takes these records for the
    // resends of an earlier start.
    r.sender = cvx_random_id();
    r.sequence = r.acked = r.sent = 0;
    r.window.resize(std::clamp<size_t>(2 * static_cast<size_t>(r.hwm), 1, kMaxWindowRecords));
    for (zmq_msg_t& message : r.window) zmq_msg_init(&message);
    r.head = 0;
    r.window_bytes = 0;
    r.said_gone = false;
    r.gave_up = false;
    uint64_t held = 0;
    std::string why;
    // A node makes its socket file a moment before it listens on it, and a connection made in
    // between closes at once: a start that races the node's own start tries again, within
    // the time a join may take. Any other cause (a refusal, no answer) is final.
    const int64_t join_deadline = cvx_now_ms() + kJoinTimeoutMs;
    while (!join(r, join_deadline, held, why)) {
        close_link(r);
        if (why != kConnectionClosed || cvx_now_ms() + kJoinRetryMs >= join_deadline) {
            TFSERR("The local corvex node (LOCAL %s) did not take this sender: %s.",
                   r.local.c_str(), why.c_str());
            close_all(r);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kJoinRetryMs));
    }
    r.started = true;
    {
        std::lock_guard<std::mutex> sleep(r.keeper_mutex);
        r.keeper_end = false;
    }
    try {
        r.keeper = std::thread(keep, std::ref(r));
    } catch (const std::system_error& e) {
        // Sends still work; only a node that goes while nothing is sent waits for the next.
        TFSERR("qryrelay could not start its keeper thread (%s); records the node did not "
               "acknowledge wait for the next record to be sent again.",
               e.what());
    }
    TFSMSG("qryrelay sends through the local corvex SLAVE node (LOCAL %s) as sender %016llx.",
           r.local.c_str(), static_cast<unsigned long long>(r.sender));
    return 0;
}

int qryrelay_send(const void* record, size_t record_length) {
    const char* why = nullptr;
    if (!cvx_record_check(record, record_length, &why)) {
        TFSERR("Refused a record of %zu bytes: %s.", record_length, why);
        return -1;
    }
    Relay& r = relay();
    zmq_msg_t message;
    // Built outside the lock: only the numbering and the send need the window and the socket.
    const size_t size = CVX_WIRE_HEADER_SIZE + record_length;
    if (zmq_msg_init_size(&message, size) != 0) {
        TFSERR("Could not allocate a message of %zu bytes.", record_length);
        return -1;
    }
    auto* data = static_cast<unsigned char*>(zmq_msg_data(&message));
    memcpy(data + CVX_WIRE_HEADER_SIZE, record, record_length);
    std::lock_guard<std::mutex> guard(r.mutex);
    if (!r.started) {
        zmq_msg_close(&message);
        TFSERR("qryrelay is not started.");
        return -1;
    }
    if (!settle(r, Goal::kRoom, size, 0)) {
        r.gave_up = true;
        zmq_msg_close(&message);
        TFSERR("qryrelay stops while the local corvex node (LOCAL %s) takes no records; "
               "the record is not sent.",
               r.local.c_str());
        return -1;
    }
    CvxWireHeader header;
    header.type = CVX_MSG_DATA;
    header.sequence = ++r.sequence;
    header.origin = r.sender;
    cvx_put_header(data, header);   // before the window shares the bytes: they never change
    zmq_msg_t& slot = kept(r, r.sequence);
    zmq_msg_move(&slot, &message);
    zmq_msg_close(&message);
    r.window_bytes += size;
    // The record is taken: from here it is the window's, and a stop that cannot deliver it
    // counts it lost. Waiting until it is in the socket keeps a record from lying here until
    // some later send, when the socket was full.
    if (pump(r) != Pumped::kDone && !settle(r, Goal::kSent, 0, 0)) r.gave_up = true;
    return 0;
}

void qryrelay_stop(void) {
    Relay& r = relay();
    r.stopping = true;
    end_keeper(r);
    std::lock_guard<std::mutex> guard(r.mutex);
    r.stopping = false;
    if (!r.started) return;
    const int budget = r.gave_up ? kStopLingerMs : kStopFlushMs;
    if (window_count(r) > 0) settle(r, Goal::kEmpty, 0, cvx_now_ms() + budget);
    if (size_t lost = window_count(r)) {
        TFSERR("qryrelay stops with %zu record(s) (%zu bytes) that the local corvex node (LOCAL "
               "%s) has not acknowledged within %d ms; they are lost.",
               lost, r.window_bytes, r.local.c_str(), budget);
    }
    uint64_t count = r.sequence;
    close_all(r);
    TFSMSG("qryrelay stopped after %llu records.", static_cast<unsigned long long>(count));
}

const char* qryrelay_version(void) {
    return "qryrelay " TFS_VERSION_STRING " (commit " TFS_GIT_COMMIT
           "): transaction plug-in sending through the local corvex SLAVE node";
}

}  // extern "C"
