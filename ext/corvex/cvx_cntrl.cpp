#include "ext/corvex/cvx_cntrl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zmq.h>

#include "base/tfs_dbg.h"
#include "ext/corvex/cvx_clock.h"
#include "ext/corvex/cvx_config.h"
#include "ext/corvex/cvx_local.h"
#include "ext/corvex/cvx_monitor.h"
#include "ext/corvex/cvx_proto.h"

namespace {

constexpr int kJoinTimeoutMs = 5000;
constexpr int kWaitNodeMs = 5000;

}  // namespace

CvxCntrl::CvxCntrl() = default;

CvxCntrl::~CvxCntrl() {
    if (socket_ && joined_) {
        SendControl(CVX_MSG_BYE);
        // Long enough for an acknowledgement sent just before and the goodbye to reach a
        // node that runs: the close waits for them (up to this) in zmq_ctx_term.
        int linger = 1000;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    }
    CloseSocket();
    if (context_) {
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
}

bool CvxCntrl::SendControl(uint16_t type, uint64_t sequence, uint64_t origin) {
    CvxWireHeader header;
    header.type = type;
    if (type == CVX_MSG_HELLO) header.flags = CVX_ROLE_RECEIVER;
    header.sequence = sequence;
    header.origin = origin;
    unsigned char frame[CVX_WIRE_HEADER_SIZE];
    cvx_put_header(frame, header);
    return zmq_send(socket_, frame, sizeof(frame), ZMQ_DONTWAIT) == static_cast<int>(sizeof(frame));
}

void CvxCntrl::Acknowledge() {
    if (!unacked_ || !socket_) return;
    unacked_ = false;
    // The pipe toward the node carries only these small frames, so it is full only when the
    // node has stopped reading; the node then finds this receiver's records unacknowledged
    // and hands them on, and the receiver skips them as duplicates if they come back.
    if (!SendControl(CVX_MSG_ACK, unacked_sequence_, unacked_origin_)) {
        TFSERR("Could not acknowledge record %llu of stream %016llx to the local corvex node: "
               "%s; it may be delivered again.",
               static_cast<unsigned long long>(unacked_sequence_),
               static_cast<unsigned long long>(unacked_origin_), zmq_strerror(errno));
    }
}

void CvxCntrl::Lost(const char* why) {
    TFSERR("The local corvex node (LOCAL %s) is gone: %s.", local_path_.c_str(), why);
    joined_ = false;
    // Acknowledged to nobody: a node started again does not know it, and the SLAVE node sends
    // it again (with its first number) if it was not acknowledged before.
    unacked_ = false;
}

bool CvxCntrl::LinkBroke() {
    if (!monitor_) return false;
    bool broke = false;
    // Only disconnects are asked for, so any event means the link broke.
    uint16_t id = 0;
    while (cvx_next_monitor_event(monitor_, &id)) broke = true;
    return broke;
}

bool CvxCntrl::Initialize(const char* configuration, int node_type, bool wait_node,
                          CvxMergeFunc merge_first, CvxMergeFunc merge_next,
                          CvxMergeFunc merge_last, int control_port, const char* client_key) {
    if (configured_) {
        TFSERR("This corvex control object has already joined a node.");
        return false;
    }
    if (node_type != CVX_NODE_SERVER) {
        TFSERR("Node type %d is not supported; only a server node (%d) can join.", node_type,
               CVX_NODE_SERVER);
        return false;
    }
    if (merge_first || merge_next || merge_last) {
        TFSERR("Merge callbacks are not supported; pass null.");
        return false;
    }
    if (control_port != -1) {
        TFSERR("Control port %d is not supported; pass -1.", control_port);
        return false;
    }
    if (client_key) {
        TFSERR("Secured links (client key %s) are not supported yet; pass null.", client_key);
        return false;
    }
    CvxNodeConfig config;
    std::string error;
    if (!LoadCvxNodeConfig(configuration, config, error)) {
        TFSERR("%s", error.c_str());
        return false;
    }
    if (config.mode != CVX_MODE_SERVER) {
        TFSERR("%s section: MODE is %s, but a receiving program joins a SERVER node.",
               CVX_SECTION, CvxModeName(config.mode));
        return false;
    }
    local_path_ = config.local;
    lock_path_ = config.lock;
    hwm_ = config.hwm;

    if (!Connect(wait_node ? kWaitNodeMs : 0)) return false;
    configured_ = true;
    joined_ = true;
    TFSMSG("Joined the local corvex SERVER node (LOCAL %s).", local_path_.c_str());
    return true;
}

bool CvxCntrl::Rejoin() {
    if (!configured_) {
        TFSERR("Not joined to a corvex node; call Initialize first.");
        return false;
    }
    if (joined_) return true;
    CloseSocket();
    if (!Connect(0)) return false;
    joined_ = true;
    TFSMSG("Joined the local corvex SERVER node (LOCAL %s) again.", local_path_.c_str());
    return true;
}

bool CvxCntrl::Connect(int wait_ms) {
    std::string error;
    if (!cvx_wait_local_node(lock_path_, local_path_, wait_ms, error)) {
        TFSERR("The local corvex SERVER node (LOCAL %s) does not run: %s.", local_path_.c_str(),
               error.c_str());
        return false;
    }
    if (!Join()) {
        CloseSocket();
        return false;
    }
    return true;
}

bool CvxCntrl::Join() {
    if (!context_) context_ = zmq_ctx_new();
    if (!context_) {
        TFSERR("Could not create a ZeroMQ context, errno = %d.", errno);
        return false;
    }
    socket_ = zmq_socket(context_, ZMQ_DEALER);
    if (!socket_) {
        TFSERR("Could not create a socket: %s.", zmq_strerror(errno));
        return false;
    }
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &hwm_, sizeof(hwm_));
    // Only acknowledgements and control frames go to the node: a full queue would lose an
    // acknowledgement, and the node would hold that record (and its window) back for good.
    int send_hwm = 1000000;
    zmq_setsockopt(socket_, ZMQ_SNDHWM, &send_hwm, sizeof(send_hwm));
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    // A node that dies and is started again at once holds its lock again before a receiver
    // could see it free, and the socket would connect to the new node by itself: the
    // monitor's disconnect event is what tells that the node went. Set up before the connect,
    // so that no disconnect of this link can go unseen. The endpoint is unique per object and
    // join (an inproc name may be bound once per context).
    std::string monitor_endpoint = "inproc://cvx-cntrl-monitor-" + std::to_string(++joins_);
    if (zmq_socket_monitor(socket_, monitor_endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) {
        TFSERR("Could not watch the link to the local corvex node: %s.", zmq_strerror(errno));
        return false;
    }
    monitor_ = zmq_socket(context_, ZMQ_PAIR);
    if (!monitor_) {
        TFSERR("Could not create a socket: %s.", zmq_strerror(errno));
        return false;
    }
    zmq_setsockopt(monitor_, ZMQ_LINGER, &linger, sizeof(linger));
    if (zmq_connect(monitor_, monitor_endpoint.c_str()) != 0) {
        TFSERR("Could not watch the link to the local corvex node: %s.", zmq_strerror(errno));
        return false;
    }
    std::string endpoint = "ipc://" + local_path_;
    if (zmq_connect(socket_, endpoint.c_str()) != 0) {
        TFSERR("Could not connect to LOCAL(%s): %s.", local_path_.c_str(), zmq_strerror(errno));
        return false;
    }
    if (!SendControl(CVX_MSG_HELLO)) {
        TFSERR("Could not greet the local corvex node: %s.", zmq_strerror(errno));
        return false;
    }
    int64_t deadline = cvx_now_ms() + kJoinTimeoutMs;
    for (;;) {
        long remaining = static_cast<long>(deadline - cvx_now_ms());
        if (remaining <= 0) {
            TFSERR("The local corvex node (LOCAL %s) did not answer within %d ms.",
                   local_path_.c_str(), kJoinTimeoutMs);
            return false;
        }
        zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, remaining) < 0 && errno != EINTR) {
            TFSERR("Waiting for the local corvex node failed: %s.", zmq_strerror(errno));
            return false;
        }
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        if (zmq_msg_recv(&reply, socket_, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&reply);
            continue;
        }
        CvxWireHeader header;
        bool ok = cvx_get_header(zmq_msg_data(&reply), zmq_msg_size(&reply), &header);
        if (ok && header.type == CVX_MSG_WELCOME) {
            zmq_msg_close(&reply);
            break;
        }
        if (ok && header.type == CVX_MSG_REFUSE) {
            std::string reason(static_cast<const char*>(zmq_msg_data(&reply)) + CVX_WIRE_HEADER_SIZE,
                               zmq_msg_size(&reply) - CVX_WIRE_HEADER_SIZE);
            zmq_msg_close(&reply);
            TFSERR("The local corvex node (LOCAL %s) refused to join: %s.", local_path_.c_str(),
                   reason.c_str());
            return false;
        }
        // A record that was queued for this connection before the answer cannot be: the node
        // only sends to receivers it has welcomed. Anything else is ignored.
        zmq_msg_close(&reply);
    }
    return true;
}

void CvxCntrl::CloseSocket() {
    if (socket_) {
        if (monitor_) zmq_socket_monitor(socket_, nullptr, 0);  // stops the monitor
        zmq_close(socket_);
        socket_ = nullptr;
    }
    if (monitor_) {
        zmq_close(monitor_);
        monitor_ = nullptr;
    }
}

bool CvxCntrl::Receive(void** packet, void** body, size_t* length, int timeout_ms, bool wait) {
    if (!packet || !body || !length) {
        TFSERR("Output arguments must not be null.");
        return false;
    }
    *packet = nullptr;
    *body = nullptr;
    *length = 0;
    if (!joined_) {
        TFSERR(configured_ ? "Not joined to the local corvex node; it went, call Rejoin."
                           : "Not joined to a corvex node; call Initialize first.");
        return false;
    }
    // Coming back for the next record means the caller has handled the one before.
    Acknowledge();
    int64_t deadline = (wait && timeout_ms >= 0) ? cvx_now_ms() + timeout_ms : 0;
    for (;;) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, socket_, ZMQ_DONTWAIT) >= 0) {
            CvxWireHeader header;
            size_t size = zmq_msg_size(&frame);
            if (!cvx_get_header(zmq_msg_data(&frame), size, &header) || header.type != CVX_MSG_DATA) {
                // Late answers to a READY sent while idle, or anything unexpected.
                zmq_msg_close(&frame);
                continue;
            }
            size_t body_length = size - CVX_WIRE_HEADER_SIZE;
            auto* info = static_cast<cvx_packet*>(malloc(sizeof(cvx_packet)));
            void* data = body_length ? malloc(body_length) : nullptr;
            if (!info || (body_length && !data)) {
                free(info);
                free(data);
                zmq_msg_close(&frame);
                TFSERR("Could not allocate %zu bytes for a received record.", body_length);
                return false;
            }
            info->sequence = header.sequence;
            info->origin = header.origin;
            info->length = body_length;
            if (body_length) {
                memcpy(data, static_cast<const uint8_t*>(zmq_msg_data(&frame)) + CVX_WIRE_HEADER_SIZE,
                       body_length);
            }
            zmq_msg_close(&frame);
            *packet = info;
            *body = data;
            *length = body_length;
            unacked_ = true;
            unacked_sequence_ = header.sequence;
            unacked_origin_ = header.origin;
            return true;
        }
        int err = errno;
        zmq_msg_close(&frame);
        if (err != EAGAIN && err != EINTR) {
            TFSERR("Receiving from the local corvex node failed: %s.", zmq_strerror(err));
            return false;
        }
        // Every record that came before the break has been taken.
        if (LinkBroke()) {
            Lost("the link to it broke (it stopped or died)");
            return false;
        }
        long remaining;
        if (!wait) {
            remaining = 0;
        } else if (timeout_ms < 0) {
            remaining = 1000;   // wake now and then to see whether the node still runs
        } else {
            remaining = static_cast<long>(deadline - cvx_now_ms());
        }
        if (remaining > 0) {
            zmq_pollitem_t items[2] = {{socket_, 0, ZMQ_POLLIN, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
            int rc = zmq_poll(items, 2, remaining);
            if (rc > 0) continue;
            if (rc < 0 && errno != EINTR) {
                TFSERR("Waiting for a record failed: %s.", zmq_strerror(errno));
                return false;
            }
            if (rc < 0) return true;   // interrupted by a signal: the caller looks at its flags
            if (timeout_ms < 0 && wait && !IsCorvexExit()) {
                SendControl(CVX_MSG_READY);
                continue;
            }
        }
        // Nothing in time. A node that is gone makes this a receive error.
        if (IsCorvexExit()) {
            Lost("no node holds its lock");
            return false;
        }
        // Idle: remind the node that this receiver is here (joins a restarted node again).
        if (wait) SendControl(CVX_MSG_READY);
        return true;
    }
}

bool CvxCntrl::IsCorvexExit() {
    if (!configured_) return true;
    std::string error;
    return cvx_probe_lock(lock_path_, error) != CVX_LOCK_HELD;
}
