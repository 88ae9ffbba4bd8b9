// tidefssvr's command line and environment, run as a real process over a table of cases: help
// and version, option names in any case, which configuration source wins, debug levels, the
// start-up failures and their exit status. No corvex node runs here, so a start-up that gets
// as far as the join stops there with its console error, which names the source it used.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

// Starts the server binary once per case, waits for it to end, and judges it by its exit status
// and by texts that must or must not occur in its combined output. The cases go through the
// fixture's Run, which puts the environment in a known state, replaces the placeholders, and gives
// the process a log of its own to read back. SetUp has to build the INI file and its JSON twin
// first, because the placeholders expand to them. A good configuration still ends with status 1 in
// a normal start, so the tests tell how far a start came by whether the join error is there.
const std::string kServer = std::string(TFS_PROGRAM_DIR) + "/tidefssvr";

struct Outcome {
    int status;
    std::string output;  // standard output and error together
};

// The rows fill this struct by position, so a field added anywhere but at the end shifts the
// braces of every row. Run reads only args and env; comparing status, present and absent is left
// to the calling test.
struct CmdCase {
    const char* name;
    std::vector<std::string> args;  // after the program name; "@CONF" is the good file, "@JSON" its JSON form
    // Set after Run has cleared the configuration variables; the values go through Expand, so
    // "@JSON" works here as well.
    std::vector<std::pair<std::string, std::string>> env;  // "@CONF" allowed in values
    int status;
    std::vector<std::string> present;  // texts the output holds ("@CONF" replaced)
    std::vector<std::string> absent;   // texts it must not hold
};

// GoogleTest makes a new fixture object for each test, so the directory, the configuration and the
// run counter start afresh, while all rows of one table share them.
class TidefssvrCmdlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here also keeps the test body from running, so no case starts without
        // its directory.
        ASSERT_TRUE(dir_.ok());
        // A configuration that loads; its node is never started.
        conf_ = dir_.Write("svr.ini", "[CORVEX]\nMODE = SERVER\nLOCAL = " + dir_.File("none.sock") +
                                          "\nLISTEN = 127.0.0.1:1\n\n[TIDEFSSVR]\nFILE_BASEDIR = " +
                                          dir_.File("out") + "\n");
        // The same settings as the INI file, but held as text and never written to a file. That is
        // why the join error for this source is expected to repeat the whole JSON string. The
        // paths go in unescaped, so the directory name must hold no quote or backslash.
        json_ = "{\"CORVEX\":{\"MODE\":\"SERVER\",\"LOCAL\":\"" + dir_.File("none.sock") +
                "\",\"LISTEN\":\"127.0.0.1:1\"},\"TIDEFSSVR\":{\"FILE_BASEDIR\":\"" +
                dir_.File("out") + "\"}}";
    }

    // Used on arguments and environment values before a run and on the expected texts after it, so
    // both sides name the same path. For example, "configuration file is @CONF." becomes the
    // sentence with the full path of svr.ini before the dot.
    std::string Expand(const std::string& text) const {
        std::string out = text;
        for (auto [from, to] : {std::pair<std::string, std::string>{"@CONF", conf_},
                                std::pair<std::string, std::string>{"@JSON", json_}}) {
            // The search starts again from the beginning after each replacement, so a replacement
            // that held its own placeholder would never let the loop end.
            for (size_t pos; (pos = out.find(from)) != std::string::npos;) out.replace(pos, from.size(), to);
        }
        return out;
    }

    // Blocks until the server has ended, so it suits only starts that stop by themselves, as these
    // do at the latest when the join fails.
    Outcome Run(const CmdCase& c) {
        // Has to outlive the start of the process below, which takes its environment from this
        // one.
        tfs_test::ScopedEnv env;
        // A value inherited from the shell that runs the tests would count as a configuration
        // source or debug setting and change rows such as "no source at all".
        for (const char* name : {"TFSSVRCONFFILE", "TFSSVRJSONCONF", "TFSDBGMODE", "TFSDBGFILE"}) {
            env.Set(name, nullptr);
        }
        // Comes after the clearing loop, which would otherwise wipe out the values the case asks
        // for.
        for (const auto& [name, value] : c.env) env.Set(name, Expand(value).c_str());
        std::vector<std::string> args = {kServer};
        for (const std::string& a : c.args) args.push_back(Expand(a));
        // The counter is raised first, giving run1.log, run2.log and so on. With a file for each
        // run, text left by an earlier case cannot satisfy a later search.
        std::string log = dir_.File(std::string("run") + std::to_string(++runs_) + ".log");
        tfs_test::Process p(tfs_test::StartLoggedProgram(args, log));
        // The log is read only after the process has ended; read earlier, it could lack the last
        // lines, and an "absent" check could pass too soon.
        int status = p.Wait();
        return {status, tfs_test::ReadFile(log)};
    }

    tfs_test::TempDir dir_{"tfs_svrcmd_"};
    std::string conf_;
    std::string json_;
    // Counts the runs of one test, only to keep the log names apart.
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
    "     -t                           check the configuration and exit: 0 and \"configuration OK\",\n"
    "                                  or 1 with every fault on standard error\n"
    "\n"
    " * tidefssvr environments:\n"
    "     TFSSVRCONFFILE             specify configuration file(.ini .yaml .json) instead of conf option.\n"
    "     TFSSVRJSONCONF             specify json string as configuration instead of json option.\n"
    "\n"
    " Please see man page - tidefssvr(1) for more details.\n"
    "\n"
    "\n";

// The source and a dot follow this prefix in the output. Finding it shows that the configuration
// was loaded and the start got as far as the join; its absence shows that the process ended before
// that.
const char kJoinError[] = "ERROR - Could not join corvex server, configuration file is ";
const char kLoadError[] = "something wrong in file.";

TEST_F(TidefssvrCmdlineTest, OptionsEnvironmentAndStartupFailures) {
    // Status 0 belongs to the help and version rows; the others end with 1. The precedence rows
    // give two sources and look at which one the join error names: "-json @JSON -conf @CONF" must
    // end in "@CONF.". In "-conf -d msg" the word after -conf is itself an option, so the expected
    // message has empty parentheses where the file name would stand.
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
        // Adds the row's name to any failure below. The checks are EXPECT, so one failing row does
        // not hide the results of the rows after it.
        SCOPED_TRACE(c.name);
        Outcome got = Run(c);
        EXPECT_EQ(got.status, c.status) << got.output;
        for (const std::string& text : c.present) {
            // The expected text is expanded too, since the output holds the real path or JSON text
            // and not the placeholder.
            EXPECT_NE(got.output.find(Expand(text)), std::string::npos) << Expand(text) << "\n---\n" << got.output;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(got.output.find(Expand(text)), std::string::npos) << text << "\n---\n" << got.output;
        }
        // The extra checks are tied to a row by its name, so a renamed row needs the same change
        // here. The conversion to std::string makes this compare the characters and not two
        // pointers.
        if (std::string(c.name) == "help before version") {
            // Whole equality, not a search: the "-v" given before "-h" must add nothing to the
            // output.
            EXPECT_EQ(got.output, kUsage) << "the usage text and nothing else";
        }
        if (std::string(c.name) == "version") {
            // An empty line, the version line, an empty line, then notice and description.
            EXPECT_EQ(got.output.rfind("\ntidefssvr Version ", 0), 0u) << got.output;
            // The search begins at 1 to step over the line feed at position 0, so this is the end
            // of the version line. The two characters from here on must both be line feeds, which
            // makes the next line empty.
            size_t end = got.output.find('\n', 1);
            EXPECT_EQ(got.output.compare(end, 2, "\n\n"), 0) << got.output;
            // Lying before the end of the version line means the commit is on that line. A missing
            // text gives npos, which is not less than the end, so that fails as well.
            EXPECT_LT(got.output.find("(commit: "), end) << got.output;
            EXPECT_LT(got.output.find("\n\nquarry Version"), got.output.find("corvex messaging library Version"))
                << got.output;
        }
        if (std::string(c.name) == "the dump comes before the join") {
            EXPECT_LT(got.output.find("tidefssvr = {"), got.output.find(kJoinError)) << got.output;
        }
    }
}


// -t checks the configuration without joining a node or making anything: every section and
// key no program reads and every refused value, each named with its file and line, exit 1;
// "configuration OK" and exit 0 otherwise. The table covers each form the configuration comes
// in; "@D" is the case's directory, "@F" the file the case writes.
TEST_F(TidefssvrCmdlineTest, CheckReportsEveryFaultWithItsPlaceInEveryForm) {
    // The sample and demo files are read from the source tree, so a key added there that the
    // server does not know makes this test fail.
    const std::string src = TFS_SOURCE_DIR;
    struct CheckCase {
        const char* what;
        const char* file;  // written from text into the case's directory; "" for none
        std::string text;
        std::vector<std::string> args;  // "-t" comes first
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::vector<std::string> present;
    };
    const std::vector<CheckCase> cases = {
        {"good INI, with the other programs' sections", "good.ini",
         "[TIDEFS]\nQRYTYPE = MEMORY\n[TIDEFS_RULE]\nTARGET = a\n[CORVEX]\nMODE = SERVER\n"
         "LISTEN = 127.0.0.1:1\n[TIDEFSSVR]\nTYPE = FILE\nFILE_BASEDIR = @D/out\nFILE_UNIFY = all.log\n"
         "PLUGIN = /bin/cat\nFORMAT = \"%T %l\\n\"\n",
         {"-conf", "@F"}, {}, 0, {}},
        {"sample INI", "", "", {"-conf", src + "/conf/tidefssvr-sample.ini"}, {}, 0, {}},
        {"sample YAML", "", "", {"-conf", src + "/conf/tidefssvr-sample.yaml"}, {}, 0, {}},
        {"sample JSON from the variable", "", "", {}, {{"TFSSVRCONFFILE", src + "/conf/tidefssvr-sample.json"}},
         0, {}},
        {"demo server", "", "", {"-conf", src + "/conf/demo-server.ini"}, {}, 0, {}},
        {"INI: key, section, values", "bad.ini",
         "[TIDEFSSVR]\nFILE_BASEDIR = @D/out\nFROMAT = %L\nBINTRANS = MAYBE\nDTORTHREADCNT = 0\n"
         "[TIDEFSVR]\nTYPE = FILE\n",
         {"-conf", "@F"}, {}, 1,
         {"tidefssvr: @F:3: unknown key(FROMAT) in section([TIDEFSSVR]) is skipped (known: TYPE, "
          "FILE_BASEDIR,",
          "tidefssvr: @F:4: value(MAYBE) of key(BINTRANS) in section([TIDEFSSVR]) is refused",
          "tidefssvr: @F:5: value(0) of key(DTORTHREADCNT) in section([TIDEFSSVR]) is refused",
          "tidefssvr: @F:6: unknown section [TIDEFSVR] is read by no program"}},
        {"INI: a relative base directory", "relative.ini", "[TIDEFSSVR]\nFILE_BASEDIR = out\n",
         {"-conf", "@F"}, {}, 1, {"tidefssvr: @F:2: value(out) of key(FILE_BASEDIR)"}},
        {"INI: a plug-in that cannot run", "plugin.ini",
         "[TIDEFSSVR]\nFILE_BASEDIR = @D/out\n\nPLUGIN = /nonexistent/filter\n", {"-conf", "@F"}, {}, 1,
         {"tidefssvr: @F:4: PLUGIN(/nonexistent/filter) of section([TIDEFSSVR]): program(/nonexistent/filter) "
          "is not found"}},
        {"INI: a key before any section", "lone.ini", "TYPE = FILE\n[TIDEFSSVR]\nFILE_BASEDIR = @D/out\n",
         {"-conf", "@F"}, {}, 1, {"tidefssvr: @F:1: key(TYPE) before the first section is read by no program"}},
        {"YAML: key, section", "bad.yaml",
         "TIDEFSSVR:\n  FILE_BASEDIR: @D/out\n  FILE_UNIFI: all.log\nTIDEFSVR:\n  TYPE: FILE\n",
         {"-conf", "@F"}, {}, 1,
         {"tidefssvr: @F:3: unknown key(FILE_UNIFI) in section(TIDEFSSVR)",
          "tidefssvr: @F:4: unknown section TIDEFSVR is read by no program"}},
        {"YAML: a list where a value belongs", "list.yaml",
         "TIDEFSSVR:\n  FILE_BASEDIR: @D/out\n  TYPE:\n    - FILE\n", {"-conf", "@F"}, {}, 1,
         {"tidefssvr: @F:4: section(TIDEFSSVR) holds a list or mapping"}},
        {"JSON file: key, section, syntax", "bad.json",
         "{\"TIDEFSSVR\": {\"FILE_BASEDIR\": \"@D/out\",\n \"TYP\": \"FILE\"},\n \"TIDEFSSVRX\": {},\n"
         " \"CORVEX\": {\"MODE\": \"SERVER\",}\n",
         {"-conf", "@F"}, {}, 1,
         {"tidefssvr: @F:2: unknown key(TYP) in section(TIDEFSSVR)",
          "tidefssvr: @F:3: unknown section TIDEFSSVRX", "tidefssvr: @F:5: YAML/JSON syntax error"}},
        {"JSON text from the option", "", "",
         {"-json", "{\"TIDEFSSVR\": {\"FILE_BASEDIR\": \"@D/out\", \"BINTRANS\": \"SURE\"}, \"TIDEFS_SVR\": 1}"},
         {}, 1,
         {"tidefssvr: (JSON text):1: value(SURE) of key(BINTRANS) in section(TIDEFSSVR) is refused",
          "tidefssvr: (JSON text):1: unknown section TIDEFS_SVR"}},
        {"JSON text from the variable", "", "", {},
         {{"TFSSVRJSONCONF", "{\"TIDEFSSVR\": {\"FILE_BASEDIR\": \"@D/out\", \"COLOUR\": \"red\"}}"}}, 1,
         {"tidefssvr: (JSON text):1: unknown key(COLOUR) in section(TIDEFSSVR)"}},
        {"missing INI file", "", "", {"-conf", "@D/missing.ini"}, {}, 1,
         {"tidefssvr: @D/missing.ini: is neither a readable configuration file nor JSON text"}},
        {"missing YAML file", "", "", {"-conf", "@D/missing.yaml"}, {}, 1,
         {"tidefssvr: @D/missing.yaml: is neither a readable configuration file nor JSON text"}},
        {"missing JSON file from the variable", "", "", {}, {{"TFSSVRCONFFILE", "@D/missing.json"}}, 1,
         {"tidefssvr: @D/missing.json: is neither a readable configuration file nor JSON text"}},
        {"no configuration at all", "", "", {}, {}, 1, {"tidefssvr: no configuration"}},
    };
    int n = 0;
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory for each case (check0, check1, ...) lets the check for "out" at the end
        // speak of this case alone.
        const std::string d = dir_.File("check" + std::to_string(n++));
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        // For a row without a file this is just the directory with a slash; those rows do not use
        // "@F".
        const std::string f = d + "/" + c.file;
        // Takes its text by value and edits that copy. The file path is built from the real
        // directory beforehand, so replacing "@F" brings in no new "@D".
        auto expand = [&](std::string text) {
            for (auto [from, to] : {std::pair<std::string, std::string>{"@D", d}, {"@F", f}}) {
                for (size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
            }
            return text;
        };
        if (*c.file) {
            FILE* fp = fopen(f.c_str(), "w");
            ASSERT_NE(fp, nullptr);
            fputs(expand(c.text).c_str(), fp);
            // Closing flushes the text to the file, which must happen before the server is started
            // to read it.
            fclose(fp);
        }
        // The status given here is a filler that Run does not read; the row's own status is
        // compared below. Run expands the arguments once more, which matters only for "@CONF" and
        // "@JSON".
        CmdCase run{c.what, {"-t"}, {}, 0, {}, {}};
        for (const std::string& a : c.args) run.args.push_back(expand(a));
        for (const auto& [k, v] : c.env) run.env.emplace_back(k, expand(v));
        Outcome got = Run(run);
        EXPECT_EQ(got.status, c.status) << got.output;
        // Compares two truth values, so it checks both ways: the text must be there when status 0
        // is expected and must be missing when 1 is.
        EXPECT_EQ(got.output.find("configuration OK") != std::string::npos, c.status == 0) << got.output;
        // The check has to end before the join, even for a configuration that is good.
        EXPECT_EQ(got.output.find(kJoinError), std::string::npos) << got.output;
        for (const std::string& text : c.present) {
            // "@F:3:" in the bad.ini row turns into the path check5/bad.ini below the test
            // directory, followed by ":3:".
            EXPECT_NE(got.output.find(expand(text)), std::string::npos) << expand(text) << "\n---\n" << got.output;
        }
        // Nothing is made: no base directory, so no unify file either.
        EXPECT_FALSE(access((d + "/out").c_str(), F_OK) == 0);
    }
}

// A start logs the sections and keys nothing reads as warnings even at the silent level. The
// start then stops at the join, since no node runs.
TEST_F(TidefssvrCmdlineTest, AStartWarnsOfSectionsAndKeysNothingReads) {
    // The lines count from [CORVEX] as 1, so [TIDEFSSVR] is 5, FILE_BASEDIR 6, FROMAT 7 and
    // [TIDEFS_SVR] 8, the numbers looked for below.
    const std::string conf = dir_.Write(
        "typo.ini", "[CORVEX]\nMODE = SERVER\nLOCAL = " + dir_.File("none.sock") +
                        "\nLISTEN = 127.0.0.1:1\n[TIDEFSSVR]\nFILE_BASEDIR = " + dir_.File("out") +
                        "\nFROMAT = %L\n[TIDEFS_SVR]\n");
    // No -d is passed and Run clears TFSDBGMODE, so the server stays at its default level, where
    // ordinary warnings are not logged.
    Outcome got = Run({"typo", {"-conf", conf}, {}, 1, {}, {}});
    EXPECT_EQ(got.status, 1) << got.output;
    for (const std::string& text : {conf + ":7: unknown key(FROMAT) in section([TIDEFSSVR])",
                                   conf + ":8: unknown section [TIDEFS_SVR]"}) {
        const size_t at = got.output.find(text);
        // Fatal, because the steps below cut the line out around this position and npos would
        // point them at the wrong line.
        ASSERT_NE(at, std::string::npos) << text << "\n---\n" << got.output;
        const size_t begin = got.output.rfind('\n', at) + 1;  // npos + 1 is 0
        // Only the part of the line before the message is searched, so a warning tag on some other
        // line does not count.
        EXPECT_NE(got.output.substr(begin, at - begin).find("[WAN] "), std::string::npos) << got.output;
    }
    // The warnings must not end the start: it still goes on to the join.
    EXPECT_NE(got.output.find(kJoinError), std::string::npos) << got.output;
}

}  // namespace
