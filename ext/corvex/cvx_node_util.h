// Small helpers that the node's SERVER and SLAVE halves share: socket options, identities.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include <zmq.h>

#include "base/tfs_dbg.h"

namespace cvx_node_util {

// Link settings. Heartbeats notice a peer that vanished without closing its connection.
inline constexpr int kHeartbeatIvlMs = 1000;
inline constexpr int kHeartbeatTimeoutMs = 3000;
inline constexpr int kReconnectIvlMs = 100;
inline constexpr int kReconnectIvlMaxMs = 1000;
// How long a stopping node keeps sending what it holds and what its links still queue, in all:
// the loop's last rounds and the sockets' linger at their close share it (see Shutdown).
inline constexpr int kStopLingerMs = 3000;
// Messages taken from one input before the node looks at its other sockets again.
inline constexpr int kDrainBatch = 1024;
inline constexpr long kIdlePollMs = 500;
inline constexpr long kBlockedPollMs = 100;
// The queues that carry only acknowledgements (24 bytes each) hold this many: a queue that
// is full drops them (a ROUTER does), and each lost one would hold its record back until a
// resend. Their number is bounded anyway, by the records in flight that they answer.
inline constexpr int kAckHwm = 1000000;
// Frame bounds: the library disconnects a peer that announces a bigger frame, before it
// allocates it. Local programs (same user) may send up to kMaxFrameBytes, and a record over
// MAX_RECORD from them is dropped by the node with a log line, so that their sender is told
// (acknowledged) instead of reconnecting for ever; a SERVER node's LISTEN takes MAX_RECORD
// plus the header; sockets that only ever receive control messages (acknowledgements, the
// receivers' HELLO/READY/BYE) take kControlFrameBytes.
inline constexpr int64_t kMaxFrameBytes = int64_t{1} << 30;
inline constexpr int64_t kControlFrameBytes = 4096;
// What the library may queue from one connection on LISTEN before it stops reading that
// connection, in frames: as many as fit this many bytes at MAX_RECORD each, at least 16 (so
// that small records still flow in batches) and at most HWM. With the default MAX_RECORD
// (16M) that is 16 frames; with 1M, 256.
inline constexpr int64_t kListenQueueBytes = int64_t{256} << 20;
inline constexpr int kListenMinFrames = 16;

inline int listen_queue_frames(uint64_t max_record, int hwm) {
    int64_t frames = kListenQueueBytes / static_cast<int64_t>(max_record ? max_record : 1);
    if (frames < kListenMinFrames) frames = kListenMinFrames;
    if (frames > hwm) frames = hwm;
    return static_cast<int>(frames);
}

inline void set_option(void* socket, int option, int value) {
    if (zmq_setsockopt(socket, option, &value, sizeof(value)) != 0) {
        TFSWAN("Could not set socket option %d to %d, errno = %d (%s), but continue...", option,
               value, errno, zmq_strerror(errno));
    }
}

// `heartbeats` only for the liveness connections of a SLAVE node. A peer that stops reading
// while its queue is full (backpressure) answers no heartbeat sent behind its data either, so
// on a connection that carries records they would cut a slow but live peer off; a peer that
// dies closes its connections anyway.
inline void configure_link(void* socket, int hwm, int64_t max_frame, bool heartbeats = false) {
    set_option(socket, ZMQ_SNDHWM, hwm);
    set_option(socket, ZMQ_RCVHWM, hwm);
    if (heartbeats) {
        set_option(socket, ZMQ_HEARTBEAT_IVL, kHeartbeatIvlMs);
        set_option(socket, ZMQ_HEARTBEAT_TIMEOUT, kHeartbeatTimeoutMs);
        set_option(socket, ZMQ_HEARTBEAT_TTL, kHeartbeatTimeoutMs);
    }
    set_option(socket, ZMQ_RECONNECT_IVL, kReconnectIvlMs);
    set_option(socket, ZMQ_RECONNECT_IVL_MAX, kReconnectIvlMaxMs);
    if (zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &max_frame, sizeof(max_frame)) != 0) {
        TFSWAN("Could not bound the frame size, errno = %d (%s), but continue...", errno,
               zmq_strerror(errno));
    }
}

inline std::string hex_identity(const std::string& identity) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : identity) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// True when a message waits on the socket (without taking it).
inline bool readable(void* socket) {
    int events = 0;
    size_t size = sizeof(events);
    return zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN);
}

}  // namespace cvx_node_util
