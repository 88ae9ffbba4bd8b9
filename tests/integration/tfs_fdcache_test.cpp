// Several processes, each with several threads, append through their own output-file caches
// to one output file; every buffer must arrive whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/append_record.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::Children;
using tfs_test::ReadFile;
using tfs_test::StartProgram;
using tfs_test::TempDir;

struct AppendCase {
    const char* name;
    bool fifo;  // a pipe splits writes above its buffer size, so only the lock keeps them whole
};

TEST(TfsFdCacheProcesses, ThreadsOfSeveralProcessesNeverInterleaveTheirBuffers) {
    const AppendCase cases[] = {
        {"regular file", false},
        {"named pipe", true},
    };
    const std::string helper = std::string(TFS_HELPER_DIR) + "/tfs_helper_fdcache_append";
    constexpr int kThreads = 4, kRecords = 120;
    const char tags[] = {'P', 'Q'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path() + "/out.log";
        std::string data;
        std::thread reader;
        int read_fd = -1, hold_fd = -1;
        if (c.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            // The test holds a write end of its own, so that the reader sees the end of the
            // data only after every writer has finished, not between two of them.
            read_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(read_fd, 0);
            hold_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(hold_fd, 0);
            ASSERT_EQ(fcntl(read_fd, F_SETFL, fcntl(read_fd, F_GETFL) & ~O_NONBLOCK), 0);
            reader = std::thread([&data, read_fd] {
                char buf[65536];
                for (;;) {
                    ssize_t n = read(read_fd, buf, sizeof(buf));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    data.append(buf, static_cast<size_t>(n));
                }
            });
        }
        Children children;
        for (char tag : tags) {
            children.pids.push_back(StartProgram({helper, path, std::string(1, tag),
                                           std::to_string(kThreads), std::to_string(kRecords),
                                           "131072"}));
        }
        EXPECT_EQ(children.WaitAll(), std::vector<int>(std::size(tags), 0));
        if (c.fifo) {
            close(hold_fd);
            reader.join();
            close(read_fd);
        } else {
            data = ReadFile(path);
        }
        std::map<std::pair<char, int>, int> next;
        std::string why;
        EXPECT_TRUE(append_record::parse(data, next, why)) << why;
        for (char tag : tags) {
            for (int t = 0; t < kThreads; ++t) {
                EXPECT_EQ((next[{tag, t}]), kRecords) << tag << t;
            }
        }
    }
}

}  // namespace
