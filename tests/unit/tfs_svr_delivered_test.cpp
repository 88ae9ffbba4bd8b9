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
#include <vector>

#include "server/tfs_svr_delivered.h"
#include "tests/support/tfs_test_support.h"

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
    const size_t size = 64 + kDeliveredSlots * 24 + 64 + kPendingPathSize;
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
        {"other version", with(8, 3), "is of version 3, this tidefssvr reads 2"},
        // The length of version 1, which is made longer only when its header says it is one.
        {"other bytes, version 1's length", std::string(64 + kDeliveredSlots * 24, 'x'),
         "does not begin with the delivery state's magic"},
        {"other version, version 1's length", with(8, 3).substr(0, 64 + kDeliveredSlots * 24),
         "is of version 3, this tidefssvr reads 2"},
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

// A write noted as under way and not followed by its record's Store (what a kill between the
// two leaves) is found by the next holder, with everything needed to take it back; the Store
// clears it, a Store that came before the kill makes it stale, and a record without a number
// notes nothing.
TEST_F(DeliveredTest, AWriteUnderWayWithoutItsStoreIsFoundByTheNextHolder) {
    struct Step {
        uint64_t origin, sequence;   // Begin
        const char* path;
        uint64_t size, length;
        bool stored;                 // Store(origin, sequence) after the write
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t stored_before;      // Store(7, this) before the steps (0: none)
        bool pending;                // the next holder finds the last step under way
    };
    const Case cases[] = {
        {"killed after the write", {{7, 1, "/out/a.log", 100, 20, false}}, 0, true},
        {"stored after it", {{7, 1, "/out/a.log", 100, 20, true}}, 0, false},
        {"the next write, to another file, killed",
         {{7, 1, "/out/a.log", 100, 20, true}, {7, 2, "/out/b.log", 0, 30, false}}, 0, true},
        {"back to the first file, killed",
         {{7, 1, "/out/a.log", 100, 20, true},
          {7, 2, "/out/b.log", 0, 30, true},
          {9, 1, "/out/a.log", 120, 40, false}},
         0, true},
        {"stored already before the kill", {{7, 5, "/out/a.log", 100, 20, false}}, 5, false},
        {"a record without a number", {{7, 0, "/out/a.log", 100, 20, false}}, 0, false},
        {"a path too long to note",
         {{7, 1, "/out/a.log", 100, 20, false}, {7, 2, nullptr, 0, 10, false}}, 0, false},
    };
    const std::string long_path = "/" + std::string(kPendingPathSize, 'p');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.File(c.name);
        std::string error;
        {
            TfsSvrDelivered table;
            ASSERT_EQ(table.Open(path, error), TfsSvrDelivered::OpenResult::kOpened) << error;
            if (c.stored_before) table.Store(7, c.stored_before);
            for (const Step& s : c.steps) {
                table.Begin(s.origin, s.sequence);
                // The device and inode stand for the path (each path its own file).
                const std::string p = s.path ? s.path : long_path;
                table.BeforeWrite(p.c_str(), 1, p.size(), s.size, s.length);
                if (s.stored) table.Store(s.origin, s.sequence);
            }
        }   // what a kill -9 leaves: the map is the file
        TfsSvrDelivered table;
        ASSERT_EQ(table.Open(path, error), TfsSvrDelivered::OpenResult::kOpened) << error;
        tfssvr_pending_write write;
        ASSERT_EQ(table.PendingWrite(write), c.pending);
        if (c.pending) {
            const Step& s = c.steps.back();
            EXPECT_EQ(write.origin, s.origin);
            EXPECT_EQ(write.sequence, s.sequence);
            EXPECT_EQ(write.path, s.path);
            EXPECT_EQ(write.dev_id, 1u);
            EXPECT_EQ(write.inode_id, strlen(s.path));
            EXPECT_EQ(write.size, s.size);
            EXPECT_EQ(write.length, s.length);
        }
        table.ClearPending();
        EXPECT_FALSE(table.PendingWrite(write));
    }
}

// A table of version 1 (it ends after the slots) is made longer and read as it was.
TEST_F(DeliveredTest, ATableOfTheFirstVersionIsTakenAsItWas) {
    std::string error;
    {
        TfsSvrDelivered table;
        ASSERT_EQ(table.Open(StatePath(), error), TfsSvrDelivered::OpenResult::kOpened) << error;
        table.Store(7, 41);
        table.Store(8, 3);
    }
    const size_t v1 = 64 + kDeliveredSlots * 24;
    std::string text = tfs_test::ReadFile(StatePath()).substr(0, v1);
    const uint32_t one = 1;
    memcpy(&text[8], &one, sizeof(one));
    ASSERT_TRUE(tfs_test::WriteFile(StatePath(), text));
    ASSERT_EQ(chmod(StatePath().c_str(), 0600), 0);
    {
        TfsSvrDelivered table;
        ASSERT_EQ(table.Open(StatePath(), error), TfsSvrDelivered::OpenResult::kOpened) << error;
        EXPECT_TRUE(table.Handled(7, 41));
        EXPECT_FALSE(table.Handled(7, 42));
        EXPECT_TRUE(table.Handled(8, 3));
        tfssvr_pending_write write;
        EXPECT_FALSE(table.PendingWrite(write));
    }
    const std::string now = tfs_test::ReadFile(StatePath());
    EXPECT_EQ(now.size(), v1 + 64 + kPendingPathSize);
    uint32_t version = 0;
    memcpy(&version, &now[8], sizeof(version));
    EXPECT_EQ(version, 2u);
}

}  // namespace
