// tidefs end to end, awkward input: NUL bytes, an unfinished last line and lines longer than
// BYTELIMIT never bring the file system down and never lose the lines written before them; a
// write that cannot be taken fails with EIO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tests/support/tfs_mount.h"
#include "tests/support/tfs_same_bytes.h"

namespace {

using tfs_test::ReadFile;
using tfs_test::WaitForSize;

// BYTELIMIT caps a writer's pending bytes and every line; 16384 leaves room for the 8192-byte
// first growth of a pending buffer.
const char kConf[] = R"INI([TIDEFS]
BYTELIMIT = 16384

[TIDEFS_RULE]
TARGET = nul.log
OUTPUTFILE = @OUT@/nul.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = noend.log
OUTPUTFILE = @OUT@/noend.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = long.log
OUTPUTFILE = @OUT@/long.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = joined.log
OUTPUTFILE = @OUT@/joined.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = random.log
OUTPUTFILE = @OUT@/random.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = alive.log
OUTPUTFILE = @OUT@/alive.log
DEFAULTALL = ALLOW
)INI";

class TidefsBadInputTest : public tfs_test::TidefsTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartTidefs(kConf)); }

    int Open(const std::string& rel) {
        int fd = open(Mnt(rel).c_str(), O_WRONLY | O_APPEND);
        EXPECT_GE(fd, 0) << rel << ": " << strerror(errno);
        return fd;
    }
    static bool WriteAll(int fd, const std::string& data) {
        return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    // Writes `data` until it is all taken or a write fails; the errno of the failure, 0.
    // The results of the write calls are noted in calls_, the bytes they took in taken_ (the
    // kernel may split one write into several requests, of which the first ones succeed).
    int WriteUntilError(int fd, const std::string& data) {
        calls_.clear();
        taken_ = 0;
        for (size_t off = 0; off < data.size();) {
            ssize_t n = write(fd, data.data() + off, data.size() - off);
            calls_ += " " + std::to_string(n);
            if (n < 0) return errno;
            off += static_cast<size_t>(n);
            taken_ = off;
        }
        return 0;
    }
    std::string calls_;
    size_t taken_ = 0;
    // The file system still serves: a line written to another file arrives.
    void ExpectAlive(const std::string& line) {
        EXPECT_TRUE(tfs_test::ProcessAlive(mount_->pid()));
        ASSERT_TRUE(mount_->Mounted());
        int fd = Open("alive.log");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(WriteAll(fd, line));
        close(fd);
        alive_ += line;
        EXPECT_SAME_BYTES(alive_, WaitForSize(Out("alive.log"), alive_.size()));
    }
    std::string alive_;
};

TEST_F(TidefsBadInputTest, NulBytesEndLinesAndAreNotDelivered) {
    int fd = Open("nul.log");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAll(fd, "before\n"));
    EXPECT_TRUE(WriteAll(fd, std::string("a\0b\n", 4)));
    EXPECT_TRUE(WriteAll(fd, std::string("\0", 1)));
    EXPECT_TRUE(WriteAll(fd, std::string("\0\0mid\0", 6)));
    EXPECT_TRUE(WriteAll(fd, "after\n"));
    ASSERT_EQ(close(fd), 0);
    const std::string want = "before\nab\nmidafter\n";
    std::string got = WaitForSize(Out("nul.log"), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find('\0'), std::string::npos);
    ExpectAlive("after nul\n");
}

TEST_F(TidefsBadInputTest, UnfinishedLastLineIsDeliveredAtTheClose) {
    int fd = Open("noend.log");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAll(fd, "before\nno end"));
    EXPECT_EQ(ReadFile(Out("noend.log")), "before\n");
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(WaitForSize(Out("noend.log"), 13), "before\nno end");
    ExpectAlive("after no end\n");
}

TEST_F(TidefsBadInputTest, LineOverTheByteLimitFailsWithEioAndKeepsEarlierLines) {
    int fd = Open("long.log");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAll(fd, "before\n"));
    const std::string xs(20000, 'x');
    const std::string ys = std::string(20000, 'y') + "\n";
    EXPECT_EQ(WriteUntilError(fd, xs), EIO) << "write results:" << calls_;
    const size_t taken_x = taken_;
    EXPECT_EQ(WriteUntilError(fd, ys), EIO) << "write results:" << calls_;
    const size_t taken_y = taken_;
    ASSERT_EQ(close(fd), 0);
    // A failed write counts none of its bytes and delivers none of them: the output is the
    // first line and exactly the bytes that the successful write calls took (which waited
    // as the writer's unfinished line until the close).
    const std::string want = "before\n" + xs.substr(0, taken_x) + ys.substr(0, taken_y);
    EXPECT_LT(want.size(), 7u + 16384u);
    EXPECT_SAME_BYTES(want, WaitForSize(Out("long.log"), want.size()))
        << "taken: " << taken_x << " x, " << taken_y << " y";
    ExpectAlive("after long\n");

    // Complete lines in front of a long one in the same write are not lost, even when the
    // write as a whole fails.
    fd = Open("joined.log");
    ASSERT_GE(fd, 0);
    const std::string joined = "ok1\nok2\n" + std::string(20000, 'z') + "\n";
    EXPECT_EQ(WriteUntilError(fd, joined), EIO) << "write results:" << calls_;
    const std::string joined_want = joined.substr(0, std::max<size_t>(taken_, 8));
    ASSERT_EQ(close(fd), 0);
    EXPECT_SAME_BYTES(joined_want, WaitForSize(Out("joined.log"), joined_want.size()))
        << "taken: " << taken_;
    ExpectAlive("after joined\n");
}

// Any bytes at all, in writes of random sizes: every byte arrives in order except the NUL
// bytes, which only end lines. (CR is left out: a CR LF pair within one request is one line
// end, so whether the LF stays would depend on where the kernel splits the write.)
TEST_F(TidefsBadInputTest, RandomBytesArriveWithoutTheirNulBytes) {
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    std::string data(1 << 20, '\0');
    for (char& c : data) {
        c = static_cast<char>(next() & 0xff);
        if (c == '\r') c = 'r';
    }
    int fd = Open("random.log");
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < data.size();) {
        size_t n = std::min<size_t>(1 + next() % 70000, data.size() - off);
        ASSERT_EQ(write(fd, data.data() + off, n), static_cast<ssize_t>(n)) << "at " << off;
        off += n;
    }
    ASSERT_EQ(close(fd), 0);
    std::string want;
    for (char c : data) {
        if (c != '\0') want += c;
    }
    std::string got = WaitForSize(Out("random.log"), want.size(), 60000);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_SAME_BYTES(want, got) << "the output differs from the bytes written less their NULs";
    ExpectAlive("after random bytes\n");
}

// Writes of every size, from one byte to several MiB in one call, of short and long lines:
// the bytes arrive exactly, and the file system stays up.
TEST_F(TidefsBadInputTest, WritesOfAnySizeArriveExactly) {
    struct Case {
        const char* what;
        size_t line_length;  // bytes per line, the LF included
        size_t lines;
    };
    const Case cases[] = {
        {"one byte", 1, 1},
        {"short lines in one write", 10, 100000},
        {"lines just under the limit", 16000, 200},
        {"one line of a page", 4096, 1},
    };
    std::string all;
    int fd = Open("alive.log");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "", 0), 0) << "an empty write";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data;
        data.reserve(c.line_length * c.lines);
        for (size_t i = 0; i < c.lines; ++i) {
            std::string line = std::to_string(i) + ":";
            line.resize(c.line_length - 1, static_cast<char>('a' + i % 26));
            data += line + "\n";
        }
        EXPECT_EQ(WriteUntilError(fd, data), 0) << "write results:" << calls_;
        all += data;
    }
    ASSERT_EQ(close(fd), 0);
    std::string got = WaitForSize(Out("alive.log"), all.size(), 60000);
    EXPECT_EQ(got.size(), all.size());
    EXPECT_SAME_BYTES(all, got) << "the output differs from what was written";
    alive_ = all;
    ExpectAlive("after big writes\n");
}

}  // namespace
