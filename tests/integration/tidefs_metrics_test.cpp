// The metrics listener of the real tidefs program (METRICS in [TIDEFS]): lines written
// through a real mount are counted as they come in, as the rules drop them, and as each
// destination (output file, plug-in, transfer store) takes them; a plug-in that ends after
// every line counts its restarts; the text is valid exposition text and other paths give
// 404; a listener that cannot start stops the mount naming the address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/tfs_metrics_scrape.h"
#include "tests/support/tfs_mount.h"

namespace {

using tfs_test::ReadFile;
using Samples = tfs_test::MetricSamples;

const char kConf[] = R"INI([TIDEFS]
QRYTYPE = MEMORY
TRANSLINECNT = 0
TRANSTIMEUP = 0
METRICS = @METRICS@

# Every line to the output file and to the transfer.
[TIDEFS_RULE]
TARGET = app.log
TRUNS = YES
OUTPUTFILE = @OUT@/app.log
DEFAULTALL = ALLOW

# Only KEEP lines pass.
[TIDEFS_RULE]
TARGET = filtered.log
TRUNS = NO
OUTPUTFILE = @OUT@/filtered.log
DEFAULTALL = DENY
ALLOW = KEEP

# A plug-in that copies one line to the output file and ends: it is restarted each time.
[TIDEFS_RULE]
TARGET = plug.log
TRUNS = NO
OUTPUTFILE = @OUT@/plug.out
DEFAULTALL = ALLOW
PLUGIN = @HELPERS@/tfs_helper_plugin_sink --lines 1 --marker @OUT@/plug.marker
)INI";

// The shared scrape (checked as exposition text, and by promtool when installed).
auto& Scrape = tfs_test::ScrapeMetrics;
auto& Value = tfs_test::SampleValue;

size_t CountLines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Writes `text` to the file below the mount in one write; false when open or write failed.
bool WriteOnce(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

class TidefsMetricsTest : public tfs_test::TidefsTest {};

TEST_F(TidefsMetricsTest, CountsLinesInDroppedAndDeliveredPerDestination) {
    const int port = tfs_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(StartTidefs(
        tfs_test::ReplaceAll(kConf, "@METRICS@", "127.0.0.1:" + std::to_string(port)),
        tfs_test::TidefsOptions(), true));
    // The plug-in's first start.
    ASSERT_TRUE(tfs_test::WaitFor([&] { return CountLines(ReadFile(Out("plug.marker"))) >= 1; },
                                  std::chrono::seconds(20)));

    size_t bytes = 0;
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"app.log", "one\ntwo\n"},
        {"app.log", "three\nfour\nfive\n"},
        {"filtered.log", "drop a\nKEEP this\ndrop b\ndrop c\n"},
    };
    for (const auto& [file, text] : writes) {
        ASSERT_TRUE(WriteOnce(Mnt(file), text)) << file << ": " << strerror(errno);
        bytes += text.size();
    }
    // One line at a time to the plug-in, each once the one before has been copied (and the
    // plug-in has ended, and is started again for the next).
    const std::vector<std::string> plug_lines = {"p1\n", "p2\n", "p3\n"};
    std::string plugged;
    for (const std::string& line : plug_lines) {
        ASSERT_TRUE(WriteOnce(Mnt("plug.log"), line));
        bytes += line.size();
        plugged += line;
        EXPECT_EQ(tfs_test::WaitForSize(Out("plug.out"), plugged.size()), plugged);
    }
    EXPECT_EQ(tfs_test::WaitForSize(Out("app.log"), 24), "one\ntwo\nthree\nfour\nfive\n");
    EXPECT_EQ(tfs_test::WaitForSize(Out("filtered.log"), 10), "KEEP this\n");
    // Three ends, three restarts: four starts in all.
    ASSERT_TRUE(tfs_test::WaitFor([&] { return CountLines(ReadFile(Out("plug.marker"))) >= 4; },
                                  std::chrono::seconds(20)));
    tfs_test::WaitFor([&] { return Value(Scrape(port), "tidefs_plugin_restarts_total") >= 3; },
                      std::chrono::seconds(20));

    const Samples samples = Scrape(port);
    const std::map<std::string, double> expected = {
        {"tidefs_lines_in_total", 12},
        {"tidefs_bytes_in_total", static_cast<double>(bytes)},
        {"tidefs_lines_dropped_total", 3},
        {"tidefs_lines_delivered_total{destination=\"file\"}", 6},
        {"tidefs_lines_delivered_total{destination=\"plugin\"}", 3},
        {"tidefs_lines_delivered_total{destination=\"transfer\"}", 5},
        {"tidefs_delivery_failures_total{destination=\"file\"}", 0},
        {"tidefs_delivery_failures_total{destination=\"plugin\"}", 0},
        {"tidefs_delivery_failures_total{destination=\"transfer\"}", 0},
        {"tidefs_lines_queued", 0},
        {"tidefs_plugin_restarts_total", 3},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(Value(samples, key), value) << key;
    EXPECT_EQ(samples.size(), expected.size());
    EXPECT_EQ(CountLines(ReadFile(Out("plug.marker"))), 4u);
    for (const char* path : {"/", "/metric", "/metrics/x", "/other"}) {
        EXPECT_EQ(tfs_test::HttpRequest(port, path).status, 404) << path;
    }
}

TEST_F(TidefsMetricsTest, AFailedWriteToTheOutputFileCountsAsAFailedDelivery) {
    tfs_test::ScopedTmpfs full(1 << 20);
    ASSERT_TRUE(full.ok()) << full.error();
    const int port = tfs_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(StartTidefs(
        "[TIDEFS]\nQRYTYPE = MEMORY\nTRANSLINECNT = 0\nTRANSTIMEUP = 0\nMETRICS = 127.0.0.1:" +
        std::to_string(port) + "\n[TIDEFS_RULE]\nTARGET = full.log\nTRUNS = NO\nOUTPUTFILE = " +
        full.File("full.log") + "\nDEFAULTALL = ALLOW\n"));
    ASSERT_TRUE(full.Fill()) << full.error();
    // The lines cannot be stored; whether the writer hears of it is not the point here.
    WriteOnce(Mnt("full.log"), "lost one\nlost two\n");
    Samples samples = Scrape(port);
    EXPECT_EQ(Value(samples, "tidefs_lines_in_total"), 2);
    EXPECT_EQ(Value(samples, "tidefs_delivery_failures_total{destination=\"file\"}"), 1);
    EXPECT_EQ(Value(samples, "tidefs_lines_delivered_total{destination=\"file\"}"), 0);
    ASSERT_TRUE(full.Free());
    ASSERT_TRUE(WriteOnce(Mnt("full.log"), "kept\n"));
    EXPECT_EQ(tfs_test::WaitForSize(full.File("full.log"), 5), "kept\n");
    samples = Scrape(port);
    EXPECT_EQ(Value(samples, "tidefs_delivery_failures_total{destination=\"file\"}"), 1);
    EXPECT_EQ(Value(samples, "tidefs_lines_delivered_total{destination=\"file\"}"), 1);
    EXPECT_EQ(Value(samples, "tidefs_lines_queued"), 0);
}

TEST_F(TidefsMetricsTest, AListenerThatCannotStartStopsTheMountNamingTheAddress) {
    // A port in use: a listening socket of the test's own.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    struct Case {
        std::string address;
        bool foreground;
        const char* says;
    };
    const std::vector<Case> cases = {
        {in_use, true, "Address already in use"},
        {in_use, false, "Address already in use"},
        {"127.0.0.1:0", true, "no port from 1 to 65535"},
        {"[::1]", true, "must be host:port"},
        {"[::1:9100", true, "unclosed IPv6 bracket"},
    };
    net_ = std::make_unique<tfs_test::CorvexNet>(false);
    ASSERT_TRUE(net_->ok()) << net_->error();
    for (const Case& c : cases) {
        const std::string conf = out_.Write(
            "bad.ini", Expand(tfs_test::ReplaceAll(kConf, "@METRICS@", c.address)) + "\n" +
                           net_->SlaveSection());
        tfs_test::TidefsOptions opts;
        opts.conf = conf;
        opts.foreground = c.foreground;
        // A start that fails ends at once; the limit only bounds the wait for a mount that
        // is not coming.
        opts.mount_timeout_ms = 5000;
        tfs_test::TidefsMount mount(opts);
        EXPECT_FALSE(mount.ok()) << c.address;
        EXPECT_NE(mount.error().find(c.address), std::string::npos) << mount.error();
        EXPECT_NE(mount.error().find(c.says), std::string::npos) << mount.error();
    }
    close(taken);
}

}  // namespace
