// Which addresses count as loopback, and which nodes the rule of link security lets start.
#include <gtest/gtest.h>

#include <string>

#include "ext/corvex/cvx_keys.h"

namespace {

TEST(CvxKeysTest, OnlyAddressesThatStayOnThisHostAreLoopback) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},   {"127.255.3.4", true},  {"localhost", true},
        {"[::1]", true},       {"128.0.0.1", false},   {"0.0.0.0", false},
        {"*", false},          {"[::]", false},        {"10.0.0.1", false},
        {"localhost.example.org", false},              {"127.0.0.1.example.org", false},
        {"host", false},       {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CvxIsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(CvxKeysTest, LinksThatLeaveTheHostNeedKeysOrAnOpenLinkByChoice) {
    struct Case {
        const char* name;
        CvxNodeMode mode;
        std::vector<std::string> addresses;   // LISTEN, or the SERVER entries
        CvxCurve curve;
        bool keys;
        bool starts;
        bool warns;
    };
    const Case cases[] = {
        {"server on loopback", CVX_MODE_SERVER, {"127.0.0.1:1"}, CVX_CURVE_UNSET, false, true, true},
        {"server on every address", CVX_MODE_SERVER, {"*:1"}, CVX_CURVE_UNSET, false, false, false},
        {"server on a host address", CVX_MODE_SERVER, {"10.1.2.3:1"}, CVX_CURVE_UNSET, false, false,
         false},
        {"server open by choice", CVX_MODE_SERVER, {"*:1"}, CVX_CURVE_OFF, false, true, false},
        {"server with keys", CVX_MODE_SERVER, {"*:1"}, CVX_CURVE_ON, true, true, false},
        {"slave to loopback servers", CVX_MODE_SLAVE, {"127.0.0.1:1", "[::1]:2"}, CVX_CURVE_UNSET,
         false, true, true},
        {"slave with one server elsewhere", CVX_MODE_SLAVE, {"127.0.0.1:1", "h:2"},
         CVX_CURVE_UNSET, false, false, false},
        {"slave open by choice", CVX_MODE_SLAVE, {"h:2"}, CVX_CURVE_OFF, false, true, false},
        {"slave with keys", CVX_MODE_SLAVE, {"h:2"}, CVX_CURVE_ON, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CvxNodeConfig config;
        config.mode = c.mode;
        if (c.mode == CVX_MODE_SERVER) {
            config.listen = c.addresses[0];
        } else {
            config.servers = c.addresses;
        }
        config.curve = c.curve;
        if (c.keys) config.curve_secret = "/k.key";
        std::string error;
        std::string warning;
        EXPECT_EQ(CvxCheckLinkSecurity(config, error, warning), c.starts) << error;
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
        if (!c.starts) {
            EXPECT_NE(error.find("corvex -k"), std::string::npos) << error;
            EXPECT_NE(error.find("CURVE = OFF"), std::string::npos) << error;
        }
    }
}

}  // namespace
