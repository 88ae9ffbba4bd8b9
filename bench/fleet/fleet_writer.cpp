// The writers of one sending host of the fleet benchmark (driven by fleet_bench.py).
//
// One thread per file: each appends --lines numbered lines of --size bytes (LF included) to
// its own file in the host's tidefs mount, --per-write lines per write(2), starting together
// at the wall-clock time --start-at (so that the writers of every host start at once; all
// hosts share this machine's clock). A line reads
//   "fleet R<run> H<host> W<writer> S<seq> xxx...\n"
// with S counting from 0 per writer, so a receiver can tell every writer's lines apart and
// check their order. A writer's file is its key: all its lines go to one server.
//
//   fleet_writer --run R --host H --dir DIR --files NAME,NAME,... --lines M
//                [--size BYTES] [--per-write K] [--start-at NS]
//
// Prints one line per writer on standard output when all have ended:
//   writer,file,lines_written,first_write_ns,last_write_ns,errno
// (CLOCK_REALTIME nanoseconds; errno 0 when every line was taken). Exit status 0 when every
// writer wrote all its lines, 1 when one failed, 2 for a wrong command line.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t wall_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Writer {
    int index = 0;
    std::string path;
    long written = 0;
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    int error = 0;
};

struct Options {
    int run = 0;
    int host = -1;
    std::string dir;
    std::vector<std::string> files;
    long lines = 0;
    size_t size = 100;
    int per_write = 40;
    int64_t start_at = 0;
};

// A short write through FUSE is possible in principle; the rest goes on from where it ended.
bool write_all(int fd, const char* p, size_t n, int& error) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

void run_writer(const Options& o, Writer& w) {
    int fd = open(w.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        w.error = errno;
        return;
    }
    // One block of per_write lines, built once: only the numbers change between writes, so
    // the writer's own cost stays far below what it measures.
    std::vector<char> block(o.size * size_t(o.per_write) + 64);
    while (wall_ns() < o.start_at) {
        int64_t left = o.start_at - wall_ns();
        struct timespec ts = {time_t(left / 1000000000), long(left % 1000000000)};
        if (left > 0) nanosleep(&ts, nullptr);
    }
    long seq = 0;
    while (seq < o.lines) {
        size_t at = 0;
        int n = 0;
        for (; n < o.per_write && seq + n < o.lines; ++n) {
            int len = snprintf(block.data() + at, o.size, "fleet R%d H%d W%d S%ld ", o.run, o.host,
                               w.index, seq + n);
            size_t pos = at + size_t(len);
            while (pos + 1 < at + o.size) block[pos++] = 'x';
            block[pos++] = '\n';
            at = pos;
        }
        int64_t t = wall_ns();
        if (seq == 0) w.first_ns = t;
        if (!write_all(fd, block.data(), at, w.error)) break;
        seq += n;
        w.written = seq;
        w.last_ns = wall_ns();
    }
    // The close sends what the file still queues (its lines leave at the latest here).
    if (close(fd) != 0 && w.error == 0) w.error = errno;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--run") o.run = atoi(v.c_str());
        else if (k == "--host") o.host = atoi(v.c_str());
        else if (k == "--dir") o.dir = v;
        else if (k == "--lines") o.lines = atol(v.c_str());
        else if (k == "--size") o.size = size_t(atol(v.c_str()));
        else if (k == "--per-write") o.per_write = atoi(v.c_str());
        else if (k == "--start-at") o.start_at = strtoll(v.c_str(), nullptr, 10);
        else if (k == "--files") {
            size_t from = 0;
            while (from <= v.size()) {
                size_t comma = v.find(',', from);
                if (comma == std::string::npos) comma = v.size();
                if (comma > from) o.files.push_back(v.substr(from, comma - from));
                from = comma + 1;
            }
        } else {
            fprintf(stderr, "fleet_writer: unknown option %s\n", k.c_str());
            return false;
        }
    }
    if (argc % 2 == 0) {
        fprintf(stderr, "fleet_writer: option %s has no value\n", argv[argc - 1]);
        return false;
    }
    // The tag and a few x must fit: 64 bytes hold the tag with the largest numbers.
    if (o.dir.empty() || o.files.empty() || o.host < 0 || o.lines < 1 || o.size < 64 ||
        o.size > 65536 || o.per_write < 1) {
        fprintf(stderr, "fleet_writer: need --dir, --files, --host >= 0, --lines >= 1, "
                        "--size from 64 to 65536, --per-write >= 1\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;
    std::vector<Writer> writers(o.files.size());
    for (size_t i = 0; i < writers.size(); ++i) {
        writers[i].index = int(i);
        writers[i].path = o.dir + "/" + o.files[i];
    }
    std::vector<std::thread> threads;
    threads.reserve(writers.size());
    for (auto& w : writers) threads.emplace_back(run_writer, std::cref(o), std::ref(w));
    for (auto& t : threads) t.join();
    int status = 0;
    for (const auto& w : writers) {
        printf("%d,%s,%ld,%" PRId64 ",%" PRId64 ",%d\n", w.index, o.files[size_t(w.index)].c_str(),
               w.written, w.first_ns, w.last_ns, w.error);
        if (w.written != o.lines || w.error != 0) {
            fprintf(stderr, "fleet_writer: host %d writer %d wrote %ld of %ld lines into %s: %s\n",
                    o.host, w.index, w.written, o.lines, w.path.c_str(),
                    w.error ? strerror(w.error) : "stopped early");
            status = 1;
        }
    }
    return status;
}
