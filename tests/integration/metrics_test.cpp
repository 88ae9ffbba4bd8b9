// The metrics listeners of the real programs (METRICS = host:port in each program's section):
// lines and records sent through real corvex nodes and a real tidefssvr (and a real tidefs
// mount) are counted where they pass, the text served at /metrics is valid exposition text
// (checked line by line here, and by promtool when installed), other paths give 404, and a
// listener that cannot start stops the program's start with a message naming the address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ext/corvex/cvx_local.h"
#include "tests/support/tfs_metrics_scrape.h"
#include "tests/support/tfs_svr_net.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

// The next four paths are built from these two strings at start-up. Objects of one source file are
// initialized in the order they are written, so kBin and kHelpers must stay above them.
const std::string kBin = TFS_PROGRAM_DIR;
const std::string kHelpers = TFS_HELPER_DIR;
const std::string kCorvex = kBin + "/corvex";
const std::string kServer = kBin + "/tidefssvr";
const std::string kSender = kHelpers + "/tfs_helper_tidefssvr_send";

using tfs_test::FreeLoopbackPort;
using tfs_test::Process;
using tfs_test::ReadFile;
using Samples = tfs_test::MetricSamples;

// Polls every 20 ms for up to 20 s by default. The tests drop the result and compare the awaited
// value themselves afterwards, so a timeout shows up as a failed comparison with the real content
// in the message.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 20000) {
    return tfs_test::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                             std::chrono::milliseconds(20));
}

// The shared scrape (checked as exposition text, and by promtool when installed).
auto& Scrape = tfs_test::ScrapeMetrics;
// Like Scrape above, a reference to the function itself and not a wrapper. Default arguments do
// not pass through such a reference, so a call has to give every parameter.
auto& Value = tfs_test::SampleValue;

// Waits until the sample at port reaches `want`; its last value. A node's listener starts
// once the node has set up its spool and sockets, a moment after it holds its lock: until it
// answers, the wait goes on rather than count a refused connection as a failure.
double WaitValue(int port, const std::string& key, double want) {
    // Stays -1 when no scrape came through before the timeout. No caller waits for a negative
    // value, so the comparison after the call then fails.
    double last = -1;
    wait_for([&] {
        // The first request only asks whether the listener answers. The scrape below is a second
        // request, so its values may be slightly newer than this one's.
        if (tfs_test::HttpRequest(port, "/metrics").status != 200) return false;
        last = Value(Scrape(port), key);
        // Equality, not "at least": a counter that has gone past `want` keeps the wait going until
        // the timeout, and the returned value then shows the excess. The numbers are small whole
        // ones, which a double holds exactly.
        return last == want;
    });
    return last;
}

// A listening TCP socket on 127.0.0.1 for the life of the object: an address in use.
class Occupied {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one at bind, and
    // getsockname reads it back. If a step fails, port_ stays -1, which the user of the object has
    // to check.
    Occupied() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Occupied() {
        // The constructor returns early on failure instead of throwing, so this also runs, and
        // closes the socket, when bind or listen failed.
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// The local ports of the TCP sockets that process `pid` listens on, in ascending order.
std::vector<int> ListeningTcpPorts(pid_t pid) {
    // Works in two steps: the links in /proc/<pid>/fd give the inode numbers of the process's
    // sockets, then the kernel's TCP tables give the port for each of those inodes that is
    // listening. The tables are those of the caller's network namespace, so the process must share
    // it.
    std::set<std::string> inodes;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // The error_code forms keep a process that ends meanwhile from throwing. The loop just stops,
    // and a directory that cannot be opened leads to an empty result.
    for (auto it = std::filesystem::directory_iterator(fds, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Separate from `ec`, which would end the loop: a descriptor closed between listing and
        // reading gives an empty target and is merely passed over.
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        // A link reads like "socket:[12345]", 14 characters: 8 go before the number and 1 after
        // it, so the length to take is 14 - 9 = 5.
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<int> ports;
    // A socket of the IPv6 family is listed in tcp6 alone, even when it also accepts IPv4
    // connections, so both tables are needed.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(ReadFile(table));
        std::string line;
        std::getline(in, line);   // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // Ten fields by blanks, though the heading has more names: in the rows the two queue
            // sizes are joined by a colon into one field, and so are the timer's two values. The
            // inode is found by this position, so no field may be left out.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // 0A is the kernel's hexadecimal code for the listening state. Connected sockets of
            // the same process are left out here.
            if (state != "0A" || !inodes.count(inode)) continue;
            // Address and port are both hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
            // The IPv6 addresses in tcp6 are written without colons, so the first colon is the
            // right one there too.
            ports.push_back(static_cast<int>(strtol(local.substr(local.find(':') + 1).c_str(),
                                                    nullptr, 16)));
        }
    }
    // The tables are not in port order, and the callers compare whole vectors. A port listened on
    // by two sockets appears twice.
    std::sort(ports.begin(), ports.end());
    return ports;
}

// The configuration writers share ports_: ServerConf enters the port a node will listen on, and
// SlaveConf and the expected peer labels read it. A server's configuration must therefore be
// written before that of a slave that names it.
class MetricsTest : public tfs_test::SvrNetTest {
protected:
    MetricsTest() : SvrNetTest("tfs_metrics_") {}

    // Gives a whole line with its line end, so that it can be joined to other keys. The section it
    // is appended to decides which program it is meant for.
    static std::string Metrics(int port) {
        return "METRICS = 127.0.0.1:" + std::to_string(port) + "\n";
    }

    // The configuration of a SERVER node (its CORVEX section with `cvx_extra`) and of the
    // tidefssvr beside it (`svr_section`, none when empty).
    std::string ServerConf(const std::string& name, const std::string& cvx_extra,
                           const std::string& svr_section) {
        // Each call picks a new port, and a repeated name replaces the old entry. To start a node
        // again at the same address, reuse the text returned here instead of calling again.
        ports_[name] = FreeLoopbackPort();
        return dir_.Write(name + ".ini",
                          "[CORVEX]\nMODE = SERVER\nNAME = " + name + "\nLOCAL = " +
                              Path(name + ".sock") + "\nLISTEN = 127.0.0.1:" +
                              std::to_string(ports_[name]) + "\n" + cvx_extra +
                              (svr_section.empty() ? "" : "\n[TIDEFSSVR]\n" + svr_section));
    }

    std::string SlaveConf(const std::string& name, const std::string& server,
                          const std::string& cvx_extra) {
        // at() throws for a server without an entry, where operator[] would quietly insert port 0
        // and write it into the file.
        return dir_.Write(name + ".ini", "[CORVEX]\nMODE = SLAVE\nNAME = " + name + "\nLOCAL = " +
                                             Path(name + ".sock") + "\nSERVER = 127.0.0.1:" +
                                             std::to_string(ports_.at(server)) + "\n" +
                                             cvx_extra);
    }

    // Sends one record per entry (path, then its text lines) through the slave of `conf`.
    void Send(const std::string& slave_conf,
              const std::vector<std::pair<std::string, std::vector<std::string>>>& records) {
        std::string list;
        for (const auto& [path, lines] : records) {
            // The five fields between path and text are the same for every record, so the records
            // of a test differ only in their path and lines.
            list += path + "\t4242\t31337\t1700000000\t123456789\thostA";
            // The doubled backslashes put the characters \n and \0 into the file, not the control
            // bytes: a real tab separates fields here and a real line end closes the record.
            // {"two", "three"} thus stays one row with two text fields.
            for (const std::string& line : lines) list += "\t" + line + "\\n\\0";
            list += "\n";
        }
        std::string file = dir_.Write("records.txt", list);
        Process sender(tfs_test::StartLoggedProgram({kSender, slave_conf, file}, Path("sender.log")));
        // Waiting for the end lets the next Send reuse both files. Status 0 says only that the
        // sender has finished, so tests wait for the output separately. A failed ASSERT leaves
        // just this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(sender.Wait(), 0) << ReadFile(Path("sender.log"));
    }

    // Runs `args` to its end (a start that must fail); its exit status and what it wrote.
    int RunToEnd(const std::vector<std::string>& args, std::string& output) {
        const std::string log = Path("run.log");
        // Without this, text of an earlier run could satisfy a search in the output of this one. A
        // missing file is no error for remove.
        std::filesystem::remove(log);
        Process p(tfs_test::StartLoggedProgram(args, log));
        const int status = p.Wait(30000);
        output = ReadFile(log);
        return status;
    }
};

TEST_F(MetricsTest, CorvexNodesAndTidefssvrCountEveryRecordTheyCarry) {
    const int slave_port = FreeLoopbackPort();
    const int server_port = FreeLoopbackPort();
    const int svr_port = FreeLoopbackPort();
    const std::string base = Path("out");
    // Only the base directory is made. "nodir" below it must stay absent, or the record meant to
    // fail would be written.
    std::filesystem::create_directories(base);
    const std::string server = ServerConf("server", Metrics(server_port),
                                          "FILE_BASEDIR = " + base + "\n" + Metrics(svr_port));
    const std::string slave = SlaveConf("slave", "server", Metrics(slave_port));
    ASSERT_NO_FATAL_FAILURE(StartNode("server", server));
    ASSERT_NO_FATAL_FAILURE(StartNode("slave", slave));
    ASSERT_NO_FATAL_FAILURE(StartSvr("svr", server));
    // Five good records (nine lines), one whose path leaves the base directory (refused as
    // malformed), one whose directory is missing (a failed write).
    ASSERT_NO_FATAL_FAILURE(Send(slave, {{"a.log", {"one"}},
                                         {"a.log", {"two", "three"}},
                                         {"../escape.log", {"out"}},
                                         {"a.log", {"four", "five", "six"}},
                                         {"nodir/lost.log", {"lost", "too"}},
                                         {"a.log", {"seven"}},
                                         {"a.log", {"eight", "nine"}}}));
    const std::string want = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\n";
    // "At least" ends the wait on surplus text as well, and the exact comparison below then
    // reports it at once instead of after the timeout.
    wait_for([&] { return ReadFile(base + "/a.log").size() >= want.size(); });
    ASSERT_EQ(ReadFile(base + "/a.log"), want);
    // The file can be complete a moment before the counter is seen at its final value, so this one
    // is waited for. The samples below are then read once each.
    ASSERT_EQ(WaitValue(svr_port, "tidefssvr_records_received_total", 7), 7);

    const std::string peer = "127.0.0.1:" + std::to_string(ports_["server"]);
    const Samples at_slave = Scrape(slave_port);
    // The nodes count all seven, including the two records that never reach a file: whether a path
    // is acceptable or can be opened is judged by tidefssvr alone.
    EXPECT_EQ(Value(at_slave, "corvex_records_received_total{from=\"local\"}"), 7);
    EXPECT_EQ(Value(at_slave, "corvex_records_sent_total{to=\"peer\"}"), 7);
    EXPECT_EQ(Value(at_slave, "corvex_records_dropped_total"), 0);
    EXPECT_EQ(Value(at_slave, "corvex_queue_depth"), 0);
    EXPECT_EQ(Value(at_slave, "corvex_peer_up{peer=\"" + peer + "\"}"), 1);

    const Samples at_server = Scrape(server_port);
    EXPECT_EQ(Value(at_server, "corvex_records_received_total{from=\"peer\"}"), 7);
    EXPECT_EQ(Value(at_server, "corvex_records_sent_total{to=\"receiver\"}"), 7);
    EXPECT_EQ(Value(at_server, "corvex_records_dropped_total"), 0);
    EXPECT_EQ(Value(at_server, "corvex_queue_depth"), 0);
    EXPECT_EQ(Value(at_server, "corvex_receivers"), 1);

    const Samples at_svr = Scrape(svr_port);
    // The seven records split into 5 written, 1 malformed and 1 failed. The good ones hold 1 + 2 +
    // 3 + 1 + 2 = 9 lines and 45 bytes with their line ends. The failure counts once although its
    // record has two lines.
    const std::map<std::string, double> expected = {
        {"tidefssvr_records_received_total", 7},
        {"tidefssvr_records_malformed_total", 1},
        {"tidefssvr_lines_written_total{output=\"file\"}", 9},
        {"tidefssvr_bytes_written_total{output=\"file\"}", static_cast<double>(want.size())},
        {"tidefssvr_write_failures_total{output=\"file\"}", 1},
        {"tidefssvr_lines_written_total{output=\"plugin\"}", 0},
        {"tidefssvr_bytes_written_total{output=\"plugin\"}", 0},
        {"tidefssvr_write_failures_total{output=\"plugin\"}", 0},
        {"tidefssvr_records_forwarded_total", 0},
        {"tidefssvr_forward_failures_total", 0},
        {"tidefssvr_records_duplicate_total", 0},
        {"tidefssvr_plugin_restarts_total", 0},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(Value(at_svr, key), value) << key;
    // Fails as soon as tidefssvr serves a sample that is not in the map, so a new metric must be
    // added there. It also means that counters still at zero are served.
    EXPECT_EQ(at_svr.size(), expected.size());

    for (int port : {slave_port, server_port, svr_port}) {
        // "/metric" and "/metrics/x" are a shortened and a lengthened form of the real path:
        // neither may be answered as if it were /metrics.
        for (const char* path : {"/", "/metric", "/metrics/x", "/other"}) {
            EXPECT_EQ(tfs_test::HttpRequest(port, path).status, 404) << port << path;
        }
    }
}

TEST_F(MetricsTest, TidefssvrCountsPluginLinesRestartsAndForwardedRecords) {
    const int svr_port = FreeLoopbackPort();
    const std::string marker = Path("plug.marker");
    // A second network that takes the forwarded records.
    const std::string next = ServerConf("next", "", "");
    // Used twice: it starts the node here, and tidefssvr gets the same file as TRANSCONF to find
    // that node when forwarding. Both nodes are up before tidefssvr starts.
    const std::string next_slave = SlaveConf("next_slave", "next", "");
    ASSERT_NO_FATAL_FAILURE(StartNode("next", next));
    ASSERT_NO_FATAL_FAILURE(StartNode("next_slave", next_slave));
    // The unify plug-in copies one line into the unify file and ends; it is started again
    // for the next.
    const std::string server = ServerConf(
        "server", "",
        "TYPE = BOTH\nFILE_BASEDIR = " + Path("out") + "\nFILE_UNIFY = all.log\nPLUGIN = " + kHelpers +
            "/tfs_helper_plugin_sink --lines 1 --marker " + marker + "\nTRANSCONF = " +
            next_slave + "\n" + Metrics(svr_port));
    const std::string slave = SlaveConf("slave", "server", "");
    ASSERT_NO_FATAL_FAILURE(StartNode("server", server));
    ASSERT_NO_FATAL_FAILURE(StartNode("slave", slave));
    ASSERT_NO_FATAL_FAILURE(StartSvr("svr", server));
    std::string want;
    // One line at a time, each awaited in the unify file before the next is sent. The plug-in ends
    // after every line, so each one after the first has to reach a newly started plug-in.
    for (const char* line : {"first", "second", "third"}) {
        ASSERT_NO_FATAL_FAILURE(Send(slave, {{"p.log", {line}}}));
        want += std::string(line) + "\n";
        wait_for([&] { return ReadFile(Path("out/all.log")).size() >= want.size(); });
        ASSERT_EQ(ReadFile(Path("out/all.log")), want);
    }
    // Three ends, three restarts: four starts.
    wait_for([&] {
        // The marker file is read as holding one line per start of the plug-in. The first start is
        // no restart, so four lines here go with a counter of 3.
        const std::string text = ReadFile(marker);
        return std::count(text.begin(), text.end(), '\n') >= 4;
    });
    EXPECT_EQ(WaitValue(svr_port, "tidefssvr_plugin_restarts_total", 3), 3);
    const Samples at_svr = Scrape(svr_port);
    // The 19 bytes are the three words with their line ends, 6 + 7 + 6. The file output stays at 0
    // although all.log fills up, because the plug-in writes that file and not tidefssvr.
    const std::map<std::string, double> expected = {
        {"tidefssvr_records_received_total", 3},
        {"tidefssvr_records_malformed_total", 0},
        {"tidefssvr_lines_written_total{output=\"plugin\"}", 3},
        {"tidefssvr_bytes_written_total{output=\"plugin\"}", static_cast<double>(want.size())},
        {"tidefssvr_write_failures_total{output=\"plugin\"}", 0},
        {"tidefssvr_lines_written_total{output=\"file\"}", 0},
        {"tidefssvr_records_forwarded_total", 3},
        {"tidefssvr_forward_failures_total", 0},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(Value(at_svr, key), value) << key;
}

TEST_F(MetricsTest, SlaveShowsEachLinkGoingDownAndComingBack) {
    const int slave_port = FreeLoopbackPort();
    const std::string server = ServerConf("server", "", "");
    const std::string other = ServerConf("other", "", "");
    // Written out by hand because SlaveConf takes a single server. Both ports are already known
    // from the two ServerConf calls, though "other" is not started yet.
    const std::string slave = dir_.Write(
        "slave.ini", "[CORVEX]\nMODE = SLAVE\nNAME = slave\nLOCAL = " + Path("slave.sock") +
                         "\nSERVER = 127.0.0.1:" + std::to_string(ports_["server"]) +
                         ", 127.0.0.1:" + std::to_string(ports_["other"]) + "\n" +
                         Metrics(slave_port));
    ASSERT_NO_FATAL_FAILURE(StartNode("server", server));
    ASSERT_NO_FATAL_FAILURE(StartNode("slave", slave));
    const std::string up = "corvex_peer_up{peer=\"127.0.0.1:" + std::to_string(ports_["server"]) + "\"}";
    const std::string other_up = "corvex_peer_up{peer=\"127.0.0.1:" + std::to_string(ports_["other"]) + "\"}";
    EXPECT_EQ(WaitValue(slave_port, up, 1), 1);
    // A link that was never up is already served, with value 0. No wait is needed, since nothing
    // listens at that address before the next step.
    EXPECT_EQ(Value(Scrape(slave_port), other_up), 0);
    ASSERT_NO_FATAL_FAILURE(StartNode("other", other));
    EXPECT_EQ(WaitValue(slave_port, other_up, 1), 1);
    nodes_["server"]->Kill();   // and reaped
    EXPECT_EQ(WaitValue(slave_port, up, 0), 0);
    // The loss of one server must not touch the sample of the other link.
    EXPECT_EQ(Value(Scrape(slave_port), other_up), 1);
    // The same configuration means the same LISTEN port, so the slave finds the server again at
    // the address it knows, and the sample keeps its label.
    ASSERT_NO_FATAL_FAILURE(StartNode("server", server));
    EXPECT_EQ(WaitValue(slave_port, up, 1), 1);
}

TEST_F(MetricsTest, AListenerThatCannotStartStopsTheStartNamingTheAddress) {
    // Must live until the loop has ended, as its destructor frees the port that two of the cases
    // need to be in use.
    Occupied taken;
    ASSERT_GT(taken.port(), 0);
    const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
    const std::string base = Path("out");
    std::filesystem::create_directories(base);
    struct Case {
        const char* program;
        std::string address;
        const char* says;
    };
    // The address in use is well formed and fails only when the listener is opened. The others are
    // refused as text: 70000 is above 65535, one bracket is never closed, and "localhost" has no
    // port.
    const std::vector<Case> cases = {
        {"corvex", in_use, "Address already in use"},
        {"corvex", "127.0.0.1:70000", "no port from 1 to 65535"},
        {"corvex", "[::1:9100", "unclosed IPv6 bracket"},
        {"tidefssvr", in_use, "Address already in use"},
        {"tidefssvr", "127.0.0.1:70000", "no port from 1 to 65535"},
        {"tidefssvr", "localhost", "must be host:port"},
    };
    for (const Case& c : cases) {
        const std::string program = c.program;
        const std::string metrics = "METRICS = " + c.address + "\n";
        // The key goes into the section of the program under test only. No node is started for the
        // tidefssvr cases either, so the message has to come without one.
        const std::string conf =
            program == "corvex"
                ? ServerConf("node", metrics, "")
                : ServerConf("node", "", "FILE_BASEDIR = " + base + "\n" + metrics);
        std::string output;
        const int status =
            program == "corvex" ? RunToEnd({kCorvex, "-conf", conf}, output)
                                : RunToEnd({kServer, "-conf", conf, "-d", "err"}, output);
        EXPECT_EQ(status, 1) << program << " " << c.address << ": " << output;
        // Address and reason are looked for separately, so the wording between them may change
        // without breaking the test.
        EXPECT_NE(output.find(c.address), std::string::npos) << program << ": " << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << program << ": " << output;
    }
}

TEST_F(MetricsTest, TheKeyIsReadFromYamlAndJsonToo) {
    const int node_port = FreeLoopbackPort();
    const int svr_port = FreeLoopbackPort();
    const int listen = FreeLoopbackPort();
    const std::string base = Path("out");
    std::filesystem::create_directories(base);
    const std::string yaml = dir_.Write(
        "server.yaml", "CORVEX:\n  MODE: SERVER\n  NAME: server\n  LOCAL: " + Path("server.sock") +
                           "\n  LISTEN: 127.0.0.1:" + std::to_string(listen) +
                           "\nTIDEFSSVR:\n  FILE_BASEDIR: " + base + "\n  METRICS: \"127.0.0.1:" +
                           std::to_string(svr_port) + "\"\n");
    // This text is itself handed over as the configuration, while the YAML above is a file. Both
    // name the same LOCAL socket and LISTEN port, and each holds METRICS for one program only.
    const std::string json = "{\"CORVEX\": {\"MODE\": \"SERVER\", \"NAME\": \"server\", \"LOCAL\": \"" +
                             Path("server.sock") + "\", \"LISTEN\": \"127.0.0.1:" +
                             std::to_string(listen) + "\", \"METRICS\": \"127.0.0.1:" +
                             std::to_string(node_port) + "\"}}";
    ASSERT_NO_FATAL_FAILURE(StartNode("server", json));
    ASSERT_NO_FATAL_FAILURE(StartSvr("svr", yaml));
    // Reaching 1 shows more than the listener: tidefssvr, configured from YAML, has connected to
    // the node configured from JSON.
    EXPECT_EQ(WaitValue(node_port, "corvex_receivers", 1), 1);
    EXPECT_EQ(Value(Scrape(svr_port), "tidefssvr_records_received_total"), 0);
}

TEST_F(MetricsTest, TheConfigurationCheckJudgesTheKeyOfEachProgram) {
    const std::string tidefs = kBin + "/tidefs";
    struct Case {
        const char* section;   // the program's own
        const char* value;
        int status;
        const char* says;      // on standard error when refused
    };
    const std::vector<Case> cases = {
        {"CORVEX", "127.0.0.1:9100", 0, ""},
        {"CORVEX", "[::1]:9100", 0, ""},
        {"CORVEX", "127.0.0.1:99999", 1, "METRICS (127.0.0.1:99999) has no port from 1 to 65535"},
        {"TIDEFSSVR", "*:9100", 0, ""},
        {"TIDEFSSVR", "nohost", 1, "value(nohost) of key(METRICS) in section([TIDEFSSVR]) is refused"},
        {"TIDEFS", "localhost:9100", 0, ""},
        {"TIDEFS", "[::1", 1, "value([::1) of key(METRICS) in section([TIDEFS]) is refused"},
    };
    const std::string base = Path("out");
    std::filesystem::create_directories(base);
    for (const Case& c : cases) {
        const std::string section = c.section;
        const std::string metrics = std::string("METRICS = ") + c.value + "\n";
        // Every case gets all three sections, with METRICS in the judged one alone, so a refusal
        // can only concern that section's key.
        std::string text = "[CORVEX]\nMODE = SERVER\nLISTEN = 127.0.0.1:7000\n" +
                           (section == "CORVEX" ? metrics : "") + "[TIDEFSSVR]\nFILE_BASEDIR = " +
                           base + "\n" + (section == "TIDEFSSVR" ? metrics : "") + "[TIDEFS]\n" +
                           (section == "TIDEFS" ? metrics : "QRYTYPE = MEMORY\n");
        const std::string conf = dir_.Write("check.ini", text);
        std::vector<std::string> args;
        // tidefs takes its file as a mount option, the other two after -conf. A case with a new
        // section name needs its own line here, or args stays empty.
        if (section == "CORVEX") args = {kCorvex, "-t", "-conf", conf};
        if (section == "TIDEFSSVR") args = {kServer, "-t", "-conf", conf};
        if (section == "TIDEFS") args = {tidefs, "-t", "-o", "conf=" + conf};
        std::string output;
        EXPECT_EQ(RunToEnd(args, output), c.status) << c.section << " " << c.value << ": " << output;
        if (c.status == 0) {
            EXPECT_NE(output.find("configuration OK"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find(c.says), std::string::npos) << output;
        }
    }
}

TEST_F(MetricsTest, WithoutTheKeyNoProgramListens) {
    const std::string base = Path("out");
    std::filesystem::create_directories(base);
    const std::string server = ServerConf("server", "", "FILE_BASEDIR = " + base + "\n");
    ASSERT_NO_FATAL_FAILURE(StartNode("server", server));
    ASSERT_NO_FATAL_FAILURE(StartSvr("svr", server));
    // The node listens on LISTEN alone, the server on nothing.
    EXPECT_EQ(ListeningTcpPorts(nodes_["server"]->pid),
              std::vector<int>{ports_["server"]});
    // Only listening sockets are compared, so an outgoing TCP connection of tidefssvr would not
    // count against it.
    EXPECT_EQ(ListeningTcpPorts(servers_["svr"]->pid), std::vector<int>{});
}

}  // namespace
