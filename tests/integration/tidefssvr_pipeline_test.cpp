// tidefssvr end to end: records set into a transaction-enabled store by a sending process go
// through a real corvex SLAVE node and a real SERVER node (loopback ports chosen at run time)
// to a real tidefssvr process, which writes them to files, feeds plug-in processes, or
// forwards them through its own store (in memory or in a file) to a second network. Also the
// start-up failures of that store, the orderly stop (SIGHUP), the wait for a local node that
// went and the join once it is back, and the delivery state that makes records sent again be
// skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

#include "ext/corvex/cvx_local.h"
#include "ext/corvex/cvx_proto.h"
#include "tests/support/tfs_metrics_scrape.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_svr_net.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tidefssvr_records.h"

namespace {

const std::string kServer = std::string(TFS_PROGRAM_DIR) + "/tidefssvr";
const std::string kSender = std::string(TFS_HELPER_DIR) + "/tfs_helper_tidefssvr_send";
const std::string kSink = std::string(TFS_HELPER_DIR) + "/tfs_helper_plugin_sink";

using tfs_test::FreeLoopbackPort;
using tfs_test::Process;
using tfs_test::ReadFile;

bool wait_for(const std::function<bool()>& done, int timeout_ms = 20000) {
    return tfs_test::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                             std::chrono::milliseconds(20));
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

// One record of the sending helper: path, client pid, writer pid, time, host, data lines (with
// the helper's escapes, each line sent as written: a text line ends in "\n\0").
struct SendRecord {
    std::string path;
    std::vector<std::string> lines;
    std::string host = "hostA";
    std::string writer_pid = "31337";
    std::string sec = "1700000000";
    std::string nsec = "123456789";
    std::string client_pid = "4242";
};

class TidefssvrTest : public tfs_test::SvrNetTest {
protected:
    TidefssvrTest() : SvrNetTest("tfs_svrpipe_") {}

    // A SERVER node and the tidefssvr section in one configuration file, as a receiving host
    // has it; the node is started. Returns the file.
    std::string StartServerNode(const std::string& name, const std::string& svr_section) {
        int port = FreeLoopbackPort();
        ports_[name] = port;
        std::string conf = dir_.Write(
            name + ".ini", "[CORVEX]\nMODE = SERVER\nNAME = " + name + "\nLOCAL = " +
                               Path(name + ".sock") + "\nLISTEN = 127.0.0.1:" +
                               std::to_string(port) + "\n\n[TIDEFSSVR]\n" + svr_section);
        StartNode(name, conf);
        return conf;
    }

    std::string StartSlaveNode(const std::string& name, const std::string& server) {
        std::string conf = dir_.Write(
            name + ".ini", "[CORVEX]\nMODE = SLAVE\nNAME = " + name + "\nLOCAL = " +
                               Path(name + ".sock") + "\nSERVER = 127.0.0.1:" +
                               std::to_string(ports_.at(server)) + "\n");
        StartNode(name, conf);
        return conf;
    }

    // Runs the sending helper to its end over the SLAVE node of `slave_conf`.
    void Send(const std::string& slave_conf, const std::vector<SendRecord>& records) {
        std::string list;
        for (const SendRecord& r : records) {
            list += r.path + "\t" + r.client_pid + "\t" + r.writer_pid + "\t" + r.sec + "\t" +
                    r.nsec + "\t" + r.host;
            for (const std::string& line : r.lines) list += "\t" + line;
            list += "\n";
        }
        std::string file = dir_.Write("records" + std::to_string(++sends_) + ".txt", list);
        Process sender(tfs_test::StartLoggedProgram({kSender, slave_conf, file}, Path("sender.log")));
        ASSERT_EQ(sender.Wait(), 0) << ReadFile(Path("sender.log"));
    }

    // Waits until the file holds exactly `want`; then the test compares once more.
    void ExpectFile(const std::string& path, const std::string& want) {
        wait_for([&] { return ReadFile(path).size() >= want.size(); });
        EXPECT_SAME_BYTES(want, ReadFile(path)) << path;
    }

    static SendRecord Text(const std::string& path, std::vector<std::string> texts) {
        SendRecord r;
        r.path = path;
        for (auto& t : texts) r.lines.push_back(t + "\\n\\0");
        return r;
    }

    int sends_ = 0;
};

TEST_F(TidefssvrTest, RecordsLandPerPathBelowTheBaseDirectory) {
    const std::string base = Path("out");
    std::filesystem::create_directories(base + "/d1/d2");
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + base + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    Send(slave, {Text("top.log", {"first", "second"}), Text("d1/d2/deep.log", {"deep one"}),
                 Text("top.log", {"third"}), Text("nodir/lost.log", {"lost"}),
                 Text("../escape.log", {"escape"})});
    ExpectFile(base + "/top.log", "first\nsecond\nthird\n");
    ExpectFile(base + "/d1/d2/deep.log", "deep one\n");
    // The missing directory is not made and the ".." path never leaves the base.
    wait_for([&] { return count_of(ReadFile(Path("svr.log")), "has \"..\" or \".\"") > 0; });
    EXPECT_FALSE(std::filesystem::exists(base + "/nodir"));
    EXPECT_FALSE(std::filesystem::exists(Path("escape.log")));
    EXPECT_EQ(count_of(ReadFile(Path("svr.log")), "Could not write to output file(" + base + "/nodir/lost.log)."), 1u);
    // What was delivered is kept beside the base directory, not among the outputs.
    EXPECT_TRUE(std::filesystem::exists(base + ".delivered"));
    EXPECT_FALSE(std::filesystem::exists(base + "/.delivered"));
}

TEST_F(TidefssvrTest, EveryRecordOfEveryPathLandsInTheUnifyFileInArrivalOrder) {
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") +
                                                     "\nFILE_UNIFY = logs/all.log\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    std::vector<SendRecord> records;
    std::string want;
    for (int i = 0; i < 50; ++i) {
        std::string path = "p" + std::to_string(i % 3) + ".log";
        records.push_back(Text(path, {path + " " + std::to_string(i)}));
        want += path + " " + std::to_string(i) + "\n";
    }
    Send(slave, records);
    ExpectFile(Path("out/logs/all.log"), want);
    EXPECT_FALSE(std::filesystem::exists(Path("out/p0.log")));
}

TEST_F(TidefssvrTest, FormatAndTimeFormatRenderEveryField) {
    tfs_test::ScopedEnv env;
    env.Set("TZ", "UTC");
    std::filesystem::create_directories(Path("out/d1"));
    std::string conf = StartServerNode(
        "server", "FILE_BASEDIR = " + Path("out") +
                      "\nFORMAT = \"%T|%H|%P|%F|%f|[%l]|%%|\\x41\\t%L\"\n"
                      "FILE_TIMEFORM = \"%Y-%m-%d %H:%M:%S.%- %%\"\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    SendRecord r = Text("d1/f.log", {"  padded line "});
    SendRecord r2 = Text("d1/f.log", {"next"});
    r2.host = "hostB";
    r2.writer_pid = "7";
    r2.sec = "1700000001";
    r2.nsec = "5";
    Send(slave, {r, r2});
    ExpectFile(Path("out/d1/f.log"),
               "2023-11-14 22:13:20.123456789 %|hostA|31337|d1/f.log|f.log|[padded line]|%|A\t"
               "  padded line \n"
               "2023-11-14 22:13:21.000000005 %|hostB|7|d1/f.log|f.log|[next]|%|A\tnext\n");
}

TEST_F(TidefssvrTest, BinaryModeWritesEveryByteRaw) {
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") + "\nBINTRANS = yes\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    SendRecord r;
    r.path = "data.bin";
    // A NUL with data after it, which text mode refuses, is data here, and so is an LF.
    r.lines = {"\\0\\x01\\xff\\n\\0", "tail\\0\\0", "x\\0y\\nz"};
    Send(slave, {r});
    ExpectFile(Path("out/data.bin"), std::string("\0\x01\xff\n\0tail\0\0x\0y\nz", 16));
}

// Text records hand-built the way tidefs makes them, and some no tidefs makes: a NUL, LF or CR
// inside a line with data after it (what follows could pose as any host's line). A refused
// record writes nothing, and tidefssvr goes on with the next record.
TEST_F(TidefssvrTest, TextRecordsWithALineEndInsideALineAreRefusedWholeAndTheRestLand) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;  // the helper's escapes, each line as sent
        std::string want;                // the file's bytes; empty: refused
    };
    const std::vector<Case> cases = {
        {"trailing_lf", {"one\\n\\0", "two\\n\\0"}, "one\ntwo\n"},
        {"trailing_crlf", {"dos\\r\\n\\0"}, "dos\r\n"},
        {"ended_at_nul", {"cut\\0"}, "cut"},
        // A line end inside a line: the text after it would pose as a line of its own.
        {"inner_lf", {"error\\n\\n\\0"}, ""},
        {"inner_cr", {"a\\rb\\n\\0"}, ""},
        {"lf_then_forged_line", {"ok\\nattacker-host pid=1 a.log: forged\\n\\0"}, ""},
        {"inner_nul", {"a\\0b\\n\\0"}, ""},
        {"nul_then_forged_line",
         {"fine\\n\\0", "x\\0\\nattacker-host pid=1 a.log: forged\\n\\0"}, ""},
    };
    const std::string base = Path("out");
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + base + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    std::vector<SendRecord> records;
    for (const Case& c : cases) {
        SendRecord r;
        r.path = c.name + ".log";
        r.lines = c.lines;
        records.push_back(r);
    }
    // Last, after every refused one: once it is written every case was taken.
    records.push_back(Text("after.log", {"still serving"}));
    Send(slave, records);
    ExpectFile(base + "/after.log", "still serving\n");
    size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = base + "/" + c.name + ".log";
        if (c.want.empty()) {
            ++refused;
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_EQ(count_of(ReadFile(Path("svr.log")), "Refused a record for path(" +
                                                              c.name + ".log)"),
                      1u);
        } else {
            EXPECT_SAME_BYTES(c.want, ReadFile(file));
        }
    }
    const std::string log = ReadFile(Path("svr.log"));
    EXPECT_EQ(count_of(log, "holds a NUL byte before its end") +
                  count_of(log, "holds an LF before its end") +
                  count_of(log, "holds a CR before its end"),
              refused);
    EXPECT_EQ(count_of(log, "holds an LF before its end"), 2u);   // inner_lf, lf_then_forged
}

TEST_F(TidefssvrTest, UnifyPluginGetsEveryLineAndStartsOnce) {
    std::string marker = Path("marker");
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") +
                                                     "\nFILE_UNIFY = all.log\nPLUGIN = " + kSink +
                                                     " --marker " + marker + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    Send(slave, {Text("a.log", {"a1", "a2"}), Text("b.log", {"b1"})});
    ExpectFile(Path("out/all.log"), "a1\na2\nb1\n");
    EXPECT_EQ(count_of(ReadFile(marker), "started"), 1u);
}

TEST_F(TidefssvrTest, PerPathPluginsStartOnTheFirstLineOfEachPath) {
    std::string marker = Path("marker");
    std::filesystem::create_directories(Path("out/sub"));
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") + "\nPLUGIN = " +
                                                     kSink + " --marker " + marker + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    // The template itself never runs.
    EXPECT_EQ(ReadFile(marker), "");
    Send(slave, {Text("a.log", {"a1"}), Text("sub/b.log", {"b1", "b2"}), Text("a.log", {"a2"})});
    ExpectFile(Path("out/a.log"), "a1\na2\n");
    ExpectFile(Path("out/sub/b.log"), "b1\nb2\n");
    EXPECT_EQ(count_of(ReadFile(marker), "started"), 2u);
    Send(slave, {Text("sub/b.log", {"b3"})});
    ExpectFile(Path("out/sub/b.log"), "b1\nb2\nb3\n");
    EXPECT_EQ(count_of(ReadFile(marker), "started"), 2u);
}

TEST_F(TidefssvrTest, TypeBothWritesAndForwardsTheUnchangedRecordToASecondNetwork) {
    std::filesystem::create_directories(Path("out2/d"));
    std::filesystem::create_directories(Path("out1/d"));
    std::string conf2 = StartServerNode("server2", "FILE_BASEDIR = " + Path("out2") + "\n");
    std::string slave2 = StartSlaveNode("slave2", "server2");
    std::string conf1 = StartServerNode(
        "server1", "TYPE = BOTH\nFILE_BASEDIR = " + Path("out1") +
                       "\nFORMAT = \"[%H %P] %L\"\nTRANSCONF = " + slave2 + "\n");
    std::string slave1 = StartSlaveNode("slave1", "server1");
    StartSvr("svr2", conf2);
    StartSvr("svr1", conf1);
    Send(slave1, {Text("d/x.log", {"one", "two"}), Text("d/x.log", {"three"})});
    ExpectFile(Path("out1/d/x.log"), "[hostA 31337] one\n[hostA 31337] two\n[hostA 31337] three\n");
    // The second server gets the records as the client sent them: its pass-through output
    // shows the data without the first server's rendering.
    ExpectFile(Path("out2/d/x.log"), "one\ntwo\nthree\n");
}

TEST_F(TidefssvrTest, FileStoreIsMadeAfreshForwardsAndStopsWithZero) {
    // QRYINIT removes what lies at QRYFILE (here bytes no store could open) before the attach.
    std::filesystem::create_directories(Path("out2"));
    const std::string store = dir_.Write("fwd.qry", "not a store file");
    std::string conf2 = StartServerNode("server2", "FILE_BASEDIR = " + Path("out2") + "\n");
    std::string slave2 = StartSlaveNode("slave2", "server2");
    std::string conf1 = StartServerNode("server1", "TYPE = TRANS\nQRYTYPE = FILE\nQRYFILE = " +
                                                       store + "\nTRANSCONF = " + slave2 + "\n");
    std::string slave1 = StartSlaveNode("slave1", "server1");
    StartSvr("svr2", conf2);
    StartSvr("svr1", conf1);
    Process* svr1 = Svr("svr1");
    Send(slave1, {Text("x.log", {"one", "two"}), Text("x.log", {"three"})});
    ExpectFile(Path("out2/x.log"), "one\ntwo\nthree\n");
    EXPECT_NE(ReadFile(store), "not a store file");
    // Without an output, what was delivered is kept beside the node's socket.
    EXPECT_TRUE(std::filesystem::exists(Path("server1.sock.delivered")));
    svr1->Signal(SIGHUP);
    EXPECT_EQ(svr1->Wait(), 0) << ReadFile(Path("svr1.log"));
    EXPECT_EQ(count_of(ReadFile(Path("svr1.log")), "but continue..."), 0u) << ReadFile(Path("svr1.log"));
}

TEST_F(TidefssvrTest, ForwardingStoreFailuresEndTheStartWithOne) {
    // The node runs, so every case gets past the join to the building of its own store.
    std::string conf = StartServerNode("server", "");
    const std::string not_running_slave = dir_.Write(
        "noslave.ini", "[CORVEX]\nMODE = SLAVE\nLOCAL = " + Path("noslave.sock") +
                           "\nSERVER = 127.0.0.1:1\n");
    std::filesystem::create_directories(Path("store.dir"));
    const std::string marker = Path("marker");
    struct Case {
        const char* name;
        std::string section;
        std::vector<std::string> present;
    };
    const Case cases[] = {
        {"store file that cannot be removed",
         "TYPE = TRANS\nQRYTYPE = FILE\nQRYFILE = " + Path("store.dir") + "\n",
         {"Found file(" + Path("store.dir") + "), but could not initialize it.",
          "Could not build internal transfer quarry file(memory) for tidefssvr."}},
        // The plug-in is started after the store is built, so here never.
        {"memory store that cannot attach",
         "TYPE = BOTH\nFILE_BASEDIR = " + Path("out") + "\nFILE_UNIFY = all.log\nQRYMASKBIT = 0\n"
         "PLUGIN = " + kSink + " --marker " + marker + "\n",
         {"Could not build internal transfer quarry file(memory) for tidefssvr."}},
        {"transaction plug-in that does not load", "TYPE = TRANS\nDTORCTP = " + conf + "\n",
         {"Could not load " + conf + " transaction plugin."}},
        {"transaction that cannot be enabled",
         "TYPE = BOTH\nFILE_BASEDIR = " + Path("out") + "\nTRANSCONF = " + not_running_slave + "\n",
         {"Could not enable libqryrelay.so.1 transaction plugin.",
          "Hint! Please check corvex slave process running, if it does not run, tidefs can not run."}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string conf_n = dir_.Write("case" + std::to_string(++n) + ".ini",
                                        ReadFile(conf) + c.section);
        std::string log = Path("case" + std::to_string(n) + ".log");
        Process svr(tfs_test::StartLoggedProgram({kServer, "-conf", conf_n, "-d", "msg"}, log));
        EXPECT_EQ(svr.Wait(), 1) << ReadFile(log);
        EXPECT_EQ(count_of(ReadFile(log), "[ERR] MakeTransQry("), c.present.size()) << ReadFile(log);
        for (const std::string& text : c.present) {
            EXPECT_NE(ReadFile(log).find(text), std::string::npos) << text << "\n---\n" << ReadFile(log);
        }
        EXPECT_EQ(ReadFile(log).find("Timeouted"), std::string::npos) << "it went on to receive";
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a plug-in started before the store";

    // Without a running node the join fails first: neither store nor plug-in is started.
    const std::string alone = dir_.Write(
        "alone.ini", "[CORVEX]\nMODE = SERVER\nLOCAL = " + Path("none.sock") +
                         "\nLISTEN = 127.0.0.1:1\n\n[TIDEFSSVR]\n" + cases[1].section);
    Process svr(tfs_test::StartLoggedProgram({kServer, "-conf", alone, "-d", "msg"}, Path("alone.log")));
    EXPECT_EQ(svr.Wait(), 1);
    const std::string text = ReadFile(Path("alone.log"));
    EXPECT_NE(text.find("ERROR - Could not join corvex server, configuration file is " + alone + "."),
              std::string::npos) << text;
    EXPECT_EQ(text.find("MakeTransQry("), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(TidefssvrTest, SighupWhileWaitingStopsThePluginsAndEndsWithZero) {
    // The plug-in outlives the end of its input and notes the SIGHUP it gets into its output
    // (and is then killed): that shows the server stopped it, rather than it ending by itself
    // when its input closed.
    std::string marker = Path("marker");
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") +
                                                     "\nFILE_UNIFY = all.log\nPLUGIN = " + kSink +
                                                     " --ignore-hup --ignore-eof --marker " + marker + "\n");
    StartSvr("svr", conf);
    Process* svr = Svr("svr");
    ASSERT_TRUE(wait_for([&] { return count_of(ReadFile(marker), "started") == 1; }));
    pid_t plugin = atoi(ReadFile(marker).substr(ReadFile(marker).find(' ') + 1).c_str());
    ASSERT_GT(plugin, 0);
    ASSERT_EQ(kill(plugin, 0), 0);
    svr->Signal(SIGHUP);
    EXPECT_EQ(svr->Wait(), 0) << ReadFile(Path("svr.log"));
    EXPECT_TRUE(wait_for([&] { return kill(plugin, 0) != 0 && errno == ESRCH; }))
        << "plug-in " << plugin << " still runs";
    EXPECT_EQ(ReadFile(Path("out/all.log")), "got HUP\n");
    EXPECT_EQ(count_of(ReadFile(Path("svr.log")), "waiting for it to come back"), 0u);
}

// A SERVER node killed with SIGKILL and started again: tidefssvr says once that it waits for
// it, keeps running (its plug-in too), joins the new node by itself, and the records sent
// afterwards arrive. The node comes back after tidefssvr has seen it go, or at once: then
// its lock is held again before tidefssvr could see it free, and only the broken link shows
// that the node went.
TEST_F(TidefssvrTest, AKilledServerNodeIsWaitedForAndJoinedAgainWhenItIsBack) {
    struct Case {
        const char* name;
        bool wait_for_the_wait;
    };
    for (const Case c : {Case{"seen gone", true}, Case{"back at once", false}}) {
        SCOPED_TRACE(c.name);
        const std::string tag = c.wait_for_the_wait ? "a" : "b";
        const std::string marker = Path("marker" + tag);
        const std::string out = Path("out" + tag);
        std::string conf = StartServerNode(
            "server" + tag, "FILE_BASEDIR = " + out + "\nFILE_UNIFY = all.log\nPLUGIN = " + kSink +
                                " --marker " + marker + "\n");
        std::string slave = StartSlaveNode("slave" + tag, "server" + tag);
        StartSvr("svr" + tag, conf);
        Process* svr = Svr("svr" + tag);
        const std::string log = Path("svr" + tag + ".log");
        Send(slave, {Text("a.log", {"before"})});
        ExpectFile(out + "/all.log", "before\n");

        nodes_["server" + tag]->Kill(SIGKILL);
        if (c.wait_for_the_wait) {
            ASSERT_TRUE(wait_for([&] { return count_of(ReadFile(log), "waiting for it to come back") == 1; }))
                << ReadFile(log);
            std::this_thread::sleep_for(std::chrono::seconds(2));   // it keeps waiting, quietly
        }
        StartNode("server" + tag, conf);
        // A node started again at once can take a join that came just before its socket was
        // ready and drop it: tidefssvr then sees the link break once more and joins again.
        ASSERT_TRUE(wait_for([&] { return count_of(ReadFile(log), "again after") >= 1; }))
            << ReadFile(log);
        ASSERT_EQ(kill(svr->pid, 0), 0) << "tidefssvr ended";
        Send(slave, {Text("a.log", {"after one"}), Text("b.log", {"after two"})});
        ExpectFile(out + "/all.log", "before\nafter one\nafter two\n");
        const std::string text = ReadFile(log);
        EXPECT_GE(count_of(text, "ERROR - The local corvex node (LOCAL " + Path("server" + tag + ".sock") +
                                     ") is gone; waiting for it to come back (SIGHUP stops the wait).\n"),
                  1u)
            << text;
        EXPECT_EQ(count_of(text, "is gone; waiting for it to come back"), count_of(text, "again after"))
            << "each wait ends in a join\n" << text;
        EXPECT_EQ(count_of(ReadFile(marker), "started"), 1u) << "the plug-in was started again";
        svr->Signal(SIGHUP);
        EXPECT_EQ(svr->Wait(), 0) << ReadFile(log);
    }
}

// A SIGHUP while tidefssvr waits for its node ends the wait and the process, orderly.
TEST_F(TidefssvrTest, SighupEndsTheWaitForAServerNodeThatWent) {
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") + "\n");
    StartSvr("svr", conf);
    Process* svr = Svr("svr");
    nodes_["server"]->Kill(SIGKILL);
    ASSERT_TRUE(wait_for([&] { return count_of(ReadFile(Path("svr.log")), "waiting for it to come back") == 1; }));
    svr->Signal(SIGHUP);
    EXPECT_EQ(svr->Wait(), 0) << ReadFile(Path("svr.log"));
}

// Records numbered in one stream, written straight at a SERVER node's LISTEN port the way a
// SLAVE node's link carries them (routing id 'S' and the stream id, DATA with origin = the
// stream id and sequence = the record's number): a resend after a restart is this, the same
// numbers again.
class StreamPeer {
public:
    StreamPeer(int port, uint64_t stream) : stream_(stream) {
        context_ = zmq_ctx_new();
        socket_ = zmq_socket(context_, ZMQ_DEALER);
        char id[CVX_STREAM_ID_SIZE];
        id[0] = 'S';
        memcpy(id + 1, &stream, sizeof(stream));
        zmq_setsockopt(socket_, ZMQ_ROUTING_ID, id, sizeof(id));
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        ok_ = zmq_connect(socket_, endpoint.c_str()) == 0;
    }
    ~StreamPeer() {
        int linger = 2000;   // what was sent reaches the node before the socket goes
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    bool ok() const { return ok_; }
    // One record of one text line for path `path`.
    bool Send(uint64_t sequence, const std::string& path, const std::string& text) {
        const std::string record = svr_test_record(
            svr_test_key(path), svr_test_value({svr_test_text_line(text + "\n")}));
        std::string frame(CVX_WIRE_HEADER_SIZE, '\0');
        CvxWireHeader header;
        header.type = CVX_MSG_DATA;
        header.sequence = sequence;
        header.origin = stream_;
        cvx_put_header(frame.data(), header);
        frame += record;
        return zmq_send(socket_, frame.data(), frame.size(), 0) == static_cast<int>(frame.size());
    }

private:
    uint64_t stream_;
    void* context_ = nullptr;
    void* socket_ = nullptr;
    bool ok_ = false;
};

// tidefssvr remembers per stream the last record it wrote, in a file beside its output that
// survives a kill -9: records sent again after a restart are skipped (counted, and logged once
// per run of them), the rest of the stream and other streams are written, each line once.
TEST_F(TidefssvrTest, RecordsSentAgainAreSkippedAlsoAfterAKill) {
    const int metrics_port = FreeLoopbackPort();
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") +
                                                     "\nFILE_UNIFY = all.log\nMETRICS = 127.0.0.1:" +
                                                     std::to_string(metrics_port) + "\n");
    const std::string all = Path("out/all.log");
    StartSvr("svr", conf);
    {
        StreamPeer a(ports_.at("server"), 0xa11ce);
        ASSERT_TRUE(a.ok());
        for (uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(a.Send(n, "x.log", "a" + std::to_string(n)));
    }
    ExpectFile(all, "a1\na2\na3\na4\na5\n");
    struct stat st;
    ASSERT_EQ(stat((all + ".delivered").c_str(), &st), 0) << "no delivery state beside the output";
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Svr("svr")->Kill(SIGKILL);
    StartSvr("svr", conf);
    {
        StreamPeer a(ports_.at("server"), 0xa11ce);
        StreamPeer b(ports_.at("server"), 0xb0b);
        ASSERT_TRUE(a.ok() && b.ok());
        for (uint64_t n = 3; n <= 7; ++n) ASSERT_TRUE(a.Send(n, "x.log", "a" + std::to_string(n)));
        ExpectFile(all, "a1\na2\na3\na4\na5\na6\na7\n");   // one stream's records stay in order
        ASSERT_TRUE(b.Send(1, "y.log", "b1"));
        ASSERT_TRUE(b.Send(2, "y.log", "b2"));
        ExpectFile(all, "a1\na2\na3\na4\na5\na6\na7\nb1\nb2\n");
        ASSERT_TRUE(a.Send(7, "x.log", "a7"));
        ASSERT_TRUE(a.Send(2, "x.log", "a2"));
        ASSERT_TRUE(a.Send(8, "x.log", "a8"));
    }
    ExpectFile(all, "a1\na2\na3\na4\na5\na6\na7\nb1\nb2\na8\n");
    const std::string log = ReadFile(Path("svr.log"));
    EXPECT_EQ(count_of(log, "Skipped 3 record(s) of stream 00000000000a11ce (sequences 3 to 5)"), 1u) << log;
    EXPECT_EQ(count_of(log, "Skipped 2 record(s) of stream 00000000000a11ce (sequences 2 to 7)"), 1u) << log;
    EXPECT_EQ(count_of(log, "Skipped "), 2u) << log;
    tfs_test::MetricSamples samples = tfs_test::ScrapeMetrics(metrics_port);
    EXPECT_EQ(tfs_test::SampleValue(samples, "tidefssvr_records_duplicate_total"), 5);
}

// tidefssvr stopped in the middle of a stream, in order (SIGHUP) or killed (SIGKILL), and a
// second one started on the same output: every line lands, in order. The stopped one
// acknowledged the record it had in hand, so nothing it wrote comes to the second one again;
// what the killed one wrote and had not acknowledged comes again and is skipped; a record
// killed between its write and the note of its number is cut back off the file at the start
// of the second one and written once.
TEST_F(TidefssvrTest, AStreamGoesOnWithoutLossOrCopiesAfterTidefssvrIsStoppedOrKilled) {
    struct Case {
        const char* name;
        int signal;
    };
    for (const Case c : {Case{"SIGHUP", SIGHUP}, Case{"SIGKILL", SIGKILL}}) {
        SCOPED_TRACE(c.name);
        const std::string tag = c.signal == SIGHUP ? "h" : "k";
        const std::string out = Path("out" + tag);
        std::string conf = StartServerNode("server" + tag, "FILE_BASEDIR = " + out + "\nFILE_UNIFY = all.log\n");
        std::string slave = StartSlaveNode("slave" + tag, "server" + tag);
        StartSvr("first" + tag, conf);
        const int count = 4000;
        std::string list;
        std::string want;
        for (int i = 0; i < count; ++i) {
            const std::string line = "line " + std::to_string(i);
            list += "s.log\t4242\t31337\t1700000000\t1\thostA\t" + line + "\\n\\0\n";
            want += line + "\n";
        }
        const std::string file = dir_.Write("stream" + tag + ".txt", list);
        Process sender(tfs_test::StartLoggedProgram({kSender, slave, file}, Path("sender" + tag + ".log")));
        const std::string all = out + "/all.log";
        ASSERT_TRUE(wait_for([&] { return ReadFile(all).size() >= 1000; }));
        Process* first = Svr("first" + tag);
        if (c.signal == SIGHUP) {
            first->Signal(SIGHUP);
            EXPECT_EQ(first->Wait(), 0) << ReadFile(Path("first" + tag + ".log"));
        } else {
            first->Kill(SIGKILL);
        }
        StartSvr("second" + tag, conf);
        EXPECT_EQ(sender.Wait(), 0) << ReadFile(Path("sender" + tag + ".log"));
        wait_for([&] { return ReadFile(all).size() >= want.size(); });
        const std::string log = ReadFile(Path("second" + tag + ".log"));
        EXPECT_SAME_BYTES(want, ReadFile(all));
        if (c.signal == SIGHUP) {
            EXPECT_EQ(count_of(log, "Skipped "), 0u) << "the first one's last record came again: " << log;
        } else {
            EXPECT_LE(count_of(log, "Skipped "), 1u) << log;
        }
    }
}

// tidefssvr killed with SIGKILL a dozen times while a stream of records of three lines goes
// through it to three output files in turn, and started again at once each time: each kill
// lands wherever the stream is then (between records, in a write, between a write and the
// note of its number, in the skip of the records sent again, during the start), and every
// line is in its file once and whole, in order. Each start that finds a write under way says
// what it did with it; how many there were is printed (where the kills fell is chance).
TEST_F(TidefssvrTest, ADozenKillsDuringAStreamLeaveEveryLineOnceAndWhole) {
    const std::string out = Path("out");
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + out + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const char* const files[] = {"a.log", "b.log", "sub/c.log"};
    ASSERT_EQ(mkdir((out + "/sub").c_str(), 0755), 0);
    const int count = 60000;
    std::string list;
    std::map<std::string, std::string> want;
    size_t total = 0;
    const std::string pad(120, '.');
    for (int i = 0; i < count; ++i) {
        const char* path = files[i % 3];
        list += std::string(path) + "\t4242\t31337\t1700000000\t1\thostA";
        for (int k = 0; k < 3; ++k) {
            const std::string line = "record " + std::to_string(i) + " line " + std::to_string(k) + " " + pad;
            list += "\t" + line + "\\n\\0";
            want[path] += line + "\n";
            total += line.size() + 1;
        }
        list += "\n";
    }
    auto written = [&] {
        size_t n = 0;
        for (const char* f : files) {
            struct stat st;
            if (stat((out + "/" + f).c_str(), &st) == 0) n += static_cast<size_t>(st.st_size);
        }
        return n;
    };
    const std::string file = dir_.Write("stream.txt", list);
    Process sender(tfs_test::StartLoggedProgram({kSender, slave, file}, Path("sender.log")));
    constexpr int kKills = 12;
    std::vector<std::string> logs;
    std::unique_ptr<Process> svr;
    auto start = [&] {
        logs.push_back(Path("svr" + std::to_string(logs.size()) + ".log"));
        svr = std::make_unique<Process>(tfs_test::StartLoggedProgram(
            {kServer, "-conf", conf, "-d", "msg"}, logs.back()));
    };
    start();
    for (int kill_no = 1; kill_no <= kKills; ++kill_no) {
        // Spread over the stream: the kill comes once the output has passed its share, and
        // only after this tidefssvr has written something itself.
        const size_t at_start = written();
        const size_t mark = total * kill_no / (kKills + 2);
        ASSERT_TRUE(wait_for([&] {
            const size_t now = written();
            return now > at_start && now >= mark;
        }, 60000)) << "kill " << kill_no << ": the output stands at " << written() << " bytes; "
                   << ReadFile(logs.back());
        svr->Kill(SIGKILL);
        start();
    }
    EXPECT_EQ(sender.Wait(), 0) << ReadFile(Path("sender.log"));
    wait_for([&] { return written() >= total; }, 60000);
    for (const char* f : files) EXPECT_SAME_BYTES(want[f], ReadFile(out + "/" + f)) << f;
    size_t cut = 0, nothing = 0;
    for (const std::string& log_path : logs) {
        const std::string log = ReadFile(log_path);
        cut += count_of(log, "the record comes again and is written once");
        nothing += count_of(log, "holds nothing of the write");
        EXPECT_EQ(count_of(log, "is not cut back"), 0u) << log;
    }
    std::cout << "[          ] " << kKills << " kills: " << cut << " start(s) cut a write back, "
              << nothing << " found a write under way that had not gone in" << std::endl;
}

// A second tidefssvr on the same output (a standby, or a restart that overlaps) waits for
// the first to end before it takes the delivery state and records; then it goes on where the
// first stopped.
TEST_F(TidefssvrTest, ASecondTidefssvrOnTheSameOutputWaitsForTheFirst) {
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") + "\nFILE_UNIFY = all.log\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("first", conf);
    Send(slave, {Text("a.log", {"one"})});
    ExpectFile(Path("out/all.log"), "one\n");
    const std::string log = Path("second.log");
    Process second(tfs_test::StartLoggedProgram({kServer, "-conf", conf, "-d", "msg"}, log));
    ASSERT_TRUE(wait_for([&] { return ReadFile(log).find("is held by another tidefssvr; waiting until it ends") != std::string::npos; }))
        << ReadFile(log);
    Svr("first")->Signal(SIGHUP);
    EXPECT_EQ(Svr("first")->Wait(), 0);
    ASSERT_TRUE(wait_for([&] { return ReadFile(log).find("Took the delivery state file(" + Path("out/all.log.delivered") + ")") != std::string::npos; }))
        << ReadFile(log);
    Send(slave, {Text("a.log", {"two"})});
    ExpectFile(Path("out/all.log"), "one\ntwo\n");
    second.Signal(SIGHUP);
    EXPECT_EQ(second.Wait(), 0) << ReadFile(log);
}

// A delivery state that cannot be trusted is refused at the start, naming the file and the
// fault, and left as it was; so is a key that is not an absolute path.
TEST_F(TidefssvrTest, ADeliveryStateThatCannotBeTrustedStopsTheStart) {
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + Path("out") + "\n");
    const std::string damaged = dir_.Write("damaged.state", std::string(64 + 4096 * 24, 'x'));
    const std::string link = Path("link.state");
    ASSERT_EQ(symlink(damaged.c_str(), link.c_str()), 0);
    struct Case {
        std::string value;
        std::string said;
    };
    const Case cases[] = {
        {damaged, "Could not use the delivery state (key DELIVERY_STATE): delivery state file(" +
                      damaged + ") does not begin with the delivery state's magic"},
        {link, "delivery state file(" + link + ") is a symbolic link"},
        {"relative.state", "keyword(DELIVERY_STATE)'s value(relative.state) in main section([TIDEFSSVR]) "
                           "is not an absolute path."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string conf_n = dir_.Write("case" + std::to_string(++n) + ".ini",
                                              ReadFile(conf) + "DELIVERY_STATE = " + c.value + "\n");
        const std::string log = Path("case" + std::to_string(n) + ".log");
        Process svr(tfs_test::StartLoggedProgram({kServer, "-conf", conf_n, "-d", "msg"}, log));
        EXPECT_EQ(svr.Wait(), 1) << ReadFile(log);
        EXPECT_NE(ReadFile(log).find(c.said), std::string::npos) << ReadFile(log);
        EXPECT_EQ(ReadFile(log).find("Timeouted"), std::string::npos) << "it went on to receive";
    }
    EXPECT_EQ(ReadFile(damaged), std::string(64 + 4096 * 24, 'x'));
}

// The output file system is full while records arrive: the file has the rest of its last
// block free, so records go in until one fits only in part. That write is cut back off the
// file, so no torn line stays, and the record is kept and written again once space is freed,
// whole; no further record is taken meanwhile (they wait in the nodes), so every line lands
// once, whole and in order. One line says that the stream is held and one that it goes on,
// not one per record.
TEST_F(TidefssvrTest, RecordsWaitWhileTheOutputIsFullAndAllLandOnceSpaceIsFreed) {
    tfs_test::ScopedTmpfs fs(1 << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string base = fs.File("out");
    const std::string output = base + "/full.log";
    ASSERT_TRUE(std::filesystem::create_directory(base));
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + base + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    // The first record gives the file its first block, most of which stays free.
    Send(slave, {Text("full.log", {"first"})});
    ExpectFile(output, "first\n");
    ASSERT_TRUE(fs.Fill()) << fs.error();

    // 40 records of 5 lines of 40 bytes: 8000 bytes, about twice what the block has left.
    std::vector<SendRecord> records;
    std::string want = "first\n";
    std::vector<size_t> ends;   // where each record ends in `want`
    for (int r = 0; r < 40; ++r) {
        std::vector<std::string> texts;
        for (int l = 0; l < 5; ++l) {
            std::string text = "record " + std::to_string(r) + " line " + std::to_string(l) + " ";
            text.resize(39, '.');
            texts.push_back(text);
            want += texts.back() + "\n";
        }
        ends.push_back(want.size());
        records.push_back(Text("full.log", texts));
    }
    Send(slave, records);
    const std::string log = Path("svr.log");
    ASSERT_TRUE(wait_for([&] { return ReadFile(log).find("its record (5 lines) is kept") != std::string::npos; }))
        << ReadFile(log);
    // The part of the record that went in was taken back: the file ends with a whole record.
    EXPECT_NE(ReadFile(log).find("Cut output file(" + output + ") back to"), std::string::npos)
        << "no record went in only in part: " << ReadFile(log);
    const std::string held = ReadFile(output);
    EXPECT_GT(held.size(), ends.front());
    EXPECT_LT(held.size(), ends.back());
    EXPECT_EQ(held, want.substr(0, held.size()));
    EXPECT_TRUE(std::find(ends.begin(), ends.end(), held.size()) != ends.end())
        << "the file ends inside a record: " << held.size() << " bytes";
    std::this_thread::sleep_for(std::chrono::seconds(1));  // retries meanwhile write nothing
    EXPECT_EQ(ReadFile(output), held);

    ASSERT_TRUE(fs.Free());
    ExpectFile(output, want);
    const std::string text = ReadFile(log);
    EXPECT_EQ(count_of(text, "is kept and written again"), 1u) << text;
    EXPECT_EQ(count_of(text, "Wrote the kept record to output file("), 1u) << text;
    EXPECT_EQ(count_of(text, "Could not write to output file(" + output + ")."), 0u)
        << "a record was given up: " << text;
}

// A stop while a record is kept (its output full) leaves it unacknowledged: the node hands it
// to the next tidefssvr, which writes it once there is room, and the records behind it follow.
TEST_F(TidefssvrTest, ARecordKeptAtAStopGoesToTheNextTidefssvr) {
    tfs_test::ScopedTmpfs fs(1 << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string base = fs.File("out");
    ASSERT_TRUE(std::filesystem::create_directory(base));
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + base + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("first", conf);
    ASSERT_TRUE(fs.Fill()) << fs.error();
    Send(slave, {Text("full.log", {"r0"}), Text("full.log", {"r1", "r1 too"}), Text("full.log", {"r2"})});
    const std::string log = Path("first.log");
    ASSERT_TRUE(wait_for([&] { return ReadFile(log).find("is kept and written again") != std::string::npos; }))
        << ReadFile(log);
    Svr("first")->Signal(SIGHUP);
    EXPECT_EQ(Svr("first")->Wait(), 0) << ReadFile(log);
    EXPECT_NE(ReadFile(log).find("Stopping with the kept record for output file(" + base +
                                 "/full.log) (1 lines) not written: it is not acknowledged"),
              std::string::npos)
        << ReadFile(log);
    ASSERT_TRUE(fs.Free());
    StartSvr("second", conf);
    ExpectFile(base + "/full.log", "r0\nr1\nr1 too\nr2\n");
}

// Per-path outputs stay below FILE_BASEDIR: a link planted there that points outside (to a
// file, or a directory in which new files would be made) is refused and nothing reaches its
// target, while a link that stays inside works as before.
TEST_F(TidefssvrTest, LinksBelowTheBaseDirectoryCannotLeadOutside) {
    const std::string base = Path("out");
    const std::string outside = Path("outside");
    std::filesystem::create_directories(base + "/real");
    std::filesystem::create_directories(outside);
    ASSERT_EQ(symlink((outside + "/victim.log").c_str(), (base + "/evil.log").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (base + "/away").c_str()), 0);
    ASSERT_EQ(symlink("real", (base + "/inside").c_str()), 0);
    std::string conf = StartServerNode("server", "FILE_BASEDIR = " + base + "\n");
    std::string slave = StartSlaveNode("slave", "server");
    StartSvr("svr", conf);
    Send(slave, {Text("evil.log", {"to a file outside"}), Text("away/new.log", {"into a dir outside"}),
                 Text("inside/kept.log", {"through a link inside"}), Text("plain.log", {"last"})});
    ExpectFile(base + "/plain.log", "last\n");  // records arrive in order: the others are done
    ExpectFile(base + "/real/kept.log", "through a link inside\n");
    EXPECT_FALSE(std::filesystem::exists(outside + "/victim.log"));
    EXPECT_FALSE(std::filesystem::exists(outside + "/new.log"));
    const std::string log = ReadFile(Path("svr.log"));
    EXPECT_NE(log.find("output file(" + base + "/evil.log) would lie outside directory(" + base + "/)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("output file(" + base + "/away/new.log) would lie outside"), std::string::npos)
        << log;
}

}  // namespace
