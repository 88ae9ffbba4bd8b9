// Which addresses count as loopback, which nodes the rule of link security lets start, and
// how public keys are read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "ext/corvex/cvx_keys.h"
#include "tests/support/tfs_test_support.h"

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

// A key is read from its file whatever the file's path looks like: a path of exactly 40
// characters is valid Z85 text too, and was once taken for a key of its own.
TEST(CvxKeysTest, PublicKeyFilesAreReadWhateverTheirPathsLookLike) {
    // No '_' in the path: every character of it must be one of Z85's.
    tfs_test::TempDir dir("tfskeys");
    ASSERT_TRUE(dir.ok());
    const std::string base = dir.path();
    // Pad a subdirectory's name so that "<dir>/<pad>/k.pub" is 40 characters long.
    const std::string tail = "/k.pub";
    ASSERT_LT(base.size() + 2 + tail.size(), 40u);
    const std::string sub = base + "/" + std::string(40 - base.size() - 1 - tail.size(), 'p');
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string path = sub + tail;
    ASSERT_EQ(path.size(), 40u);
    std::string as_text;
    ASSERT_TRUE(CvxDecodeKey(path, as_text)) << "the path must read as Z85 text too";
    std::string public_text;
    std::string error;
    ASSERT_TRUE(CvxWriteKeyPair(sub + "/k", public_text, error)) << error;
    std::string binary;
    ASSERT_TRUE(CvxDecodeKey(public_text, binary));

    std::unordered_set<std::string> keys;
    std::vector<std::string> skipped;
    ASSERT_TRUE(CvxReadClientKeys(sub, keys, skipped, error)) << error;
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(keys, std::unordered_set<std::string>{binary});

    std::string read;
    ASSERT_TRUE(CvxReadPublicKey(path, read, error)) << error;
    EXPECT_EQ(read, public_text) << "the file's key, not its path";
    // Key text that names no file is the key itself.
    ASSERT_TRUE(CvxReadPublicKey(public_text, read, error)) << error;
    EXPECT_EQ(read, public_text);
}

}  // namespace
