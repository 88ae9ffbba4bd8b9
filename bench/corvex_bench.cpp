// Records per second through the corvex network on loopback, and the nodes' peak memory.
//
// For each record size, a fresh SERVER node and SLAVE node (the real `corvex` executable
// beside this program) are started; this process receives with CvxCntrl on one thread and
// sends on another, either through qryrelay_send directly or through QRYShm::Set with the
// transaction enabled (the plug-in loaded by name). The rate counts from the first send to
// the last record received. Beside it, a plain ZeroMQ DEALER to ROUTER hop over ipc in this
// process gives the baseline that the ratio compares against. Peak memory is VmHWM from
// /proc/PID/status of each node after its run. Each path runs twice, with plain TCP between
// the nodes and with CURVE (keys made for the run), and the CURVE rate is given as a share of
// the plain one measured beside it: ROUNDS rounds, plain and CURVE in turn, each row the
// median of its rounds with their range (records/s) at the end.
//
//   bench_corvex [COUNT_SMALL [COUNT_LARGE [ROUNDS]]]     (defaults 1000000, 100000, 3)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

#include "ext/corvex/cvx_cntrl.h"
#include "ext/corvex/cvx_keys.h"
#include "ext/corvex/cvx_local.h"
#include "ext/quarry/qry_trans_record.h"
#include "ext/quarry/quarry.h"
#include "tests/support/tfs_test_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string self_dir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

long vm_hwm_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void put_word(std::vector<uint8_t>& r, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) r[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A set record of exactly `total` bytes with a key of the form path NUL pid NUL.
std::vector<uint8_t> make_record(const std::string& key, size_t total) {
    size_t value_length = total - QRY_TRANS_HEADER_SIZE - key.size();
    std::vector<uint8_t> r(total, 0x5a);
    put_word(r, QRY_TRANS_OFF_MAGIC, QRY_TRANS_MAGIC);
    put_word(r, QRY_TRANS_OFF_COMMAND, QRY_TRANS_CMD_SET);
    put_word(r, QRY_TRANS_OFF_KEY_LEN, key.size());
    put_word(r, QRY_TRANS_OFF_VALUE_LEN, value_length);
    put_word(r, QRY_TRANS_OFF_REGION3_LEN, 0);
    put_word(r, QRY_TRANS_OFF_REGION4_LEN, 0);
    put_word(r, QRY_TRANS_OFF_REGION5_LEN, 0);
    put_word(r, QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_HEADER_SIZE);
    put_word(r, QRY_TRANS_OFF_VALUE_OFF, QRY_TRANS_HEADER_SIZE + key.size());
    memcpy(r.data() + QRY_TRANS_HEADER_SIZE, key.data(), key.size());
    return r;
}

std::string bench_key(int k) {
    std::string key = "logs/bench" + std::to_string(k) + ".log";
    key += '\0';
    key += "4242";
    key += '\0';
    return key;
}

struct Node {
    pid_t pid = -1;
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Node() { Stop(); }
};

bool start_node(Node& node, const std::string& conf, const std::string& lock) {
    std::string corvex = self_dir() + "/corvex";
    node.pid = fork();
    if (node.pid == 0) {
        // Ends with this process even when it dies without cleaning up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execl(corvex.c_str(), corvex.c_str(), "-conf", conf.c_str(), "-d", "err", nullptr);
        _exit(127);
    }
    std::string error;
    for (int i = 0; i < 500; ++i) {
        if (cvx_probe_lock(lock, error) == CVX_LOCK_HELD) return true;
        usleep(10000);
    }
    fprintf(stderr, "node did not start: %s\n", error.c_str());
    return false;
}

struct Result {
    double records_per_second = 0;
    long server_hwm = -1;
    long slave_hwm = -1;
    bool ok = false;
};

using SendFn = int (*)(const void*, size_t);

enum class Path { kRelay, kStore };

// The CURVE keys of a run, made once: the server's and the slave's pair, the slave's public
// key in the server's clients/ directory. Returns the two sections' CURVE keys (JSON).
bool make_curve_keys(const std::string& dir, std::string& server_keys,
                     std::string& slave_keys) {
    std::string public_key;
    std::string error;
    mkdir((dir + "/clients").c_str(), 0700);
    if (!CvxWriteKeyPair(dir + "/server", public_key, error) ||
        !CvxWriteKeyPair(dir + "/slave", public_key, error) ||
        rename((dir + "/slave.pub").c_str(), (dir + "/clients/slave.pub").c_str()) != 0) {
        fprintf(stderr, "could not make CURVE keys: %s\n", error.c_str());
        return false;
    }
    server_keys = ", \"CURVE_SECRET\": \"" + dir + "/server.key\", \"CURVE_CLIENTS\": \"" +
                  dir + "/clients\"";
    slave_keys = ", \"CURVE_SECRET\": \"" + dir + "/slave.key\", \"CURVE_SERVER_KEY\": \"" +
                 dir + "/server.pub\"";
    return true;
}

// `server_keys`, `slave_keys`: extra keys of the two sections (CURVE), empty for plain TCP.
Result run_network(Path path, size_t size, uint64_t count, const std::string& dir,
                   const std::string& server_keys, const std::string& slave_keys) {
    Result result;
    int port = tfs_test::FreeLoopbackPort();
    std::string server_conf = "{\"CORVEX\": {\"MODE\": \"SERVER\", \"LOCAL\": \"" + dir +
                              "/server.sock\", \"LISTEN\": \"127.0.0.1:" + std::to_string(port) +
                              "\"" + server_keys + "}}";
    std::string slave_conf = "{\"CORVEX\": {\"MODE\": \"SLAVE\", \"LOCAL\": \"" + dir +
                             "/slave.sock\", \"SERVER\": [\"127.0.0.1:" + std::to_string(port) +
                             "\"]" + slave_keys + "}}";
    Node server;
    Node slave;
    if (!start_node(server, server_conf, dir + "/server.sock.lock") ||
        !start_node(slave, slave_conf, dir + "/slave.sock.lock")) {
        return result;
    }
    CvxCntrl cntrl;
    if (!cntrl.Initialize(server_conf.c_str(), CVX_NODE_SERVER, false, nullptr, nullptr, nullptr, -1,
                          nullptr)) {
        return result;
    }
    const int kKeys = 8;
    std::vector<std::vector<uint8_t>> records;
    for (int k = 0; k < kKeys; ++k) records.push_back(make_record(bench_key(k), size));

    std::atomic<uint64_t> received{0};
    std::atomic<bool> receive_failed{false};
    Clock::time_point last;
    std::thread receiver([&] {
        while (received.load() < count) {
            void* packet = nullptr;
            void* body = nullptr;
            size_t length = 0;
            if (!cntrl.Receive(&packet, &body, &length, 10000, true)) {
                receive_failed = true;
                return;
            }
            if (!packet) {
                receive_failed = true;   // ten seconds without a record
                return;
            }
            free(packet);
            free(body);
            received.fetch_add(1, std::memory_order_relaxed);
        }
        last = Clock::now();
    });

    Clock::time_point first = Clock::now();
    bool sent = true;
    if (path == Path::kRelay) {
        void* plugin = dlopen("libqryrelay.so.1", RTLD_NOW | RTLD_LOCAL);
        auto start = plugin ? reinterpret_cast<int (*)(const char*, size_t)>(dlsym(plugin, "qryrelay_start")) : nullptr;
        auto send = plugin ? reinterpret_cast<SendFn>(dlsym(plugin, "qryrelay_send")) : nullptr;
        auto stop = plugin ? reinterpret_cast<void (*)()>(dlsym(plugin, "qryrelay_stop")) : nullptr;
        if (!start || !send || !stop || start(slave_conf.c_str(), slave_conf.size() + 1) != 0) {
            sent = false;
        } else {
            first = Clock::now();
            for (uint64_t i = 0; i < count && sent; ++i) {
                const auto& r = records[i % kKeys];
                sent = send(r.data(), r.size()) == 0;
            }
            stop();
        }
        if (plugin) dlclose(plugin);
    } else {
        QRYShm store;
        QRYShm::SetTransThreadPool(2);
        if (!store.Attach(nullptr, false, true, false, false, 10, 0, 1024, 4096) ||
            !QRYTransDynLib::get()->Load(nullptr) ||
            !store.Transaction(true, nullptr, nullptr, 0,
                               reinterpret_cast<const unsigned char*>(slave_conf.c_str()),
                               slave_conf.size() + 1, nullptr)) {
            sent = false;
        } else {
            // The same key and value sizes as the plain records: the store builds the record.
            std::vector<std::string> keys;
            for (int k = 0; k < kKeys; ++k) keys.push_back(bench_key(k));
            std::vector<uint8_t> value(size - QRY_TRANS_HEADER_SIZE - keys[0].size(), 0x5a);
            first = Clock::now();
            for (uint64_t i = 0; i < count && sent; ++i) {
                const std::string& key = keys[i % kKeys];
                sent = store.Set(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                 value.data(), value.size());
            }
        }
        QRYTransDynLib::get()->Unload();
        store.Detach(0);
    }
    if (!sent) receive_failed = true;
    if (!sent) {
        // Let the receiver end: stop the server node, the receive then fails.
        server.Stop();
    }
    receiver.join();
    if (receive_failed) return result;
    double seconds = std::chrono::duration<double>(last - first).count();
    result.records_per_second = count / seconds;
    result.server_hwm = vm_hwm_kib(server.pid);
    result.slave_hwm = vm_hwm_kib(slave.pid);
    result.ok = true;
    return result;
}

// One ZeroMQ hop in this process with the same frames: what the network is measured against.
double run_baseline(size_t size, uint64_t count, const std::string& dir) {
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_ROUTER);
    void* push = zmq_socket(context, ZMQ_DEALER);
    std::string endpoint = "ipc://" + dir + "/baseline.sock";
    int hwm = 1000;
    zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof(hwm));
    zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof(hwm));
    zmq_bind(pull, endpoint.c_str());
    zmq_connect(push, endpoint.c_str());
    std::vector<uint8_t> record = make_record(bench_key(0), size + 24);
    Clock::time_point first = Clock::now();
    std::thread receiver([&] {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        for (uint64_t i = 0; i < count; ++i) {
            zmq_msg_recv(&msg, pull, 0);   // identity
            zmq_msg_recv(&msg, pull, 0);   // frame
            void* copy = malloc(zmq_msg_size(&msg));
            memcpy(copy, zmq_msg_data(&msg), zmq_msg_size(&msg));
            free(copy);
        }
        zmq_msg_close(&msg);
    });
    for (uint64_t i = 0; i < count; ++i) zmq_send(push, record.data(), record.size(), 0);
    receiver.join();
    double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    int linger = 0;
    zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
    return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count_small = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
    uint64_t count_large = argc > 2 ? strtoull(argv[2], nullptr, 10) : 100000;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (rounds < 1) rounds = 1;
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/cvxbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string server_keys;
    std::string slave_keys;
    if (!make_curve_keys(dir, server_keys, slave_keys)) return 1;

    printf("corvex: records/s from send to Receive through a SLAVE and a SERVER node on loopback\n");
    printf("%-8s %-21s %10s %14s %12s %10s %10s %16s %15s\n", "size", "path", "records",
           "records/s", "MiB/s", "vs 1 hop", "vs plain", "SERVER VmHWM KiB", "SLAVE VmHWM KiB");
    printf("(each row: the median of %d rounds, plain and CURVE in turn; the range at the end)\n",
           rounds);
    int status = 0;
    for (size_t size : {size_t{300}, size_t{8192}}) {
        uint64_t count = size <= 300 ? count_small : count_large;
        double baseline = run_baseline(size, count, dir);
        printf("%-8zu %-21s %10llu %14.0f %12.1f %10s %10s %16s %15s\n", size, "zmq 1 hop",
               static_cast<unsigned long long>(count), baseline, baseline * size / 1048576.0,
               "1.00", "-", "-", "-");
        for (Path path : {Path::kRelay, Path::kStore}) {
            // Rounds alternate plain and CURVE, so that a change in the machine's load falls
            // on both; each prints the median of its rounds and their range.
            std::vector<double> rates[2];
            Result last[2];
            for (int round = 0; round < rounds; ++round) {
                for (int curve = 0; curve < 2; ++curve) {
                    Result r = run_network(path, size, count, dir, curve ? server_keys : "",
                                           curve ? slave_keys : "");
                    if (!r.ok) continue;
                    rates[curve].push_back(r.records_per_second);
                    last[curve] = r;
                }
            }
            double plain = 0;
            for (int curve = 0; curve < 2; ++curve) {
                std::string name = path == Path::kRelay ? "qryrelay_send" : "QRYShm::Set";
                name += curve ? " CURVE" : " plain";
                std::vector<double>& v = rates[curve];
                if (v.size() != static_cast<size_t>(rounds)) {
                    printf("%-8zu %-21s failed\n", size, name.c_str());
                    status = 1;
                    continue;
                }
                std::sort(v.begin(), v.end());
                const double median = v[v.size() / 2];
                if (!curve) plain = median;
                char share[16] = "-";
                if (curve && plain > 0) snprintf(share, sizeof(share), "%.2f", median / plain);
                printf("%-8zu %-21s %10llu %14.0f %12.1f %10.2f %10s %16ld %15ld   %.0f-%.0f\n",
                       size, name.c_str(), static_cast<unsigned long long>(count), median,
                       median * size / 1048576.0, median / baseline, share,
                       last[curve].server_hwm, last[curve].slave_hwm, v.front(), v.back());
                fflush(stdout);
            }
        }
    }
    nftw(dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 8,
         FTW_DEPTH | FTW_PHYS);
    return status;
}
