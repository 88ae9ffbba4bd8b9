// The node's files under shared directories: its lock, its socket and their directory, and
// the links and foreign files an attacker could plant there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ext/corvex/cvx_local.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::ReadFile;
using tfs_test::WriteFile;

// Creates real files, links, sockets and directories in a temporary directory and checks what a
// node accepts as its own. The lock is seen from two sides: CvxNodeLock takes it, while
// cvx_probe_lock only reports its state. A forked child plays the other node, so that its death
// can be watched too. The remaining tests plant one object per case, call the function under test,
// and then look at the file system to see that refused objects were left alone.
constexpr uid_t kOtherUid = 54321;

class CvxLocalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Cleans up when an assertion ended the test before it killed the child. The check matters:
    // kill with -1 would signal every process this user may signal, and with 0 the whole process
    // group.
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    std::string Path(const std::string& name) const { return dir_.File(name); }
    void MakeSocket(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Closing the descriptor does not remove the socket's file, so what stays is a socket that
        // nobody serves, as after a crash.
        close(fd);
    }
    // A child process that holds the lock until it is killed.
    void HoldInChild(const std::string& lock) {
        // The pipe makes the parent wait until the child has tried the lock; without it the parent
        // could probe too early and find the lock free.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        child_ = fork();
        if (child_ == 0) {
            CvxNodeLock held;
            std::string error;
            char byte = held.Acquire(lock, error) ? '1' : '0';
            (void)!write(ready[1], &byte, 1);
            // held must stay alive while the parent tests, so the child sleeps here until it is
            // killed. Should a handled signal wake it, _exit ends it without running the exit
            // handlers copied from the parent.
            pause();
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before writing gives end of file,
        // and the read fails instead of waiting forever.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        ASSERT_EQ(byte, '1');
    }
    tfs_test::TempDir dir_;
    pid_t child_ = -1;
};

TEST_F(CvxLocalTest, LockStatesSeenByAProgram) {
    std::string lock = Path("n.sock.lock");
    std::string error;
    EXPECT_EQ(cvx_probe_lock(lock, error), CVX_LOCK_MISSING);
    // The file alone does not count as a lock: it exists now, but no process holds it.
    WriteFile(lock, "1\n");
    EXPECT_EQ(cvx_probe_lock(lock, error), CVX_LOCK_FREE);
    HoldInChild(lock);
    EXPECT_EQ(cvx_probe_lock(lock, error), CVX_LOCK_HELD);
    // The holder's process id has replaced the "1" written above.
    EXPECT_EQ(std::stoi(ReadFile(lock)), child_);
    // A second node cannot take it while the first lives, and can once it is gone.
    CvxNodeLock second;
    EXPECT_FALSE(second.Acquire(lock, error));
    EXPECT_NE(error.find("Another corvex node"), std::string::npos) << error;
    kill(child_, SIGKILL);
    // The signal takes effect at some later moment; waiting for the child ensures that its lock is
    // gone before the next probe.
    waitpid(child_, nullptr, 0);
    // The id may be reused by another process, so TearDown must not find it here.
    child_ = -1;
    EXPECT_EQ(cvx_probe_lock(lock, error), CVX_LOCK_FREE);
    EXPECT_TRUE(second.Acquire(lock, error)) << error;
    // The holder is now this very process, and the probe still has to report the lock as held.
    EXPECT_EQ(cvx_probe_lock(lock, error), CVX_LOCK_HELD);
}

TEST_F(CvxLocalTest, PlantedLockFilesAreRefused) {
    std::string victim = Path("victim");
    WriteFile(victim, "precious\n");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        // When false, the probe's answer is not checked and only the node's refusal counts. This
        // applies to the hard link, a regular file of the right owner.
        bool unsafe_for_programs;
    };
    const Case cases[] = {
        {"symbolic link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }, true},
        {"dangling symbolic link",
         [&](const std::string& p) { ASSERT_EQ(symlink(Path("nowhere").c_str(), p.c_str()), 0); }, true},
        {"file of another user",
         [&](const std::string& p) {
             WriteFile(p, "");
             // Giving a file to another user normally takes root rights. An ASSERT inside the
             // lambda leaves only the lambda, so the loop goes on after a failure.
             ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
         },
         true},
        {"hard link to a file", [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); }, false},
        {"directory", [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string lock = Path("planted" + std::to_string(n++) + ".lock");
        c.plant(lock);
        CvxNodeLock node_lock;
        std::string error;
        EXPECT_FALSE(node_lock.Acquire(lock, error));
        EXPECT_FALSE(node_lock.Held());
        if (c.unsafe_for_programs) {
            EXPECT_EQ(cvx_probe_lock(lock, error), CVX_LOCK_UNSAFE);
        }
        // A node that followed the symbolic link, or opened the hard link, would write its process
        // id into this file.
        EXPECT_EQ(ReadFile(victim), "precious\n");
    }
    struct stat st;
    // Opening a dangling link with O_CREAT would create its target, so the target must still be
    // absent.
    ASSERT_EQ(lstat(Path("nowhere").c_str(), &st), -1);   // nothing created through the link
}

TEST_F(CvxLocalTest, StaleSocketIsReplacedOnlyWhenItIsOurSocket) {
    std::string error;
    // Nothing to remove counts as success, so a first start passes.
    EXPECT_TRUE(cvx_clear_stale_socket(Path("missing.sock"), error));

    std::string ours = Path("ours.sock");
    MakeSocket(ours);
    EXPECT_TRUE(cvx_check_local_socket(ours, error)) << error;
    EXPECT_TRUE(cvx_clear_stale_socket(ours, error)) << error;
    struct stat st;
    EXPECT_NE(lstat(ours.c_str(), &st), 0);

    std::string file = Path("file.sock");
    WriteFile(file, "data");
    std::string link_path = Path("link.sock");
    ASSERT_EQ(symlink(file.c_str(), link_path.c_str()), 0);
    std::string foreign = Path("foreign.sock");
    MakeSocket(foreign);
    ASSERT_EQ(chown(foreign.c_str(), kOtherUid, kOtherUid), 0);
    for (const std::string& path : {file, link_path, foreign}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(cvx_clear_stale_socket(path, error));
        // lstat looks at the link itself; stat would follow it and miss that the link had been
        // removed.
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << "was removed";
        EXPECT_FALSE(cvx_check_local_socket(path, error));
    }
    EXPECT_EQ(ReadFile(file), "data");
}

TEST_F(CvxLocalTest, DirectoryChecks) {
    // Private and owned by this user, so the link to it is refused for being a link and not for
    // where it leads.
    std::string other_private = Path("other");
    ASSERT_EQ(mkdir(other_private.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string dir;
        bool is_default;   // the default place must be private to this user
        std::function<void()> prepare;
        bool accepted;
    };
    // chmod follows mkdir because the umask cuts the mode given to mkdir but not the one given to
    // chmod. The two shared rows differ only in the sticky bit, which keeps users from removing or
    // renaming each other's files in a directory all can write to.
    const Case cases[] = {
        {"missing default directory is created", Path("d1"), true, [] {}, true},
        {"private directory", Path("d2"), true, [&] { mkdir(Path("d2").c_str(), 0700); }, true},
        {"default directory open to the group", Path("d3"), true,
         [&] { mkdir(Path("d3").c_str(), 0700); chmod(Path("d3").c_str(), 0750); }, false},
        {"default directory of another user", Path("d4"), true,
         [&] { mkdir(Path("d4").c_str(), 0700); (void)!chown(Path("d4").c_str(), kOtherUid, kOtherUid); }, false},
        {"default directory is a link", Path("d5"), true,
         [&] { (void)!symlink(other_private.c_str(), Path("d5").c_str()); }, false},
        {"shared sticky directory", Path("s1"), false,
         [&] { mkdir(Path("s1").c_str(), 0700); chmod(Path("s1").c_str(), 01777); }, true},
        {"shared directory without sticky bit", Path("s2"), false,
         [&] { mkdir(Path("s2").c_str(), 0700); chmod(Path("s2").c_str(), 0777); }, false},
        {"configured directory of another user", Path("s3"), false,
         [&] { mkdir(Path("s3").c_str(), 0755); (void)!chown(Path("s3").c_str(), kOtherUid, kOtherUid); }, false},
        {"missing configured directory is created private", Path("s4"), false, [] {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        CvxNodeConfig config;
        config.local = c.dir + "/node.sock";
        config.local_is_default = c.is_default;
        std::string error;
        EXPECT_EQ(cvx_prepare_local_dir(config, error), c.accepted) << error;
        if (c.accepted) {
            struct stat st;
            ASSERT_EQ(lstat(c.dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            if (c.is_default) {
                // 077 covers the rights of group and others: 0700 leaves 0, while 0750 would leave
                // 050.
                EXPECT_EQ(st.st_mode & 077, 0u);
            }
        }
    }
}

}  // namespace
