// Compressed batches of a link: what goes in comes out frame for frame, and a batch that is
// not as its header says is refused before anything past its stated size is made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zstd.h>

#include "ext/corvex/cvx_batch.h"
#include "ext/corvex/cvx_proto.h"

namespace {

// Builds frames and batches by hand and passes them through CvxBatcher and CvxUnbatcher, to show
// that good batches survive the round trip and malformed ones are turned away. data_frame makes
// one frame, prefixed puts its length in front, and batch_of compresses a run of such pieces
// behind a batch header. The first test lets the batcher do this packing; the second needs the
// helpers, because they can also make batches whose header and content disagree.
std::string data_frame(uint64_t sequence, size_t record_bytes) {
    std::string frame(CVX_WIRE_HEADER_SIZE + record_bytes, '\0');
    CvxWireHeader header;
    header.type = CVX_MSG_DATA;
    header.sequence = sequence;
    header.origin = 42;
    cvx_put_header(frame.data(), header);
    for (size_t i = 0; i < record_bytes; ++i) {
        // The letters repeat after 26 and start one further on with each sequence: record 1 begins
        // "bcd", record 2 "cde". Neighbouring records differ, so a mix-up shows, yet they stay
        // alike enough to compress together.
        frame[CVX_WIRE_HEADER_SIZE + i] = static_cast<char>('a' + (sequence + i) % 26);
    }
    return frame;
}

// A BATCH frame around `raw` (the length-prefixed frames), as a sender could make it.
std::string batch_of(const std::string& raw, uint64_t count, uint16_t flags = CVX_BATCH_ZSTD) {
    // ZSTD_compressBound is the most the compressed data can take, so the output always has room;
    // the resize below drops the unused end.
    std::string out(CVX_WIRE_HEADER_SIZE + ZSTD_compressBound(raw.size()), '\0');
    CvxWireHeader header;
    header.type = CVX_MSG_BATCH;
    header.flags = flags;
    // A batch carries its count of frames in the sequence field. It is taken as given, so a case
    // can state 3 for a batch of 2.
    header.sequence = count;
    cvx_put_header(out.data(), header);
    size_t n = ZSTD_compress(out.data() + CVX_WIRE_HEADER_SIZE, out.size() - CVX_WIRE_HEADER_SIZE,
                             raw.data(), raw.size(), 1);
    out.resize(CVX_WIRE_HEADER_SIZE + n);
    return out;
}

std::string prefixed(const std::string& frame) {
    uint32_t n = static_cast<uint32_t>(frame.size());
    // The prefix is n in the host's byte order and leaves out its own four bytes: a frame of 50
    // bytes takes 54.
    return std::string(reinterpret_cast<const char*>(&n), 4) + frame;
}

TEST(CvxBatchTest, FramesComeOutAsTheyWentInAndTheBatchIsSmaller) {
    CvxBatcher batcher;
    std::vector<std::string> frames;
    for (uint64_t i = 1; batcher.Fits(CVX_WIRE_HEADER_SIZE + 400); ++i) {
        frames.push_back(data_frame(i, 400));
        batcher.Add(frames.back().data(), frames.back().size());
    }
    EXPECT_EQ(frames.size(), kCvxBatchRecords) << "a batch stops at its count of records";
    std::string out;
    ASSERT_TRUE(batcher.Finish(7, out));
    EXPECT_EQ(batcher.Count(), 0u);
    size_t raw = 0;
    for (const auto& f : frames) raw += f.size();
    EXPECT_LT(out.size(), raw / 4) << "alike records compress across the batch";
    CvxWireHeader header;
    ASSERT_TRUE(cvx_get_header(out.data(), out.size(), &header));
    EXPECT_EQ(header.type, CVX_MSG_BATCH);
    EXPECT_EQ(header.origin, 7u);

    CvxUnbatcher unbatcher;
    std::vector<std::pair<size_t, size_t>> spans;
    const char* why = nullptr;
    ASSERT_TRUE(unbatcher.Open(out.data(), out.size(), spans, &why)) << why;
    ASSERT_EQ(spans.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(std::string(unbatcher.Data() + spans[i].first, spans[i].second), frames[i]) << i;
    }
    // The byte limit stops a batch of large frames before its count.
    CvxBatcher big;
    size_t taken = 0;
    while (big.Fits(100000)) {
        std::string f = data_frame(taken, 100000 - CVX_WIRE_HEADER_SIZE);
        big.Add(f.data(), f.size());
        ++taken;
    }
    // Each frame also costs its 4-byte prefix, hence 100004. With a limit of 1000000, for example,
    // 9 frames would fit, while a count that forgot the prefixes would give 10.
    EXPECT_EQ(taken, kCvxBatchBytes / 100004);
}

TEST(CvxBatchTest, BatchesNotAsTheirHeaderSaysAreRefused) {
    const std::string one = prefixed(data_frame(1, 50));
    const std::string two = one + prefixed(data_frame(2, 50));
    std::string truncated = batch_of(two, 2);
    truncated.resize(truncated.size() - 3);
    std::string garbage = batch_of(two, 2);
    // Starting six bytes in keeps zstd's four-byte magic number, so the data still begins like a
    // zstd frame and the damage lies behind it.
    garbage.replace(CVX_WIRE_HEADER_SIZE + 6, 8, "XXXXXXXX");
    struct Case {
        const char* name;
        std::string frame;
    };
    // Each row breaks one thing. The cut length case keeps a prefix that promises one byte more
    // than follows. The oversized case is a run of one letter, so its frame is small and only the
    // unpacked size is over the limit.
    const Case cases[] = {
        {"count other than the header's", batch_of(two, 3)},
        {"a length past the end", batch_of(one.substr(0, one.size() - 1), 1)},
        {"an unknown compression", batch_of(two, 2, 9)},
        {"more than a batch may hold", batch_of(std::string(kCvxBatchBytes + 1, 'z'), 1)},
        {"a cut-off stream", truncated},
        {"a corrupted stream", garbage},
        {"nothing after the header", std::string(batch_of(two, 2), 0, CVX_WIRE_HEADER_SIZE)},
    };
    // One unbatcher serves all the cases, so anything a refused batch left behind would show when
    // the good one is opened at the end.
    CvxUnbatcher unbatcher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<size_t, size_t>> spans;
        const char* why = nullptr;
        EXPECT_FALSE(unbatcher.Open(c.frame.data(), c.frame.size(), spans, &why));
        EXPECT_NE(why, nullptr);
        EXPECT_TRUE(spans.empty());
    }
    // And the same unbatcher still opens a good one afterwards.
    std::vector<std::pair<size_t, size_t>> spans;
    const char* why = nullptr;
    const std::string good = batch_of(two, 2);
    ASSERT_TRUE(unbatcher.Open(good.data(), good.size(), spans, &why)) << why;
    EXPECT_EQ(spans.size(), 2u);
}

}  // namespace
