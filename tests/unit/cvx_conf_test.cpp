/*
 * Tests how a configuration source is classified from a path or inline text, how strictly inline
 * JSON is parsed, and how a missing text is looked up in environment variables. It also drives the
 * stack that tells a YAML walker when a skipped value is complete, and checks the printed version.
 * Most tests are tables of cases run through one loop, with the case name in the failure message.
 * Files live in a temporary directory per test, and the lookup cases use variables of their own,
 * so cases do not affect each other.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tfs_version.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "tests/support/tfs_test_support.h"

namespace {

namespace fs = std::filesystem;

using tfs_test::ScopedEnv;
using tfs_test::TempDir;

// The expected codes are -1 for no text, 0 for text of no usable kind, 1 for INI, 2 for YAML, 3
// for a JSON file and 4 for inline JSON.
TEST(CvxConfType, TellsEachKindOfSource) {
    TempDir dir;
    // A directory whose name ends like an INI file: the extension must not be trusted before the
    // path is known to be a regular file.
    fs::create_directory(dir.path() + "/subdir.ini");
    struct Case {
        const char* name;
        std::string text;  // a path, or inline text
        int type;
    };
    const std::string d = dir.path() + "/";
    // A known extension beats the content: a.ini holds a YAML line and is still 1, and a.yaml
    // holds an INI section and is still 2. Content decides only for other names, by the first line
    // that is neither blank nor a comment. There the separator that comes first counts, so "SERVER
    // = host: 1" is INI and "A: b=c" is YAML.
    const Case cases[] = {
        {"empty text", "", -1},
        {"blanks only", " \t\r\n", -1},
        {"ini by extension", dir.Write("a.ini", "KEY: looks like yaml\n"), 1},
        {"conf by extension", dir.Write("a.conf", "{\"a\": 1}\n"), 1},
        {"extension in capitals", dir.Write("a.INI", "[TIDEFS]\n"), 1},
        {"yaml by extension", dir.Write("a.yaml", "[TIDEFS]\n"), 2},
        {"yml by extension", dir.Write("a.yml", "TIDEFS: {}\n"), 2},
        {"json by extension", dir.Write("a.json", "TIDEFS: {}\n"), 3},
        {"ini section header", dir.Write("s1", "# comment\n\n  [TIDEFS]\nA = 1\n"), 1},
        {"ini key line", dir.Write("s2", "\xEF\xBB\xBFINCLUDE = /etc/x.ini\n"), 1},
        {"ini value holding a colon", dir.Write("s3", "SERVER = host: 1\n"), 1},
        {"yaml mapping", dir.Write("s4", "# c\nTIDEFS:\n  QRYTYPE: memory\n"), 2},
        {"yaml value holding an equals sign", dir.Write("s5", "A: b=c\r\n"), 2},
        {"yaml document start", dir.Write("s6", "---\nA: 1\n"), 2},
        {"yaml directive", dir.Write("s7", "%YAML 1.1\n---\n"), 2},
        {"yaml sequence", dir.Write("s8", "- a\n"), 2},
        {"json file by content", dir.Write("s9.txt", "\n  {\"TIDEFS\": {}}\n"), 3},
        {"comments only", dir.Write("s10", "# only\n\n"), 1},
        {"empty file", dir.Write("s11", ""), 1},
        {"no kind to tell", dir.Write("s12", "just words\n"), 0},
        {"hidden file name without extension", dir.Write(".yaml", "A = 1\n"), 1},
        {"missing file", d + "missing.ini", 0},
        {"directory", d + "subdir.ini", 0},
        {"inline json", "{\"TIDEFS\": {\"QRYTYPE\": \"memory\"}}", 4},
        {"inline json after blanks", " \n\t{\"a\": [1, 2.5e3, null]} \n", 4},
        {"inline text that is not json", "{TIDEFS: yaml flow}", 0},
        {"inline json with text after it", "{\"a\": 1} x", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_cvxconf_type(c.text.c_str()), c.type) << c.name;
    }
    // A null pointer gives the same answer as an empty text.
    EXPECT_EQ(check_cvxconf_type(nullptr), -1);
}

// The top level must be an object, so a valid JSON array or string alone is refused. Loose forms
// that many parsers let pass, such as a trailing comma, single quotes, a leading zero or a raw tab
// inside a string, are refused too.
TEST(CvxConfType, ChecksJsonSyntaxStrictly) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"{}", true},
        {" {\"a\":1} ", true},
        {"{\"a\": {\"b\": [true, false, null, -0, 1.5, 2E+10, \"s\"]}}", true},
        {"{\"esc\": \"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9\"}", true},
        {"{\"utf8\": \"\xC3\xA9\"}", true},
        {"", false},
        {"[1, 2]", false},
        {"\"text\"", false},
        {"{", false},
        {"{\"a\": 1,}", false},
        {"{\"a\" 1}", false},
        {"{a: 1}", false},
        {"{'a': 1}", false},
        {"{\"a\": 01}", false},
        {"{\"a\": 1.}", false},
        {"{\"a\": .5}", false},
        {"{\"a\": +1}", false},
        {"{\"a\": tru}", false},
        {"{\"a\": \"\\x\"}", false},
        {"{\"a\": \"\\u12G4\"}", false},
        {"{\"a\": \"raw\ttab\"}", false},
        {"{\"a\": \"open}", false},
        {"{\"a\": [1 2]}", false},
        {"{} {}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(right_check_json_string(c.text), c.ok) << c.text;
    }
    EXPECT_FALSE(right_check_json_string(nullptr));

    // Deep nesting is accepted up to a bound and refused beyond it, without a crash.
    auto nested = [](int depth) {
        // nested(2) gives {"a": [[]]}: the text stays valid JSON at any depth, so depth is the
        // only reason it can be refused.
        return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(right_check_json_string(nested(200).c_str()));
    // A parser that recursed once per bracket without a bound could run out of stack here. The
    // answer has to be false, not a crash.
    EXPECT_FALSE(right_check_json_string(nested(100000).c_str()));
}

// The order is the given text, then the file variable, then the JSON variable. The first one that
// is not blank decides, even when it turns out unusable: a file variable naming a missing file
// gives 0 although the JSON variable holds valid JSON.
TEST(CvxConfTypeEx, TakesAMissingTextFromTheEnvironment) {
    TempDir dir;
    const std::string ini = dir.Write("conf.ini", "[TIDEFS]\n");
    const std::string yaml = dir.Write("conf.yaml", "TIDEFS: {}\n");
    const std::string json = "{\"TIDEFS\": {}}";
    struct Case {
        const char* name;
        const char* text;
        const char* file_env;  // null: unset
        const char* json_env;
        int type;
        std::string out;
    };
    // Each variable takes only its own kind of source. JSON text in the file variable and a path
    // in the JSON variable both give 0, while the text itself is still handed back in out.
    const Case cases[] = {
        {"given text wins", ini.c_str(), yaml.c_str(), json.c_str(), 1, ini},
        {"given json text", json.c_str(), yaml.c_str(), nullptr, 4, json},
        {"given text that is unusable", "/no/such/file", yaml.c_str(), nullptr, 0,
         "/no/such/file"},
        {"file variable first", nullptr, yaml.c_str(), json.c_str(), 2, yaml},
        {"empty text as no text", "", ini.c_str(), nullptr, 1, ini},
        {"blank text as no text", "  ", ini.c_str(), nullptr, 1, ini},
        {"json variable next", "", "", json.c_str(), 4, json},
        {"blank file variable as unset", nullptr, " ", json.c_str(), 4, json},
        {"file variable holding json text", nullptr, json.c_str(), nullptr, 0, json},
        {"file variable naming a missing file", nullptr, "/no/such/file", json.c_str(), 0,
         "/no/such/file"},
        {"json variable holding a path", nullptr, nullptr, ini.c_str(), 0, ini},
        {"json variable holding bad json", nullptr, nullptr, "{oops", 0, "{oops"},
        {"nothing anywhere", nullptr, nullptr, nullptr, -1, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Names of their own per case, so that no case sees another's variables.
        std::string file_var = "CVXTEST_FILE_" + std::to_string(n);
        // The counter moves on only here, after both names are built, so the two variables of a
        // case share one number.
        std::string json_var = "CVXTEST_JSON_" + std::to_string(n++);
        ScopedEnv env;
        env.Set(file_var, c.file_env);
        env.Set(json_var, c.json_env);
        // The old content must be replaced in every case, including the one that finds nothing and
        // expects an empty string.
        std::string out = "stale";
        EXPECT_EQ(check_cvxconf_type_ex(c.text, file_var.c_str(), json_var.c_str(), &out), c.type)
            << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        // The same call without an output string must give the same type, so out is optional.
        EXPECT_EQ(check_cvxconf_type_ex(c.text, file_var.c_str(), json_var.c_str(), nullptr),
                  c.type)
            << c.name;
    }
}

// The text pointer leads into the very string that is written to. Clearing or assigning out before
// the text has been used would destroy the input.
TEST(CvxConfTypeEx, OutMayBeTheStringTheTextComesFrom) {
    TempDir dir;
    std::string conf = dir.Write("conf.yml", "A: 1\n");
    const std::string path = conf;
    EXPECT_EQ(check_cvxconf_type_ex(conf.c_str(), "CVXTEST_UNSET_F", "CVXTEST_UNSET_J", &conf), 2);
    EXPECT_EQ(conf, path);

    ScopedEnv env;
    env.Set("CVXTEST_SELF_JSON", "{\"A\": 1}");
    std::string empty;
    // The file variable's name is null here, which counts as no such variable, and the empty text
    // lets the lookup go on to the JSON variable.
    EXPECT_EQ(check_cvxconf_type_ex(empty.c_str(), nullptr, "CVXTEST_SELF_JSON", &empty), 4);
    EXPECT_EQ(empty, "{\"A\": 1}");
}

// Event sequences as a walker adds them after meeting an unknown key; the stack must report
// empty exactly after the value's last event.
TEST(CvxYamlDataStack, IsEmptyAgainOnceTheSkippedValueIsComplete) {
    using E = yaml_event_type_t;
    const E SC = YAML_SCALAR_EVENT, AL = YAML_ALIAS_EVENT;
    const E SS = YAML_SEQUENCE_START_EVENT, SE = YAML_SEQUENCE_END_EVENT;
    const E MS = YAML_MAPPING_START_EVENT, ME = YAML_MAPPING_END_EVENT;
    const E DS = YAML_DOCUMENT_START_EVENT, DE = YAML_DOCUMENT_END_EVENT;
    const E TS = YAML_STREAM_START_EVENT, TE = YAML_STREAM_END_EVENT;
    struct Case {
        const char* name;
        std::vector<E> events;
        std::vector<bool> empty_after;  // after each event
    };
    // A scalar on an empty stack is taken as a key and stays pending until its value ends. In {SC,
    // SS, SC, SC, SE} the key and the open sequence keep the stack filled, the inner scalars
    // change nothing, and SE removes the sequence and the key together. A container that comes
    // without a key empties the stack with its own end event.
    const Case cases[] = {
        {"key and scalar", {SC, SC}, {false, true}},
        {"key and alias", {SC, AL}, {false, true}},
        {"key and sequence", {SC, SS, SC, SC, SE}, {false, false, false, false, true}},
        {"key and empty mapping", {SC, MS, ME}, {false, false, true}},
        {"key and sequence of mappings",
         {SC, SS, MS, SC, SC, ME, MS, SC, SS, SC, SE, ME, SE},
         {false, false, false, false, false, false, false, false, false, false, false, false,
          true}},
        {"key and mapping of sequences",
         {SC, MS, SC, SS, SC, SS, SC, SE, SE, SC, SS, SE, ME},
         {false, false, false, false, false, false, false, false, false, false, false, false,
          true}},
        {"two skipped pairs in a row", {SC, SC, SC, MS, ME}, {false, true, false, false, true}},
        {"stray sequence", {SS, SC, SE}, {false, false, true}},
        {"stray mapping", {MS, SC, SC, ME}, {false, false, false, true}},
        {"stray document", {DS, MS, SC, SC, ME, DE}, {false, false, false, false, false, true}},
        {"stray stream", {TS, DS, SC, DE, TE}, {false, false, false, false, true}},
        {"lone scalar before an end", {SC, DE}, {false, true}},
    };
    for (const auto& c : cases) {
        CVXYamlDataStack stack;
        EXPECT_TRUE(stack.empty()) << c.name;
        // Must stop the test on a mismatch, since the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(c.events.size(), c.empty_after.size()) << c.name;
        for (size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_TRUE(stack.add(c.events[i])) << c.name << " event " << i;
            // Checked after every event, because a stack that empties too early would make the
            // walker treat part of the skipped value as its own keys.
            EXPECT_EQ(stack.empty(), c.empty_after[i]) << c.name << " event " << i;
        }
    }
}

TEST(CvxYamlDataStack, RefusesEventsThatDoNotNest) {
    using E = yaml_event_type_t;
    struct Case {
        const char* name;
        std::vector<E> accepted;
        E refused;
    };
    // An end event must match the innermost open start. With nothing open there is nothing to
    // match, so an end is refused as well.
    const Case cases[] = {
        {"end with nothing open", {}, YAML_MAPPING_END_EVENT},
        {"sequence closed as mapping", {YAML_SCALAR_EVENT, YAML_SEQUENCE_START_EVENT},
         YAML_MAPPING_END_EVENT},
        {"mapping closed as sequence", {YAML_MAPPING_START_EVENT}, YAML_SEQUENCE_END_EVENT},
        {"document closed inside a mapping",
         {YAML_DOCUMENT_START_EVENT, YAML_MAPPING_START_EVENT}, YAML_DOCUMENT_END_EVENT},
        {"stream end with nothing open", {}, YAML_STREAM_END_EVENT},
    };
    for (const auto& c : cases) {
        CVXYamlDataStack stack;
        // The leading events have to be accepted, or the refusal below would come from a different
        // state than the case describes.
        for (E e : c.accepted) ASSERT_TRUE(stack.add(e)) << c.name;
        EXPECT_FALSE(stack.add(c.refused)) << c.name;
    }
}

TEST(CvxYamlDataStack, FollowsNestingDeeperThanItsFirstAllocation) {
    CVXYamlDataStack stack;
    const int depth = 1000;
    // A pending key at the bottom checks that it outlives all the nesting above it.
    ASSERT_TRUE(stack.add(YAML_SCALAR_EVENT));
    for (int i = 0; i < depth; ++i) {
        ASSERT_TRUE(stack.add(i % 2 ? YAML_SEQUENCE_START_EVENT : YAML_MAPPING_START_EVENT));
    }
    // The key and each open container take one entry, so 1 + 1000 gives 1001.
    EXPECT_EQ(stack.size(), static_cast<size_t>(depth + 1));
    // Runs backwards so that each end meets its own start: i = 999 is odd and opened last, as a
    // sequence, so a sequence end comes first. The last end, for i = 0, removes the outermost
    // mapping and the key under it.
    for (int i = depth - 1; i >= 0; --i) {
        EXPECT_FALSE(stack.empty());
        ASSERT_TRUE(stack.add(i % 2 ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT));
    }
    EXPECT_TRUE(stack.empty());
}

TEST(CvxVersion, PrintsVersionAndCommitOfThisBuild) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    corvex_print_version(fp);
    // C requires a repositioning or a flush between writing to a stream and reading from it; this
    // does both jobs and goes back to the start.
    rewind(fp);
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    std::string text(buf, n);
    // Compared with the build's own constants, so the test needs no change when the version does.
    EXPECT_NE(text.find(std::string("Version ") + TFS_VERSION_STRING), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("(commit: ") + TFS_GIT_COMMIT + ")"), std::string::npos)
        << text;
}

}  // namespace
