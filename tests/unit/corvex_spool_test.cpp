// The SLAVE node's spool: what it keeps across a close, and the directories it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ext/corvex/cvx_spool.h"
#include "tests/support/tfs_test_support.h"

namespace {

// The content follows from the number alone, so a frame read back after the reopen can be checked
// without keeping the original.
std::string frame_of(uint64_t number) { return "frame-" + std::to_string(number) + std::string(50, 'x'); }

TEST(CvxSpoolTest, RecordsCopiesAndBookkeepingSurviveAReopen) {
    tfs_test::TempDir dir;
    // The spool directory does not exist yet; the first Open makes it inside the temporary
    // directory.
    const std::string spool_dir = dir.path() + "/spool";
    {
        // The inner scope destroys this spool before the same directory is opened again, so what
        // the second one finds must come from disk.
        CvxSpool spool;
        std::string error;
        ASSERT_TRUE(spool.Open(spool_dir, 1 << 20, 0, error)) << error;
        for (uint64_t n = 1; n <= 5; ++n) {
            const std::string frame = frame_of(n);
            // Put takes n % 3 of these two entries: records 1 and 4 get one copy, 2 and 5 get two,
            // and 3 gets none. That covers the empty list as well.
            CvxSpoolCopy copies[2] = {{7, n * 10}, {8, n * 10 + 1}};
            ASSERT_TRUE(spool.Put(n, copies, n % 3, frame.data(), frame.size()));
        }
        uint64_t value = 42;
        ASSERT_TRUE(spool.PutMeta("stream a", &value, sizeof(value)));
        ASSERT_TRUE(spool.Commit());
        // This deletion has a commit of its own, so record 2 must be gone after the reopen.
        ASSERT_TRUE(spool.Delete(2));
        ASSERT_TRUE(spool.Commit());
        // A round given up leaves nothing behind.
        ASSERT_TRUE(spool.Delete(3));
        spool.Abort();
    }
    CvxSpool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(spool_dir, 1 << 20, 0, error)) << error;
    std::vector<uint64_t> seen;
    // The walk hands over records in rising number order from the given start, and goes on as long
    // as the callback returns true.
    ASSERT_TRUE(spool.Walk(0, [&](uint64_t number, const CvxSpoolView& view) {
        seen.push_back(number);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.frame), view.frame_length),
                  frame_of(number));
        EXPECT_EQ(view.copies.size(), number % 3);
        // Record 3 was stored without copies, so the first element may be read only after this
        // test.
        if (!view.copies.empty()) {
            EXPECT_EQ(view.copies[0].sequence, number * 10);
        }
        EXPECT_EQ(view.stored, CvxSpool::StoredSize(number % 3, frame_of(number).size()));
        return true;
    }));
    // 2 is missing because its deletion was committed; 3 is still there because its deletion was
    // aborted.
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 3, 4, 5}));
    EXPECT_EQ(spool.LastNumber(), 5u);
    std::string meta;
    ASSERT_TRUE(spool.GetMeta("stream a", meta));
    ASSERT_EQ(meta.size(), sizeof(uint64_t));
    // A walk from the middle starts there.
    seen.clear();
    // Starting at 4 includes record 4 itself, so the start number is not skipped.
    spool.Walk(4, [&](uint64_t number, const CvxSpoolView&) {
        seen.push_back(number);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<uint64_t>{4, 5}));
}

TEST(CvxSpoolTest, UnsafeDirectoriesAreRefused) {
    tfs_test::TempDir dir;
    const std::string open_dir = dir.path() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    // mkdir applies the process umask, which would usually strip the write bits for group and
    // others. The explicit chmod makes sure the directory really has mode 0777.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const std::string target = dir.path() + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string file_link_dir = dir.path() + "/filelink";
    ASSERT_EQ(mkdir(file_link_dir.c_str(), 0700), 0);
    // The link points to a file that is never made. The spool directory itself is private, so only
    // the data file inside it can be the reason for refusal.
    ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), (file_link_dir + "/data.mdb").c_str()), 0);
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {open_dir, "written by others"},
        {link, "not a directory"},
        {file_link_dir, "not a regular file"},
        {dir.path() + "/missing/parent", "cannot be created"},
    };
    // Each path fails for a reason of its own, and the message is searched for that reason.
    // Without this, a directory refused on other grounds would pass unnoticed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CvxSpool spool;
        std::string error;
        EXPECT_FALSE(spool.Open(c.path, 1 << 20, 0, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // A missing directory is made, private.
    CvxSpool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(dir.path() + "/fresh", 1 << 20, 0, error)) << error;
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/fresh").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, leaving full access for the
    // owner and none for anybody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
