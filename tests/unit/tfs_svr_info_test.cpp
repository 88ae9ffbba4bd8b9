// The server configuration: keys, cross-checks, the three forms, plug-in records, dump and
// the conversion guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/tfs_util.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "server/tfs_svr_info.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tfs_text.h"

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;

namespace {

using tfs_test::ReplaceAll;

// Dump writes to standard output, so the text is caught there. The test framework allows one such
// capture at a time, so this must not be called while another is open.
std::string CaptureDump(const TfsSvrInfo& info) {
    testing::internal::CaptureStdout();
    info.Dump();
    return testing::internal::GetCapturedStdout();
}

// Gives each test its own temporary directory and the path of an output directory inside it. That
// second one is not created here: loading a configuration that names it as FILE_BASEDIR makes it.
class SvrConf : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        out_ = dir_ + "/out";
    }

    // Writes `text` ({DIR} standing for the temporary directory, {OUT} for its "out" below)
    // to a file of that name and gives its path.
    std::string WriteConf(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // A plain expectation, because the asserting form returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_TRUE(tfs_test::WriteFile(path, Expand(text)));
        return path;
    }
    // Also applied to expected log texts, so that messages naming a path can use the same
    // placeholders in the tables.
    std::string Expand(const std::string& text) const {
        return ReplaceAll(ReplaceAll(text, "{OUT}", out_), "{DIR}", dir_);
    }
    // Rewrites the same conf.ini on each call, so a test that needs two INI files side by side
    // uses WriteConf with its own names. Without a manager, a file-type configuration with a
    // PLUGIN line fails to load.
    bool LoadIni(TfsSvrInfo& info, const std::string& text, TfsPluginMan* man = nullptr) {
        const std::string path = WriteConf("conf.ini", text);
        return info.Load(path.c_str(), man);
    }

    TempDir tmp_{"tfs_svrconf_"};
    std::string dir_;
    std::string out_;
};

// The state of a fresh object, which a failed load must also leave: settings read before the
// error, compiled formats and plug-in records are gone from it. The given reason is added to the
// failure output, since several tests share these checks.
void ExpectDefaults(const TfsSvrInfo& info, const std::string& why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(info.conf_path, "");
    EXPECT_EQ(info.svr_type, TFSSVR_TYPE_FILE);
    EXPECT_FALSE(info.binary_transfer);
    EXPECT_FALSE(info.form_passthrough);
    EXPECT_EQ(info.base_dir, "");
    EXPECT_EQ(info.unify_path, "");
    EXPECT_EQ(info.trans_conf, "");
    EXPECT_EQ(info.dtor_plugin_path, "libqryrelay.so.1");
    EXPECT_TRUE(info.is_memory);
    EXPECT_EQ(info.qry_file, "");
    EXPECT_TRUE(info.qry_init);
    EXPECT_TRUE(info.qry_fullmap);
    EXPECT_EQ(info.qry_maskbit, 8);
    EXPECT_EQ(info.qry_cmaskbit, 4);
    EXPECT_EQ(info.qry_maxele, 32);
    EXPECT_EQ(info.qry_pagesize, 128u);
    EXPECT_EQ(info.dtor_thread_count, 1);
    EXPECT_TRUE(info.time_parts.empty());
    EXPECT_TRUE(info.form_parts.empty());
    EXPECT_TRUE(info.plugin_map.empty());
    EXPECT_EQ(info.pending_plugin, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Keys.

TEST_F(SvrConf, EveryKeyIsReadAndOtherSectionsAreSkipped) {
    // The files are made before the load because a missing DTORCTP or TRANSCONF file fails it and
    // a missing QRYFILE is logged.
    const std::string ctp = WriteConf("libfake.so", "");
    const std::string store = WriteConf("store.qry", "");
    const std::string trans = WriteConf("forward.ini", "[CORVEX]\nMODE=SLAVE\n");
    TfsSvrInfo info;
    LogCapture log;
    // Key names are matched without regard to case, but the section header is not. TYPE=TRANS
    // stands before any section, in [CORVEX] and under [tidefssvr]; if one of these were read, the
    // type would not come out as both.
    ASSERT_TRUE(LoadIni(info,
                        "TYPE=TRANS\n"  // outside any section: skipped
                        "[CORVEX]\nMODE=SERVER\nTYPE=TRANS\n"
                        "[TIDEFSSVR]\n"
                        "type = b\n"
                        "file_basedir = {OUT}/base/\n"
                        "FILE_TIMEFORM = \"%H.%-\"\n"
                        "FORMAT = \"[%P] %l\\n\"\n"
                        "BINTRANS = yes\n"
                        "TRANSCONF = {DIR}/./forward.ini\n"
                        "QRYTYPE = file\n"
                        "QRYFILE = {DIR}/store.qry\n"
                        "QRYINIT = off\n"
                        "QRYFULLMAP = N\n"
                        "QRYMASKBIT = 12\nQRYCMASKBIT = 6trailing\nQRYMAXELE = -3\n"
                        "QRYPAGESIZE = 8589934592\n"
                        "DTORTHREADCNT = 4\n"
                        "DTORCTP = {DIR}/libfake.so\n"
                        "NOSUCHKEY = 1\n"
                        "[tidefssvr]\nTYPE=TRANS\n"))
        << log.Text();
    EXPECT_TRUE(log.Has("Unknown keyword(NOSUCHKEY) in main section([TIDEFSSVR]), so skip it and continue..."));
    EXPECT_EQ(info.svr_type, TFSSVR_TYPE_BOTH);
    EXPECT_EQ(info.base_dir, out_ + "/base/");
    EXPECT_TRUE(std::filesystem::is_directory(out_ + "/base"));
    // The format "%H.%-" gives the text "%H." and a nanosecond part.
    ASSERT_EQ(info.time_parts.size(), 2u);
    EXPECT_EQ(info.form_parts.size(), 5u);  // "[", pid, "] ", trimmed data, LF
    EXPECT_FALSE(info.form_passthrough);
    EXPECT_TRUE(info.binary_transfer);
    // The value was written with a ./ in it; the stored path is the resolved one.
    EXPECT_EQ(info.trans_conf, trans);
    EXPECT_FALSE(info.is_memory);
    EXPECT_EQ(info.qry_file, store);
    EXPECT_FALSE(info.qry_init);
    EXPECT_FALSE(info.qry_fullmap);
    EXPECT_EQ(info.qry_maskbit, 12);
    // Written as 6trailing: the leading digits count and the rest is ignored.
    EXPECT_EQ(info.qry_cmaskbit, 6);
    EXPECT_EQ(info.qry_maxele, -3);
    // This is 2 to the power 33, which would become 0 in 32 bits, so the size has to be read and
    // kept in a wider type.
    EXPECT_EQ(info.qry_pagesize, 8589934592u);
    EXPECT_EQ(info.dtor_thread_count, 4);
    EXPECT_EQ(info.dtor_plugin_path, ctp);
    EXPECT_EQ(info.conf_path, dir_ + "/conf.ini");
}

TEST_F(SvrConf, ValuesThatAreRefusedOrKept) {
    struct Case {
        const char* body;  // main-section lines
        bool loads;
        const char* logged;
    };
    // A wrong value has one of two outcomes. TYPE, FILE_BASEDIR, DTORTHREADCNT, DTORCTP and
    // TRANSCONF fail the load; BINTRANS, QRYINIT, QRYTYPE and a missing QRYFILE are only logged. A
    // TRANSCONF line with an empty value counts as a file that does not exist, which differs from
    // leaving the line out. A word as the thread count gets the same refusal as 0.
    const Case cases[] = {
        {"TYPE=files\n", false,
         "keyword(TYPE)'s value(files) in main section([TIDEFSSVR]) is unknown value."},
        {"FILE_BASEDIR=relative/dir\n", false,
         "keyword(FILE_BASEDIR)'s value(relative/dir) in main section([TIDEFSSVR]), could not make directory by something error."},
        {"BINTRANS=maybe\n", true,
         "keyword(BINTRANS)'s value(maybe) in main section([TIDEFSSVR]) is unknown value, so skip it."},
        {"QRYTYPE=disk\n", true,
         "keyword(QRYTYPE)'s value(disk) in main section([TIDEFSSVR]) is unknown value, so skip it."},
        {"QRYINIT=2\n", true,
         "keyword(QRYINIT)'s value(2) in main section([TIDEFSSVR]) is unknown value, so skip it."},
        {"DTORTHREADCNT=0\n", false,
         "keyword(DTORTHREADCNT)'s value(0) in main section([TIDEFSSVR]) must be over 0."},
        {"DTORTHREADCNT=many\n", false,
         "keyword(DTORTHREADCNT)'s value(many) in main section([TIDEFSSVR]) must be over 0."},
        {"DTORCTP={DIR}/nolib.so\n", false,
         "keyword(DTORCTP)'s value({DIR}/nolib.so) in main section([TIDEFSSVR]) does not exist."},
        {"TYPE=B\nTRANSCONF={DIR}/none.ini\n", false,
         "keyword(TRANSCONF)'s value({DIR}/none.ini) in main section([TIDEFSSVR]) does not exist."},
        {"TYPE=B\nTRANSCONF=\n", false,
         "keyword(TRANSCONF)'s value() in main section([TIDEFSSVR]) does not exist."},
        {"TYPE=T\nQRYTYPE=F\nQRYFILE={DIR}/new.qry\n", true,
         "keyword(QRYFILE)'s value({DIR}/new.qry) in main section([TIDEFSSVR]) does not exist."},
        {"PLUGIN=/bin/cat\nPLUGIN=/bin/cat -u\n", true,
         "keyword(PLUGIN) in rule section([TIDEFSSVR]) is already set, then it is over wrote by new value(/bin/cat -u),"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The order of these two matters: locals are destroyed in reverse, and the manager may
        // still list plug-in records that the configuration frees.
        TfsSvrInfo info;
        TfsPluginMan man;
        LogCapture log;
        // The valid base directory comes first, so a case fails through its own line and not for
        // want of FILE_BASEDIR. In the relative/dir case the second FILE_BASEDIR line is the one
        // refused.
        const std::string text = std::string("[TIDEFSSVR]\nFILE_BASEDIR={OUT}\n") + c.body;
        EXPECT_EQ(LoadIni(info, text, &man), c.loads) << log.Text();
        EXPECT_TRUE(log.Has(Expand(c.logged))) << log.Text();
        if (!c.loads) ExpectDefaults(info, "a failed load resets");
    }
    // What the refused and missing values left behind.
    TfsSvrInfo kept;
    // Both keys get a value other than their default and then an unknown one, so falling back to
    // the default would show up as no binary transfer and a memory store.
    ASSERT_TRUE(LoadIni(kept, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nBINTRANS=yes\nBINTRANS=maybe\n"
                              "QRYTYPE=F\nQRYTYPE=disk\n"));
    EXPECT_TRUE(kept.binary_transfer) << "an unknown value leaves the setting as it was";
    EXPECT_FALSE(kept.is_memory);
    TfsSvrInfo missing;
    // A TRANSCONF value that is JSON text is stored unchanged and needs no file.
    ASSERT_TRUE(LoadIni(missing, "[TIDEFSSVR]\nTYPE=T\nQRYTYPE=F\nQRYFILE={DIR}/new.qry\n"
                                 "TRANSCONF={\"CORVEX\": {\"MODE\": \"SLAVE\"}}\n"));
    EXPECT_EQ(missing.qry_file, dir_ + "/new.qry") << "a missing store file is kept as written";
    EXPECT_EQ(missing.trans_conf, "{\"CORVEX\": {\"MODE\": \"SLAVE\"}}");
    EXPECT_EQ(missing.dtor_plugin_path, "libqryrelay.so.1") << "the default name as written";
}

// ---------------------------------------------------------------------------------------------
// Cross-checks.

TEST_F(SvrConf, CrossChecksFitTheSettingsToTheType) {
    // Needed on disk only: the cases refer to it as {DIR}/forward.ini.
    const std::string trans = WriteConf("forward.ini", "[CORVEX]\nMODE=SLAVE\n");
    struct Case {
        const char* name;
        const char* text;
        bool loads;
        std::vector<std::string> logged;
    };
    // Settings that do not suit the type are warned about and cleared, while a missing one that
    // the type cannot work without fails the load: FILE_BASEDIR for files, QRYFILE for a transfer
    // with a file store. TRANSCONF may be left out. Since files are the default type, text without
    // a main section fails on the missing base directory, not on the missing section.
    const Case cases[] = {
        {"no main section", "[CORVEX]\nMODE=SERVER\n", false,
         {"Specified Output file type, but keyword(FILE_BASEDIR) was not specified. It must be set."}},
        {"lower-case header is another section", "[tidefssvr]\nFILE_BASEDIR={OUT}\n", false,
         {"Specified Output file type, but keyword(FILE_BASEDIR) was not specified. It must be set."}},
        {"two main sections", "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\n[X]\n[TIDEFSSVR]\n", false,
         {"main section([TIDEFSSVR]) is already set."}},
        {"files with transfer settings",
         "[TIDEFSSVR]\nTYPE=F\nFILE_BASEDIR={OUT}\nTRANSCONF={DIR}/forward.ini\nQRYFILE=/x.qry\n",
         true,
         {"Specified Output file type, but keyword(TRANSCONF) was specified.",
          "Specified Output file type, but keyword(QRYFILE) was specified."}},
        {"transfer with file settings",
         "[TIDEFSSVR]\nTYPE=TRANSFER\nFILE_BASEDIR={OUT}\nFILE_UNIFY=all.log\n"
         "FILE_TIMEFORM=%H\nFORMAT=%l\nPLUGIN=/bin/cat\nTRANSCONF={DIR}/forward.ini\n",
         true,
         {"Specified keyword(PLUGIN) in rule section([TIDEFSSVR]), but transfer mode is enabled. so plugin is ignored.",
          "Specified Output file type, but keyword(FILE_BASEDIR) was specified.",
          "Specified Output file type, but keyword(FILE_UNIFY) was specified.",
          "Specified Output file type, but keyword(FILE_TIMEFORM) was specified.",
          "Specified Output file type, but keyword(FORMAT) was specified."}},
        {"transfer without TRANSCONF", "[TIDEFSSVR]\nTYPE=T\n", true,
         {"Specified Transfer type, but keyword(TRANSCONF) was not specified. You must set environments for transfer configuration"}},
        {"transfer, file store without QRYFILE", "[TIDEFSSVR]\nTYPE=T\nQRYTYPE=TEMP\n", false,
         {"Specified Transfer type and quarry is file type, but keyword(QRYFILE) was not specified. It must be set."}},
        {"transfer, memory store with file settings",
         "[TIDEFSSVR]\nTYPE=T\nQRYFILE=/x.qry\nQRYINIT=no\n", true,
         {"Specified Transfer type and quarry is memory type, but keyword(QRYFILE) was specified. So it is ignored.",
          "Specified Transfer type and quarry is memory type, but keyword(QRYINIT) was \"no\". So it is ignored(must be initializing)."}},
        {"unify file naming a directory", "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nFILE_UNIFY=.\n", false,
         {"Specified Output file type, and keyword(FILE_UNIFY) set output unify file path({OUT}/.). but could not make file."}},
        {"time part without time format", "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nFORMAT=%T %L\n", true,
         {"Output file format has '%T', but FILE_TIMEFORM is not specified."}},
        {"plug-in without a manager", "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nPLUGIN=/bin/cat\n", false,
         {"keyword(PLUGIN) in rule section([TIDEFSSVR]) is specified, but failed to adding it to plugin manager."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TfsSvrInfo info;
        LogCapture log;
        // No manager is passed. The transfer case with a PLUGIN line loads all the same, because
        // the line is ignored for that type, whereas the last case has the file type and fails for
        // want of a manager.
        EXPECT_EQ(LoadIni(info, c.text), c.loads) << log.Text();
        for (const std::string& text : c.logged) {
            EXPECT_TRUE(log.Has(Expand(text))) << text << "\n" << log.Text();
        }
        if (!c.loads) {
            ExpectDefaults(info, "failed load");
            continue;
        }
        // What must be cleared after a successful load depends on the type. A transfer-only server
        // keeps no file settings; with the memory store used in these cases it also keeps no store
        // file, and QRYINIT=no is turned back to yes.
        if (!info.IsFileType()) {
            EXPECT_EQ(info.base_dir, "");
            EXPECT_EQ(info.unify_path, "");
            EXPECT_TRUE(info.time_parts.empty());
            EXPECT_TRUE(info.form_parts.empty());
            EXPECT_TRUE(info.plugin_map.empty());
            EXPECT_EQ(info.pending_plugin, nullptr);
            EXPECT_EQ(info.qry_file, "");
            EXPECT_TRUE(info.qry_init);
        } else if (!info.IsTransType()) {
            // The file-only server drops its transfer settings even though forward.ini exists and
            // was accepted as a value.
            EXPECT_EQ(info.trans_conf, "");
            EXPECT_EQ(info.qry_file, "");
        }
    }
    (void)trans;
}

TEST_F(SvrConf, UnifyFileIsMadeBelowTheBaseDirectory) {
    TfsSvrInfo info;
    // The name is taken below FILE_BASEDIR, and the missing directories a and b are made along
    // with the file during the load.
    ASSERT_TRUE(LoadIni(info, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}/base\nFILE_UNIFY=a/b/all.log\n"));
    EXPECT_EQ(info.unify_path, out_ + "/base/a/b/all.log");
    EXPECT_TRUE(std::filesystem::is_regular_file(out_ + "/base/a/b/all.log"));
    struct stat st {};
    ASSERT_EQ(stat(info.unify_path.c_str(), &st), 0);
    // Checks only that no execute bit is set, because the exact mode depends on the umask of the
    // test run.
    EXPECT_EQ(st.st_mode & 0777 & ~0666, 0u);

    // An existing file is kept with its content; a link is resolved to its target.
    ASSERT_TRUE(tfs_test::WriteFile(out_ + "/base/kept.log", "old\n"));
    ASSERT_EQ(symlink((out_ + "/base/kept.log").c_str(), (out_ + "/base/link.log").c_str()), 0);
    TfsSvrInfo linked;
    ASSERT_TRUE(LoadIni(linked, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}/base\nFILE_UNIFY=link.log\n"));
    EXPECT_EQ(linked.unify_path, out_ + "/base/kept.log");
    EXPECT_EQ(ReadFile(out_ + "/base/kept.log"), "old\n");
}

TEST_F(SvrConf, PassThroughOnlyForLineDataAlone) {
    struct Case {
        const char* format_line;
        bool passthrough;
        int32_t first_kind;
    };
    // Pass-through holds when the compiled format is exactly one untrimmed data part. Leaving
    // FORMAT out gives that same part, and quotes make no difference, as they are stripped first.
    // %L\n has the right first part but an LF literal behind it, and %L%L has two data parts, so
    // both need rendering.
    const Case cases[] = {
        {"", true, TFSSVR_FORM_DATA},
        {"FORMAT=%L\n", true, TFSSVR_FORM_DATA},
        {"FORMAT=\"%L\"\n", true, TFSSVR_FORM_DATA},
        {"FORMAT=%L\\n\n", false, TFSSVR_FORM_DATA},
        {"FORMAT=%l\n", false, TFSSVR_FORM_TRIMDATA},
        {"FORMAT=%L%L\n", false, TFSSVR_FORM_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format_line);
        TfsSvrInfo info;
        ASSERT_TRUE(LoadIni(info, std::string("[TIDEFSSVR]\nFILE_BASEDIR={OUT}\n") + c.format_line));
        EXPECT_EQ(info.form_passthrough, c.passthrough);
        // The first part is read next, so an empty list has to end the test here.
        ASSERT_FALSE(info.form_parts.empty());
        EXPECT_EQ(info.form_parts.front().kind, c.first_kind);
    }
}

// ---------------------------------------------------------------------------------------------
// The forms.

TEST_F(SvrConf, SampleLoadsTheSameFromIniYamlJsonFileAndInlineJson) {
    struct Form {
        const char* name;
        const char* sample;
        bool inline_text;
    };
    // The JSON sample appears twice, once as a file and once as the text handed to Load itself, so
    // both ways of reading it are compared.
    const Form forms[] = {
        {"INI file", "tidefssvr-sample.ini", false},
        {"YAML file", "tidefssvr-sample.yaml", false},
        {"JSON file", "tidefssvr-sample.json", false},
        {"inline JSON", "tidefssvr-sample.json", true},
    };
    std::vector<std::string> dumps;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        std::string text = ReadFile(std::string(TFS_SOURCE_DIR) + "/conf/" + form.sample);
        ASSERT_FALSE(text.empty()) << form.sample;
        // Loading creates the base directory, so the sample's path is moved into the temporary
        // directory first.
        text = ReplaceAll(text, "/var/log/tidefssvr", out_);
        const std::string conf = form.inline_text ? text : WriteConf(form.sample, text);
        TfsSvrInfo info;
        TfsPluginMan man;
        LogCapture log(TFSDBG_WARN);
        ASSERT_TRUE(info.Load(conf.c_str(), &man)) << log.Text();
        EXPECT_EQ(log.Text(), "") << "the sample loads without a warning";
        EXPECT_EQ(info.conf_path, conf);
        // The configuration source is the one field that has to differ, being a file path or the
        // whole JSON text, so it becomes a dash before the comparison.
        dumps.push_back(ReplaceAll(CaptureDump(info), conf, "-"));
    }
    // One text serves for all the forms. The compiled format holds a real line feed for \n, so the
    // closing quote of the data format stands on a line of its own.
    const std::string expected =
        "MESSAGE - Configuration(file or json)  : -\n"
        "MESSAGE - tidefssvr = {\n"
        "MESSAGE -   type                       : file\n"
        "MESSAGE -   output base directory      : " + out_ + "/\n"
        "MESSAGE -   unity file path            : \n"
        "MESSAGE -   transfer configuration     : \n"
        "MESSAGE -   trans qryrelay plugin       : libqryrelay.so.1\n"
        "MESSAGE -   trans quarry type          : memory\n"
        "MESSAGE -   trans quarry file path     : \n"
        "MESSAGE -   trans quarry initialize    : yes\n"
        "MESSAGE -   trans quarry full mapping  : yes\n"
        "MESSAGE -   trans quarry mask bit      : 8\n"
        "MESSAGE -   trans quarry cmask bit     : 4\n"
        "MESSAGE -   trans quarry element cnt   : 32\n"
        "MESSAGE -   trans quarry page size     : 128\n"
        "MESSAGE -   trans quarry dtor thread   : 1\n"
        "MESSAGE -   metrics listener           : (none)\n"
        "MESSAGE -   delivery state file        : (beside the output)\n"
        "MESSAGE -   time data format           : \"%Y-%m-%d %H:%M:%S.%-\"\n"
        "MESSAGE -   data format                : \"%T %H[%P] %F: %l\n\"\n"
        "MESSAGE - }\n";
    for (size_t i = 0; i < dumps.size(); ++i) {
        EXPECT_EQ(dumps[i], expected) << forms[i].name;
    }
}

TEST_F(SvrConf, YamlAndJsonMainSection) {
    struct Case {
        const char* name;
        const char* text;  // YAML file content, or inline JSON when it starts with "{"
        bool loads;
        std::vector<std::string> logged;
    };
    // The section key is matched without regard to case, unlike the INI header: the lower-case
    // tidefssvr of the first case is read. Its value must be a mapping of plain scalars; the
    // numbers in the messages are event types, 9 for the nested mapping, 7 for the sequence and 6
    // for the scalar. An unknown key is skipped with its value. A syntax error fails the load even
    // when the section before it was complete.
    const Case cases[] = {
        {"json string, transfer in memory",
         "{\"CORVEX\": {\"MODE\": \"SERVER\"}, \"tidefssvr\": {\"type\": \"trans\", \"qrytype\": \"m\"}}",
         true,
         {"Specified Transfer type, but keyword(TRANSCONF) was not specified. You must set environments for transfer configuration"}},
        {"no TIDEFSSVR key", "CORVEX:\n  MODE: SERVER\n", false,
         {"Specified Output file type, but keyword(FILE_BASEDIR) was not specified. It must be set."}},
        {"nested mapping as a value", "TIDEFSSVR:\n  FILE_BASEDIR: {OUT}\n  FORMAT:\n    A: 1\n", false,
         {"Found unexpected yaml event(9) in TIDEFSSVR section.",
          "Something error occured in loading TIDEFSSVR section."}},
        {"sequence as a value", "TIDEFSSVR:\n  PLUGIN: [a, b]\n", false,
         {"Found unexpected yaml event(7) in TIDEFSSVR section."}},
        {"scalar as the section", "TIDEFSSVR: nothing\n", false,
         {"Parsed event type is not start mapping(6)"}},
        {"unknown key and refused values",
         "TIDEFSSVR:\n  FILE_BASEDIR: {OUT}\n  Colour: blue\n  BINTRANS: perhaps\n"
         "  QRYFILE: {DIR}/none.qry\n  PLUGIN: /bin/cat\n  PLUGIN: /bin/cat -u\n",
         true,
         {"Found unexpected key(Colour) in TIDEFSSVR section, thus skip this key and value.",
          "keyword(BINTRANS)'s value(perhaps) in main section(TIDEFSSVR) is unknown value, so skip it.",
          "keyword(QRYFILE)'s value({DIR}/none.qry) in main section([TIDEFSSVR]) does not exist.",
          "keyword(PLUGIN) in rule section(TIDEFSSVR) is already set, then it is over wrote by new value(/bin/cat -u),",
          "Specified Output file type, but keyword(QRYFILE) was specified."}},
        {"failing key", "TIDEFSSVR:\n  DTORTHREADCNT: 0\n", false,
         {"keyword(DTORTHREADCNT)'s value(0) in main section(TIDEFSSVR) must be over 0."}},
        {"two TIDEFSSVR keys", "TIDEFSSVR:\n  FILE_BASEDIR: {OUT}\nTIDEFSSVR:\n  TYPE: T\n", false,
         {"main section(TIDEFSSVR) is already set."}},
        {"syntax error after the section", "TIDEFSSVR:\n  FILE_BASEDIR: {OUT}\nCORVEX: [\n", false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Expand(c.text);
        // Text starting with a brace goes to Load directly as inline JSON, and the rest goes
        // through a .yaml file.
        const std::string conf = text[0] == '{' ? text : WriteConf("conf.yaml", text);
        TfsSvrInfo info;
        TfsPluginMan man;
        LogCapture log;
        EXPECT_EQ(info.Load(conf.c_str(), &man), c.loads) << log.Text();
        for (const std::string& logged : c.logged) {
            // Listed messages must appear and others are allowed, so the syntax error case, whose
            // list is empty, is judged by the failed load and the reset alone.
            EXPECT_TRUE(log.Has(Expand(logged))) << logged << "\n" << log.Text();
        }
        if (c.loads) {
            EXPECT_EQ(info.conf_path, conf);
        } else {
            ExpectDefaults(info, "failed load");
        }
    }
}

TEST_F(SvrConf, LoadRefusesBadSourcesAndASecondLoad) {
    // The same object goes through all the failing calls and then loads first.ini, which shows
    // that a refused source does not use up the one load it allows.
    TfsSvrInfo info;
    {
        LogCapture log;
        EXPECT_FALSE(info.Load(nullptr, nullptr));
        EXPECT_FALSE(info.Load("", nullptr));
        EXPECT_TRUE(log.Has("config parameter is wrong."));
        // Emptied between the groups, so that a message from an earlier call cannot satisfy a
        // later check.
        log.Clear();
        EXPECT_FALSE(info.Load((dir_ + "/missing.ini").c_str(), nullptr));
        EXPECT_FALSE(info.Load("{not json", nullptr));
        EXPECT_TRUE(log.Has("Parameter configuration file or json string is wrong."));
        log.Clear();
        EXPECT_FALSE(info.LoadIni(nullptr, nullptr));
        EXPECT_TRUE(log.Has("conffile is empty."));
        EXPECT_FALSE(info.LoadIni((dir_ + "/none.ini").c_str(), nullptr));
        EXPECT_TRUE(log.Has("Failed to load configuration ini file(" + dir_ + "/none.ini)"));
        EXPECT_FALSE(info.LoadYaml((dir_ + "/none.yaml").c_str(), nullptr, false));
        EXPECT_TRUE(log.Has("Could not open configuration file(" + dir_ + "/none.yaml). errno = 2"));
        ExpectDefaults(info, "nothing loaded");
    }
    const std::string first = WriteConf("first.ini", "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nQRYMASKBIT=9\n");
    ASSERT_TRUE(info.Load(first.c_str(), nullptr));
    const std::string second = WriteConf("second.ini", "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nQRYMASKBIT=10\n");
    LogCapture log;
    // A loaded object refuses another source and keeps what it has: QRYMASKBIT stays 9 from
    // first.ini and does not become 10.
    EXPECT_FALSE(info.Load(second.c_str(), nullptr));
    EXPECT_TRUE(log.Has("Already load configuration file, so could not load " + second + " file."));
    EXPECT_EQ(info.conf_path, first);
    EXPECT_EQ(info.qry_maskbit, 9);

    // A constructor has no result to return, so the outcome is read from conf_path, which stays
    // empty unless a load succeeded.
    TfsSvrInfo by_ctor(first.c_str(), nullptr);
    EXPECT_EQ(by_ctor.conf_path, "") << "without a manager the constructor does not load";
    TfsPluginMan man;
    TfsSvrInfo loaded(first.c_str(), &man);
    EXPECT_EQ(loaded.conf_path, first);
}

// ---------------------------------------------------------------------------------------------
// Plug-in records.

TEST_F(SvrConf, PluginIsRegisteredAsRunnableOrAsTemplate) {
    {
        TfsSvrInfo info;  // declared before the manager, so the manager goes first
        TfsPluginMan man;
        // A unify file fixes the output path at load time, so the record is complete: it is keyed
        // by that path, already has a pipe, and waits among the stopped plug-ins until the manager
        // starts it.
        ASSERT_TRUE(LoadIni(info, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nFILE_UNIFY=all.log\nPLUGIN=/bin/cat -u\n", &man));
        ASSERT_EQ(info.plugin_map.size(), 1u);
        tfs_plugin_info* p = info.plugin_map.begin()->second;
        EXPECT_EQ(info.plugin_map.begin()->first, out_ + "/all.log");
        EXPECT_EQ(p->output_path, out_ + "/all.log");
        EXPECT_EQ(p->BaseParam, "/bin/cat -u");
        EXPECT_EQ(p->output_mode, 33206u);
        EXPECT_FALSE(p->not_execute);
        EXPECT_FALSE(p->pipe_path.empty());
        EXPECT_TRUE(man.IsStoppedPlugin(p));
        EXPECT_FALSE(info.IsPluginMapEmpty());
    }
    {
        TfsSvrInfo info;
        TfsPluginMan man;
        ASSERT_TRUE(LoadIni(info, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nPLUGIN=/bin/cat\n", &man));
        // Without a unify file there is no single output, so the base directory with its final
        // slash serves as both key and output path. GetPlugin gets the same text as its base and
        // finds the template by it.
        ASSERT_EQ(info.plugin_map.count(out_ + "/"), 1u);
        tfs_plugin_info* p = info.plugin_map[out_ + "/"];
        EXPECT_EQ(p->output_path, out_ + "/");
        EXPECT_TRUE(p->not_execute) << "without a unify file the record is a template";
        EXPECT_TRUE(man.IsStoppedPlugin(p));
    }
    {
        // Registered, then the load fails: the record must outlive the manager's list of it.
        TfsSvrInfo info;
        TfsPluginMan man;
        LogCapture log;
        // TYPE=B with a file store but no QRYFILE fails in the cross-checks, at a point where the
        // plug-in is already registered.
        EXPECT_FALSE(LoadIni(info, "[TIDEFSSVR]\nTYPE=B\nFILE_BASEDIR={OUT}\nFILE_UNIFY=x.log\n"
                                   "PLUGIN=/bin/cat\nQRYTYPE=F\n", &man));
        EXPECT_TRUE(log.Has("quarry is file type, but keyword(QRYFILE) was not specified."));
        EXPECT_TRUE(info.plugin_map.empty());
        // The manager still lists the record; it is freed with the configuration, after the
        // manager has gone.
        EXPECT_EQ(man.GetStoppedCount(), 1u);
    }
}

// A manager that really starts processes, with its fd cache.
class SvrPlugin : public SvrConf {
protected:
    // The manager is given the cache, so the cache has to be ready first. A failed assertion here
    // skips the test body but not TearDown, which therefore checks the pointers before using them.
    void SetUp() override {
        SvrConf::SetUp();
        ASSERT_TRUE(cache_.Initialize());
        man_ = std::make_unique<TfsPluginMan>();
        ASSERT_TRUE(man_->Initialize(&cache_, nullptr));
        info_ = std::make_unique<TfsSvrInfo>();
    }
    void TearDown() override {
        // The process ids are copied before the manager is cleaned and destroyed, so the final
        // kill does not depend on what those steps leave in the records. It ends plug-in processes
        // that may still run; for one already gone, kill just returns an error.
        std::vector<pid_t> pids;
        if (info_) {
            for (auto& entry : info_->plugin_map) {
                if (entry.second->pid > 0) pids.push_back(entry.second->pid);
            }
        }
        if (man_) man_->Clean();
        man_.reset();  // before the configuration that owns the records
        for (pid_t pid : pids) kill(pid, SIGKILL);
        info_.reset();
        // Closed last, because the manager was given a pointer to it.
        cache_.Close();
    }

    TfsFdCache cache_;
    std::unique_ptr<TfsPluginMan> man_;
    // Members are destroyed in reverse order, which would free the records before the manager that
    // lists them; TearDown resets the two by hand to turn that round.
    std::unique_ptr<TfsSvrInfo> info_;
};

TEST_F(SvrPlugin, GetPluginStartsOneProcessPerPathBelowTheBase) {
    // Without FILE_UNIFY the PLUGIN line becomes a template keyed by the base directory, and a
    // process starts only when a path is asked for.
    ASSERT_TRUE(LoadIni(*info_, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nPLUGIN=/bin/cat\n", man_.get()));
    const std::string base = out_ + "/";
    ASSERT_TRUE(man_->RunPlugins(false));
    EXPECT_EQ(man_->GetRunningCount(), 0u) << "the template never runs";
    std::filesystem::create_directories(out_ + "/app");

    // A path not seen before gets a record of its own with the template's command and mode, which
    // is put into the map and started in the same call. A later call for that path returns the
    // same pointer, without a second process.
    tfs_plugin_info* a = info_->GetPlugin(base + "app/a.log", base, man_.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->output_path, base + "app/a.log");
    EXPECT_EQ(a->BaseParam, "/bin/cat");
    EXPECT_EQ(a->output_mode, 33206u);
    EXPECT_FALSE(a->not_execute);
    EXPECT_TRUE(man_->IsRunningPlugin(a));
    EXPECT_EQ(info_->GetPlugin(base + "app/a.log", base, man_.get()), a) << "kept for the path";
    tfs_plugin_info* b = info_->GetPlugin(base + "b.log", base, man_.get());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(man_->GetRunningCount(), 2u);

    const std::string line = "one line\n";
    ASSERT_TRUE(man_->Write(a, line.data(), line.size()));
    // The line goes through a pipe to another process, which then writes the file, so the content
    // has to be polled for.
    EXPECT_TRUE(tfs_test::WaitFor([&] { return ReadFile(base + "app/a.log") == line; }));

    LogCapture log;
    // Paths with dot, dot-dot or empty components are refused even where they would lead to a
    // place below the base, as app/./a2.log does. The entry ending in x/a.log begins with the name
    // of the base directory but not with its final slash, so a prefix comparison without that
    // slash would let it pass.
    for (const std::string& bad : {base + "../escape.log", base + "app/../../x.log",
                                   base + "app/./a2.log", base + "app//a3.log", base + "app/",
                                   out_ + "x/a.log", std::string("/etc/passwd")}) {
        EXPECT_EQ(info_->GetPlugin(bad, base, man_.get()), nullptr) << bad;
    }
    EXPECT_TRUE(log.Has("is not a file below the output base"));
    EXPECT_EQ(info_->GetPlugin(base + "c.log", out_ + "/other/", man_.get()), nullptr)
        << "no template under that base";
    EXPECT_EQ(man_->GetRunningCount(), 2u);
    // These are the template, a.log and b.log; a refused path leaves no record behind.
    EXPECT_EQ(info_->plugin_map.size(), 3u);
}

TEST_F(SvrPlugin, FailingPerPathStartsReuseOnePipe) {
    ASSERT_TRUE(LoadIni(*info_, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nPLUGIN={DIR}/no-such-program\n",
                        man_.get()))
        << "a template's program is looked for only when it starts";
    const std::string base = out_ + "/";
    // The pipes lie in a directory named after the process id, so those of another test process
    // are not counted.
    const std::string pipes = "/tmp/tidefs_np_" + std::to_string(getpid());
    // Gives 0 when the directory cannot be opened, since the error code ends the loop where the
    // other overloads would throw.
    auto count_pipes = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(pipes, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    };
    LogCapture log;
    // Twenty different paths fail to start. A new pipe for each would leave 21 with the
    // template's; taking the same spare one again keeps the count at two.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(info_->GetPlugin(base + "f" + std::to_string(i), base, man_.get()), nullptr);
    }
    EXPECT_TRUE(log.Has("Internal error: something error occurred during run plugin."));
    EXPECT_EQ(count_pipes(), 2u) << "the template's pipe and one spare";
    // A failed start leaves no record in the map, so only the template remains.
    EXPECT_EQ(info_->plugin_map.size(), 1u);
}

TEST_F(SvrPlugin, GetPluginWithUnifyFileGivesTheConfiguredProcess) {
    ASSERT_TRUE(LoadIni(*info_, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nFILE_UNIFY=all.log\nPLUGIN=/bin/cat\n",
                        man_.get()));
    ASSERT_TRUE(man_->RunPlugins(false));
    const std::string unify = out_ + "/all.log";
    // With a unify file the configured path is passed both as path and as base, and the record
    // found is the one RunPlugins started.
    tfs_plugin_info* p = info_->GetPlugin(unify, unify, man_.get());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(man_->IsRunningPlugin(p));
    EXPECT_EQ(info_->GetPlugin(out_ + "/other.log", unify, man_.get()), nullptr)
        << "the unify record is no template";
    EXPECT_EQ(info_->plugin_map.size(), 1u);
}

TEST_F(SvrPlugin, GetPluginWithoutPluginGivesNone) {
    ASSERT_TRUE(LoadIni(*info_, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\n", man_.get()));
    // With no PLUGIN line the map is empty, so null here means that no plug-in is in use and not
    // that a start failed.
    EXPECT_EQ(info_->GetPlugin(out_ + "/a.log", out_ + "/", man_.get()), nullptr);
    EXPECT_TRUE(info_->IsPluginMapEmpty());
}

// ---------------------------------------------------------------------------------------------
// Dump and conversion.

TEST_F(SvrConf, DumpPrintsEveryField) {
    TfsSvrInfo info;
    {
        testing::internal::CaptureStdout();
        LogCapture log;
        // Before a load there is nothing to print: the message goes to the log and standard output
        // stays empty.
        info.Dump();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(log.Has("Not load Configuration yet."));
    }
    const std::string store = WriteConf("s.qry", "");
    // The values given differ from the defaults, so a line that printed a default or a
    // neighbouring field would show. DTORCTP is left out and prints the default library name.
    ASSERT_TRUE(LoadIni(info, "[TIDEFSSVR]\nTYPE=BOTH\nFILE_BASEDIR={OUT}\nFILE_UNIFY=u.log\n"
                              "TRANSCONF={\"CORVEX\":{}}\nQRYTYPE=FILE\nQRYFILE={DIR}/s.qry\n"
                              "QRYINIT=NO\nQRYFULLMAP=NO\nQRYMASKBIT=10\nQRYCMASKBIT=5\n"
                              "QRYMAXELE=64\nQRYPAGESIZE=4096\nDTORTHREADCNT=3\n"
                              "METRICS=127.0.0.1:9100\nDELIVERY_STATE={DIR}/delivered\n"
                              "FILE_TIMEFORM=\"%s.%-\"\nFORMAT=<%t|%p|%h|%f|%F|%l|100%%>\\n\n"));
    // The data format is printed from its compiled parts: %t, %p and %h come back in upper case,
    // 100%% as 100%, and \n as a real line feed before the closing quote. The time format comes
    // back unchanged because its text is stored raw.
    const std::string expected =
        "MESSAGE - Configuration(file or json)  : " + dir_ + "/conf.ini\n"
        "MESSAGE - tidefssvr = {\n"
        "MESSAGE -   type                       : file/trans\n"
        "MESSAGE -   output base directory      : " + out_ + "/\n"
        "MESSAGE -   unity file path            : " + out_ + "/u.log\n"
        "MESSAGE -   transfer configuration     : {\"CORVEX\":{}}\n"
        "MESSAGE -   trans qryrelay plugin       : libqryrelay.so.1\n"
        "MESSAGE -   trans quarry type          : file\n"
        "MESSAGE -   trans quarry file path     : " + store + "\n"
        "MESSAGE -   trans quarry initialize    : no\n"
        "MESSAGE -   trans quarry full mapping  : no\n"
        "MESSAGE -   trans quarry mask bit      : 10\n"
        "MESSAGE -   trans quarry cmask bit     : 5\n"
        "MESSAGE -   trans quarry element cnt   : 64\n"
        "MESSAGE -   trans quarry page size     : 4096\n"
        "MESSAGE -   trans quarry dtor thread   : 3\n"
        "MESSAGE -   metrics listener           : 127.0.0.1:9100\n"
        "MESSAGE -   delivery state file        : " + dir_ + "/delivered\n"
        "MESSAGE -   time data format           : \"%s.%-\"\n"
        "MESSAGE -   data format                : \"<%T|%P|%H|%f|%F|%l|100%>\n\"\n"
        "MESSAGE - }\n";
    EXPECT_EQ(CaptureDump(info), expected);

    TfsSvrInfo trans;
    ASSERT_TRUE(LoadIni(trans, "[TIDEFSSVR]\nTYPE=T\n"));
    EXPECT_NE(CaptureDump(trans).find("  type                       : trans\n"), std::string::npos);
    // Sets neither the file nor the transfer type, to reach the remaining type name.
    trans.svr_type = 0;
    EXPECT_NE(CaptureDump(trans).find("  type                       : unknown\n"), std::string::npos);
}

TEST_F(SvrConf, ConvertOutputRefusesTransferOnlyAndBinaryMode) {
    tfs_test::ScopedEnv env;
    env.Set("TZ", "UTC");
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds, hence 01:02:03 in UTC, and the 5 ns are
    // padded to 000000005.
    const struct timespec ts {3723, 5};
    TfsSvrInfo info;
    ASSERT_TRUE(LoadIni(info, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nFILE_TIMEFORM=%H:%M:%S.%-\n"
                              "FORMAT=%T %H %P %F %l\\n\n"));
    std::string out = "kept|";
    // The length of 5 counts the NUL behind the four characters. Data ends at its first NUL and %l
    // trims the blanks, so x is left. By default the output string is replaced, which is why its
    // former text is gone.
    ASSERT_TRUE(info.ConvertOutput(out, "h", 7, "d/f.log", &ts, " x \n", 5));
    EXPECT_EQ(out, "01:02:03.000000005 h 7 d/f.log x\n");
    // The last argument asks for appending, so the line of pid 7 stays in front.
    ASSERT_TRUE(info.ConvertOutput(out, "h", 8, "d/f.log", &ts, "y", 1, true));
    EXPECT_EQ(out, "01:02:03.000000005 h 7 d/f.log x\n01:02:03.000000005 h 8 d/f.log y\n");

    TfsSvrInfo binary;
    // This configuration writes files and has a format, so BINTRANS is what stops the conversion.
    ASSERT_TRUE(LoadIni(binary, "[TIDEFSSVR]\nFILE_BASEDIR={OUT}\nBINTRANS=Y\nFORMAT=%l\n"));
    TfsSvrInfo trans;
    ASSERT_TRUE(LoadIni(trans, "[TIDEFSSVR]\nTYPE=T\n"));
    LogCapture log;
    out = "kept";
    // A refused conversion returns false and leaves the string untouched, unlike a failed time
    // rendering, which clears it. The check after both calls covers the two refusals.
    EXPECT_FALSE(binary.ConvertOutput(out, "h", 1, "p", &ts, "x", 1));
    EXPECT_TRUE(log.Has("This is binary mode, so could not convert string by formatting."));
    EXPECT_FALSE(trans.ConvertOutput(out, "h", 1, "p", &ts, "x", 1));
    EXPECT_TRUE(log.Has("This is transfer mode, so could not convert string by formatting."));
    EXPECT_EQ(out, "kept");
}

}  // namespace
