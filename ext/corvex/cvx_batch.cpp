/*
 * Packs record frames into one compressed message and takes such messages apart again. When
 * sending, Fits comes before each Add, and Finish compresses what has gathered and leaves the
 * batcher empty. When receiving, Open checks the header, the stated size, the decompressed size
 * and the frame lengths in that order, then hands back offsets into its own buffer.
 */
#include "ext/corvex/cvx_batch.h"

#include <cstring>

#include <zstd.h>

#include "base/tfs_dbg.h"
#include "ext/corvex/cvx_proto.h"

namespace {

// Fast: the link is meant to carry more lines, not to spend the node's time.
constexpr int kLevel = 1;
constexpr size_t kLengthBytes = 4;

}  // namespace

// zstd accepts null here, so a batcher that never reached Finish needs no check.
CvxBatcher::~CvxBatcher() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

bool CvxBatcher::Fits(size_t length) const {
    // The length prefix counts too: an empty batch takes a frame of at most 1048576 - 4 = 1048572
    // bytes.
    return count_ < kCvxBatchRecords && raw_.size() + kLengthBytes + length <= kCvxBatchBytes;
}

void CvxBatcher::Add(const void* frame, size_t length) {
    const uint32_t n = static_cast<uint32_t>(length);
    raw_.append(reinterpret_cast<const char*>(&n), kLengthBytes);
    raw_.append(static_cast<const char*>(frame), length);
    ++count_;
}

void CvxBatcher::Clear() {
    raw_.clear();
    count_ = 0;
}

bool CvxBatcher::Finish(uint64_t stream, std::string& out) {
    // Made on first use; after a failed creation the next Finish tries again.
    if (!cctx_) cctx_ = ZSTD_createCCtx();
    const size_t bound = ZSTD_compressBound(raw_.size());
    out.resize(CVX_WIRE_HEADER_SIZE + bound);
    CvxWireHeader header;
    header.type = CVX_MSG_BATCH;
    header.flags = CVX_BATCH_ZSTD;
    header.sequence = count_;
    header.origin = stream;
    cvx_put_header(out.data(), header);
    // ZSTD_compressCCtx writes the content size into the frame, which the receiver checks.
    const size_t written =
        cctx_ ? ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_), out.data() + CVX_WIRE_HEADER_SIZE,
                                  bound, raw_.data(), raw_.size(), kLevel)
              : 0;
    // Both outcomes drop the gathered frames, so a caller that wants to send them singly after a
    // failure needs its own copy.
    Clear();
    if (!cctx_ || ZSTD_isError(written)) {
        TFSERR("Could not compress a batch of records: %s; they go one by one.",
               cctx_ ? ZSTD_getErrorName(written) : "no compression context");
        out.clear();
        return false;
    }
    out.resize(CVX_WIRE_HEADER_SIZE + written);
    return true;
}

CvxUnbatcher::~CvxUnbatcher() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

bool CvxUnbatcher::Open(const void* frame, size_t length,
                        std::vector<std::pair<size_t, size_t>>& frames, const char** why) {
    frames.clear();
    CvxWireHeader header;
    if (!cvx_get_header(frame, length, &header) || header.type != CVX_MSG_BATCH) {
        *why = "not a batch";
        return false;
    }
    if (header.flags != CVX_BATCH_ZSTD) {
        *why = "a batch in a compression this node does not know";
        return false;
    }
    const char* body = static_cast<const char*>(frame) + CVX_WIRE_HEADER_SIZE;
    // Depends on the header check above: a length under CVX_WIRE_HEADER_SIZE would wrap to a huge
    // size.
    const size_t body_length = length - CVX_WIRE_HEADER_SIZE;
    const unsigned long long stated = ZSTD_getFrameContentSize(body, body_length);
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR ||
        stated > kCvxBatchBytes || stated == 0) {
        *why = "a batch whose size is not stated, or is over 1 MiB";
        return false;
    }
    if (!dctx_) dctx_ = ZSTD_createDCtx();
    if (!dctx_) {
        *why = "no decompression context";
        return false;
    }
    // Overwrites the previous batch, so offsets and Data() pointers from an earlier Open no longer
    // hold. The size was bounded above, before this allocation.
    raw_.resize(static_cast<size_t>(stated));
    const size_t got = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), raw_.data(),
                                           raw_.size(), body, body_length);
    if (ZSTD_isError(got) || got != raw_.size()) {
        *why = "a batch that does not decompress to its stated size";
        return false;
    }
    size_t at = 0;
    while (at < raw_.size()) {
        uint32_t n = 0;
        if (raw_.size() - at < kLengthBytes) break;
        memcpy(&n, raw_.data() + at, kLengthBytes);
        at += kLengthBytes;
        // Compared with what remains, as at + n could overflow where size_t has 32 bits. With 10
        // bytes and n = 6, at is 4, the pair (4, 6) is stored and at ends at 10.
        if (n > raw_.size() - at) break;
        frames.emplace_back(at, n);
        at += n;
    }
    if (at != raw_.size() || frames.size() != header.sequence ||
        frames.size() > kCvxBatchRecords) {
        // Frames found before the mismatch are dropped too, so a refused batch delivers none.
        frames.clear();
        *why = "a batch whose frames do not fill it as its header says";
        return false;
    }
    return true;
}
