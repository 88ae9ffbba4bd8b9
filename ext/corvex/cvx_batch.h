// Compressed batches of records on a SLAVE node's link to a SERVER node (COMPRESS = ZSTD).
//
// A BATCH frame is the 24-byte wire header (type CVX_MSG_BATCH, flags CVX_BATCH_ZSTD, sequence
// the number of records in it, origin the link's stream id) followed by one zstd frame that
// states its decompressed size. Decompressed, it is the batch's DATA frames back to back, each
// as a 4-byte little-endian length and the frame as it would have gone alone (header and
// record, stream and sequence stamped). So a batch carries exactly what single frames would,
// and the SERVER node takes each of its frames as if it had come alone: acknowledgements,
// order and resends are the same. A line's 291-byte header is mostly the same bytes from one
// record to the next, which is what the compressor finds across a batch.
//
// Bounds: a batch holds at most kCvxBatchRecords records and kCvxBatchBytes bytes before
// compression (a single frame larger than that goes alone, as DATA); the receiving side
// refuses a batch that states more, or whose frames do not fill it exactly, before it
// decompresses anything beyond that size.
//
// Threads: a CvxBatcher or CvxUnbatcher belongs to one thread (the node's loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint16_t CVX_BATCH_ZSTD = 1;
inline constexpr size_t kCvxBatchRecords = 256;
inline constexpr size_t kCvxBatchBytes = size_t{1} << 20;

// Gathers frames and writes them as one compressed BATCH frame.
class CvxBatcher {
public:
    CvxBatcher() = default;
    ~CvxBatcher();
    CvxBatcher(const CvxBatcher&) = delete;
    CvxBatcher& operator=(const CvxBatcher&) = delete;

    // True when a frame of `length` bytes still fits the batch.
    bool Fits(size_t length) const;
    // Appends one DATA frame (header and record). REQUIRES: Fits(length).
    void Add(const void* frame, size_t length);
    size_t Count() const { return count_; }
    size_t Bytes() const { return raw_.size(); }   // before compression, lengths included
    // Compresses the batch into `out` (header included) for stream `stream`; the batch is
    // emptied either way. False (logged) when the compressor fails.
    bool Finish(uint64_t stream, std::string& out);
    void Clear();

private:
    void* cctx_ = nullptr;   // ZSTD_CCtx, kept between batches
    std::string raw_;
    size_t count_ = 0;
};

// Opens a BATCH frame received on LISTEN.
class CvxUnbatcher {
public:
    CvxUnbatcher() = default;
    ~CvxUnbatcher();
    CvxUnbatcher(const CvxUnbatcher&) = delete;
    CvxUnbatcher& operator=(const CvxUnbatcher&) = delete;

    // Decompresses `frame` (the whole BATCH frame, header included) and fills `frames` with
    // the offset and length of each DATA frame in Data(). False with `why` when the batch is
    // malformed: an unknown compression, a stated size over kCvxBatchBytes or unknown, a
    // stream that does not decompress to exactly that size, lengths that run past it, or a
    // count other than the header's.
    bool Open(const void* frame, size_t length, std::vector<std::pair<size_t, size_t>>& frames,
              const char** why);
    const char* Data() const { return raw_.data(); }

private:
    void* dctx_ = nullptr;   // ZSTD_DCtx
    std::string raw_;
};
