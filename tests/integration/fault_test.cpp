// Routine faults on the delivery path, one table: a steady writer of numbered lines into a
// real tidefs mount, through a real SLAVE node, TCP on loopback, a real SERVER node and a real
// tidefssvr into its file; one fault in the middle of the stream, the faulted process started
// again after 1 s where it was killed. Every line whose write succeeded must land in the output
// exactly once and whole, and the writer must never be stuck.
//
// TFS_FAULT_LINES and TFS_FAULT_RATE lengthen the stream (bench/fault/run does, for the fault
// report), TFS_FAULT_STALL_MS sets how long the output may stand still before the count (10 s),
// TFS_FAULT_REPORT names a file that gets one tab-separated row per scenario run.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/tfs_fault.h"

namespace {

using tfs_test::FaultRig;
using tfs_test::FaultRole;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// What a fault leaves to be judged besides the counts.
struct FaultNotes {
    uint64_t in_flight = 0;  // lines taken but not yet in any output when the fault came
};

// What a scenario may lose or double.
enum class Expect {
    kNothing,          // 0 lost, 0 duplicated, 0 corrupted
    kCopiesInFlight,   // 0 lost, 0 corrupted, duplicates up to the lines in flight at the fault
    kMeasured,         // the loss is the measure (tidefs's own memory); 0 corrupted
};

struct FaultScenario {
    const char* name;  // the test's name
    const char* what;  // the fault, for the report
    tfs_test::FaultRigOptions options;
    bool (*apply)(FaultRig&, FaultNotes&);
    Expect expect;
};

tfs_test::FaultRigOptions Servers(int n) {
    tfs_test::FaultRigOptions o;
    o.servers = n;
    return o;
}
tfs_test::FaultRigOptions OwnNetns() {
    tfs_test::FaultRigOptions o;
    o.own_netns = true;
    return o;
}
// A loss that is the measure: the count comes once the output stood still, without a second
// look for late lines.
tfs_test::FaultRigOptions Measured() {
    tfs_test::FaultRigOptions o;
    o.second_look = false;
    return o;
}
// The SLAVE node's links send compressed batches.
tfs_test::FaultRigOptions Compressed() {
    tfs_test::FaultRigOptions o;
    o.slave_extra = "COMPRESS = ZSTD\n";
    return o;
}
tfs_test::FaultRigOptions OutputOnTmpfs() {
    tfs_test::FaultRigOptions o;
    o.out_tmpfs = true;
    return o;
}

bool KillAndRestart(FaultRig& rig, FaultRole role) {
    rig.Kill(role);
    Pause(1000);
    return rig.Restart(role);
}

bool KillSvr(FaultRig& rig, FaultNotes&) { return KillAndRestart(rig, FaultRole::kSvr); }
bool KillServerNode(FaultRig& rig, FaultNotes&) { return KillAndRestart(rig, FaultRole::kServer); }
bool KillSlaveNode(FaultRig& rig, FaultNotes&) { return KillAndRestart(rig, FaultRole::kSlave); }

bool HoldServerNode(FaultRig& rig, FaultNotes&) {
    rig.Signal(FaultRole::kServer, SIGSTOP);
    Pause(10000);
    rig.Signal(FaultRole::kServer, SIGCONT);
    return true;
}

bool CutNetwork(FaultRig& rig, FaultNotes&) {
    if (!rig.CutNetwork()) return false;
    Pause(10000);
    return rig.HealNetwork();
}

// The SERVER node that receives the stream goes for good; the other takes over. The lines
// in flight are those taken that were not yet in an output half a second before the kill: a
// bound of what the SLAVE node had sent without having its acknowledgement back (an
// acknowledgement travels back in far less), which it sends again to the other server.
bool LoseOneOfTwoServers(FaultRig& rig, FaultNotes& notes) {
    int busy = rig.BusiestServer();
    uint64_t delivered = rig.Delivered();
    Pause(500);
    uint64_t taken = rig.writer()->Taken();
    notes.in_flight = taken > delivered ? taken - delivered : 0;
    rig.Kill(FaultRole::kServer, busy);
    return true;
}

bool StopSvr(FaultRig& rig, FaultNotes&) {
    int status = rig.Stop(FaultRole::kSvr);
    Pause(1000);
    bool restarted = rig.Restart(FaultRole::kSvr);
    if (status != 0) {
        ADD_FAILURE() << "tidefssvr did not stop in order on SIGHUP (status " << status << ")";
    }
    return restarted;
}

bool FillOutput(FaultRig& rig, FaultNotes&) {
    if (!rig.FillOutput()) return false;
    Pause(10000);
    return rig.FreeOutput();
}

// tidefs killed while its node does not take records, so that lines wait in tidefs's memory.
bool KillTidefsHeldBack(FaultRig& rig, FaultNotes& notes) {
    rig.Signal(FaultRole::kSlave, SIGSTOP);
    Pause(1000);
    uint64_t taken = rig.writer()->Taken();
    uint64_t delivered = rig.Delivered();
    notes.in_flight = taken > delivered ? taken - delivered : 0;
    rig.Kill(FaultRole::kTidefs);
    rig.Signal(FaultRole::kSlave, SIGCONT);
    Pause(1000);
    return rig.Restart(FaultRole::kTidefs);
}

const FaultScenario kScenarios[] = {
    {"KillTidefssvr", "kill -9 tidefssvr", {}, KillSvr, Expect::kNothing},
    {"KillServerNode", "kill -9 corvex SERVER node", {}, KillServerNode, Expect::kNothing},
    {"KillSlaveNode", "kill -9 corvex SLAVE node", {}, KillSlaveNode, Expect::kNothing},
    {"KillServerNodeZstd", "kill -9 corvex SERVER node, links sending compressed batches",
     Compressed(), KillServerNode, Expect::kNothing},
    {"KillSlaveNodeZstd", "kill -9 corvex SLAVE node, links sending compressed batches",
     Compressed(), KillSlaveNode, Expect::kNothing},
    {"StopServerNode10s", "SERVER node stopped (SIGSTOP) 10 s", {}, HoldServerNode,
     Expect::kNothing},
    {"NetworkCut10s", "10 s network cut between SLAVE and SERVER", OwnNetns(), CutNetwork,
     Expect::kNothing},
    {"LoseOneOfTwoServers", "two SERVER nodes, one killed for good, REPLICA 0", Servers(2),
     LoseOneOfTwoServers, Expect::kCopiesInFlight},
    {"SighupTidefssvr", "tidefssvr stopped by SIGHUP mid-stream, started again", {}, StopSvr,
     Expect::kNothing},
    {"OutputFull10s", "tidefssvr's output file system full, freed 10 s later", OutputOnTmpfs(),
     FillOutput, Expect::kNothing},
    {"KillTidefsHeldBack", "kill -9 tidefs while the SLAVE node is held back", Measured(),
     KillTidefsHeldBack, Expect::kMeasured},
};

// One row per run for the fault report.
void Report(const FaultScenario& s, const tfs_test::FaultRigOptions& o,
            const tfs_test::FaultResult& r, const FaultNotes& notes) {
    const auto& c = r.count;
    printf("fault %s: %llu lines written, %llu taken, %llu lost, %llu late (after a stall), "
           "%llu duplicated, %llu corrupted, %llu found of failed writes, writer %s, %llu write "
           "errors (last errno %d), %llu in flight at the fault, %.1f s\n",
           s.name, static_cast<unsigned long long>(o.lines),
           static_cast<unsigned long long>(c.taken), static_cast<unsigned long long>(c.lost),
           static_cast<unsigned long long>(r.late),
           static_cast<unsigned long long>(c.duplicated),
           static_cast<unsigned long long>(c.corrupted),
           static_cast<unsigned long long>(c.untaken), tfs_test::WriterEndText(r.writer),
           static_cast<unsigned long long>(r.write_errors), r.last_errno,
           static_cast<unsigned long long>(notes.in_flight), r.seconds);
    const char* file = getenv("TFS_FAULT_REPORT");
    if (!file || !*file) return;
    FILE* out = fopen(file, "a");
    if (!out) return;
    fprintf(out, "%s\t%s\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%s\t%llu\t%llu\t%.1f\n",
            s.name, s.what, static_cast<unsigned long long>(o.lines),
            static_cast<unsigned long long>(c.taken), static_cast<unsigned long long>(c.lost),
            static_cast<unsigned long long>(r.late),
            static_cast<unsigned long long>(c.duplicated),
            static_cast<unsigned long long>(c.corrupted),
            static_cast<unsigned long long>(c.untaken), tfs_test::WriterEndText(r.writer),
            static_cast<unsigned long long>(r.write_errors),
            static_cast<unsigned long long>(notes.in_flight), r.seconds);
    fclose(out);
}

// gtest names a scenario by its name instead of its bytes.
void PrintTo(const FaultScenario& s, std::ostream* os) { *os << s.name; }

class FaultTest : public ::testing::TestWithParam<FaultScenario> {};

TEST_P(FaultTest, EveryWrittenLineLandsOnceAndWhole) {
    const FaultScenario& s = GetParam();
    tfs_test::FaultRigOptions options = tfs_test::FaultStreamFromEnv(s.options);
    FaultRig rig(options);
    ASSERT_TRUE(rig.Start()) << rig.error() << "\n" << rig.LogTails();
    ASSERT_TRUE(rig.StartWriter()) << rig.error();
    ASSERT_TRUE(rig.WaitMidStream()) << rig.error() << "\n" << rig.LogTails();
    FaultNotes notes;
    const bool applied = s.apply(rig, notes);
    const tfs_test::FaultResult r = rig.Finish();
    Report(s, options, r, notes);
    const tfs_test::FaultCount& c = r.count;

    EXPECT_TRUE(applied) << "the fault could not be applied: " << rig.error();
    EXPECT_NE(r.writer, tfs_test::WriterEnd::kUnkillable)
        << "the writer was stuck and survived SIGKILL (freed by aborting the FUSE connection)";
    EXPECT_EQ(c.corrupted, 0u) << "pieces that are not exactly one numbered line";
    if (s.expect != Expect::kMeasured) {
        EXPECT_EQ(r.late, 0u) << "lines that arrived only after the output had stood still for "
                              << options.stall_ms << " ms: the stream stalled";
    }
    switch (s.expect) {
    case Expect::kNothing:
        EXPECT_EQ(c.lost, 0u) << "of " << c.taken << " lines whose write succeeded";
        EXPECT_EQ(c.duplicated, 0u) << "copies beyond the first";
        break;
    case Expect::kCopiesInFlight:
        EXPECT_EQ(c.lost, 0u) << "of " << c.taken << " lines whose write succeeded";
        EXPECT_LE(c.duplicated, notes.in_flight)
            << "copies beyond the lines that were on their way when the server went";
        break;
    case Expect::kMeasured:
        // The lines tidefs held in memory are lost by design; their number is the report.
        RecordProperty("lost_in_tidefs", static_cast<int>(c.lost));
        break;
    }
    if (HasFailure()) {
        fprintf(stderr, "logs of the rig:\n%s\n", rig.LogTails().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<FaultScenario>& info) {
                             return std::string(info.param.name);
                         });

// The count itself, on made-up output: what the table above can only pass with if the count
// sees every kind of damage.
std::string Lines(std::initializer_list<uint64_t> seqs) {
    std::string out;
    char line[tfs_test::kFaultLineSize];
    for (uint64_t seq : seqs) {
        tfs_test::FaultLine(seq, line);
        out.append(line, sizeof(line));
    }
    return out;
}

TEST(FaultCountTest, SeesLostDoubledTornGluedAndForeignLines) {
    tfs_test::TempDir dir_("tfs_fault_count_");
    const std::string all = Lines({0, 1, 2, 3});
    std::string glued = Lines({0, 1});
    glued.erase(tfs_test::kFaultLineSize - 1, 1);  // line 0 loses its line end
    std::string torn = Lines({0}).substr(0, 40) + Lines({1, 2, 3});
    std::string altered = all;
    altered[150] = altered[150] == 'a' ? 'b' : 'a';  // one filler byte of line 1
    struct Case {
        const char* what;
        std::string output;
        uint64_t lost, duplicated, corrupted, untaken;
    };
    const Case cases[] = {
        {"every line once", all, 0, 0, 0, 0},
        {"a line missing", Lines({0, 2, 3}), 1, 0, 0, 0},
        {"a line twice, out of order", Lines({0, 1, 2, 1, 3}), 0, 1, 0, 0},
        {"two lines glued", glued + Lines({2, 3}), 2, 0, 1, 0},
        {"a torn line glued to the next", torn, 2, 0, 1, 0},
        {"a byte changed", altered, 1, 0, 1, 0},
        {"a last piece without its line end", all + "fault 00", 0, 0, 1, 0},
        {"a line whose write had failed", Lines({0, 1, 2, 3, 4}), 0, 0, 0, 1},
        {"a number beyond the stream", all + Lines({0}).replace(6, 10, "0000000099"), 0, 0, 1,
         0},
    };
    for (const Case& c : cases) {
        const std::string file = dir_.Write("out.log", c.output);
        const tfs_test::FaultCount got = tfs_test::FaultTally({file}, 4, 8);
        EXPECT_EQ(got.lost, c.lost) << c.what;
        EXPECT_EQ(got.duplicated, c.duplicated) << c.what;
        EXPECT_EQ(got.corrupted, c.corrupted) << c.what;
        EXPECT_EQ(got.untaken, c.untaken) << c.what;
    }
}

}  // namespace
