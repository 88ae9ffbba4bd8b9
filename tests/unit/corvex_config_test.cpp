// The CORVEX section read from every source form, and the configurations it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "ext/corvex/cvx_config.h"
#include "tests/support/tfs_test_support.h"

namespace {

// Feeds configuration text to LoadCvxNodeConfig and checks the resulting CvxNodeConfig, or the
// error text when the load must fail. The fixture writes the text to a temporary directory and the
// tests pass on the resulting path; some tests pass JSON text directly instead. Accepted sources
// are compared field by field, including values derived from other keys, and refused ones by the
// key their message names. The last two tests need no fixture: one loads the sample files of the
// source tree, the other checks how a single address becomes an endpoint.
class CvxConfigTest : public ::testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so no test goes on without its
    // directory.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string Write(const std::string& name, const std::string& text) {
        return dir_.Write(name, text);
    }
    // gtest builds a new fixture object for each test, so files written by one test are not seen
    // by another.
    tfs_test::TempDir dir_;
};

TEST_F(CvxConfigTest, EverySourceFormGivesTheSameSlaveNode) {
    // The MODE under [TIDEFS] and the SERVER under [OTHER] are decoys that must not leak into the
    // node. The keys mix upper and lower case, and the servers come from a repeated key as well as
    // a comma-separated list.
    const std::string ini = Write("slave.ini",
                                  "[TIDEFS]\nMODE = ignored\n"
                                  "[CORVEX]\n"
                                  "mode = slave\n"
                                  "Name = host-a\n"
                                  "LOCAL = /tmp/x/slave.sock\n"
                                  "SERVER = 127.0.0.1:7001\n"
                                  "SERVER = tcp://127.0.0.1:7002, [::1]:7003\n"
                                  "REPLICA = 1\n"
                                  "HWM = 50\n"
                                  "SPOOL = /var/lib/corvex/a\n"
                                  "SPOOL_SIZE = 2g\n"
                                  "SPOOL_SYNC = 250\n"
                                  "[OTHER]\nSERVER = 1.2.3.4:5\n");
    const std::string yaml = Write("slave.yaml",
                                   "TIDEFS:\n  RULES: [a, {b: c}]\n"
                                   "corvex:\n"
                                   "  MODE: SLAVE\n"
                                   "  NAME: host-a\n"
                                   "  LOCAL: /tmp/x/slave.sock\n"
                                   "  SERVER:\n    - 127.0.0.1:7001\n    - 127.0.0.1:7002\n"
                                   "    - \"[::1]:7003\"\n"
                                   "  REPLICA: 1\n"
                                   "  HWM: 50\n"
                                   "  SPOOL: /var/lib/corvex/a\n"
                                   "  SPOOL_SIZE: 2G\n"
                                   "  SPOOL_SYNC: 250\n");
    const std::string json_text =
        "{\"TIDEFSSVR\": {\"X\": [1, 2]}, \"CORVEX\": {\"MODE\": \"SLAVE\", \"NAME\": \"host-a\", "
        "\"LOCAL\": \"/tmp/x/slave.sock\", \"SERVER\": [\"127.0.0.1:7001\", \"127.0.0.1:7002\", "
        "\"[::1]:7003\"], \"REPLICA\": 1, \"HWM\": 50, \"SPOOL\": \"/var/lib/corvex/a\", "
        "\"SPOOL_SIZE\": \"2048M\", \"SPOOL_SYNC\": 250}}";
    const std::string json_file = Write("slave.json", json_text);
    // The last entry is the JSON text itself and the one before it a file with the same text, so
    // the loader has to tell a path from inline content.
    for (const std::string& source : {ini, yaml, json_file, json_text}) {
        SCOPED_TRACE(source);
        CvxNodeConfig c;
        std::string error;
        ASSERT_TRUE(LoadCvxNodeConfig(source.c_str(), c, error)) << error;
        EXPECT_EQ(c.mode, CVX_MODE_SLAVE);
        EXPECT_EQ(c.name, "host-a");
        EXPECT_EQ(c.local, "/tmp/x/slave.sock");
        // No source sets the lock; it is the LOCAL path with ".lock" added.
        EXPECT_EQ(c.lock, "/tmp/x/slave.sock.lock");
        EXPECT_FALSE(c.local_is_default);
        EXPECT_EQ(c.servers, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002", "[::1]:7003"}));
        EXPECT_EQ(c.replica, 1);
        EXPECT_EQ(c.hwm, 50);
        EXPECT_EQ(c.spool, "/var/lib/corvex/a");
        // The suffixes are powers of 1024: 2g, 2G and 2048M all give 2147483648. The uint64_t
        // matters, since 2 << 30 does not fit in a 32-bit int.
        EXPECT_EQ(c.spool_size, uint64_t{2} << 30);
        EXPECT_EQ(c.spool_sync_ms, 250);
    }
}

TEST_F(CvxConfigTest, TheSpoolLiesBesideTheLocalSocketByDefault) {
    CvxNodeConfig c;
    std::string error;
    ASSERT_TRUE(LoadCvxNodeConfig("{\"CORVEX\": {\"MODE\": \"SLAVE\", \"NAME\": \"n\", "
                                  "\"SERVER\": \"h:1\"}}",
                                  c, error))
        << error;
    // Without LOCAL the spool goes to a directory named after the effective user id, and its file
    // name is built from the mode and the NAME.
    EXPECT_EQ(c.spool, "/tmp/corvex-" + std::to_string(geteuid()) + "/slave-n.spool");
    EXPECT_EQ(c.spool_size, uint64_t{256} << 20);
    EXPECT_EQ(c.spool_sync_ms, 0);
    // c still holds the first result, so this load must also replace the earlier spool. With LOCAL
    // given, the spool is that path plus ".spool", and NAME plays no part.
    ASSERT_TRUE(LoadCvxNodeConfig("{\"CORVEX\": {\"MODE\": \"SLAVE\", \"LOCAL\": \"/run/x/s\", "
                                  "\"SERVER\": \"h:1\"}}",
                                  c, error))
        << error;
    EXPECT_EQ(c.spool, "/run/x/s.spool");
}

TEST_F(CvxConfigTest, DefaultsForAServerNode) {
    CvxNodeConfig c;
    std::string error;
    ASSERT_TRUE(LoadCvxNodeConfig("{\"CORVEX\": {\"MODE\": \"server\", \"LISTEN\": \"*:7000\"}}", c,
                                  error))
        << error;
    EXPECT_EQ(c.mode, CVX_MODE_SERVER);
    // No NAME is given and the name chosen is not fixed here, so the socket path below is put
    // together from whatever c.name turned out to be.
    EXPECT_FALSE(c.name.empty());
    EXPECT_TRUE(c.local_is_default);
    EXPECT_EQ(c.local, "/tmp/corvex-" + std::to_string(geteuid()) + "/server-" + c.name + ".sock");
    EXPECT_EQ(c.replica, 0);
    EXPECT_EQ(c.hwm, 1000);
}

TEST_F(CvxConfigTest, ReplicaIsCappedByTheOtherServers) {
    CvxNodeConfig c;
    std::string error;
    ASSERT_TRUE(LoadCvxNodeConfig(
        Write("r.ini", "[CORVEX]\nMODE=SLAVE\nSERVER=h:1\nSERVER=h:2\nREPLICA=5\n").c_str(), c, error))
        << error;
    // The cap is the number of servers less one: with two servers REPLICA = 5 becomes 1. Asking
    // for too many is thus no error, whereas a negative number is refused.
    EXPECT_EQ(c.replica, 1);
}

TEST_F(CvxConfigTest, RefusalsNameTheSectionAndTheKey) {
    struct Case {
        const char* name;
        const char* text;
        // Text the error must contain: the key at fault, or "CORVEX section" when the section
        // itself is absent or is not a set of keys.
        const char* key;
    };
    const Case cases[] = {
        {"none.ini", "[TIDEFS]\nTRANSFER = yes\n", "CORVEX section"},
        {"case.ini", "[corvex]\nMODE = SLAVE\nSERVER = h:1\n", "CORVEX section"},
        {"none.yaml", "TIDEFS:\n  A: b\n", "CORVEX section"},
        {"mode.ini", "[CORVEX]\nMODE = HUB\n", "MODE"},
        {"nomode.json", "{\"CORVEX\": {\"LISTEN\": \"h:1\"}}", "MODE"},
        {"noserver.ini", "[CORVEX]\nMODE = SLAVE\nREPLICA = 1\n", "SERVER"},
        {"emptyserver.ini", "[CORVEX]\nMODE = SLAVE\nSERVER =\n", "SERVER"},
        {"twice.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nSERVER = tcp://h:01\n", "SERVER"},
        {"noport.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h\n", "SERVER"},
        {"star.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = *:7000\n", "SERVER"},
        {"v6.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = ::1:7000\n", "SERVER"},
        {"nolisten.yaml", "CORVEX:\n  MODE: SERVER\n", "LISTEN"},
        {"badlisten.yaml", "CORVEX:\n  MODE: SERVER\n  LISTEN: 0.0.0.0:0\n", "LISTEN"},
        {"local.ini", "[CORVEX]\nMODE = SERVER\nLISTEN = *:1\nLOCAL = relative.sock\n", "LOCAL"},
        {"name.ini", "[CORVEX]\nMODE = SERVER\nLISTEN = *:1\nNAME = a/b\n", "NAME"},
        {"replica.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nREPLICA = -1\n", "REPLICA"},
        {"hwm.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nHWM = 0\n", "HWM"},
        {"spool.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nSPOOL = spool\n", "SPOOL"},
        {"small.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nSPOOL_SIZE = 512K\n", "SPOOL_SIZE"},
        {"unit.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nSPOOL_SIZE = 1MB\n", "SPOOL_SIZE"},
        {"huge.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nSPOOL_SIZE = 99999999T\n", "SPOOL_SIZE"},
        {"sync.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nSPOOL_SYNC = -1\n", "SPOOL_SYNC"},
        {"unknown.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nPORT = 1\n", "PORT"},
        {"nested.yaml", "CORVEX:\n  MODE: SLAVE\n  SERVER: {a: h:1}\n", "SERVER"},
        {"scalar.yaml", "CORVEX: SLAVE\n", "CORVEX section"},
        {"curve.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nCURVE = maybe\n", "CURVE"},
        {"curveon.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nCURVE = ON\n", "CURVE_SECRET"},
        {"secret.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nCURVE_SECRET = k.key\n",
         "CURVE_SECRET"},
        {"noserverkey.ini", "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nCURVE_SECRET = /k.key\n",
         "CURVE_SERVER_KEY"},
        {"badserverkey.ini",
         "[CORVEX]\nMODE = SLAVE\nSERVER = h:1\nCURVE_SECRET = /k\nCURVE_SERVER_KEY = short\n",
         "CURVE_SERVER_KEY"},
        {"noclients.ini", "[CORVEX]\nMODE = SERVER\nLISTEN = *:1\nCURVE_SECRET = /k.key\n",
         "CURVE_CLIENTS"},
        {"nosecret.ini", "[CORVEX]\nMODE = SERVER\nLISTEN = *:1\nCURVE_CLIENTS = /c\n",
         "CURVE_SECRET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CvxNodeConfig config;
        // A new string for each case keeps the message of an earlier refusal from satisfying the
        // searches below.
        std::string error;
        // The temporary path returned by Write lives until the end of the full expression, so its
        // c_str() is valid throughout the call.
        EXPECT_FALSE(LoadCvxNodeConfig(Write(c.name, c.text).c_str(), config, error));
        EXPECT_NE(error.find("CORVEX"), std::string::npos) << error;
        EXPECT_NE(error.find(c.key), std::string::npos) << error;
    }
}

TEST_F(CvxConfigTest, UnusableSourcesAreRefused) {
    CvxNodeConfig c;
    std::string error;
    // An empty source, a path with no file and text that opens like JSON but does not parse each
    // have to fail with a message. For the null pointer below only the result is checked.
    for (const char* text : {"", "/nonexistent/corvex.ini", "{not json"}) {
        EXPECT_FALSE(LoadCvxNodeConfig(text, c, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(LoadCvxNodeConfig(nullptr, c, error));
}

TEST(CvxConfigSamples, ShippedSamplesLoadAndFitTogether) {
    const std::string conf = std::string(TFS_SOURCE_DIR) + "/conf/";
    // EXPECT_TRUE is needed here because a gtest ASSERT returns without a value, which a lambda
    // returning a config cannot do. After a failed load the caller still gets c, and its
    // comparisons run on it.
    auto load = [&](const std::string& name) {
        CvxNodeConfig c;
        std::string error;
        EXPECT_TRUE(LoadCvxNodeConfig((conf + name).c_str(), c, error)) << name << ": " << error;
        return c;
    };
    for (const char* form : {".ini", ".yaml"}) {
        CvxNodeConfig server = load(std::string("corvex-single-host-server") + form);
        CvxNodeConfig slave = load(std::string("corvex-single-host-slave") + form);
        EXPECT_EQ(server.mode, CVX_MODE_SERVER);
        EXPECT_EQ(slave.mode, CVX_MODE_SLAVE);
        EXPECT_EQ(slave.servers, std::vector<std::string>{server.listen}) << form;
        // Both nodes run on one host, and the lock path follows from the local one, so equal paths
        // would make them compete for the same lock.
        EXPECT_NE(slave.local, server.local);
    }
    CvxNodeConfig slave = load("corvex-two-servers-slave.ini");
    CvxNodeConfig a = load("corvex-two-servers-server-a.ini");
    CvxNodeConfig b = load("corvex-two-servers-server-b.ini");
    // The vectors compare in order: server a has to be listed before server b.
    EXPECT_EQ(slave.servers, (std::vector<std::string>{a.listen, b.listen}));
    EXPECT_NE(a.local, b.local);
    // The client's own samples carry a CORVEX section for its slave.
    for (const char* name : {"tidefs-sample.ini", "tidefs-sample.yaml", "tidefs-sample.json"}) {
        EXPECT_EQ(load(name).mode, CVX_MODE_SLAVE) << name;
    }
}

TEST(CvxTcpEndpoint, TurnsHostPortIntoEndpoints) {
    struct Case {
        const char* text;
        bool bind;
        const char* endpoint;   // null: refused
        bool ipv6;
    };
    // The asterisk is accepted only for binding, because it names no host to connect to. 65536 is
    // one above the highest port, and 12x shows that the whole port text must be a number, not
    // just its start.
    const Case cases[] = {
        {"127.0.0.1:7000", false, "tcp://127.0.0.1:7000", false},
        {"tcp://server-a:1", false, "tcp://server-a:1", false},
        {"*:7000", true, "tcp://*:7000", false},
        {"*:7000", false, nullptr, false},
        {"[::1]:7000", false, "tcp://[::1]:7000", true},
        {"[::1:7000", false, nullptr, false},
        {"host:65536", false, nullptr, false},
        {"host:12x", false, nullptr, false},
        {":7000", false, nullptr, false},
        {"a b:7000", false, nullptr, false},
    };
    for (const Case& c : cases) {
        std::string endpoint;
        bool ipv6 = false;
        std::string error;
        bool ok = CvxTcpEndpoint(c.text, c.bind, endpoint, ipv6, error);
        EXPECT_EQ(ok, c.endpoint != nullptr) << c.text;
        // Both conditions are needed: a wrongly accepted row has a null endpoint, which must not
        // be compared with a std::string. The mismatch has been reported by then, and the loop
        // goes on.
        if (ok && c.endpoint) {
            EXPECT_EQ(endpoint, c.endpoint);
            EXPECT_EQ(ipv6, c.ipv6) << c.text;
        }
    }
}

}  // namespace
