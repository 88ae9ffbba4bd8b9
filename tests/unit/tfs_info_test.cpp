#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "base/tfs_util.h"
#include "client/tfs_info.h"
#include "client/tfs_info_keys.h"
#include "lib/tfs_plugin.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tfs_text.h"

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;

// Tells whether chosen addresses were handed back to operator delete, without touching the
// memory behind them: this program's global new and delete go through malloc and free and
// note the watched addresses on the way.
namespace free_watch {
// The number of addresses that can be watched at once. Callers pick the slot themselves, and Watch
// and Freed do not check the index, so it must stay from 0 to 3.
constexpr int kSlots = 4;
// A null entry means that the slot watches nothing. Fixed arrays of atomics need no heap, which
// matters because Note runs inside operator delete and must not allocate or delete anything
// itself.
std::atomic<void*> watched[kSlots];
std::atomic<bool> freed[kSlots];

// Starts a slot anew, whatever it watched before. The flag is cleared before the address is
// published: in the other order, a delete on another thread between the two stores would be
// recorded and then wiped out.
void Watch(int slot, void* address) {
    freed[slot] = false;
    watched[slot] = address;
}
// Compares the address as a plain value and never reads through it. Both operator delete forms
// call this before std::free, while the address still belongs to the caller, so a new allocation
// cannot receive it before the release is recorded.
void Note(void* address) {
    // Idle slots hold null, so without this test deleting a null pointer would match them and mark
    // them as freed.
    if (!address) return;
    for (int i = 0; i < kSlots; ++i) {
        if (watched[i].load() == address) {
            freed[i] = true;
            watched[i] = nullptr;  // the address may be handed out again
        }
    }
}
// Stays true once the watched address was deleted, until Watch is called again for the same slot.
bool Freed(int slot) { return freed[slot]; }
}  // namespace free_watch

// Allocates with malloc so that the matching deletes below can use free; the two sides must be
// changed together. A request for 0 bytes asks for 1, since malloc(0) may return null and that
// would be taken for exhausted memory. The library's array forms call this one by default, so they
// are covered as well.
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Note has to come before free, or the address could already be in use again when it is compared.
void operator delete(void* p) noexcept {
    free_watch::Note(p);
    std::free(p);
}
// The compiler may choose this form when it knows the size of the type. The size goes unused
// because free needs only the address.
void operator delete(void* p, std::size_t) noexcept {
    free_watch::Note(p);
    std::free(p);
}

namespace {

using tfs_test::ReplaceAll;

// Holds the file type bits as well as the permissions. The dump test expects the whole value back
// as 0100640, followed by "regular file".
constexpr mode_t kFileMode = S_IFREG | 0640;
// The directory counterpart, which the dump shows as 0040750. Load receives both modes, and each
// rule takes the one that fits its section.
constexpr mode_t kDirMode = S_IFDIR | 0750;
// The user and group numbers differ, so a loader that swapped them would fail the checks.
constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 2345;

// Each test gets a temporary tree: "mnt" is the mount point text, "out" a place for outputs.
// {MNT} and {OUT} in configuration texts stand for them. The process-wide limits are put
// back afterwards.
class ClientConf : public ::testing::Test {
protected:
    // Runs before each test body. The directories and the mount point text must be ready before
    // the first load, since rule outputs are resolved against that text and then created or looked
    // up.
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        mnt_ = tmp_ / "mnt";
        out_ = tmp_ / "out";
        std::filesystem::create_directories(mnt_);
        std::filesystem::create_directories(out_);
        // A relative output path is expected to come back with this text in front: "logs/b.log"
        // becomes the mount directory followed by "/logs/b.log".
        tfs_set_mount_point_text(mnt_);
        // The order in this list is the index order that TearDown reads: line count, time, byte
        // limit.
        saved_ = {trans_line_count, trans_time_up, trans_byte_limit};
    }
    void TearDown() override {
        trans_line_count = saved_[0];
        trans_time_up = saved_[1];
        trans_byte_limit = saved_[2];
        // The text is process state too, and the directory it names belongs to the tmp_ that is
        // about to be destroyed.
        tfs_set_mount_point_text("");
    }

    // Uses the current out_, so a test that points out_ to another directory changes what {OUT}
    // means from then on. Text without placeholders passes through unchanged.
    std::string Fill(const std::string& text) const {
        return ReplaceAll(ReplaceAll(text, "{MNT}", mnt_), "{OUT}", out_);
    }
    // Returns the path of the written file, which is what Load takes. The name must be new within
    // the test if an earlier file is still needed.
    std::string WriteConf(const std::string& name, const std::string& text) {
        return tmp_.Write(name, Fill(text));
    }
    // The counter gives each load its own file, conf1.ini, then conf2.ini and so on, so a later
    // text does not overwrite the one an earlier TfsInfo was loaded from. The manager may stay
    // null as long as no rule has a PLUGIN line.
    bool LoadIni(TfsInfo& info, const std::string& text, TfsPluginMan* man = nullptr) {
        const std::string path = WriteConf("conf" + std::to_string(++count_) + ".ini", text);
        return info.Load(path.c_str(), kFileMode, kDirMode, kUid, kGid, man);
    }
    // The same steps with the .yaml extension. Both helpers draw on one counter, so mixing them in
    // a test still gives distinct names.
    bool LoadYamlFile(TfsInfo& info, const std::string& text, TfsPluginMan* man = nullptr) {
        const std::string path = WriteConf("conf" + std::to_string(++count_) + ".yaml", text);
        return info.Load(path.c_str(), kFileMode, kDirMode, kUid, kGid, man);
    }
    // Returns null for an unknown target. The pointer is borrowed from rule_map: it must not be
    // deleted, nor used after Clean or after a later rule took over the target. It uses find
    // because indexing would not work on a const map.
    static const tfs_rule* Rule(const TfsInfo& info, const std::string& target) {
        auto found = info.rule_map.find(target);
        return found == info.rule_map.end() ? nullptr : found->second;
    }
    // Compares against the values of a TfsInfo that never loaded anything. The failure tests set
    // some of these first, for example a mask of 12, so finding 8 here proves that the value was
    // put back and not merely left alone. The second argument names the case in the failure
    // output.
    static void ExpectUnloaded(const TfsInfo& info, const std::string& what) {
        EXPECT_TRUE(info.conf_path.empty()) << what;
        EXPECT_TRUE(info.rule_map.empty()) << what;
        EXPECT_TRUE(info.is_memory) << what;
        EXPECT_TRUE(info.qry_file.empty()) << what;
        EXPECT_EQ(info.qry_maskbit, 8) << what;
        EXPECT_EQ(info.dtor_thread_count, 1) << what;
        EXPECT_EQ(info.root_mode, 0u) << what;
    }

    // gtest builds a new fixture object for each test, so the tree and the file counter start
    // afresh every time.
    TempDir tmp_;
    std::string mnt_;
    std::string out_;
    int count_ = 0;
    std::vector<int64_t> saved_;
};

// The entries of a rule in one line: plain ones as P:text, expressions as R:text/parts.
std::string DescribeMatches(const tfs_rule& rule) {
    std::string out;
    for (const tfs_match_pattern* entry : rule.match_list) {
        if (!out.empty()) out += " ; ";
        out += (entry->is_regex ? "R:" : "P:") + entry->base_str;
        // Plain entries end after their text, without a slash; an expression has one even if its
        // list of parts is empty.
        if (!entry->is_regex) continue;
        out += "/";
        for (const tfs_replace_part* part : entry->replace_parts) {
            // A negative index marks literal text, shown in quotes; other values are group
            // numbers. The value "a,b", "[$0]" therefore reads R:a,b/'['$0']', that is a literal,
            // the whole match and another literal.
            out += part->index < 0 ? "'" + part->literal + "'" : "$" + std::to_string(part->index);
        }
    }
    return out;
}

// Dump writes to standard output, so the text is picked up from there. The result is checked only
// after the capture has ended, because gtest prints failures to the same stream and they would
// vanish into the captured text.
std::string CaptureDump(TfsInfo& info) {
    testing::internal::CaptureStdout();
    const bool ok = info.Dump();
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return text;
}

// The dump without what differs between two loads of one configuration: the source line and
// the load times.
std::string NormalizedDump(TfsInfo& info) {
    // For inline JSON the source is the whole configuration text, line breaks included, so it is
    // cut out by its exact value and not line by line. The anchors "json): " and the line break
    // keep the replacement to the heading.
    std::string text = ReplaceAll(CaptureDump(info), "json): " + info.conf_path + "\n", "json): -\n");
    // Matches "start time" and "last time" with their seconds and nanoseconds, and keeps the
    // padding through $1. The expire line also contains the word "time", but other words follow it
    // there, so its value stays in the comparison.
    return std::regex_replace(text, std::regex("time( +): [0-9]+s [0-9]+ns"), "time$1: -");
}

// ---------------------------------------------------------------------------------------------
// One configuration in four forms.

TEST_F(ClientConf, SampleLoadsTheSameFromIniYamlJsonFileAndInlineJson) {
    struct Form {
        const char* name;
        const char* sample;
        // True passes the text itself to Load; false writes it to a file and passes the path.
        bool inline_text;
    };
    const Form forms[] = {
        {"INI file", "tidefs-sample.ini", false},
        {"YAML file", "tidefs-sample.yaml", false},
        {"JSON file", "tidefs-sample.json", false},
        {"inline JSON", "tidefs-sample.json", true},
    };
    std::vector<std::string> dumps;
    for (const Form& form : forms) {
        // The limits outlive each TfsInfo. Without this reset the second form would pass with the
        // 100 and 2 that the first one left behind, even if it read neither.
        trans_line_count = 0;
        trans_time_up = 0;
        trans_byte_limit = TFS_DEFAULT_BYTE_LIMIT;
        std::string text = ReadFile(std::string(TFS_SOURCE_DIR) + "/conf/" + form.sample);
        ASSERT_FALSE(text.empty()) << form.sample;
        // The sample writes below /var/log. Loading creates output files, so that prefix is moved
        // into the test's tree, and to the same place for each form so that the dumps stay
        // comparable.
        text = ReplaceAll(text, "/var/log/tidefs", out_);
        const std::string conf = form.inline_text ? text : tmp_.Write(form.sample, text);

        TfsInfo info;  // declared before the manager, so the manager goes first
        TfsPluginMan man;
        ASSERT_TRUE(info.Load(conf.c_str(), kFileMode, kDirMode, kUid, kGid, &man)) << form.name;
        EXPECT_EQ(info.conf_path, conf) << form.name;
        EXPECT_EQ(info.root_mode, kDirMode) << form.name;
        // The line count and the time come from the sample and differ from the zeros set above, so
        // they prove that its main section was read.
        EXPECT_EQ(trans_line_count, 100) << form.name;
        EXPECT_EQ(trans_time_up, 2) << form.name;
        EXPECT_EQ(trans_byte_limit, TFS_DEFAULT_BYTE_LIMIT) << form.name;
        dumps.push_back(NormalizedDump(info));
    }
    // Guard against four equally empty dumps: the sample's rules must be there.
    EXPECT_NE(dumps[0].find("Rules[3] = {"), std::string::npos) << dumps[0];
    EXPECT_NE(dumps[0].find("Base String          : ^([0-9.]+) .* (POST|PUT) ([^ ]+)"),
              std::string::npos)
        << dumps[0];
    EXPECT_NE(dumps[0].find("Plugin                   : /bin/cat"), std::string::npos);
    EXPECT_NE(dumps[0].find("Output file(directory)   : " + out_ + "/jobs/"), std::string::npos);
    // The INI dump is the reference, so the loop starts at the second form. EXPECT is used so that
    // one run names each form that differs.
    for (size_t i = 1; i < dumps.size(); ++i) {
        EXPECT_EQ(dumps[i], dumps[0]) << forms[i].name << " differs from " << forms[0].name;
    }
    // Loading also makes the outputs: the path ending in a slash becomes a directory, the other an
    // empty or existing regular file. From the second form on, they are already there and must be
    // accepted.
    EXPECT_TRUE(std::filesystem::is_directory(out_ + "/jobs"));
    EXPECT_TRUE(std::filesystem::is_regular_file(out_ + "/access.log"));
}

// ---------------------------------------------------------------------------------------------
// Entry points.

TEST_F(ClientConf, LoadRefusesUnusableSourcesAndASecondIniLoad) {
    {
        // One object takes all the refused calls, which also shows that a failed load leaves it
        // able to try again and to report the next failure properly.
        TfsInfo info;
        LogCapture log;
        EXPECT_FALSE(info.Load("", kFileMode, kDirMode, kUid, kGid, nullptr));
        EXPECT_FALSE(info.Load((tmp_ / "missing.ini").c_str(), kFileMode, kDirMode, kUid, kGid,
                               nullptr));
        // The opening brace makes this a JSON text and not a file name, so a broken text is
        // refused on its own account.
        EXPECT_FALSE(info.Load("{not json", kFileMode, kDirMode, kUid, kGid, nullptr));
        EXPECT_TRUE(log.Has("Parameter configuration file or json string is wrong."));
        log.Clear();
        // Calling LoadIni directly goes past the checks that Load makes on its source, so its own
        // messages for a null and for a missing file can be seen. The log is cleared before each
        // call to tie the message to that call.
        EXPECT_FALSE(info.LoadIni(nullptr, kFileMode, kDirMode, kUid, kGid, nullptr));
        EXPECT_TRUE(log.Has("conffile is empty.")) << log.Text();
        log.Clear();
        EXPECT_FALSE(info.LoadIni((tmp_ / "none.ini").c_str(), kFileMode, kDirMode, kUid, kGid,
                                  nullptr));
        EXPECT_TRUE(log.Has("Failed to load configuration ini file(" + (tmp_ / "none.ini") + ")"));
        ExpectUnloaded(info, "nothing loaded");
    }
    TfsInfo info;
    ASSERT_TRUE(LoadIni(info, "[TIDEFS]\nQRYMASKBIT=9\n[TIDEFS_RULE]\nTARGET=a.log\n"));
    const std::string first = info.conf_path;
    LogCapture log;
    // The second file exists and is valid, so the refusal can only come from the configuration
    // already held. Its mask of 10 differs from the first file's 9, and both differ from the
    // default of 8, which tells the three outcomes apart.
    const std::string second = WriteConf("second.ini", "[TIDEFS]\nQRYMASKBIT=10\n");
    EXPECT_FALSE(info.Load(second.c_str(), kFileMode, kDirMode, kUid, kGid, nullptr));
    EXPECT_TRUE(log.Has("Already load configuration file, so could not load " + second + " file."));
    EXPECT_EQ(info.conf_path, first);
    EXPECT_EQ(info.qry_maskbit, 9);
    EXPECT_NE(Rule(info, "a.log"), nullptr);

    // Clean is the way back to the unloaded state. After it, the same object accepts another
    // configuration.
    ASSERT_TRUE(info.Clean());
    ExpectUnloaded(info, "after Clean");
    EXPECT_TRUE(LoadIni(info, "[TIDEFS]\nQRYMASKBIT=10\n")) << "Clean allows a new load";
    EXPECT_EQ(info.qry_maskbit, 10);
}

TEST_F(ClientConf, ConstructorLoadsOnlyWithAConfigurationAndAManager) {
    const std::string conf = WriteConf("ctor.ini", "[TIDEFS_RULE]\nTARGET=a.log\n");
    TfsPluginMan man;  // no plug-ins here, so its lifetime against the configuration is free
    TfsInfo with_manager(conf.c_str(), kFileMode, kDirMode, kUid, kGid, &man);
    EXPECT_EQ(with_manager.conf_path, conf);
    EXPECT_NE(Rule(with_manager, "a.log"), nullptr);
    // The same file loads above, so the missing manager alone decides here. The object is still
    // usable and has its start time, but it holds no configuration.
    TfsInfo without_manager(conf.c_str(), kFileMode, kDirMode, kUid, kGid, nullptr);
    ExpectUnloaded(without_manager, "no manager");
    EXPECT_NE(without_manager.start_time.tv_sec, 0);
}

TEST_F(ClientConf, DumpRefusesAnUnloadedConfiguration) {
    TfsInfo info;
    LogCapture log;
    testing::internal::CaptureStdout();
    // The capture has to begin before this call. An empty capture and the logged message together
    // show that the refusal comes before any line is printed.
    EXPECT_FALSE(info.Dump());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.Has("Does not load configuration file yet."));
}

// ---------------------------------------------------------------------------------------------
// Main section.

TEST_F(ClientConf, NoMainSectionMeansDefaults) {
    TfsInfo info;
    ASSERT_TRUE(LoadIni(info, "[TIDEFS_RULE]\nTARGET=a.log\n"));
    EXPECT_TRUE(info.is_memory);
    EXPECT_TRUE(info.qry_init);
    EXPECT_TRUE(info.qry_fullmap);
    EXPECT_EQ(info.qry_maskbit, 8);
    EXPECT_EQ(info.qry_cmaskbit, 4);
    EXPECT_EQ(info.qry_maxele, 32);
    EXPECT_EQ(info.qry_pagesize, 128u);
    EXPECT_EQ(info.dtor_thread_count, 1);
    EXPECT_EQ(info.dtor_plugin_path, "libqryrelay.so.1");
    EXPECT_FALSE(info.binary_transfer);
    EXPECT_FALSE(info.compact_transfer);
    EXPECT_EQ(info.expire_sec, 0);
    EXPECT_EQ(info.root_mode, kDirMode);
    EXPECT_EQ(info.root_uid, kUid);
    EXPECT_EQ(info.root_gid, kGid);
}

// The lines are placed right below a [TIDEFS] header. The check is a std::function and not a plain
// function pointer because one case captures the path of the library file.
struct MainCase {
    const char* lines;
    std::function<bool(const TfsInfo&)> check;
    const char* log;  // expected in the log, or ""
};

TEST_F(ClientConf, MainSectionValuesAreParsedAndStored) {
    const std::string lib = tmp_.Write("lib/librelay.so", "x");
    const MainCase cases[] = {
        {"QRYTYPE=t", [](const TfsInfo& i) { return !i.is_memory && i.qry_file.empty(); }, ""},
        {"qrytype = Temporary", [](const TfsInfo& i) { return !i.is_memory; }, ""},
        {"QryMaskBit = 12abc", [](const TfsInfo& i) { return i.qry_maskbit == 12; }, ""},
        {"QRYCMASKBIT=  +6", [](const TfsInfo& i) { return i.qry_cmaskbit == 6; }, ""},
        {"QRYMAXELE=-3", [](const TfsInfo& i) { return i.qry_maxele == -3; }, ""},
        {"QRYPAGESIZE=8589934592", [](const TfsInfo& i) { return i.qry_pagesize == 8589934592u; }, ""},
        {"QRYMASKBIT=99999999999", [](const TfsInfo& i) { return i.qry_maskbit == INT32_MAX; }, ""},
        {"DTORTHREADCNT=4", [](const TfsInfo& i) { return i.dtor_thread_count == 4; }, ""},
        {"EXPIRE=30", [](const TfsInfo& i) { return i.expire_sec == 30; }, ""},
        {"BINTRANS=on", [](const TfsInfo& i) { return i.binary_transfer; }, ""},
        {"TRANSCOMPACT=yes", [](const TfsInfo& i) { return i.compact_transfer; }, ""},
        {"QRYINIT=Yes\nQRYFULLMAP=y", [](const TfsInfo& i) { return i.qry_init && i.qry_fullmap; }, ""},
        {"DTORCTP={OUT}/../lib/./librelay.so",
         [lib](const TfsInfo& i) { return i.dtor_plugin_path == lib; }, ""},
        // refused values warn and keep the setting
        {"FOO=1", [](const TfsInfo&) { return true; },
         "Unknown keyword(FOO) in main section([TIDEFS]), so skip it and continue..."},
        {"QRYINIT=maybe", [](const TfsInfo& i) { return i.qry_init; },
         "keyword(QRYINIT)'s value(maybe) in main section([TIDEFS]) is unknown value, so skip it."},
        {"QRYFULLMAP=", [](const TfsInfo& i) { return i.qry_fullmap; },
         "keyword(QRYFULLMAP)'s value() in main section([TIDEFS]) is unknown value, so skip it."},
        {"QRYTYPE=disk", [](const TfsInfo& i) { return i.is_memory; },
         "keyword(QRYTYPE)'s value(disk) in main section([TIDEFS]) is unknown value, so skip it."},
        {"BINTRANS=true", [](const TfsInfo& i) { return !i.binary_transfer; },
         "keyword(BINTRANS)'s value(true) in main section([TIDEFS]) is unknown value, so skip it."},
        // a header is case-sensitive: a lower-case one is some other section
        {"[tidefs]\nQRYMASKBIT=3", [](const TfsInfo& i) { return i.qry_maskbit == 8; }, ""},
    };
    for (const auto& c : cases) {
        TfsInfo info;
        LogCapture log;
        ASSERT_TRUE(LoadIni(info, std::string("[TIDEFS]\n") + c.lines + "\n")) << c.lines << log.Text();
        EXPECT_TRUE(c.check(info)) << c.lines;
        if (c.log[0] != '\0') {
            EXPECT_TRUE(log.Has(c.log)) << c.lines << "\n" << log.Text();
        }
    }
}

// A main section that must stop the load, with the message that tells why.
struct FatalCase {
    const char* lines;
    const char* error;
};

TEST_F(ClientConf, FatalMainSectionValuesFailTheLoadAndLeaveItEmpty) {
    // Two kinds of failure are mixed here. Some values are wrong by themselves: "many" has no
    // digits, counts as 0 and gets the same message as 0. Others are wrong only in combination,
    // such as a memory store with a file path, or a temporary file that is not to be initialized.
    // The last case opens the main section a second time.
    const FatalCase cases[] = {
        {"DTORTHREADCNT=0", "keyword(DTORTHREADCNT)'s value(0) in main section([TIDEFS]) must be over 0."},
        {"DTORTHREADCNT=many", "keyword(DTORTHREADCNT)'s value(many) in main section([TIDEFS]) must be over 0."},
        {"EXPIRE=-5", "keyword(EXPIRE)'s value(-5) in main section([TIDEFS]) must be over 0."},
        {"DTORCTP=/nonexistent/librelay.so",
         "keyword(DTORCTP)'s value(/nonexistent/librelay.so) in main section([TIDEFS]) does not exist."},
        {"TRANSLINECNT=-1", "keyword(TRANSLINECNT)'s value(-1) in main section([TIDEFS]) must be a positive number including 0."},
        {"TRANSTIMEUP=-2", "keyword(TRANSTIMEUP)'s value(-2) in main section([TIDEFS]) must be a positive number including 0."},
        {"BYTELIMIT=-3", "keyword(BYTELIMIT)'s value(-3) in main section([TIDEFS]) must be a positive number including 0."},
        {"QRYTYPE=MEMORY\nQRYFILE=/x/store.qry",
         "Specified memory type quarry, but quarry file path(/x/store.qry) is specified."},
        {"QRYTYPE=FILE\nQRYINIT=NO", "quarry type is temporary file, but specified initialize flag as false."},
        {"QRYFULLMAP=off", "quarry type is memory, but specified full mapping flag as false."},
        {"QRYTYPE=temp\nQRYFULLMAP=N", "quarry type is temporary file, but specified full mapping flag as false."},
        {"[TIDEFS]\nQRYINIT=YES", "main section([TIDEFS]) is already set."},
    };
    for (const auto& c : cases) {
        TfsInfo info;
        LogCapture log;
        // A rule section before and a setting earlier in the section: both must be gone.
        EXPECT_FALSE(LoadIni(info, std::string("[TIDEFS_RULE]\nTARGET=a.log\nALLOW=x\n"
                                                "[TIDEFS]\nQRYMASKBIT=12\n") +
                                       c.lines + "\n[TIDEFS_RULE]\nTARGET=b.log\n"))
            << c.lines;
        EXPECT_TRUE(log.Has(c.error)) << "want: " << c.error << "\ngot: " << log.Text();
        // The mask of 12 and the rule for a.log were accepted before the failing line, so a load
        // that merely stopped there would still show them.
        ExpectUnloaded(info, c.lines);
    }
}

// A main section with its store settings in a given order. The two expected store values count
// only if the load succeeds.
struct StoreCase {
    const char* lines;
    bool ok;
    bool is_memory;
    const char* qry_file;  // {FILE} the canonical existing store file
};

TEST_F(ClientConf, StoreTypeAndFileInteractByOrder) {
    // The store file must exist for its path to be resolved. The symbolic link leads to it under
    // another name, so a stored path equal to the real file proves that the link was followed.
    const std::string store = tmp_.Write("store/tfs.qry", "");
    std::filesystem::create_symlink(store, tmp_ / "store-link.qry");
    // The type clears or keeps a path given before it: TEMP and M drop it, F keeps it. A path with
    // no type fails, since the store is still in memory by default. QRYINIT=NO and QRYFULLMAP=NO
    // are accepted once FILE has a path, although the fatal cases refuse them without one. A path
    // that does not exist yet is stored as written.
    const StoreCase cases[] = {
        {"QRYFILE={STORE}\nQRYTYPE=TEMP", true, false, ""},
        {"QRYFILE={STORE}\nQRYTYPE=F", true, false, "{FILE}"},
        {"QRYTYPE=file\nQRYFILE={STORE}", true, false, "{FILE}"},
        {"QRYTYPE=FILE\nQRYFILE={LINK}", true, false, "{FILE}"},
        {"QRYTYPE=FILE\nQRYFILE={OUT}/later.qry", true, false, "{OUT}/later.qry"},
        {"QRYFILE={STORE}\nQRYTYPE=M", true, true, ""},
        {"QRYTYPE=FILE", true, false, ""},
        {"QRYTYPE=FILE\nQRYFILE={STORE}\nQRYINIT=NO\nQRYFULLMAP=NO", true, false, "{FILE}"},
        {"QRYFILE={STORE}", false, true, ""},
    };
    for (const auto& c : cases) {
        TfsInfo info;
        LogCapture log;
        // Only {STORE} and {LINK} are filled in here; {OUT} is left for WriteConf.
        std::string lines = ReplaceAll(ReplaceAll(c.lines, "{STORE}", store), "{LINK}",
                                       tmp_ / "store-link.qry");
        EXPECT_EQ(LoadIni(info, "[TIDEFS]\n" + lines + "\n"), c.ok) << c.lines;
        // After a failed load the object is empty, so there are no store settings left to compare.
        if (!c.ok) continue;
        EXPECT_EQ(info.is_memory, c.is_memory) << c.lines;
        // The expected path goes through the same two replacements as the input: first the store
        // file, then {OUT}.
        EXPECT_EQ(info.qry_file, Fill(ReplaceAll(c.qry_file, "{FILE}", store))) << c.lines;
    }
    TfsInfo info;
    LogCapture log;
    ASSERT_TRUE(LoadIni(info, "[TIDEFS]\nQRYTYPE=FILE\nQRYFILE={OUT}/later.qry\n"));
    // A missing store file is reported in the same words as a missing library, yet the load goes
    // on; for DTORCTP it ends the load.
    EXPECT_TRUE(log.Has("keyword(QRYFILE)'s value(" + out_ + "/later.qry) in main section([TIDEFS]) does not exist."));
}

// The fields hold the three process-wide limits as they must stand after the load, whether it
// succeeds or not.
struct LimitCase {
    const char* lines;
    bool ok;
    int64_t line_count, time_up, byte_limit;  // after the load; before it: 5, 7, 99
};

TEST_F(ClientConf, TransferLimitsTreatZeroAsTheyShould) {
    // Zero has two meanings. For the line count and the byte limit it leaves the current value, so
    // 5 and 99 stay; for the time it is a real setting and replaces 7 with 0. In the last case the
    // 9 is stored, the negative byte limit ends the load, and the line count after it is never
    // reached, so it is still 5.
    const LimitCase cases[] = {
        {"TRANSLINECNT=0", true, 5, 7, 99},
        {"TRANSLINECNT=x", true, 5, 7, 99},  // no digits is 0
        {"TRANSLINECNT=10", true, 10, 7, 99},
        {"TRANSTIMEUP=0", true, 5, 0, 99},
        {"TRANSTIMEUP=3", true, 5, 3, 99},
        {"BYTELIMIT=0", true, 5, 7, 99},
        {"BYTELIMIT=4096", true, 5, 7, 4096},
        {"TRANSLINECNT=-1", false, 5, 7, 99},
        // a failed load keeps what was set before the failing line
        {"TRANSTIMEUP=9\nBYTELIMIT=-1\nTRANSLINECNT=11", false, 5, 9, 99},
    };
    for (const auto& c : cases) {
        // Set before each load because the previous case changed them. Three different starting
        // values show which limit was touched.
        trans_line_count = 5;
        trans_time_up = 7;
        trans_byte_limit = 99;
        TfsInfo info;
        LogCapture log;
        EXPECT_EQ(LoadIni(info, std::string("[TIDEFS]\n") + c.lines + "\n"), c.ok) << c.lines;
        EXPECT_EQ(trans_line_count, c.line_count) << c.lines;
        EXPECT_EQ(trans_time_up, c.time_up) << c.lines;
        EXPECT_EQ(trans_byte_limit, c.byte_limit) << c.lines;
    }
    // The limits belong to the process: Clean leaves them.
    TfsInfo info;
    ASSERT_TRUE(LoadIni(info, "[TIDEFS]\nTRANSLINECNT=42\n"));
    // The line count belongs to no TfsInfo, so releasing the configuration must not take the 42
    // away.
    info.Clean();
    EXPECT_EQ(trans_line_count, 42);
}

TEST_F(ClientConf, BinaryTransferEmptiesMatchListsWithAnError) {
    TfsInfo info;
    LogCapture log;
    // BINTRANS after the rules still applies to them in the INI form.
    ASSERT_TRUE(LoadIni(info, "[TIDEFS_RULE]\nTARGET=a.log\nALLOW=x\nALLOW=\"y\", \"z\"\n"
                              "[TIDEFS_RULE]\nTARGET=b.log\n"
                              "[TIDEFS]\nBINTRANS=YES\n"));
    // An ASSERT, because the next line follows the pointer.
    ASSERT_NE(Rule(info, "a.log"), nullptr);
    EXPECT_TRUE(Rule(info, "a.log")->match_list.empty());
    EXPECT_TRUE(log.Has("Rule for a.log has matching list, but the process run BINARY TRANSFER MODE, Thus ALL MATCHING RULE is ignored!!!"));
    // The rule for b.log has no match entries, so there is nothing to drop and nothing to report.
    EXPECT_FALSE(log.Has("Rule for b.log"));
    // Dropping the entries is logged as an error but does not fail the load.
    EXPECT_FALSE(info.conf_path.empty());
}

// ---------------------------------------------------------------------------------------------
// Rule sections.

struct AclCase {
    // Placed after a [TIDEFS_RULE] header and a TARGET line for a.log.
    const char* lines;
    const char* matches;  // DescribeMatches
    const char* log;
};

TEST_F(ClientConf, RuleMatchValuesInIniForm) {
    // Quotes decide the kind of entry. Unquoted text is one plain entry, commas included. One
    // quoted string is an expression that yields the whole match, $0; two are an expression and
    // its replacement. Three strings, an invalid expression or a bad replacement drop only that
    // line, so the z after a bad one is kept. DEFAULTALL decides which key counts: under the
    // default deny only ALLOW lines are kept, and after DEFAULTALL=allow only DENY lines.
    const AclCase cases[] = {
        {"ALLOW=GET", "P:GET", ""},
        {"ALLOW=", "P:",
         "keyword(ALLOW)'s value() in rule section([TIDEFS_RULE]) has nothing, this is any pattern hits."},
        {"ALLOW=plain, words", "P:plain, words", ""},
        {"ALLOW=\"a,b\", \"[$0]\"", "R:a,b/'['$0']'", ""},
        {"ALLOW=\"x\"\nALLOW=y", "R:x/$0 ; P:y", ""},
        {"ALLOW=\"a\", \"b\", \"c\"", "",
         "keyword(ALLOW)'s value(\"a\", \"b\", \"c\") in rule section([TIDEFS_RULE]) has nothing or too many elements, so skip it."},
        {"ALLOW=\"(\"", "",
         "keyword(ALLOW)'s value(\"(\") in rule section([TIDEFS_RULE]) is something wrong, so skip it."},
        {"ALLOW=\"ok\", \"$x\"\nALLOW=z", "P:z", "is something wrong, so skip it."},
        {"DENY=x\nALLOW=y", "P:y",
         "rule section([TIDEFS_RULE]) is Default Deny from All, but it has some DENY keywords, so skip those and continue..."},
        {"DEFAULTALL=allow\nALLOW=y\nDENY=x\nDENY=\"z\"", "P:x ; R:z/$0",
         "rule section([TIDEFS_RULE]) is Default Allow from All, but it has some ALLOW keywords, so skip those and continue..."},
    };
    for (const auto& c : cases) {
        TfsInfo info;
        LogCapture log;
        // Each case has to load, even where lines are skipped: a bad match value costs the entry,
        // not the configuration.
        ASSERT_TRUE(LoadIni(info, std::string("[TIDEFS_RULE]\nTARGET=a.log\n") + c.lines + "\n"))
            << c.lines;
        const tfs_rule* rule = Rule(info, "a.log");
        ASSERT_NE(rule, nullptr) << c.lines;
        EXPECT_EQ(DescribeMatches(*rule), c.matches) << c.lines;
        if (c.log[0] != '\0') {
            EXPECT_TRUE(log.Has(c.log)) << c.lines << "\n" << log.Text();
        }
    }
}

TEST_F(ClientConf, RuleScalarKeysAndAttributes) {
    TfsInfo info;
    LogCapture log;
    // Five sections give three rules. Keys may be in any case, but the lower-case header
    // [tidefs_rule] is taken as an unrelated section, so its target never appears.
    ASSERT_TRUE(LoadIni(info,
                        "[TIDEFS_RULE]\ntarget = a.log\ntruns = yes\nOutputFile = /dev/null\n"
                        "defaultall = Allow\ncolor = red\n"
                        "[TIDEFS_RULE]\nTARGET=b.log\nTRUNS=sometimes\nDEFAULTALL=maybe\n"
                        "[TIDEFS_RULE_DIR]\nTARGET=spool\n"
                        "[tidefs_rule]\nTARGET=ignored.log\n"));
    // The key was written as "color"; the message shows it in upper case.
    EXPECT_TRUE(log.Has("Unknown keyword(COLOR) in rule section([TIDEFS_RULE]), so skip it and continue..."));
    EXPECT_TRUE(log.Has("keyword(TRUNS)'s value(sometimes) in rule section([TIDEFS_RULE]) is unknown value, so skip it."));
    EXPECT_TRUE(log.Has("keyword(DEFAULTALL)'s value(maybe) in rule section([TIDEFS_RULE]) is unknown value, so skip it."));
    ASSERT_EQ(info.rule_map.size(), 3u);
    EXPECT_EQ(Rule(info, "ignored.log"), nullptr);

    const tfs_rule* a = Rule(info, "a.log");
    EXPECT_TRUE(a->is_transfer);
    // /dev/null is stored as an empty output path, which the dump prints as null(/dev/null).
    EXPECT_EQ(a->output_path, "");
    EXPECT_FALSE(a->deny_default);
    EXPECT_EQ(a->mode, kFileMode);
    EXPECT_EQ(a->uid, kUid);
    EXPECT_EQ(a->gid, kGid);
    EXPECT_EQ(a->size, 0);
    // Rules take their times from the TfsInfo they belong to and do not read the clock themselves,
    // so both values match exactly.
    EXPECT_EQ(a->start_time.tv_sec, info.start_time.tv_sec);
    EXPECT_EQ(a->last_time.tv_nsec, info.start_time.tv_nsec);

    const tfs_rule* b = Rule(info, "b.log");
    // The unknown values for TRUNS and DEFAULTALL were skipped, which leaves the defaults: no
    // transfer, and deny from all.
    EXPECT_FALSE(b->is_transfer);
    EXPECT_TRUE(b->deny_default);

    const tfs_rule* spool = Rule(info, "spool");
    EXPECT_EQ(spool->mode, kDirMode);
    // A directory rule reports one system page as its size, while a file rule starts at 0. The
    // cast gives both sides the same signed type.
    EXPECT_EQ(spool->size, static_cast<int64_t>(get_system_pagesize()));
}

// Rules are keyed by target and the last one wins as a whole: the ALLOW of the first is gone and
// not merged into the second.
TEST_F(ClientConf, LaterRuleWithTheSameTargetTakesThePlace) {
    TfsInfo info;
    ASSERT_TRUE(LoadIni(info, "[TIDEFS_RULE]\nTARGET=a.log\nALLOW=first\n"
                              "[TIDEFS_RULE]\nTARGET=a.log\nALLOW=second\n"));
    ASSERT_EQ(info.rule_map.size(), 1u);
    EXPECT_EQ(DescribeMatches(*Rule(info, "a.log")), "P:second");
}

TEST_F(ClientConf, DirectoryRuleWithoutTargetIsRefused) {
    // The same mistake in both forms. The INI text has a valid rule first, which must not survive
    // the failure.
    const char* texts[] = {
        "[TIDEFS_RULE]\nTARGET=a.log\n[TIDEFS_RULE_DIR]\nTRUNS=YES\n",
        "TIDEFS:\n  TIDEFS_RULE_DIR:\n    - TRUNS: YES\n",
    };
    for (const char* text : texts) {
        TfsInfo info;
        LogCapture log;
        // The first character tells the forms apart: an INI text begins with a section header in
        // brackets. The messages differ in the same way, as only the INI form prints the section
        // name with brackets.
        const bool ini = text[0] == '[';
        EXPECT_FALSE(ini ? LoadIni(info, text) : LoadYamlFile(info, text));
        EXPECT_TRUE(log.Has(ini ? "rule section([TIDEFS_RULE_DIR]) is a directory rule without TARGET"
                                : "rule section(TIDEFS_RULE_DIR) is a directory rule without TARGET"))
            << log.Text();
        ExpectUnloaded(info, text);
    }
}

// ---------------------------------------------------------------------------------------------
// Plug-in records.

TEST_F(ClientConf, PluginRecordsAreCompletedAndReplacedOnesStayAlive) {
    TfsInfo info;
    TfsPluginMan man;
    LogCapture log;
    // Covers two ways of replacing a plug-in. For a.log the key is repeated inside one section;
    // for c.log a second section takes over the target. The directory rule has no OUTPUTFILE, so
    // its output has to be derived from the mount point.
    ASSERT_TRUE(LoadIni(info,
                        "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={OUT}/a.out\n"
                        "PLUGIN=/bin/cat\nPLUGIN=/bin/cat -u\n"
                        "[TIDEFS_RULE_DIR]\nTARGET=spool\nPLUGIN=/bin/cat\n"
                        "[TIDEFS_RULE]\nTARGET=c.log\nPLUGIN=/bin/cat\n"
                        "[TIDEFS_RULE]\nTARGET=c.log\nPLUGIN=/bin/cat -n\n",
                        &man));
    EXPECT_TRUE(log.Has("keyword(PLUGIN) in rule section([TIDEFS_RULE]) is already set, then it is over wrote by new value(/bin/cat -u),"));
    // Registered once complete: the manager's line names the output path.
    EXPECT_TRUE(log.Has("Succeed new plugin([" + out_ + "/a.out] /bin/cat -u) into stop list"))
        << log.Text();
    // Registering at the first PLUGIN line would have logged an empty output, because the path is
    // only settled when the section is complete.
    EXPECT_FALSE(log.Has("Succeed new plugin([empty] /bin/cat -u)"));

    const tfs_rule* a = Rule(info, "a.log");
    ASSERT_NE(a->plugin, nullptr);
    EXPECT_EQ(a->plugin->BaseParam, "/bin/cat -u");
    EXPECT_EQ(a->plugin->output_path, out_ + "/a.out");
    // The record takes the mode of its rule, so the directory rule's record below has the
    // directory mode instead.
    EXPECT_EQ(a->plugin->output_mode, kFileMode);
    EXPECT_FALSE(a->plugin->not_execute);
    EXPECT_FALSE(a->plugin->pipe_path.empty());
    // Registering puts the record on the manager's stop list; loading a configuration starts no
    // program.
    EXPECT_TRUE(man.IsStoppedPlugin(a->plugin));

    const tfs_rule* spool = Rule(info, "spool");
    ASSERT_NE(spool->plugin, nullptr);
    EXPECT_TRUE(spool->plugin->not_execute) << "a directory's record is a template";
    EXPECT_EQ(spool->plugin->output_mode, kDirMode);
    // Without OUTPUTFILE, the output of a directory rule is the root of the mount, written with a
    // final slash.
    EXPECT_EQ(spool->plugin->output_path, mnt_ + "/");

    EXPECT_EQ(Rule(info, "c.log")->plugin->BaseParam, "/bin/cat -n");
    // a.log's (its command replaced before it was registered), spool's, c.log's displaced and
    // c.log's own record: the manager still points to all four, so none may be freed yet.
    EXPECT_EQ(man.GetStoppedCount(), 4u);

    // Taken before Clean, which empties rule_map and with it the way to look the record up.
    tfs_plugin_info* kept = Rule(info, "c.log")->plugin;
    info.Clean();
    // Clean drops the rules but not the records, since the manager still points to them. Reading
    // the command afterwards is valid only because info itself is alive.
    EXPECT_TRUE(man.IsStoppedPlugin(kept));
    EXPECT_TRUE(kept->not_execute) << "a released rule's record must never be started";
    EXPECT_EQ(kept->BaseParam, "/bin/cat -n");
}

TEST_F(ClientConf, ReplacedAndDisplacedPluginRecordsOutliveTheManager) {
    {
        TfsInfo info;  // declared before the manager, so the manager goes first
        TfsPluginMan man;
        // The loaders' own steps: a rule whose PLUGIN is given twice, then a later rule with
        // the same target.
        tfs_rule_build first(&info, &man, "[TIDEFS_RULE]", false);
        // The key descriptors come from the same table that the loaders use, so the steps below go
        // through the real handlers for TARGET and PLUGIN.
        const tfs_rule_key* target = tfs_find_rule_key("TARGET");
        const tfs_rule_key* plugin = tfs_find_rule_key("PLUGIN");
        ASSERT_TRUE(target && plugin);
        tfs_apply_rule_key(first, *target, "TARGET", "c.log");
        tfs_apply_rule_key(first, *plugin, "PLUGIN", "/bin/cat");
        // Kept as a bare pointer. While info lives it can be followed; after the block only its
        // address may be used, and Freed needs no more than that.
        tfs_plugin_info* displaced = first.rule->plugin;
        ASSERT_NE(displaced, nullptr);
        // Watched from here on, so a release during the replacement, the later rule, either Clean
        // or the destructors would be recorded.
        free_watch::Watch(1, displaced);
        // A repeated key replaces the command of the record not yet registered.
        tfs_apply_rule_key(first, *plugin, "PLUGIN", "/bin/cat -n");
        // The record is reused and only its command changes, so a repeated key leaves no orphan
        // behind.
        ASSERT_EQ(first.rule->plugin, displaced);
        EXPECT_EQ(displaced->BaseParam, "/bin/cat -n");
        EXPECT_FALSE(man.IsStoppedPlugin(displaced)) << "registered before the rule was complete";
        // FinishRule is the step that registers the plug-in and places the rule in the map. The
        // checks on both sides of it pin that order.
        ASSERT_TRUE(info.FinishRule(first, kFileMode, kDirMode, kUid, kGid));
        EXPECT_TRUE(man.IsStoppedPlugin(displaced));

        // Has the same target, so finishing it pushes the first rule out of the map while the
        // manager still points to the first rule's record.
        tfs_rule_build second(&info, &man, "[TIDEFS_RULE]", false);
        tfs_apply_rule_key(second, *target, "TARGET", "c.log");
        tfs_apply_rule_key(second, *plugin, "PLUGIN", "/bin/cat -u");
        ASSERT_TRUE(info.FinishRule(second, kFileMode, kDirMode, kUid, kGid));
        ASSERT_EQ(info.rule_map.size(), 1u);
        EXPECT_EQ(Rule(info, "c.log")->plugin->BaseParam, "/bin/cat -u");

        // Each pass checks first and cleans afterwards. The first pass thus sees the state after
        // loading, the second the state after one Clean; the Clean at its end runs on a
        // configuration that is already empty.
        for (const char* when : {"after loading", "after Clean"}) {
            EXPECT_FALSE(free_watch::Freed(1)) << "displaced rule's record freed " << when;
            EXPECT_TRUE(man.IsStoppedPlugin(displaced)) << when;
            info.Clean();
        }
    }
    // Once the configuration is gone, so is it.
    EXPECT_TRUE(free_watch::Freed(1));
}

// A rule whose plug-in cannot be registered fails the whole load, in each form: kept without
// it, the rule would write its lines straight into its output file, unfiltered.
TEST_F(ClientConf, RuleWhosePluginCannotBeRegisteredFailsTheLoad) {
    // Where the manager puts its pipe directory. The name depends only on the process number, so
    // all tests in this program share it.
    const std::string pipe_dir = "/tmp/tidefs_np_" + std::to_string(getpid());
    struct Case {
        const char* what;
        const char* command;
        const char* cause;      // the manager's own line
        bool foreign_pipe_dir;  // a file where the pipe directory goes
    };
    // The first command has only NAME=value words and so names no program, the second names one
    // that does not exist, and the third is a good command whose pipe directory cannot be used.
    const Case cases[] = {
        {"no program", "A=1 B=2", "pplugin->BaseParam is something wrong.", false},
        {"program not found", "/nonexistent/tfs_plugin", "program(/nonexistent/tfs_plugin) of plugin is not found", false},
        {"pipe directory refused", "/bin/cat", "exists but is not our own directory with mode 0700", true},
    };
    for (const Case& c : cases) {
        for (bool ini : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (ini ? " (INI)" : " (YAML)"));
            std::error_code ec;
            // Leftovers from earlier tests are removed first, or the directory could already exist
            // and the plain file could not take its place. The error code keeps a failed removal
            // from throwing.
            std::filesystem::remove_all(pipe_dir, ec);
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the load begins.
            if (c.foreign_pipe_dir) std::ofstream(pipe_dir) << "not a directory";
            TfsInfo info;
            TfsPluginMan man;
            LogCapture log;
            const std::string out = "{OUT}/a.out";
            const bool loaded =
                ini ? LoadIni(info, "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE=" + out +
                                        "\nPLUGIN=" + c.command + "\n",
                              &man)
                    : LoadYamlFile(info, "TIDEFS:\n  TIDEFS_RULE:\n    - {TARGET: a.log, OUTPUTFILE: " +
                                             out + ", PLUGIN: " + c.command + "}\n",
                                   &man);
            EXPECT_FALSE(loaded);
            EXPECT_TRUE(log.Has(c.cause)) << log.Text();
            // Both forms end in the same general message after the manager's own. Only the section
            // name differs, with brackets in INI and without them in YAML.
            EXPECT_TRUE(log.Has(std::string("keyword(PLUGIN) in rule section(") +
                                (ini ? "[TIDEFS_RULE]" : "TIDEFS_RULE") +
                                ") has plugin, but failed to set it to plugin manager."))
                << log.Text();
            ExpectUnloaded(info, c.what);
            // A record that was refused must not stay on the manager's list, since the rule it
            // belongs to is gone.
            EXPECT_EQ(man.GetStoppedCount(), 0u);
            // A plain file left at this path would make later plug-in registrations in this
            // process fail as well.
            std::filesystem::remove_all(pipe_dir, ec);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Output files and directories.

struct OutputCase {
    // Names the case in failure messages, as the rule texts are long and much alike.
    const char* name;
    const char* rules;
    const char* error;                                      // "" when the load succeeds
    // Receives the mount and output directories of the running case. It may be null where a
    // successful load is all that is asked.
    std::function<void(const TfsInfo&, const std::string& mnt, const std::string& out)> check;
};

TEST_F(ClientConf, OutputsArePreparedOrCheckedAgainstTheRules) {
    // The place of an output decides its treatment. Outside the mount point, the file or directory
    // is made together with its parents. Below it, nothing is created: a rule has to serve the
    // path, either by the same target or as the directory right above it, so spool serves
    // spool/x.log but not spool/sub/x.log. A final slash makes the path a directory, which only a
    // directory rule may use. Relative paths count as below the mount point.
    const OutputCase cases[] = {
        {"file outside the mount point is made with its parents",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={OUT}/x/y/app.log\n", "",
         [](const TfsInfo& i, const std::string&, const std::string& out) {
             EXPECT_EQ(Rule(i, "a.log")->output_path, out + "/x/y/app.log");
             EXPECT_TRUE(std::filesystem::is_regular_file(out + "/x/y/app.log"));
         }},
        {"existing output file is kept as it is",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={OUT}/keep.log\n", "",
         [](const TfsInfo&, const std::string&, const std::string& out) {
             // The file had content before the load, so opening it for output must not truncate
             // it.
             EXPECT_EQ(ReadFile(out + "/keep.log"), "old line\n");
         }},
        {"directory output outside is made and keeps its slash",
         "[TIDEFS_RULE_DIR]\nTARGET=spool\nOUTPUTFILE={OUT}/d1/d2/\n", "",
         [](const TfsInfo& i, const std::string&, const std::string& out) {
             EXPECT_EQ(Rule(i, "spool")->output_path, out + "/d1/d2/");
             EXPECT_TRUE(std::filesystem::is_directory(out + "/d1/d2"));
         }},
        {"directory rule without final slash gets one output file",
         "[TIDEFS_RULE_DIR]\nTARGET=spool\nOUTPUTFILE={OUT}/all.log\n", "",
         [](const TfsInfo&, const std::string&, const std::string& out) {
             // Without the final slash, the path of a directory rule names one file for the whole
             // directory.
             EXPECT_TRUE(std::filesystem::is_regular_file(out + "/all.log"));
         }},
        {"file rule output ending in a slash",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={OUT}/x/\n",
         "Rule(target:a.log) specified output file({OUT}/x/), but file path is directory.", nullptr},
        {"parent that is a file cannot be made",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={OUT}/keep.log/sub/x.log\n",
         "Rule(target:a.log) specified output file({OUT}/keep.log/sub/x.log), but could not make directory {OUT}/keep.log/sub.",
         nullptr},
        {"relative output served by a file rule",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE=logs/b.log\n[TIDEFS_RULE]\nTARGET=logs/b.log\n", "",
         [](const TfsInfo& i, const std::string& mnt, const std::string&) {
             EXPECT_EQ(Rule(i, "a.log")->output_path, mnt + "/logs/b.log");
             EXPECT_FALSE(std::filesystem::exists(mnt + "/logs")) << "never created here";
         }},
        {"a rule may name its own target",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE=a.log\n", "", nullptr},
        {"relative output that no rule serves",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE=zz.log\n",
         "Rule(target:a.log) specified output file({MNT}/zz.log), but file under mount point is not specified in rule in INI file.",
         nullptr},
        {"file directly inside a directory rule",
         "[TIDEFS_RULE_DIR]\nTARGET=spool\n[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={MNT}/spool/x.log\n", "",
         nullptr},
        {"file two levels inside a directory rule",
         "[TIDEFS_RULE_DIR]\nTARGET=spool\n[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={MNT}/spool/sub/x.log\n",
         "Rule(target:a.log) specified output file({MNT}/spool/sub/x.log), but file under mount point is not specified in rule in INI file.",
         nullptr},
        {"the directory rule itself is no file",
         "[TIDEFS_RULE_DIR]\nTARGET=spool\n[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={MNT}/spool/\n",
         "Rule(target:a.log) specified output file({MNT}/spool/), but file under mount point is not specified in rule in INI file.",
         nullptr},
        {"directory output served by a directory rule",
         "[TIDEFS_RULE_DIR]\nTARGET=in\nOUTPUTFILE={MNT}/out/\n[TIDEFS_RULE_DIR]\nTARGET=out\n", "",
         nullptr},
        {"directory output served by a file rule's parent",
         "[TIDEFS_RULE_DIR]\nTARGET=in\nOUTPUTFILE=logs/\n[TIDEFS_RULE]\nTARGET=logs/a.log\n", "",
         [](const TfsInfo& i, const std::string& mnt, const std::string&) {
             // The target logs/a.log lies in logs, and that is enough for logs/ to count as served
             // although no directory rule names it.
             EXPECT_EQ(Rule(i, "in")->output_path, mnt + "/logs/");
         }},
        {"directory output that no rule serves",
         "[TIDEFS_RULE_DIR]\nTARGET=in\nOUTPUTFILE={MNT}/nothing/\n",
         "Rule(target:in) specified output directory({MNT}/nothing/), but it under mount point is not specified in rule in INI file.",
         nullptr},
        {"the mount point itself",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={MNT}\n",
         "Rule(target:a.log) specified output({MNT}), but it is the mount point itself", nullptr},
        // With a "/" after it the mount point is the root directory, looked up like any other
        // output directory: files of the root are file rules without a "/" in their target.
        {"the root as an output directory that no rule serves",
         "[TIDEFS_RULE_DIR]\nTARGET=in\nOUTPUTFILE={MNT}/\n",
         "Rule(target:in) specified output directory({MNT}/), but it under mount point is not specified in rule in INI file.",
         nullptr},
        {"the root as an output directory served by a file rule in it",
         "[TIDEFS_RULE_DIR]\nTARGET=in\nOUTPUTFILE={MNT}/\n[TIDEFS_RULE]\nTARGET=a.log\n", "",
         [](const TfsInfo& i, const std::string& mnt, const std::string&) {
             EXPECT_EQ(Rule(i, "in")->output_path, mnt + "/");
         }},
        {"a sibling that extends the mount point's name by one character",
         "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={MNT}X\n",
         "Rule(target:a.log) specified output file({MNT}X), but file under mount point is not specified in rule in INI file.",
         nullptr},
    };
    for (const auto& c : cases) {
        TempDir fresh;  // a new output tree per case
        // Has to precede both LoadIni and the Fill for the expected message, because each of them
        // reads out_.
        out_ = fresh.path();
        fresh.Write("keep.log", "old line\n");
        TfsInfo info;
        LogCapture log;
        const bool ok = LoadIni(info, c.rules);
        const std::string error = Fill(c.error);
        if (error.empty()) {
            EXPECT_TRUE(ok) << c.name << "\n" << log.Text();
            if (ok && c.check) c.check(info, mnt_, out_);
            continue;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_TRUE(log.Has(error)) << c.name << "\nwant: " << error << "\ngot: " << log.Text();
        // The specific message tells which rule failed; this general one shows that the load
        // stopped at the step that prepares outputs.
        EXPECT_TRUE(log.Has("Could not initialize(make) some rule output file or directory.")) << c.name;
        ExpectUnloaded(info, c.name);
    }
}

TEST_F(ClientConf, FailedOutputCleansButKeepsWhatEarlierRulesMade) {
    // Both rules are read before any output is prepared. a.log is handled first and makes
    // early.log; then b.log fails because no rule serves nowhere.log. The settings in memory are
    // undone, but the file already on disk is not removed.
    TfsInfo info;
    LogCapture log;
    // Rules are prepared in target order: a.log before b.log.
    EXPECT_FALSE(LoadIni(info, "[TIDEFS_RULE]\nTARGET=b.log\nOUTPUTFILE=nowhere.log\n"
                               "[TIDEFS_RULE]\nTARGET=a.log\nOUTPUTFILE={OUT}/early.log\n"));
    ExpectUnloaded(info, "failed output");
    EXPECT_TRUE(std::filesystem::is_regular_file(out_ + "/early.log"));
}

// ---------------------------------------------------------------------------------------------
// YAML and JSON forms.

TEST_F(ClientConf, YamlMatchValuesAndScalars) {
    TfsInfo info;
    LogCapture log;
    // In YAML the nesting of lists carries the meaning. A list under ALLOW holds separate entries,
    // so '"a"' and '"b"' are two expressions; a list inside that list is one expression with its
    // replacement. If the first of such a pair is empty, the entry is a plain empty one and the
    // second is ignored. A repeated key, here "allow" in lower case, adds to the entries. TRUNS
    // accepts yes but not true, because the scalar is compared as text.
    ASSERT_TRUE(LoadYamlFile(info, R"Y(
OTHER: {deep: [1, {x: y}]}
TIDEFS:
  FOO: bar
  TIDEFS_RULE:
    - TARGET: scalar.log
      TRUNS: yes
      ALLOW: GET
    - TARGET: list.log
      TRUNS: true
      ALLOW: ['"a"', '"b"']
    - TARGET: pairs.log
      ALLOW:
        - ['"(x+)"', '"<$1>"']
        - plain
        - ['', '"ignored"']
      allow: '"c"'
    - TARGET: empty.log
      Allow: ''
    - TARGET: deny.log
      DEFAULTALL: allow
      DENY: [d1, d2]
      ALLOW: a1
      OUTPUTFILE: /dev/null
)Y"));
    EXPECT_TRUE(log.Has("Found unexpected key(FOO) in TIDEFS section, thus skip this key and value."));
    EXPECT_TRUE(log.Has("keyword(TRUNS)'s value(true) in rule section(TIDEFS_RULE) is unknown value, so skip it."));
    EXPECT_TRUE(log.Has("rule section(TIDEFS_RULE) is Default Allow from All, but it has some ALLOW keywords"));
    EXPECT_TRUE(Rule(info, "scalar.log")->is_transfer);
    EXPECT_FALSE(Rule(info, "list.log")->is_transfer);
    EXPECT_EQ(DescribeMatches(*Rule(info, "scalar.log")), "P:GET");
    EXPECT_EQ(DescribeMatches(*Rule(info, "list.log")), "R:a/$0 ; R:b/$0");
    EXPECT_EQ(DescribeMatches(*Rule(info, "pairs.log")), "R:(x+)/'<'$1'>' ; P:plain ; P: ; R:c/$0");
    EXPECT_EQ(DescribeMatches(*Rule(info, "empty.log")), "P:");
    // The ALLOW line is skipped because this rule allows by default; the two DENY entries keep
    // their order.
    EXPECT_EQ(DescribeMatches(*Rule(info, "deny.log")), "P:d1 ; P:d2");
    EXPECT_EQ(Rule(info, "deny.log")->output_path, "");
    EXPECT_EQ(info.root_uid, kUid);
}

TEST_F(ClientConf, YamlBinaryTransferAppliesFromTheRuleListsAfterIt) {
    {
        TfsInfo info;
        ASSERT_TRUE(LoadYamlFile(info, "TIDEFS:\n  TIDEFS_RULE:\n    - {TARGET: a.log, ALLOW: x}\n"
                                       "  BINTRANS: YES\n"));
        EXPECT_TRUE(info.binary_transfer);
        // The YAML form handles each rule list as it is met, so a BINTRANS after the last list
        // comes too late for this rule. In the INI form the same order would have emptied it.
        EXPECT_EQ(Rule(info, "a.log")->match_list.size(), 1u) << "no rule list after BINTRANS";
    }
    TfsInfo info;
    LogCapture log;
    ASSERT_TRUE(LoadYamlFile(info, "TIDEFS:\n  BINTRANS: YES\n"
                                   "  TIDEFS_RULE_DIR:\n    - {TARGET: spool, ALLOW: x}\n"));
    EXPECT_TRUE(Rule(info, "spool")->match_list.empty());
    EXPECT_TRUE(log.Has("Rule for spool has matching list, but the process run BINARY TRANSFER MODE"));
}

TEST_F(ClientConf, YamlWithoutClientSectionLoadsDefaults) {
    TfsInfo info;
    // A valid document whose only section belongs to something else. It counts as loaded, with
    // defaults and no rules.
    const std::string json = "{\"CORVEX\": {\"MODE\": \"SLAVE\"}}";
    ASSERT_TRUE(info.Load(json.c_str(), kFileMode, kDirMode, kUid, kGid, nullptr));
    // For inline text, the stored source is the text itself and not a path.
    EXPECT_EQ(info.conf_path, json);
    EXPECT_TRUE(info.rule_map.empty());
    EXPECT_TRUE(info.is_memory);
}

// A YAML body that must fail, and one message that it has to produce.
struct YamlFailCase {
    const char* name;
    const char* body;  // lines after a valid first rule list
    const char* error;
};

TEST_F(ClientConf, YamlShapeErrorsFailTheLoadAndLeaveItEmpty) {
    // The numbers in the messages are the parser's event types: 6 is a scalar, 7 the start of a
    // sequence, 8 its end and 9 the start of a mapping. The first two cases share one body,
    // because the failure is reported both where it is found and by the caller that was loading
    // the section. The later cases have a correct shape but refused values, and give the INI
    // messages with the section name unbracketed.
    const YamlFailCase cases[] = {
        {"rule list as a mapping", "  TIDEFS_RULE:\n    TARGET: a\n",
         "Parsed event type is not start sequence(9)"},
        {"rule list as a mapping, outer message", "  TIDEFS_RULE:\n    TARGET: a\n",
         "Something error occured in loading TIDEFS_RULE section."},
        {"main key with a sequence value", "  FOO: [1, 2]\n",
         "Found unexpected yaml event(7) in TIDEFS section."},
        {"main key with a mapping value", "  FOO: {a: b}\n",
         "Found unexpected yaml event(9) in TIDEFS section."},
        {"pair with one scalar", "  TIDEFS_RULE:\n    - TARGET: a\n      ALLOW: [['\"x\"']]\n",
         "allow(or deny)'s second value type(8) is ignore."},
        {"pair with three scalars", "  TIDEFS_RULE:\n    - TARGET: a\n      ALLOW: [[a, b, c]]\n",
         "Could not find end of sequence for allow(or deny) one value."},
        {"pair starting with a list", "  TIDEFS_RULE:\n    - TARGET: a\n      ALLOW: [[[a], b]]\n",
         "allow(or deny)'s first value type(7) is ignore."},
        {"allow as a mapping", "  TIDEFS_RULE:\n    - TARGET: a\n      ALLOW: {a: b}\n",
         "Parsed event type for allow/deny is not start sequence or scalar(9)"},
        {"rule key with a sequence value", "  TIDEFS_RULE:\n    - TARGET: [a]\n",
         "Found yaml sequence event(7) as the value of key(TARGET) in TIDEFS_RULE section"},
        {"rule key with a mapping value", "  TIDEFS_RULE:\n    - TARGET: a\n      X: {b: 1}\n",
         "Already start yaml mapping event in TIDEFS_RULE section loop."},
        {"scalar list item", "  TIDEFS_RULE:\n    - a.log\n",
         "Found unexpected yaml event(6) in TIDEFS_RULE section."},
        {"zero threads", "  DTORTHREADCNT: 0\n",
         "keyword(DTORTHREADCNT)'s value(0) in main section(TIDEFS) must be over 0."},
        {"negative line count", "  TRANSLINECNT: -4\n",
         "keyword(TRANSLINECNT)'s value(-4) in main section(TIDEFS) must be a positive number including 0."},
        {"memory store with a file", "  QRYFILE: /x.qry\n",
         "Specified memory type quarry, but quarry file path(/x.qry) is specified."},
        {"temporary store without init", "  QRYTYPE: temp\n  QRYINIT: no\n",
         "quarry type is temporary file, but specified initialize flag as false."},
        {"output that cannot be made", "  TIDEFS_RULE:\n    - {TARGET: b.log, OUTPUTFILE: nowhere.log}\n",
         "Could not initialize(make) some rule output file or directory."},
    };
    for (const auto& c : cases) {
        TfsInfo info;
        LogCapture log;
        // The mask of 12 and the rule for d are valid and come before the failing body, so the
        // check below shows that both were undone.
        EXPECT_FALSE(LoadYamlFile(info, std::string("TIDEFS:\n  QRYMASKBIT: 12\n"
                                                    "  TIDEFS_RULE_DIR:\n    - TARGET: d\n") +
                                            c.body))
            << c.name;
        EXPECT_TRUE(log.Has(c.error)) << c.name << "\nwant: " << c.error << "\ngot: " << log.Text();
        ExpectUnloaded(info, c.name);
    }
    TfsInfo info;
    LogCapture log;
    // Here the section itself is a scalar, so the load fails before any key is read.
    EXPECT_FALSE(LoadYamlFile(info, "TIDEFS: 5\n"));
    EXPECT_TRUE(log.Has("Parsed event type is not start mapping(6)"));
}

// ---------------------------------------------------------------------------------------------
// The dump, line for line.

TEST_F(ClientConf, DumpPrintsEveryField) {
    TfsInfo info;
    TfsPluginMan man;
    ASSERT_TRUE(LoadIni(info,
                        "[TIDEFS]\nQRYTYPE=temp\nEXPIRE=30\nBINTRANS=NO\n"
                        "[TIDEFS_RULE_DIR]\nTARGET=spool\nTRUNS=YES\nOUTPUTFILE={OUT}/spool/\n"
                        "PLUGIN=/bin/cat -u\nALLOW=\"^(a)(b)?\", \"x$1&\"\n"
                        "[TIDEFS_RULE]\nTARGET=a.log\nDEFAULTALL=ALLOW\nDENY=noise\n",
                        &man));
    const std::string t = std::to_string(info.start_time.tv_sec) + "s " +
                          std::to_string(info.start_time.tv_nsec) + "ns";
    const std::string page = std::to_string(get_system_pagesize());
    const std::string expected =
        "MESSAGE - Configuration(file or json): " + info.conf_path + "\n"
        "MESSAGE - Quarry = {\n"
        "MESSAGE -   type                     : temporary file\n"
        "MESSAGE -   Initialize file(memory)  : yes\n"
        "MESSAGE -   mapping mode             : full mapping\n"
        "MESSAGE -   mask                     : 8\n"
        "MESSAGE -   collision mask           : 4\n"
        "MESSAGE -   max element count        : 32\n"
        "MESSAGE -   page size                : 128 byte\n"
        "MESSAGE - }\n"
        "MESSAGE - Other option = {\n"
        "MESSAGE -   qryrelay thread count     : 1\n"
        "MESSAGE -   qryrelay plugin           : libqryrelay.so.1\n"
        "MESSAGE -   binary transfer mode     : no\n"
        "MESSAGE -   compact transfer values  : no\n"
        "MESSAGE -   expire time for transfer : 30s(0 means no expire)\n"
        "MESSAGE -   plug-in stop wait        : 30s\n"
        "MESSAGE -   metrics listener         : (none)\n"
        "MESSAGE - }\n"
        "MESSAGE - Rules[1] = {\n"
        "MESSAGE -   Target Path              : a.log\n"
        "MESSAGE -   Transfer                 : no\n"
        "MESSAGE -   Output file(directory)   : null(/dev/null)\n"
        "MESSAGE -   Plugin                   : (no plugin)\n"
        "MESSAGE -   Default                  : allow from all\n"
        "MESSAGE -   mode                     : 0100640(regular file)\n"
        "MESSAGE -   uid                      : 1234\n"
        "MESSAGE -   gid                      : 2345\n"
        "MESSAGE -   size                     : 0\n"
        "MESSAGE -   start time               : " + t + "\n"
        "MESSAGE -   last time                : " + t + "\n"
        "MESSAGE -   Matching                 : 1 count\n"
        "MESSAGE -     [1] = {\n"
        "MESSAGE -       Regex                : no\n"
        "MESSAGE -       Base String          : noise\n"
        "MESSAGE -       Replace String = {\n"
        "MESSAGE -       }\n"
        "MESSAGE -     }\n"
        "MESSAGE -   }\n"
        "MESSAGE - }\n"
        "MESSAGE - Rules[2] = {\n"
        "MESSAGE -   Target Path              : spool\n"
        "MESSAGE -   Transfer                 : yes\n"
        "MESSAGE -   Output file(directory)   : " + out_ + "/spool/\n"
        "MESSAGE -   Plugin                   : /bin/cat -u\n"
        "MESSAGE -   Default                  : deny from all\n"
        "MESSAGE -   mode                     : 0040750(directory)\n"
        "MESSAGE -   uid                      : 1234\n"
        "MESSAGE -   gid                      : 2345\n"
        "MESSAGE -   size                     : " + page + "\n"
        "MESSAGE -   start time               : " + t + "\n"
        "MESSAGE -   last time                : " + t + "\n"
        "MESSAGE -   Matching                 : 1 count\n"
        "MESSAGE -     [1] = {\n"
        "MESSAGE -       Regex                : yes\n"
        "MESSAGE -       Base String          : ^(a)(b)?\n"
        "MESSAGE -       Replace String = {\n"
        "MESSAGE -         [1]               : x\n"
        "MESSAGE -         [2]               : $1\n"
        "MESSAGE -         [3]               : $0\n"
        "MESSAGE -       }\n"
        "MESSAGE -     }\n"
        "MESSAGE -   }\n"
        "MESSAGE - }\n";
    EXPECT_EQ(CaptureDump(info), expected);
}

}  // namespace
