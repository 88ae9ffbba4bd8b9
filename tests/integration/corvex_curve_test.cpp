// corvex links with CURVE keys: real node processes on loopback, records sent by the sending
// helper through the qryrelay plug-in and received here through CvxCntrl; strangers are plain
// ZeroMQ sockets of this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

#include "ext/corvex/cvx_cntrl.h"
#include "ext/corvex/cvx_local.h"
#include "ext/corvex/cvx_proto.h"
#include "tests/support/corvex_test_records.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tfs_text.h"

namespace {

const std::string kCorvex = std::string(TFS_PROGRAM_DIR) + "/corvex";
const std::string kSender = std::string(TFS_HELPER_DIR) + "/tfs_helper_corvex_send";

using tfs_test::FreeLoopbackPort;
using tfs_test::Process;
using tfs_test::ReadFile;

bool wait_for(const std::function<bool()>& done, int timeout_ms = 15000) {
    return tfs_test::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                             std::chrono::milliseconds(20));
}

using tfs_test::CountLinesWith;

std::string trim_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::vector<uint8_t> data_frame(const std::vector<uint8_t>& record) {
    return cvx_test_data_frame(record, 1, 77);
}

// A ZeroMQ DEALER of this process that connects to a SERVER node's LISTEN; with `keys`
// (public, secret, server's public) it speaks CURVE.
struct Stranger {
    void* context = zmq_ctx_new();
    void* socket = nullptr;
    Stranger(const std::string& endpoint, const std::string& public_key = "",
             const std::string& secret_key = "", const std::string& server_key = "") {
        socket = zmq_socket(context, ZMQ_DEALER);
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
        if (!public_key.empty()) {
            zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, server_key.data(), server_key.size());
            zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, public_key.data(), public_key.size());
            zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, secret_key.data(), secret_key.size());
        }
        zmq_connect(socket, endpoint.c_str());
    }
    ~Stranger() {
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    bool Send(const std::vector<uint8_t>& frame) {
        return zmq_send(socket, frame.data(), frame.size(), 0) == static_cast<int>(frame.size());
    }
};

class CorvexCurveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override {
        processes_.clear();   // kills the nodes first
        if (getenv("CVX_KEEP")) dir_.Keep();
    }

    std::string Path(const std::string& name) const { return dir_.File(name); }

    // Runs corvex with `args` to its end; its output goes to `log`.
    int Run(const std::vector<std::string>& args, const std::string& log) {
        std::vector<std::string> all = {kCorvex};
        all.insert(all.end(), args.begin(), args.end());
        Process run(tfs_test::StartLoggedProgram(all, log));
        return run.Wait();
    }

    // Writes a key pair with "corvex -k" into DIR/NAME.key and .pub; returns the public key.
    std::string MakeKeys(const std::string& dir, const std::string& name) {
        mkdir(Path(dir).c_str(), 0700);
        const std::string log = Path("keys-" + name + ".log");
        EXPECT_EQ(Run({"-k", Path(dir + "/" + name)}, log), 0) << ReadFile(log);
        std::string text = ReadFile(log);
        // The public key is the output's last line.
        text = trim_line(text);
        return text.substr(text.rfind('\n') + 1);
    }

    std::string ServerText(int port, const std::string& extra,
                           const std::string& listen_host = "127.0.0.1") {
        return "[CORVEX]\nMODE = SERVER\nNAME = server\nLOCAL = " + Path("server.sock") +
               "\nLISTEN = " + listen_host + ":" + std::to_string(port) + "\n" + extra;
    }
    std::string SlaveText(int port, const std::string& extra,
                          const std::string& host = "127.0.0.1") {
        return "[CORVEX]\nMODE = SLAVE\nNAME = slave\nLOCAL = " + Path("slave.sock") +
               "\nSERVER = " + host + ":" + std::to_string(port) + "\n" + extra;
    }

    // Starts a node from configuration `text`; false (with the log in the failure) when it
    // did not take its lock.
    std::string StartNode(const std::string& name, const std::string& text) {
        std::string conf = dir_.Write(name + ".ini", text);
        auto node = std::make_unique<Process>(tfs_test::StartLoggedProgram(
            {kCorvex, "-conf", conf, "-d", "msg"}, Path(name + ".log")));
        std::string error;
        bool up = wait_for(
            [&] { return cvx_probe_lock(Path(name + ".sock.lock"), error) == CVX_LOCK_HELD; });
        processes_.push_back(std::move(node));
        EXPECT_TRUE(up) << "node " << name << " did not start: " << ReadFile(Path(name + ".log"));
        return conf;
    }

    // Starts a node that must refuse to start: its exit status and log.
    int StartRefused(const std::string& name, const std::string& text, std::string& log) {
        std::string conf = dir_.Write(name + ".ini", text);
        int status = Run({"-conf", conf}, Path(name + ".log"));
        log = ReadFile(Path(name + ".log"));
        return status;
    }

    // A server with keys accepting the SLAVE keys in clients/, and a listed slave.
    struct Fleet {
        std::string server_conf;
        std::string slave_conf;
        std::string server_public;
        int port = 0;
    };
    // `listed`: the slave's public key is in the server's clients/ from the start.
    Fleet StartFleet(bool listed = true) {
        Fleet fleet;
        fleet.port = FreeLoopbackPort();
        fleet.server_public = MakeKeys("server-keys", "server");
        MakeKeys("slave-keys", "slave");
        mkdir(Path("clients").c_str(), 0755);
        if (listed) {
            EXPECT_EQ(rename(Path("slave-keys/slave.pub").c_str(),
                             Path("clients/slave.pub").c_str()),
                      0);
        }
        fleet.server_conf = StartNode(
            "server", ServerText(fleet.port, "CURVE_SECRET = " + Path("server-keys/server.key") +
                                                 "\nCURVE_CLIENTS = " + Path("clients") + "\n"));
        fleet.slave_conf = StartNode(
            "slave", SlaveText(fleet.port, "CURVE_SECRET = " + Path("slave-keys/slave.key") +
                                               "\nCURVE_SERVER_KEY = " +
                                               Path("server-keys/server.pub") + "\n"));
        return fleet;
    }

    int Send(const std::string& conf, uint64_t first, uint64_t count, const std::string& key) {
        Process sender(tfs_test::StartLoggedProgram(
            {kSender, conf, std::to_string(first), std::to_string(count), "300",
             cvx_test_key_argument(key)},
            Path("sender.log")));
        return sender.Wait();
    }

    // Takes records until `count` arrived or none came for `quiet_ms`; returns their indices
    // (the first word of the value) with their keys.
    static std::vector<std::pair<std::string, uint64_t>> Receive(CvxCntrl& cntrl, size_t count,
                                                                 int quiet_ms = 10000) {
        std::vector<std::pair<std::string, uint64_t>> out;
        auto last = std::chrono::steady_clock::now();
        while (out.size() < count) {
            void* packet = nullptr;
            void* body = nullptr;
            size_t length = 0;
            if (!cntrl.Receive(&packet, &body, &length, 200, true)) break;
            if (!packet) {
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quiet_ms))
                    break;
                continue;
            }
            last = std::chrono::steady_clock::now();
            const auto* bytes = static_cast<const uint8_t*>(body);
            std::string key;
            uint64_t index = ~uint64_t{0};
            if (bytes && length >= QRY_TRANS_HEADER_SIZE) {
                key = cvx_test_record_key(bytes);
                index = cvx_test_record_index(bytes);
            }
            free(packet);
            free(body);
            out.emplace_back(key, index);
        }
        return out;
    }

    tfs_test::TempDir dir_;
    std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(CorvexCurveTest, KeyCommandsWritePrivateAndPublicFilesAndPrintThePublicKey) {
    const std::string public_key = MakeKeys("keys", "node");
    ASSERT_EQ(public_key.size(), 40u) << public_key;
    struct stat secret_st {};
    struct stat public_st {};
    ASSERT_EQ(stat(Path("keys/node.key").c_str(), &secret_st), 0);
    ASSERT_EQ(stat(Path("keys/node.pub").c_str(), &public_st), 0);
    EXPECT_EQ(secret_st.st_mode & 07777, 0600u);
    EXPECT_EQ(public_st.st_mode & 07777, 0644u);
    EXPECT_NE(ReadFile(Path("keys/node.pub")).find(public_key), std::string::npos);
    EXPECT_EQ(ReadFile(Path("keys/node.key")).find(public_key), std::string::npos)
        << "the secret file holds the secret key only";

    ASSERT_EQ(Run({"-p", Path("keys/node.key")}, Path("print.log")), 0);
    EXPECT_EQ(trim_line(ReadFile(Path("print.log"))), public_key);

    // Nothing is overwritten: a second pair of the same name is refused, the first stays.
    const std::string before = ReadFile(Path("keys/node.key"));
    EXPECT_EQ(Run({"-k", Path("keys/node")}, Path("again.log")), 1);
    EXPECT_NE(ReadFile(Path("again.log")).find("never overwritten"), std::string::npos)
        << ReadFile(Path("again.log"));
    EXPECT_EQ(ReadFile(Path("keys/node.key")), before);

    // Secret key files that others could use, or that are not what they seem, are refused.
    struct Case {
        const char* name;
        std::function<std::string()> make;   // returns the path to give -p
        const char* reason;
    };
    const Case cases[] = {
        {"readable by the group", [&] {
             tfs_test::WriteFile(Path("group.key"), before);
             chmod(Path("group.key").c_str(), 0640);
             return Path("group.key");
         }, "chmod 600"},
        {"readable by others", [&] {
             tfs_test::WriteFile(Path("other.key"), before);
             chmod(Path("other.key").c_str(), 0604);
             return Path("other.key");
         }, "chmod 600"},
        {"a symbolic link", [&] {
             symlink(Path("keys/node.key").c_str(), Path("link.key").c_str());
             return Path("link.key");
         }, "symbolic link"},
        {"another user's", [&] {
             tfs_test::WriteFile(Path("foreign.key"), before);
             chmod(Path("foreign.key").c_str(), 0600);
             EXPECT_EQ(chown(Path("foreign.key").c_str(), 65534, 65534), 0);
             return Path("foreign.key");
         }, "belongs to user 65534"},
        {"no key in it", [&] {
             tfs_test::WriteFile(Path("empty.key"), "# nothing\n");
             chmod(Path("empty.key").c_str(), 0600);
             return Path("empty.key");
         }, "holds no key"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = Path("refused" + std::to_string(n++) + ".log");
        EXPECT_EQ(Run({"-p", c.make()}, log), 1);
        EXPECT_NE(ReadFile(log).find(c.reason), std::string::npos) << ReadFile(log);
    }
}

// A listed SLAVE node delivers; a plain client and a client whose key is not listed reach
// nothing, until the stranger's key is added to the directory (read again without a restart).
TEST_F(CorvexCurveTest, OnlyListedSlavesReachTheReceiver) {
    Fleet fleet = StartFleet();
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(fleet.server_conf.c_str(), CVX_NODE_SERVER, false, nullptr,
                                 nullptr, nullptr, -1, nullptr));
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(fleet.port);

    Stranger plain(endpoint);
    ASSERT_TRUE(plain.Send(data_frame(cvx_test_record("plain", 1, 300))));
    char stranger_public[41];
    char stranger_secret[41];
    ASSERT_EQ(zmq_curve_keypair(stranger_public, stranger_secret), 0);
    Stranger unlisted(endpoint, stranger_public, stranger_secret, fleet.server_public);
    ASSERT_TRUE(unlisted.Send(data_frame(cvx_test_record("unlisted", 2, 300))));
    // Both have been turned away once the node has logged them.
    ASSERT_TRUE(wait_for([&] {
        const std::string log = ReadFile(Path("server.log"));
        return log.find(std::string("public key ") + stranger_public) != std::string::npos &&
               log.find("Refused a connection on LISTEN:") != std::string::npos;
    })) << ReadFile(Path("server.log"));

    ASSERT_EQ(Send(fleet.slave_conf, 0, 200, "listed"), 0) << ReadFile(Path("sender.log"));
    auto got = Receive(cntrl, 201, 3000);
    ASSERT_EQ(got.size(), 200u) << "a stranger's record reached the receiver";
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].first, "listed") << i;
        ASSERT_EQ(got[i].second, i);
    }
    const std::string log = ReadFile(Path("server.log"));
    EXPECT_EQ(CountLinesWith(log, "Refused a connection from 127.0.0.1"), 1u)
        << "one line per address, though the stranger keeps trying: " << log;
    EXPECT_NE(log.find("not in CURVE_CLIENTS"), std::string::npos) << log;
    EXPECT_EQ(CountLinesWith(log, "Refused a connection on LISTEN:"), 1u) << log;

    // Listed now (the directory is read again while the node runs): the same key gets in.
    tfs_test::WriteFile(Path("clients/stranger.pub"), std::string(stranger_public) + "\n");
    ASSERT_TRUE(wait_for([&] {
        return ReadFile(Path("server.log")).find("2 SLAVE public key(s) accepted now") !=
               std::string::npos;
    })) << ReadFile(Path("server.log"));
    Stranger listed(endpoint, stranger_public, stranger_secret, fleet.server_public);
    ASSERT_TRUE(listed.Send(data_frame(cvx_test_record("now listed", 3, 300))));
    got = Receive(cntrl, 1);
    ASSERT_EQ(got.size(), 1u) << ReadFile(Path("server.log"));
    EXPECT_EQ(got[0].first, "now listed");
    EXPECT_EQ(got[0].second, 3u);
}

// What a node may grow by while flooded, in KiB: the bound the test states, or eight times it
// in a sanitizer build, whose shadow memory grows with everything the node touches.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kFloodGrowthKiB = 8 * 40 * 1024;
#else
constexpr long kFloodGrowthKiB = 40 * 1024;
#endif

// The resident memory of a process, in KiB (0 when it cannot be read).
long resident_kib(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Bounded resources, against a peer that holds a listed key: a frame over MAX_RECORD cuts
// its connection before the node allocates it; a flood of records while the receiver takes
// nothing stops at the node's bounds (its own queue, the library's per-connection queue, then
// TCP); a flood of bytes that are not the protocol is cut at the handshake. Through all of it
// the node stays up and within its stated bound, and the listed SLAVE node still delivers.
TEST_F(CorvexCurveTest, OversizedFramesAndFloodsCutOffOrHoldBackThePeerNotTheNode) {
    Fleet fleet;
    fleet.port = FreeLoopbackPort();
    fleet.server_public = MakeKeys("server-keys", "server");
    MakeKeys("slave-keys", "slave");
    mkdir(Path("clients").c_str(), 0755);
    ASSERT_EQ(rename(Path("slave-keys/slave.pub").c_str(), Path("clients/slave.pub").c_str()),
              0);
    char peer_public[41];
    char peer_secret[41];
    ASSERT_EQ(zmq_curve_keypair(peer_public, peer_secret), 0);
    tfs_test::WriteFile(Path("clients/peer.pub"), std::string(peer_public) + "\n");
    // 64 KiB records and 100 of them: the node holds at most 100 records (6.4 MiB) and the
    // library at most 100 frames (6.4 MiB) per connection.
    fleet.server_conf = StartNode(
        "server", ServerText(fleet.port, "MAX_RECORD = 64K\nHWM = 100\nCURVE_SECRET = " +
                                             Path("server-keys/server.key") +
                                             "\nCURVE_CLIENTS = " + Path("clients") + "\n"));
    fleet.slave_conf = StartNode(
        "slave", SlaveText(fleet.port, "CURVE_SECRET = " + Path("slave-keys/slave.key") +
                                           "\nCURVE_SERVER_KEY = " +
                                           Path("server-keys/server.pub") + "\n"));
    const pid_t server_pid = processes_[0]->pid;
    const long rss_before = resident_kib(server_pid);
    ASSERT_GT(rss_before, 0);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(fleet.port);

    {
        // One frame of 1 MiB: the connection is cut, and its record is never taken.
        Stranger big(endpoint, peer_public, peer_secret, fleet.server_public);
        ASSERT_TRUE(big.Send(data_frame(cvx_test_record("oversized", 1, 1 << 20))));
        ASSERT_TRUE(wait_for([&] {
            return ReadFile(Path("server.log")).find("on LISTEN closed") != std::string::npos;
        })) << ReadFile(Path("server.log"));
        EXPECT_NE(ReadFile(Path("server.log")).find("MAX_RECORD(65536)"), std::string::npos);
    }
    {
        // 2,000 records of 60 KiB (117 MiB) from a peer while nobody receives: the node takes
        // what its bounds allow and the rest waits with the peer.
        Stranger flood(endpoint, peer_public, peer_secret, fleet.server_public);
        int sent = 0;
        const auto record = data_frame(cvx_test_record("flood", 2, 60 << 10));
        for (int i = 0; i < 2000; ++i) {
            if (zmq_send(flood.socket, record.data(), record.size(), ZMQ_DONTWAIT) < 0) break;
            ++sent;
        }
        EXPECT_GT(sent, 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long rss = resident_kib(server_pid);
        // The stated bound: HWM records of MAX_RECORD held, the same again queued by the
        // library for this connection, and room for the node itself.
        EXPECT_LT(rss - rss_before, kFloodGrowthKiB) << "KiB grown while flooded";
    }
    {
        // 64 MiB of bytes that are not the protocol, on a raw TCP connection: cut at the
        // handshake, so the sender soon finds the connection closed.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(fleet.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
        std::vector<char> junk(1 << 20, 'x');
        size_t written = 0;
        for (int i = 0; i < 64; ++i) {
            ssize_t n = send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        close(fd);
        EXPECT_LT(written, size_t{64} << 20) << "the node read a flood of junk to its end";
        EXPECT_LT(resident_kib(server_pid) - rss_before, kFloodGrowthKiB);
    }

    // Still serving: the listed SLAVE node's records all arrive, none of the peer's oversized
    // one; the flood's records come first, since they were taken first.
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(fleet.server_conf.c_str(), CVX_NODE_SERVER, false, nullptr,
                                 nullptr, nullptr, -1, nullptr));
    ASSERT_EQ(Send(fleet.slave_conf, 0, 100, "after"), 0) << ReadFile(Path("sender.log"));
    auto got = Receive(cntrl, 100000, 3000);
    size_t after = 0;
    for (const auto& [key, index] : got) {
        EXPECT_NE(key, "oversized");
        if (key == "after") {
            EXPECT_EQ(index, after++);
        }
    }
    EXPECT_EQ(after, 100u) << ReadFile(Path("server.log"));
    EXPECT_EQ(kill(server_pid, 0), 0) << "the node is up";
}

// A SLAVE node whose key the server does not list yet says so, keeps its records in the
// spool and delivers them once its key is added, without a restart of either node.
TEST_F(CorvexCurveTest, ASlaveListedLaterDeliversWithoutARestart) {
    Fleet fleet = StartFleet(false);
    CvxCntrl cntrl;
    ASSERT_TRUE(cntrl.Initialize(fleet.server_conf.c_str(), CVX_NODE_SERVER, false, nullptr,
                                 nullptr, nullptr, -1, nullptr));
    ASSERT_EQ(Send(fleet.slave_conf, 0, 50, "waited"), 0) << ReadFile(Path("sender.log"));
    ASSERT_TRUE(wait_for([&] {
        return ReadFile(Path("slave.log")).find("refused this node's CURVE key") !=
               std::string::npos;
    })) << ReadFile(Path("slave.log"));
    EXPECT_EQ(CountLinesWith(ReadFile(Path("slave.log")), "refused this node's CURVE key"), 1u)
        << "said once, though it tries again every second";
    ASSERT_EQ(rename(Path("slave-keys/slave.pub").c_str(), Path("clients/slave.pub").c_str()), 0);
    auto got = Receive(cntrl, 50);
    ASSERT_EQ(got.size(), 50u) << ReadFile(Path("slave.log")) << ReadFile(Path("server.log"));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].first, "waited") << i;
        ASSERT_EQ(got[i].second, i);
    }
}

// Which nodes start: links that leave the host need keys or an explicit CURVE = OFF; keys
// that others may read are refused; loopback without keys runs with one warning.
TEST_F(CorvexCurveTest, NodesStartOnlyWithSafeLinksOrAnExplicitlyOpenOne) {
    const int port = FreeLoopbackPort();
    MakeKeys("k", "node");
    tfs_test::WriteFile(Path("k/shared.key"), ReadFile(Path("k/node.key")));
    chmod(Path("k/shared.key").c_str(), 0644);
    mkdir(Path("clients").c_str(), 0755);
    // 192.0.2.1 is an address of documentation (no host answers it): a slave only connects.
    struct Case {
        const char* name;
        bool server;
        std::string host;
        std::string extra;
        const char* refusal;   // nullptr: the node starts
    };
    const Case cases[] = {
        {"server on every address without keys", true, "*", "", "corvex -k"},
        {"server on 0.0.0.0 without keys", true, "0.0.0.0", "", "CURVE = OFF"},
        {"server on every address, open by choice", true, "*", "CURVE = OFF\n", nullptr},
        {"slave to another host without keys", false, "192.0.2.1", "", "corvex -k"},
        {"slave to another host, open by choice", false, "192.0.2.1", "CURVE = off\n", nullptr},
        {"server with a secret key others can read", true, "*",
         "CURVE_SECRET = " + Path("k/shared.key") + "\nCURVE_CLIENTS = " + Path("clients") + "\n",
         "chmod 600"},
        {"slave with a secret key others can read", false, "192.0.2.1",
         "CURVE_SECRET = " + Path("k/shared.key") + "\nCURVE_SERVER_KEY = " +
             Path("k/node.pub") + "\n",
         "chmod 600"},
        {"slave with keys but no server key", false, "192.0.2.1",
         "CURVE_SECRET = " + Path("k/node.key") + "\n", "CURVE_SERVER_KEY"},
        {"CURVE = ON without keys", true, "127.0.0.1", "CURVE = ON\n", "CURVE_SECRET"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "node" + std::to_string(n++);
        std::string text = c.server ? ServerText(port, c.extra, c.host)
                                    : SlaveText(port, c.extra, c.host);
        text += "LOCAL = " + Path(name + ".sock") + "\n";
        if (c.refusal) {
            std::string log;
            EXPECT_EQ(StartRefused(name, text, log), 1) << log;
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            std::string error;
            EXPECT_NE(cvx_probe_lock(Path(name + ".sock.lock"), error), CVX_LOCK_HELD);
            // The check finds it too, without starting.
            const std::string check = Path(name + "-check.log");
            EXPECT_EQ(Run({"-t", "-conf", Path(name + ".ini")}, check), 1);
            EXPECT_NE(ReadFile(check).find(c.refusal), std::string::npos) << ReadFile(check);
        } else {
            StartNode(name, text);
            processes_.clear();
        }
    }

    // Loopback without keys: it runs, and says once that its links are open.
    StartNode("loop", ServerText(port, "LOCAL = " + Path("loop.sock") + "\n"));
    EXPECT_EQ(CountLinesWith(ReadFile(Path("loop.log")), "no CURVE keys"), 1u)
        << ReadFile(Path("loop.log"));
}

}  // namespace
