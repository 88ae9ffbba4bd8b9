// The tidefs entry: the usage text names the same sample configuration file as
// dist/fstab.example.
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
