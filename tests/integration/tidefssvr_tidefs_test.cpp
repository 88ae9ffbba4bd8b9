// The whole way: an application writes into the tidefs mount, tidefs sets the lines into its
// store, the store's plug-in hands them to the local SLAVE node, the SERVER node passes them to
// a real tidefssvr, and they land in the server's files, in order, per path and rendered;
// each test runs with the values in the full layout and in the compact one (TRANSCOMPACT).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tfs_mount.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tidefs_lines.h"

namespace {

const std::string kServer = std::string(TFS_PROGRAM_DIR) + "/tidefssvr";

const char kClientConf[] = R"INI([TIDEFS]
QRYTYPE = MEMORY
TRANSLINECNT = 0
TRANSTIMEUP = 0

[TIDEFS_RULE]
TARGET = logs/app.log
TRUNS = YES
DEFAULTALL = ALLOW

[TIDEFS_RULE_DIR]
TARGET = spool
TRUNS = YES
DEFAULTALL = ALLOW
)INI";

class TidefssvrFromTidefsTest : public tfs_test::TidefsTest,
                                public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        std::string missing = tfs_test::TidefsMissing();
        if (!missing.empty()) GTEST_SKIP() << "no end-to-end run: " << missing;
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no end-to-end run: /dev/fuse is not usable";
    }

    // Starts the client side and the SERVER node, then tidefssvr on the node's configuration
    // with `svr_section` as its [TIDEFSSVR] section, and waits until it receives.
    void StartAll(const std::string& svr_section) {
        std::string client = kClientConf;
        const std::string at = "TRANSTIMEUP = 0\n";
        client.insert(client.find(at) + at.size(),
                      GetParam() ? "TRANSCOMPACT = YES\n" : "TRANSCOMPACT = NO\n");
        ASSERT_NO_FATAL_FAILURE(StartTidefs(client, tfs_test::TidefsOptions(), true));
        std::string conf = out_.Write("svr.ini", tfs_test::ReadFile(net_->ServerConf()) +
                                                     "\n[TIDEFSSVR]\n" + svr_section);
        svr_log_ = out_.File("tidefssvr.log");
        svr_ = std::make_unique<tfs_test::Process>(
            tfs_test::StartLoggedProgram({kServer, "-conf", conf, "-d", "msg"}, svr_log_));
        ASSERT_TRUE(tfs_test::WaitFor([&] {
            return tfs_test::ReadFile(svr_log_).find("Timeouted 1000ms") != std::string::npos;
        })) << tfs_test::ReadFile(svr_log_);
    }

    void Write(const std::string& target, int id, int count, bool create) {
        std::vector<std::string> args = {tfs_test::HelperProgram("tidefs_writer"), Mnt(target),
                                         std::to_string(id), std::to_string(count), "7"};
        if (create) args.push_back("--create");
        tfs_test::Process writer(tfs_test::StartProgram(args));
        ASSERT_EQ(writer.Wait(30000), 0) << target;
    }

    void TearDown() override {
        if (HasFailure() && !svr_log_.empty()) {
            std::cerr << "tidefssvr log:\n" << tfs_test::ReadFile(svr_log_) << std::endl;
        }
        // The client goes first (its last lines still reach the server), then the server
        // with SIGHUP, then the nodes.
        mount_.reset();
        if (svr_) {
            svr_->Signal(SIGHUP);
            EXPECT_EQ(svr_->Wait(), 0);
            svr_.reset();
        }
        tfs_test::TidefsTest::TearDown();
    }

    std::string svr_log_;
    std::unique_ptr<tfs_test::Process> svr_;
};

TEST_P(TidefssvrFromTidefsTest, WrittenLinesLandPerPathBelowTheServersBaseDirectory) {
    const std::string base = Out("received");
    std::filesystem::create_directories(base + "/logs");
    std::filesystem::create_directories(base + "/spool");
    ASSERT_NO_FATAL_FAILURE(StartAll("FILE_BASEDIR = " + base + "\n"));
    ASSERT_NO_FATAL_FAILURE(Write("logs/app.log", 3, 200, false));
    ASSERT_NO_FATAL_FAILURE(Write("spool/new.log", 4, 50, true));
    const std::string app = tidefs_test_lines(3, 200);
    const std::string spool = tidefs_test_lines(4, 50);
    EXPECT_SAME_BYTES(app, tfs_test::WaitForSize(base + "/logs/app.log", app.size()));
    EXPECT_SAME_BYTES(spool, tfs_test::WaitForSize(base + "/spool/new.log", spool.size()));
}

TEST_P(TidefssvrFromTidefsTest, UnifyFileShowsHostPathAndTrimmedLine) {
    const std::string base = Out("received");
    ASSERT_NO_FATAL_FAILURE(StartAll("FILE_BASEDIR = " + base +
                                     "\nFILE_UNIFY = all.log\nFORMAT = \"%H %F: %l\\n\"\n"));
    ASSERT_NO_FATAL_FAILURE(Write("logs/app.log", 5, 20, false));
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    std::string want;
    for (int i = 0; i < 20; ++i) {
        std::string line = tidefs_test_line(5, i);
        want += std::string(host) + " logs/app.log: " + line.substr(0, line.size() - 1) + "\n";
    }
    EXPECT_EQ(tfs_test::WaitForSize(base + "/all.log", want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(FullAndCompactValues, TidefssvrFromTidefsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Compact" : "Full");
                         });

}  // namespace
