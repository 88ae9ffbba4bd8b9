/*
 * Tests a write lock on byte ranges of files, and named mutexes and conditions in shared memory,
 * between threads, forked children and separate programs. The file tests append blocks in several
 * small writes under the lock, then read the file back: a block mixed with another or out of order
 * shows that exclusion failed. The shared-memory tests use a condition as a gate that stays open
 * once broadcast, until it is reset. Children report through their exit codes, which the parent
 * collects and compares.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ext/grapnel/grapnel.h"
#include "tests/support/lock_block.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::Children;
using tfs_test::ReadFile;
using tfs_test::StartProgram;
using tfs_test::TempDir;

// Checks that the file is made of whole blocks as lock_block::make lays them out, each writer's
// blocks in order, and that writer (tag, thread) wrote expected[tag] blocks per thread.
::testing::AssertionResult whole_blocks(const std::string& data, size_t block_size,
                                        const std::map<char, std::pair<int, int>>& expected) {
    // A cut-off last block is caught first, so every block read below is complete.
    if (data.size() % block_size != 0) {
        return ::testing::AssertionFailure() << "size " << data.size() << " not a multiple of "
                                             << block_size;
    }
    // The next block number due from each writer, by tag and thread. A writer seen for the first
    // time starts at 0, the value the map gives a new entry.
    std::map<std::pair<char, int>, int> next_seq;
    for (size_t off = 0; off < data.size(); off += block_size) {
        char tag = data[off];
        int thread = -1, seq = -1;
        char t2 = 0;
        if (sscanf(data.c_str() + off, "%c:%d:%d:", &t2, &thread, &seq) != 3 ||
            expected.count(tag) == 0) {
            return ::testing::AssertionFailure() << "bad block head at offset " << off;
        }
        // The head only says who should have written the block. Building the whole block again and
        // comparing it finds a foreign piece anywhere in it, even behind an intact head.
        if (data.compare(off, block_size, lock_block::make(tag, thread, seq, block_size)) != 0) {
            return ::testing::AssertionFailure() << "block at offset " << off << " is mixed";
        }
        int& want = next_seq[{tag, thread}];
        if (seq != want) {
            return ::testing::AssertionFailure() << "writer " << tag << thread << " block " << seq
                                                 << " where " << want << " was due";
        }
        ++want;
    }
    // The loop above sees only what is in the file. If a thread due to write 150 blocks stopped
    // after 149, all of them would be in order, and only this count shows the loss.
    for (const auto& [tag, counts] : expected) {
        for (int t = 0; t < counts.first; ++t) {
            // Uses find, so that a writer with no block at all counts as 0 and is reported.
            auto it = next_seq.find({tag, t});
            int got = it == next_seq.end() ? 0 : it->second;
            if (got != counts.second) {
                return ::testing::AssertionFailure() << "writer " << tag << t << " wrote " << got
                                                     << " blocks, not " << counts.second;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Writes blocks in pieces under the lock, yielding between pieces. known: the lock is told
// the file (from fstat) instead of finding it from the descriptor.
bool locked_append(int fd, const std::string& block, size_t pieces, bool known = false) {
    if (known) {
        struct stat st;
        if (fstat(fd, &st) != 0 || grapnel_rwlock_wrlock_file(fd, st.st_dev, st.st_ino, 0, 1) != 0) {
            return false;
        }
    } else if (grapnel_rwlock_wrlock(fd, 0, 1) != 0) {
        return false;
    }
    bool ok = true;
    // Rounded up, so that no more than the given number of pieces is written: 4096 bytes in 8
    // pieces gives steps of 512, and 10 bytes in 4 pieces gives steps of 3, 3, 3 and 1.
    size_t step = (block.size() + pieces - 1) / pieces;
    for (size_t off = 0; off < block.size(); off += step) {
        size_t n = std::min(step, block.size() - off);
        // A short or failed write is noted but does not return early, because the lock still has
        // to be released below.
        if (write(fd, block.data() + off, n) != static_cast<ssize_t>(n)) ok = false;
        // Gives other writers a chance to run in the middle of a block; if the lock did not hold
        // them back, their pieces would land here.
        sched_yield();
    }
    // The unlock stands first in the condition, so it runs even when a write has failed.
    return grapnel_rwlock_unlock(fd, 0, 1) == 0 && ok;
}

// With O_APPEND each write goes to the current end of the file. Writers that are not excluded
// therefore interleave their pieces instead of overwriting each other, which whole_blocks can see.
int open_append(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// ---------------------------------------------------------------------------------------------
// File write lock

enum class FdMode { kShared, kOwnPerThread, kOwnThroughHardLink, kKnownFileMixed };

struct ThreadCase {
    const char* name;
    FdMode mode;
};

// Exclusion has to follow the file and not the descriptor or the path, so the cases reach one file
// in four ways.
TEST(GrapnelFileLock, ThreadsOfOneProcessAreExcludedWhateverDescriptorTheyUse) {
    const ThreadCase cases[] = {
        {"one shared descriptor", FdMode::kShared},
        {"one descriptor per thread", FdMode::kOwnPerThread},
        {"every other thread through a hard link", FdMode::kOwnThroughHardLink},
        {"one shared descriptor, every other thread naming the file", FdMode::kKnownFileMixed},
    };
    constexpr int kThreads = 6, kBlocks = 150;
    constexpr size_t kBlockSize = 4096, kPieces = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("out"), link_path = dir.File("link");
        int shared = open_append(path);
        ASSERT_GE(shared, 0);
        // Gives the same file a second name. Both paths lead to the same device and inode, so a
        // lock that went by path would let the two groups of threads run together.
        ASSERT_EQ(link(path.c_str(), link_path.c_str()), 0);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                int fd = shared;
                if (c.mode == FdMode::kOwnPerThread) fd = open_append(path);
                if (c.mode == FdMode::kOwnThroughHardLink) {
                    fd = open_append(t % 2 ? link_path : path);
                }
                // Odd threads name the file by device and inode, even ones let the lock find it.
                // Both ways must end at the same lock.
                const bool known = c.mode == FdMode::kKnownFileMixed && t % 2 == 1;
                for (int seq = 0; seq < kBlocks; ++seq) {
                    if (!locked_append(fd, lock_block::make('T', t, seq, kBlockSize), kPieces,
                                       known)) {
                        // Only counted here and checked after the join, which keeps the assertions
                        // on the test's main thread.
                        ++failures;
                    }
                }
                // The shared descriptor is still in use by other threads, so a thread closes only
                // one it opened itself.
                if (fd != shared) close(fd);
            });
        }
        for (auto& th : threads) th.join();
        close(shared);
        EXPECT_EQ(failures.load(), 0);
        // Expects 6 threads with 150 blocks each, 900 blocks in all.
        EXPECT_TRUE(whole_blocks(ReadFile(path), kBlockSize, {{'T', {kThreads, kBlocks}}}));
    }
}

// More files than the lock keeps idle state for: states are freed and made again while
// other threads hold and wait for theirs, and exclusion holds throughout.
TEST(GrapnelFileLock, ExclusionHoldsAcrossManyFiles) {
    // The threads start at files 0, 37, 74 and 111 and wrap around at 150, so at any moment they
    // tend to use different files and yet meet on each of them over time.
    constexpr int kFiles = 150, kThreads = 4, kRounds = 6;
    constexpr size_t kBlockSize = 2048, kPieces = 4;
    TempDir dir;
    std::vector<int> fds;
    for (int f = 0; f < kFiles; ++f) {
        fds.push_back(open_append(dir.File(("f" + std::to_string(f)).c_str())));
        ASSERT_GE(fds.back(), 0);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int f = 0; f < kFiles; ++f) {
                    // Every thread walks the files from its own starting point.
                    int file = (f + t * 37) % kFiles;
                    // The round serves as the block number: a thread visits each file once per
                    // round, so its blocks in one file must read 0 to 5.
                    if (!locked_append(fds[file], lock_block::make('M', t, round, kBlockSize),
                                       kPieces)) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int f = 0; f < kFiles; ++f) {
        close(fds[f]);
        EXPECT_TRUE(whole_blocks(ReadFile(dir.File(("f" + std::to_string(f)).c_str())),
                                 kBlockSize, {{'M', {kThreads, kRounds}}}))
            << "file " << f;
    }
}

TEST(GrapnelFileLock, ProcessesAppendingUnderTheLockNeverInterleave) {
    TempDir dir;
    const std::string path = dir.File("out");
    // A separate program, so the writers share no memory and only the lock on the file itself can
    // keep them apart.
    const std::string helper = std::string(TFS_HELPER_DIR) + "/tfs_helper_flock_append";
    constexpr int kThreads = 3, kBlocks = 120;
    constexpr size_t kBlockSize = 8192;
    Children children;
    const char tags[] = {'A', 'B', 'C'};
    for (char tag : tags) {
        // Each of the three programs also runs several threads, so exclusion is needed inside a
        // process and between processes at once.
        children.pids.push_back(StartProgram({helper, path, std::string(1, tag),
                                       std::to_string(kThreads), std::to_string(kBlocks),
                                       std::to_string(kBlockSize), "16"}));
    }
    for (int code : children.WaitAll()) EXPECT_EQ(code, 0);
    EXPECT_TRUE(whole_blocks(ReadFile(path), kBlockSize,
                             {{'A', {kThreads, kBlocks}},
                              {'B', {kThreads, kBlocks}},
                              {'C', {kThreads, kBlocks}}}));
}

// The parent holds the lock while it forks; the child, with a descriptor of its own, must
// wait until the parent has written both of its lines. Closing another descriptor of the
// file must not drop the parent's lock (it would with classic process-owned locks).
TEST(GrapnelFileLock, HolderExcludesAForkedChildEvenAfterClosingAnotherDescriptor) {
    for (bool close_other : {false, true}) {
        SCOPED_TRACE(close_other ? "another descriptor closed" : "plain");
        TempDir dir;
        const std::string path = dir.File("out");
        int fd = open_append(path);
        ASSERT_GE(fd, 0);
        // Taken before the fork, so the child cannot get in first.
        ASSERT_EQ(grapnel_rwlock_wrlock(fd, 0, 1), 0);
        if (close_other) {
            int other = open_append(path);
            ASSERT_GE(other, 0);
            close(other);
        }
        Children children;
        pid_t pid = fork();
        if (pid == 0) {
            // A descriptor inherited through fork refers to the parent's open file description.
            // Opening the file again gives the child one that is independent of the parent's.
            int own = open_append(path);
            // The child leaves through _exit, so it neither goes on with the test run nor flushes
            // output buffers copied from the parent. Its exit code is all the parent sees.
            if (own < 0 || grapnel_rwlock_wrlock(own, 0, 1) != 0) _exit(1);
            bool ok = write(own, "child\n", 6) == 6;
            grapnel_rwlock_unlock(own, 0, 1);
            _exit(ok ? 0 : 1);
        }
        children.pids.push_back(pid);
        ASSERT_EQ(write(fd, "parent-1\n", 9), 9);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the child's chance
        ASSERT_EQ(write(fd, "parent-2\n", 9), 9);
        EXPECT_EQ(grapnel_rwlock_unlock(fd, 0, 1), 0);
        EXPECT_EQ(children.WaitAll(), std::vector<int>{0});
        // All writes append, so the order of the lines is the order in which they were written.
        // The child's line between or before the parent's would mean it got in while the lock was
        // held.
        EXPECT_EQ(ReadFile(path), "parent-1\nparent-2\nchild\n");
        close(fd);
    }
}

TEST(GrapnelFileLock, DisjointRangesDoNotBlockEachOther) {
    TempDir dir;
    int fd = open_append(dir.File("out"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(grapnel_rwlock_wrlock(fd, 0, 1), 0);
    // Asks for a thread of its own; a deferred task would run only at get() and the wait below
    // would never find it ready.
    auto other = std::async(std::launch::async, [fd] {
        // Bytes 1 to 4 start right behind the held byte 0, so this also catches a range end that
        // is off by one.
        return grapnel_rwlock_wrlock(fd, 1, 4) == 0 && grapnel_rwlock_unlock(fd, 1, 4) == 0;
    });
    bool done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_EQ(grapnel_rwlock_unlock(fd, 0, 1), 0);  // lets a wrongly blocked thread finish
    EXPECT_TRUE(done);
    EXPECT_TRUE(other.get());
    close(fd);
}

// A failed call must set errno, and it must also leave no trace in the lock's bookkeeping that
// could block the next writer.
TEST(GrapnelFileLock, FailuresReportErrnoAndHoldNothing) {
    TempDir dir;
    const std::string path = dir.File("out");
    int fd = open_append(path);
    ASSERT_GE(fd, 0);
    int rdonly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rdonly, 0);

    struct Case {
        const char* name;
        int fd;
        off_t offset, length;
        bool unlock;
        int err;
    };
    const Case cases[] = {
        {"closed descriptor", 999, 0, 1, false, EBADF},
        {"negative offset", fd, -1, 1, false, EINVAL},
        {"negative length", fd, 0, -5, false, EINVAL},
        {"read-only descriptor", rdonly, 0, 1, false, EBADF},
        {"unlock of a range not held", fd, 0, 1, true, ENOLCK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so that a value left from an earlier case cannot pass for this one's.
        errno = 0;
        int rc = c.unlock ? grapnel_rwlock_unlock(c.fd, c.offset, c.length)
                          : grapnel_rwlock_wrlock(c.fd, c.offset, c.length);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.err);
    }
    // The failed lock on the read-only descriptor left nothing held behind.
    auto later = std::async(std::launch::async, [fd] {
        return grapnel_rwlock_wrlock(fd, 0, 1) == 0 && grapnel_rwlock_unlock(fd, 0, 1) == 0;
    });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(later.get());

    // A holder whose descriptor was closed under it still lets the others in by unlocking.
    int doomed = open_append(path);
    ASSERT_GE(doomed, 0);
    ASSERT_EQ(grapnel_rwlock_wrlock(doomed, 0, 1), 0);
    close(doomed);
    // The unlock reports EBADF because the descriptor is gone, yet it must still give up the
    // holder's place. The thread below would otherwise wait for a holder that can no longer
    // unlock.
    EXPECT_EQ(grapnel_rwlock_unlock(doomed, 0, 1), -1);
    EXPECT_EQ(errno, EBADF);
    auto after_close = std::async(std::launch::async, [fd] {
        return grapnel_rwlock_wrlock(fd, 0, 1) == 0 && grapnel_rwlock_unlock(fd, 0, 1) == 0;
    });
    ASSERT_EQ(after_close.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(after_close.get());
    close(rdonly);
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// GnShm named mutexes and conditions

// Unique names for one test; their segments are removed at the end.
struct ShmNames {
    std::string cond, mutex;
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one program, so no test meets a segment left by another.
    explicit ShmNames(const char* tag) {
        static std::atomic<int> counter{0};
        std::string base = std::string("gntest_") + tag + "_" + std::to_string(getpid()) + "_" +
                           std::to_string(counter++);
        cond = base + "_cond";
        mutex = base + "_mutex";
    }
    ~ShmNames() {
        // Forked children end with _exit, which runs no destructors, so only the parent's object
        // removes the segments.
        GnShm::InitializeSingleton()->Remove(cond.c_str());
        GnShm::InitializeSingleton()->Remove(mutex.c_str());
    }
};

const std::string kWaitHelper = std::string(TFS_HELPER_DIR) + "/tfs_helper_gnshm_wait";

// Passes the gate in a forked child: 0 when woken, 3 when the wait failed.
pid_t fork_waiter(const ShmNames& n, long timeout_ms, int ready_fd) {
    pid_t pid = fork();
    if (pid == 0) {
        GnShm* shm = GnShm::InitializeSingleton();
        // Exit code 1 stands for any step that fails around the wait, which keeps such errors
        // apart from a wait that was not woken.
        if (!shm->Lock(n.mutex.c_str())) _exit(1);
        // Written while the mutex is held. A parent that has read this byte knows that its own
        // Lock can succeed only after the child has let go of the mutex.
        if (write(ready_fd, "L", 1) != 1) _exit(1);
        bool woken = shm->Wait(n.cond.c_str(), n.mutex.c_str(), timeout_ms);
        // Wait comes back with the mutex held whether it was woken or timed out, so both outcomes
        // unlock here.
        if (!shm->Unlock(n.mutex.c_str())) _exit(1);
        _exit(woken ? 0 : 3);
    }
    return pid;
}

// A forked child starts with a copy of the parent's memory, including what GnShm has set up there.
// A separate program starts from nothing and has to find everything by name.
pid_t start_waiter(bool exec_helper, const ShmNames& n, long timeout_ms, int ready_fd) {
    if (exec_helper) {
        return StartProgram({kWaitHelper, n.cond, n.mutex, std::to_string(timeout_ms)}, ready_fd);
    }
    return fork_waiter(n, timeout_ms, ready_fd);
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps the ends from leaking into programs started later. After a failure
        // both are -1, which the destructor skips.
        if (pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        for (int f : fd) {
            if (f >= 0) close(f);
        }
    }
};

TEST(GrapnelShm, GateOpenedBeforeTheChildWaitsStillLetsItThrough) {
    for (bool exec_helper : {false, true}) {
        SCOPED_TRACE(exec_helper ? "separate program" : "forked child");
        ShmNames names("early");
        GnShm* shm = GnShm::InitializeSingleton(nullptr);
        // No waiter exists yet, and an ordinary condition signal would simply be lost. The
        // broadcast has to be remembered in the shared segment for the child to pass later.
        ASSERT_TRUE(shm->Broadcast(names.cond.c_str()));
        Pipe ready;
        Children children;
        children.pids.push_back(start_waiter(exec_helper, names, 60000, ready.fd[1]));
        EXPECT_EQ(children.WaitAll(), std::vector<int>{0});
    }
}

TEST(GrapnelShm, WaitersBlockedBeforeTheBroadcastAreAllWoken) {
    for (bool exec_helper : {false, true}) {
        SCOPED_TRACE(exec_helper ? "separate programs" : "forked children");
        ShmNames names("late");
        GnShm* shm = GnShm::InitializeSingleton();
        ASSERT_TRUE(shm->Reset(names.cond.c_str()));  // creates the condition, unbroadcast
        Pipe ready;
        ASSERT_GE(ready.fd[0], 0);
        Children children;
        constexpr int kWaiters = 3;
        for (int i = 0; i < kWaiters; ++i) {
            children.pids.push_back(start_waiter(exec_helper, names, 120000, ready.fd[1]));
            // The child wrote "L" while holding the mutex; taking the mutex afterwards means
            // that it has let go of it inside Wait, past its look at the broadcast mark.
            char c = 0;
            // Blocks until this child holds the mutex, so the Lock below cannot overtake it.
            ASSERT_EQ(read(ready.fd[0], &c, 1), 1);
            ASSERT_TRUE(shm->Lock(names.mutex.c_str()));
            ASSERT_TRUE(shm->Unlock(names.mutex.c_str()));
        }
        // By now each of the three waiters is known to be inside Wait, so this tests waking, not
        // the remembered broadcast.
        ASSERT_TRUE(shm->Broadcast(names.cond.c_str()));
        // One code that is not 0 fails the test; 3 would mean that a waiter ran into its time
        // limit because the broadcast did not reach it.
        EXPECT_EQ(children.WaitAll(), std::vector<int>(kWaiters, 0));
    }
}

TEST(GrapnelShm, ResetMakesLaterWaitersWaitAndTimeOutKeepsTheMutex) {
    ShmNames names("reset");
    GnShm* shm = GnShm::InitializeSingleton();
    ASSERT_TRUE(shm->Broadcast(names.cond.c_str()));
    ASSERT_TRUE(shm->Lock(names.mutex.c_str()));
    // A limit of 0 still succeeds, because the condition is already broadcast and there is nothing
    // to wait for.
    EXPECT_TRUE(shm->Wait(names.cond.c_str(), names.mutex.c_str(), 0));
    ASSERT_TRUE(shm->Reset(names.cond.c_str()));
    // After the reset the earlier broadcast no longer counts, and nobody sends another one, so the
    // 50 ms must run out.
    EXPECT_FALSE(shm->Wait(names.cond.c_str(), names.mutex.c_str(), 50));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(shm->Unlock(names.mutex.c_str()));  // still held after the time-out
    EXPECT_FALSE(shm->Unlock(names.mutex.c_str())); // and no longer now
}

TEST(GrapnelShm, MutexExcludesProcessesAndSurvivesADeadHolder) {
    ShmNames names("mutex");
    GnShm* shm = GnShm::InitializeSingleton();
    // A shared mapping stays the same memory in parent and children after fork. With a private one
    // each child would count in a copy of its own and the parent would read 0.
    void* mem = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    volatile long* counter = static_cast<volatile long*>(mem);
    *counter = 0;

    // A holder that dies with the mutex held must not block the others.
    Children children;
    pid_t dead = fork();
    // Ends without unlocking, which leaves the mutex with a dead owner for the processes started
    // below.
    if (dead == 0) _exit(shm->Lock(names.mutex.c_str()) ? 0 : 1);
    children.pids.push_back(dead);
    // Waiting here makes sure that the holder is really dead before anyone else tries the mutex.
    ASSERT_EQ(children.WaitAll(), std::vector<int>{0});

    constexpr int kProcs = 4, kRounds = 2000;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kRounds; ++i) {
                if (!shm->Lock(names.mutex.c_str())) _exit(1);
                // The read and the write back are separate steps on purpose. Two processes inside
                // at once would read the same value and one increment would be lost.
                long v = *counter;
                // Yields in every 16th round, 125 times per process, to widen the gap between read
                // and write without slowing every round.
                if (i % 16 == 0) sched_yield();
                *counter = v + 1;
                if (!shm->Unlock(names.mutex.c_str())) _exit(1);
            }
            _exit(0);
        }
        children.pids.push_back(pid);
    }
    EXPECT_EQ(children.WaitAll(), std::vector<int>(kProcs, 0));
    // 4 processes with 2000 rounds each must give exactly 8000; any smaller number means lost
    // updates.
    EXPECT_EQ(*counter, static_cast<long>(kProcs) * kRounds);
    munmap(mem, sizeof(long));
}

TEST(GrapnelShm, RefusesUnsafeSegmentsAndBadNames) {
    GnShm* shm = GnShm::InitializeSingleton();
    struct Case {
        const char* name;
        mode_t mode;
        bool foreign_owner;
        bool sized;
    };
    // The first three segments have a proper size and differ only in mode or owner. The last has
    // the right mode and owner but a length of 0, as if its creator had stopped before setting it
    // up.
    const Case cases[] = {
        {"open to others", 0666, false, true},
        {"open to the group", 0660, false, true},
        {"another owner", 0600, true, true},
        {"never initialised", 0600, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign_owner && geteuid() != 0) continue;  // only root can give a segment away
        ShmNames names("unsafe");
        std::string shm_path = "/" + names.mutex;
        // Makes the segment by hand under the name the mutex will look for, a slash followed by
        // the mutex name. O_EXCL makes sure that it is new and has no earlier content.
        int fd = shm_open(shm_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // The creation mode is subject to the umask, so the wanted bits are set explicitly
        // afterwards.
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        if (c.foreign_owner) {
            ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        }
        if (c.sized) {
            ASSERT_EQ(ftruncate(fd, 4096), 0);
        }
        close(fd);
        // Lock must refuse what it finds there, not take the segment over or repair it.
        EXPECT_FALSE(shm->Lock(names.mutex.c_str()));
    }
    // A null name, an empty one and one with a slash inside are refused with EINVAL, by the mutex
    // and the condition calls alike.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "a/b"}) {
        errno = 0;
        EXPECT_FALSE(shm->Lock(bad));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(shm->Broadcast(bad));
    }
    // Wait needs its mutex held.
    ShmNames names("unheld");
    // Nobody has locked this mutex, so Wait must fail instead of releasing something the caller
    // does not hold.
    EXPECT_FALSE(shm->Wait(names.cond.c_str(), names.mutex.c_str(), 10));
}

}  // namespace
