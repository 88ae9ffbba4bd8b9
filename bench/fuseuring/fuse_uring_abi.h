// The io_uring part of the FUSE kernel interface, which the installed kernel headers (protocol
// 7.38, Linux 6.1) do not have yet. It is the ABI of Linux 6.14, where FUSE over io_uring came
// in (protocol 7.42), unchanged up to the running 6.18: names and layouts as the kernel's
// <linux/fuse.h> has them, declared here only as far as this server needs them. Everything
// else of the protocol comes from the installed <linux/fuse.h>.
//
// How the kernel uses them (checked against 6.18 by running tfs_fuseuring):
//  - The kernel offers FUSE_OVER_IO_URING in the INIT request's flags2 only while the fuse
//    module's parameter enable_uring is Y; the server accepts it by setting it in the reply's
//    flags2 (with FUSE_INIT_EXT in flags, or flags2 is not read).
//  - After the INIT reply, the server hands the kernel ring entries: an IORING_OP_URING_CMD
//    on the /dev/fuse descriptor, in a ring made with IORING_SETUP_SQE128 (the command block
//    does not fit a 64-byte entry), cmd_op FUSE_IO_URING_CMD_REGISTER, addr/len an array of
//    two iovecs (the header block, then the payload buffer, at least max_write bytes) and a
//    fuse_uring_cmd_req naming the queue. The command completes when a request is in the
//    entry's buffers.
//  - There is one queue per possible CPU; a request goes to the queue of the CPU its caller
//    runs on, and the kernel sends nothing over any ring until every queue has an entry.
//    Until then every request of the mount waits (it does not fall back to /dev/fuse).
//  - A reply is FUSE_IO_URING_CMD_COMMIT_AND_FETCH with the request's commit_id and queue:
//    the kernel reads the fuse_out_header from the header block and the reply's arguments
//    (all of them, the per-operation struct included) from the payload buffer, payload_sz
//    bytes, then keeps the command to hand the entry its next request.
//  - FORGET, BATCH_FORGET and INTERRUPT still come by read(2) of /dev/fuse.
#pragma once

#include <linux/fuse.h>

#include <cstddef>
#include <cstdint>

#ifndef FUSE_OVER_IO_URING
// INIT flag (bit 41, that is bit 9 of flags2): requests may be served over io_uring.
#define FUSE_OVER_IO_URING (1ULL << 41)
#endif

namespace fuse_uring_abi {

// Sizes of the two fixed parts of the header block.
constexpr size_t kInOutHeaderSize = 128;  // fuse_in_header in, fuse_out_header out
constexpr size_t kOpInOutSize = 128;      // the operation's own in-struct (fuse_write_in, ...)

// The kernel's commands (io_uring_sqe.cmd_op).
enum Command : uint32_t {
    kCmdInvalid = 0,
    kCmdRegister = 1,        // FUSE_IO_URING_CMD_REGISTER: register an entry, fetch a request
    kCmdCommitAndFetch = 2,  // FUSE_IO_URING_CMD_COMMIT_AND_FETCH: reply, fetch the next
};

// struct fuse_uring_ent_in_out: the entry's own part of the header block.
struct EntInOut {
    uint64_t flags;
    uint64_t commit_id;    // in: the id to commit the reply with (the request's unique)
    uint32_t payload_sz;   // in: request bytes in the payload buffer; out: reply bytes there
    uint32_t padding;
    uint64_t reserved;
};

// struct fuse_uring_req_header: the header block of an entry (iovec 0 of the registration).
struct ReqHeader {
    char in_out[kInOutHeaderSize];
    char op_in[kOpInOutSize];
    EntInOut ring_ent_in_out;
};

// struct fuse_uring_cmd_req: in the command area of a 128-byte submission entry.
struct CmdReq {
    uint64_t flags;
    uint64_t commit_id;
    uint16_t qid;
    uint8_t padding[6];
};

// The registration takes exactly this many iovecs: the header block and the payload.
constexpr unsigned kIovecs = 2;

static_assert(sizeof(EntInOut) == 32, "fuse_uring_ent_in_out is 32 bytes");
static_assert(sizeof(ReqHeader) == 288, "fuse_uring_req_header is 288 bytes");
static_assert(offsetof(ReqHeader, ring_ent_in_out) == 256, "ring_ent_in_out at offset 256");
static_assert(sizeof(CmdReq) == 24, "fuse_uring_cmd_req is 24 bytes");
static_assert(sizeof(fuse_in_header) <= kInOutHeaderSize, "fuse_in_header fits in_out");

}  // namespace fuse_uring_abi
