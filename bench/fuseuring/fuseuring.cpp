// A no-op FUSE file system that speaks the kernel protocol itself, without libfuse, over one
// of two transports chosen at start:
//   dev    - the classic one: threads read requests from /dev/fuse and write replies to it;
//   uring  - FUSE over io_uring: one thread and one ring per kernel queue (one queue per
//            possible CPU), each entry a pair of buffers the kernel fills with a request and
//            reads the reply from (fuse_uring_abi.h says how).
// Everything else is the same code for both, so that comparing the two measures the
// transport alone. Like bench/fusefloor, it accepts every byte written and keeps nothing:
// "/" is a directory, every other name in it an empty regular file, mode 0666, that exists
// already. It serves what a writer needs: INIT, LOOKUP, GETATTR, SETATTR (an O_TRUNC), OPEN,
// CREATE, WRITE, FLUSH, RELEASE, FORGET and DESTROY; GETXATTR answers ENOSYS so the kernel
// stops asking, and every other request gets ENOSYS too.
//
//   tfs_fuseuring MOUNTPOINT [--transport dev|uring] [--threads N] [--depth N] [--no-pin]
//                 [--ready-fd FD] [-o OPTION[,OPTION...]]
//
// -o takes the options that tfs_fusefloor gets by default (big_writes, max_write=N,
// attr_timeout=S, entry_timeout=S, direct_io), so both can be mounted alike. The program
// mounts with mount(2) itself and must run as root. It ends when the file system is
// unmounted, and prints then how many requests each transport served. A signal (TERM, INT,
// HUP) detaches the mount and ends it at once.
#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/fusefloor/fusefloor_options.h"
#include "bench/fuseuring/fuse_uring_abi.h"

namespace {

namespace abi = fuse_uring_abi;

// The protocol version this server speaks: that of the installed <linux/fuse.h>, whose
// structures it uses. The io_uring flag is not tied to the version; the kernel reads it from
// flags2 whatever minor the reply names.
constexpr uint32_t kMinor = FUSE_KERNEL_MINOR_VERSION;

// How long the first request may take to arrive after the INIT reply; it comes at once unless
// the kernel holds it back (an io_uring queue without an entry).
constexpr int kStartLimitSeconds = 20;

struct Options {
    std::string mountpoint;
    bool uring = false;
    int threads = 0;  // dev: reading threads (0: one per possible CPU, as uring has queues)
    int depth = 2;    // uring: entries per queue
    bool pin = true;  // uring: the thread of queue q on CPU q, where its requests come from
    int ready_fd = -1;
    bool big_writes = false;
    bool direct_io = false;
    uint32_t max_write = 4096;
    double attr_timeout = 1.0;
    double entry_timeout = 1.0;
};

Options opt;
int fuse_fd = -1;
time_t mount_time = 0;
char mountpoint_for_signal[4096];
std::atomic<bool> failed{false};

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fprintf(stderr, "tfs_fuseuring: %s\n", buf);
}

// A fault after the mount: says why, detaches the mount (so that the writers get an error
// instead of waiting) and lets every thread run out; main() then exits with status 1.
void fail_serving(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail_serving(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (!failed.exchange(true)) {
        fprintf(stderr, "tfs_fuseuring: %s\n", buf);
        umount2(opt.mountpoint.c_str(), MNT_DETACH);
    }
}

void on_signal(int sig) {
    // Only async-signal-safe calls: detach, then end with the signal. The kernel aborts the
    // connection when the process's /dev/fuse descriptor closes.
    umount2(mountpoint_for_signal, MNT_DETACH);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Counters of one serving thread, written by that thread alone and read by main() after it
// has joined the thread (or, for the start-up check, read while it runs: hence relaxed
// atomics, each in a cache line of its own so that threads never share one).
struct alignas(64) Counters {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> forgets{0};
    void bump(std::atomic<uint64_t>& c) { c.store(c.load(std::memory_order_relaxed) + 1,
                                                  std::memory_order_relaxed); }
};

// ---------------------------------------------------------------------------------------------
// The file system: the root and one node per name ever looked up.

constexpr uint64_t kRootId = FUSE_ROOT_ID;

std::mutex names_mutex;  // lookups and creates only, never a write
std::unordered_map<std::string, uint64_t> node_of_name;
uint64_t next_node = kRootId + 1;

uint64_t node_for(const char* name, size_t len) {
    std::lock_guard<std::mutex> lock(names_mutex);
    auto [it, added] = node_of_name.try_emplace(std::string(name, len), next_node);
    if (added) ++next_node;
    return it->second;
}

void fill_attr(uint64_t node, fuse_attr* a) {
    memset(a, 0, sizeof(*a));
    a->ino = node;
    a->atime = a->mtime = a->ctime = static_cast<uint64_t>(mount_time);
    a->uid = getuid();
    a->gid = getgid();
    a->blksize = 4096;
    const TfsFloorNode kind = tfs_fusefloor_node(node == kRootId);
    a->mode = kind.mode;
    a->nlink = kind.nlink;
    a->size = static_cast<uint64_t>(kind.size);
}

void split_seconds(double s, uint64_t* whole, uint32_t* nsec) {
    *whole = static_cast<uint64_t>(s);
    *nsec = static_cast<uint32_t>((s - static_cast<double>(*whole)) * 1e9);
}

void fill_entry(uint64_t node, fuse_entry_out* e) {
    memset(e, 0, sizeof(*e));
    e->nodeid = node;
    split_seconds(opt.entry_timeout, &e->entry_valid, &e->entry_valid_nsec);
    split_seconds(opt.attr_timeout, &e->attr_valid, &e->attr_valid_nsec);
    fill_attr(node, &e->attr);
}

void fill_open(fuse_open_out* o) {
    memset(o, 0, sizeof(*o));
    if (opt.direct_io) o->open_flags = FOPEN_DIRECT_IO;
}

// The size of each request's own struct, which the classic transport sends right after the
// fuse_in_header and the ring puts into the header block's op_in; what follows it (a name,
// the written bytes) is the payload. LOOKUP has no struct, only the name.
size_t op_struct_size(uint32_t opcode) {
    switch (opcode) {
        case FUSE_GETATTR: return sizeof(fuse_getattr_in);
        case FUSE_SETATTR: return sizeof(fuse_setattr_in);
        case FUSE_OPEN: return sizeof(fuse_open_in);
        case FUSE_CREATE: return sizeof(fuse_create_in);
        case FUSE_WRITE: return sizeof(fuse_write_in);
        case FUSE_FLUSH: return sizeof(fuse_flush_in);
        case FUSE_RELEASE: return sizeof(fuse_release_in);
        case FUSE_GETXATTR: return sizeof(fuse_getxattr_in);
        case FUSE_FORGET: return sizeof(fuse_forget_in);
        case FUSE_BATCH_FORGET: return sizeof(fuse_batch_forget_in);
        case FUSE_INTERRUPT: return sizeof(fuse_interrupt_in);
        default: return 0;
    }
}

struct Request {
    const fuse_in_header* in;
    const char* op;       // the request's own struct (op_struct_size bytes)
    const char* payload;  // what follows it
    size_t payload_len;
};

constexpr int kNoReply = 1;  // FORGET and INTERRUPT are never answered

// The node of the name that a LOOKUP or CREATE in the root carries: 0, or the error to answer.
int named_node(const Request& r, uint64_t* node) {
    if (r.in->nodeid != kRootId) return -ENOENT;
    // The name ends at a NUL inside the payload.
    const size_t len = strnlen(r.payload, r.payload_len);
    if (len == 0 || len == r.payload_len) return -EIO;
    *node = node_for(r.payload, len);
    return 0;
}

// Serves one request: returns 0 or a negative errno for the reply's header, and puts the
// reply's arguments into `out` (at least 256 bytes), their length into *out_len; kNoReply
// when the kernel expects no answer. `out` may be the very buffer the payload is in (the
// ring's payload buffer), so every handler reads all it needs before it writes there.
int serve(const Request& r, char* out, size_t* out_len, Counters& n) {
    *out_len = 0;
    n.bump(n.requests);
    switch (r.in->opcode) {
        case FUSE_WRITE: {
            n.bump(n.writes);
            const uint32_t size = reinterpret_cast<const fuse_write_in*>(r.op)->size;
            fuse_write_out w{};
            w.size = size;
            memcpy(out, &w, sizeof(w));
            *out_len = sizeof(w);
            return 0;
        }
        case FUSE_LOOKUP: {
            uint64_t node = 0;
            if (const int err = named_node(r, &node)) return err;
            fuse_entry_out e;
            fill_entry(node, &e);
            memcpy(out, &e, sizeof(e));
            *out_len = sizeof(e);
            return 0;
        }
        case FUSE_CREATE: {
            uint64_t node = 0;
            if (const int err = named_node(r, &node)) return err;
            fuse_entry_out e;
            fuse_open_out o;
            fill_entry(node, &e);
            fill_open(&o);
            memcpy(out, &e, sizeof(e));
            memcpy(out + sizeof(e), &o, sizeof(o));
            *out_len = sizeof(e) + sizeof(o);
            return 0;
        }
        case FUSE_GETATTR:
        case FUSE_SETATTR: {
            // SETATTR: an open with O_TRUNC sets the size to 0, which this file system has
            // already; the attributes it answers with are those of every file.
            fuse_attr_out a;
            memset(&a, 0, sizeof(a));
            split_seconds(opt.attr_timeout, &a.attr_valid, &a.attr_valid_nsec);
            fill_attr(r.in->nodeid, &a.attr);
            memcpy(out, &a, sizeof(a));
            *out_len = sizeof(a);
            return 0;
        }
        case FUSE_OPEN: {
            if (r.in->nodeid == kRootId) return -EISDIR;
            fuse_open_out o;
            fill_open(&o);
            memcpy(out, &o, sizeof(o));
            *out_len = sizeof(o);
            return 0;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_DESTROY:
            return 0;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            n.bump(n.forgets);
            return kNoReply;
        case FUSE_INTERRUPT:
            // Nothing here ever waits, so the interrupted request gets its answer anyway.
            return kNoReply;
        case FUSE_GETXATTR:
        default:
            return -ENOSYS;
    }
}

// ---------------------------------------------------------------------------------------------
// Threads and CPUs.

// The CPUs the program was started on (taskset, a cpuset): main() reads them before any
// thread starts, and a queue thread is pinned only to a CPU among them, so that a run kept to
// some CPUs stays there; the threads of the other queues then run on those CPUs too.
cpu_set_t allowed_cpus;

void pin_to_cpu(int cpu) {
    if (!opt.pin || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_cpus)) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // A CPU that is possible but offline cannot take the thread; it then runs anywhere, and
    // that queue only gets requests once the CPU comes back.
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// ---------------------------------------------------------------------------------------------
// The classic transport: read a request, write its reply.

size_t dev_buffer_size() {
    // The kernel refuses a read into less than the largest request: header, write struct and
    // max_write bytes; a page covers the first two.
    return std::max<size_t>(FUSE_MIN_READ_BUFFER, opt.max_write + 4096);
}

// A reading thread is never pinned: the kernel hands a request to whichever reader has
// waited longest, so no CPU is the right one for it.
void dev_thread(Counters* n) {
    std::vector<char> buf(dev_buffer_size());
    char out[512];
    for (;;) {
        ssize_t got = read(fuse_fd, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // The request was interrupted before it was read.
            if (errno == ENOENT) continue;
            // ENODEV: the file system was unmounted, the normal end.
            if (errno != ENODEV) fail_serving("reading /dev/fuse failed: %s", strerror(errno));
            return;
        }
        if (static_cast<size_t>(got) < sizeof(fuse_in_header)) {
            fail_serving("a request of %zd bytes from /dev/fuse, shorter than its header", got);
            return;
        }
        const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
        const size_t op_size = op_struct_size(in->opcode);
        fuse_out_header oh{};
        oh.unique = in->unique;
        size_t out_len = 0;
        if (static_cast<size_t>(got) < sizeof(*in) + op_size) {
            oh.error = -EIO;
        } else {
            Request r{in, buf.data() + sizeof(*in), buf.data() + sizeof(*in) + op_size,
                      static_cast<size_t>(got) - sizeof(*in) - op_size};
            int rc = serve(r, out, &out_len, *n);
            if (rc == kNoReply) continue;
            oh.error = rc;
            if (rc != 0) out_len = 0;
        }
        oh.len = static_cast<uint32_t>(sizeof(oh) + out_len);
        iovec iov[2] = {{&oh, sizeof(oh)}, {out, out_len}};
        if (writev(fuse_fd, iov, out_len ? 2 : 1) < 0 && errno != ENOENT) {
            // ENOENT: the caller was interrupted and no longer waits for this reply.
            if (errno == ENODEV) return;
            fail_serving("writing a reply to /dev/fuse failed: %s", strerror(errno));
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The io_uring transport.

// The kernel's payload buffer must hold the largest request it may send: max_write, or
// max_pages (32 unless the INIT reply sets FUSE_MAX_PAGES, which this server does not) pages.
size_t ring_payload_size() {
    return std::max<size_t>({FUSE_MIN_READ_BUFFER, opt.max_write, 32 * 4096});
}

int stop_fd = -1;  // an eventfd: once written, every queue thread leaves its loop

struct Entry {
    abi::ReqHeader header;  // iovec 0; the kernel writes and reads it
    uint16_t qid = 0;
    std::vector<char> payload;  // iovec 1
    iovec iov[abi::kIovecs];
};

constexpr uint64_t kStopTag = 0;  // user_data of the stop poll; entries carry their address

void prep_command(io_uring_sqe* sqe, Entry* e, uint32_t cmd, uint64_t commit_id) {
    // IORING_OP_URING_CMD with the fuse command in the 80-byte area of the 128-byte entry;
    // liburing 2.3 has no helper for it, so the fields are set here.
    io_uring_prep_rw(IORING_OP_URING_CMD, sqe, fuse_fd,
                     cmd == abi::kCmdRegister ? e->iov : nullptr,
                     cmd == abi::kCmdRegister ? abi::kIovecs : 0, 0);
    sqe->cmd_op = cmd;
    abi::CmdReq req{};
    req.commit_id = commit_id;
    req.qid = e->qid;
    // The command area runs past the 64 bytes of struct io_uring_sqe into the second half of
    // the 128-byte entry, so it is reached through a plain byte pointer.
    static_assert(offsetof(io_uring_sqe, cmd) + sizeof(req) <= 128, "fits a 128-byte entry");
    unsigned char* area = reinterpret_cast<unsigned char*>(sqe) + offsetof(io_uring_sqe, cmd);
    asm("" : "+r"(area));  // the compiler must not see the 64-byte object behind the pointer
    memcpy(area, &req, sizeof(req));
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(e));
}

void queue_thread(int qid, Counters* n) {
    pin_to_cpu(qid);
    io_uring ring;
    io_uring_params p{};
    // One thread submits to and reaps this ring, so the kernel may run the completion work
    // (the copy of a request into our buffers) when this thread waits, not at any moment.
    p.flags = IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    const unsigned entries = static_cast<unsigned>(opt.depth) + 1;
    int rc = io_uring_queue_init_params(entries, &ring, &p);
    if (rc == -EINVAL) {
        p = io_uring_params{};
        p.flags = IORING_SETUP_SQE128;
        rc = io_uring_queue_init_params(entries, &ring, &p);
    }
    if (rc < 0) {
        fail_serving("could not make the io_uring of queue %d: %s", qid, strerror(-rc));
        return;
    }
    std::vector<Entry> ents(opt.depth);
    for (Entry& e : ents) {
        e.qid = static_cast<uint16_t>(qid);
        e.payload.assign(ring_payload_size(), 0);
        e.iov[0] = {&e.header, sizeof(e.header)};
        e.iov[1] = {e.payload.data(), e.payload.size()};
        prep_command(io_uring_get_sqe(&ring), &e, abi::kCmdRegister, 0);
    }
    io_uring_sqe* stop = io_uring_get_sqe(&ring);
    io_uring_prep_poll_add(stop, stop_fd, POLLIN);
    io_uring_sqe_set_data64(stop, kStopTag);
    rc = io_uring_submit(&ring);
    if (rc < 0) {
        fail_serving("could not submit the registration of queue %d: %s", qid, strerror(-rc));
        io_uring_queue_exit(&ring);
        return;
    }

    int live = opt.depth;
    bool stopping = false;
    while (live > 0 && !stopping) {
        rc = io_uring_submit_and_wait(&ring, 1);
        if (rc < 0) {
            if (rc == -EINTR) continue;
            fail_serving("waiting on the io_uring of queue %d failed: %s", qid, strerror(-rc));
            break;
        }
        io_uring_cqe* cqe;
        unsigned head, seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++seen;
            if (cqe->user_data == kStopTag) {
                stopping = true;
                continue;
            }
            Entry* e = reinterpret_cast<Entry*>(cqe->user_data);
            if (cqe->res < 0) {
                // The entry is the kernel's no more. ENOTCONN, ECONNABORTED, ENODEV: the
                // connection is going away (an unmount); anything else is a refusal.
                --live;
                if (cqe->res == -EOPNOTSUPP) {
                    fail_serving("the kernel refused the io_uring entries of queue %d: FUSE "
                                 "over io_uring is turned off (set "
                                 "/sys/module/fuse/parameters/enable_uring to Y)", qid);
                } else if (cqe->res != -ENOTCONN && cqe->res != -ECONNABORTED &&
                           cqe->res != -ENODEV) {
                    fail_serving("the kernel refused an io_uring entry of queue %d: %s (its "
                                 "buffers or command do not fit what this kernel expects)",
                                 qid, strerror(-cqe->res));
                }
                continue;
            }
            const auto* in = reinterpret_cast<const fuse_in_header*>(e->header.in_out);
            const uint64_t commit_id = e->header.ring_ent_in_out.commit_id;
            Request r{in, e->header.op_in, e->payload.data(),
                      std::min<size_t>(e->header.ring_ent_in_out.payload_sz, e->payload.size())};
            size_t out_len = 0;
            int status = serve(r, e->payload.data(), &out_len, *n);
            if (status == kNoReply) status = 0;  // never sent over a ring; answered anyway
            fuse_out_header oh{};
            oh.error = status;
            if (status != 0) out_len = 0;
            oh.len = static_cast<uint32_t>(sizeof(oh) + out_len);
            oh.unique = in->unique;
            memcpy(e->header.in_out, &oh, sizeof(oh));
            e->header.ring_ent_in_out.payload_sz = static_cast<uint32_t>(out_len);
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            if (!sqe) {  // the ring has room for every entry and the stop poll
                fail_serving("no free submission entry in the io_uring of queue %d", qid);
                stopping = true;
                break;
            }
            prep_command(sqe, e, abi::kCmdCommitAndFetch, commit_id);
        }
        io_uring_cq_advance(&ring, seen);
    }
    // Leaving the ring cancels the commands still in the kernel.
    io_uring_queue_exit(&ring);
}

// ---------------------------------------------------------------------------------------------
// Start: mount, INIT, then the serving threads.

bool parse_mount_options(const std::string& list) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string o = list.substr(pos, comma == std::string::npos ? std::string::npos
                                                                    : comma - pos);
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (o.empty()) continue;
        if (o == "big_writes") {
            opt.big_writes = true;
        } else if (o == "direct_io") {
            opt.direct_io = true;
        } else if (o.rfind("max_write=", 0) == 0) {
            opt.max_write = static_cast<uint32_t>(strtoul(o.c_str() + 10, nullptr, 10));
            if (opt.max_write < 4096) opt.max_write = 4096;
        } else if (o.rfind("attr_timeout=", 0) == 0) {
            opt.attr_timeout = strtod(o.c_str() + 13, nullptr);
        } else if (o.rfind("entry_timeout=", 0) == 0) {
            opt.entry_timeout = strtod(o.c_str() + 14, nullptr);
        } else {
            log_line("unknown mount option %s (known: big_writes, direct_io, max_write=N, "
                     "attr_timeout=S, entry_timeout=S)", o.c_str());
            return false;
        }
    }
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: tfs_fuseuring MOUNTPOINT [--transport dev|uring] [--threads N] [--depth N]\n"
            "                     [--no-pin] [--ready-fd FD] [-o OPTION[,OPTION...]]\n"
            "  --transport dev    requests read from and answered on /dev/fuse (default)\n"
            "  --transport uring  requests served over io_uring, one ring per CPU queue\n"
            "  --threads N        dev: reading threads (default: one per CPU, as many as the\n"
            "                     uring transport has queues)\n"
            "  --depth N          uring: entries per queue (default 2)\n"
            "  --no-pin           uring: leave the queue threads to the scheduler (by default\n"
            "                     the thread of queue N runs on CPU N, where its requests\n"
            "                     come from, when the program may run there)\n"
            "  --ready-fd FD      write one byte to FD once requests are being served\n"
            "  -o OPTIONS         big_writes, direct_io, max_write=N, attr_timeout=S,\n"
            "                     entry_timeout=S (as tfs_fusefloor takes them)\n");
}

bool parse(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--transport") {
            const char* v = value();
            if (!v || (strcmp(v, "dev") != 0 && strcmp(v, "uring") != 0)) {
                log_line("--transport takes dev or uring");
                return false;
            }
            opt.uring = strcmp(v, "uring") == 0;
        } else if (a == "--threads" || a == "--depth" || a == "--ready-fd") {
            const char* v = value();
            if (!v) {
                log_line("%s needs a number", a.c_str());
                return false;
            }
            int n = atoi(v);
            if (a == "--threads") opt.threads = std::max(1, n);
            if (a == "--depth") opt.depth = std::max(1, n);
            if (a == "--ready-fd") opt.ready_fd = n;
        } else if (a == "--no-pin") {
            opt.pin = false;
        } else if (a == "-o") {
            const char* v = value();
            if (!v || !parse_mount_options(v)) return false;
        } else if (a == "-h" || a == "--help") {
            usage();
            exit(0);
        } else if (!a.empty() && a[0] != '-' && opt.mountpoint.empty()) {
            opt.mountpoint = a;
        } else {
            log_line("unknown argument %s", a.c_str());
            return false;
        }
    }
    if (opt.mountpoint.empty()) {
        log_line("no mount point given");
        return false;
    }
    return true;
}

// Reads the INIT request and answers it. With the io_uring transport the kernel must offer
// FUSE_OVER_IO_URING, or the server stops here.
bool handle_init() {
    std::vector<char> buf(dev_buffer_size());
    ssize_t got;
    do {
        got = read(fuse_fd, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header) + 16)) {
        log_line("no INIT request from the kernel: %s", got < 0 ? strerror(errno) : "too short");
        return false;
    }
    const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
    const auto* init = reinterpret_cast<const fuse_init_in*>(buf.data() + sizeof(*in));
    if (in->opcode != FUSE_INIT || init->major != FUSE_KERNEL_VERSION) {
        log_line("the first request is not an INIT of protocol 7 (opcode %u, major %u)",
                 in->opcode, init->major);
        return false;
    }
    uint64_t offered = init->flags;
    if ((init->flags & FUSE_INIT_EXT) &&
        static_cast<size_t>(got) >= sizeof(*in) + sizeof(fuse_init_in)) {
        offered |= static_cast<uint64_t>(init->flags2) << 32;
    }
    if (opt.uring && !(offered & FUSE_OVER_IO_URING)) {
        log_line("the kernel does not offer FUSE over io_uring: set "
                 "/sys/module/fuse/parameters/enable_uring to Y (a kernel of 6.14 or later "
                 "built with CONFIG_FUSE_IO_URING is needed)");
        return false;
    }
    uint64_t want = FUSE_ASYNC_READ | FUSE_INIT_EXT;
    if (opt.big_writes) want |= FUSE_BIG_WRITES;
    if (opt.uring) want |= FUSE_OVER_IO_URING;
    want &= offered;

    fuse_init_out out;
    memset(&out, 0, sizeof(out));
    out.major = FUSE_KERNEL_VERSION;
    out.minor = std::min<uint32_t>(kMinor, init->minor);
    out.max_readahead = init->max_readahead;
    out.flags = static_cast<uint32_t>(want);
    out.flags2 = static_cast<uint32_t>(want >> 32);
    out.max_write = opt.max_write;
    out.time_gran = 1;
    fuse_out_header oh{};
    oh.len = sizeof(oh) + sizeof(out);
    oh.unique = in->unique;
    iovec iov[2] = {{&oh, sizeof(oh)}, {&out, sizeof(out)}};
    if (writev(fuse_fd, iov, 2) < 0) {
        log_line("the kernel refused the INIT reply: %s", strerror(errno));
        return false;
    }
    return true;
}

// The number of the kernel's io_uring queues: one per possible CPU (num_possible_cpus(), which
// /sys/devices/system/cpu/possible lists as ranges such as "0-14" or "0,2-5").
int possible_cpus() {
    int count = 0;
    if (FILE* f = fopen("/sys/devices/system/cpu/possible", "r")) {
        char buf[256] = "";
        if (fgets(buf, sizeof(buf), f)) {
            for (char* p = buf; *p && *p != '\n';) {
                char* end;
                long lo = strtol(p, &end, 10), hi = lo;
                if (end == p) break;
                if (*end == '-') hi = strtol(end + 1, &end, 10);
                count += static_cast<int>(hi - lo + 1);
                p = *end == ',' ? end + 1 : end;
            }
        }
        fclose(f);
    }
    return count > 0 ? count : get_nprocs_conf();
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!parse(argc, argv)) {
        usage();
        return 2;
    }
    if (geteuid() != 0) {
        log_line("must run as root: it mounts with mount(2)");
        return 2;
    }
    snprintf(mountpoint_for_signal, sizeof(mountpoint_for_signal), "%s", opt.mountpoint.c_str());
    if (sched_getaffinity(0, sizeof(allowed_cpus), &allowed_cpus) != 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &allowed_cpus);
    }
    mount_time = time(nullptr);

    fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0) {
        log_line("cannot open /dev/fuse: %s", strerror(errno));
        return 1;
    }
    char data[256];
    snprintf(data, sizeof(data), "fd=%d,rootmode=%o,user_id=%u,group_id=%u", fuse_fd,
             S_IFDIR, getuid(), getgid());
    if (mount("tfs_fuseuring", opt.mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, data) != 0) {
        log_line("cannot mount on %s: %s", opt.mountpoint.c_str(), strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!handle_init()) {
        umount2(opt.mountpoint.c_str(), MNT_DETACH);
        return 1;
    }

    // dev: the reading threads, as many as the uring transport has queues unless told. uring:
    // a thread per queue, plus one reader of /dev/fuse for what the kernel still sends there
    // (FORGET, INTERRUPT).
    const int queues = opt.uring ? possible_cpus() : 0;
    const int readers = opt.uring ? 1 : (opt.threads > 0 ? opt.threads : possible_cpus());
    std::vector<Counters> dev_counts(readers);
    std::vector<Counters> ring_counts(queues);
    std::vector<std::thread> threads;
    // The stop signals go to main() alone: the serving threads (and the start-up check) start
    // with them blocked, as main() has them now, and main() takes them back after.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    if (opt.uring) {
        stop_fd = eventfd(0, EFD_CLOEXEC);
        if (stop_fd < 0) {
            log_line("eventfd: %s", strerror(errno));
            umount2(opt.mountpoint.c_str(), MNT_DETACH);
            return 1;
        }
        for (int q = 0; q < queues; ++q) {
            threads.emplace_back(queue_thread, q, &ring_counts[q]);
        }
    }
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back(dev_thread, &dev_counts[i]);
    }

    // The start-up check: a stat of our own root is the first request after INIT (the root's
    // attributes start stale). With io_uring the kernel holds it until every queue has an
    // entry, and it must have come over a ring: had the kernel turned the ring down, it would
    // have come over /dev/fuse. The stat runs in a thread of its own, since a request the
    // kernel holds back waits in an uninterruptible way for anything but SIGKILL; main() waits
    // for it with a limit and keeps the stop signals.
    std::mutex check_mutex;  // check_done and check_errno, between the check and main()
    std::condition_variable check_cv;
    bool check_done = false;
    int check_errno = 0;
    std::thread checker([&] {
        struct stat st;
        const int e = stat(opt.mountpoint.c_str(), &st) == 0 ? 0 : errno;
        std::lock_guard<std::mutex> lock(check_mutex);
        check_done = true;
        check_errno = e;
        check_cv.notify_all();
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    {
        std::unique_lock<std::mutex> lock(check_mutex);
        if (!check_cv.wait_for(lock, std::chrono::seconds(kStartLimitSeconds),
                               [&] { return check_done; })) {
            log_line("no request reached the server within %d s of the INIT reply%s",
                     kStartLimitSeconds,
                     opt.uring ? " (the kernel sends none until each of its queues has an entry)"
                               : "");
            umount2(opt.mountpoint.c_str(), MNT_DETACH);
            // The held stat cannot be joined; leaving closes /dev/fuse, and the kernel then
            // ends the connection and every request in it.
            fflush(stderr);
            _exit(1);
        }
    }
    checker.join();
    if (check_errno != 0) {
        fail_serving("the first request to %s failed: %s", opt.mountpoint.c_str(),
                     strerror(check_errno));
    } else if (opt.uring) {
        uint64_t over_ring = 0, over_dev = 0;
        for (auto& c : ring_counts) over_ring += c.requests.load(std::memory_order_relaxed);
        for (auto& c : dev_counts) over_dev += c.requests.load(std::memory_order_relaxed);
        if (over_ring == 0 || over_dev != 0) {
            fail_serving("the kernel served the first request over /dev/fuse, not io_uring "
                         "(%llu over the rings, %llu over /dev/fuse)",
                         static_cast<unsigned long long>(over_ring),
                         static_cast<unsigned long long>(over_dev));
        }
    }
    if (!failed) {
        log_line("serving %s on %s (%s)", opt.uring ? "over io_uring" : "over /dev/fuse",
                 opt.mountpoint.c_str(),
                 opt.uring ? (std::to_string(queues) + " queues x " + std::to_string(opt.depth) +
                              " entries").c_str()
                           : (std::to_string(readers) + " threads").c_str());
        if (opt.ready_fd >= 0) {
            char c = 'r';
            if (write(opt.ready_fd, &c, 1) != 1) log_line("could not write to --ready-fd");
            close(opt.ready_fd);
        }
    }

    // The reader of /dev/fuse (the last threads) ends first, when the unmount comes; then the
    // queue threads are told to stop: those of the ring entries the kernel never hands back.
    for (int i = 0; i < readers; ++i) threads[queues + i].join();
    if (opt.uring) {
        uint64_t one = 1;
        if (write(stop_fd, &one, sizeof(one)) != sizeof(one)) log_line("could not stop the queues");
        for (int q = 0; q < queues; ++q) threads[q].join();
    }
    close(fuse_fd);

    uint64_t ring_req = 0, ring_writes = 0, dev_req = 0, dev_writes = 0, dev_forgets = 0;
    for (auto& c : ring_counts) {
        ring_req += c.requests.load();
        ring_writes += c.writes.load();
    }
    for (auto& c : dev_counts) {
        dev_req += c.requests.load();
        dev_writes += c.writes.load();
        dev_forgets += c.forgets.load();
    }
    // One line of counts for the benchmark, which checks that the ring carried the writes.
    printf("served: ring_requests=%llu ring_writes=%llu dev_requests=%llu dev_writes=%llu "
           "dev_forgets=%llu\n",
           static_cast<unsigned long long>(ring_req), static_cast<unsigned long long>(ring_writes),
           static_cast<unsigned long long>(dev_req), static_cast<unsigned long long>(dev_writes),
           static_cast<unsigned long long>(dev_forgets));
    return failed ? 1 : 0;
}
