// tidefs end to end, the file system as applications see it: the errno of every refused
// operation, the attribute setters, statfs, the listing of the tree, and the permission
// checks made for a user who is not root (through a helper that drops to "nobody").
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tfs_mount.h"

namespace {

using tfs_test::WaitForSize;

const char kConf[] = R"INI([TIDEFS]
QRYTYPE = MEMORY

[TIDEFS_RULE]
TARGET = top.log
OUTPUTFILE = @OUT@/top.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = a/b/c.log
OUTPUTFILE = @OUT@/c.log
DEFAULTALL = ALLOW

[TIDEFS_RULE]
TARGET = a/d.log
OUTPUTFILE = @OUT@/d.log
DEFAULTALL = ALLOW

[TIDEFS_RULE_DIR]
TARGET = dir
OUTPUTFILE = @OUT@/dir/
DEFAULTALL = ALLOW
)INI";

// The errno of a call that returns -1 on failure, 0 when it succeeded.
int Errno(int rc) { return rc == 0 ? 0 : errno; }

std::set<std::string> List(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        names.insert("<opendir failed: " + std::string(strerror(errno)) + ">");
        return names;
    }
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    return names;
}

class TidefsOpsTest : public tfs_test::TidefsTest {
protected:
    // Mounts with the given further options (allow_other always, so that the helper running
    // as another user reaches the mount).
    void Mount(const std::vector<std::string>& options) {
        tfs_test::TidefsOptions opts;
        opts.args = {"-o", "allow_other"};
        for (const auto& o : options) opts.args.push_back(o);
        ASSERT_NO_FATAL_FAILURE(StartTidefs(kConf, opts));
    }
    // Runs one operation as "nobody" (or the given uid and gid); its errno, 0 for success.
    int AsUser(const std::vector<std::string>& op, int uid = -1, int gid = -1) {
        std::vector<std::string> args = {tfs_test::HelperProgram("tidefs_as_user")};
        if (uid >= 0) args.insert(args.end(), {"--uid", std::to_string(uid)});
        if (gid >= 0) args.insert(args.end(), {"--gid", std::to_string(gid)});
        args.insert(args.end(), op.begin(), op.end());
        return tfs_test::RunProgram(args, "/dev/null", 20000);
    }
};

TEST_F(TidefsOpsTest, RefusedOperationsGiveTheirErrno) {
    ASSERT_NO_FATAL_FAILURE(Mount({}));
    struct Case {
        const char* what;
        std::function<int()> call;
        int want;
    };
    const Case cases[] = {
        {"read", [&] {
             // Mounted with direct_io (a default), every read reaches tidefs, also one of a
             // file of size 0 that the kernel would otherwise answer itself.
             int fd = open(Mnt("top.log").c_str(), O_RDONLY);
             if (fd < 0) return errno + 1000;  // the open itself must succeed
             char c;
             ssize_t n = read(fd, &c, 1);
             int e = n < 0 ? errno : 0;
             close(fd);
             return e;
         }, EIO},
        {"mkdir at top", [&] { return Errno(mkdir(Mnt("newdir").c_str(), 0755)); }, EPERM},
        {"mkdir in dir", [&] { return Errno(mkdir(Mnt("dir/sub").c_str(), 0755)); }, EPERM},
        {"unlink", [&] { return Errno(unlink(Mnt("top.log").c_str())); }, EPERM},
        {"rename", [&] { return Errno(rename(Mnt("a/d.log").c_str(), Mnt("a/e.log").c_str())); }, EPERM},
        {"symlink", [&] { return Errno(symlink("top.log", Mnt("dir/link").c_str())); }, EPERM},
        {"link", [&] { return Errno(link(Mnt("top.log").c_str(), Mnt("dir/hard").c_str())); }, EPERM},
        {"mknod", [&] { return Errno(mknod(Mnt("dir/fifo").c_str(), S_IFIFO | 0644, 0)); }, EPERM},
        {"rmdir configured", [&] { return Errno(rmdir(Mnt("dir").c_str())); }, EPERM},
        {"rmdir intermediate", [&] { return Errno(rmdir(Mnt("a/b").c_str())); }, EPERM},
        {"exclusive create of a file", [&] {
             int fd = open(Mnt("top.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd >= 0) close(fd);
             return fd >= 0 ? 0 : errno;
         }, EEXIST},
        {"create below the root", [&] {
             int fd = open(Mnt("new.log").c_str(), O_WRONLY | O_CREAT, 0644);
             if (fd >= 0) close(fd);
             return fd >= 0 ? 0 : errno;
         }, EIO},
        {"create in an intermediate directory", [&] {
             int fd = open(Mnt("a/b/new.log").c_str(), O_WRONLY | O_CREAT, 0644);
             if (fd >= 0) close(fd);
             return fd >= 0 ? 0 : errno;
         }, EIO},
        {"truncate to 10", [&] { return Errno(truncate(Mnt("top.log").c_str(), 10)); }, EPERM},
        {"chmod /", [&] { return Errno(chmod(mount_->mnt().c_str(), 0700)); }, EPERM},
        {"chmod directory rule", [&] { return Errno(chmod(Mnt("dir").c_str(), 0700)); }, EPERM},
        {"chmod intermediate", [&] { return Errno(chmod(Mnt("a").c_str(), 0700)); }, EPERM},
        {"chown /", [&] { return Errno(chown(mount_->mnt().c_str(), 1, 1)); }, EPERM},
        {"chown directory rule", [&] { return Errno(chown(Mnt("dir").c_str(), 1, 1)); }, EPERM},
        {"utimens /", [&] { return Errno(utimensat(AT_FDCWD, mount_->mnt().c_str(), nullptr, 0)); }, EPERM},
        {"utimens directory rule", [&] { return Errno(utimensat(AT_FDCWD, Mnt("dir").c_str(), nullptr, 0)); }, EPERM},
        {"access x of a file, as root", [&] { return Errno(access(Mnt("top.log").c_str(), X_OK)); }, EPERM},
        {"access x of a directory", [&] { return Errno(access(Mnt("a/b").c_str(), X_OK)); }, 0},
        {"access w of a file, as root", [&] { return Errno(access(Mnt("top.log").c_str(), W_OK)); }, 0},
        {"stat unconfigured", [&] {
             struct stat st;
             return Errno(stat(Mnt("a/bx").c_str(), &st));
         }, ENOENT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;

    // Nothing of that changed the tree.
    EXPECT_EQ(List(mount_->mnt()), (std::set<std::string>{".", "..", "a", "dir", "top.log"}));
    EXPECT_EQ(List(Mnt("dir")), (std::set<std::string>{".", ".."}));
    // The file system still serves writes.
    int fd = open(Mnt("top.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "alive\n", 6), 6);
    close(fd);
    EXPECT_EQ(WaitForSize(Out("top.log"), 6), "alive\n");
}

// Mounted without "-o umask=": FUSE, which reads that option as well, would then report
// 0777 minus the umask for every entry instead of the modes tidefs keeps.
TEST_F(TidefsOpsTest, AttributesTreeAndStatfs) {
    ASSERT_NO_FATAL_FAILURE(Mount({}));
    struct stat st;
    // The root and intermediate directories carry the directory mode made from the umask
    // (022 here); files the file mode; the owner is the mounting user.
    ASSERT_EQ(stat(mount_->mnt().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
    ASSERT_EQ(stat(Mnt("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(st.st_uid, getuid());
    ASSERT_EQ(stat(Mnt("dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
    ASSERT_EQ(stat(Mnt("a/b/c.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0644));
    EXPECT_EQ(st.st_size, 0);

    EXPECT_EQ(List(mount_->mnt()), (std::set<std::string>{".", "..", "a", "dir", "top.log"}));
    EXPECT_EQ(List(Mnt("a")), (std::set<std::string>{".", "..", "b", "d.log"}));
    EXPECT_EQ(List(Mnt("a/b")), (std::set<std::string>{".", "..", "c.log"}));

    // Attribute setters on a file.
    EXPECT_EQ(Errno(chmod(Mnt("top.log").c_str(), 0600)), 0);
    EXPECT_EQ(Errno(chown(Mnt("top.log").c_str(), 1234, 5678)), 0);
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    EXPECT_EQ(Errno(utimensat(AT_FDCWD, Mnt("top.log").c_str(), times, 0)), 0);
    ASSERT_EQ(stat(Mnt("top.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    // Only the modification time is kept; a file reports it as its access time too.
    EXPECT_EQ(st.st_atim.tv_sec, 1234567890);
    // -1 keeps a value: the owner stays, the group changes.
    EXPECT_EQ(Errno(chown(Mnt("top.log").c_str(), static_cast<uid_t>(-1), 42)), 0);
    ASSERT_EQ(stat(Mnt("top.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 42u);

    // A write grows the reported size (record headers included); truncate to 0 resets it.
    int fd = open(Mnt("a/d.log").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "hello\n", 6, 4096), 6);  // the offset is ignored: appended
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(WaitForSize(Out("d.log"), 6), "hello\n");
    ASSERT_EQ(stat(Mnt("a/d.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16 + 291 + 7);
    EXPECT_EQ(Errno(truncate(Mnt("a/d.log").c_str(), 0)), 0);
    ASSERT_EQ(stat(Mnt("a/d.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // The same fixed figures for every path: the root, a directory, a file.
    for (const std::string& path : {mount_->mnt(), Mnt("dir"), Mnt("a/b/c.log")}) {
        SCOPED_TRACE(path);
        struct statvfs vfs;
        ASSERT_EQ(statvfs(path.c_str(), &vfs), 0);
        const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
        const unsigned long blocks = (1ul << 30) / (page / 1024);
        EXPECT_EQ(vfs.f_bsize, page);
        EXPECT_EQ(vfs.f_frsize, page);
        EXPECT_EQ(vfs.f_blocks, blocks);
        EXPECT_EQ(vfs.f_bfree, blocks);
        EXPECT_EQ(vfs.f_bavail, blocks);
        EXPECT_EQ(vfs.f_files, blocks / 4);
        EXPECT_EQ(vfs.f_ffree, blocks / 4);
        EXPECT_EQ(vfs.f_namemax, 255u);
    }
}

// Permission checks for a user who is not root, on three mounts: the default owner (root)
// with umask 022, a private umask 077, and the files given to that user with uid=/gid=.
TEST_F(TidefsOpsTest, NonRootUserIsCheckedAgainstTheTreeAttributes) {
    ASSERT_NO_FATAL_FAILURE(Mount({"-o", "umask=022"}));
    struct Case {
        std::vector<std::string> op;
        int want;
    };
    const std::vector<Case> others = {
        {{"stat", Mnt("top.log")}, 0},
        {{"readdir", Mnt("a")}, 0},
        {{"access", Mnt("top.log"), "r"}, 0},
        {{"access", Mnt("top.log"), "w"}, EACCES},
        {{"write", Mnt("top.log"), "refused\n"}, EACCES},
        {{"truncate", Mnt("top.log"), "0"}, EACCES},
        {{"create", Mnt("dir/nobody.log")}, EACCES},
        {{"chmod", Mnt("top.log"), "666"}, EPERM},
        {{"chown", Mnt("top.log"), "65534", "65534"}, EPERM},
        {{"utimens", Mnt("top.log")}, EPERM},
    };
    for (const Case& c : others) EXPECT_EQ(AsUser(c.op), c.want) << c.op[0] << " " << c.op[1];
    EXPECT_EQ(tfs_test::FileSize(Out("top.log")), 0) << "a refused write reached the output";
}

TEST_F(TidefsOpsTest, SearchDeniedOnThePrivateRootGivesEperm) {
    ASSERT_NO_FATAL_FAILURE(Mount({"-o", "umask=077"}));
    struct stat st;
    ASSERT_EQ(stat(mount_->mnt().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(AsUser({"open", Mnt("top.log")}), EPERM);
    EXPECT_EQ(AsUser({"create", Mnt("dir/nobody.log")}), EPERM);
    EXPECT_EQ(AsUser({"truncate", Mnt("top.log"), "0"}), EPERM);
    // Root passes: the owner may search its directory.
    int fd = open(Mnt("top.log").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
}

TEST_F(TidefsOpsTest, OwnerGivenByUidAndGidOptionsMayWriteCreateAndChange) {
    ASSERT_NO_FATAL_FAILURE(Mount({"-o", "uid=65534", "-o", "gid=65534"}));
    struct stat st;
    ASSERT_EQ(stat(Mnt("top.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(AsUser({"write", Mnt("top.log"), "from nobody\n"}), 0);
    EXPECT_EQ(AsUser({"create", Mnt("dir/nobody.log")}), 0);
    EXPECT_EQ(AsUser({"write", Mnt("dir/nobody.log"), "made by nobody\n"}), 0);
    EXPECT_EQ(AsUser({"chmod", Mnt("top.log"), "600"}), 0);
    EXPECT_EQ(AsUser({"utimens", Mnt("top.log")}), 0);
    EXPECT_EQ(AsUser({"chown", Mnt("top.log"), "65534", "0"}), 0);
    // Another user who is not the owner is refused.
    EXPECT_EQ(AsUser({"chmod", Mnt("top.log"), "644"}, 4242, 4242), EPERM);
    EXPECT_EQ(WaitForSize(Out("top.log"), 12), "from nobody\n");
    EXPECT_EQ(WaitForSize(Out("dir/nobody.log"), 15), "made by nobody\n");
    ASSERT_EQ(stat(Mnt("dir/nobody.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0644));
}

}  // namespace
