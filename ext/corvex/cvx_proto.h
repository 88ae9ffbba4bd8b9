// The frames that corvex programs and nodes exchange.
//
// Every message is one ZeroMQ frame: a 24-byte header, then the payload (a transaction record
// for DATA, a reason text for REFUSE, nothing for the others). Links are DEALER (the side that
// connects) to ROUTER (the side that binds), so that a node can answer the peer a message came
// from.
//
// Header, little-endian, packed:
//   0  u32 magic CVX_WIRE_MAGIC ("CVX1")
//   4  u16 message type (CvxMsgType)
//   6  u16 flags (HELLO: the role, CvxRole)
//   8  u64 sequence: what DATA and ACK count (below)
//  16  u64 origin: who counts it (below)
//
// Delivery is acknowledged on every hop, and every hop keeps a record until the next one has
// acknowledged it, so that a process that dies or a link that breaks loses nothing:
//
// A sender (qryrelay) on a SLAVE node's LOCAL socket: HELLO with its role and, in origin, its
// sender id (random, not 0, the same for the sender's whole life, reconnects included). The
// node answers WELCOME, whose sequence is the last record of that sender id it already holds
// (0: none), or REFUSE with a reason (a receiver at a SLAVE node). DATA carries origin = the
// sender id and sequence = the sender's own count (1, 2, ... without gaps). The node writes each
// record into its spool and then answers ACK with the sender id and the highest sequence of
// that sender it now holds (cumulative: every record up to it is held). The sender keeps every
// record until it is acknowledged and, after a reconnect, sends HELLO again and resends the
// records after the WELCOME's sequence in order with their first numbers; the node skips any
// it already holds and acknowledges it again. FLUSH is answered with FLUSHED once every earlier
// record of that sender is in the spool.
//
// Between nodes: a SLAVE node's record connection to a SERVER node carries the routing id
// 'S' followed by the 8 bytes of the link's stream id (a number the SLAVE node keeps in its
// spool per SERVER address, so it survives restarts). DATA carries origin = that stream id and
// sequence = the record's number in that stream (1, 2, ..., given once per record and stream
// and kept in the spool, so that a resend carries its first number). On one stream the records
// go in increasing sequence; after a reconnect the SLAVE node resends the unacknowledged ones in
// order before any newer record. The SERVER node answers ACK (origin, sequence) on the
// connection the record came from (routing ids survive reconnects: ROUTER_HANDOVER) once its
// receiver has acknowledged the record. Since a stream arrives in order and is handled in
// order, an ACK also stands for every earlier record of its stream.
//
// A receiver (CvxCntrl) on a SERVER node's LOCAL socket: HELLO with its role, then it is sent
// DATA (origin and sequence as between nodes) and answers ACK (origin, sequence) for each record
// once it has handled it; it handles them in order, so an ACK also stands for every record
// handed to it before. It sends READY while idle (which also joins it again to a node that
// restarted) and BYE when it leaves. The node keeps the records it handed to the receiver until
// they are acknowledged; when the receiver leaves or is found gone (a send to it, a PING, fails)
// those go again, in order, to the next receiver that is joined or joins. PING goes from the
// node to its receivers only so that a vanished one is noticed; receivers ignore it.
//
// Batches: a SLAVE node with COMPRESS = ZSTD sends the records of a link that wait together
// as one BATCH frame (cvx_batch.h): header type BATCH, flags the compression, sequence the
// number of records, origin the stream id, then the compressed DATA frames, each whole as it
// would have gone alone. The SERVER node takes each as if it had come alone; every SERVER
// node of this version reads batches, so a SLAVE node may send them to any.
//
// Duplicates: a record resent on the same stream carries its first number, so a receiver that
// remembers the last sequence it handled per origin skips it. A record moved to another SERVER
// node (its own went down) starts in that node's stream and may then be written twice, once by
// each receiver.
#pragma once

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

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
    CVX_MSG_ACK = 9,
    CVX_MSG_PING = 10,
    CVX_MSG_BATCH = 11,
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

// The routing id a SLAVE node's record connection carries: 'S' and the stream id's 8 bytes
// (ZeroMQ reserves ids that begin with a zero byte).
inline constexpr size_t CVX_STREAM_ID_SIZE = 9;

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

// A random id that is not 0 (a sender id, a SLAVE node's origin): from the kernel's random
// source, or from the clock and the process id should that not answer at once.
inline uint64_t cvx_random_id() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(value))) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        value = (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                (static_cast<uint64_t>(getpid()) << 16);
    }
    return value ? value : 1;
}
