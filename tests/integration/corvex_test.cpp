// corvex end to end: real node processes on loopback ports chosen at run time, records sent
// by another process through the qryrelay plug-in, received here through CvxCntrl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

#include "ext/corvex/cvx_cntrl.h"
#include "ext/corvex/cvx_local.h"
#include "ext/corvex/cvx_proto.h"
#include "tests/support/corvex_plugin_open.h"
#include "tests/support/corvex_test_records.h"
#include "tests/support/tfs_metrics_scrape.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tfs_text.h"

namespace {

const std::string kCorvex = std::string(TFS_PROGRAM_DIR) + "/corvex";
const std::string kSender = std::string(TFS_HELPER_DIR) + "/tfs_helper_corvex_send";
const std::string kStoreSender = std::string(TFS_HELPER_DIR) + "/tfs_helper_corvex_qryset";

using tfs_test::FreeLoopbackPort;
using tfs_test::Process;
using tfs_test::ReadFile;

// Nodes and log lines are polled every 20 ms, for up to 15 s unless the caller says otherwise.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 15000) {
    return tfs_test::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                             std::chrono::milliseconds(20));
}

using tfs_test::CountLinesWith;

// Starts a program with its standard output and error appended to `log`.
std::unique_ptr<Process> spawn(const std::vector<std::string>& args, const std::string& log) {
    return std::make_unique<Process>(tfs_test::StartLoggedProgram(args, log));
}

struct Received {
    std::vector<uint8_t> body;
    uint64_t sequence = 0;
    uint64_t origin = 0;
};

class CorvexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    void TearDown() override {
        processes_.clear();   // kills the nodes first
        // CVX_KEEP=1 keeps the node logs and configurations for a look after a failure.
        if (getenv("CVX_KEEP")) dir_.Keep();
    }

    std::string Path(const std::string& name) const { return dir_.File(name); }

    std::string WriteFile(const std::string& name, const std::string& text) {
        return dir_.Write(name, text);
    }

    // Writes the INI configuration of a SERVER node and starts it; returns the file.
    std::string StartServer(const std::string& name, int port, int hwm = 1000) {
        std::string conf = WriteFile(name + ".ini", "[CORVEX]\nMODE = SERVER\nNAME = " + name +
                                                        "\nLOCAL = " + Path(name + ".sock") +
                                                        "\nLISTEN = 127.0.0.1:" +
                                                        std::to_string(port) + "\nHWM = " +
                                                        std::to_string(hwm) + "\n");
        StartNode(name, conf);
        return conf;
    }

    // `spool_size`: the SPOOL_SIZE value, empty for the default; `extra`: further lines.
    std::string StartSlave(const std::vector<int>& ports, int replica = 0, int hwm = 1000,
                           const std::string& spool_size = "", const std::string& extra = "") {
        std::string text = "[CORVEX]\nMODE = SLAVE\nNAME = slave\nLOCAL = " + Path("slave.sock") +
                           "\nREPLICA = " + std::to_string(replica) + "\nHWM = " +
                           std::to_string(hwm) + "\n" + extra;
        if (!spool_size.empty()) text += "SPOOL_SIZE = " + spool_size + "\n";
        for (int port : ports) text += "SERVER = 127.0.0.1:" + std::to_string(port) + "\n";
        std::string conf = WriteFile("slave.ini", text);
        StartNode("slave", conf);
        return conf;
    }

    void StartNode(const std::string& name, const std::string& conf) {
        auto node = spawn({kCorvex, "-conf", conf, "-d", "msg"}, Path(name + ".log"));
        std::string lock = Path(name + ".sock.lock");
        std::string error;
        bool up = wait_for([&] { return cvx_probe_lock(lock, error) == CVX_LOCK_HELD; });
        nodes_[name] = node.get();
        processes_.push_back(std::move(node));
        ASSERT_TRUE(up) << "node " << name << " did not start: " << ReadFile(Path(name + ".log"));
    }

    // Runs the sending helper to its end; returns its exit status.
    int Send(const std::string& conf, uint64_t first, uint64_t count, size_t size,
             const std::vector<std::string>& keys) {
        std::vector<std::string> args = {kSender, conf, std::to_string(first),
                                         std::to_string(count), std::to_string(size)};
        for (const std::string& key : keys) args.push_back(cvx_test_key_argument(key));
        auto sender = spawn(args, Path("sender.log"));
        return sender->Wait();
    }

    // Runs the store helper: sets into a transaction-enabled store, then unloads the plug-in.
    int SetIntoStore(const std::string& conf, uint64_t first, uint64_t count, size_t size,
                     int threads, const std::vector<std::string>& keys) {
        std::vector<std::string> args = {kStoreSender, conf, std::to_string(first),
                                         std::to_string(count), std::to_string(size),
                                         std::to_string(threads)};
        for (const std::string& key : keys) args.push_back(cvx_test_key_argument(key));
        auto sender = spawn(args, Path("store.log"));
        return sender->Wait();
    }

    // Takes up to `count` records, giving up after `timeout_ms` without one.
    static std::vector<Received> ReceiveRecords(CvxCntrl& cntrl, size_t count,
                                                int timeout_ms = 10000) {
        std::vector<Received> out;
        auto last = std::chrono::steady_clock::now();
        while (out.size() < count) {
            void* packet = nullptr;
            void* body = nullptr;
            size_t length = 0;
            if (!cntrl.Receive(&packet, &body, &length, 200, true)) break;
            if (!packet) {
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(timeout_ms)) break;
                continue;
            }
            last = std::chrono::steady_clock::now();
            Received r;
            r.sequence = static_cast<cvx_packet*>(packet)->sequence;
            r.origin = static_cast<cvx_packet*>(packet)->origin;
            if (body) r.body.assign(static_cast<uint8_t*>(body), static_cast<uint8_t*>(body) + length);
            free(packet);
            free(body);
            out.push_back(std::move(r));
        }
        return out;
    }

    static void ExpectRecord(const Received& got, const std::string& key, uint64_t index,
                             size_t size) {
        std::vector<uint8_t> want = cvx_test_record(key, index, size);
        ASSERT_EQ(got.body.size(), want.size()) << "record " << index;
        EXPECT_TRUE(got.body == want) << "record " << index << " differs";
    }

    tfs_test::TempDir dir_;
    std::vector<std::unique_ptr<Process>> processes_;
    std::map<std::string, Process*> nodes_;
};

TEST_F(CorvexTest, RecordsArriveByteForByteAndInOrderThroughSlaveAndServer) {
    struct Case {
        uint64_t count;
        size_t size;
    };
    const Case cases[] = {{3000, 300}, {300, 8192}, {4, 3u << 20}};
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), CVX_NODE_SERVER, false, nullptr, nullptr,
                                 nullptr, -1, nullptr));
    const std::vector<std::string> keys = {std::string("logs/a.log\0" "100\0", 15), "b", "c"};
    uint64_t first = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        // The sender stops (flushes) and exits before anything is read here: every record it
        // set must already be on its way.
        ASSERT_EQ(Send(slave_conf, first, c.count, c.size, keys), 0) << ReadFile(Path("sender.log"));
        std::vector<Received> got = ReceiveRecords(cntrl, c.count);
        ASSERT_EQ(got.size(), c.count);
        for (uint64_t i = 0; i < c.count; ++i) {
            ExpectRecord(got[i], keys[(first + i) % keys.size()], first + i, c.size);
            if (i > 0) {
                EXPECT_LT(got[i - 1].sequence, got[i].sequence);
            }
        }
        first += c.count;
    }
}

// With COMPRESS = ZSTD the records travel in compressed batches and arrive as they would
// alone: every byte, in order, small ones many to a batch, a 3 MiB one alone; the SERVER
// node counts each record, not each batch.
TEST_F(CorvexTest, CompressedBatchesDeliverEveryRecordAsItWasInOrder) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    const int metrics_port = FreeLoopbackPort();
    std::string slave_conf = StartSlave({port}, 0, 1000, "",
                                        "COMPRESS = ZSTD\nMETRICS = 127.0.0.1:" +
                                            std::to_string(metrics_port) + "\n");
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), CVX_NODE_SERVER, false, nullptr, nullptr,
                                 nullptr, -1, nullptr));
    struct Case {
        uint64_t count;
        size_t size;
    };
    const std::vector<std::string> keys = {"a", "b"};
    uint64_t first = 0;
    for (const Case& c : {Case{5000, 300}, Case{300, 8192}, Case{3, 3u << 20}}) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        ASSERT_EQ(Send(slave_conf, first, c.count, c.size, keys), 0) << ReadFile(Path("sender.log"));
        std::vector<Received> got = ReceiveRecords(cntrl, c.count);
        ASSERT_EQ(got.size(), c.count) << ReadFile(Path("server.log"));
        for (uint64_t i = 0; i < c.count; ++i) {
            ExpectRecord(got[i], keys[(first + i) % keys.size()], first + i, c.size);
        }
        first += c.count;
    }
    EXPECT_EQ(CountLinesWith(ReadFile(Path("server.log")), "Dropped"), 0u)
        << ReadFile(Path("server.log"));
    // They went in batches, far fewer than the records, and smaller than they were.
    tfs_test::MetricSamples samples = tfs_test::ScrapeMetrics(metrics_port);
    const double batches = tfs_test::SampleValue(samples, "corvex_batches_sent_total");
    const double raw = tfs_test::SampleValue(samples, "corvex_batch_bytes_total{form=\"raw\"}");
    const double sent =
        tfs_test::SampleValue(samples, "corvex_batch_bytes_total{form=\"compressed\"}");
    EXPECT_GT(batches, 0);
    EXPECT_LT(batches, 5000 + 300);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, raw);
}

TEST_F(CorvexTest, StoreSetsArriveAsRecordsWithTheirKeyAndValue) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    const std::vector<std::string> keys = {std::string("logs/a.log\0" "42\0", 14),
                                           std::string("logs/b.log\0" "42\0", 14),
                                           std::string("c\0" "7\0", 4)};
    const uint64_t count = 2000;
    // Four transaction threads: records of one key must still keep their order.
    ASSERT_EQ(SetIntoStore(slave_conf, 0, count, 300, 4, keys), 0) << ReadFile(Path("store.log"));
    std::vector<Received> got = ReceiveRecords(cntrl, count);
    ASSERT_EQ(got.size(), count);
    std::map<std::string, uint64_t> next_index;
    for (size_t k = 0; k < keys.size(); ++k) next_index[keys[k]] = k;
    for (const Received& r : got) {
        const uint8_t* body = r.body.data();
        ASSERT_GE(r.body.size(), QRY_TRANS_HEADER_SIZE);
        EXPECT_EQ(cvx_test_get_word(body, QRY_TRANS_OFF_COMMAND), QRY_TRANS_CMD_SET);
        std::string key = cvx_test_record_key(body);
        ASSERT_EQ(next_index.count(key), 1u) << "unknown key";
        uint64_t index = next_index[key];
        next_index[key] += keys.size();
        // The header words the receiving server reads, as the store laid them out.
        const std::pair<size_t, uint64_t> words[] = {
            {QRY_TRANS_OFF_KEY_LEN, key.size()},
            {QRY_TRANS_OFF_VALUE_LEN, 300},
            {QRY_TRANS_OFF_REGION3_LEN, 0},
            {QRY_TRANS_OFF_REGION4_LEN, 0},
            {QRY_TRANS_OFF_REGION5_LEN, 0},
            {QRY_TRANS_OFF_KEY_OFF, QRY_TRANS_HEADER_SIZE},
            {QRY_TRANS_OFF_VALUE_OFF, QRY_TRANS_HEADER_SIZE + key.size()},
        };
        for (const auto& [offset, expected] : words) {
            EXPECT_EQ(cvx_test_get_word(body, offset), expected) << "word at " << offset;
        }
        ASSERT_EQ(r.body.size(), QRY_TRANS_HEADER_SIZE + key.size() + 300);
        std::vector<uint8_t> value(body + cvx_test_get_word(body, QRY_TRANS_OFF_VALUE_OFF),
                                   body + cvx_test_get_word(body, QRY_TRANS_OFF_VALUE_OFF) +
                                       cvx_test_get_word(body, QRY_TRANS_OFF_VALUE_LEN));
        ASSERT_TRUE(value == cvx_test_value(index, 300)) << "value of set " << index;
    }
}

TEST_F(CorvexTest, FullQueuesMakeTheSenderWaitAndLoseNothing) {
    // Small queues, the smallest spool and no receiver yet: the records cannot all fit
    // anywhere on the way, so the sender must be held back until a receiver joins, and then
    // every record arrives.
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port, 20);
    std::string slave_conf = StartSlave({port}, 0, 20, "1M");
    const uint64_t count = 4000;
    const size_t size = 8192;   // 32 MiB in all: more than every queue and socket buffer
    const std::vector<std::string> keys = {"k1", "k2"};
    std::vector<std::string> args = {kSender, slave_conf, "0", std::to_string(count),
                                     std::to_string(size), "k1", "k2"};
    auto sender = spawn(args, Path("sender.log"));
    ASSERT_TRUE(wait_for([&] {
        return CountLinesWith(ReadFile(Path("server.log")), "No receiving program has joined") == 1;
    }));
    int status = 0;
    bool ended = wait_for([&] { return waitpid(sender->pid, &status, WNOHANG) == sender->pid; }, 3000);
    if (ended) sender->pid = -1;
    ASSERT_FALSE(ended) << "the sender finished although nobody took its records";

    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    std::vector<Received> got = ReceiveRecords(cntrl, count);
    ASSERT_EQ(got.size(), count);
    for (uint64_t i = 0; i < count; ++i) ExpectRecord(got[i], keys[i % 2], i, size);
    EXPECT_EQ(sender->Wait(), 0);
}

TEST_F(CorvexTest, AReceiverThatPausesWithFullQueuesLosesNothing) {
    // The receiver has joined but reads nothing for longer than a heartbeat time-out while
    // every queue towards it is full: the nodes must wait for it and keep their links, not
    // take the held-back server for gone and lose what was queued to it.
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port, 20);
    std::string slave_conf = StartSlave({port}, 0, 20);
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    const uint64_t count = 2000;
    const size_t size = 8192;
    auto sender = spawn({kSender, slave_conf, "0", std::to_string(count), std::to_string(size), "k"},
                        Path("sender.log"));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::vector<Received> got = ReceiveRecords(cntrl, count);
    ASSERT_EQ(got.size(), count) << ReadFile(Path("slave.log"));
    for (uint64_t i = 0; i < count; ++i) ExpectRecord(got[i], "k", i, size);
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(CountLinesWith(ReadFile(Path("slave.log")), "is down"), 0u) << ReadFile(Path("slave.log"));
}

TEST_F(CorvexTest, ConcurrentSendersKeepEachKeysOrder) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    void* plugin = cvx_test_open_plugin("libqryrelay.so.1");
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto start = reinterpret_cast<int (*)(const char*, size_t)>(dlsym(plugin, "qryrelay_start"));
    auto send = reinterpret_cast<int (*)(const void*, size_t)>(dlsym(plugin, "qryrelay_send"));
    auto stop = reinterpret_cast<void (*)()>(dlsym(plugin, "qryrelay_stop"));
    ASSERT_EQ(start(slave_conf.c_str(), slave_conf.size() + 1), 0);
    EXPECT_EQ(start(slave_conf.c_str(), slave_conf.size() + 1), -1);   // already started
    const int kThreads = 6;
    const uint64_t kEach = 1500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t sends the records t, t + kThreads, ... all of key "thread<t>".
            for (uint64_t i = 0; i < kEach; ++i) {
                uint64_t index = t + i * kThreads;
                std::vector<uint8_t> r = cvx_test_record("thread" + std::to_string(t), index, 200 + t * 50);
                if (send(r.data(), r.size()) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    stop();
    EXPECT_EQ(send(cvx_test_record("late", 0, 300).data(), 300), -1);   // after stop
    dlclose(plugin);
    EXPECT_EQ(failures.load(), 0);
    std::vector<Received> got = ReceiveRecords(cntrl, kThreads * kEach);
    ASSERT_EQ(got.size(), kThreads * kEach);
    std::map<std::string, uint64_t> next;
    for (int t = 0; t < kThreads; ++t) next["thread" + std::to_string(t)] = t;
    for (const Received& r : got) {
        std::string key = cvx_test_record_key(r.body.data());
        ASSERT_EQ(next.count(key), 1u);
        int t = std::stoi(key.substr(6));
        ExpectRecord(r, key, next[key], 200 + t * 50);
        next[key] += kThreads;
    }
}

// How a server node goes away: killed (its connections close at once) or stopped (its
// connections stay open and only the missing heartbeats tell).
class CorvexFailoverTest : public CorvexTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(KilledOrHung, CorvexFailoverTest, ::testing::Values(SIGKILL, SIGSTOP),
                         [](const auto& info) { return std::string(info.param == SIGKILL ? "Killed" : "Hung"); });

TEST_P(CorvexFailoverTest, KeysStayOnOneServerMoveWhenItGoesAndReturn) {
    int port_a = FreeLoopbackPort();
    int port_b = FreeLoopbackPort();
    std::string conf_a = StartServer("server-a", port_a);
    std::string conf_b = StartServer("server-b", port_b);
    std::string slave_conf = StartSlave({port_a, port_b});
    CvxCntrl receiver_a;
    CvxCntrl receiver_b;
    ASSERT_TRUE(receiver_a.Initialize(conf_a.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    ASSERT_TRUE(receiver_b.Initialize(conf_b.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));

    std::vector<std::string> keys;
    for (int k = 0; k < 16; ++k) keys.push_back("logs/file" + std::to_string(k) + ".log");
    const uint64_t total = 16 * 20;
    // Both nodes must be up at the slave before the split means anything.
    ASSERT_TRUE(wait_for([&] {
        std::string log = ReadFile(Path("slave.log"));
        return CountLinesWith(log, "is up") >= 2;
    }));
    ASSERT_EQ(Send(slave_conf, 0, total, 300, keys), 0);

    std::map<std::string, std::vector<uint64_t>> at_a;
    std::map<std::string, std::vector<uint64_t>> at_b;
    size_t taken = 0;
    ASSERT_TRUE(wait_for([&] {
        for (auto [cntrl, seen] : {std::pair{&receiver_a, &at_a}, std::pair{&receiver_b, &at_b}}) {
            for (const Received& r : ReceiveRecords(*cntrl, total, 0)) {
                (*seen)[cvx_test_record_key(r.body.data())].push_back(
                    cvx_test_record_index(r.body.data()));
                ++taken;
            }
        }
        return taken >= total;
    }));
    EXPECT_EQ(taken, total);
    EXPECT_FALSE(at_a.empty());
    EXPECT_FALSE(at_b.empty());
    for (const std::string& key : keys) {
        EXPECT_NE(at_a.count(key) > 0, at_b.count(key) > 0) << key << " reached both nodes";
        const auto& indices = at_a.count(key) ? at_a[key] : at_b[key];
        EXPECT_EQ(indices.size(), 20u) << key;
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end())) << key << " out of order";
    }
    ASSERT_FALSE(at_a.empty());
    // A key of node A: once the slave has seen A go, that key's records go to B.
    std::string moved = at_a.begin()->first;
    nodes_["server-a"]->Signal(GetParam());
    std::string down = "Link to SERVER 127.0.0.1:" + std::to_string(port_a) + " is down";
    ASSERT_TRUE(wait_for([&] { return CountLinesWith(ReadFile(Path("slave.log")), down) == 1; }));
    const uint64_t next = total;
    const uint64_t later = 30;
    std::vector<std::string> only = {moved};
    ASSERT_EQ(Send(slave_conf, next, later, 300, only), 0);
    std::vector<Received> got = ReceiveRecords(receiver_b, later);
    ASSERT_EQ(got.size(), later);
    for (uint64_t i = 0; i < later; ++i) ExpectRecord(got[i], moved, next + i, 300);

    // When A is back, the key returns to it.
    std::unique_ptr<CvxCntrl> restarted;
    CvxCntrl* back_at_a = &receiver_a;
    if (GetParam() == SIGSTOP) {
        nodes_["server-a"]->Signal(SIGCONT);
    } else {
        StartNode("server-a", conf_a);
        restarted = std::make_unique<CvxCntrl>();
        ASSERT_TRUE(restarted->Initialize(conf_a.c_str(), 1, true, nullptr, nullptr, nullptr, -1, nullptr));
        back_at_a = restarted.get();
    }
    std::string up = "Link to SERVER 127.0.0.1:" + std::to_string(port_a) + " is up";
    ASSERT_TRUE(wait_for([&] { return CountLinesWith(ReadFile(Path("slave.log")), up) == 2; }));
    ASSERT_EQ(Send(slave_conf, next + later, later, 300, only), 0);
    got = ReceiveRecords(*back_at_a, later);
    ASSERT_EQ(got.size(), later);
    for (uint64_t i = 0; i < later; ++i) ExpectRecord(got[i], moved, next + later + i, 300);
}

// Records wait in the store's queue behind a SLAVE node that cannot pass them on, because its
// only SERVER node is not there and its spool is full; then the store is unloaded. Whether the
// slave stays (and takes nothing) or dies, Unload must come back, saying why records were lost.
struct StuckCase {
    const char* name;
    bool kill_slave;
    // A line of the store's log. A killed slave's plug-in refuses the waiting record once it
    // sees the node gone; on a slow machine the unload's deadline can come first and drop the
    // queue instead, which the log names as for a slave that stays.
    std::vector<const char*> store_lines;
    const char* relay_line;   // a line of the plug-in's log
};

class CorvexStuckTest : public CorvexTest, public ::testing::WithParamInterface<StuckCase> {};

INSTANTIATE_TEST_SUITE_P(
    SlaveStaysOrDies, CorvexStuckTest,
    ::testing::Values(StuckCase{"SlaveStays", false, {"queued record(s) are dropped"},
                                "takes no records"},
                      StuckCase{"SlaveDies", true,
                                {"The transaction plugin refused the record",
                                 "queued record(s) are dropped"},
                                "is gone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(CorvexStuckTest, UnloadReturnsWhenNoServerTakesTheRecords) {
    const StuckCase& c = GetParam();
    std::string slave_conf = StartSlave({FreeLoopbackPort()}, 0, 5, "1M");
    tfs_test::ScopedEnv env;
    env.Set("TFSDBGFILE", Path("relay.log").c_str());
    // 200 records of 64 KiB: far more than the slave and the links before it can hold, far
    // less than the store's queue, so every Set returns and the rest waits for Unload.
    std::vector<std::string> args = {kStoreSender, slave_conf, "0", "200", "65536", "1", "k"};
    auto store = spawn(args, Path("store.log"));
    ASSERT_TRUE(wait_for([&] {
        return CountLinesWith(ReadFile(Path("slave.log")), "No SERVER node is up") == 1;
    }));
    if (c.kill_slave) nodes_["slave"]->Kill();
    // Status 3: some sets were not forwarded. The limit only keeps a hang from lasting.
    EXPECT_EQ(store->Wait(120000), 3) << ReadFile(Path("store.log"));
    const std::string store_log = ReadFile(Path("store.log"));
    EXPECT_TRUE(std::any_of(c.store_lines.begin(), c.store_lines.end(), [&](const char* line) {
        return store_log.find(line) != std::string::npos;
    })) << store_log;
    EXPECT_NE(ReadFile(Path("relay.log")).find(c.relay_line), std::string::npos)
        << ReadFile(Path("relay.log"));
}

TEST_F(CorvexTest, ReplicaCopiesReachBothServers) {
    int port_a = FreeLoopbackPort();
    int port_b = FreeLoopbackPort();
    std::string conf_a = StartServer("server-a", port_a);
    std::string conf_b = StartServer("server-b", port_b);
    std::string slave_conf = StartSlave({port_a, port_b}, 1);
    CvxCntrl receiver_a;
    CvxCntrl receiver_b;
    ASSERT_TRUE(receiver_a.Initialize(conf_a.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    ASSERT_TRUE(receiver_b.Initialize(conf_b.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    ASSERT_TRUE(wait_for([&] { return CountLinesWith(ReadFile(Path("slave.log")), "is up") >= 2; }));
    const std::vector<std::string> keys = {"k1", "k2", "k3", "k4", "k5"};
    const uint64_t count = 500;
    ASSERT_EQ(Send(slave_conf, 0, count, 300, keys), 0);
    for (CvxCntrl* cntrl : {&receiver_a, &receiver_b}) {
        std::vector<Received> got = ReceiveRecords(*cntrl, count);
        ASSERT_EQ(got.size(), count);
        for (uint64_t i = 0; i < count; ++i) ExpectRecord(got[i], keys[i % keys.size()], i, 300);
    }
}

TEST_F(CorvexTest, StartAndJoinFailWithoutRunningNode) {
    void* plugin = cvx_test_open_plugin("libqryrelay.so.1");
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto start = reinterpret_cast<int (*)(const char*, size_t)>(dlsym(plugin, "qryrelay_start"));
    ASSERT_NE(start, nullptr);
    struct Case {
        const char* what;
        bool stale_lock;   // a lock file that nobody holds (a node that died)
    };
    for (const Case& c : {Case{"no lock file", false}, Case{"stale lock file", true}}) {
        SCOPED_TRACE(c.what);
        std::string tag = c.stale_lock ? "stale" : "none";
        if (c.stale_lock) {
            WriteFile("slave-" + tag + ".sock.lock", "12345\n");
            WriteFile("server-" + tag + ".sock.lock", "12345\n");
        }
        std::string slave = "{\"CORVEX\": {\"MODE\": \"SLAVE\", \"LOCAL\": \"" +
                            Path("slave-" + tag + ".sock") + "\", \"SERVER\": [\"127.0.0.1:9\"]}}";
        EXPECT_EQ(start(slave.c_str(), slave.size() + 1), -1);
        std::string server = "{\"CORVEX\": {\"MODE\": \"SERVER\", \"LOCAL\": \"" +
                             Path("server-" + tag + ".sock") + "\", \"LISTEN\": \"127.0.0.1:9\"}}";
        CvxCntrl cntrl;
        EXPECT_FALSE(cntrl.Initialize(server.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
        EXPECT_TRUE(cntrl.IsCorvexExit());
        // The store refuses to enable its transaction the same way.
        std::vector<std::string> keys = {"k"};
        EXPECT_EQ(SetIntoStore(WriteFile("slave-" + tag + ".json", slave), 0, 1, 300, 1, keys), 2);
    }
    dlclose(plugin);
}

TEST_F(CorvexTest, JoinIsRefusedByANodeOfTheOtherMode) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    // A receiver pointed at the slave's socket, a sender pointed at the server's.
    std::string wrong_receiver = "{\"CORVEX\": {\"MODE\": \"SERVER\", \"LOCAL\": \"" +
                                 Path("slave.sock") + "\", \"LISTEN\": \"127.0.0.1:9\"}}";
    CvxCntrl cntrl;
    EXPECT_FALSE(cntrl.Initialize(wrong_receiver.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    EXPECT_TRUE(cntrl.IsCorvexExit());
    // The same object joins the right node afterwards, once.
    EXPECT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    EXPECT_FALSE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    std::string wrong_sender = "{\"CORVEX\": {\"MODE\": \"SLAVE\", \"LOCAL\": \"" +
                               Path("server.sock") + "\", \"SERVER\": \"127.0.0.1:9\"}}";
    std::vector<std::string> keys = {"k"};
    EXPECT_EQ(Send(WriteFile("wrong.json", wrong_sender), 0, 1, 300, keys), 2);
}

TEST_F(CorvexTest, ReceiveTimesOutAndSeesTheNodeGo) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    CvxCntrl cntrl;
    EXPECT_TRUE(cntrl.IsCorvexExit());   // not joined yet
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    EXPECT_FALSE(cntrl.IsCorvexExit());
    void* packet = nullptr;
    void* body = nullptr;
    size_t length = 0;
    ASSERT_TRUE(cntrl.Receive(&packet, &body, &length, 200, true));
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(body, nullptr);
    ASSERT_TRUE(cntrl.Receive(&packet, &body, &length, 1000, false));
    EXPECT_EQ(packet, nullptr);

    nodes_["server"]->Kill();
    ASSERT_TRUE(wait_for([&] { return cntrl.IsCorvexExit(); }));
    EXPECT_FALSE(cntrl.Receive(&packet, &body, &length, 200, true));
    EXPECT_EQ(packet, nullptr);
}

// Raw frames written straight at a node's sockets, as a broken or hostile peer would.
std::vector<uint8_t> data_frame(const std::vector<uint8_t>& record) {
    return cvx_test_data_frame(record);
}

std::vector<std::vector<uint8_t>> malformed_frames() {
    std::vector<std::vector<uint8_t>> frames;
    frames.push_back({1, 2, 3});                                   // no header at all
    std::vector<uint8_t> good = cvx_test_record("key", 7, 300);
    frames.push_back(data_frame(std::vector<uint8_t>(good.begin(), good.begin() + 60)));  // short
    auto with_word = [&](size_t offset, uint64_t value) {
        std::vector<uint8_t> bad = good;
        cvx_test_put_word(bad, offset, value);
        return data_frame(bad);
    };
    frames.push_back(with_word(QRY_TRANS_OFF_KEY_OFF, good.size() + 10));      // key outside
    frames.push_back(with_word(QRY_TRANS_OFF_VALUE_LEN, 1ULL << 40));          // too long
    frames.push_back(with_word(QRY_TRANS_OFF_KEY_OFF, ~0ULL - 1));             // wraps
    frames.push_back(with_word(QRY_TRANS_OFF_REGION3_LEN, 5));                 // sum != size
    frames.push_back(with_word(QRY_TRANS_OFF_MAGIC, 0x1234));                  // not a record
    return frames;
}

TEST_F(CorvexTest, MalformedFramesAreDroppedAndNodesKeepServing) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    StartSlave({port});
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    const auto frames = malformed_frames();
    struct Target {
        std::string node;
        std::string endpoint;
    };
    const Target targets[] = {{"slave", "ipc://" + Path("slave.sock")},
                              {"server", "tcp://127.0.0.1:" + std::to_string(port)}};
    void* context = zmq_ctx_new();
    uint64_t index = 100;
    for (const Target& t : targets) {
        SCOPED_TRACE(t.node);
        void* peer = zmq_socket(context, ZMQ_DEALER);
        ASSERT_EQ(zmq_connect(peer, t.endpoint.c_str()), 0);
        for (const auto& frame : frames) {
            ASSERT_EQ(zmq_send(peer, frame.data(), frame.size(), 0), static_cast<int>(frame.size()));
        }
        // Two parts where one is expected.
        zmq_send(peer, "x", 1, ZMQ_SNDMORE);
        zmq_send(peer, "y", 1, 0);
        std::vector<uint8_t> good = data_frame(cvx_test_record("key", index, 300));
        ASSERT_EQ(zmq_send(peer, good.data(), good.size(), 0), static_cast<int>(good.size()));
        std::vector<Received> got = ReceiveRecords(cntrl, 1);
        ASSERT_EQ(got.size(), 1u);
        ExpectRecord(got[0], "key", index, 300);
        EXPECT_EQ(CountLinesWith(ReadFile(Path(t.node + ".log")), "Dropped"), frames.size() + 1);
        std::string error;
        EXPECT_EQ(cvx_probe_lock(Path(t.node + ".sock.lock"), error), CVX_LOCK_HELD);
        int linger = 0;
        zmq_setsockopt(peer, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(peer);
        ++index;
    }
    zmq_ctx_term(context);
}

// A record over the SLAVE node's MAX_RECORD is dropped there with a line naming its size, and
// counts as taken for its sender, which lets it go instead of sending it again for ever: the
// sender's stop finds nothing unacknowledged, and the records after it arrive.
TEST_F(CorvexTest, ARecordOverMaxRecordIsDroppedAtTheSlaveAndTheSenderGoesOn) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port}, 0, 1000, "", "MAX_RECORD = 64K\n");
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), CVX_NODE_SERVER, false, nullptr, nullptr,
                                 nullptr, -1, nullptr));
    // The plug-in logs into the file its variable names (inherited by the sender).
    setenv("TFSDBGFILE", Path("relay.log").c_str(), 1);
    setenv("TFSDBGMODE", "msg", 1);
    const int sent = Send(slave_conf, 0, 3, 100 << 10, {"big"});
    unsetenv("TFSDBGFILE");
    unsetenv("TFSDBGMODE");
    ASSERT_EQ(sent, 0) << ReadFile(Path("relay.log"));
    const std::string relay = ReadFile(Path("relay.log"));
    EXPECT_EQ(CountLinesWith(relay, "qryrelay stopped after 3 records"), 1u) << relay;
    EXPECT_EQ(CountLinesWith(relay, "has not acknowledged"), 0u) << relay;
    ASSERT_EQ(Send(slave_conf, 3, 10, 300, {"small"}), 0) << ReadFile(Path("sender.log"));
    std::vector<Received> got = ReceiveRecords(cntrl, 11, 1500);
    ASSERT_EQ(got.size(), 10u);
    for (uint64_t i = 0; i < got.size(); ++i) ExpectRecord(got[i], "small", 3 + i, 300);
    EXPECT_EQ(CountLinesWith(ReadFile(Path("slave.log")), "larger than MAX_RECORD"), 3u)
        << ReadFile(Path("slave.log"));
}

TEST_F(CorvexTest, SecondReceiverStandsByUntilTheFirstLeaves) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    auto first = std::make_unique<CvxCntrl>();
    CvxCntrl second;
    ASSERT_TRUE(first->Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    ASSERT_TRUE(second.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    const std::vector<std::string> keys = {"k"};
    ASSERT_EQ(Send(slave_conf, 0, 50, 300, keys), 0);
    std::vector<Received> got = ReceiveRecords(*first, 50);
    ASSERT_EQ(got.size(), 50u);
    void* packet = nullptr;
    void* body = nullptr;
    size_t length = 0;
    ASSERT_TRUE(second.Receive(&packet, &body, &length, 300, true));
    EXPECT_EQ(packet, nullptr) << "the standby receiver got a record";
    free(packet);
    free(body);
    first->Acknowledge();   // the last record it took is handled: it does not go again
    first.reset();          // leaves the node
    ASSERT_EQ(Send(slave_conf, 50, 50, 300, keys), 0);
    got = ReceiveRecords(second, 50);
    ASSERT_EQ(got.size(), 50u);
    for (uint64_t i = 0; i < 50; ++i) ExpectRecord(got[i], "k", 50 + i, 300);
}

TEST_F(CorvexTest, NodesStopInOrderOnSignals) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    const std::vector<std::string> keys = {"k"};
    ASSERT_EQ(Send(slave_conf, 0, 100, 300, keys), 0);
    struct Case {
        const char* node;
        int signal;
    };
    for (const Case& c : {Case{"slave", SIGTERM}, Case{"server", SIGHUP}}) {
        SCOPED_TRACE(c.node);
        Process* node = nodes_[c.node];
        node->Signal(c.signal);
        EXPECT_EQ(node->Wait(), 0) << ReadFile(Path(std::string(c.node) + ".log"));
        struct stat st;
        EXPECT_NE(lstat(Path(std::string(c.node) + ".sock").c_str(), &st), 0) << "socket left behind";
        std::string error;
        // The lock file stays, so that the next node and every program meet on one file.
        EXPECT_EQ(cvx_probe_lock(Path(std::string(c.node) + ".sock.lock"), error), CVX_LOCK_FREE);
    }
    // Everything the slave had taken reached the receiver before the server stopped.
    std::vector<Received> got = ReceiveRecords(cntrl, 100, 2000);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_TRUE(cntrl.IsCorvexExit());
}

// A stopping node waits up to 3 seconds for the acknowledgements of what it holds, and that is
// all its stop takes, also when a peer reads nothing: here a SERVER node whose receiver has
// joined but takes nothing, with every queue towards it full, and the SLAVE node that filled
// them still there or gone. The node must not wait, after those 3 seconds, for its full pipes
// to drain as well.
struct ServerStopCase {
    const char* name;
    bool kill_slave;
};

class CorvexServerStopTest : public CorvexTest, public ::testing::WithParamInterface<ServerStopCase> {};

INSTANTIATE_TEST_SUITE_P(SlaveStaysOrVanishes, CorvexServerStopTest,
                         ::testing::Values(ServerStopCase{"SlaveStays", false},
                                           ServerStopCase{"SlaveVanished", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CorvexServerStopTest, StopEndsWithinItsLingerWhenTheReceiverTakesNothing) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port, 20);
    std::string slave_conf = StartSlave({port}, 0, 20, "1M");
    CvxCntrl idle_receiver;   // joins, then never receives
    ASSERT_TRUE(idle_receiver.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr,
                                         -1, nullptr));
    // Far more than every queue and socket buffer on the way holds: the sender stays held.
    auto sender = spawn({kSender, slave_conf, "0", "4000", "65536", "k"}, Path("sender.log"));
    int status = 0;
    bool ended = wait_for([&] { return waitpid(sender->pid, &status, WNOHANG) == sender->pid; }, 3000);
    if (ended) sender->pid = -1;
    ASSERT_FALSE(ended) << "the sender finished although the receiver took nothing";
    if (GetParam().kill_slave) {
        sender->Kill();
        nodes_["slave"]->Kill();
    }

    Process* server = nodes_["server"];
    server->Signal(SIGTERM);
    // 3 seconds of sending on, and a margin for a busy machine; a node that also waits for
    // its pipes ends about 3 seconds later.
    EXPECT_EQ(server->Wait(5000), 0) << "the SERVER node did not end within 5 s of SIGTERM\n"
                                     << ReadFile(Path("server.log"));
    EXPECT_NE(ReadFile(Path("server.log")).find("records the receiver has not acknowledged"),
              std::string::npos)
        << "the node was not held back by its receiver\n" << ReadFile(Path("server.log"));
}

TEST_F(CorvexTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;   // a text the output holds
    };
    const Case cases[] = {
        {{"-h"}, 0, "[Usage] corvex"},
        {{"--help"}, 0, "[Usage] corvex"},
        {{"-v"}, 0, "corvex Version"},
        {{"--version"}, 0, "corvex Version"},
        {{"-d", "msg", "--version"}, 0, "corvex Version"},
        {{}, 1, "There is no parameter"},
        {{"-x"}, 1, "Unknown option(-x)"},
        {{"-conf"}, 1, "needs a parameter"},
        {{"-d", "loud", "-conf", "x.ini"}, 1, "wrong parameter(loud)"},
        {{"-d", "msg"}, 1, "must give the configuration"},
        {{"-json", "{\"CORVEX\": {\"MODE\": \"SLAVE\"}}"}, 1, "SERVER is not set"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {kCorvex};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string log = Path("cli" + std::to_string(n++) + ".log");
        auto run = spawn(args, log);
        EXPECT_EQ(run->Wait(), c.status) << args.back();
        EXPECT_NE(ReadFile(log).find(c.output), std::string::npos) << ReadFile(log);
    }
}

TEST_F(CorvexTest, BadConfigurationsAreRefusedNamingSectionAndKey) {
    struct Case {
        const char* file;
        const char* text;
        const char* key;   // the message names it
    };
    const Case cases[] = {
        {"nosection.ini", "[TIDEFS]\nMODE = SLAVE\n", "CORVEX section"},
        {"mode.ini", "[CORVEX]\nMODE = RELAY\nLISTEN = 127.0.0.1:1\n", "MODE"},
        {"nomode.ini", "[CORVEX]\nLISTEN = 127.0.0.1:1\n", "MODE"},
        {"noserver.ini", "[CORVEX]\nMODE = SLAVE\n", "SERVER"},
        {"nolisten.yaml", "CORVEX:\n  MODE: SERVER\n", "LISTEN"},
        {"replica.json", "{\"CORVEX\": {\"MODE\": \"SLAVE\", \"SERVER\": [\"h:1\"], \"REPLICA\": \"two\"}}",
         "REPLICA"},
        {"unknown.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nSERVERS = h:2\n", "SERVERS"},
        {"port.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:99999\n", "SERVER"},
        {"maxrecord.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nMAX_RECORD = 2G\n",
         "MAX_RECORD"},
        {"compress.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nCOMPRESS = gzip\n", "COMPRESS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string conf = WriteFile(c.file, c.text);
        std::string log = Path(std::string(c.file) + ".log");
        auto node = spawn({kCorvex, "-conf", conf}, log);
        EXPECT_EQ(node->Wait(), 1);
        std::string out = ReadFile(log);
        EXPECT_NE(out.find("CORVEX"), std::string::npos) << out;
        EXPECT_NE(out.find(c.key), std::string::npos) << out;
    }
}


// -t checks the configuration without starting a node: every refused key and value and every
// section no program reads, each named with its file and line, exit 1; "configuration OK"
// and exit 0 otherwise. "@F" is the file the case writes; the samples pass as they are.
TEST_F(CorvexTest, CheckReportsEveryFaultWithItsPlaceInEveryForm) {
    const std::string src = TFS_SOURCE_DIR;
    struct Case {
        const char* what;
        const char* file;   // written from text; "" for none
        std::string text;
        std::vector<std::string> args;  // after "-t"; "@F" is the file
        int status;
        std::vector<std::string> present;
    };
    const std::vector<Case> cases = {
        {"server sample INI", "", "", {"-conf", src + "/conf/corvex-single-host-server.ini"}, 0, {}},
        {"slave sample YAML", "", "", {"-conf", src + "/conf/corvex-single-host-slave.yaml"}, 0, {}},
        {"client sample JSON, with the other programs' sections", "", "",
         {"-conf", src + "/conf/tidefs-sample.json"}, 0, {}},
        {"demo client, with the rule sections", "", "", {"-conf", src + "/conf/demo-client.ini"}, 0, {}},
        {"INI: keys, values, section", "bad.ini",
         "[CORVEX]\nMODE = SLAV\nSERVERS = h:2\nSERVER = h:1\nHWM = lots\n[CORVX]\nMODE = SLAVE\n"
         "[TIDEFS_RULES]\n",
         {"-conf", "@F"}, 1,
         {"corvex: @F:2: CORVEX section: MODE (SLAV) is unknown",
          "corvex: @F:3: CORVEX section: SERVERS is not a known key (MODE, NAME, LOCAL, LISTEN, SERVER,",
          "corvex: @F:5: CORVEX section: HWM (lots) must be a number",
          "corvex: @F:6: unknown section [CORVX] is read by no program",
          "corvex: @F:8: unknown section [TIDEFS_RULES] is read by no program"}},
        {"INI: a key before any section", "lone.ini", "MODE = SLAVE\n[CORVEX]\nMODE = SLAVE\nSERVER = h:1\n",
         {"-conf", "@F"}, 1, {"corvex: @F:1: key line(MODE = SLAVE) before the first section"}},
        {"YAML: key, section, whole-section check", "bad.yaml",
         "CORVEX:\n  MODE: SLAVE\n  SEVER: h:1\nCORVX:\n  MODE: SERVER\n", {"-conf", "@F"}, 1,
         {"corvex: @F:3: CORVEX section: SEVER is not a known key",
          "corvex: @F:4: unknown section CORVX is read by no program",
          "corvex: CORVEX section: SERVER is not set"}},
        {"YAML: a syntax error outside the section", "syntax.yaml",
         "CORVEX:\n  MODE: SERVER\n  LISTEN: 127.0.0.1:1\nTIDEFS: [a\n", {"-conf", "@F"}, 1,
         {"corvex: @F:5: YAML/JSON syntax error"}},
        {"JSON file: key, section", "bad.json",
         "{\"CORVEX\": {\"MODE\": \"SERVER\",\n \"LISTEN\": \"127.0.0.1:1\", \"REPLICAS\": \"1\"},\n"
         " \"TIDEFSSRV\": {}}\n",
         {"-conf", "@F"}, 1,
         {"corvex: @F:2: CORVEX section: REPLICAS is not a known key",
          "corvex: @F:3: unknown section TIDEFSSRV is read by no program"}},
        {"JSON text", "", "",
         {"-json", "{\"CORVEX\": {\"MODE\": \"SERVER\", \"LISTEN\": \"127.0.0.1:1\", \"NAME\": \"a b\"}, \"X\": 1}"},
         1,
         {"corvex: (JSON text):1: CORVEX section: NAME (a b) may hold only",
          "corvex: (JSON text):1: unknown section X"}},
        {"missing INI file", "", "", {"-conf", "@F.missing.ini"}, 1, {"is neither a readable configuration file"}},
        {"missing YAML file", "", "", {"-conf", "@F.missing.yaml"}, 1, {"is neither a readable configuration file"}},
        {"missing JSON file", "", "", {"-conf", "@F.missing.json"}, 1, {"is neither a readable configuration file"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f = Path(std::string("check") + std::to_string(n) + "-" + c.file);
        auto expand = [&](std::string text) {
            for (size_t pos; (pos = text.find("@F")) != std::string::npos;) text.replace(pos, 2, f);
            return text;
        };
        if (*c.file) WriteFile(std::string("check") + std::to_string(n) + "-" + c.file, expand(c.text));
        std::vector<std::string> args = {kCorvex, "-t"};
        for (const std::string& a : c.args) args.push_back(expand(a));
        const std::string log = Path("check" + std::to_string(n++) + ".log");
        auto run = spawn(args, log);
        EXPECT_EQ(run->Wait(), c.status) << ReadFile(log);
        const std::string out = ReadFile(log);
        EXPECT_EQ(out.find("configuration OK") != std::string::npos, c.status == 0) << out;
        for (const std::string& text : c.present) {
            EXPECT_NE(out.find(expand(text)), std::string::npos) << expand(text) << "\n---\n" << out;
        }
    }
}

// A start warns of a section that no program reads (an unknown key refuses the start).
TEST_F(CorvexTest, AStartWarnsOfSectionsNothingReads) {
    const std::string conf = WriteFile("typo.ini", "[CORVEX]\nMODE = SERVER\nLISTEN = 127.0.0.1:1\n"
                                                   "LOCAL = " + Path("typo.sock") + "\n[TIDEFS_RULES]\n");
    const std::string log = Path("typo.log");
    auto node = spawn({kCorvex, "-conf", conf, "-d", "wan"}, log);
    EXPECT_TRUE(tfs_test::WaitFor([&] { return ReadFile(log).find("unknown section") != std::string::npos; }))
        << ReadFile(log);
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0) << ReadFile(log);
    EXPECT_NE(ReadFile(log).find(conf + ":5: unknown section [TIDEFS_RULES] is read by no program"),
              std::string::npos) << ReadFile(log);
}

}  // namespace

// The spool keeps what a SLAVE node took while no SERVER node was there, across a kill -9 of
// the node: started again, it sends every record once, in order, with the numbers of its
// stream going on from there.
TEST_F(CorvexTest, SpooledRecordsSurviveAKilledSlaveAndArriveOnceInOrder) {
    int port = FreeLoopbackPort();
    std::string slave_conf = StartSlave({port});
    const std::vector<std::string> keys = {"k1", "k2", "k3"};
    const uint64_t count = 600;
    ASSERT_EQ(Send(slave_conf, 0, count, 300, keys), 0);   // held by the spool: no server yet
    nodes_["slave"]->Kill();
    StartNode("slave", slave_conf);
    ASSERT_TRUE(wait_for([&] {
        return CountLinesWith(ReadFile(Path("slave.log")),
                                "(" + std::to_string(count) + " records,") == 1;
    })) << ReadFile(Path("slave.log"));

    std::string server_conf = StartServer("server", port);
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    std::vector<Received> got = ReceiveRecords(cntrl, count + 1, 3000);
    ASSERT_EQ(got.size(), count) << ReadFile(Path("slave.log"));
    for (uint64_t i = 0; i < count; ++i) {
        ExpectRecord(got[i], keys[i % keys.size()], i, 300);
        EXPECT_EQ(got[i].origin, got[0].origin);
        if (i > 0) {
            EXPECT_EQ(got[i].sequence, got[i - 1].sequence + 1);
        }
    }
    ASSERT_EQ(Send(slave_conf, count, 10, 300, keys), 0);
    std::vector<Received> more = ReceiveRecords(cntrl, 10);
    ASSERT_EQ(more.size(), 10u);
    EXPECT_EQ(more[0].origin, got[0].origin);
    EXPECT_EQ(more[0].sequence, got.back().sequence + 1);
    for (uint64_t i = 0; i < 10; ++i) ExpectRecord(more[i], keys[(count + i) % keys.size()], count + i, 300);
}

// A SERVER node killed with records unacknowledged: started again, it gets them again from
// the SLAVE node, each with the number it first carried, so that a receiver that remembers
// what it handled can skip the copies; nothing is missing and the order holds.
TEST_F(CorvexTest, AKilledServerGetsTheUnacknowledgedRecordsAgainWithTheirFirstNumbers) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port, 50);
    std::string slave_conf = StartSlave({port}, 0, 50);
    const std::vector<std::string> keys = {"k"};
    const uint64_t count = 400;
    ASSERT_EQ(Send(slave_conf, 0, count, 300, keys), 0);
    std::map<uint64_t, std::vector<uint8_t>> by_sequence;
    {
        CvxCntrl first;
        ASSERT_TRUE(first.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
        std::vector<Received> got = ReceiveRecords(first, 100);
        ASSERT_EQ(got.size(), 100u);
        for (const Received& r : got) by_sequence[r.sequence] = r.body;
        nodes_["server"]->Kill();   // with up to 50 records handed out and unacknowledged
    }
    StartNode("server", server_conf);
    CvxCntrl second;
    ASSERT_TRUE(second.Initialize(server_conf.c_str(), 1, true, nullptr, nullptr, nullptr, -1, nullptr));
    std::vector<Received> rest = ReceiveRecords(second, count * 2, 5000);
    uint64_t copies = 0;
    uint64_t last = 0;
    for (const Received& r : rest) {
        auto known = by_sequence.find(r.sequence);
        if (known != by_sequence.end()) {
            ++copies;
            EXPECT_TRUE(known->second == r.body) << "sequence " << r.sequence << " changed";
            continue;
        }
        EXPECT_GT(r.sequence, last) << "out of order";
        last = r.sequence;
        by_sequence[r.sequence] = r.body;
    }
    EXPECT_LE(copies, 100u);
    ASSERT_EQ(by_sequence.size(), count) << ReadFile(Path("slave.log")) << ReadFile(Path("server.log"));
    uint64_t index = 0;
    for (const auto& [sequence, body] : by_sequence) {
        Received r;
        r.body = body;
        ExpectRecord(r, "k", index++, 300);
    }
}

// A SLAVE node keeps in memory only a link's window of frames: with records of 3 MiB every
// third one takes the link past it, and its frame is let go once sent. The SERVER node is
// killed with records unacknowledged; started again, it gets them again, those read back from
// the spool too: every record arrives byte for byte, the copies with their first numbers, and
// the order holds.
TEST_F(CorvexTest, LargeRecordsPastTheLinkWindowGoAgainFromTheSpool) {
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    const uint64_t count = 24;
    const size_t size = 3u << 20;
    ASSERT_EQ(Send(slave_conf, 0, count, size, {"k"}), 0);
    std::map<uint64_t, std::vector<uint8_t>> by_sequence;
    {
        CvxCntrl first;
        ASSERT_TRUE(first.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
        std::vector<Received> got = ReceiveRecords(first, 4);
        ASSERT_EQ(got.size(), 4u);
        for (const Received& r : got) by_sequence[r.sequence] = r.body;
        nodes_["server"]->Kill();
    }
    StartNode("server", server_conf);
    CvxCntrl second;
    ASSERT_TRUE(second.Initialize(server_conf.c_str(), 1, true, nullptr, nullptr, nullptr, -1, nullptr));
    std::vector<Received> rest = ReceiveRecords(second, count * 2, 5000);
    uint64_t last = 0;
    for (const Received& r : rest) {
        auto known = by_sequence.find(r.sequence);
        if (known != by_sequence.end()) {
            EXPECT_TRUE(known->second == r.body) << "sequence " << r.sequence << " changed";
            continue;
        }
        EXPECT_GT(r.sequence, last) << "out of order";
        last = r.sequence;
        by_sequence[r.sequence] = r.body;
    }
    ASSERT_EQ(by_sequence.size(), count) << ReadFile(Path("slave.log")) << ReadFile(Path("server.log"));
    uint64_t index = 0;
    for (const auto& [sequence, body] : by_sequence) {
        Received r;
        r.body = body;
        ExpectRecord(r, "k", index++, size);
    }
}

// A receiver acknowledges a record by asking for the next one, or at once with Acknowledge;
// what it did not acknowledge when it leaves (the record in hand at a stop that could not
// handle it, and whatever the node had queued towards it) goes to the next receiver, in
// order, and what it acknowledged does not.
TEST_F(CorvexTest, WhatAReceiverLeavesUnacknowledgedGoesToTheNextOne) {
    struct Case {
        const char* name;
        bool acknowledge_the_last;
    };
    const std::vector<std::string> keys = {"k"};
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    uint64_t first_index = 0;
    for (const Case c : {Case{"last one held", false}, Case{"last one acknowledged", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send(slave_conf, first_index, 10, 300, keys), 0);
        uint64_t fifth = 0;
        {
            CvxCntrl first;
            ASSERT_TRUE(first.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
            std::vector<Received> got = ReceiveRecords(first, 5);
            ASSERT_EQ(got.size(), 5u);
            for (uint64_t i = 0; i < 5; ++i) ExpectRecord(got[i], "k", first_index + i, 300);
            fifth = got[4].sequence;
            if (c.acknowledge_the_last) {
                first.Acknowledge();
                first.Acknowledge();   // once only: nothing more to acknowledge
            }
        }   // leaves the node
        CvxCntrl second;
        ASSERT_TRUE(second.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
        const uint64_t from = c.acknowledge_the_last ? 5 : 4;
        std::vector<Received> rest = ReceiveRecords(second, 11, 3000);
        ASSERT_EQ(rest.size(), 10 - from) << ReadFile(Path("server.log"));
        for (uint64_t i = 0; i < rest.size(); ++i) {
            ExpectRecord(rest[i], "k", first_index + from + i, 300);
        }
        EXPECT_EQ(rest[0].sequence, c.acknowledge_the_last ? fifth + 1 : fifth);
        second.Acknowledge();
        first_index += 10;
    }
}

// The local node killed and started again: Receive says it went (and Joined() turns false),
// Rejoin fails while it is away and joins it once it is back. The record that was in hand and
// not acknowledged comes again with its first number (and so may others whose
// acknowledgement the killed node had not passed on yet), and later records follow once each.
TEST_F(CorvexTest, AReceiverJoinsItsNodeAgainAfterItWasKilled) {
    const std::vector<std::string> keys = {"k"};
    int port = FreeLoopbackPort();
    std::string server_conf = StartServer("server", port);
    std::string slave_conf = StartSlave({port});
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(server_conf.c_str(), 1, false, nullptr, nullptr, nullptr, -1, nullptr));
    ASSERT_EQ(Send(slave_conf, 0, 3, 300, keys), 0);
    std::vector<Received> got = ReceiveRecords(cntrl, 3);
    ASSERT_EQ(got.size(), 3u);
    nodes_["server"]->Kill();
    void* packet = nullptr;
    void* body = nullptr;
    size_t length = 0;
    ASSERT_TRUE(wait_for([&] { return !cntrl.Receive(&packet, &body, &length, 100, true); }));
    EXPECT_EQ(packet, nullptr);
    EXPECT_FALSE(cntrl.Joined());
    EXPECT_TRUE(cntrl.IsCorvexExit());
    EXPECT_FALSE(cntrl.Rejoin());
    EXPECT_FALSE(cntrl.Receive(&packet, &body, &length, 100, true)) << "receives while not joined";

    StartNode("server", server_conf);
    EXPECT_FALSE(cntrl.IsCorvexExit());
    ASSERT_TRUE(cntrl.Rejoin());
    EXPECT_TRUE(cntrl.Joined());
    ASSERT_EQ(Send(slave_conf, 3, 2, 300, keys), 0);
    std::vector<Received> after = ReceiveRecords(cntrl, 6, 3000);
    ASSERT_GE(after.size(), 3u) << ReadFile(Path("slave.log"));
    const size_t copies = after.size() - 2;
    ASSERT_LE(copies, 3u);
    for (size_t i = 0; i < copies; ++i) {
        EXPECT_EQ(after[i].sequence, got[3 - copies + i].sequence) << "copy " << i;
        EXPECT_TRUE(after[i].body == got[3 - copies + i].body) << "copy " << i;
    }
    ExpectRecord(after[copies], "k", 3, 300);
    ExpectRecord(after[copies + 1], "k", 4, 300);
    EXPECT_EQ(after[copies].sequence, got[2].sequence + 1);
}
