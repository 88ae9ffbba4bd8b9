// tidefs end to end, awkward input: NUL bytes, an unfinished last line and lines longer than
// BYTELIMIT never bring the file system down and never lose the lines written before them; a
// write that cannot be taken fails with EIO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/tfs_mount.h"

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
    // The results of the write calls are noted in calls_.
    int WriteUntilError(int fd, const std::string& data) {
        calls_.clear();
        for (size_t off = 0; off < data.size();) {
            ssize_t n = write(fd, data.data() + off, data.size() - off);
            calls_ += " " + std::to_string(n);
            if (n < 0) return errno;
            off += static_cast<size_t>(n);
        }
        return 0;
    }
    std::string calls_;
    // The file system still serves: a line written to another file arrives.
    void ExpectAlive(const std::string& line) {
        EXPECT_TRUE(tfs_test::ProcessAlive(mount_->pid()));
        ASSERT_TRUE(mount_->Mounted());
        int fd = Open("alive.log");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(WriteAll(fd, line));
        close(fd);
        alive_ += line;
        EXPECT_EQ(WaitForSize(Out("alive.log"), alive_.size()), alive_);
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
    EXPECT_EQ(WriteUntilError(fd, std::string(20000, 'x')), EIO) << "write results:" << calls_;
    EXPECT_EQ(WriteUntilError(fd, std::string(20000, 'y') + "\n"), EIO) << "write results:" << calls_;
    ASSERT_EQ(close(fd), 0);
    // What a failed write left pending (a part of the long line that fit) may follow.
    std::string got = WaitForSize(Out("long.log"), 7);
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got.substr(0, 7), "before\n");
    EXPECT_LT(got.size(), 7u + 16384u);
    EXPECT_EQ(got.find_first_not_of("xy", 7), std::string::npos) << "unexpected bytes after the first line";
    ExpectAlive("after long\n");

    // Complete lines in front of a long one in the same write are not lost.
    fd = Open("joined.log");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteUntilError(fd, "ok1\nok2\n" + std::string(20000, 'z') + "\n"), EIO)
        << "write results:" << calls_;
    ASSERT_EQ(close(fd), 0);
    got = WaitForSize(Out("joined.log"), 8);
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got.substr(0, 8), "ok1\nok2\n");
    EXPECT_EQ(got.find_first_not_of("z", 8), std::string::npos);
    ExpectAlive("after joined\n");
}

}  // namespace
