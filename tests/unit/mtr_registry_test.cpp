// The metrics registry, its exposition text and the HTTP listener that serves it, in process:
// families and their samples as the text format wants them, the names and labels refused,
// and the listener's answers (200 with the text, 404, 405), its one address and its
// start-up failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ext/metrics/mtr_http.h"
#include "ext/metrics/mtr_registry.h"
#include "tests/support/tfs_metrics_scrape.h"
#include "tests/support/tfs_test_process.h"

namespace {

// The registrations are interleaved: x_lines_total, x_queued, then x_lines_total again. The
// expected text still puts both x_lines_total samples under one HELP and TYPE pair, so a family
// takes its place from its first registration and later samples join it there.
TEST(MtrRegistry, RendersFamiliesOnceWithTheirSamplesInRegistrationOrder) {
    MtrRegistry registry;
    MtrCounter file;
    MtrCounter plugin;
    MtrGauge queued;
    MtrCounter odd;
    std::string error;
    ASSERT_TRUE(registry.AddCounter("x_lines_total", "Lines.", {{"destination", "file"}}, &file,
                                    error)) << error;
    // This help text holds a backslash and a line break. Both must come out escaped, because a raw
    // line break would end the HELP line early and leave "now." as a line of its own.
    ASSERT_TRUE(registry.AddGauge("x_queued", "Queued\\lines\nnow.", {}, &queued, error)) << error;
    ASSERT_TRUE(registry.AddCounter("x_lines_total", "Lines.", {{"destination", "plugin"}},
                                    &plugin, error)) << error;
    // The first label value needs all three escapes of a quoted value: quote, backslash and line
    // break. The second is empty and must still be written as z="" rather than dropped.
    ASSERT_TRUE(registry.AddCounter("x_odd_total", "Odd labels.",
                                    {{"peer", "a\"b\\c\nd"}, {"z", ""}}, &odd, error)) << error;
    // The values change only after registration, yet Render shows them: the registry reads each
    // metric through the pointer it was given. A metric must therefore stay alive for as long as
    // the registry may render it.
    file.Add(3);
    plugin.Add();
    plugin.Add(2);
    // A gauge is signed and may go below zero: 5 - 7 renders as -2.
    queued.Add(5);
    queued.Sub(7);
    // This is 2^64 - 1, the largest unsigned 64-bit value. It must be printed as an integer, since
    // a double would round it up to 18446744073709551616.
    odd.Add(18446744073709551615ull);
    EXPECT_EQ(registry.Render(),
              "# HELP x_lines_total Lines.\n"
              "# TYPE x_lines_total counter\n"
              "x_lines_total{destination=\"file\"} 3\n"
              "x_lines_total{destination=\"plugin\"} 3\n"
              "# HELP x_queued Queued\\\\lines\\nnow.\n"
              "# TYPE x_queued gauge\n"
              "x_queued -2\n"
              "# HELP x_odd_total Odd labels.\n"
              "# TYPE x_odd_total counter\n"
              "x_odd_total{peer=\"a\\\"b\\\\c\\nd\",z=\"\"} 18446744073709551615\n");
    // The text is also read back by an independent parser. Four samples are expected: two of
    // x_lines_total, one of x_queued and one of x_odd_total. HELP and TYPE lines do not count.
    std::map<std::string, double> samples;
    EXPECT_TRUE(tfs_test::ParseExposition(registry.Render(), samples, error)) << error;
    EXPECT_EQ(samples.size(), 4u);
}

TEST(MtrRegistry, RefusesBadNamesClashesAndRepeats) {
    MtrRegistry registry;
    MtrCounter counter;
    MtrGauge gauge;
    std::string error;
    // This one accepted sample is what the clash cases below collide with, and the only thing that
    // may be rendered at the end.
    ASSERT_TRUE(registry.AddCounter("ok_total", "Help.", {{"a", "1"}}, &counter, error));
    struct Case {
        const char* what;
        std::string name;
        std::string help;
        MtrLabels labels;
        bool as_gauge;
        const char* says;
    };
    // The "other type" and "other help" rows use the unused label a="2", so the refusal comes from
    // the family's type or help and not from a repeated sample. "label twice" gives one name two
    // different values, which shows that the name alone decides.
    const std::vector<Case> cases = {
        {"empty name", "", "h", {}, false, "is not valid"},
        {"name starts with a digit", "1x", "h", {}, false, "is not valid"},
        {"name with a dash", "a-b", "h", {}, false, "is not valid"},
        {"label with a colon", "y_total", "h", {{"a:b", "v"}}, false, "label name(a:b)"},
        {"reserved label", "y_total", "h", {{"__x", "v"}}, false, "label name(__x)"},
        {"label twice", "y_total", "h", {{"a", "1"}, {"a", "2"}}, false, "given twice"},
        {"other type", "ok_total", "Help.", {{"a", "2"}}, true, "another type or help"},
        {"other help", "ok_total", "Other.", {{"a", "2"}}, false, "another type or help"},
        {"same labels again", "ok_total", "Help.", {{"a", "1"}}, false, "registered twice"},
    };
    for (const Case& c : cases) {
        // A message left from the previous row could otherwise satisfy this row's search.
        error.clear();
        const bool added = c.as_gauge ? registry.AddGauge(c.name, c.help, c.labels, &gauge, error)
                                      : registry.AddCounter(c.name, c.help, c.labels, &counter,
                                                            error);
        EXPECT_FALSE(added) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
    // Nothing refused reached the text.
    EXPECT_EQ(registry.Render(), "# HELP ok_total Help.\n# TYPE ok_total counter\nok_total{a=\"1\"} 0\n");
}

TEST(MtrRegistry, CountersAddedFromManyThreadsLoseNothing) {
    MtrCounter counter;
    std::vector<std::thread> threads;
    // Eight threads of 100000 additions must give exactly 800000. An increment done as a separate
    // load and store would lose some of them when threads overlap.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) counter.Add();
        });
    }
    // Joining first makes all the additions visible to the read that follows.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.Value(), 800000u);
}

TEST(MtrParseAddress, TakesHostPortFormsAndNamesWhatIsWrong) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;   // when ok
        const char* says;   // when not
    };
    // Ports 1 and 65535 are the accepted ends, 0 and 65536 the first values outside. Brackets are
    // stripped from an IPv6 host, so "[::1]:65535" gives "::1". Without them "::1:9100" is
    // refused, as its last colon could belong to the address.
    const std::vector<Case> cases = {
        {"127.0.0.1:9100", true, "127.0.0.1", ""},
        {"localhost:1", true, "localhost", ""},
        {"[::1]:65535", true, "::1", ""},
        {"*:9100", true, "*", ""},
        {"127.0.0.1", false, "", "must be host:port"},
        {":9100", false, "", "must be host:port"},
        {"127.0.0.1:", false, "", "must be host:port"},
        {"127.0.0.1:0", false, "", "no port from 1 to 65535"},
        {"127.0.0.1:65536", false, "", "no port from 1 to 65535"},
        {"127.0.0.1:9x", false, "", "no port from 1 to 65535"},
        {"::1:9100", false, "", "IPv6 address without brackets"},
        {"[::1:9100", false, "", "unclosed IPv6 bracket"},
        {"[::1]", false, "", "must be host:port"},
        {"a b:9100", false, "", "character a host name cannot"},
    };
    for (const Case& c : cases) {
        std::string host, port, error;
        EXPECT_EQ(MtrParseAddress(c.text, host, port, error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
        }
    }
}

// The registry and counter belong to the fixture while each listener is local to a test body. The
// listener is thus destroyed before the registry it was given a pointer to.
class MtrListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(registry_.AddCounter("t_events_total", "Events.", {}, &events_, error));
        // The port is picked before any listener starts, so a test knows where to connect without
        // asking the listener.
        port_ = tfs_test::FreeLoopbackPort();
        ASSERT_GT(port_, 0);
        address_ = "127.0.0.1:" + std::to_string(port_);
    }
    MtrRegistry registry_;
    MtrCounter events_;
    int port_ = -1;
    std::string address_;
};

TEST_F(MtrListenerTest, ServesTheTextAtMetricsOnlyAndShowsEveryChange) {
    MtrListener listener;
    std::string error;
    ASSERT_TRUE(listener.Start(address_, &registry_, error)) << error;
    // The counter moves after Start, so the text has to be rendered for each request. A copy made
    // at start-up would show 0 here, and one kept from the first request would show 41 instead of
    // 42 below.
    events_.Add(41);
    tfs_test::HttpReply reply = tfs_test::HttpRequest(port_, "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // The line breaks on both sides make this match a whole sample line; 410 would not pass for
    // 41.
    EXPECT_NE(reply.body.find("\nt_events_total 41\n"), std::string::npos) << reply.body;
    events_.Add();
    EXPECT_NE(tfs_test::HttpRequest(port_, "/metrics").body.find("\nt_events_total 42\n"),
              std::string::npos);
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // The path must match exactly: a trailing slash or one more letter gives 404. On the right
    // path the method decides, with HEAD accepted like GET and POST and DELETE answered by 405.
    for (const Case& c : std::vector<Case>{{"GET", "/", 404},
                                           {"GET", "/metrics/", 404},
                                           {"GET", "/metricsx", 404},
                                           {"GET", "/other", 404},
                                           {"POST", "/metrics", 405},
                                           {"DELETE", "/metrics", 405},
                                           {"HEAD", "/metrics", 200}}) {
        tfs_test::HttpReply r = tfs_test::HttpRequest(port_, c.path, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.status != 200) {
            EXPECT_EQ(r.body.find("t_events_total"), std::string::npos);
        }
    }
    listener.Stop();
    // The helper gives -1 when no HTTP answer arrives, so Stop must have closed the port by the
    // time it returns.
    EXPECT_EQ(tfs_test::HttpRequest(port_, "/metrics").status, -1);
}

TEST_F(MtrListenerTest, ListensOnTheConfiguredAddressOnly) {
    MtrListener listener;
    std::string error;
    ASSERT_TRUE(listener.Start(address_, &registry_, error)) << error;
    // Another loopback address of the same host is not served.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
    // This shows that the listener was up, so the refusal above was about the address.
    EXPECT_EQ(tfs_test::HttpRequest(port_, "/metrics").status, 200);
}

TEST_F(MtrListenerTest, FailsToStartNamingTheAddressAndTheCause) {
    MtrListener first;
    std::string error;
    // The first listener keeps the port busy, which is what makes the address_ row fail.
    ASSERT_TRUE(first.Start(address_, &registry_, error)) << error;
    struct Case {
        std::string address;
        const char* says;
    };
    const std::vector<Case> cases = {
        {address_, "Address already in use"},
        {"127.0.0.1:99999", "no port from 1 to 65535"},
        {"192.0.2.1:" + std::to_string(port_), "Cannot assign requested address"},
        {"no-such-host.invalid:9100", "cannot be resolved"},
    };
    for (const Case& c : cases) {
        MtrListener second;
        error.clear();
        EXPECT_FALSE(second.Start(c.address, &registry_, error)) << c.address;
        // The address must appear in parentheses exactly as it was configured, including one that
        // could not be parsed.
        EXPECT_NE(error.find("(" + c.address + ")"), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_FALSE(second.Running());
    }
    // The first one still serves.
    EXPECT_EQ(tfs_test::HttpRequest(port_, "/metrics").status, 200);
}

}  // namespace
