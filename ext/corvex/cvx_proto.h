// The frames that corvex programs and nodes exchange.
//
// Every message is one ZeroMQ frame: a 24-byte header, then the payload (a transaction record
// for DATA, a reason text for REFUSE, nothing for the others). Links are DEALER (the side that
// connects) to ROUTER (the side that binds), so that a node can answer the peer a message came
// from: today with WELCOME, REFUSE and FLUSHED, later with ACK for each record a receiver has
// taken, which the sending SLAVE uses to resend what was not acknowledged. The sequence and
// origin in every DATA header are what such acknowledgements will name.
//
// Header, little-endian, packed:
//   0  u32 magic CVX_WIRE_MAGIC ("CVX1")
//   4  u16 message type (CvxMsgType)
//   6  u16 flags (HELLO: the role, CvxRole)
//   8  u64 sequence: DATA, numbered by the SLAVE node per record it routes
//  16  u64 origin: DATA, the id of that SLAVE node's process (random per start)
//
// Conversation on a LOCAL socket: the program sends HELLO with its role; the node answers
// WELCOME, or REFUSE with a reason (a sender at a SERVER node, a receiver at a SLAVE node).
// A sender then sends DATA, and at its end FLUSH, which the node answers with FLUSHED once
// every earlier record of that sender has been routed onward. A receiver is sent DATA; it
// sends READY while idle (which also joins it again to a node that restarted) and BYE when it
// leaves. Between nodes only DATA travels for now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint32_t CVX_WIRE_MAGIC = 0x31585643;  // "CVX1"
inline constexpr size_t CVX_WIRE_HEADER_SIZE = 24;

enum CvxMsgType : uint16_t {
    CVX_MSG_DATA = 1,
    CVX_MSG_HELLO = 2,
    CVX_MSG_WELCOME = 3,
    CVX_MSG_REFUSE = 4,
    CVX_MSG_FLUSH = 5,
    CVX_MSG_FLUSHED = 6,
    CVX_MSG_READY = 7,
    CVX_MSG_BYE = 8,
    CVX_MSG_ACK = 9,   // reserved for acknowledged delivery
};

enum CvxRole : uint16_t {
    CVX_ROLE_SENDER = 1,
    CVX_ROLE_RECEIVER = 2,
};

struct CvxWireHeader {
    uint32_t magic = CVX_WIRE_MAGIC;
    uint16_t type = 0;
    uint16_t flags = 0;
    uint64_t sequence = 0;
    uint64_t origin = 0;
};
static_assert(sizeof(CvxWireHeader) == CVX_WIRE_HEADER_SIZE, "wire header is packed");

// The platform is little-endian (x86-64), so the header is stored as it lies in memory.
inline void cvx_put_header(void* frame, const CvxWireHeader& header) {
    memcpy(frame, &header, sizeof(header));
}

// False when the frame is too short for a header or does not start with the magic.
inline bool cvx_get_header(const void* frame, size_t length, CvxWireHeader* header) {
    if (!frame || length < CVX_WIRE_HEADER_SIZE) return false;
    memcpy(header, frame, sizeof(*header));
    return header->magic == CVX_WIRE_MAGIC;
}
