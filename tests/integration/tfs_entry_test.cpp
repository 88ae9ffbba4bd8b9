// The tidefs entry: the debug and foreground flags, in every spelling that the option parser
// accepts, reach FUSE in the form FUSE knows, so the mount comes up; without -f the starting
// process ends even when the serving process dies during the start-up; the usage text names
// the same sample configuration file as dist/fstab.example.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/tfs_mount.h"

namespace {

using tfs_test::ReadFile;
using tfs_test::TempDir;

class TfsEntryTest : public tfs_test::TidefsTest {};

TEST_F(TfsEntryTest, DebugAndForegroundFlagsInAnySpellingMount) {
    struct Case {
        const char* flag;
        bool fuse_debug;  // FUSE prints its request trace ("INIT: ...")
    };
    const Case cases[] = {{"--debug", true}, {"-D", true}, {"--DEBUG", true}, {"-F", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        const std::string output = "out" + std::to_string(n++) + ".log";
        mount_.reset();
        net_.reset();
        tfs_test::TidefsOptions opts;
        opts.args = {c.flag};
        ASSERT_NO_FATAL_FAILURE(StartTidefs("[TIDEFS]\n[TIDEFS_RULE]\nTARGET = a.log\n"
                                            "TRUNS = NO\nOUTPUTFILE = @OUT@/" + output + "\n"
                                            "DEFAULTALL = ALLOW\n",
                                            opts));
        {
            std::ofstream out(Mnt("a.log"));
            out << "line\n";
        }
        EXPECT_EQ(tfs_test::WaitForSize(Out(output), 5), "line\n");
        if (c.fuse_debug) {
            EXPECT_NE(mount_->Log().find("INIT: "), std::string::npos) << mount_->Log();
        }
        EXPECT_EQ(mount_->Stop(SIGTERM), 0) << mount_->Log();
    }
}

// Without -f the started process only waits for the verdict of the process that serves the
// mount. The plug-in children forked during the start-up hold a copy of the verdict pipe until
// they run their program, and when the serving process dies before the mount is up they wait
// at the start gate for ever: the starter must still end, with status 1.
TEST(TfsEntryBackground, StarterEndsWhenTheServingProcessDiesDuringStartUp) {
    tfs_test::CorvexNet net(false);
    ASSERT_TRUE(net.ok()) << net.error();
    TempDir dir("tfs_entry_bg_");
    ASSERT_TRUE(dir.ok());
    const std::string mnt = dir.File("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // Many plug-ins: their start takes a while, and the serving process is killed meanwhile.
    // enable_run_corvex holds the start-up for a second after the plug-in children were made
    // (tidefs waits for the node it starts; that second node gives up at once, as the test's
    // node holds its socket), so even a loaded machine sees them before the mount is up.
    std::string ini = "[TIDEFS]\nQRYTYPE = MEMORY\n";
    for (int i = 0; i < 60; ++i) {
        ini += "[TIDEFS_RULE]\nTARGET = p" + std::to_string(i) + ".log\nTRUNS = NO\n"
               "PLUGIN = /bin/cat\nOUTPUTFILE = " + dir.File("p" + std::to_string(i) + ".out") +
               "\nDEFAULTALL = ALLOW\n";
    }
    const std::string conf = dir.Write("many.ini", ini + net.SlaveSection());

    pid_t serving = -1;
    // Whatever the outcome: no mount, no process at the gate, no gate or pipe left behind.
    struct Cleanup {
        const std::string& mnt;
        const std::string& conf;
        const pid_t& serving;
        ~Cleanup() {
            if (tfs_test::IsMounted(mnt)) tfs_test::RunProgram({"/bin/fusermount", "-uz", mnt});
            for (pid_t p : tfs_test::FindProcesses(tfs_test::TidefsProgram(), mnt)) {
                kill(p, SIGKILL);
            }
            for (pid_t p : tfs_test::FindProcesses(tfs_test::CorvexProgram(), conf)) {
                kill(p, SIGKILL);
            }
            if (serving > 0) {
                const std::string id = std::to_string(serving);
                std::error_code ec;
                std::filesystem::remove_all("/tmp/tidefs_np_" + id, ec);
                std::filesystem::remove("/dev/shm/TFSPLGIN_COND_" + id, ec);
                std::filesystem::remove("/dev/shm/TFSPLGIN_MUTEX_" + id, ec);
            }
        }
    } cleanup{mnt, conf, serving};

    tfs_test::Process starter(tfs_test::StartProgram(
        {tfs_test::TidefsProgram(), mnt, "-o", "conf=" + conf, "-o",
         "enable_run_corvex,corvexlog=" + dir.File("corvex.log")},
        -1, dir.File("tidefs.log")));
    ASSERT_GT(starter.pid, 0);
    bool killed = false;
    tfs_test::WaitFor(
        [&] {
            if (!tfs_test::ProcessAlive(starter.pid)) return true;
            std::vector<pid_t> kids = tfs_test::ChildProcesses(starter.pid);
            if (kids.empty()) return false;
            serving = kids.front();
            if (tfs_test::ChildProcesses(serving).empty()) return false;  // no plug-in yet
            if (tfs_test::IsMounted(mnt)) return true;                    // started too fast
            kill(serving, SIGKILL);
            killed = true;
            return true;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(0));
    if (!killed) GTEST_SKIP() << "the mount was up before a plug-in child could be seen";
    // Without a verdict the starter reports the failure; it must not wait with the plug-ins.
    EXPECT_EQ(starter.Wait(30000), 1) << ReadFile(dir.File("tidefs.log"));
    EXPECT_FALSE(tfs_test::IsMounted(mnt));
}

// The fstab line of the usage uses the sample configuration path of dist/fstab.example.
TEST(TfsEntryUsage, SampleConfigurationPathAgreesWithTheFstabExample) {
    std::string fstab_conf;
    {
        std::ifstream in(std::string(TFS_SOURCE_DIR) + "/dist/fstab.example");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            size_t at = line.find("conf=");
            if (at == std::string::npos) continue;
            size_t end = line.find_first_of(", \t", at);
            fstab_conf = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            break;
        }
    }
    ASSERT_FALSE(fstab_conf.empty()) << "no conf= in dist/fstab.example";

    std::string missing = tfs_test::TidefsMissing();
    ASSERT_TRUE(missing.empty()) << missing;
    TempDir dir("tfs_entry_");
    ASSERT_TRUE(dir.ok());
    const std::string log = dir.File("usage");
    ASSERT_EQ(tfs_test::RunProgram({tfs_test::TidefsProgram(), "-h"}, log), 0);
    const std::string usage = ReadFile(log);
    ASSERT_NE(usage.find("[Usage] tidefs"), std::string::npos) << usage;
    EXPECT_NE(usage.find(fstab_conf), std::string::npos) << fstab_conf << " not in:\n" << usage;
    EXPECT_EQ(usage.find("conf=/etc/tidefs/tidefs.ini"), std::string::npos) << usage;
}

}  // namespace
