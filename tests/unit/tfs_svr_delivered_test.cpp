// The delivered-records table: what a stream's last handled sequence makes a duplicate, that
// the table comes back from its file as it was left, the least recently used stream giving
// its slot up when all are taken, and files that are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "server/tfs_svr_delivered.h"
#include "support/tfs_test_support.h"

namespace {

class DeliveredTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    std::string StatePath() const { return dir_.File("state"); }

    tfs_test::TempDir dir_{"tfs_delivered_"};
};

TEST_F(DeliveredTest, ASequenceAtOrBelowItsStreamsLastIsADuplicate) {
    TfsSvrDelivered table;
    std::string error;
    ASSERT_EQ(table.Open(StatePath(), error), TfsSvrDelivered::OpenResult::kOpened) << error;
    EXPECT_FALSE(table.Handled(7, 1));   // a stream never seen
    table.Store(7, 5);
    struct Case {
        uint64_t origin;
        uint64_t sequence;
        bool duplicate;
    };
    const Case cases[] = {
        {7, 1, true}, {7, 5, true}, {7, 6, false},   // at or below the last, or above it
        {8, 1, false},                               // another stream is not affected
        {7, 0, false},                               // a record without a number never is
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.Handled(c.origin, c.sequence), c.duplicate)
            << "origin " << c.origin << " sequence " << c.sequence;
    }
    table.Store(8, 0);   // not numbered: nothing noted
    EXPECT_EQ(table.Streams(), 1u);
    struct stat st;
    ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reopened, the table is what was stored (the map is the file: nothing needs writing out);
// with every slot taken, a new stream takes the slot of the one used least recently.
TEST_F(DeliveredTest, TheTableComesBackFromItsFileAndTheLeastRecentlyUsedStreamGoesWhenFull) {
    std::string error;
    {
        TfsSvrDelivered table;
        ASSERT_EQ(table.Open(StatePath(), error), TfsSvrDelivered::OpenResult::kOpened) << error;
        for (uint64_t origin = 1; origin <= kDeliveredSlots; ++origin) table.Store(origin, 100 + origin);
        table.Store(1, 500);   // stream 1 used again: stream 2 is now the least recent
    }
    TfsSvrDelivered table;
    ASSERT_EQ(table.Open(StatePath(), error), TfsSvrDelivered::OpenResult::kOpened) << error;
    EXPECT_EQ(table.Streams(), kDeliveredSlots);
    EXPECT_TRUE(table.Handled(1, 500));
    EXPECT_FALSE(table.Handled(1, 501));
    EXPECT_TRUE(table.Handled(kDeliveredSlots, 100 + kDeliveredSlots));
    table.Store(99999, 1);
    EXPECT_EQ(table.Streams(), kDeliveredSlots);
    EXPECT_FALSE(table.Handled(2, 102)) << "the least recently used stream was kept";
    EXPECT_TRUE(table.Handled(3, 103));
    EXPECT_TRUE(table.Handled(1, 500));
    EXPECT_TRUE(table.Handled(99999, 1));
}

TEST_F(DeliveredTest, ASecondHolderIsToldToWait) {
    std::string error;
    TfsSvrDelivered first;
    ASSERT_EQ(first.Open(StatePath(), error), TfsSvrDelivered::OpenResult::kOpened) << error;
    TfsSvrDelivered second;
    EXPECT_EQ(second.Open(StatePath(), error), TfsSvrDelivered::OpenResult::kBusy);
    EXPECT_NE(error.find("is held by another tidefssvr"), std::string::npos) << error;
}

// Files that are not a table of this format, or that someone else could have written, are
// refused and left untouched.
TEST_F(DeliveredTest, FilesThatCannotBeTrustedAreRefusedAndLeftAsTheyAre) {
    const size_t size = 64 + kDeliveredSlots * 24;
    std::string good;
    {
        TfsSvrDelivered table;
        std::string error;
        ASSERT_EQ(table.Open(dir_.File("good"), error), TfsSvrDelivered::OpenResult::kOpened) << error;
        table.Store(1, 2);
    }
    good = tfs_test::ReadFile(dir_.File("good"));
    ASSERT_EQ(good.size(), size);
    auto with = [&](size_t offset, uint32_t value) {
        std::string text = good;
        memcpy(&text[offset], &value, sizeof(value));
        return text;
    };
    struct Case {
        const char* name;
        std::string content;   // written as the file, mode 0600
        std::string said;
    };
    const Case cases[] = {
        {"other bytes", std::string(size, 'x'), "does not begin with the delivery state's magic"},
        {"short", good.substr(0, 100), "is 100 bytes long, not"},
        {"other version", with(8, 2), "is of version 2, this tidefssvr reads 1"},
        {"other layout", with(12, 100), "has a layout of 100 slots"},
        {"slot used in the future", with(64 + 16, 0xffffffff), "has a damaged slot 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.Write(c.name, c.content);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        TfsSvrDelivered table;
        std::string error;
        EXPECT_EQ(table.Open(path, error), TfsSvrDelivered::OpenResult::kFailed);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        EXPECT_NE(error.find("move it away"), std::string::npos) << error;
        EXPECT_EQ(tfs_test::ReadFile(path), c.content);
    }

    struct Unsafe {
        const char* name;
        void (*make)(const std::string& path, const std::string& target);
        std::string said;
    };
    const Unsafe unsafe[] = {
        {"link", [](const std::string& path, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         }, "is a symbolic link"},
        {"writable by others", [](const std::string& path, const std::string&) {
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         }, "may be written by others"},
        {"someone else's", [](const std::string& path, const std::string&) {
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         }, "is owned by user 65534"},
        {"directory", [](const std::string& path, const std::string&) {
             unlink(path.c_str());
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         }, "Is a directory"},
    };
    for (const Unsafe& u : unsafe) {
        SCOPED_TRACE(u.name);
        if (geteuid() != 0 && std::string(u.name) == "someone else's") continue;  // needs root
        const std::string path = u.name == std::string("link") ? dir_.File(u.name)
                                                                : dir_.Write(u.name, good);
        if (u.name != std::string("link")) {
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        }
        u.make(path, dir_.File("good"));
        TfsSvrDelivered table;
        std::string error;
        EXPECT_EQ(table.Open(path, error), TfsSvrDelivered::OpenResult::kFailed);
        EXPECT_NE(error.find(u.said), std::string::npos) << error;
    }
    EXPECT_EQ(tfs_test::ReadFile(dir_.File("good")), good);
}

}  // namespace
