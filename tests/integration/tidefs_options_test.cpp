// tidefs command line: option errors, help and version, and start-up failures end the
// program with its exit status and console message, without mounting; the configuration may
// also come from the TFSCONFFILE variable or inline as JSON text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/tfs_mount.h"

namespace {

using tfs_test::ReadFile;
using tfs_test::TempDir;

struct RunResult {
    int status = -1;  // exit status, 128 + signal, -1 when it did not end in time
    std::string out;
    std::string err;
};

// Runs tidefs with `args` (the program name is added), its standard output and error caught
// apart, TFSCONFFILE, TFSJSONCONF and the debug variables cleared unless `env` sets them.
RunResult RunTidefs(const std::vector<std::string>& args, const TempDir& dir,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    RunResult r;
    std::string out = dir.File("stdout"), err = dir.File("stderr");
    pid_t pid = fork();
    if (pid == 0) {
        for (const char* v : {"TFSCONFFILE", "TFSJSONCONF", "TFSDBGMODE", "TFSDBGFILE"}) unsetenv(v);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(126);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        std::vector<std::string> all = {tfs_test::TidefsProgram()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    tfs_test::Process p(pid);
    r.status = p.Wait(30000);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

class TidefsOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = tfs_test::TidefsMissing();
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(dir_.ok() && mnt_.ok());
        conf_ = dir_.Write("t.ini",
                           "[TIDEFS]\n[TIDEFS_RULE]\nTARGET = a.log\nDEFAULTALL = ALLOW\n");
    }
    // A case that mounted by mistake must not leave the mount or its process behind (nor
    // spoil the cases after it).
    void Unmount() {
        const std::string m = mnt_.path();
        if (tfs_test::IsMounted(m)) tfs_test::RunProgram({"/bin/fusermount", "-uz", m});
        for (pid_t p : tfs_test::FindProcesses(tfs_test::TidefsProgram(), m)) kill(p, SIGKILL);
    }
    void TearDown() override { Unmount(); }
    TempDir dir_{"tfs_opt_"};
    TempDir mnt_{"tfs_optmnt_"};
    std::string conf_;
};

TEST_F(TidefsOptionsTest, OptionErrorsHelpAndVersion) {
    const std::string m = mnt_.path();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out_has;   // in standard output ("" to skip)
        std::string err_has;   // in standard error ("" to skip)
        std::string out_lacks;
    };
    const std::vector<Case> cases = {
        {"no mount point", {"-o", "conf=" + conf_}, 1, "", "ERROR - Need to specify mount point path.", ""},
        {"nothing at all", {}, 1, "", "Need to specify mount point path.", ""},
        {"two non-options", {m, "/tmp"}, 1, "", "Unknown option: /tmp", ""},
        {"mount point missing", {m + "/nope", "-o", "conf=" + conf_}, 1, "",
         "The mount point option(" + m + "/nope) is something wrong.", ""},
        {"mount point relative", {"relative/dir", "-o", "conf=" + conf_}, 1, "",
         "The mount point option(relative/dir) is something wrong.", ""},
        {"mount point a file", {conf_, "-o", "conf=" + conf_}, 1, "", "is something wrong.", ""},
        {"conf twice", {m, "-o", "conf=" + conf_, "-o", "conf=" + conf_}, 1, "",
         "Option conf is specified, but already specify json option.", ""},
        {"conf then json", {m, "-o", "conf=" + conf_, "-o", "json={}"}, 1, "",
         "Option json is specified, but already specify conf option.", ""},
        {"json then conf", {m, "-o", "json={\"TIDEFS\":{}}", "-o", "conf=" + conf_}, 1, "",
         "Option conf is specified, but already specify json option.", ""},
        {"conf path missing", {m, "-o", "conf=/nonexistent/tidefs.ini"}, 1, "",
         "Option conf has wrong parameter(/nonexistent/tidefs.ini)", ""},
        {"bad dbglevel", {m, "-o", "dbglevel=loud", "-o", "conf=" + conf_}, 1, "",
         "Option dbglevel has wrong parameter(loud)", ""},
        {"bad umask", {m, "-o", "umask=9z", "-o", "conf=" + conf_}, 1, "",
         "Option umask has wrong parameter(9z)", ""},
        {"no configuration", {m}, 1, "", "[ERR] main(", ""},
        {"no configuration (the line)", {m}, 1, "", " : configuration file or json string is wrong.", ""},
        {"version", {"-v"}, 0, "tidefs version", "", "[Usage]"},
        {"version long", {"--version"}, 0, "tidefs version", "", "[Usage]"},
        {"help", {"-h"}, 0, "[Usage] tidefs", "", "tidefs version"},
        {"help long", {"--HELP"}, 0, "[Usage] tidefs", "", ""},
        {"version wins over help", {"-v", "-h"}, 0, "tidefs version", "", "[Usage]"},
        {"help then version", {"-h", "-v", m}, 0, "tidefs version", "", "[Usage]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = RunTidefs(c.args, dir_);
        EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
        if (!c.out_has.empty()) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        }
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
        if (!c.out_lacks.empty()) {
            EXPECT_EQ(r.out.find(c.out_lacks), std::string::npos) << r.out;
        }
        EXPECT_FALSE(tfs_test::IsMounted(m));
        Unmount();
    }
}

// Start-up failures after the option parse: in the foreground and in the background (where
// the process that was started reports the verdict of the one that would serve the mount).
TEST_F(TidefsOptionsTest, StartupFailuresExitOneWithoutMounting) {
    const std::string m = mnt_.path();
    const std::string bad = dir_.Write("bad.ini", "[TIDEFS]\nDTORTHREADCNT = 0\n");
    // A good configuration, but no corvex node runs for its store's transaction plug-in.
    const std::string lonely = dir_.Write(
        "lonely.ini", "[TIDEFS]\n[TIDEFS_RULE]\nTARGET = a.log\nDEFAULTALL = ALLOW\n"
                      "[CORVEX]\nMODE = SLAVE\nLOCAL = " + dir_.File("none.sock") +
                          "\nSERVER = 127.0.0.1:9\n");
    // Output files that cannot be made (no node is needed to find that out).
    auto with_output = [&](const std::string& name, const std::string& output) {
        return dir_.Write(name, "[TIDEFS]\n[TIDEFS_RULE]\nTARGET = a.log\nDEFAULTALL = ALLOW\nOUTPUTFILE = " +
                                    output + "\n");
    };
    const std::string no_dir = with_output("nodir.ini", "/proc/nope/x.out");
    const std::string below_file = with_output("belowfile.ini", dir_.File("t.ini") + "/x.out");
    // A relative conf= path is kept as the canonical absolute path of the file.
    std::error_code ec;
    const std::string relative =
        std::filesystem::relative(bad, std::filesystem::current_path(), ec).string();
    ASSERT_FALSE(relative.empty() || relative[0] == '/') << bad;
    const std::string canonical = std::filesystem::canonical(bad, ec).string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {"configuration refused", {m, "-o", "conf=" + bad},
         "Something error occurred in initializing internal data from configuration(" + bad + ")."},
        {"relative conf path", {m, "-o", "conf=" + relative},
         "Something error occurred in initializing internal data from configuration(" + canonical +
             ")."},
        {"no corvex node", {m, "-o", "conf=" + lonely},
         "Something error occurred in initializing internal data from configuration(" + lonely + ")."},
        // The cause and the next step reach the console whatever the log level.
        {"no corvex node: which one", {m, "-o", "conf=" + lonely},
         "No corvex SLAVE node runs for LOCAL socket(" + dir_.File("none.sock") + ")"},
        {"no corvex node: how to start it", {m, "-o", "conf=" + lonely},
         "start it first with \"corvex -conf '" + lonely + "'\""},
        {"output file in no directory", {m, "-o", "conf=" + no_dir},
         "Could not open output file(/proc/nope/x.out) of rule(target:a.log): No such file or "
         "directory (errno 2). Fix OUTPUTFILE"},
        {"output file below a file", {m, "-o", "conf=" + below_file},
         "Could not open output file(" + dir_.File("t.ini") + "/x.out) of rule(target:a.log): Not a directory "
         "(errno 20)"},
        {"unusable json", {m, "-o", "json=this is not json"},
         "[ERR] main("},
    };
    for (bool foreground : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (foreground ? " (foreground)" : " (background)"));
            std::vector<std::string> args = c.args;
            if (foreground) args.push_back("-f");
            RunResult r = RunTidefs(args, dir_);
            EXPECT_EQ(r.status, 1) << r.err;
            if (!c.err_has.empty()) {
                EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
            }
            EXPECT_FALSE(tfs_test::IsMounted(m));
            if (tfs_test::IsMounted(m)) Unmount();
            // The detached process may still be on its way out when the verdict arrived.
            std::vector<pid_t> left;
            EXPECT_TRUE(tfs_test::WaitFor([&] {
                left = tfs_test::FindProcesses(tfs_test::TidefsProgram(), m);
                return left.empty();
            })) << "a tidefs process stayed behind";
            for (pid_t p : left) kill(p, SIGKILL);
        }
    }
}

// tidefs -t checks a configuration without mounting or making anything: every section and key
// no program reads, every refused value and broken pattern, each named with its file and line,
// exit 1; "configuration OK" and exit 0 otherwise. The table covers each form the
// configuration comes in (INI, YAML and JSON files, JSON text from the option and the
// variable); "@D" is the case's directory, "@F" the file the case writes.
TEST(TidefsCheckTest, ReportsEveryFaultWithItsPlaceInEveryForm) {
    TempDir dir("tfs_check_");
    ASSERT_TRUE(dir.ok());
    const std::string src = TFS_SOURCE_DIR;
    struct Case {
        const char* what;
        const char* file;   // written from text into the directory; "" for none
        std::string text;
        std::vector<std::string> args;  // "-t" is added; "@F" is the file
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::vector<std::string> err_has;
    };
    const std::string good_rules =
        "[TIDEFS]\nQRYTYPE = MEMORY\n[TIDEFS_RULE]\nTARGET = a.log\nTRUNS = YES\n"
        "OUTPUTFILE = @D/out/a.log\nPLUGIN = /bin/cat\nALLOW = \"^([a-z]+)\", \"$1\"\n"
        "[TIDEFS_RULE_DIR]\nTARGET = jobs\nOUTPUTFILE = @D/out/jobs/\nDEFAULTALL = ALLOW\n"
        "[CORVEX]\nMODE = SLAVE\nSERVER = 127.0.0.1:1\n[TIDEFSSVR]\nTYPE = FILE\n";
    const std::vector<Case> cases = {
        {"good INI, with the other programs' sections", "good.ini", good_rules,
         {"-o", "conf=@F"}, {}, 0, {}},
        {"sample INI", "", "", {"-o", "conf=" + src + "/conf/tidefs-sample.ini"}, {}, 0, {}},
        {"sample YAML", "", "", {"-o", "conf=" + src + "/conf/tidefs-sample.yaml"}, {}, 0, {}},
        {"sample JSON", "", "", {"-o", "conf=" + src + "/conf/tidefs-sample.json"}, {}, 0, {}},
        {"local sample from the variable", "", "", {}, {{"TFSCONFFILE", src + "/conf/tidefs-local.ini"}}, 0, {}},
        {"INI: key, section, yes/no value, pattern", "bad.ini",
         "[TIDEFS]\nQRYTYPE = MEMORY\nQRYTPYE = FILE\n[TIDEFS_RULE]\nTARGET = a.log\n"
         "OUTPUFILE = @D/out/a.log\nTRUNS = YSE\nALLOW = \"([a-z\"\n[TIDEFS_RULES]\nTARGET = b.log\n",
         {"-o", "conf=@F"}, {}, 1,
         {"tidefs: @F:3: unknown key(QRYTPYE) in section([TIDEFS])", "(known: QRYTYPE, QRYFILE,",
          "tidefs: @F:6: unknown key(OUTPUFILE) in section([TIDEFS_RULE]) is skipped (known: TARGET, "
          "TRUNS, OUTPUTFILE, PLUGIN, DEFAULTALL, ALLOW, DENY)",
          "tidefs: @F:7: value(YSE) of key(TRUNS) in section([TIDEFS_RULE]) is refused",
          "tidefs: @F:8: value(\"([a-z\") of key(ALLOW) in section([TIDEFS_RULE]) is not a usable pattern",
          "tidefs: @F:9: unknown section [TIDEFS_RULES] is read by no program"}},
        {"INI: a value that stops a start does not stop the check", "fatal.ini",
         "[TIDEFS]\nDTORTHREADCNT = 0\nCOLOUR = red\n", {"-o", "conf=@F"}, {}, 1,
         {"tidefs: @F:2: value(0) of key(DTORTHREADCNT) in section([TIDEFS]) is refused",
          "tidefs: @F:3: unknown key(COLOUR)"}},
        {"INI: a key before any section", "lone.ini", "QRYTYPE = MEMORY\n[TIDEFS]\n",
         {"-o", "conf=@F"}, {}, 1,
         {"tidefs: @F:1: key(QRYTYPE) before the first section is read by no program"}},
        {"INI: a missing include", "include.ini", "[TIDEFS]\n\nINCLUDE = @D/none.ini\n",
         {"-o", "conf=@F"}, {}, 1, {"tidefs: @F:3: could not read INCLUDE file(@D/none.ini)"}},
        {"INI: a plug-in that cannot run", "plugin.ini",
         "[TIDEFS_RULE]\nTARGET = a.log\nPLUGIN = /nonexistent/filter\n", {"-o", "conf=@F"}, {}, 1,
         {"tidefs: @F:3: PLUGIN(/nonexistent/filter) of section([TIDEFS_RULE]): program(/nonexistent/filter) "
          "is not found"}},
        {"YAML: key, sections, pattern", "bad.yaml",
         "TIDEFS:\n  QRYTYPE: MEMORY\n  TIDEFS_RULE:\n    - TARGET: a.log\n      OUTPUFILE: /tmp/x\n"
         "      ALLOW: '\"([a-z\"'\nTIDFS:\n  QRYTYPE: FILE\n", {"-o", "conf=@F"}, {}, 1,
         {"tidefs: @F:5: unknown key(OUTPUFILE) in section(TIDEFS_RULE)",
          "tidefs: @F:6: ALLOW/DENY entry(\"([a-z\") is not a usable pattern",
          "tidefs: @F:7: unknown section TIDFS is read by no program"}},
        {"YAML: a rule list under a misspelt name", "list.yaml",
         "TIDEFS:\n  TIDEFS_RULES:\n    - TARGET: a.log\n", {"-o", "conf=@F"}, {}, 1,
         {"tidefs: @F:2: unknown key(TIDEFS_RULES) in section(TIDEFS) with a list or mapping"}},
        {"YAML: a syntax error", "syntax.yaml", "TIDEFS:\n  QRYTYPE: MEMORY\n  - x\n",
         {"-o", "conf=@F"}, {}, 1, {"tidefs: @F:3: YAML/JSON syntax error"}},
        {"JSON file: key, section, pattern", "bad.json",
         "{\"TIDEFS\": {\"QRYTYPE\": \"MEMORY\", \"BYTELIMT\": \"1\",\n"
         "  \"TIDEFS_RULE\": [{\"TARGET\": \"a.log\",\n  \"TRUNS\": \"YSE\",\n"
         "  \"ALLOW\": [[\"\\\"([a\\\"\", \"x\"]]}]},\n \"CORVX\": {}}\n",
         {"-o", "conf=@F"}, {}, 1,
         {"tidefs: @F:1: unknown key(BYTELIMT) in section(TIDEFS)",
          "tidefs: @F:3: value(YSE) of key(TRUNS) in section(TIDEFS_RULE) is refused",
          "tidefs: @F:4: ALLOW/DENY entry(\"([a\", x) is not a usable pattern",
          "tidefs: @F:5: unknown section CORVX"}},
        {"JSON text from the option", "", "",
         {"-o", "json={\"TIDEFS\": {\"TIDEFS_RULE\": [{\"TARGET\": \"a.log\"\\, \"OUTPUFILE\": \"x\"}]}\\, "
                "\"TIDEFSRULE\": 1}"},
         {}, 1,
         {"tidefs: (JSON text):1: unknown key(OUTPUFILE) in section(TIDEFS_RULE)",
          "tidefs: (JSON text):1: unknown section TIDEFSRULE"}},
        {"JSON text from the variable", "", "", {},
         {{"TFSJSONCONF", "{\"TIDEFS\": {\"DENY\": \"x\"}}"}}, 1,
         {"tidefs: (JSON text):1: unknown key(DENY) in section(TIDEFS)"}},
        {"missing INI file", "", "", {"-o", "conf=@D/missing.ini"}, {}, 1,
         {"Option conf has wrong parameter(@D/missing.ini)"}},
        {"missing YAML file from the variable", "", "", {}, {{"TFSCONFFILE", "@D/missing.yaml"}}, 1,
         {"tidefs: @D/missing.yaml: is neither a readable configuration file nor JSON text"}},
        {"missing JSON file from the variable", "", "", {}, {{"TFSCONFFILE", "@D/missing.json"}}, 1,
         {"tidefs: @D/missing.json: is neither a readable configuration file nor JSON text"}},
        {"no configuration at all", "", "", {}, {}, 1, {"tidefs: no configuration"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = dir.File("case" + std::to_string(n++));
        ASSERT_TRUE(std::filesystem::create_directory(d));
        const std::string f = d + "/" + c.file;
        auto expand = [&](std::string text) {
            text = tfs_test::ReplaceAll(text, "@D", d);
            return tfs_test::ReplaceAll(text, "@F", f);
        };
        if (*c.file) {
            FILE* fp = fopen(f.c_str(), "w");
            ASSERT_NE(fp, nullptr);
            fputs(expand(c.text).c_str(), fp);
            fclose(fp);
        }
        std::vector<std::string> args = {"-t"};
        for (const std::string& a : c.args) args.push_back(expand(a));
        std::vector<std::pair<std::string, std::string>> env;
        for (const auto& [k, v] : c.env) env.emplace_back(k, expand(v));
        RunResult r = RunTidefs(args, dir, env);
        EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
        EXPECT_EQ(r.out.find("configuration OK") != std::string::npos, c.status == 0) << r.out;
        for (const std::string& text : c.err_has) {
            EXPECT_NE(r.err.find(expand(text)), std::string::npos) << expand(text) << "\n" << r.err;
        }
        // Nothing is made: neither the output files nor their directories.
        EXPECT_FALSE(std::filesystem::exists(d + "/out"));
    }
}

// A start logs the sections and keys nothing reads as warnings at every log level: in the
// foreground on the debug stream, in the background on the standard error the caller sees
// (and in syslog). Here the start then fails for want of a corvex node.
TEST_F(TidefsOptionsTest, AStartWarnsOfSectionsAndKeysNothingReads) {
    const std::string m = mnt_.path();
    const std::string conf = dir_.Write(
        "typo.ini", "[TIDEFS]\n[TIDEFS_RULE]\nTARGET = a.log\nOUTPUFILE = " + dir_.File("a.out") +
                        "\n[TIDEFS_RULES]\n[CORVEX]\nMODE = SLAVE\nLOCAL = " + dir_.File("none.sock") +
                        "\nSERVER = 127.0.0.1:9\n");
    for (bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "foreground" : "background");
        std::vector<std::string> args = {m, "-o", "conf=" + conf};
        if (foreground) args.push_back("-f");
        RunResult r = RunTidefs(args, dir_);
        EXPECT_EQ(r.status, 1) << r.err;
        // The line that holds a finding; "" when none does.
        auto line_with = [&](const std::string& text) {
            size_t at = r.err.find(text);
            if (at == std::string::npos) return std::string();
            size_t begin = r.err.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            return r.err.substr(begin, r.err.find('\n', at) - begin);
        };
        // A log line, or in the background (when the log goes to syslog) the console's line.
        auto is_warning = [&](const std::string& line) {
            return line.find("[WAN] ") != std::string::npos ||
                   (!foreground && line.rfind("WARNING - ", 0) == 0);
        };
        EXPECT_TRUE(is_warning(line_with(conf + ":4: unknown key(OUTPUFILE) in section([TIDEFS_RULE])")))
            << r.err;
        EXPECT_TRUE(is_warning(line_with(conf + ":5: unknown section [TIDEFS_RULES]"))) << r.err;
        EXPECT_FALSE(tfs_test::IsMounted(m));
        std::vector<pid_t> left;
        EXPECT_TRUE(tfs_test::WaitFor([&] {
            left = tfs_test::FindProcesses(tfs_test::TidefsProgram(), m);
            return left.empty();
        }));
        for (pid_t p : left) kill(p, SIGKILL);
    }
}

// The configuration taken from TFSCONFFILE, and given inline as JSON text; and a corvex node
// that tidefs starts itself (which outlives it, so the fixture stops it after the unmount).
class TidefsConfSourceTest : public tfs_test::TidefsTest {
protected:
    void TearDown() override {
        TidefsTest::TearDown();
        if (!started_by_tidefs_.empty()) {
            for (pid_t p : tfs_test::FindProcesses(tfs_test::CorvexProgram(), started_by_tidefs_)) {
                kill(p, SIGKILL);
            }
        }
    }
    std::string started_by_tidefs_;  // the -conf argument of a corvex node tidefs started
};

TEST_F(TidefsConfSourceTest, EnableRunCorvexStartsTheLocalNode) {
    ASSERT_TRUE(out_.ok());
    conf_ = out_.Write("self.ini", Expand("[TIDEFS_RULE]\nTARGET = self.log\nOUTPUTFILE = @OUT@/self.out\n"
                                          "DEFAULTALL = ALLOW\n[CORVEX]\nMODE = SLAVE\nNAME = self\n"
                                          "LOCAL = @OUT@/self.sock\nSERVER = 127.0.0.1:9\n"));
    started_by_tidefs_ = conf_;
    tfs_test::TidefsOptions opts;
    opts.conf = conf_;
    opts.args = {"-o", "enable_run_corvex,corvexlog=" + Out("corvex.log")};
    mount_ = std::make_unique<tfs_test::TidefsMount>(opts);
    ASSERT_TRUE(mount_->ok()) << mount_->error() << "\ncorvex log:\n" << ReadFile(Out("corvex.log"));
    EXPECT_EQ(tfs_test::FindProcesses(tfs_test::CorvexProgram(), conf_).size(), 1u);
    ASSERT_EQ(tfs_test::RunProgram({"/bin/sh", "-c", "echo own node >> '" + Mnt("self.log") + "'"}), 0);
    EXPECT_EQ(tfs_test::WaitForSize(Out("self.out"), 9), "own node\n");
}

// A rule whose plug-in cannot be set up stops the start with the reason, although its corvex
// node runs and everything else is fine: kept without its plug-in, the rule would write its
// lines straight into its output file, unfiltered.
TEST_F(TidefsConfSourceTest, RuleWhosePluginCannotBeSetUpStopsTheStart) {
    ASSERT_TRUE(out_.ok());
    net_ = std::make_unique<tfs_test::CorvexNet>(false);
    ASSERT_TRUE(net_->ok()) << net_->error();
    conf_ = out_.Write("plug.ini", Expand("[TIDEFS_RULE]\nTARGET = plug.log\nOUTPUTFILE = @OUT@/plug.out\n"
                                          "DEFAULTALL = ALLOW\nPLUGIN = /nonexistent/tfs_filter\n") +
                                       net_->SlaveSection());
    tfs_test::TidefsOptions opts;
    opts.conf = conf_;
    mount_ = std::make_unique<tfs_test::TidefsMount>(opts);
    EXPECT_FALSE(mount_->ok()) << "mounted with a rule that lost its plug-in";
    EXPECT_NE(mount_->error().find("program(/nonexistent/tfs_filter) of plugin is not found"),
              std::string::npos)
        << mount_->error();
}

TEST_F(TidefsConfSourceTest, ConfigurationFromTheEnvironment) {
    ASSERT_TRUE(out_.ok());
    net_ = std::make_unique<tfs_test::CorvexNet>(false);
    ASSERT_TRUE(net_->ok()) << net_->error();
    conf_ = out_.Write("env.ini", Expand("[TIDEFS_RULE]\nTARGET = env.log\nOUTPUTFILE = @OUT@/env.out\n"
                                         "DEFAULTALL = ALLOW\n") +
                                      net_->SlaveSection());
    tfs_test::TidefsOptions opts;  // no conf= option: the variable names the file
    opts.env["TFSCONFFILE"] = conf_;
    mount_ = std::make_unique<tfs_test::TidefsMount>(opts);
    ASSERT_TRUE(mount_->ok()) << mount_->error();
    ASSERT_EQ(tfs_test::RunProgram({"/bin/sh", "-c", "echo from env >> '" + Mnt("env.log") + "'"}), 0);
    EXPECT_EQ(tfs_test::WaitForSize(Out("env.out"), 9), "from env\n");
}

TEST_F(TidefsConfSourceTest, ConfigurationAsInlineJson) {
    ASSERT_TRUE(out_.ok());
    net_ = std::make_unique<tfs_test::CorvexNet>(false);
    ASSERT_TRUE(net_->ok()) << net_->error();
    // The slave's section in JSON form.
    std::string slave = net_->SlaveSection();
    auto value = [&](const std::string& key) {
        size_t at = slave.find(key + " = ");
        size_t end = slave.find('\n', at);
        return slave.substr(at + key.size() + 3, end - at - key.size() - 3);
    };
    std::string json = "{\"TIDEFS\":{\"TIDEFS_RULE\":[{\"TARGET\":\"json.log\",\"OUTPUTFILE\":\"" +
                       Out("json.out") + "\",\"DEFAULTALL\":\"ALLOW\"}]},\"CORVEX\":{\"MODE\":\"SLAVE\","
                       "\"NAME\":\"slave\",\"LOCAL\":\"" + value("LOCAL") + "\",\"SERVER\":[\"" +
                       value("SERVER") + "\"]}}";
    tfs_test::TidefsOptions opts;
    // FUSE splits an option list at commas; a backslash keeps one in the value.
    opts.args = {"-o", "json=" + tfs_test::ReplaceAll(json, ",", "\\,")};
    mount_ = std::make_unique<tfs_test::TidefsMount>(opts);
    ASSERT_TRUE(mount_->ok()) << mount_->error();
    ASSERT_EQ(tfs_test::RunProgram({"/bin/sh", "-c", "echo from json >> '" + Mnt("json.log") + "'"}), 0);
    EXPECT_EQ(tfs_test::WaitForSize(Out("json.out"), 10), "from json\n");
}

// A normal stop is no error: whichever way it comes, the end processing runs more than once
// (the stop thread, FUSE's destroy callback, the destructor), and only the first run works.
// In the background the log goes to TFSDBGFILE when that is set, and every line there starts
// with its local time.
class TidefsCleanStopTest : public tfs_test::TidefsTest {};

TEST_F(TidefsCleanStopTest, NormalStopsLogNoErrorInTheirLog) {
    const std::regex stamped_start(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} \[SLT\] \S+\(\d+\) : run tidefs version )");
    const struct {
        const char* what;
        int sig;  // 0: fusermount -u
        bool foreground;
    } cases[] = {
        {"unmount", 0, true},          {"SIGTERM", SIGTERM, true},
        {"SIGINT", SIGINT, true},      {"SIGHUP", SIGHUP, true},
        {"unmount, background", 0, false}, {"SIGTERM, background", SIGTERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tfs_test::TidefsOptions opts;
        opts.args = {"-o", "dbglevel=wan"};
        opts.foreground = c.foreground;
        const std::string debug_file = Out("debug.log");
        if (!c.foreground) opts.env["TFSDBGFILE"] = debug_file;
        ASSERT_NO_FATAL_FAILURE(StartTidefs(
            "[TIDEFS_RULE]\nTARGET = stop.log\nOUTPUTFILE = @OUT@/stop.out\nDEFAULTALL = ALLOW\n", opts));
        ASSERT_EQ(tfs_test::RunProgram({"/bin/sh", "-c", "echo last words >> '" + Mnt("stop.log") + "'"}), 0);
        EXPECT_EQ(mount_->Stop(c.sig), 0) << mount_->Log();
        EXPECT_EQ(ReadFile(Out("stop.out")), "last words\n");
        const std::string log = c.foreground ? mount_->Log() : ReadFile(debug_file);
        EXPECT_TRUE(std::regex_search(log, stamped_start)) << log;
        EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
        EXPECT_EQ(log.find("[WAN]"), std::string::npos) << log;
        mount_.reset();
        net_.reset();
        unlink(Out("stop.out").c_str());
        unlink(debug_file.c_str());
    }
}

}  // namespace
