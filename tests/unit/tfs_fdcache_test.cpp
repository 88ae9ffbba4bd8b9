#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/tfs_dbg.h"
#include "lib/tfs_fdcache.h"
#include "tests/support/append_record.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_support.h"

namespace {

constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;

// Everything in the file behind fd, read from the start (the file may have no name any more).
std::string read_fd(int fd) {
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

// How many descriptors of this process lead to the file at path.
int open_descriptors_of(const std::string& path) {
    struct stat want;
    if (stat(path.c_str(), &want) != 0) return 0;
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (struct dirent* d = readdir(dir)) {
        struct stat st;
        std::string link = std::string("/proc/self/fd/") + d->d_name;
        if (d->d_name[0] != '.' && stat(link.c_str(), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// The inotify instances of this process and what their watches watch, as /proc/self/fd and
// /proc/self/fdinfo show them: each watched file by device (the kernel's encoding, major << 20
// | minor) and inode, and the count of watches.
struct InotifyUse {
    int instances = 0;
    int watches = 0;
    std::set<std::pair<unsigned long, unsigned long>> files;
};

InotifyUse inotify_use() {
    InotifyUse use;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return use;
    while (struct dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + d->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 ||
            strcmp(target, "anon_inode:inotify") != 0) {
            continue;
        }
        ++use.instances;
        std::ifstream info(std::string("/proc/self/fdinfo/") + d->d_name);
        std::string line;
        while (std::getline(info, line)) {
            unsigned long ino = 0, dev = 0;
            int wd = 0;
            if (sscanf(line.c_str(), "inotify wd:%x ino:%lx sdev:%lx", &wd, &ino, &dev) == 3) {
                ++use.watches;
                use.files.insert({dev, ino});
            }
        }
    }
    closedir(dir);
    return use;
}

std::pair<unsigned long, unsigned long> kernel_id(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {0, 0};
    return {(static_cast<unsigned long>(major(st.st_dev)) << 20) |
                static_cast<unsigned long>(minor(st.st_dev)),
            static_cast<unsigned long>(st.st_ino)};
}

// True when an inotify instance of this process watches the file now at path.
bool watched_by_this_process(const std::string& path) {
    struct stat want;
    if (stat(path.c_str(), &want) != 0) return false;
    return inotify_use().files.count(kernel_id(path)) != 0;
}

// Repeats check until it holds; a generous limit only keeps a broken cache from hanging.
bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 30000; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return check();
}

std::string record(int i) {
    char buf[32];
    snprintf(buf, sizeof(buf), "rec-%06d\n", i);
    return buf;
}

std::string records(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += record(i);
    return out;
}

bool write_str(TfsFdCache& cache, const std::string& path, const std::string& data) {
    return cache.Write(path.c_str(), kAppend, 0644, data.data(), data.size());
}

TEST(TfsFdCache, KeepsOneDescriptorPerPathAndReportsItsIdentity) {
    TempDir dir;
    const std::string path = dir.File("out.log");
    TfsFdCache cache;
    ASSERT_TRUE(cache.Initialize());
    ASSERT_TRUE(write_str(cache, path, "first\n"));
    ASSERT_TRUE(write_str(cache, path, "second\n"));
    EXPECT_EQ(ReadFile(path), "first\nsecond\n");
    EXPECT_EQ(open_descriptors_of(path), 1);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    uint64_t dev = 0, ino = 0;
    ASSERT_TRUE(cache.Register(path.c_str(), kAppend, 0644, dev, ino));
    EXPECT_EQ(dev, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(open_descriptors_of(path), 1);

    struct FindCase {
        const char* name;
        std::string path;
        uint64_t dev, ino;
        bool found;
    };
    const FindCase cases[] = {
        {"registered identity", path, dev, ino, true},
        {"other inode", path, dev, ino + 1, false},
        {"other device", path, dev + 1, ino, false},
        {"path spelled differently", dir.path() + "//out.log", dev, ino, false},
        {"unknown path", dir.File("other.log"), dev, ino, false},
        {"empty path", "", dev, ino, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache.Find(c.path.c_str(), c.dev, c.ino), c.found) << c.name;
    }
    EXPECT_FALSE(cache.Find(nullptr, dev, ino));

    EXPECT_TRUE(cache.Close());
    EXPECT_EQ(open_descriptors_of(path), 0);
    EXPECT_FALSE(cache.Find(path.c_str(), dev, ino));
}

enum class Rotation { kRenameAway, kDelete, kReplace };

struct RotationCase {
    const char* name;
    Rotation how;
};

// Writes go on while the file is rotated. The ones that come before the watcher reacts land
// in the rotated file, the later ones in the file now at the path; none is lost or doubled.
TEST(TfsFdCache, RotationSendsLaterWritesToTheFileNowAtThePath) {
    const RotationCase cases[] = {
        {"renamed away", Rotation::kRenameAway},
        {"deleted", Rotation::kDelete},
        {"replaced by another file renamed over it", Rotation::kReplace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("out.log");
        TfsFdCache cache;
        ASSERT_TRUE(cache.Initialize());
        ASSERT_TRUE(write_str(cache, path, record(0)));
        uint64_t dev = 0, ino = 0;
        ASSERT_TRUE(cache.Register(path.c_str(), kAppend, 0644, dev, ino));
        int old_file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old_file, 0);
        // The rotation must come through the watch's events, not through the check of files
        // rotated before their watch was set.
        ASSERT_TRUE(eventually([&] { return watched_by_this_process(path); }));

        std::string replacement;
        switch (c.how) {
            case Rotation::kRenameAway:
                ASSERT_EQ(rename(path.c_str(), dir.File("out.log.1").c_str()), 0);
                break;
            case Rotation::kDelete:
                ASSERT_EQ(unlink(path.c_str()), 0);
                break;
            case Rotation::kReplace: {
                replacement = "replacement\n";
                std::ofstream(dir.File("fresh")) << replacement;
                ASSERT_EQ(rename(dir.File("fresh").c_str(), path.c_str()), 0);
                break;
            }
        }
        // Keep writing until the cache has let go of the rotated file, then a few more.
        int next = 1;
        for (; next < 2000000 && cache.Find(path.c_str(), dev, ino); ++next) {
            ASSERT_TRUE(write_str(cache, path, record(next)));
        }
        ASSERT_FALSE(cache.Find(path.c_str(), dev, ino)) << "the rotation was never noticed";
        const int dropped_at = next;
        for (int i = 0; i < 3; ++i, ++next) ASSERT_TRUE(write_str(cache, path, record(next)));

        // The write racing with the drop may go either way; every record lands exactly once.
        const std::string old_data = read_fd(old_file);
        const int in_old = static_cast<int>(old_data.size() / record(0).size());
        EXPECT_GE(in_old, 1);
        EXPECT_LE(in_old, dropped_at);
        EXPECT_SAME_BYTES(records(0, in_old), old_data);
        EXPECT_SAME_BYTES(replacement + records(in_old, next), ReadFile(path));
        uint64_t new_dev = 0, new_ino = 0;
        ASSERT_TRUE(cache.Register(path.c_str(), kAppend, 0644, new_dev, new_ino));
        EXPECT_NE(new_ino, ino);
        EXPECT_EQ(open_descriptors_of(path), 1);
        RecordProperty(std::string("late_writes_") + std::to_string(static_cast<int>(c.how)),
                       in_old - 1);
        close(old_file);
    }
}

// A file rotated before the watcher has looked at it: writes keep going to the cached
// descriptor, so they land in the rotated file, until the watcher's first pass finds that the
// path leads elsewhere and drops the entry; the next write makes the file anew at the path.
TEST(TfsFdCache, WritesBeforeTheWatcherReactsLandInTheRotatedFile) {
    const RotationCase cases[] = {
        {"renamed away", Rotation::kRenameAway},
        {"deleted", Rotation::kDelete},
        {"replaced by another file renamed over it", Rotation::kReplace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("out.log");
        TfsFdCache cache;  // no watcher yet
        LogCapture quiet(TFSDBG_ERR);  // "Could not kick signal": nobody to wake
        ASSERT_TRUE(write_str(cache, path, record(0)));
        uint64_t dev = 0, ino = 0;
        ASSERT_TRUE(cache.Register(path.c_str(), kAppend, 0644, dev, ino));
        int old_file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old_file, 0);

        std::string replacement;
        switch (c.how) {
            case Rotation::kRenameAway:
                ASSERT_EQ(rename(path.c_str(), dir.File("out.log.1").c_str()), 0);
                break;
            case Rotation::kDelete:
                ASSERT_EQ(unlink(path.c_str()), 0);
                break;
            case Rotation::kReplace:
                replacement = "replacement\n";
                std::ofstream(dir.File("fresh")) << replacement;
                ASSERT_EQ(rename(dir.File("fresh").c_str(), path.c_str()), 0);
                break;
        }
        ASSERT_TRUE(write_str(cache, path, record(1)));
        ASSERT_TRUE(write_str(cache, path, record(2)));
        EXPECT_TRUE(cache.Find(path.c_str(), dev, ino));

        ASSERT_TRUE(cache.Initialize());
        ASSERT_TRUE(eventually([&] { return !cache.Find(path.c_str(), dev, ino); }));
        ASSERT_TRUE(write_str(cache, path, record(3)));

        EXPECT_EQ(read_fd(old_file), records(0, 3));
        EXPECT_EQ(ReadFile(path), replacement + record(3));
        EXPECT_EQ(open_descriptors_of(path), 1);
        close(old_file);
    }
}

// Removing another name of the file changes its link count (an attribute event) but the path
// still leads to the cached file, which must stay cached.
TEST(TfsFdCache, RemovingAHardLinkKeepsTheEntry) {
    TempDir dir;
    const std::string path = dir.File("out.log"), other = dir.File("other-name");
    TfsFdCache cache;
    ASSERT_TRUE(cache.Initialize());
    ASSERT_TRUE(write_str(cache, path, "one\n"));
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    uint64_t dev = 0, ino = 0;
    ASSERT_TRUE(cache.Register(path.c_str(), kAppend, 0644, dev, ino));

    // The watcher handles files in the order their events come; a sentinel file that is
    // rotated after an event tells when the watcher has seen that event.
    int sentinel_no = 0;
    auto watcher_caught_up = [&] {
        std::string sentinel = dir.File("sentinel" + std::to_string(sentinel_no++));
        uint64_t sdev = 0, sino = 0;
        if (!cache.Register(sentinel.c_str(), kAppend, 0644, sdev, sino)) return false;
        // Removed only once watched, so that its drop comes from its own event, queued after
        // the events of every file changed before.
        if (!eventually([&] { return watched_by_this_process(sentinel); })) return false;
        if (unlink(sentinel.c_str()) != 0) return false;
        return eventually([&] { return !cache.Find(sentinel.c_str(), sdev, sino); });
    };
    ASSERT_TRUE(watcher_caught_up());  // out.log is watched by now

    ASSERT_EQ(unlink(other.c_str()), 0);
    ASSERT_TRUE(watcher_caught_up());
    EXPECT_TRUE(cache.Find(path.c_str(), dev, ino));
    ASSERT_TRUE(write_str(cache, path, "two\n"));
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");
    EXPECT_EQ(open_descriptors_of(path), 1);
}

TEST(TfsFdCache, UnopenablePathFailsWithItsErrorAndLeavesNoEntry) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        int err;
    };
    const Case cases[] = {
        {"missing directory", dir.File("no/such/dir/out.log"), ENOENT},
        {"a directory", dir.path(), EISDIR},
    };
    TfsFdCache cache;
    ASSERT_TRUE(cache.Initialize());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(TFSDBG_ERR);
        EXPECT_FALSE(write_str(cache, c.path, "data\n"));
        uint64_t dev = 0, ino = 0;
        EXPECT_FALSE(cache.Register(c.path.c_str(), kAppend, 0644, dev, ino));
        EXPECT_FALSE(cache.Find(c.path.c_str(), 0, 0));
        char want[512];
        snprintf(want, sizeof(want), "Could not create/open output file(%s) by errno(%d).",
                 c.path.c_str(), c.err);
        std::string text = log.Text();
        EXPECT_NE(text.find(want), std::string::npos) << text;
        EXPECT_NE(text.find("Could not get file watch for file(" + c.path + ")"), std::string::npos);
    }
    LogCapture log(TFSDBG_ERR);
    EXPECT_FALSE(write_str(cache, "", "data\n"));
    EXPECT_NE(log.Text().find("filepath is empty."), std::string::npos);
}

// The directories of a cached output file are removed with it (rm -r of a log directory):
// once the cache has let go of the file, the next write makes the directories and the file
// again instead of failing. A missing directory of a path never opened is not made (above).
TEST(TfsFdCache, RemovedDirectoriesOfACachedFileAreMadeAgainForTheNextWrite) {
    struct Case {
        const char* name;
        const char* file;     // below the test directory
        const char* removed;  // the directory removed with everything in it
        bool watched;         // the watcher had set its watch before the removal
    };
    const Case cases[] = {
        {"its own directory", "logs/out.log", "logs", true},
        {"several levels", "a/b/c/out.log", "a/b", true},
        {"removed before the watch was set", "logs/out.log", "logs", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File(c.file);
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(path).parent_path()));
        TfsFdCache cache;
        LogCapture quiet(TFSDBG_ERR);  // "Could not kick signal" while there is no watcher
        if (c.watched) {
            ASSERT_TRUE(cache.Initialize());
        }
        ASSERT_TRUE(write_str(cache, path, record(0)));
        uint64_t dev = 0, ino = 0;
        ASSERT_TRUE(cache.Register(path.c_str(), kAppend, 0644, dev, ino));
        if (c.watched) {
            ASSERT_TRUE(eventually([&] { return watched_by_this_process(path); }));
        }

        ASSERT_GT(std::filesystem::remove_all(dir.File(c.removed)), 0u);
        if (!c.watched) {
            ASSERT_TRUE(cache.Initialize());
        }
        ASSERT_TRUE(eventually([&] { return !cache.Find(path.c_str(), dev, ino); }));
        ASSERT_TRUE(write_str(cache, path, record(1)));
        ASSERT_TRUE(write_str(cache, path, record(2)));
        EXPECT_EQ(ReadFile(path), records(1, 3));
        EXPECT_EQ(open_descriptors_of(path), 1);
    }
}

TEST(TfsFdCache, WithoutAWorkerItStillWritesAndCloseReleasesEverything) {
    TempDir dir;
    const std::string path = dir.File("out.log");
    {
        TfsFdCache cache;  // Initialize never called: nothing watches the file
        LogCapture log(TFSDBG_ERR);
        ASSERT_TRUE(write_str(cache, path, "a\n"));
        ASSERT_TRUE(write_str(cache, path, "b\n"));
        EXPECT_NE(log.Text().find("Could not kick signal, but continue..."), std::string::npos);
        EXPECT_EQ(open_descriptors_of(path), 1);
        EXPECT_TRUE(cache.Close());
        EXPECT_EQ(open_descriptors_of(path), 0);
        EXPECT_TRUE(cache.Close());  // a second Close finds nothing to do
    }
    EXPECT_EQ(ReadFile(path), "a\nb\n");

    TfsFdCache cache;  // Close, then Initialize again, serves writes as before
    ASSERT_TRUE(cache.Initialize());
    ASSERT_TRUE(cache.Close());
    ASSERT_TRUE(cache.Initialize());
    ASSERT_TRUE(write_str(cache, path, "c\n"));
    EXPECT_EQ(ReadFile(path), "a\nb\nc\n");
}

// A file system that runs out of space in the middle of a buffer: what went out is cut off
// again, so the file holds whole buffers only, and the first one written once space is back
// starts on a fresh line instead of being glued to a fragment.
TEST(TfsFdCache, AWriteThatRunsOutOfSpaceLeavesNothingOfItInTheFile) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        std::string before;  // written while there is space
        size_t size;         // the record then written to the full file system
        bool partial;        // part of the record fits into the file's last block
    };
    const Case cases[] = {
        {"part of the record fits", record(0), 2 * page, true},
        {"the first byte already fails", std::string(page - 1, 'x') + "\n", 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tfs_test::ScopedTmpfs fs(1 << 20);
        ASSERT_TRUE(fs.ok()) << fs.error();
        const std::string path = fs.File("out.log");
        TfsFdCache cache;
        ASSERT_TRUE(cache.Initialize());
        ASSERT_TRUE(write_str(cache, path, c.before));
        ASSERT_TRUE(fs.Fill()) << fs.error();

        const std::string full = "R022-0 " + std::string(c.size - 8, 'x') + "\n";
        {
            LogCapture log(TFSDBG_MSG);
            EXPECT_FALSE(write_str(cache, path, full));
            char want[512];
            snprintf(want, sizeof(want), "Could not write to output file(%s) by errno(%d).",
                     path.c_str(), ENOSPC);
            EXPECT_TRUE(log.Has(want)) << log.Text();
            // Shows that the case is what its name says: only a partial write is cut.
            EXPECT_EQ(log.Has("Cut output file(" + path + ") back to " +
                              std::to_string(c.before.size()) + " bytes"),
                      c.partial)
                << log.Text();
        }
        EXPECT_EQ(ReadFile(path), c.before);

        ASSERT_TRUE(fs.Free());
        ASSERT_TRUE(write_str(cache, path, "AFTER-SPACE-FREED\n"));
        EXPECT_EQ(ReadFile(path), c.before + "AFTER-SPACE-FREED\n");
        EXPECT_TRUE(cache.Close());
    }
}

// Several threads append records of many sizes until the file system is full and beyond:
// each record is in the file whole or not at all, and exactly the ones reported written are.
TEST(TfsFdCache, WritersRunningOutOfSpaceTogetherLeaveOnlyWholeRecords) {
    tfs_test::ScopedTmpfs fs(1 << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string path = fs.File("out.log");
    TfsFdCache cache;
    ASSERT_TRUE(cache.Initialize());
    constexpr int kWriters = 4, kRecords = 60;
    std::vector<std::vector<int>> written(kWriters);
    std::vector<int> refused(kWriters, 0);
    {
        LogCapture quiet(TFSDBG_SILENT);  // one error line per refused record
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t) {
            threads.emplace_back([&, t] {
                for (int seq = 0; seq < kRecords; ++seq) {
                    std::string rec =
                        append_record::make('S', t, seq, append_record::size_for(t, seq, 70001));
                    if (cache.Write(path.c_str(), kAppend, 0644, rec.data(), rec.size())) {
                        written[t].push_back(seq);
                    } else {
                        ++refused[t];
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    cache.Close();
    int refused_total = 0;
    for (int n : refused) refused_total += n;
    ASSERT_GT(refused_total, 0) << "the file system never ran full";

    // The file must be a sequence of whole records, each writer's in the order written.
    const std::string data = ReadFile(path);
    std::vector<std::vector<int>> found(kWriters);
    for (size_t off = 0; off < data.size();) {
        int thread = -1, seq = -1;
        size_t len = 0;
        ASSERT_EQ(sscanf(data.c_str() + off, "S%d:%d:%zu|", &thread, &seq, &len), 3)
            << "no record starts at offset " << off;
        ASSERT_TRUE(thread >= 0 && thread < kWriters && off + len <= data.size())
            << "record at offset " << off << " is cut";
        ASSERT_EQ(data.compare(off, len, append_record::make('S', thread, seq, len)), 0)
            << "record at offset " << off << " is cut or mixed";
        found[thread].push_back(seq);
        off += len;
    }
    for (int t = 0; t < kWriters; ++t) EXPECT_EQ(found[t], written[t]) << "writer " << t;
}

// Writers keep going while the file is rotated again and again and while other files are
// opened and closed around them: a descriptor closed under a writer would be reused for one
// of those files and the writer's record would land there or be lost.
TEST(TfsFdCache, RotationStormLosesNoRecordAndMisdirectsNone) {
    TempDir dir;
    const std::string path = dir.File("out.log");
    TfsFdCache cache;
    ASSERT_TRUE(cache.Initialize());
    constexpr int kWriters = 4, kRecords = 1500, kRotations = 60;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            for (int seq = 0; seq < kRecords; ++seq) {
                std::string rec = append_record::make('W', t, seq, 64 + (seq % 5) * 700);
                if (!cache.Write(path.c_str(), kAppend, 0644, rec.data(), rec.size())) ++failures;
            }
        });
    }
    std::thread decoys([&] {
        for (int i = 0; writing; ++i) {
            std::string decoy = dir.File("decoy" + std::to_string(i % 8));
            int fd = open(decoy.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
    });
    std::vector<std::string> rotated;
    for (int r = 0; r < kRotations; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::string to = dir.File("out.log." + std::to_string(r));
        if (rename(path.c_str(), to.c_str()) == 0) rotated.push_back(to);
    }
    for (auto& th : threads) th.join();
    writing = false;
    decoys.join();
    cache.Close();
    EXPECT_EQ(failures.load(), 0);

    rotated.push_back(path);
    std::map<std::pair<char, int>, int> next;  // carried from each file to the next one
    for (const auto& file : rotated) {
        std::string why;
        ASSERT_TRUE(append_record::parse(ReadFile(file), next, why)) << file << ": " << why;
    }
    for (int t = 0; t < kWriters; ++t) EXPECT_EQ((next[{'W', t}]), kRecords) << "writer " << t;
    for (int i = 0; i < 8; ++i) {
        struct stat st;
        std::string decoy = dir.File("decoy" + std::to_string(i));
        if (stat(decoy.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_size, 0) << decoy;
        }
    }
}

}  // namespace

namespace {

// What a TfsFdWriteNote was told, one entry per write.
struct RecordingNote final : TfsFdWriteNote {
    struct Told {
        std::string path;
        uint64_t dev_id, inode_id, size;
        size_t length;
    };
    std::vector<Told> told;
    void BeforeWrite(const char* path, uint64_t dev_id, uint64_t inode_id, uint64_t size,
                     size_t length) override {
        told.push_back({path, dev_id, inode_id, size, length});
    }
};

struct FileId {
    uint64_t dev_id = 0, inode_id = 0;
};
FileId id_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// Each write is announced with the length its file has just before it (counted, not asked of
// the file): a file that held bytes before its open, later writes, a failed write that was
// cut back, and the new file after a rotation.
TEST(TfsFdCache, AWriteIsAnnouncedWithTheLengthOfItsFileBeforeIt) {
    tfs_test::ScopedTmpfs fs(1 << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string path = fs.File("out.log");
    tfs_test::WriteFile(path, "written before the open\n");
    TfsFdCache cache;
    ASSERT_TRUE(cache.Initialize());
    RecordingNote note;
    auto write = [&](const std::string& data) {
        return cache.Write(path.c_str(), kAppend, 0644, data.data(), data.size(), &note);
    };
    ASSERT_TRUE(write(record(1)));
    ASSERT_TRUE(write(record(2) + record(3)));
    ASSERT_TRUE(fs.Fill()) << fs.error();
    {
        LogCapture log(TFSDBG_MSG);
        EXPECT_FALSE(write("FULL " + std::string(3 * static_cast<size_t>(sysconf(_SC_PAGESIZE)),
                                                 'x') + "\n"));
    }
    ASSERT_TRUE(fs.Free());
    ASSERT_TRUE(write(record(4)));
    const FileId first = id_of(path);
    const std::string kept = fs.File("out.log.1");
    ASSERT_EQ(rename(path.c_str(), kept.c_str()), 0);
    // The first write after the rename may still land in the old file (until the watcher
    // sees it); once one lands in a new file, it is announced as that file's.
    ASSERT_TRUE(eventually([&] { return write(record(5)) && id_of(path).inode_id != 0; }));
    ASSERT_TRUE(write(record(6)));

    const uint64_t before = std::string("written before the open\n").size();
    const uint64_t r = record(0).size();
    ASSERT_GE(note.told.size(), 6u);   // four, and one or more of record 5, and record 6
    struct Want {
        uint64_t size;
        size_t length;
    };
    const Want want[] = {{before, r}, {before + r, 2 * r}, {before + 3 * r, 0},
                         {before + 3 * r, r}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("write " + std::to_string(i + 1));
        EXPECT_EQ(note.told[i].path, path);
        EXPECT_EQ(note.told[i].dev_id, first.dev_id);
        EXPECT_EQ(note.told[i].inode_id, first.inode_id);
        EXPECT_EQ(note.told[i].size, want[i].size);
        if (want[i].length != 0) {
            EXPECT_EQ(note.told[i].length, want[i].length);
        }
    }
    // Every announced length is what the file held then: the last two are the new file's.
    const FileId now = id_of(path);
    const auto& last = note.told.back();
    const auto& second_last = note.told[note.told.size() - 2];
    EXPECT_EQ(last.inode_id, now.inode_id);
    EXPECT_EQ(second_last.inode_id, now.inode_id);
    EXPECT_EQ(second_last.size, 0u);
    EXPECT_EQ(last.size, r);
    EXPECT_EQ(ReadFile(path), record(5) + record(6));
    EXPECT_TRUE(cache.Close());
}

// A write taken back after a kill: only the file it went to, only by what it could have
// added, only beneath the output directory, and never through a link.
TEST(TfsFdCache, CutBackTakesBackOnlyWhatTheInterruptedWriteCouldHaveAdded) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0755), 0);
    using R = TfsFdCache::CutResult;
    struct Case {
        const char* name;
        std::string name_in_out;   // the file's path below out/
        uint64_t size, most;       // as noted before the write
        bool other_file;           // the noted device and inode are another file's
        void (*change)(const TempDir& dir, const std::string& path);   // after the "kill"
        R result;
        std::string left;          // what the file holds afterwards
        std::string said;
    };
    const std::string held = "AAAA\nBBBB\n";
    const Case cases[] = {
        {"the write went in whole", "a.log", 5, 5, false, nullptr, R::kCut, "AAAA\n",
         "5 bytes were cut off its end, back to 5"},
        {"the write went in part", "a.log", 7, 5, false, nullptr, R::kCut, "AAAA\nBB", "3 bytes"},
        {"the write never went in", "a.log", 10, 5, false, nullptr, R::kNothingToCut, held,
         "holds nothing of the write"},
        {"more than the write could add", "a.log", 2, 5, false, nullptr, R::kLeft, held,
         "something else wrote to it"},
        {"another file at the path", "a.log", 5, 5, true, nullptr, R::kLeft, held,
         "leads to another file now"},
        {"the file is gone", "a.log", 5, 5, false,
         [](const TempDir& d, const std::string&) { unlink(d.File("out/a.log").c_str()); },
         R::kLeft, "", "it is gone"},
        {"a link in its place", "a.log", 5, 5, false,
         [](const TempDir& d, const std::string&) {
             rename(d.File("out/a.log").c_str(), d.File("elsewhere/a.log").c_str());
             symlink(d.File("elsewhere/a.log").c_str(), d.File("out/a.log").c_str());
         },
         R::kFailed, "", "could not be opened"},
        {"a directory link leading out", "sub/a.log", 5, 5, false,
         [](const TempDir& d, const std::string&) {
             rename(d.File("out/sub").c_str(), d.File("elsewhere/sub").c_str());
             symlink(d.File("elsewhere/sub").c_str(), d.File("out/sub").c_str());
         },
         R::kFailed, "", "could not be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(dir.File("out"), ec);
        std::filesystem::remove_all(dir.File("elsewhere"), ec);
        ASSERT_EQ(mkdir(dir.File("out").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0755), 0);
        const std::string path = dir.Write("out/" + c.name_in_out, held);
        const std::string other = dir.Write("out/other.log", held);
        const FileId id = id_of(c.other_file ? other : path);
        if (c.change) c.change(dir, path);
        TfsFdCache cache;
        ASSERT_TRUE(cache.SetBeneath(dir.File("out") + "/"));
        std::string outcome;
        EXPECT_EQ(cache.CutBack(path.c_str(), id.dev_id, id.inode_id, c.size, c.most, outcome),
                  c.result);
        EXPECT_NE(outcome.find(c.said), std::string::npos) << outcome;
        if (c.change == nullptr) {
            EXPECT_EQ(ReadFile(path), c.left);
        } else {
            // Whatever it is now, the file that was moved away is not touched.
            const std::string moved = dir.File("elsewhere/" + c.name_in_out);
            if (access(moved.c_str(), F_OK) == 0) {
                EXPECT_EQ(ReadFile(moved), held);
            }
        }
        EXPECT_EQ(ReadFile(other), held);
    }
}

namespace {

}  // namespace

// Many open outputs cost the process one inotify instance, not one each (300 of them would be
// past the default per-user limit of 128, which every other program of the user shares), with
// one watch per file, and every file is still watched through it: renaming one away and
// removing another are noticed, and the next write makes a new file at the path. Two paths of
// one file share a watch: when one of them is dropped (its name leads to another file now),
// the watch stays for the other, whose rotation is still noticed.
TEST(TfsFdCache, ManyOpenFilesShareOneInotifyInstanceAndEachRotationIsNoticed) {
    constexpr int kFiles = 300;
    TempDir dir;
    const InotifyUse before = inotify_use();
    TfsFdCache cache;
    ASSERT_TRUE(cache.Initialize());
    std::vector<std::string> paths;
    std::vector<FileId> ids;
    const std::string alias = dir.File("alias.log");  // a second name of file 0
    FileId alias_id;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(dir.File("out" + std::to_string(i) + ".log"));
        ASSERT_TRUE(write_str(cache, paths[i], record(i)));
        FileId id;
        ASSERT_TRUE(cache.Register(paths[i].c_str(), kAppend, 0644, id.dev_id, id.inode_id));
        ids.push_back(id);
        if (i == 0) {
            // Cached before the files that follow, so it is watched once they are.
            ASSERT_EQ(link(paths[0].c_str(), alias.c_str()), 0);
            ASSERT_TRUE(cache.Register(alias.c_str(), kAppend, 0644, alias_id.dev_id,
                                       alias_id.inode_id));
            ASSERT_EQ(alias_id.inode_id, id.inode_id);
        }
    }
    ASSERT_TRUE(eventually([&] {
        const InotifyUse now = inotify_use();
        for (const auto& path : paths) {
            if (now.files.count(kernel_id(path)) == 0) return false;
        }
        return true;
    })) << "not every open file is watched";
    const InotifyUse watching = inotify_use();
    EXPECT_EQ(watching.instances, before.instances + 1);
    EXPECT_EQ(watching.watches, before.watches + kFiles);  // the alias shares file 0's watch

    // Renamed away, and removed: the next write makes a new file at the path.
    const std::string renamed = dir.File("out1.log.1");
    ASSERT_EQ(rename(paths[1].c_str(), renamed.c_str()), 0);
    ASSERT_EQ(unlink(paths[2].c_str()), 0);
    for (int i : {1, 2}) {
        SCOPED_TRACE(paths[i]);
        ASSERT_TRUE(eventually([&] { return !cache.Find(paths[i].c_str(), ids[i].dev_id,
                                                         ids[i].inode_id); }))
            << "the rotation was never noticed";
        ASSERT_TRUE(write_str(cache, paths[i], "after\n"));
        EXPECT_EQ(ReadFile(paths[i]), "after\n");
        // The renamed file still holds its inode; a removed one's number is free once the
        // cache let it go, and the file system may give it to the new file.
        if (i == 1) {
            EXPECT_NE(id_of(paths[i]).inode_id, ids[i].inode_id);
        }
    }
    EXPECT_EQ(ReadFile(renamed), record(1));

    // The alias now names another file: only its entry goes; file 0 keeps its entry and the
    // watch they shared, so renaming it away is noticed too.
    const std::string fresh = dir.File("fresh");
    ASSERT_TRUE(tfs_test::WriteFile(fresh, ""));
    ASSERT_EQ(rename(fresh.c_str(), alias.c_str()), 0);
    ASSERT_TRUE(eventually([&] {
        return !cache.Find(alias.c_str(), alias_id.dev_id, alias_id.inode_id);
    })) << "the alias's new file was never noticed";
    EXPECT_TRUE(cache.Find(paths[0].c_str(), ids[0].dev_id, ids[0].inode_id));
    ASSERT_EQ(rename(paths[0].c_str(), dir.File("out0.log.1").c_str()), 0);
    ASSERT_TRUE(eventually([&] {
        return !cache.Find(paths[0].c_str(), ids[0].dev_id, ids[0].inode_id);
    })) << "file 0 lost its watch with the alias's entry";
    ASSERT_TRUE(write_str(cache, paths[0], "after\n"));
    EXPECT_EQ(ReadFile(paths[0]), "after\n");
    EXPECT_EQ(ReadFile(dir.File("out0.log.1")), record(0));

    // Nothing else was dropped, and it all still takes one instance.
    for (int i = 3; i < kFiles; ++i) {
        EXPECT_TRUE(cache.Find(paths[i].c_str(), ids[i].dev_id, ids[i].inode_id)) << paths[i];
    }
    EXPECT_EQ(inotify_use().instances, before.instances + 1);
    EXPECT_TRUE(cache.Close());
    EXPECT_EQ(inotify_use().instances, before.instances);
}
