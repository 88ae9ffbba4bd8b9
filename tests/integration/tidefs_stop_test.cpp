// tidefs end to end, stopping: SIGTERM, SIGINT, SIGHUP and a plain "fusermount -u" each end
// tidefs cleanly. Every buffered line reaches its output file, its plug-in and its transfer;
// the plug-ins are stopped, the pipe directory /tmp/tidefs_np_<pid> is removed, and the
// program exits with status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ext/corvex/cvx_cntrl.h"
#include "lib/tfs_transfer.h"
#include "tests/support/tfs_mount.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tidefs_lines.h"

namespace {

using tfs_test::ProcessAlive;
using tfs_test::ReadFile;
using tfs_test::ReplaceAll;
using tfs_test::WaitFor;

// Line counts and time-up far off: lines leave only at a close or at the stop. The store is a
// temporary file, which the stop removes.
const char kConf[] = R"INI([TIDEFS]
QRYTYPE = TEMPORARY
TRANSLINECNT = 100000
TRANSTIMEUP = 3600

[TIDEFS_RULE]
TARGET = out.log
TRUNS = YES
OUTPUTFILE = @OUT@/out.log
DEFAULTALL = ALLOW

# The stop closes the plug-in's pipe and lets it read to the end before any signal; the sink
# also ignores a HUP, so it would keep reading even if one came early.
[TIDEFS_RULE]
TARGET = plug.log
OUTPUTFILE = @OUT@/plug.out
DEFAULTALL = ALLOW
PLUGIN = @HELPERS@/tfs_helper_plugin_sink --ignore-hup --marker @OUT@/plug.marker
)INI";

const char* StopName(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "fusermount";
    }
}

class TidefsStopTest : public tfs_test::TidefsTest {
protected:
    void Start(bool foreground) {
        tfs_test::TidefsOptions opts;
        opts.foreground = foreground;
        ASSERT_NO_FATAL_FAILURE(StartTidefs(kConf, opts, true));
        ASSERT_TRUE(cntrl_.Initialize(net_->ServerConf().c_str(), CVX_NODE_SERVER, false, nullptr,
                                      nullptr, nullptr, -1, nullptr));
        ASSERT_TRUE(WaitFor([&] { return ReadFile(Out("plug.marker")).find('\n') != std::string::npos; }))
            << "the plug-in did not start";
        plugin_pid_ = atoi(ReadFile(Out("plug.marker")).substr(8).c_str());
        ASSERT_GT(plugin_pid_, 0);
        struct stat st;
        EXPECT_EQ(stat(mount_->PipeDir().c_str(), &st), 0) << "no pipe directory " << mount_->PipeDir();
        EXPECT_EQ(stat(StoreFile().c_str(), &st), 0) << "no store file " << StoreFile();
    }

    std::string StoreFile() const { return "/tmp/tidefs_" + std::to_string(mount_->pid()) + ".qry"; }

    // What the plug-in wrote, without its own notes about the HUP.
    std::string PluginOutput() const { return ReplaceAll(ReadFile(Out("plug.out")), "got HUP\n", ""); }

    // The data of every transferred line (added NUL removed) until `want` bytes came.
    std::string Transferred(size_t want) {
        std::string data;
        auto last = std::chrono::steady_clock::now();
        while (data.size() < want &&
               std::chrono::steady_clock::now() - last < std::chrono::seconds(15)) {
            void* packet = nullptr;
            void* body = nullptr;
            size_t length = 0;
            if (!cntrl_.Receive(&packet, &body, &length, 200, true)) break;
            if (!packet) continue;
            last = std::chrono::steady_clock::now();
            free(packet);
            tfs_trans_fields f{};
            if (body && GetTfsTransFields(body, length, f) && f.value_offset + f.value_length <= length) {
                size_t count = 0;
                const tfs_line* line = GetTfsLines(
                    reinterpret_cast<const tfs_value*>(static_cast<char*>(body) + f.value_offset),
                    f.value_length, count);
                for (size_t i = 0; line && i < count; ++i) {
                    if (line->length > 0) data.append(tfs_line_data(line), line->length - 1);
                    if (i + 1 < count) line = tfs_next_line(line);
                }
            }
            free(body);
        }
        return data;
    }

    // Everything a clean stop leaves: outputs complete, plug-in gone, pipe directory gone.
    void ExpectCleanedUp(const std::string& out_want, const std::string& plug_want) {
        EXPECT_SAME_BYTES(out_want, tfs_test::WaitForSize(Out("out.log"), out_want.size()));
        WaitFor([&] { return PluginOutput().size() >= plug_want.size(); });
        EXPECT_SAME_BYTES(plug_want, PluginOutput());
        EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(plugin_pid_); })) << "the plug-in still runs";
        EXPECT_TRUE(WaitFor([&] { return access(mount_->PipeDir().c_str(), F_OK) != 0; }))
            << mount_->PipeDir() << " was not removed";
        EXPECT_TRUE(WaitFor([&] { return access(StoreFile().c_str(), F_OK) != 0; }))
            << StoreFile() << " was not removed";
    }

    CvxCntrl cntrl_;
    pid_t plugin_pid_ = -1;
};

// Lines of files that are still open when the signal comes: the signal sends them all. The
// mount is busy then, so the unmount that the signal asks for fails; once the files are
// closed, the same signal again ends the program.
class TidefsSignalStopTest : public TidefsStopTest, public ::testing::WithParamInterface<int> {};

TEST_P(TidefsSignalStopTest, SignalDeliversLinesOfOpenFiles) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    const int kLines = 200;
    tfs_test::Children holders;
    std::vector<std::string> notes = {Out("holder0"), Out("holder1")};
    const char* targets[] = {"out.log", "plug.log"};
    for (int i = 0; i < 2; ++i) {
        int fd = open(notes[static_cast<size_t>(i)].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        holders.pids.push_back(tfs_test::StartProgram(
            {tfs_test::HelperProgram("tidefs_writer"), Mnt(targets[i]), std::to_string(i),
             std::to_string(kLines), "9", "--keep-open"},
            fd));
        close(fd);
    }
    for (const auto& note : notes) {
        ASSERT_TRUE(WaitFor([&] { return ReadFile(note) == "written\n"; })) << note;
    }
    // Buffered, not sent.
    EXPECT_EQ(tfs_test::FileSize(Out("out.log")), 0);
    EXPECT_EQ(PluginOutput(), "");
    // One more descriptor, used only after the end processing ran.
    int late = open(Mnt("out.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(late, 0) << strerror(errno);

    kill(mount_->pid(), GetParam());
    const std::string out_want = tidefs_test_lines(0, kLines);
    ExpectCleanedUp(out_want, tidefs_test_lines(1, kLines));
    EXPECT_SAME_BYTES(out_want, Transferred(out_want.size()));

    // A write through a descriptor opened before the stop: the configuration is gone, so it
    // may fail, but it must not bring tidefs down.
    ssize_t n = write(late, "late\n", 5);
    EXPECT_TRUE(n == 5 || (n < 0 && errno == EIO)) << n << " " << strerror(errno);
    close(late);
    EXPECT_TRUE(ProcessAlive(mount_->pid()));

    for (pid_t p : holders.pids) kill(p, SIGTERM);
    holders.WaitAll();
    // The first unmount may still have come through after the files were closed.
    if (ProcessAlive(mount_->pid())) kill(mount_->pid(), GetParam());
    EXPECT_EQ(mount_->WaitEnd(), 0) << mount_->Log();
    EXPECT_FALSE(mount_->Mounted());
}

INSTANTIATE_TEST_SUITE_P(Signals, TidefsSignalStopTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(StopName(info.param));
                         });

// A writer's unfinished last line stays pending after another process closed the file; every
// way of stopping delivers it. Parameters: the signal (0: fusermount -u) and -f.
class TidefsPendingStopTest : public TidefsStopTest,
                              public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(TidefsPendingStopTest, StopDeliversUnfinishedLines) {
    const auto [sig, foreground] = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(foreground));
    const int kLines = 50;
    const char* targets[] = {"out.log", "plug.log"};
    const char* tails[] = {"tail of out", "tail of plug"};
    for (int i = 0; i < 2; ++i) {
        tfs_test::Process writer(tfs_test::StartProgram(
            {tfs_test::HelperProgram("tidefs_writer"), Mnt(targets[i]), std::to_string(i),
             std::to_string(kLines), "7", "--child", "--tail", tails[i]}));
        ASSERT_EQ(writer.Wait(30000), 0);
    }
    // The close sent the complete lines; the unfinished ones wait.
    const std::string out_lines = tidefs_test_lines(0, kLines);
    const std::string plug_lines = tidefs_test_lines(1, kLines);
    EXPECT_SAME_BYTES(out_lines, tfs_test::WaitForSize(Out("out.log"), out_lines.size()));
    WaitFor([&] { return PluginOutput().size() >= plug_lines.size(); });
    EXPECT_SAME_BYTES(plug_lines, PluginOutput());
    EXPECT_SAME_BYTES(out_lines, Transferred(out_lines.size()));

    int status = mount_->Stop(sig);
    EXPECT_EQ(status, 0) << mount_->Log();
    EXPECT_FALSE(mount_->Mounted());
    ExpectCleanedUp(out_lines + tails[0], plug_lines + tails[1]);
    EXPECT_EQ(Transferred(strlen(tails[0])), tails[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, TidefsPendingStopTest,
    ::testing::Values(std::make_tuple(SIGTERM, true), std::make_tuple(SIGINT, true),
                      std::make_tuple(SIGHUP, true), std::make_tuple(0, true),
                      std::make_tuple(SIGTERM, false), std::make_tuple(0, false)),
    [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
        return std::string(StopName(std::get<0>(info.param))) +
               (std::get<1>(info.param) ? "Foreground" : "Background");
    });

// The unmount that a signal runs takes the mount point as one shell word, whatever it holds.
class TidefsAwkwardMountPointTest : public tfs_test::TidefsTest {};

TEST_F(TidefsAwkwardMountPointTest, SignalUnmountsAMountPointWithBlanksAndQuotes) {
    tfs_test::TidefsOptions opts;
    opts.mount_name = "with blank 'and' \"quotes\" $HOME;";
    ASSERT_NO_FATAL_FAILURE(StartTidefs(
        "[TIDEFS_RULE]\nTARGET = a.log\nOUTPUTFILE = @OUT@/a.log\nDEFAULTALL = ALLOW\n", opts));
    ASSERT_EQ(tfs_test::RunProgram({"/bin/sh", "-c", "echo odd >> \"$0\"", Mnt("a.log")}), 0);
    EXPECT_EQ(tfs_test::WaitForSize(Out("a.log"), 4), "odd\n");
    EXPECT_EQ(mount_->Stop(SIGTERM), 0) << mount_->Log();
    EXPECT_FALSE(mount_->Mounted());
}

// A stop that comes while writers are busy, with the time-up worker and the writers' own sends
// running too: every line whose write succeeded arrives exactly once, in the output file and in
// the transfer; lines refused after the stop are not counted. (Values of one file may be
// reordered between the worker and a writer, so only the sets are compared.)
const char kBusyConf[] = R"INI([TIDEFS]
TRANSLINECNT = 500
TRANSTIMEUP = 1

[TIDEFS_RULE]
TARGET = busy.log
TRUNS = YES
OUTPUTFILE = @OUT@/busy.log
DEFAULTALL = ALLOW
)INI";

class TidefsBusyStopTest : public TidefsStopTest {};

TEST_F(TidefsBusyStopTest, EveryAcknowledgedLineArrivesOnceWhenStoppedMidWrite) {
    ASSERT_NO_FATAL_FAILURE(StartTidefs(kBusyConf, tfs_test::TidefsOptions(), true));
    ASSERT_TRUE(cntrl_.Initialize(net_->ServerConf().c_str(), CVX_NODE_SERVER, false, nullptr,
                                  nullptr, nullptr, -1, nullptr));
    const int kWriters = 4;
    const int kLines = 6000;
    tfs_test::Children writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.pids.push_back(tfs_test::StartProgram(
            {tfs_test::HelperProgram("tidefs_writer"), Mnt("busy.log"), std::to_string(w),
             std::to_string(kLines), "0", "--report", Out("report" + std::to_string(w))},
            -1, "/dev/null"));  // they report the refused write on standard error
    }
    // Let the writers get going, then stop tidefs under them (if they are already done, the
    // stop is only less busy).
    WaitFor([&] { return tfs_test::FileSize(Out("busy.log")) > 20000; });
    kill(mount_->pid(), SIGTERM);
    writers.WaitAll();
    if (ProcessAlive(mount_->pid())) kill(mount_->pid(), SIGTERM);
    EXPECT_EQ(mount_->WaitEnd(), 0) << mount_->Log();

    // The kernel sends a write that crosses a page boundary as two requests; a stop that
    // comes between them takes the first piece and refuses the second, so a writer's
    // acknowledged bytes may end inside a line. That piece is delivered at the stop as an
    // unfinished line of its own, after every complete line (the end flushes each writer's
    // remainder last), so the outputs end with the pieces in some order.
    std::multiset<std::string> acknowledged;
    std::vector<std::string> pieces;
    size_t bytes = 0;
    for (int w = 0; w < kWriters; ++w) {
        size_t taken = static_cast<size_t>(atoll(ReadFile(Out("report" + std::to_string(w))).c_str()));
        std::string prefix = tidefs_test_lines(w, kLines).substr(0, taken);
        size_t complete = prefix.rfind('\n');
        complete = complete == std::string::npos ? 0 : complete + 1;
        if (complete < prefix.size()) pieces.push_back(prefix.substr(complete));
        std::istringstream in(prefix.substr(0, complete));
        for (std::string line; std::getline(in, line);) acknowledged.insert(line);
        bytes += taken;
    }
    auto lines_of = [](const std::string& text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    };
    // True when text is the acknowledged complete lines followed by every piece.
    auto holds_all = [&](const std::string& text) {
        std::vector<std::string> order = pieces;
        std::sort(order.begin(), order.end());
        do {
            std::string tail;
            for (const std::string& p : order) tail += p;
            if (text.size() >= tail.size() &&
                text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
                lines_of(text.substr(0, text.size() - tail.size())) == acknowledged) {
                return true;
            }
        } while (std::next_permutation(order.begin(), order.end()));
        return false;
    };
    std::string output = ReadFile(Out("busy.log"));
    EXPECT_EQ(output.size(), bytes);
    EXPECT_TRUE(holds_all(output)) << "the output file lost or doubled lines";
    std::string transferred = Transferred(bytes);
    EXPECT_EQ(transferred.size(), bytes);
    EXPECT_TRUE(holds_all(transferred)) << "the transfer lost or doubled lines";
}

}  // namespace

namespace {

// A stop while the network takes nothing: the rule transfers every line at once, and its SLAVE
// node either has no SERVER node to send to (nobody listens on its port) or is stopped itself
// (alive, holding its lock, reading nothing). Once every queue on the way is full, a write is
// held in the store's queue; the local output file waits with it. A stop must still end in
// bounded time, whatever the network does: the held write fails (EIO) instead of succeeding,
// every line whose write succeeded is in the local output file, and the log says how many
// records were not handed on.
const char kHeldConf[] = R"INI([TIDEFS]
QRYTYPE = TEMPORARY

[TIDEFS_RULE]
TARGET = held.log
TRUNS = YES
OUTPUTFILE = @OUT@/held.log
DEFAULTALL = ALLOW
)INI";

struct HeldCase {
    const char* name;
    bool stop_slave;   // SIGSTOP the slave node (else it runs, but no server is there)
};

class TidefsHeldStopTest : public tfs_test::TidefsTest,
                           public ::testing::WithParamInterface<HeldCase> {};

INSTANTIATE_TEST_SUITE_P(Networks, TidefsHeldStopTest,
                         ::testing::Values(HeldCase{"NoServer", false},
                                           HeldCase{"SlaveTakesNothing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TidefsHeldStopTest, StopEndsInBoundedTimeWhileAWriteIsHeldByTheNetwork) {
    // The smallest spool: without a server the slave node's spool fills soon, and then the
    // network holds tidefs back.
    tfs_test::TidefsOptions options;
    options.slave_spool_size = "1M";
    ASSERT_NO_FATAL_FAILURE(StartTidefs(kHeldConf, options));
    if (GetParam().stop_slave) {
        std::vector<pid_t> slave = tfs_test::FindProcesses(tfs_test::CorvexProgram(), net_->SlaveConf());
        ASSERT_EQ(slave.size(), 1u) << "the slave node is not found";
        ASSERT_EQ(kill(slave[0], SIGSTOP), 0);   // the network's destructor kills it
    }
    // Far more lines than every queue between tidefs and the network holds.
    const int kLines = 40000;
    const std::string lines = tidefs_test_lines(0, kLines);
    tfs_test::Process writer(tfs_test::StartProgram(
        {tfs_test::HelperProgram("tidefs_writer"), Mnt("held.log"), "0", std::to_string(kLines), "0",
         "--report", Out("report")},
        -1, Out("writer.log")));
    // Should the stop hang, tidefs is killed before the writer is reaped: until then the
    // writer is caught in its write and could not be reaped.
    struct KillTidefsFirst {
        pid_t tidefs;
        ~KillTidefsFirst() {
            if (ProcessAlive(tidefs)) kill(tidefs, SIGKILL);
        }
    } kill_first{mount_->pid()};

    // Held: the output file stops growing while the writer still runs.
    long long last = -1;
    bool held = WaitFor(
        [&] {
            long long now = tfs_test::FileSize(Out("held.log"));
            bool still = now > 0 && now == last && ProcessAlive(writer.pid);
            last = now;
            return still;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1000));
    ASSERT_TRUE(held) << "the writer was not held back; it wrote " << last << " bytes";

    const auto stop_began = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(mount_->pid(), SIGTERM), 0);
    const int status = mount_->WaitEnd(15000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_began).count();
    ASSERT_NE(status, -1) << "the stop did not end within 15 s\n" << mount_->Log();
    EXPECT_EQ(status, 0) << mount_->Log();
    EXPECT_FALSE(mount_->Mounted());
    RecordProperty("stop_seconds", std::to_string(took));

    // The held write failed, and the writer went no further.
    EXPECT_EQ(writer.Wait(30000), 2);
    EXPECT_NE(ReadFile(Out("writer.log")).find("write: 5 "), std::string::npos)
        << "the held write did not fail with EIO: " << ReadFile(Out("writer.log"));
    const size_t acknowledged = static_cast<size_t>(atoll(ReadFile(Out("report")).c_str()));
    ASSERT_GT(acknowledged, 0u);
    ASSERT_LT(acknowledged, lines.size());
    // The local output has every acknowledged line, and at most the line of the write that
    // failed besides (it was written locally before its transfer was given up).
    const std::string output = ReadFile(Out("held.log"));
    const size_t failed_line_end = lines.find('\n', acknowledged) + 1;
    EXPECT_TRUE(output.size() == acknowledged || output.size() == failed_line_end)
        << output.size() << " bytes, " << acknowledged << " acknowledged";
    EXPECT_SAME_BYTES(lines.substr(0, output.size()), output)
        << "the local output is not the lines in order";
    EXPECT_NE(mount_->Log().find("The end processing could not hand "), std::string::npos)
        << mount_->Log();
}

// A few lines behind a slave node whose server is down: every write returns (the queues hold
// them), and the slave, holding the first record, reads no further. The stop must not wait
// long for the slave to confirm the last records it will not read, and the local output has
// every line.
class TidefsDeadServerStopTest : public tfs_test::TidefsTest {};

TEST_F(TidefsDeadServerStopTest, StopEndsInBoundedTimeWithLinesQueuedBehindADeadServer) {
    ASSERT_NO_FATAL_FAILURE(StartTidefs(kHeldConf));
    const int kLines = 20;
    tfs_test::Process writer(tfs_test::StartProgram(
        {tfs_test::HelperProgram("tidefs_writer"), Mnt("held.log"), "0", std::to_string(kLines), "0"}));
    ASSERT_EQ(writer.Wait(30000), 0);
    const std::string lines = tidefs_test_lines(0, kLines);
    ASSERT_SAME_BYTES(lines, tfs_test::WaitForSize(Out("held.log"), lines.size()));
    EXPECT_EQ(mount_->Stop(SIGTERM, 15000), 0) << "the stop did not end within 15 s\n" << mount_->Log();
    EXPECT_FALSE(mount_->Mounted());
    EXPECT_SAME_BYTES(lines, ReadFile(Out("held.log")));
}

}  // namespace

namespace {

// A plug-in that never reads, and a writer blocked on its full pipe when the stop comes: the
// stop does not wait for that write for ever. The write gives up once the plug-in has read
// nothing for a while, the plug-in is signalled, and tidefs unmounts and ends; the lines of
// the other rule are all there.
const char kStuckPluginConf[] = R"INI([TIDEFS]
TRANSLINECNT = 0
TRANSTIMEUP = 0

[TIDEFS_RULE]
TARGET = stuck.log
OUTPUTFILE = @OUT@/stuck.out
DEFAULTALL = ALLOW
PLUGIN = /bin/sleep 100000

[TIDEFS_RULE]
TARGET = out.log
OUTPUTFILE = @OUT@/out.log
DEFAULTALL = ALLOW
)INI";

class TidefsStuckPluginStopTest : public tfs_test::TidefsTest {};

TEST_F(TidefsStuckPluginStopTest, StopEndsWhileAWriteWaitsOnAPluginThatNeverReads) {
    ASSERT_NO_FATAL_FAILURE(StartTidefs(kStuckPluginConf));
    const std::string writer = tfs_test::HelperProgram("tidefs_writer");
    tfs_test::Process plain(tfs_test::StartProgram({writer, Mnt("out.log"), "0", "100", "0"}));
    ASSERT_EQ(plain.Wait(30000), 0);
    // Far more than the pipe holds: the writer ends up waiting inside a write.
    tfs_test::Process stuck(tfs_test::StartProgram({writer, Mnt("stuck.log"), "1", "100000", "0"},
                                                   -1, "/dev/null"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(ProcessAlive(stuck.pid)) << "the writer was not held";

    kill(mount_->pid(), SIGTERM);
    EXPECT_NE(mount_->WaitEnd(30000), -1) << "tidefs did not end\n" << mount_->Log();
    EXPECT_FALSE(mount_->Mounted());
    EXPECT_NE(stuck.Wait(30000), -1) << "the writer is still held";
    EXPECT_SAME_BYTES(tidefs_test_lines(0, 100), ReadFile(Out("out.log")));
    EXPECT_TRUE(WaitFor([&] { return access(mount_->PipeDir().c_str(), F_OK) != 0; }));
}

}  // namespace
