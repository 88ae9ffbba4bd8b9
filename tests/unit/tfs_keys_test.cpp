// The configuration-key engine itself (lib/tfs_keys.h): what Take does with each outcome, and
// the listing a configuration check reports from. What each program's keys mean is tested with
// the programs (tfs_info_test, tfs_svr_info_test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tfs_conf_report.h"
#include "base/tfs_util.h"
#include "client/tfs_info.h"
#include "client/tfs_info_keys.h"
#include "lib/tfs_keys.h"
#include "server/tfs_svr_info.h"
#include "tests/support/tfs_test_support.h"

using tfs_test::LogCapture;
using tfs_test::TempDir;

namespace {

// A section of three keys over a target of its own, one of each way a value is refused.
struct Toy {
    // The starting values differ from the row defaults below (1, "" and true), so a test can tell
    // a field that was left alone from one that was put back to its default.
    int64_t count = 7;
    std::string path = "/earlier";
    bool flag = false;
};

// Each row gives the key's name, its kind, an extra check, the default as {flag, number, text},
// two switches and the setter. The first switch lets Reset apply the default; the second is
// clear_first, which puts the default in before the value is judged. Only PATH has both on, and
// FLAG has neither.
const TfsKeyRow<Toy> kToyRows[] = {
    {"COUNT", &tfs_key_int32, TfsKeyCheck::AboveZero, {false, 1, nullptr}, true, false,
     [](Toy& t, const tfs_key_value& v) { t.count = v.number; }},
    {"PATH", &tfs_key_absolute_path, TfsKeyCheck::None, {false, 0, ""}, true, true,
     [](Toy& t, const tfs_key_value& v) { t.path = v.text; }},
    {"FLAG", &tfs_key_yesno, TfsKeyCheck::None, {true, 0, nullptr}, false, false,
     [](Toy& t, const tfs_key_value& v) { t.flag = v.flag; }},
};
// LIST has no row and no setter here. It is an extra name that the table adds after its rows when
// it lists the known keys.
const TfsKeyTable<Toy> kToyKeys(kToyRows, "LIST");

// Feeds one key to the table as a loader would. The key goes in twice: the upper-case name finds
// the row, so "count" reaches COUNT, while the spelling as written is what a message about an
// unknown key shows, such as "Nope".
bool TakeOne(Toy& toy, TfsKeyOrigins& origins, const std::string& key, const std::string& value,
             int line) {
    const std::string name = upper(key);
    return kToyKeys.Take(toy, tfs_key_text{key, name, value, "main", "[TOY]"},
                         tfs_key_place{"toy.ini", line, true}, &origins);
}

TEST(KeyEngine, TakeStoresSkipsOrFailsAndNotesOnlyWhatItStored) {
    struct Case {
        const char* key;
        const char* value;
        bool goes_on;        // Take's result: the load goes on
        int64_t count;       // the target afterwards
        const char* path;
        bool flag;
        bool noted;          // the place is noted
        const char* logged;  // "" for nothing to look for
    };
    // A refusal has two strengths. COUNT and PATH make Take return false and so stop the load,
    // while a bad FLAG or an unknown key is logged and passed over with true. None of them notes a
    // place.
    const Case cases[] = {
        {"count", "5", true, 5, "/earlier", false, true, ""},
        {"COUNT", "0", false, 7, "/earlier", false, false,
         "keyword(COUNT)'s value(0) in main section([TOY]) must be over 0."},
        {"FLAG", "maybe", true, 7, "/earlier", false, false,
         "keyword(FLAG)'s value(maybe) in main section([TOY]) is unknown value, so skip it."},
        // A refused value of a clear_first row leaves its default, not the earlier value.
        {"PATH", "relative", false, 7, "", false, false,
         "keyword(PATH)'s value(relative) in main section([TOY]) is not an absolute path."},
        {"PATH", "/new", true, 7, "/new", false, true, ""},
        {"Nope", "1", true, 7, "/earlier", false, false,
         "Unknown keyword(Nope) in main section([TOY]), so skip it and continue..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Target, origins and log are new for each case, so every expectation starts from 7,
        // "/earlier" and false, and a message from an earlier case cannot satisfy a later one.
        Toy toy;
        TfsKeyOrigins origins;
        LogCapture log;
        EXPECT_EQ(TakeOne(toy, origins, c.key, c.value, 3), c.goes_on);
        EXPECT_EQ(toy.count, c.count);
        EXPECT_EQ(toy.path, c.path);
        EXPECT_EQ(toy.flag, c.flag);
        // Places are kept under the row name, so the lower-case "count" case has to be looked up
        // as COUNT.
        const TfsKeyOrigin* at = origins.Find(upper(c.key).c_str());
        EXPECT_EQ(at != nullptr, c.noted);
        // EXPECT_EQ above does not end the test, so a missing place must be kept from being
        // dereferenced here.
        if (at) {
            EXPECT_EQ(at->file, "toy.ini");
            EXPECT_EQ(at->line, 3);
            EXPECT_EQ(at->value, c.value);
        }
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
        }
    }
}

TEST(KeyEngine, ACheckGoesOnPastAFatalValueAndReportsItAndUnknownKeys) {
    TfsConfReport report(true);
    // While this scope is in force, a value that would otherwise end the load becomes a finding
    // and Take returns true. Without it the first call below would return false.
    TfsConfReportScope scope(&report);
    Toy toy;
    TfsKeyOrigins origins;
    EXPECT_TRUE(TakeOne(toy, origins, "COUNT", "-1", 4));
    EXPECT_TRUE(TakeOne(toy, origins, "colour", "red", 5));
    EXPECT_TRUE(TakeOne(toy, origins, "COUNT", "2", 6));
    EXPECT_EQ(toy.count, 2);
    ASSERT_EQ(report.Findings().size(), 2u);
    EXPECT_EQ(TfsConfReport::Format(report.Findings()[0]),
              "toy.ini:4: value(-1) of key(COUNT) in section([TOY]) is refused");
    EXPECT_EQ(TfsConfReport::Format(report.Findings()[1]),
              "toy.ini:5: unknown key(colour) in section([TOY]) is skipped (known: COUNT, PATH, "
              "FLAG, LIST)");
}

TEST(KeyEngine, ResetAppliesOnlyTheRowsThatSayResetAndResetKeyAnyRow) {
    Toy toy;
    toy.count = 9;
    toy.path = "/x";
    // False is the opposite of FLAG's default, so a reset that wrongly reached this row would turn
    // it true. COUNT goes from 9 to 1 and PATH from "/x" to "".
    toy.flag = false;
    kToyKeys.Reset(toy);
    EXPECT_EQ(toy.count, 1);
    EXPECT_EQ(toy.path, "");
    EXPECT_FALSE(toy.flag) << "FLAG is kept by a reset";
    EXPECT_TRUE(kToyKeys.ResetKey(toy, "FLAG"));
    EXPECT_TRUE(toy.flag);
    // A name without a row is reported by false.
    EXPECT_FALSE(kToyKeys.ResetKey(toy, "NOPE"));
}

// The listing finds a key by its row name, whatever case it was written in, and names the
// file and line of its last setting (an included file's own, for INI).
struct Listed {
    const char* key;
    const char* kind;
    const char* shown_default;
    int line;  // 0: not set
    std::string value;
};

// The listing must have one entry for each of the table's rows, but expected may name just some of
// them. All set keys in one call share one file, so keys set in different files need separate
// calls.
void ExpectListing(const std::vector<TfsKeyListing>& listing, size_t rows,
                   const std::vector<Listed>& expected, const std::string& file) {
    ASSERT_EQ(listing.size(), rows);
    for (const Listed& want : expected) {
        SCOPED_TRACE(want.key);
        const TfsKeyListing* got = nullptr;
        // The loop must go by reference, because got keeps the address of the entry after the loop
        // ends.
        for (const TfsKeyListing& entry : listing) {
            if (entry.key == want.key) got = &entry;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->kind, want.kind);
        EXPECT_EQ(got->shown_default, want.shown_default);
        if (want.line == 0) {
            EXPECT_EQ(got->set_at, nullptr);
            continue;
        }
        ASSERT_NE(got->set_at, nullptr);
        EXPECT_EQ(got->set_at->file, file);
        EXPECT_EQ(got->set_at->line, want.line);
        EXPECT_EQ(got->set_at->value, want.value);
    }
}

TEST(KeyEngine, ClientListingNamesEveryKeyWithItsKindDefaultAndPlace) {
    TempDir tmp;
    const std::string part = tmp.Write("part.ini", "# the store\nQRYMASKBIT = 10\n");
    const std::string conf =
        tmp.Write("conf.ini", "[TIDEFS]\nqrymaskbit = 9\nINCLUDE = " + part +
                                  "\nBINTRANS=maybe\nQRYTYPE=TEMP\n[TIDEFS_RULE]\nTARGET=a.log\n");
    TfsInfo info;
    ASSERT_TRUE(info.Load(conf.c_str(), S_IFREG | 0640, S_IFDIR | 0750, 0, 0, nullptr));
    // The row count comes from the table itself, so a new main key does not break the size check.
    const size_t rows = static_cast<size_t>(tfs_main_keys().end() - tfs_main_keys().begin());
    std::vector<TfsKeyListing> listing = tfs_main_keys().List(&info.main_keys_set);
    // The include's line wins over the earlier one; a skipped value notes nothing.
    ExpectListing(listing, rows, {{"QRYMASKBIT", "number", "8", 2, "10"}}, part);
    // The shown default is the built-in one even for a key that is set: QRYTYPE still shows memory
    // beside its value TEMP.
    ExpectListing(listing, rows,
                  {{"QRYTYPE", "memory, temporary or file", "memory", 5, "TEMP"},
                   {"BINTRANS", "yes/no", "no", 0, ""},
                   {"DTORCTP", "path of an existing file", "libqryrelay.so.1", 0, ""},
                   {"METRICS", "host:port", "(none)", 0, ""},
                   {"BYTELIMIT", "number", "134217728", 0, ""}},
                  conf);
    // This text fixes both the names and their order, so a change to the rule keys has to be made
    // here as well.
    EXPECT_EQ(tfs_rule_keys().Names(), "TARGET, TRUNS, OUTPUTFILE, PLUGIN, DEFAULTALL, ALLOW, DENY");
    info.Clean();
    EXPECT_EQ(info.main_keys_set.Find("QRYMASKBIT"), nullptr) << "Clean forgets the places";
}

TEST(KeyEngine, ServerListingNamesEveryKeyWithItsKindDefaultAndPlace) {
    TempDir tmp;
    const std::string conf = tmp.Write(
        "conf.yaml", "TIDEFSSVR:\n  type: b\n  file_basedir: " + tmp.path() +
                         "/out\n  QRYFILE: /x.qry\n  QRYTYPE: file\n  TRANSCONF: '{\"CORVEX\": {}}'\n");
    // The YAML walk knows its file when a report is set, as a check sets one.
    TfsConfReport report(true);
    // The scope has to be in force before Load, since the places are noted during the load.
    TfsConfReportScope scope(&report);
    TfsSvrInfo info;
    ASSERT_TRUE(info.Load(conf.c_str(), nullptr));
    const size_t rows = static_cast<size_t>(tfssvr_main_keys().end() - tfssvr_main_keys().begin());
    ExpectListing(tfssvr_main_keys().List(&info.MainKeysSet()), rows,
                  {{"TYPE", "file, transfer or both", "file", 2, "b"},
                   {"FILE_BASEDIR", "directory (made)", "(none)", 3, tmp.path() + "/out"},
                   {"QRYTYPE", "memory or file", "memory", 5, "file"},
                   {"DTORTHREADCNT", "number", "1", 0, ""},
                   {"DELIVERY_STATE", "absolute path", "(none)", 0, ""}},
                  conf);
}

}  // namespace
