// qryrelay: the store's transaction plug-in that hands every record to the local corvex SLAVE
// node, which routes it to its SERVER node.
//
// One DEALER socket to the node's LOCAL socket, guarded by one mutex: store threads call
// qryrelay_send at once, and the mutex keeps each record whole and the records of one thread
// in the order that thread sent them. A send waits while the node's queue is full
// (backpressure), checking every second that the node still runs; it fails when the node has
// gone (at once, without waiting for room first), or when qryrelay_stop is called meanwhile
// (the store does that when the node has not taken every record in the time its unload
// allows). Logging goes through this library's own copy of the debug state, set from the
// TFSDBGMODE and TFSDBGFILE variables (errors by default; syslog unless TFSDBGFILE names a
// file to append to).
#include "qryrelay.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string>

#include <zmq.h>

#include "cvx_clock.h"
#include "cvx_config.h"
#include "cvx_local.h"
#include "cvx_proto.h"
#include "cvx_record.h"
#include "lib/tfs_dbg.h"
#include "tfs_version.h"

namespace {

constexpr int kSendCheckMs = 1000;     // how often a waiting send looks at the node
constexpr int kJoinTimeoutMs = 5000;
// qryrelay_stop is part of a program's end, which must not wait long on a node held back by
// its servers: the node gets this long to confirm the records sent before the stop...
constexpr int kStopFlushMs = 3000;
// ...and, when it did not, or when a send had to be given up, what is still queued here gets
// this long to reach it before the socket is closed.
constexpr int kStopLingerMs = 1000;

struct Relay {
    std::mutex mutex;           // guards everything below
    void* context = nullptr;
    void* socket = nullptr;     // DEALER to the SLAVE node's LOCAL socket
    std::string local;
    std::string lock;
    uint64_t sequence = 0;
    bool started = false;
    bool gave_up = false;       // a send waiting for room was ended by qryrelay_stop
    // Set by qryrelay_stop before it takes the mutex, so that a send waiting for room under
    // the mutex gives up instead of holding the stop off.
    std::atomic<bool> stopping{false};
};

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
        tfs_dbg_mode = mode;
        const char* path = getenv("TFSDBGFILE");
        if (path && *path) file = fopen(path, "ae");   // not inherited by child programs
        tfs_dbg_fp = file;
        tfs_dbg_foreground = file != nullptr;
    }
    ~PluginLog() {
        tfs_dbg_fp = nullptr;
        tfs_dbg_foreground = false;
        if (file) fclose(file);
    }
};

void setup_logging() {
    static PluginLog log;
}

bool node_runs(const Relay& r) {
    std::string error;
    return cvx_probe_lock(r.lock, error) == CVX_LOCK_HELD;
}

// `linger_ms`: how long records still queued here may take to reach the node.
// REQUIRES: r.mutex held.
void close_socket(Relay& r, int linger_ms = 0) {
    if (r.socket) {
        int linger = linger_ms;
        zmq_setsockopt(r.socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(r.socket);
        r.socket = nullptr;
    }
    if (r.context) {
        zmq_ctx_term(r.context);
        r.context = nullptr;
    }
    r.started = false;
}

// Sends one frame, waiting while the queue is full: without limit for a record (deadline_ms
// 0), until cvx_now_ms() reaches deadline_ms for a control message. A record gives up when
// qryrelay_stop is waiting. REQUIRES: r.mutex held.
bool send_frame(Relay& r, zmq_msg_t* message, int64_t deadline_ms = 0) {
    const char* what = deadline_ms ? "message" : "record";
    for (;;) {
        if (zmq_msg_send(message, r.socket, ZMQ_DONTWAIT) >= 0) return true;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) {
            TFSERR("Could not send to the local corvex node (LOCAL %s): %s.", r.local.c_str(),
                   zmq_strerror(err));
            return false;
        }
        if (!node_runs(r)) {
            TFSERR("The local corvex node (LOCAL %s) is gone; the %s is not sent.",
                   r.local.c_str(), what);
            return false;
        }
        int64_t now = cvx_now_ms();
        if (deadline_ms && now >= deadline_ms) {
            TFSERR("The local corvex node (LOCAL %s) took no %s in time.", r.local.c_str(), what);
            return false;
        }
        if (!deadline_ms && r.stopping) {
            TFSERR("qryrelay stops while the local corvex node (LOCAL %s) takes no records; "
                   "the record is not sent.",
                   r.local.c_str());
            r.gave_up = true;
            return false;
        }
        long wait = kSendCheckMs;
        if (deadline_ms && deadline_ms - now < wait) wait = static_cast<long>(deadline_ms - now);
        zmq_pollitem_t item = {r.socket, 0, ZMQ_POLLOUT, 0};
        zmq_poll(&item, 1, wait);
    }
}

// REQUIRES: r.mutex held.
bool send_control(Relay& r, uint16_t type, int64_t deadline_ms) {
    CvxWireHeader header;
    header.type = type;
    if (type == CVX_MSG_HELLO) header.flags = CVX_ROLE_SENDER;
    zmq_msg_t message;
    zmq_msg_init_size(&message, CVX_WIRE_HEADER_SIZE);
    cvx_put_header(zmq_msg_data(&message), header);
    bool ok = send_frame(r, &message, deadline_ms);
    zmq_msg_close(&message);
    return ok;
}

// Waits for the node's answer of `expected` type. REQUIRES: r.mutex held.
bool await_reply(Relay& r, uint16_t expected, int timeout_ms, std::string& refusal) {
    int64_t deadline = cvx_now_ms() + timeout_ms;
    for (;;) {
        long remaining = static_cast<long>(deadline - cvx_now_ms());
        if (remaining <= 0) return false;
        zmq_pollitem_t item = {r.socket, 0, ZMQ_POLLIN, 0};
        int rc = zmq_poll(&item, 1, remaining < kSendCheckMs ? remaining : kSendCheckMs);
        if (rc < 0 && errno != EINTR) return false;
        if (rc <= 0) {
            if (!node_runs(r)) {
                refusal = "the node stopped";
                return false;
            }
            continue;
        }
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        if (zmq_msg_recv(&reply, r.socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&reply);
            continue;
        }
        CvxWireHeader header;
        bool ok = cvx_get_header(zmq_msg_data(&reply), zmq_msg_size(&reply), &header);
        if (ok && header.type == CVX_MSG_REFUSE) {
            refusal.assign(static_cast<const char*>(zmq_msg_data(&reply)) + CVX_WIRE_HEADER_SIZE,
                           zmq_msg_size(&reply) - CVX_WIRE_HEADER_SIZE);
            zmq_msg_close(&reply);
            return false;
        }
        zmq_msg_close(&reply);
        if (ok && header.type == expected) return true;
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
    if (!cvx_wait_local_node(r.lock, r.local, 0, error)) {
        TFSERR("The local corvex SLAVE node (LOCAL %s) does not run: %s.", r.local.c_str(),
               error.c_str());
        return -1;
    }
    r.context = zmq_ctx_new();
    r.socket = r.context ? zmq_socket(r.context, ZMQ_DEALER) : nullptr;
    if (!r.socket) {
        TFSERR("Could not create a ZeroMQ socket: %s.", zmq_strerror(errno));
        close_socket(r);
        return -1;
    }
    int hwm = config.hwm;
    zmq_setsockopt(r.socket, ZMQ_SNDHWM, &hwm, sizeof(hwm));
    std::string endpoint = "ipc://" + r.local;
    if (zmq_connect(r.socket, endpoint.c_str()) != 0) {
        TFSERR("Could not connect to LOCAL(%s): %s.", r.local.c_str(), zmq_strerror(errno));
        close_socket(r);
        return -1;
    }
    std::string refusal;
    if (!send_control(r, CVX_MSG_HELLO, cvx_now_ms() + kJoinTimeoutMs) ||
        !await_reply(r, CVX_MSG_WELCOME, kJoinTimeoutMs, refusal)) {
        TFSERR("The local corvex node (LOCAL %s) did not take this sender: %s.", r.local.c_str(),
               refusal.empty() ? "no answer in time" : refusal.c_str());
        close_socket(r);
        return -1;
    }
    r.sequence = 0;
    r.gave_up = false;
    r.started = true;
    TFSMSG("qryrelay sends through the local corvex SLAVE node (LOCAL %s).", r.local.c_str());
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
    // Built outside the lock: only the send itself needs the socket.
    if (zmq_msg_init_size(&message, CVX_WIRE_HEADER_SIZE + record_length) != 0) {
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
    CvxWireHeader header;
    header.type = CVX_MSG_DATA;
    header.sequence = ++r.sequence;
    cvx_put_header(data, header);
    bool ok = send_frame(r, &message);
    zmq_msg_close(&message);
    return ok ? 0 : -1;
}

void qryrelay_stop(void) {
    Relay& r = relay();
    r.stopping = true;
    std::lock_guard<std::mutex> guard(r.mutex);
    r.stopping = false;
    if (!r.started) return;
    std::string refusal;
    int linger = 0;
    if (r.gave_up) {
        // The node took nothing for a long time: a flush would only wait as long again.
        TFSERR("The local corvex node (LOCAL %s) takes no records; what is still queued here "
               "gets %d ms to reach it.",
               r.local.c_str(), kStopLingerMs);
        linger = kStopLingerMs;
    } else if (int64_t deadline = cvx_now_ms() + kStopFlushMs;
               // The node answers FLUSH only after it has routed every record sent before it.
               !send_control(r, CVX_MSG_FLUSH, deadline) ||
               !await_reply(r, CVX_MSG_FLUSHED,
                            static_cast<int>(std::max<int64_t>(deadline - cvx_now_ms(), 1)),
                            refusal)) {
        TFSERR("The local corvex node (LOCAL %s) did not confirm the last records: %s.",
               r.local.c_str(), refusal.empty() ? "no answer in time" : refusal.c_str());
        // The node may only be held up by its servers: give what is still queued here a last
        // chance to reach it, where it waits for them.
        linger = kStopLingerMs;
    }
    close_socket(r, linger);
    TFSMSG("qryrelay stopped after %llu records.", static_cast<unsigned long long>(r.sequence));
}

const char* qryrelay_version(void) {
    return "qryrelay " TFS_VERSION_STRING " (commit " TFS_GIT_COMMIT
           "): transaction plug-in sending through the local corvex SLAVE node";
}

}  // extern "C"
