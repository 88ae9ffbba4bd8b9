// tidefssvr's command line and environment, run as a real process over a table of cases: help
// and version, option names in any case, which configuration source wins, debug levels, the
// start-up failures and their exit status. No corvex node runs here, so a start-up that gets
// as far as the join stops there with its console error, which names the source it used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tfs_test_process.h"
#include "support/tfs_test_support.h"

namespace {

const std::string kServer = std::string(TFS_HELPER_DIR) + "/tidefssvr";

struct Outcome {
    int status;
    std::string output;  // standard output and error together
};

struct CmdCase {
    const char* name;
    std::vector<std::string> args;  // after the program name; "@CONF" is the good file, "@JSON" its JSON form
    std::vector<std::pair<std::string, std::string>> env;  // "@CONF" allowed in values
    int status;
    std::vector<std::string> present;  // texts the output holds ("@CONF" replaced)
    std::vector<std::string> absent;   // texts it must not hold
};

class TidefssvrCmdlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // A configuration that loads; its node is never started.
        conf_ = dir_.Write("svr.ini", "[CORVEX]\nMODE = SERVER\nLOCAL = " + dir_.File("none.sock") +
                                          "\nLISTEN = 127.0.0.1:1\n\n[TIDEFSSVR]\nFILE_BASEDIR = " +
                                          dir_.File("out") + "\n");
        json_ = "{\"CORVEX\":{\"MODE\":\"SERVER\",\"LOCAL\":\"" + dir_.File("none.sock") +
                "\",\"LISTEN\":\"127.0.0.1:1\"},\"TIDEFSSVR\":{\"FILE_BASEDIR\":\"" +
                dir_.File("out") + "\"}}";
    }

    std::string Expand(const std::string& text) const {
        std::string out = text;
        for (auto [from, to] : {std::pair<std::string, std::string>{"@CONF", conf_},
                                std::pair<std::string, std::string>{"@JSON", json_}}) {
            for (size_t pos; (pos = out.find(from)) != std::string::npos;) out.replace(pos, from.size(), to);
        }
        return out;
    }

    Outcome Run(const CmdCase& c) {
        tfs_test::ScopedEnv env;
        for (const char* name : {"TFSSVRCONFFILE", "TFSSVRJSONCONF", "TFSDBGMODE", "TFSDBGFILE"}) {
            env.Set(name, nullptr);
        }
        for (const auto& [name, value] : c.env) env.Set(name, Expand(value).c_str());
        std::vector<std::string> args = {kServer};
        for (const std::string& a : c.args) args.push_back(Expand(a));
        std::string log = dir_.File(std::string("run") + std::to_string(++runs_) + ".log");
        tfs_test::Process p(tfs_test::StartLoggedProgram(args, log));
        int status = p.Wait();
        return {status, tfs_test::ReadFile(log)};
    }

    tfs_test::TempDir dir_{"tfs_svrcmd_"};
    std::string conf_;
    std::string json_;
    int runs_ = 0;
};

// The usage text, line by line.
const char kUsage[] =
    "[Usage] tidefssvr\n"
    "\n"
    "  tidefssvr [tidefssvr or fuse options]\n"
    "\n"
    " * tidefssvr options:\n"
    "     -h(--help)                   print help\n"
    "     -v(--version)                print version\n"
    "     -conf <configuration file>   specify configuration file(.ini .yaml .json) for tidefssvr and all sub system\n"
    "     -json <json string>          specify configuration json string for tidefssvr and all sub system\n"
    "     -d(g) {err|wan|msg|silent}   set debug level affect only tidefssvr\n"
    "\n"
    " * tidefssvr environments:\n"
    "     TFSSVRCONFFILE             specify configuration file(.ini .yaml .json) instead of conf option.\n"
    "     TFSSVRJSONCONF             specify json string as configuration instead of json option.\n"
    "\n"
    " Please see man page - tidefssvr(1) for more details.\n"
    "\n"
    "\n";

const char kJoinError[] = "ERROR - Could not join corvex server, configuration file is ";
const char kLoadError[] = "something wrong in file.";

TEST_F(TidefssvrCmdlineTest, OptionsEnvironmentAndStartupFailures) {
    const CmdCase cases[] = {
        {"no argument", {}, {}, 1,
         {"ERROR - There is no parameter, please run with \"-help\" or see man page, you can see help.\n"},
         {"[Usage]"}},
        {"help before version", {"-v", "-h"}, {}, 0, {"[Usage] tidefssvr\n\n  tidefssvr [tidefssvr or fuse options]\n",
          " Please see man page - tidefssvr(1) for more details.\n\n\n"}, {"Version"}},
        {"help in capitals", {"-HELP"}, {}, 0, {"[Usage] tidefssvr"}, {}},
        {"help, long form", {"--help"}, {}, 0, {"[Usage] tidefssvr"}, {"ERROR", "Version"}},
        {"version, long form", {"--version"}, {}, 0, {"\ntidefssvr Version ", "quarry Version"},
         {"ERROR", "[Usage]"}},
        {"long help beside a configuration", {"-conf", "@CONF", "--HELP"}, {}, 0, {"[Usage] tidefssvr"},
         {kJoinError}},
        {"version", {"-Version"}, {}, 0, {"\ntidefssvr Version ", "(commit: ", "quarry Version",
          "corvex messaging library Version"}, {"[Usage]"}},
        {"version wins over the rest", {"-conf", "/nonexistent", "-ver"}, {}, 0, {"tidefssvr Version"}, {"ERROR"}},
        {"-conf in capitals", {"-CONF", "@CONF"}, {}, 1, {std::string(kJoinError) + "@CONF."}, {kLoadError}},
        {"-conf followed by -d leaves no source", {"-conf", "-d", "msg"}, {}, 1,
         {"ERROR - Failed to load configuration(), something wrong in file."}, {kJoinError}},
        {"-conf wins over -json", {"-json", "@JSON", "-conf", "@CONF"}, {}, 1,
         {std::string(kJoinError) + "@CONF."}, {}},
        {"-json alone", {"-json", "@JSON"}, {}, 1, {std::string(kJoinError) + "@JSON."}, {}},
        {"-conf naming no file", {"-conf", "/nonexistent/x.ini"}, {}, 1,
         {"ERROR - Failed to load configuration(/nonexistent/x.ini), something wrong in file."}, {}},
        {"-d without a level", {"-conf", "@CONF", "-d"}, {}, 1,
         {"ERROR - Option \"-d(-g)\" has wrong parameter()\n"}, {kJoinError}},
        {"-g with a bad level", {"-g", "loud", "-conf", "@CONF"}, {}, 1,
         {"ERROR - Option \"-d(-g)\" has wrong parameter(loud)\n"}, {}},
        {"-g is looked at before -d", {"-d", "nonsense", "-g", "err", "-conf", "@CONF"}, {}, 1,
         {kJoinError}, {"wrong parameter"}},
        {"no source at all", {"-d", "err"}, {}, 1,
         {"ERROR - Option \"-conf\" or \"-json\" or environments for configuration must specify for configuration.\n"},
         {}},
        {"file from the environment", {"-d", "err"}, {{"TFSSVRCONFFILE", "@CONF"}}, 1,
         {std::string(kJoinError) + "@CONF."}, {}},
        {"JSON from the environment", {"-d", "err"}, {{"TFSSVRJSONCONF", "@JSON"}}, 1,
         {std::string(kJoinError) + "@JSON."}, {}},
        {"the environment file wins over its JSON", {"-d", "err"},
         {{"TFSSVRCONFFILE", "@CONF"}, {"TFSSVRJSONCONF", "{}"}}, 1, {std::string(kJoinError) + "@CONF."}, {}},
        {"an unusable environment value", {"-d", "err"}, {{"TFSSVRJSONCONF", "not json"}}, 1,
         {"must specify for configuration."}, {}},
        {"the option wins over the environment", {"-conf", "@CONF"}, {{"TFSSVRJSONCONF", "@JSON"}}, 1,
         {std::string(kJoinError) + "@CONF."}, {}},
        // (The debug control itself notes how it read the environment before the mode is
        // overridden; nothing of the server's own is logged.)
        {"without -d nothing below silent is logged, whatever TFSDBGMODE says", {"-conf", "@CONF"},
         {{"TFSDBGMODE", "DUMP"}}, 1, {kJoinError}, {"[ERR]", "[WAN]", "MESSAGE - ", "Initialize("}},
        {"an argument without a dash is skipped", {"stray", "-d", "err", "-conf", "@CONF"},
         {}, 1, {kJoinError}, {}},
        {"errors are logged at err level", {"-d", "err", "-conf", "@CONF"}, {}, 1,
         {"[ERR] ", kJoinError}, {"[MSG]"}},
        {"the dump comes before the join", {"-dbg", "dump", "-conf", "@CONF"}, {}, 1,
         {"MESSAGE - Configuration(file or json)  : @CONF\n", "MESSAGE - tidefssvr = {\n"}, {}},
    };
    for (const CmdCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = Run(c);
        EXPECT_EQ(got.status, c.status) << got.output;
        for (const std::string& text : c.present) {
            EXPECT_NE(got.output.find(Expand(text)), std::string::npos) << Expand(text) << "\n---\n" << got.output;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(got.output.find(Expand(text)), std::string::npos) << text << "\n---\n" << got.output;
        }
        if (std::string(c.name) == "help before version") {
            EXPECT_EQ(got.output, kUsage) << "the usage text and nothing else";
        }
        if (std::string(c.name) == "version") {
            // An empty line, the version line, an empty line, then notice and description.
            EXPECT_EQ(got.output.rfind("\ntidefssvr Version ", 0), 0u) << got.output;
            size_t end = got.output.find('\n', 1);
            EXPECT_EQ(got.output.compare(end, 2, "\n\n"), 0) << got.output;
            EXPECT_LT(got.output.find("(commit: "), end) << got.output;
            EXPECT_LT(got.output.find("\n\nquarry Version"), got.output.find("corvex messaging library Version"))
                << got.output;
        }
        if (std::string(c.name) == "the dump comes before the join") {
            EXPECT_LT(got.output.find("tidefssvr = {"), got.output.find(kJoinError)) << got.output;
        }
    }
}

}  // namespace
