// Appends recognisable records to one output file through a TfsFdCache of its own, from
// several threads (records laid out by append_record.h).
//   tfs_helper_fdcache_append PATH TAG THREADS RECORDS MAX_SIZE
// Exit status 0 when every Write returned true.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <vector>

#include "lib/tfs_fdcache.h"
#include "tests/support/append_record.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s PATH TAG THREADS RECORDS MAX_SIZE\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const char tag = argv[2][0];
    const int threads = atoi(argv[3]);
    const int records = atoi(argv[4]);
    const size_t max_size = strtoul(argv[5], nullptr, 10);

    TfsFdCache cache;
    if (!cache.Initialize()) return 1;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int seq = 0; seq < records; ++seq) {
                std::string rec = append_record::make(tag, t, seq,
                                                      append_record::size_for(t, seq, max_size));
                if (!cache.Write(path, O_WRONLY | O_CREAT | O_APPEND, 0644, rec.data(),
                                 rec.size())) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    cache.Close();
    return failures.load() == 0 ? 0 : 1;
}
