// The loader prologue both programs share: refusals are logged under the calling loader's
// name, with the texts the loaders always wrote.
#include <gtest/gtest.h>

#include <string>

#include "base/tfs_dbg.h"
#include "client/tfs_info.h"
#include "lib/tfs_conf_load.h"
#include "server/tfs_svr_info.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::LogCapture;

// A plain substring search, so brackets need no escaping. Callers check a log line in two parts,
// before and after the source line number, which may change with any edit.
bool Has(const std::string& log, const std::string& part) {
    return log.find(part) != std::string::npos;
}

TEST(ConfLoad, RefusalsNameTheCallerAndKeepTheirTexts) {
    LogCapture log(TFSDBG_ERR);
    EXPECT_FALSE(check_conf_loadable("SomeLoader", "", "", "config parameter is wrong."));
    EXPECT_TRUE(Has(log.Text(), "[ERR] SomeLoader(")) << log.Text();
    EXPECT_TRUE(Has(log.Text(), ") : config parameter is wrong.\n")) << log.Text();

    // The name of an already loaded file refuses the second one, with a text of its own; the last
    // argument is the text for an empty file name.
    EXPECT_FALSE(check_conf_loadable("SomeLoader", "b.ini", "a.ini", "unused"));
    EXPECT_TRUE(Has(log.Text(),
                    ") : Already load configuration file, so could not load b.ini file.\n"))
        << log.Text();
    EXPECT_TRUE(check_conf_loadable("SomeLoader", "b.ini", "", "unused"));

    strlst_t lines;
    strlst_t loaded;
    tfs_test::TempDir dir("tfs_conf_load_");
    ASSERT_TRUE(dir.ok());
    const std::string missing = dir / "missing.ini";
    // The capture still holds the SomeLoader lines, so a different caller name is needed to tell
    // this refusal apart.
    EXPECT_FALSE(read_ini_conf("OtherLoader", missing.c_str(), "", lines, loaded));
    EXPECT_TRUE(Has(log.Text(), "[ERR] OtherLoader(")) << log.Text();
    EXPECT_TRUE(Has(log.Text(), ") : Failed to load configuration ini file(" + missing + ")\n"))
        << log.Text();

    const std::string good = dir.Write("good.ini", "[A]\nKEY = 1\n");
    EXPECT_TRUE(read_ini_conf("OtherLoader", good.c_str(), "", lines, loaded));
    // The lines arrive in file order without their newlines. The failed read above got the same
    // list, so anything it left behind would show here too.
    EXPECT_EQ(lines, (strlst_t{"[A]", "KEY = 1"}));
}

// Through the loaders themselves: each names itself, as it did before the steps were shared.
TEST(ConfLoad, LoadersStillLogUnderTheirOwnNames) {
    LogCapture log(TFSDBG_ERR);
    TfsSvrInfo svr;
    // The null plug-in manager does not matter, as the empty configuration name is refused first.
    EXPECT_FALSE(svr.Load("", nullptr));
    EXPECT_TRUE(Has(log.Text(), "[ERR] Load(")) << log.Text();
    EXPECT_TRUE(Has(log.Text(), ") : config parameter is wrong.\n")) << log.Text();
    log.Clear();
    EXPECT_FALSE(svr.LoadIni("", nullptr));
    EXPECT_TRUE(Has(log.Text(), "[ERR] LoadIni(")) << log.Text();
    EXPECT_TRUE(Has(log.Text(), ") : conffile is empty.\n")) << log.Text();
    log.Clear();
    EXPECT_FALSE(svr.LoadYaml("", nullptr, false));
    EXPECT_TRUE(Has(log.Text(), "[ERR] LoadYaml(")) << log.Text();

    // Needed because the client's LoadIni logs the same name and text as the server's; the earlier
    // lines would otherwise satisfy the checks below.
    log.Clear();
    TfsInfo client;
    EXPECT_FALSE(client.LoadIni("", 0644, 0755, 0, 0, nullptr));
    EXPECT_TRUE(Has(log.Text(), "[ERR] LoadIni(")) << log.Text();
    EXPECT_TRUE(Has(log.Text(), ") : conffile is empty.\n")) << log.Text();
}

}  // namespace
