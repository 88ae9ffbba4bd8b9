// Appends recognisable blocks to a file under the grapnel file lock, each block in several
// write calls, from several threads that share one descriptor.
//   tfs_helper_flock_append PATH TAG THREADS BLOCKS BLOCK_SIZE PIECES
// Blocks are laid out by lock_block.h. Exit status 0 when every write succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ext/grapnel/grapnel.h"
#include "tests/support/lock_block.h"
#include "tests/support/write_all.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s PATH TAG THREADS BLOCKS BLOCK_SIZE PIECES\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const char tag = argv[2][0];
    const int threads = atoi(argv[3]);
    const int blocks = atoi(argv[4]);
    const size_t block_size = strtoul(argv[5], nullptr, 10);
    const size_t pieces = strtoul(argv[6], nullptr, 10);
    if (threads < 1 || blocks < 0 || block_size < 32 || pieces < 1) return 2;

    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    std::vector<std::thread> workers;
    std::vector<int> failed(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int seq = 0; seq < blocks; ++seq) {
                std::string block = lock_block::make(tag, t, seq, block_size);
                if (grapnel_rwlock_wrlock(fd, 0, 1) != 0) {
                    failed[t] = 1;
                    return;
                }
                size_t step = (block.size() + pieces - 1) / pieces;
                for (size_t off = 0; off < block.size(); off += step) {
                    size_t n = std::min(step, block.size() - off);
                    if (!write_all(fd, block.data() + off, n)) failed[t] = 1;
                    sched_yield();  // give any writer that is wrongly let in its chance
                }
                grapnel_rwlock_unlock(fd, 0, 1);
            }
        });
    }
    for (auto& w : workers) w.join();
    close(fd);
    for (int f : failed) {
        if (f) return 1;
    }
    return 0;
}
