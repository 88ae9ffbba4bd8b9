// Permission checks of the FUSE callbacks, the fixed statfs figures and the operation table.
#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "base/tfs_util.h"
#include "client/tfs_ops.h"

namespace {

// A uid and gids without a password or group entry, so membership comes from the caller's
// own gid alone.
constexpr uid_t kOwner = 42421;
// Neither this uid nor kOwner is 0, so rows that use them do not get root's treatment.
constexpr uid_t kOther = 42422;
constexpr gid_t kFileGroup = 42431;
constexpr gid_t kOtherGroup = 42432;

// One row of the table: mask holds R_OK, W_OK and X_OK bits or 0, uid and gid are the caller's,
// and expected is 0 or a negative errno, the form in which FUSE callbacks answer.
struct AccessCase {
    const char* name;
    int mask;
    mode_t perm;
    uid_t uid;
    gid_t gid;
    int expected;
};

// The file belongs to kOwner and kFileGroup, so a row picks its caller class by uid and gid alone.
// Zeroing first keeps stack garbage out of the fields not set here.
struct stat file_stat(mode_t perm) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_mode = S_IFREG | perm;
    st.st_uid = kOwner;
    st.st_gid = kFileGroup;
    return st;
}

// The classes add up here, unlike the usual POSIX check that stops at the first matching class:
// the owner reads a 0004 file through the other bit although the owner bit is clear. Each
// requested right must be granted, so R_OK | W_OK on 0444 fails with -EACCES. With W_OK | X_OK on
// 0666 the write part passes and the missing execute bit decides, giving -EPERM.
TEST(TfsAccess, CheckAccessByStatTable) {
    const AccessCase cases[] = {
        {"mask 0 always passes", 0, 0000, kOther, kOtherGroup, 0},
        // Read and write: owner bit for the owner, group bit for a member, other bit for all.
        {"owner read by owner bit", R_OK, 0400, kOwner, kOtherGroup, 0},
        {"owner read without owner bit", R_OK, 0040, kOwner, kOtherGroup, -EACCES},
        {"owner read by other bit", R_OK, 0004, kOwner, kOtherGroup, 0},
        {"owner bit does not serve others", R_OK, 0600, kOther, kOtherGroup, -EACCES},
        {"member read by group bit", R_OK, 0040, kOther, kFileGroup, 0},
        {"member read by other bit, group bit clear", R_OK, 0004, kOther, kFileGroup, 0},
        {"non-member with group bit only", W_OK, 0020, kOther, kOtherGroup, -EACCES},
        {"non-member by other bit", W_OK, 0022, kOther, kOtherGroup, 0},
        {"member write by group bit", W_OK, 0020, kOther, kFileGroup, 0},
        {"read allowed, write denied", R_OK | W_OK, 0444, kOwner, kFileGroup, -EACCES},
        {"read and write by owner", R_OK | W_OK, 0600, kOwner, kOtherGroup, 0},
        // Root passes every read and write test.
        {"root reads mode 0", R_OK, 0000, 0, 0, 0},
        {"root writes mode 0", W_OK, 0000, 0, 0, 0},
        // Execute: a denial is -EPERM, and root needs an execute bit too.
        {"owner execute", X_OK, 0100, kOwner, kOtherGroup, 0},
        {"owner bit does not serve others for execute", X_OK, 0100, kOther, kOtherGroup, -EPERM},
        {"member execute by group bit", X_OK, 0010, kOther, kFileGroup, 0},
        {"non-member with group execute bit only", X_OK, 0010, kOther, kOtherGroup, -EPERM},
        {"anyone execute by other bit", X_OK, 0001, kOther, kOtherGroup, 0},
        {"root execute by owner bit", X_OK, 0100, 0, 0, 0},
        {"root execute by other bit", X_OK, 0001, 0, 0, 0},
        {"root without execute bits", X_OK, 0666, 0, 0, -EPERM},
        {"root with group bit, not a member", X_OK, 0010, 0, 0, -EPERM},
        {"write passes, execute denied", W_OK | X_OK, 0666, kOwner, kOtherGroup, -EPERM},
    };
    for (const AccessCase& c : cases) {
        struct stat st = file_stat(c.perm);
        EXPECT_EQ(check_access_by_stat(c.mask, &st, c.uid, c.gid), c.expected) << c.name;
    }
}

TEST(TfsAccess, RootExecuteWithGroupBitNeedsMembership) {
    struct stat st = file_stat(0010);
    // The same call on kFileGroup is the table's -EPERM row. Only the group changes here, so the
    // result shows that root's group bit counts through gid equality.
    st.st_gid = 0;  // root's own group
    EXPECT_EQ(check_access_by_stat(X_OK, &st, 0, 0), 0);
}

TEST(TfsAccess, StatfsReportsFixedFigures) {
    const unsigned long page = get_system_pagesize();
    // The total is 2^40 bytes whatever the page size: a 4096-byte page gives 2^30 / 4 = 268435456
    // blocks. Working in KiB keeps the constant within a 32-bit unsigned long.
    const unsigned long blocks = (1UL << 30) / (page / 1024);
    for (const char* path : {"/", "/no/such/file"}) {
        struct statvfs st;
        // All bits set, so a field the callback leaves unwritten fails its comparison, including
        // those expected to be 0.
        memset(&st, 0xff, sizeof(st));
        ASSERT_EQ(tfsops_statfs(path, &st), 0);
        EXPECT_EQ(st.f_bsize, page);
        EXPECT_EQ(st.f_frsize, page);
        EXPECT_EQ(st.f_blocks, blocks);
        EXPECT_EQ(st.f_bfree, blocks);
        EXPECT_EQ(st.f_bavail, blocks);
        EXPECT_EQ(st.f_files, blocks / 4);
        EXPECT_EQ(st.f_ffree, blocks / 4);
        EXPECT_EQ(st.f_favail, blocks / 4);
        EXPECT_EQ(st.f_namemax, 255u);
        EXPECT_EQ(st.f_flag, 0u);
        EXPECT_EQ(st.f_fsid, 0u);
    }
    // Literal figures for the common page size, so that an error in the formula above cannot hide
    // in both places.
    if (page == 4096) {
        struct statvfs st;
        tfsops_statfs("/", &st);
        EXPECT_EQ(st.f_blocks, 268435456u);
        EXPECT_EQ(st.f_files, 67108864u);
    }
}

TEST(TfsAccess, OperationTableRefusesNameChangesAndReads) {
    struct fuse_operations ops;
    // A nonzero pattern shows that the fill also clears the callbacks it does not set; without
    // that, the nullptr checks below would fail.
    memset(&ops, 0x5a, sizeof(ops));
    tfsops_fill_operations(&ops);
    // With 8-byte pointers this is 45 slots, 44 callbacks and one for the flags. A FUSE header
    // with another layout stops the build, and the member checks below then need going through
    // again.
    static_assert(sizeof(ops) == 360);

    // Every callback in its own member.
    EXPECT_EQ(ops.getattr, &tfsops_getattr);
    EXPECT_EQ(ops.chmod, &tfsops_chmod);
    EXPECT_EQ(ops.chown, &tfsops_chown);
    EXPECT_EQ(ops.truncate, &tfsops_truncate);
    EXPECT_EQ(ops.open, &tfsops_open);
    EXPECT_EQ(ops.write, &tfsops_write);
    EXPECT_EQ(ops.statfs, &tfsops_statfs);
    EXPECT_EQ(ops.flush, &tfsops_flush);
    EXPECT_EQ(ops.release, &tfsops_release);
    EXPECT_EQ(ops.fsync, &tfsops_fsync);
    EXPECT_EQ(ops.readdir, &tfsops_readdir);
    EXPECT_EQ(ops.init, &tfsops_init);
    EXPECT_EQ(ops.destroy, &tfsops_destroy);
    EXPECT_EQ(ops.access, &tfsops_access);
    EXPECT_EQ(ops.create, &tfsops_create);
    EXPECT_EQ(ops.utimens, &tfsops_utimens);

    // Stops the test before the call through the pointer, which would crash on null. The refusing
    // callbacks are checked by calling them, not by their names.
    ASSERT_NE(ops.readlink, nullptr);
    char buf[8];
    EXPECT_EQ(ops.readlink("/a", buf, sizeof(buf)), -EPERM);
    EXPECT_EQ(ops.mknod("/a", S_IFREG | 0644, 0), -EPERM);
    EXPECT_EQ(ops.mkdir("/a", 0755), -EPERM);
    EXPECT_EQ(ops.unlink("/a"), -EPERM);
    EXPECT_EQ(ops.rmdir("/a"), -EPERM);
    EXPECT_EQ(ops.symlink("/a", "/b"), -EPERM);
    EXPECT_EQ(ops.rename("/a", "/b"), -EPERM);
    EXPECT_EQ(ops.link("/a", "/b"), -EPERM);
    struct fuse_file_info fi;
    memset(&fi, 0, sizeof(fi));
    EXPECT_EQ(ops.read("/a", buf, sizeof(buf), 0, &fi), -EIO);
    EXPECT_EQ(ops.opendir("/", &fi), 0);

    // Unset members: the kernel gets ENOSYS once and stops asking (getxattr on every write).
    EXPECT_EQ(ops.getdir, nullptr);
    // libfuse prefers utimens, set above, to this older member.
    EXPECT_EQ(ops.utime, nullptr);
    EXPECT_EQ(ops.setxattr, nullptr);
    EXPECT_EQ(ops.getxattr, nullptr);
    EXPECT_EQ(ops.listxattr, nullptr);
    EXPECT_EQ(ops.removexattr, nullptr);
    EXPECT_EQ(ops.releasedir, nullptr);
    EXPECT_EQ(ops.fsyncdir, nullptr);
    // Without ftruncate and fgetattr, libfuse falls back to truncate and getattr with the path.
    EXPECT_EQ(ops.ftruncate, nullptr);
    EXPECT_EQ(ops.fgetattr, nullptr);
    EXPECT_EQ(ops.lock, nullptr);
    EXPECT_EQ(ops.bmap, nullptr);
    EXPECT_EQ(ops.ioctl, nullptr);
    EXPECT_EQ(ops.poll, nullptr);
    // Without write_buf and read_buf, libfuse goes through plain memory buffers and calls write
    // and read.
    EXPECT_EQ(ops.write_buf, nullptr);
    EXPECT_EQ(ops.read_buf, nullptr);
    EXPECT_EQ(ops.flock, nullptr);
    EXPECT_EQ(ops.fallocate, nullptr);
    // Set flags would tell libfuse that callbacks can do without a path, and it could then pass
    // null.
    EXPECT_EQ(ops.flag_nullpath_ok, 0u);
    EXPECT_EQ(ops.flag_nopath, 0u);
}

// Write, flush, release and fsync without a file handle do not reach the manager.
TEST(TfsAccess, CallbacksWithoutFileHandle) {
    struct fuse_file_info fi;
    memset(&fi, 0, sizeof(fi));
    // A write without a handle must fail, or the caller would take the byte as stored. Flush,
    // release and fsync have nothing pending and succeed.
    EXPECT_EQ(tfsops_write("/a", "x", 1, 0, &fi), -EIO);
    EXPECT_EQ(tfsops_flush("/a", &fi), 0);
    EXPECT_EQ(tfsops_release("/a", &fi), 0);
    EXPECT_EQ(tfsops_fsync("/a", 0, &fi), 0);
    EXPECT_EQ(tfsops_truncate("/a", 5), -EPERM);
}

}  // namespace
