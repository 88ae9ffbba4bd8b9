// tidefs end to end, writing side: a real mount with file, directory, plug-in and rewriting
// rules; shell redirection, many writer processes at once and writes in pieces that split
// lines. Every output must hold exactly the expected bytes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ext/corvex/cvx_local.h"
#include "tests/support/tfs_mount.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tidefs_lines.h"

namespace {

using tfs_test::Children;
using tfs_test::ReadFile;
using tfs_test::StartProgram;
using tfs_test::WaitForSize;

const char kConf[] = R"INI([TIDEFS]
QRYTYPE = MEMORY
TRANSLINECNT = 0
TRANSTIMEUP = 0

# A file with a local output file; every line passes.
[TIDEFS_RULE]
TARGET = app/plain.log
TRUNS = NO
OUTPUTFILE = @OUT@/plain.log
DEFAULTALL = ALLOW

# A file whose output file lies two directories down.
[TIDEFS_RULE]
TARGET = app/nested.log
TRUNS = NO
OUTPUTFILE = @OUT@/nested/deep/nested.log
DEFAULTALL = ALLOW

# A file whose output directory is removed before its first line.
[TIDEFS_RULE]
TARGET = app/first.log
TRUNS = NO
OUTPUTFILE = @OUT@/first/first.log
DEFAULTALL = ALLOW

# A directory: each file made in it gets its own output file of the same name.
[TIDEFS_RULE_DIR]
TARGET = jobs
TRUNS = NO
OUTPUTFILE = @OUT@/jobs/
DEFAULTALL = ALLOW

# A file fed to a plug-in, which copies its input to the output file.
[TIDEFS_RULE]
TARGET = plug.log
OUTPUTFILE = @OUT@/plug.out
DEFAULTALL = ALLOW
PLUGIN = @HELPERS@/tfs_helper_plugin_sink

# A directory whose files each get a plug-in of their own, writing to their own output file.
[TIDEFS_RULE_DIR]
TARGET = plugdir
OUTPUTFILE = @OUT@/plugdir/
DEFAULTALL = ALLOW
PLUGIN = @HELPERS@/tfs_helper_plugin_sink --marker @OUT@/plugdir.marker

# Only matching lines pass: requests are rewritten, KEEP lines pass unchanged.
[TIDEFS_RULE]
TARGET = app/access.log
OUTPUTFILE = @OUT@/access.log
DEFAULTALL = DENY
ALLOW = KEEP
ALLOW = "^([0-9.]+) .* (GET|POST) ([^ ]+)", "$1 $2 $3"
)INI";

class TidefsWriteTest : public tfs_test::TidefsTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartTidefs(kConf)); }

    // Runs a shell command line; its exit status.
    static int Shell(const std::string& command) {
        return tfs_test::RunProgram({"/bin/sh", "-c", command});
    }
};

// Checks that `text` is made of whole lines of writers 0 .. writers-1, each writer's lines
// 0 .. count-1 all present and in order, nothing else (no NUL, no line mixed from two).
void ExpectInterleavedWriters(const std::string& text, int writers, int count) {
    ASSERT_EQ(text.find('\0'), std::string::npos) << "output holds a NUL byte";
    std::map<std::string, std::pair<int, int>> known;  // line -> (writer, seq)
    size_t expected_size = 0;
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < count; ++i) {
            std::string line = tidefs_test_line(w, i);
            known[line.substr(0, line.size() - 1)] = {w, i};
            expected_size += line.size();
        }
    }
    std::vector<int> next(static_cast<size_t>(writers), 0);
    std::istringstream in(text);
    size_t bad = 0;
    for (std::string line; std::getline(in, line);) {
        auto it = known.find(line);
        if (it == known.end()) {
            if (++bad <= 5) ADD_FAILURE() << "unknown or mixed line: \"" << line << "\"";
            continue;
        }
        auto [w, seq] = it->second;
        if (next[static_cast<size_t>(w)] != seq) {
            if (++bad <= 5) {
                ADD_FAILURE() << "writer " << w << ": line " << seq << " where line "
                              << next[static_cast<size_t>(w)] << " was due";
            }
        }
        next[static_cast<size_t>(w)] = seq + 1;
    }
    for (int w = 0; w < writers; ++w) EXPECT_EQ(next[static_cast<size_t>(w)], count) << "writer " << w;
    EXPECT_EQ(text.size(), expected_size);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(TidefsWriteTest, ShellRedirectionDeliversExactBytesToFileDirectoryAndPlugin) {
    ASSERT_EQ(Shell("echo one >> '" + Mnt("app/plain.log") + "' && printf 'two\\nthree\\n' >> '" +
                    Mnt("app/plain.log") + "'"),
              0);
    ASSERT_EQ(Shell("echo first > '" + Mnt("jobs/new.log") + "' && echo second >> '" +
                    Mnt("jobs/new.log") + "'"),
              0);
    ASSERT_EQ(Shell("echo to plugin >> '" + Mnt("plug.log") + "'"), 0);

    EXPECT_EQ(WaitForSize(Out("plain.log"), 14), "one\ntwo\nthree\n");
    EXPECT_EQ(WaitForSize(Out("jobs/new.log"), 13), "first\nsecond\n");
    EXPECT_EQ(WaitForSize(Out("plug.out"), 10), "to plugin\n");

    // The file made in the directory is now part of the tree.
    struct stat st;
    ASSERT_EQ(stat(Mnt("jobs/new.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A truncating redirection into an existing file is accepted and appends.
    ASSERT_EQ(Shell("echo again > '" + Mnt("app/plain.log") + "'"), 0);
    EXPECT_EQ(WaitForSize(Out("plain.log"), 20), "one\ntwo\nthree\nagain\n");
}

TEST_F(TidefsWriteTest, ManyWritersInPiecesKeepWholeLinesInOrder) {
    const int kWriters = 8;
    const int kLines = 300;
    struct Case {
        const char* target;
        const char* output;
    };
    const Case cases[] = {{"app/plain.log", "plain.log"}, {"plug.log", "plug.out"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string go = Out(std::string("go-") + c.output);
        Children writers;
        size_t total = 0;
        for (int w = 0; w < kWriters; ++w) {
            // Pieces of 1 to 29 bytes: every line is split, at a different place per writer.
            std::string piece = std::to_string(1 + (w * 4) % 29);
            writers.pids.push_back(StartProgram({tfs_test::HelperProgram("tidefs_writer"),
                                                 Mnt(c.target), std::to_string(w),
                                                 std::to_string(kLines), piece, "--start", go}));
            total += tidefs_test_lines(w, kLines).size();
        }
        ASSERT_TRUE(tfs_test::WriteFile(go, ""));
        for (int code : writers.WaitAll()) EXPECT_EQ(code, 0);
        std::string text = WaitForSize(Out(c.output), total);
        ExpectInterleavedWriters(text, kWriters, kLines);
    }
}

TEST_F(TidefsWriteTest, EachFileMadeInTheDirectoryGetsItsOwnOutputFile) {
    const int kWriters = 5;
    const int kLines = 200;
    Children writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.pids.push_back(StartProgram({tfs_test::HelperProgram("tidefs_writer"),
                                             Mnt("jobs/job" + std::to_string(w) + ".log"),
                                             std::to_string(w), std::to_string(kLines), "5",
                                             "--create"}));
    }
    for (int code : writers.WaitAll()) EXPECT_EQ(code, 0);
    for (int w = 0; w < kWriters; ++w) {
        std::string want = tidefs_test_lines(w, kLines);
        EXPECT_EQ(WaitForSize(Out("jobs/job" + std::to_string(w) + ".log"), want.size()), want)
            << "job " << w;
    }
    std::set<std::string> names;
    if (DIR* d = opendir(Mnt("jobs").c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "job0.log", "job1.log", "job2.log",
                                            "job3.log", "job4.log"}));
}

TEST_F(TidefsWriteTest, FilesMadeInAPluginDirectoryGetAPluginEach) {
    // The directory rule's plug-in is a template: nothing runs before a file is made.
    EXPECT_EQ(tfs_test::FileSize(Out("plugdir.marker")), -1);
    const int kLines = 100;
    Children writers;
    for (int w = 0; w < 3; ++w) {
        writers.pids.push_back(StartProgram({tfs_test::HelperProgram("tidefs_writer"),
                                             Mnt("plugdir/f" + std::to_string(w) + ".log"),
                                             std::to_string(w), std::to_string(kLines), "11",
                                             "--create"}));
    }
    for (int code : writers.WaitAll()) EXPECT_EQ(code, 0);
    for (int w = 0; w < 3; ++w) {
        std::string want = tidefs_test_lines(w, kLines);
        EXPECT_EQ(WaitForSize(Out("plugdir/f" + std::to_string(w) + ".log"), want.size()), want);
    }
    // One plug-in process per file.
    std::istringstream marker(ReadFile(Out("plugdir.marker")));
    std::set<std::string> started;
    for (std::string line; std::getline(marker, line);) started.insert(line);
    EXPECT_EQ(started.size(), 3u);
}

// True when the process still holds `path` open although it has been removed.
bool HoldsRemovedFile(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool held = false;
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[4096];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path + " (deleted)") {
                held = true;
            }
        }
        closedir(d);
    }
    return held;
}

// The directory of an output file is removed with everything in it while tidefs runs. Lines
// written before tidefs lets go of the removed file go down with it, as with any rotation;
// every line after that makes the directories and the file again and arrives.
TEST_F(TidefsWriteTest, RemovedOutputDirectoryIsMadeAgainForTheNextLines) {
    struct Case {
        const char* target;   // below the mount
        const char* output;   // below the output directory
        const char* removed;  // below the output directory
        bool written_before;  // a line reached the file before its directory went
    };
    const Case cases[] = {
        {"app/nested.log", "nested/deep/nested.log", "nested", true},
        {"jobs/again.log", "jobs/again.log", "jobs", true},
        {"app/first.log", "first/first.log", "first", false},  // made at start, never written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.written_before) {
            ASSERT_EQ(Shell("echo before >> '" + Mnt(c.target) + "'"), 0);
            ASSERT_EQ(WaitForSize(Out(c.output), 7), "before\n");
        } else {
            ASSERT_TRUE(std::filesystem::exists(Out(c.output))) << "not made at start";
        }
        ASSERT_GT(std::filesystem::remove_all(Out(c.removed)), 0u);
        ASSERT_TRUE(tfs_test::WaitFor([&] { return !HoldsRemovedFile(mount_->pid(), Out(c.output)); }))
            << "tidefs keeps the removed output file open";

        ASSERT_EQ(Shell("echo after one >> '" + Mnt(c.target) + "' && echo after two >> '" +
                        Mnt(c.target) + "'"),
                  0);
        EXPECT_EQ(WaitForSize(Out(c.output), 20), "after one\nafter two\n");
        EXPECT_EQ(mount_->Log().find("Could not write to output file(" + Out(c.output) + ")"),
                  std::string::npos);
    }
}

TEST_F(TidefsWriteTest, AllowExpressionRewritesAndDropsLines) {
    int fd = open(Mnt("app/access.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string input =
        "10.0.0.1 - - GET /index.html 200\n"
        "10.0.0.2 x POST /api 201\n"
        "DELETE /gone\n"
        "KEEP this line as it is\n"
        "10.0.0.3 - GET /cr 200\r"
        "no match here\n";
    // Written in pieces of 5 bytes: the lines are matched once complete.
    for (size_t off = 0; off < input.size(); off += 5) {
        size_t n = std::min<size_t>(5, input.size() - off);
        ASSERT_EQ(write(fd, input.data() + off, n), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(close(fd), 0);
    const std::string want =
        "10.0.0.1 GET /index.html\n"
        "10.0.0.2 POST /api\n"
        "KEEP this line as it is\n"
        "10.0.0.3 GET /cr\r";
    EXPECT_EQ(WaitForSize(Out("access.log"), want.size()), want);
}

// The sample configuration conf/tidefs-local.ini does what its comments say, run as they say:
// one corvex node started with the same file (it reads only the CORVEX section) and tidefs
// mounted with it. Only the paths move into the test's own directory: the output directory
// and the node's LOCAL socket.
class TidefsLocalSampleTest : public tfs_test::TidefsTest {
protected:
    void TearDown() override {
        TidefsTest::TearDown();  // the mount first, then the node it sends through
        node_.reset();
    }
    std::unique_ptr<tfs_test::Process> node_;
};

TEST_F(TidefsLocalSampleTest, SampleRulesWriteWhatTheCommentsSay) {
    ASSERT_TRUE(out_.ok());
    std::string sample = ReadFile(std::string(TFS_SOURCE_DIR) + "/conf/tidefs-local.ini");
    ASSERT_NE(sample.find("\n[CORVEX]"), std::string::npos);
    ASSERT_NE(sample.find("LOCAL = /tmp/tidefs-local-corvex.sock\n"), std::string::npos);
    sample = tfs_test::ReplaceAll(sample, "/var/log/tidefs-local", out_.path());
    sample = tfs_test::ReplaceAll(sample, "/tmp/tidefs-local-corvex.sock", Out("corvex.sock"));
    conf_ = out_.Write("tidefs-local.ini", sample);
    node_ = std::make_unique<tfs_test::Process>(tfs_test::StartLoggedProgram(
        {tfs_test::CorvexProgram(), "-conf", conf_, "-d", "err"}, Out("corvex.log")));
    std::string why;
    ASSERT_TRUE(tfs_test::WaitFor([&] {
        return cvx_probe_lock(Out("corvex.sock.lock"), why) == CVX_LOCK_HELD;
    })) << "corvex did not start with the sample: " << ReadFile(Out("corvex.log"));
    tfs_test::TidefsOptions opts;
    opts.conf = conf_;
    mount_ = std::make_unique<tfs_test::TidefsMount>(opts);
    ASSERT_TRUE(mount_->ok()) << mount_->error();
    auto shell = [](const std::string& command) { return tfs_test::RunProgram({"/bin/sh", "-c", command}); };
    ASSERT_EQ(shell("echo hello >> '" + Mnt("app/app.log") + "' && echo 'DEBUG noise' >> '" +
                    Mnt("app/app.log") + "' && echo bye >> '" + Mnt("app/app.log") + "'"),
              0);
    ASSERT_EQ(shell("echo started > '" + Mnt("jobs/nightly.log") + "'"), 0);
    ASSERT_EQ(shell("echo hello >> '" + Mnt("app/plugin.log") + "'"), 0);
    ASSERT_EQ(shell("printf '%s\\n' '2026-12-21 10:00:01 ERROR disk full' '2026-12-21 10:00:02 INFO all well' "
                    "'AUDIT root logged in' >> '" + Mnt("app/events.log") + "'"),
              0);
    EXPECT_EQ(WaitForSize(Out("app.log"), 10), "hello\nbye\n");
    EXPECT_EQ(WaitForSize(Out("jobs/nightly.log"), 8), "started\n");
    EXPECT_EQ(WaitForSize(Out("plugin.log"), 13), "plugin:hello\n");
    const std::string events = "ERROR 2026-12-21T10:00:01 disk full\nAUDIT root logged in\n";
    EXPECT_EQ(WaitForSize(Out("events.log"), events.size()), events);
    // The unmount of the sample's last step ends tidefs with status 0.
    EXPECT_EQ(mount_->Stop(0), 0) << mount_->Log();
}

// Binary transfer mode: bytes go out in units as they came, NUL bytes and line ends included,
// with nothing added; a close sends the last short unit.
const char kBinaryConf[] = R"INI([TIDEFS]
BINTRANS = YES

[TIDEFS_RULE]
TARGET = blob.bin
OUTPUTFILE = @OUT@/blob.bin
DEFAULTALL = ALLOW
)INI";

class TidefsBinaryTest : public tfs_test::TidefsTest {};

TEST_F(TidefsBinaryTest, BytesArriveUnchangedInBinaryMode) {
    ASSERT_NO_FATAL_FAILURE(StartTidefs(kBinaryConf));
    std::string data;
    for (int i = 0; i < 200000; ++i) data += static_cast<char>((i * 131 + i / 256) & 0xff);
    int fd = open(Mnt("blob.bin").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (size_t off = 0; off < data.size(); off += 7000) {
        size_t n = std::min<size_t>(7000, data.size() - off);
        ASSERT_EQ(write(fd, data.data() + off, n), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(close(fd), 0);
    std::string got = WaitForSize(Out("blob.bin"), data.size());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_SAME_BYTES(data, got) << "the bytes differ";
}

}  // namespace
