// The tidefs entry: the debug and foreground flags, in every spelling that the option parser
// accepts, reach FUSE in the form FUSE knows, so the mount comes up; the usage text names the
// same sample configuration file as dist/fstab.example.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <fstream>
#include <string>
#include <vector>

#include "support/tfs_mount.h"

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
