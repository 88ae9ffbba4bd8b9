#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/tfs_test_support.h"
#include "tfs_dbg.h"

namespace {

struct ModeCase {
    const char* name;
    bool ok;
    int32_t mode;
};

TEST(TfsDbgParse, AcceptsEveryNameInAnyCaseAndRejectsOthers) {
    const ModeCase cases[] = {
        {"SILENT", true, 0}, {"err", true, 1},      {"Error", true, 1},    {"wan", true, 3},
        {"WAN", true, 3},    {"warn", true, 3},     {"WARNING", true, 3},  {"inf", true, 7},
        {"info", true, 7},   {"Information", true, 7}, {"msg", true, 7},   {"MESSAGE", true, 7},
        {"dmp", true, 15},   {"DUMP", true, 15},    {"", false, -1},       {"debug", false, -1},
        {"ERR ", false, -1}, {"WARNINGS", false, -1},
    };
    for (const auto& c : cases) {
        int32_t mode = -1;
        EXPECT_EQ(ParseFtDbgCtrlMode(c.name, mode), c.ok) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
    }
    int32_t mode = -1;
    EXPECT_FALSE(ParseFtDbgCtrlMode(nullptr, mode));
}

TEST(TfsDbgCtrl, ModeByStringKeepsModeOnRejectedName) {
    int32_t before = SetTfsDbgMode(TFSDBG_WARN);
    EXPECT_FALSE(SetTfsDbgModeByString(""));
    EXPECT_FALSE(SetTfsDbgModeByString(nullptr));
    EXPECT_FALSE(SetTfsDbgModeByString("loud"));
    EXPECT_EQ(tfs_dbg_mode, TFSDBG_WARN);
    EXPECT_TRUE(SetTfsDbgModeByString("dump"));
    EXPECT_EQ(SetTfsDbgMode(before), TFSDBG_DUMP);
}

TEST(TfsDbgCtrl, DebugFileIsAppendedAndNotInheritedByStartedPrograms) {
    if (tfs_dbg_fp != nullptr) GTEST_SKIP() << "a debug stream is already set";
    tfs_test::TempDir dir;
    const std::string path = dir.Write("debug.log", "earlier\n");
    ASSERT_TRUE(GetTfsDbgCtrl()->SetFtDbgCtrlFile(path.c_str()));
    ASSERT_NE(tfs_dbg_fp, nullptr);
    // A shell started by this process (as the client starts its messaging node and the
    // unmount tool) must not find the debug file among its descriptors.
    const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fileno(tfs_dbg_fp));
    const int status = system(probe.c_str());
    fputs("later\n", tfs_dbg_fp);
    EXPECT_TRUE(GetTfsDbgCtrl()->UnsetFtDbgCtrlFile());
    EXPECT_EQ(tfs_dbg_fp, nullptr);
    EXPECT_EQ(status, 0) << "the debug file is inherited by started programs";
    EXPECT_EQ(tfs_test::ReadFile(path), "earlier\nlater\n");
}

struct RunResult {
    std::string out;
    std::string log;  // debug file content, or the captured standard error
};

// Runs the helper with the environment given (NAME=VALUE, or NAME alone to unset).
RunResult RunHelper(const std::string& env, const std::string& args) {
    tfs_test::TempDir dir;
    std::string err = dir.File("stderr");
    std::string cmd = "env -u TFSDBGMODE -u TFSDBGFILE " + env + " " TFS_HELPER_DIR
                      "/tfs_helper_dbgctrl " + args + " 2>" + err;
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 256> buf{};
    while (p && fgets(buf.data(), buf.size(), p)) r.out += buf.data();
    if (p) pclose(p);
    r.log = tfs_test::ReadFile(err);
    return r;
}

TEST(TfsDbgEnv, ModeFromEnvironmentAndForegroundLines) {
    auto r = RunHelper("TFSDBGMODE=wan", "fg");
    EXPECT_EQ(r.out, "mode=3\n");
    EXPECT_NE(r.log.find("[ERR] main("), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(") : error line 1\n"), std::string::npos);
    EXPECT_NE(r.log.find("[WAN] main("), std::string::npos);
    EXPECT_EQ(r.log.find("message line"), std::string::npos);
    EXPECT_NE(r.log.find("[SLT] main("), std::string::npos);

    r = RunHelper("TFSDBGMODE=DUMP", "fg");
    EXPECT_EQ(r.out, "mode=15\n");
    EXPECT_NE(r.log.find("[DMP] main("), std::string::npos);
}

TEST(TfsDbgEnv, SilentForegroundShowsOnlySilentLines) {
    auto r = RunHelper("", "fg");
    EXPECT_EQ(r.out, "mode=0\n");
    EXPECT_EQ(r.log.find("[ERR]"), std::string::npos);
    EXPECT_NE(r.log.find("[SLT] main("), std::string::npos);
    EXPECT_NE(r.log.find(") : silent line 5\n"), std::string::npos);
}

TEST(TfsDbgEnv, UnknownModeLeavesSilentAndIgnoresDebugFile) {
    tfs_test::TempDir dir;
    const std::string path = dir.File("debug.log");
    auto r = RunHelper(std::string("TFSDBGMODE=chatty TFSDBGFILE=") + path, "fg");
    EXPECT_EQ(r.out, "mode=0\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "debug file must not be opened";
}

TEST(TfsDbgEnv, DebugFileReceivesLinesAndUnwritablePathFallsBackToStderr) {
    tfs_test::TempDir dir;
    std::string path = dir.File("debug.log");
    auto r = RunHelper("TFSDBGMODE=msg TFSDBGFILE=" + path, "fg");
    const std::string logged = tfs_test::ReadFile(path);
    EXPECT_NE(logged.find(") : message line 3\n"), std::string::npos) << logged;
    // The "not set" line of the debug file variable is not visible: the file was set.
    EXPECT_EQ(r.log.find("message line"), std::string::npos);

    r = RunHelper("TFSDBGMODE=msg TFSDBGFILE=" + dir.File("no/such/dir/x.log"), "fg");
    EXPECT_NE(r.log.find("Could not open debug file("), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("TFSDBGFILE ENV is unsafe string("), std::string::npos);
    EXPECT_NE(r.log.find(") : message line 3\n"), std::string::npos);
}

TEST(TfsDbgEnv, ModeByStringRejectionIsLoggedWhenMessagesAreOn) {
    auto r = RunHelper("TFSDBGMODE=msg", "fg loud");
    EXPECT_EQ(r.out, "rejected\nmode=7\n");
    EXPECT_NE(r.log.find(") : loud is not unknown mode.\n"), std::string::npos) << r.log;
}

TEST(TfsPrint, ConsolePrintersPrefixAndNullFormat) {
    testing::internal::CaptureStderr();
    tfs_print_error("bad option(%s)", "x");
    tfs_print_error(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR - bad option(x)\n\n");
    testing::internal::CaptureStdout();
    tfs_print_message("KEY = %d", 5);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MESSAGE - KEY = 5\n");
}

}  // namespace
