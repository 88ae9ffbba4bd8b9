// qryrelay keeps every record it took until its SLAVE node has acknowledged it: real corvex
// nodes (a SLAVE node and a SERVER node on loopback), records sent through the plug-in by the
// sending helper or by this process, and taken at the SERVER node through CvxCntrl.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ext/corvex/cvx_cntrl.h"
#include "tests/support/corvex_plugin_open.h"
#include "tests/support/corvex_test_records.h"
#include "tests/support/tfs_svr_net.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

const std::string kSender = std::string(TFS_HELPER_DIR) + "/tfs_helper_corvex_send";

using tfs_test::Process;
using tfs_test::ReadFile;

// The key of the record sent last, after the records under test: once it is taken, every
// record sent before it has been taken too (one SERVER node: one stream, in order).
const char kLastKey[] = "last";

class QryRelayTest : public tfs_test::SvrNetTest {
protected:
    QryRelayTest() : SvrNetTest("qryrelay_") {}

    void TearDown() override {
        receiver_.reset();   // before its node goes
        SvrNetTest::TearDown();
    }

    // A SERVER node with a joined receiver, and the SLAVE node that sends to it, whose section
    // gets `slave_keys` as well.
    // With `start_slave` false, only the SLAVE node's configuration is written.
    void StartNodes(const std::string& slave_keys = "", bool start_slave = true) {
        int port = tfs_test::FreeLoopbackPort();
        std::string server = dir_.Write("server.ini", "[CORVEX]\nMODE = SERVER\nNAME = server\n"
                                                      "LOCAL = " + Path("server.sock") +
                                                          "\nLISTEN = 127.0.0.1:" +
                                                          std::to_string(port) + "\n");
        slave_conf_ = dir_.Write("slave.ini", "[CORVEX]\nMODE = SLAVE\nNAME = slave\nLOCAL = " +
                                                  Path("slave.sock") + "\nSERVER = 127.0.0.1:" +
                                                  std::to_string(port) + "\n" + slave_keys);
        StartNode("server", server);
        if (start_slave) StartNode("slave", slave_conf_);
        receiver_ = std::make_unique<CvxCntrl>();
        ASSERT_TRUE(receiver_->Initialize(server.c_str(), 1, false, nullptr, nullptr, nullptr, -1,
                                          nullptr));
    }

    Process& Slave() { return *nodes_.at("slave"); }

    // Starts the sending helper: records first .. first + count - 1 of `size` bytes, keys in
    // turn.
    std::unique_ptr<Process> StartSender(uint64_t first, uint64_t count, size_t size,
                                         const std::vector<std::string>& keys,
                                         const std::string& log = "sender.log") {
        std::vector<std::string> args = {kSender, slave_conf_, std::to_string(first),
                                         std::to_string(count), std::to_string(size)};
        args.insert(args.end(), keys.begin(), keys.end());
        tfs_test::ScopedEnv env;
        SetRelayLog(env);
        return std::make_unique<Process>(tfs_test::StartLoggedProgram(args, Path(log)));
    }

    // The plug-in logs into relay.log, at message level, when it is first started while
    // `env` holds. Only around the plug-in's start: the nodes read the same variables.
    void SetRelayLog(tfs_test::ScopedEnv& env) {
        env.Set("TFSDBGFILE", Path("relay.log").c_str());
        env.Set("TFSDBGMODE", "msg");
    }

    // Sends the record of kLastKey through a helper of its own, to its end.
    void SendLast(uint64_t index) {
        ASSERT_EQ(StartSender(index, 1, 200, {kLastKey}, "last.log")->Wait(), 0)
            << ReadFile(Path("last.log"));
    }

    // Takes up to `count` records (fewer when none comes for 20 s) as a receiver does: a
    // record whose sequence is not above the last one taken from its origin is a copy that
    // the SERVER node got again from a SLAVE node that restarted, and is skipped.
    std::vector<std::vector<uint8_t>> Take(size_t count) {
        std::vector<std::vector<uint8_t>> out;
        auto last = std::chrono::steady_clock::now();
        while (out.size() < count &&
               std::chrono::steady_clock::now() - last < std::chrono::seconds(20)) {
            void* packet = nullptr;
            void* body = nullptr;
            size_t length = 0;
            if (!receiver_->Receive(&packet, &body, &length, 200, true)) break;
            if (!packet) continue;
            last = std::chrono::steady_clock::now();
            const auto* header = static_cast<const cvx_packet*>(packet);
            uint64_t& seen = last_taken_[header->origin];
            if (header->sequence == 0 || header->sequence > seen) {
                seen = header->sequence;
                const auto* bytes = static_cast<const uint8_t*>(body);
                out.emplace_back(bytes, bytes + length);
            }
            free(packet);
            free(body);
        }
        return out;
    }

    // Takes records up to the one of kLastKey (or until none comes for 20 s).
    std::vector<std::vector<uint8_t>> TakeToLast() {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            std::vector<std::vector<uint8_t>> one = Take(1);
            if (one.empty()) return out;
            out.push_back(std::move(one.front()));
            if (cvx_test_record_key(out.back().data()) == kLastKey) return out;
        }
    }

    // The plug-in in this process, loaded as the store loads it and started with its log in
    // relay.log.
    struct Plugin {
        void* handle = nullptr;
        int (*start)(const char*, size_t) = nullptr;
        int (*send)(const void*, size_t) = nullptr;
        void (*stop)() = nullptr;
    };
    void StartPlugin(Plugin& plugin) {
        ASSERT_NO_FATAL_FAILURE(LoadPlugin(plugin));
        tfs_test::ScopedEnv env;
        SetRelayLog(env);
        ASSERT_EQ(plugin.start(slave_conf_.c_str(), slave_conf_.size() + 1), 0);
    }
    void LoadPlugin(Plugin& plugin) {
        plugin.handle = cvx_test_open_plugin("libqryrelay.so.1");
        ASSERT_NE(plugin.handle, nullptr) << dlerror();
        plugin.start = reinterpret_cast<int (*)(const char*, size_t)>(
            dlsym(plugin.handle, "qryrelay_start"));
        plugin.send = reinterpret_cast<int (*)(const void*, size_t)>(
            dlsym(plugin.handle, "qryrelay_send"));
        plugin.stop = reinterpret_cast<void (*)()>(dlsym(plugin.handle, "qryrelay_stop"));
    }

    // Sends records 0 .. count - 1 of key "k" through the plug-in.
    static void SendRecords(const Plugin& plugin, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            std::vector<uint8_t> record = cvx_test_record("k", i, 300);
            ASSERT_EQ(plugin.send(record.data(), record.size()), 0) << i;
        }
    }

    size_t RelayLines(const std::string& needle) {
        size_t count = 0;
        std::istringstream lines(ReadFile(Path("relay.log")));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(needle) != std::string::npos) ++count;
        }
        return count;
    }

    // Compares what was taken with records first .. first + count - 1 (keys in turn), then
    // the record of kLastKey: each once, in order.
    static void ExpectRecords(const std::vector<std::vector<uint8_t>>& got, uint64_t first,
                              uint64_t count, size_t size, const std::vector<std::string>& keys) {
        ASSERT_EQ(got.size(), count + 1) << "records taken, the last one included";
        for (uint64_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> want =
                cvx_test_record(keys[(first + i) % keys.size()], first + i, size);
            ASSERT_TRUE(got[i] == want)
                << "record " << i << " is not record " << first + i << " (index "
                << cvx_test_record_index(got[i].data()) << ", key "
                << cvx_test_record_key(got[i].data()) << ")";
        }
        EXPECT_EQ(cvx_test_record_key(got.back().data()), kLastKey);
    }

    std::string slave_conf_;
    std::unique_ptr<CvxCntrl> receiver_;
    std::map<uint64_t, uint64_t> last_taken_;
};

// The SLAVE node killed (kill -9) while the sender streams, either at once or after it was
// held (stopped) long enough for the sender's window to fill, then started again: every record
// arrives once, in order. The node holds what it took before the kill in its spool, so the
// sender's resends of those are skipped there; the rest are resent and go on with the stream.
struct KillCase {
    const char* name;
    bool held_first;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class QryRelayKillTest : public QryRelayTest, public ::testing::WithParamInterface<KillCase> {};

INSTANTIATE_TEST_SUITE_P(RunningOrHeld, QryRelayKillTest,
                         ::testing::Values(KillCase{"Running", false}, KillCase{"Held", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(QryRelayKillTest, EveryRecordArrivesOnceWhenTheSlaveIsKilledMidStream) {
    // The smallest spool: the SLAVE node takes records only about as fast as its server, so
    // the sender is still sending when the node is killed.
    StartNodes("SPOOL_SIZE = 1M\n");
    const std::vector<std::string> keys = {"k1", "k2", "k3"};
    const uint64_t count = 100000;
    const size_t size = 200;
    auto sender = StartSender(0, count, size, keys);
    std::vector<std::vector<uint8_t>> got = Take(count / 10);
    ASSERT_EQ(got.size(), count / 10) << ReadFile(Path("slave.log"));
    if (GetParam().held_first) {
        Slave().Signal(SIGSTOP);
        // Long enough for the sender to fill its window and the node's socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Slave().Kill();
    StartNode("slave", slave_conf_);
    std::vector<std::vector<uint8_t>> rest = Take(count - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(sender->Wait(), 0) << ReadFile(Path("sender.log")) << ReadFile(Path("relay.log"));
    SendLast(count);
    rest = TakeToLast();
    got.insert(got.end(), rest.begin(), rest.end());
    ExpectRecords(got, 0, count, size, keys);
    // The sender saw the node go once and come back once.
    EXPECT_EQ(RelayLines(") is gone;"), 1u) << ReadFile(Path("relay.log"));
    EXPECT_EQ(RelayLines(") is back;"), 1u) << ReadFile(Path("relay.log"));
    EXPECT_EQ(RelayLines("are lost"), 0u) << ReadFile(Path("relay.log"));
}

// The peak memory of a process, in bytes (0 when it cannot be read).
size_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST_F(QryRelayTest, ASendWaitsWhileTheSlaveIsStoppedAndNothingIsLost) {
    StartNodes();
    // 2000 records of 64 KiB: 125 MiB, far more than the sender's window holds in bytes
    // (8 MiB), while its bound in records (twice HWM, 2000) alone would let it hold them all.
    const uint64_t count = 2000;
    const size_t size = 65536;
    auto sender = StartSender(0, count, size, {"k"});
    std::vector<std::vector<uint8_t>> got = Take(1);
    ASSERT_EQ(got.size(), 1u) << ReadFile(Path("sender.log"));
    Slave().Signal(SIGSTOP);
    int status = 0;
    bool ended = tfs_test::WaitFor(
        [&] { return waitpid(sender->pid, &status, WNOHANG) == sender->pid; },
        std::chrono::seconds(3), std::chrono::milliseconds(20));
    if (ended) sender->pid = -1;
    ASSERT_FALSE(ended) << "the sender finished although its node took nothing";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Held back, the sender keeps at most its window's bytes (and its program's own pages).
    EXPECT_LT(peak_memory(sender->pid), size_t{40} << 20);
#endif
    Slave().Signal(SIGCONT);
    std::vector<std::vector<uint8_t>> rest = Take(count - 1);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(sender->Wait(), 0) << ReadFile(Path("sender.log"));
    SendLast(count);
    rest = TakeToLast();
    got.insert(got.end(), rest.begin(), rest.end());
    ExpectRecords(got, 0, count, size, {"k"});
    // A node that only takes nothing for a while is not taken for gone.
    EXPECT_EQ(RelayLines(") is gone;"), 0u) << ReadFile(Path("relay.log"));
}

// qryrelay_stop with ten records that the SLAVE node has not acknowledged (it was stopped
// before they were sent): the stop waits for them within its bound and then counts the loss
// in one line, when the node stays stopped or is gone; when the node was started again
// before the stop, the stop sends them to it and nothing is lost.
struct StopCase {
    const char* name;
    bool kill;
    bool restart;
    bool lost;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class QryRelayStopTest : public QryRelayTest, public ::testing::WithParamInterface<StopCase> {};

INSTANTIATE_TEST_SUITE_P(
    NodeHeldGoneOrBack, QryRelayStopTest,
    ::testing::Values(StopCase{"SlaveHeld", false, false, true},
                      StopCase{"SlaveGone", true, false, true},
                      StopCase{"SlaveBack", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(QryRelayStopTest, StopWaitsForTheAcknowledgementsOrCountsTheLoss) {
    const StopCase& c = GetParam();
    StartNodes();
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(StartPlugin(plugin));
    Slave().Signal(SIGSTOP);
    const uint64_t count = 10;
    ASSERT_NO_FATAL_FAILURE(SendRecords(plugin, count));
    if (c.kill) Slave().Kill();
    if (c.restart) StartNode("slave", slave_conf_);
    plugin.stop();
    std::vector<uint8_t> late = cvx_test_record("k", count, 300);
    EXPECT_EQ(plugin.send(late.data(), late.size()), -1);   // after the stop
    dlclose(plugin.handle);   // closes the plug-in's log

    EXPECT_EQ(RelayLines("qryrelay stops with 10 record(s)"), c.lost ? 1u : 0u)
        << ReadFile(Path("relay.log"));
    EXPECT_EQ(RelayLines("are lost"), c.lost ? 1u : 0u) << ReadFile(Path("relay.log"));
    if (!c.lost) {
        SendLast(count);
        ExpectRecords(TakeToLast(), 0, count, 300, {"k"});
    }
}

// A SLAVE node that goes and comes back while nothing is sent: the records it had not
// acknowledged reach it without a further send and without the stop.
TEST_F(QryRelayTest, ARestartedSlaveGetsTheRecordsWithoutAFurtherSend) {
    StartNodes();
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(StartPlugin(plugin));
    Slave().Signal(SIGSTOP);
    const uint64_t count = 10;
    ASSERT_NO_FATAL_FAILURE(SendRecords(plugin, count));
    Slave().Kill();
    StartNode("slave", slave_conf_);
    std::vector<std::vector<uint8_t>> got = Take(count);
    EXPECT_EQ(got.size(), count) << ReadFile(Path("relay.log"));
    plugin.stop();
    dlclose(plugin.handle);
    SendLast(count);
    std::vector<std::vector<uint8_t>> rest = TakeToLast();
    got.insert(got.end(), rest.begin(), rest.end());
    ExpectRecords(got, 0, count, 300, {"k"});
    EXPECT_EQ(RelayLines("are lost"), 0u) << ReadFile(Path("relay.log"));
}

// A start that comes while the node is between making its socket file and listening on it
// (here: the node's lock held and a socket bound at LOCAL that does not listen, then the real
// node in its place 300 ms later): the start joins once the node listens, and what is sent
// then arrives.
TEST_F(QryRelayTest, AStartThatRacesTheNodesOwnStartJoinsOnceTheNodeListens) {
    StartNodes("", false);
    const std::string socket_path = Path("slave.sock");
    int lock_fd = open(Path("slave.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
    int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(LoadPlugin(plugin));
    int started = -2;
    std::thread starter([&] {
        tfs_test::ScopedEnv env;
        SetRelayLog(env);
        started = plugin.start(slave_conf_.c_str(), slave_conf_.size() + 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(socket_fd);
    unlink(socket_path.c_str());
    close(lock_fd);
    StartNode("slave", slave_conf_);
    starter.join();
    ASSERT_EQ(started, 0) << ReadFile(Path("relay.log"));

    const uint64_t count = 20;
    ASSERT_NO_FATAL_FAILURE(SendRecords(plugin, count));
    plugin.stop();
    dlclose(plugin.handle);
    SendLast(count);
    ExpectRecords(TakeToLast(), 0, count, 300, {"k"});
}

}  // namespace
