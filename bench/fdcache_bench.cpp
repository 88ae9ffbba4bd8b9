// Append throughput through TfsFdCache::Write (cached descriptor, file lock, whole write)
// against plain write(2) on an open O_APPEND descriptor, for 100-byte and 64 KiB buffers.
// Both append to files of the same kind in one temporary directory; rounds of the two
// alternate so that both see the same machine state, and each figure is the median of its
// rounds. The files are emptied between rounds (same inode, so the cache keeps its entry).
// Prints bytes per second for each and the ratio cache / write(2), then what one file-lock
// pair (taken around every cached write) costs next to one 100-byte write(2). Every cached
// write makes three system calls (lock, write, unlock) where plain write(2) makes one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ext/grapnel/grapnel.h"
#include "lib/tfs_fdcache.h"

namespace {

constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;
constexpr int kRounds = 7;

// Removed at exit, also when a round fails.
std::string bench_dir;
void remove_bench_dir() {
    if (bench_dir.empty()) return;
    unlink((bench_dir + "/plain.out").c_str());
    unlink((bench_dir + "/cache.out").c_str());
    rmdir(bench_dir.c_str());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Bytes per second of count appends of buf through write(2) on fd.
double plain_round(int fd, const std::string& buf, long count) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
            perror("write");
            std::exit(1);
        }
    }
    return static_cast<double>(buf.size()) * static_cast<double>(count) / seconds_since(start);
}

double cache_round(TfsFdCache& cache, const std::string& path, const std::string& buf,
                   long count) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (!cache.Write(path.c_str(), kAppend, 0644, buf.data(), buf.size())) {
            fprintf(stderr, "cache write failed\n");
            std::exit(1);
        }
    }
    return static_cast<double>(buf.size()) * static_cast<double>(count) / seconds_since(start);
}

void empty_file(const std::string& path) {
    if (truncate(path.c_str(), 0) != 0) perror("truncate");
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/tfs_fdcache_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    bench_dir = dir;
    atexit(remove_bench_dir);
    const std::string plain_path = dir + "/plain.out", cache_path = dir + "/cache.out";

    TfsFdCache cache;
    if (!cache.Initialize()) return 1;
    int plain_fd = open(plain_path.c_str(), kAppend | O_CLOEXEC, 0644);
    if (plain_fd < 0) {
        perror("open");
        return 1;
    }

    struct Size {
        size_t bytes;
        long count;  // appends per round
        double goal;
    };
    const Size sizes[] = {{100, 300000, 0.5}, {64 * 1024, 2000, 0.8}};
    printf("%-10s %16s %16s %8s %6s\n", "buffer", "write(2) B/s", "TfsFdCache B/s", "ratio",
           "goal");
    for (const auto& s : sizes) {
        const std::string buf(s.bytes, 'x');
        // Warm-up: opens the cached file and faults in both paths.
        plain_round(plain_fd, buf, s.count / 10);
        cache_round(cache, cache_path, buf, s.count / 10);
        std::vector<double> plain, cached;
        for (int r = 0; r < kRounds; ++r) {
            empty_file(plain_path);
            empty_file(cache_path);
            plain.push_back(plain_round(plain_fd, buf, s.count));
            cached.push_back(cache_round(cache, cache_path, buf, s.count));
        }
        double p = median(plain), c = median(cached);
        printf("%-10zu %16.3e %16.3e %8.3f %6.2f\n", s.bytes, p, c, c / p, s.goal);
    }

    // Where the time of a small write goes: the exclusive lock pair on its own, taken as the
    // cache takes it (file known from the open) and from the descriptor alone (one fstat
    // more), and the kernel's record-lock pair underneath both.
    {
        constexpr long kCalls = 300000;
        const std::string small(100, 'x');
        struct stat st;
        if (fstat(plain_fd, &st) != 0) {
            perror("fstat");
            return 1;
        }
        std::vector<double> known_ns, lock_ns, kernel_ns, write_ns;
        auto per_call_ns = [&](auto&& call) {
            auto start = std::chrono::steady_clock::now();
            for (long i = 0; i < kCalls; ++i) call();
            return seconds_since(start) * 1e9 / kCalls;
        };
        for (int r = 0; r < kRounds; ++r) {
            empty_file(plain_path);
            known_ns.push_back(per_call_ns([&] {
                grapnel_rwlock_wrlock_file(plain_fd, st.st_dev, st.st_ino, 0, 1);
                grapnel_rwlock_unlock(plain_fd, 0, 1);
            }));
            lock_ns.push_back(per_call_ns([&] {
                grapnel_rwlock_wrlock(plain_fd, 0, 1);
                grapnel_rwlock_unlock(plain_fd, 0, 1);
            }));
            kernel_ns.push_back(per_call_ns([&] {
                struct flock lk = {};
                lk.l_whence = SEEK_SET;
                lk.l_start = 0;
                lk.l_len = 1;
                lk.l_type = F_WRLCK;
                fcntl(plain_fd, F_OFD_SETLKW, &lk);
                lk.l_type = F_UNLCK;
                fcntl(plain_fd, F_OFD_SETLK, &lk);
            }));
            write_ns.push_back(1e9 * 100.0 / plain_round(plain_fd, small, kCalls));
        }
        double k = median(known_ns), l = median(lock_ns), o = median(kernel_ns),
               w = median(write_ns);
        printf("file lock pair %.0f ns (from the descriptor alone %.0f ns, kernel record lock "
               "pair %.0f ns), 100-byte write(2) %.0f ns: lock / write %.2f\n",
               k, l, o, w, k / w);
    }

    close(plain_fd);
    cache.Close();
    return 0;
}
