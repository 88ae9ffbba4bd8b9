// Writers and a follower for the pipeline comparison (driven by pipeline_bench.py).
//
// Every line a writer sends is numbered: "tfsb R<run> W<writer> S<seq> T<ns> xxx...\n". The
// follower reads the file at the far end of the pipeline (tidefssvr's unify file, or the
// receiving rsyslogd's output file) from its current end, woken by inotify, and finds the tag
// anywhere in each arriving line, so a relay that puts a header in front of the text still
// counts. Lines of another run are ignored; a line seen twice is a duplicate; a line never
// seen is lost.
//
//   pipeline_tool throughput --target FILE --out FILE --run R --writers N --lines M
//                            [--size BYTES] [--per-write K] [--stall SEC]
//       N writer processes, started together, each append M lines (K lines per write) to
//       FILE. Prints one CSV row:
//       writers,lines_sent,lines_received,lines_lost,duplicates,write_seconds,e2e_seconds,lines_per_sec
//       where e2e_seconds runs from the start of the first write to the arrival of the last
//       line at the far end, and lines_per_sec is lines_received / e2e_seconds. With
//       "--out none" only the writes are timed (received, lost and duplicates print -1).
//
//   pipeline_tool latency --target FILE --out FILE --run R --rate HZ --count N [--stall SEC]
//       One writer thread writes N lines at HZ lines per second, each stamped with the
//       monotonic clock just before its write; the follower in the same process takes the
//       clock when the line has been read at the far end. Prints one CSV row:
//       lines_sent,lines_received,lines_lost,median_us,p90_us,p99_us,max_us,follower
//       (follower: "inotify", or "poll" when no inotify instance could be had)
//
// The follower gives up once every writer has ended and nothing new has arrived for --stall
// seconds (default 20); what has not arrived by then is counted as lost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "pipeline_tool: %s: %s\n", what, strerror(errno));
    exit(2);
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// One numbered line, padded with 'x' to `size` bytes including its LF.
size_t make_line(char* buf, size_t size, int run, int writer, long seq, int64_t stamp) {
    int n = snprintf(buf, size + 64, "tfsb R%d W%d S%ld T%" PRId64 " ", run, writer, seq, stamp);
    size_t len = size_t(n);
    while (len + 1 < size) buf[len++] = 'x';
    buf[len++] = '\n';
    return len;
}

struct Tag {
    int run = -1;
    int writer = -1;
    long seq = -1;
    int64_t stamp = 0;
};

bool parse_tag(const char* line, size_t len, Tag& tag) {
    const char* p = static_cast<const char*>(memmem(line, len, "tfsb R", 6));
    if (!p) return false;
    std::string s(p, size_t(line + len - p));
    return sscanf(s.c_str(), "tfsb R%d W%d S%ld T%" SCNd64, &tag.run, &tag.writer, &tag.seq,
                  &tag.stamp) == 4;
}

struct FollowState {
    int fd = -1;
    int ino = -1;
    std::string partial;
};

FollowState open_follow(const std::string& path) {
    FollowState st;
    // Without inotify (the user's instance or watch limit reached by other programs) the
    // follower polls every 200 us instead, and says so: latencies then carry up to that much.
    st.ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (st.ino >= 0 && inotify_add_watch(st.ino, path.c_str(), IN_MODIFY) < 0) {
        close(st.ino);
        st.ino = -1;
    }
    if (st.ino < 0)
        fprintf(stderr, "pipeline_tool: no inotify for %s (%s); polling every 200 us\n",
                path.c_str(), strerror(errno));
    st.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (st.fd < 0) die(path.c_str());
    if (lseek(st.fd, 0, SEEK_END) < 0) die("lseek");
    return st;
}

// Reads what is appended to the followed file since it was opened, line by line, and hands
// each complete line with the time it was read to `on_line`, which returns true when nothing
// more is expected. Ends then, or when `writers_done` is set and nothing has arrived for
// `stall_ns`.
template <typename F>
void follow(FollowState& st, const std::atomic<bool>& writers_done, int64_t stall_ns, F on_line) {
    std::vector<char> buf(1 << 20);
    int64_t last_progress = now_ns();
    char evbuf[4096];
    for (;;) {
        ssize_t n = read(st.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            die("read");
        }
        if (n > 0) {
            int64_t t = now_ns();
            last_progress = t;
            st.partial.append(buf.data(), size_t(n));
            size_t start = 0;
            bool done = false;
            for (;;) {
                size_t lf = st.partial.find('\n', start);
                if (lf == std::string::npos) break;
                if (on_line(st.partial.data() + start, lf - start, t)) done = true;
                start = lf + 1;
            }
            st.partial.erase(0, start);
            if (done) return;
            continue;
        }
        if (writers_done.load() && now_ns() - last_progress > stall_ns) return;
        if (st.ino < 0) {
            usleep(200);
            continue;
        }
        struct pollfd pfd = {st.ino, POLLIN, 0};
        int r = poll(&pfd, 1, 50);
        if (r > 0) {
            // Drain the events; the read above finds the data.
            while (read(st.ino, evbuf, sizeof evbuf) > 0) {
            }
        }
    }
}

struct Options {
    std::string mode, target, out;
    int run = 1, writers = 1, per_write = 1;
    long lines = 1000, count = 1000;
    size_t size = 100;
    double rate = 200, stall = 20;
};

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) {
        fprintf(stderr, "usage: pipeline_tool throughput|latency --target FILE --out FILE ...\n");
        exit(2);
    }
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--target") o.target = v;
        else if (k == "--out") o.out = v;
        else if (k == "--run") o.run = atoi(v.c_str());
        else if (k == "--writers") o.writers = atoi(v.c_str());
        else if (k == "--lines") o.lines = atol(v.c_str());
        else if (k == "--count") o.count = atol(v.c_str());
        else if (k == "--size") o.size = size_t(atol(v.c_str()));
        else if (k == "--per-write") o.per_write = atoi(v.c_str());
        else if (k == "--rate") o.rate = atof(v.c_str());
        else if (k == "--stall") o.stall = atof(v.c_str());
        else {
            fprintf(stderr, "pipeline_tool: unknown option %s\n", k.c_str());
            exit(2);
        }
    }
    if (o.target.empty() || o.out.empty() || o.writers < 1 || o.per_write < 1 || o.size < 48) {
        fprintf(stderr, "pipeline_tool: need --target, --out, writers >= 1, size >= 48\n");
        exit(2);
    }
    return o;
}

// One writer process: waits on the start pipe, then appends its lines.
// A target holding "%d" gives every writer a file of its own (the writer's number in place of
// the "%d"); otherwise all writers share the one file.
[[noreturn]] void writer_child(const Options& o, int writer, int start_fd) {
    std::string target = o.target;
    if (size_t at = target.find("%d"); at != std::string::npos)
        target.replace(at, 2, std::to_string(writer));
    int fd = open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "pipeline_tool: writer %d: open %s: %s\n", writer, target.c_str(),
                strerror(errno));
        _exit(1);
    }
    char c;
    while (read(start_fd, &c, 1) < 0 && errno == EINTR) {
    }
    std::vector<char> buf((o.size + 64) * size_t(o.per_write));
    for (long seq = 0; seq < o.lines;) {
        size_t len = 0;
        for (int k = 0; k < o.per_write && seq < o.lines; ++k, ++seq)
            len += make_line(buf.data() + len, o.size, o.run, writer, seq, 0);
        if (!write_all(fd, buf.data(), len)) {
            fprintf(stderr, "pipeline_tool: writer %d: write: %s\n", writer, strerror(errno));
            _exit(1);
        }
    }
    if (close(fd) != 0) {
        fprintf(stderr, "pipeline_tool: writer %d: close: %s\n", writer, strerror(errno));
        _exit(1);
    }
    _exit(0);
}

int throughput(const Options& o) {
    // "--out none": time the writes alone (for a target that keeps nothing, such as a no-op
    // file system); nothing is counted at a far end.
    const bool no_follow = o.out == "none";
    FollowState st;
    if (!no_follow) st = open_follow(o.out);
    std::vector<std::vector<uint8_t>> seen(size_t(o.writers), std::vector<uint8_t>(size_t(o.lines)));
    const long expected = long(o.writers) * o.lines;
    long received = 0, dups = 0;
    int64_t last_arrival = 0;
    std::atomic<bool> writers_done{false};

    int start_pipe[2];
    if (pipe(start_pipe) != 0) die("pipe");
    std::vector<pid_t> kids;
    for (int w = 0; w < o.writers; ++w) {
        pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            close(start_pipe[1]);
            writer_child(o, w, start_pipe[0]);
        }
        kids.push_back(pid);
    }
    close(start_pipe[0]);
    // Give every child time to open its file before the common start.
    usleep(200000);
    const int64_t t0 = now_ns();
    close(start_pipe[1]);

    int failed = 0;
    int64_t t_write_end = 0;
    std::thread reaper([&] {
        for (pid_t pid : kids) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        t_write_end = now_ns();
        writers_done = true;
    });
    if (no_follow) {
        reaper.join();
        double wsec = double(t_write_end - t0) / 1e9;
        printf("%d,%ld,-1,-1,-1,%.4f,%.4f,%.0f\n", o.writers, expected, wsec, wsec,
               double(expected) / wsec);
        return failed ? 1 : 0;
    }
    follow(st, writers_done, int64_t(o.stall * 1e9), [&](const char* line, size_t len, int64_t t) {
        Tag tag;
        if (!parse_tag(line, len, tag) || tag.run != o.run) return false;
        if (tag.writer < 0 || tag.writer >= o.writers || tag.seq < 0 || tag.seq >= o.lines)
            return false;
        uint8_t& s = seen[size_t(tag.writer)][size_t(tag.seq)];
        if (s) {
            ++dups;
        } else {
            s = 1;
            ++received;
            last_arrival = t;
        }
        return received == expected;
    });
    reaper.join();
    if (failed) fprintf(stderr, "pipeline_tool: %d writer(s) failed\n", failed);
    double e2e = last_arrival > t0 ? double(last_arrival - t0) / 1e9 : 0;
    double wsec = double(t_write_end - t0) / 1e9;
    printf("%d,%ld,%ld,%ld,%ld,%.4f,%.4f,%.0f\n", o.writers, expected, received,
           expected - received, dups, wsec, e2e, e2e > 0 ? double(received) / e2e : 0.0);
    return failed ? 1 : 0;
}

int latency(const Options& o) {
    FollowState st = open_follow(o.out);
    int fd = open(o.target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) die(o.target.c_str());
    std::vector<int64_t> lat;
    lat.reserve(size_t(o.count));
    std::vector<uint8_t> seen(size_t(o.count));
    std::atomic<bool> writers_done{false};
    bool write_failed = false;
    std::thread writer([&] {
        std::vector<char> buf(o.size + 64);
        const int64_t period = int64_t(1e9 / o.rate);
        int64_t next = now_ns();
        for (long seq = 0; seq < o.count; ++seq) {
            int64_t t;
            while ((t = now_ns()) < next) {
                int64_t d = next - t;
                struct timespec ts = {time_t(d / 1000000000), long(d % 1000000000)};
                nanosleep(&ts, nullptr);
            }
            next += period;
            size_t len = make_line(buf.data(), o.size, o.run, 0, seq, now_ns());
            if (!write_all(fd, buf.data(), len)) {
                fprintf(stderr, "pipeline_tool: latency write: %s\n", strerror(errno));
                write_failed = true;
                break;
            }
        }
        close(fd);
        writers_done = true;
    });
    follow(st, writers_done, int64_t(o.stall * 1e9), [&](const char* line, size_t len, int64_t t) {
        Tag tag;
        if (!parse_tag(line, len, tag) || tag.run != o.run) return false;
        if (tag.seq < 0 || tag.seq >= o.count || seen[size_t(tag.seq)]) return false;
        seen[size_t(tag.seq)] = 1;
        lat.push_back(t - tag.stamp);
        return long(lat.size()) == o.count;
    });
    writer.join();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) -> double {
        if (lat.empty()) return 0;
        size_t i = size_t(p * double(lat.size() - 1) + 0.5);
        return double(lat[std::min(i, lat.size() - 1)]) / 1e3;
    };
    printf("%ld,%zu,%ld,%.1f,%.1f,%.1f,%.1f,%s\n", o.count, lat.size(), o.count - long(lat.size()),
           pct(0.5), pct(0.9), pct(0.99), lat.empty() ? 0.0 : double(lat.back()) / 1e3,
           st.ino >= 0 ? "inotify" : "poll");
    return write_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o = parse(argc, argv);
    if (o.mode == "throughput") return throughput(o);
    if (o.mode == "latency") return latency(o);
    fprintf(stderr, "pipeline_tool: unknown mode %s\n", o.mode.c_str());
    return 2;
}
