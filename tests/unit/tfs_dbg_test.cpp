#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tfs_dbg.h"
#include "tests/support/tfs_test_support.h"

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

// The lines of `text` that do not start with a time stamp and a level tag; every stamp's
// minute goes to `minutes`, its UTC offset to `offsets`.
std::vector<std::string> UnstampedLines(const std::string& text, std::vector<std::string>* minutes = nullptr,
                                        std::vector<std::string>* offsets = nullptr) {
    static const std::regex stamped(
        R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}):\d{2}\.\d{3}([+-]\d{2}:\d{2}) \[(ERR|WAN|MSG|DMP|SLT)\] \S+\(\d+\) : )");
    std::vector<std::string> bad;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, stamped)) {
            bad.push_back(line);
            continue;
        }
        if (minutes) minutes->push_back(m[1]);
        if (offsets) offsets->push_back(m[2]);
    }
    return bad;
}

std::string UtcMinute(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M", &tm);
    return text;
}

TEST(TfsDbgEnv, EveryLineStartsWithTheLocalTime) {
    // Three hours east of UTC, whatever the host's zone: the stamp is local time with its
    // offset, not UTC written as if it were local.
    const time_t before = time(nullptr);
    auto r = RunHelper("TZ=XYZ-3 TFSDBGMODE=dump", "fg");
    const time_t after = time(nullptr);
    ASSERT_NE(r.log.find(") : silent line 5\n"), std::string::npos) << r.log;
    std::vector<std::string> minutes, offsets;
    EXPECT_EQ(UnstampedLines(r.log, &minutes, &offsets), std::vector<std::string>()) << r.log;
    ASSERT_GE(minutes.size(), 5u) << r.log;  // one line per level, and the control's own
    for (size_t i = 0; i < minutes.size(); ++i) {
        EXPECT_EQ(offsets[i], "+03:00");
        EXPECT_TRUE(minutes[i] == UtcMinute(before + 3 * 3600) || minutes[i] == UtcMinute(after + 3 * 3600))
            << minutes[i];
    }
}

// Under systemd, standard error is a journal stream named by JOURNAL_STREAM: the lines carry
// their priority as the journal reads it ("<3>" for an error) instead of a time it would
// repeat. Standard error redirected elsewhere (the variable names another stream) keeps the
// time stamp.
TEST(TfsDbgEnv, JournalStreamLinesCarryTheirPriority) {
    tfs_test::TempDir dir;
    const std::string err = dir.File("stderr");
    ASSERT_TRUE(std::ofstream(err).good());
    struct stat st;
    ASSERT_EQ(stat(err.c_str(), &st), 0);
    const std::string same = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    for (const auto& [stream, journal] : {std::pair{same, true}, std::pair{other, false}}) {
        SCOPED_TRACE(stream);
        // ">>" keeps the file (and its inode) that the variable names.
        const std::string cmd = "env -u TFSDBGMODE -u TFSDBGFILE TFSDBGMODE=msg JOURNAL_STREAM=" +
                                stream + " " TFS_HELPER_DIR "/tfs_helper_dbgctrl fg >/dev/null 2>>" + err;
        ASSERT_EQ(system(cmd.c_str()), 0);
        const std::string log = tfs_test::ReadFile(err);
        ASSERT_TRUE(std::ofstream(err, std::ios::trunc).good());
        EXPECT_EQ(log.find("<3>[ERR] main(") != std::string::npos, journal) << log;
        EXPECT_EQ(log.find("<4>[WAN] main(") != std::string::npos, journal) << log;
        EXPECT_EQ(log.find("<6>[MSG] main(") != std::string::npos, journal) << log;
        EXPECT_EQ(log.find("[ERR] main(") != std::string::npos, true) << log;
    }
}

// In the background a debug file takes the lines; without one they go to syslog, or to
// standard error when there is no syslog socket (where syslog(3) would drop them).
TEST(TfsDbgEnv, BackgroundLinesGoToTheDebugFileOrElseWhereSomeoneSeesThem) {
    tfs_test::TempDir dir;
    const std::string socket_path = dir.File("log.sock");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    const std::string no_socket = dir.File("none.sock");
    const std::string file = dir.File("debug.log");
    struct Case {
        const char* what;
        std::string env;
        std::string where;  // the helper's first argument
        bool in_file;
        bool on_stderr;
    };
    const Case cases[] = {
        {"syslog socket, no debug file", "TFSDBGMODE=msg", "bg=" + socket_path, false, false},
        {"no syslog socket, no debug file", "TFSDBGMODE=msg", "bg=" + no_socket, false, true},
        {"debug file beside a syslog socket", "TFSDBGMODE=msg TFSDBGFILE=" + file, "bg=" + socket_path, true,
         false},
        {"debug file, no syslog socket", "TFSDBGMODE=msg TFSDBGFILE=" + file, "bg=" + no_socket, true, false},
        {"a file is no socket", "TFSDBGMODE=err", "bg=" + file, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        auto r = RunHelper(c.env, c.where);
        const std::string logged = tfs_test::ReadFile(file);
        const std::string wanted = c.env.find("=msg") != std::string::npos ? ") : message line 3\n"
                                                                           : ") : error line 1\n";
        EXPECT_EQ(logged.find(wanted) != std::string::npos, c.in_file) << logged;
        EXPECT_EQ(r.log.find(wanted) != std::string::npos, c.on_stderr) << r.log;
        EXPECT_EQ(UnstampedLines(logged), std::vector<std::string>()) << logged;
        EXPECT_EQ(UnstampedLines(r.log), std::vector<std::string>()) << r.log;
        // The mode still decides what is written.
        EXPECT_EQ(logged.find("dump line"), std::string::npos) << logged;
        EXPECT_EQ(r.log.find("dump line"), std::string::npos) << r.log;
    }
    close(fd);
}

TEST(TfsDbgWrite, LoggingLeavesErrnoAsItWas) {
    tfs_test::LogCapture log(TFSDBG_MSG);
    errno = EACCES;
    TFSERR("after a failed call %d", 1);
    TFSMSG("and %s", "again");
    TFSSLT("and through syslog too");  // which may well have no socket to connect to
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(log.Has(") : after a failed call 1\n")) << log.Text();
}

// Threads that log all the while (as an fd cache's watcher does while a test captures its
// lines): captures begin and end around them, and a child is forked meanwhile. Each capture
// holds only whole lines of those threads, the lines still go on after the capture closed its
// stream, and the child can log although a thread was writing a line when it was forked.
TEST(TfsDbgWrite, CapturesComeAndGoWhileOtherThreadsLog) {
    // Stopped and joined however the test ends (an assertion returns early).
    struct Loggers {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        ~Loggers() {
            stop = true;
            for (std::thread& t : threads) t.join();
        }
    } loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.threads.emplace_back([&loggers, t] {
            for (long i = 0; !loggers.stop.load(); ++i) TFSERR("thread %d line %ld", t, i);
        });
    }
    static const std::regex whole(R"(\S+ \[ERR\] \S+\(\d+\) : thread [0-3] line \d+)");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tfs_test::LogCapture log(TFSDBG_ERR);
        std::string text;
        while ((text = log.Text()).find(" line ") == std::string::npos) sched_yield();
        pid_t child = fork();
        if (child == 0) {
            TFSERR("in the child");
            _exit(0);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        text = log.Text();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "a line cut short at the end";
        std::istringstream in(text);
        size_t lines = 0;
        for (std::string line; std::getline(in, line); ++lines) {
            ASSERT_TRUE(std::regex_match(line, whole)) << "line " << lines << ": " << line;
        }
        EXPECT_GT(lines, 0u);
    }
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
