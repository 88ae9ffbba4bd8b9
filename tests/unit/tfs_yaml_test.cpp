/*
 * Checks how a walk over YAML or JSON configuration hands the value of one named top-level key to
 * a section loader and steps over everything else. The walk and the loader pull events from the
 * same libyaml parser, so a loader that took one event too many or too few would put the walk out
 * of step. RecordingLoader therefore consumes exactly one complete value and turns it into a
 * string. Comparing the recorded strings shows how often the loader completed, in which order, and
 * where in the text it stood. Captured log text then tells skipped input and the different
 * failures apart.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_yaml.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::LogCapture;
using tfs_test::TempDir;

// A section loader that reads exactly one value and writes it down in a compact form:
// scalars as they are, "[...]" for sequences, "{k=v ...}" style braces for mappings, "*" for
// an alias. Each call adds one entry to `values`.
struct RecordingLoader {
    std::vector<std::string> values;
    // Returned by the loader after a value was read in full, so a test can make the loader fail
    // without any fault in the text.
    bool result = true;

    // Pulls events until the value that starts at the parser's position is complete. Each start
    // event raises depth and each end event lowers it, while a scalar or alias leaves it alone, so
    // a lone scalar ends the loop after one round. For [second] the pieces are "[ " at depth 1,
    // "second " and "] " back at depth 0, which gives "[ second ]". On failure out may hold a
    // partial value.
    static bool ReadValue(yaml_parser_t* parser, std::string& out) {
        int depth = 0;
        do {
            yaml_event_t event;
            if (!yaml_parser_parse(parser, &event)) return false;
            bool ok = true;
            switch (event.type) {
            case YAML_SCALAR_EVENT:
                // Built from pointer and length, because a YAML scalar may contain NUL bytes. The
                // copy is needed since the event owns the bytes and is deleted below.
                out += std::string(reinterpret_cast<char*>(event.data.scalar.value),
                                   event.data.scalar.length) + " ";
                break;
            case YAML_ALIAS_EVENT: out += "* "; break;
            case YAML_SEQUENCE_START_EVENT: out += "[ "; ++depth; break;
            case YAML_MAPPING_START_EVENT: out += "{ "; ++depth; break;
            case YAML_SEQUENCE_END_EVENT: out += "] "; --depth; break;
            case YAML_MAPPING_END_EVENT: out += "} "; --depth; break;
            // Stream and document events can't be part of a value; meeting one means that no value
            // stands here, so the read fails.
            default: ok = false; break;
            }
            // Runs before the check of ok, so that a rejected event is released as well.
            yaml_event_delete(&event);
            if (!ok) return false;
        } while (depth > 0);
        // Drops the trailing space. The string can't be empty here, because each accepted event
        // appended a piece that ends in one.
        out.pop_back();
        return true;
    }

    // The returned function holds a pointer to this recorder, so the recorder must outlive it. A
    // value is stored before result is returned: a loader told to fail still leaves one entry,
    // whereas a parse error inside the value leaves none.
    TfsYamlSecLoader Loader() {
        return [this](yaml_parser_t* parser) {
            std::string value;
            if (!ReadValue(parser, value)) return false;
            values.push_back(value);
            return result;
        };
    }
};

struct WalkCase {
    const char* name;
    const char* text;
    const char* key;
    // Expected return of the walk. A text without the key still expects true with no values, so
    // absence is not an error.
    bool ok;
    std::vector<std::string> values;  // what the loader read, one entry per call
};

// The program's key is found wherever it stands in the top mapping, whatever the other keys
// carry, and only there.
TEST(YamlWalk, HandsOnlyTheProgramKeyToItsLoader) {
    const WalkCase cases[] = {
        {"empty text", "", "TIDEFS", true, {}},
        {"empty document", "---\n", "TIDEFS", true, {}},
        {"comments only", "# nothing here\n", "TIDEFS", true, {}},
        {"top mapping without the key", "OTHER: 1\nMORE: [a, b]\n", "TIDEFS", true, {}},
        {"scalar document", "just a scalar\n", "TIDEFS", true, {}},
        {"sequence document", "- TIDEFS\n- {TIDEFS: x}\n", "TIDEFS", true, {}},
        {"key alone", "TIDEFS:\n  QRYTYPE: memory\n", "TIDEFS", true, {"{ QRYTYPE memory }"}},
        {"key in any case", "tiDefs: v\n", "TIDEFS", true, {"v"}},
        {"key after a scalar", "OTHER: 1\nTIDEFS: v\n", "TIDEFS", true, {"v"}},
        {"key after a sequence of mappings",
         "CORVEX:\n  SERVER:\n    - {HOST: a, PORT: 1}\n    - HOST: b\n      PORT: [2, 3]\n"
         "TIDEFS: v\n",
         "TIDEFS", true, {"v"}},
        {"key after a mapping of sequences",
         "OTHER:\n  LIST_A: [1, 2, [3, [4]]]\n  LIST_B:\n    - x\n    - - y\n      - z\n"
         "  EMPTY_MAP: {}\n  EMPTY_SEQ: []\nTIDEFS: v\n",
         "TIDEFS", true, {"v"}},
        {"key nested in a skipped value is not the key",
         "OTHER: {TIDEFS: inner, deeper: [{TIDEFS: x}]}\nTIDEFS: outer\n", "TIDEFS", true,
         {"outer"}},
        {"key as a skipped value is not the key", "OTHER: TIDEFS\nNEXT: TIDEFS\n", "TIDEFS", true,
         {}},
        {"key twice", "TIDEFS: first\nOTHER: [x]\nTIDEFS: [second]\n", "TIDEFS", true,
         {"first", "[ second ]"}},
        {"client and server side by side (client)",
         "TIDEFSSVR: {FILE_UNIFY: /a}\nTIDEFS: {QRYTYPE: memory}\n", "TIDEFS", true,
         {"{ QRYTYPE memory }"}},
        {"client and server side by side (server)",
         "TIDEFSSVR: {FILE_UNIFY: /a}\nTIDEFS: {QRYTYPE: memory}\n", "TIDEFSSVR", true,
         {"{ FILE_UNIFY /a }"}},
        {"one document per section", "OTHER: 1\n---\nTIDEFS: v\n...\n", "TIDEFS", true, {"v"}},
        // A document of one scalar (an empty document is one) ends where it ends, so the
        // document after it is still read.
        {"empty document before the key's document", "---\n---\nTIDEFS: v\n", "TIDEFS", true,
         {"v"}},
        {"scalar document before the key's document", "just a scalar\n---\nTIDEFS: v\n",
         "TIDEFS", true, {"v"}},
        {"corvex node key", "TIDEFS: {A: 1}\nCORVEX: {MODE: SLAVE}\n", "CORVEX", true,
         {"{ MODE SLAVE }"}},
    };
    for (const auto& c : cases) {
        RecordingLoader rec;
        // The true marks the first argument as the configuration text itself; with false it is the
        // path of a file.
        EXPECT_EQ(LoadYaml(c.text, true, c.key, rec.Loader()), c.ok) << c.name;
        EXPECT_EQ(rec.values, c.values) << c.name;
    }
}

// Aliases are never followed; inside a skipped value they still stand for one value, so the
// keys after them keep their places.
TEST(YamlWalk, IgnoresAliasesWhereverTheyStand) {
    const WalkCase cases[] = {
        {"alias inside a skipped mapping",
         "BASE: &b {A: 1}\nOTHER: {X: *b, Y: [*b, *b]}\nTIDEFS: v\n", "TIDEFS", true, {"v"}},
        {"alias as the value of an unknown key", "A: &a 1\nB: *a\nTIDEFS: v\nC: *a\n", "TIDEFS",
         true, {"v"}},
        {"alias handed to the loader", "A: &a {X: 1}\nTIDEFS: *a\n", "TIDEFS", true, {"*"}},
    };
    for (const auto& c : cases) {
        RecordingLoader rec;
        // Captures at message level, since the notice about a skipped alias is looked up in the
        // log below.
        LogCapture log(TFSDBG_MSG);
        EXPECT_EQ(LoadYaml(c.text, true, c.key, rec.Loader()), c.ok) << c.name;
        EXPECT_EQ(rec.values, c.values) << c.name;
        // In the exempted case the loader itself consumes the alias event and records "*", so the
        // walk's notice is not asked for there.
        if (std::string(c.name) != "alias handed to the loader") {
            EXPECT_NE(log.Text().find("Got yaml alias(anchor) event in loop, but we does not "
                                      "support this event. Thus skip this event."),
                      std::string::npos)
                << c.name;
        }
    }
}

// JSON is walked like YAML, inline and from a file, compact or spread over lines.
TEST(YamlWalk, WalksJsonTextAndJsonFiles) {
    struct Case {
        const char* text;
        bool as_file;  // also written to a .json file and read from there
    };
    const Case cases[] = {
        {"{\"CORVEX\": {\"MODE\": \"SLAVE\", \"SERVER\": [\"a:1\", \"b:2\"]}, "
         "\"TIDEFS\": {\"QRYTYPE\": \"memory\", \"TIDEFS_RULE\": [{\"TARGET\": \"/x\"}]}}",
         true},
        {"{\"CORVEX\":{\"MODE\":\"SLAVE\",\"SERVER\":[\"a:1\",\"b:2\"]},"
         "\"TIDEFS\":{\"QRYTYPE\":\"memory\",\"TIDEFS_RULE\":[{\"TARGET\":\"/x\"}]}}",
         true},
        {"{\n  \"CORVEX\": {\n    \"MODE\": \"SLAVE\",\n    \"SERVER\": [\n      \"a:1\",\n"
         "      \"b:2\"\n    ]\n  },\n  \"TIDEFS\": {\n    \"QRYTYPE\": \"memory\",\n"
         "    \"TIDEFS_RULE\": [ { \"TARGET\": \"/x\" } ]\n  }\n}\n",
         true},
        // Tabs inside the braces, and around the text as an environment variable may carry it.
        {"\t{\n\t\"CORVEX\":\t{\"MODE\": \"SLAVE\", \"SERVER\": [\"a:1\",\t\"b:2\"]},\n"
         "\t\"TIDEFS\": {\"QRYTYPE\": \"memory\",\n\t\t\"TIDEFS_RULE\": [{\"TARGET\": \"/x\"}]}\n"
         "}\n\t\n",
         false},
    };
    // Quotes, tabs and line breaks yield no events of their own, so each layout must give this one
    // string. The CORVEX part is missing from it because that key's value is skipped.
    const std::string expected = "{ QRYTYPE memory TIDEFS_RULE [ { TARGET /x } ] }";
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        RecordingLoader inline_rec;
        EXPECT_TRUE(LoadYaml(c.text, true, "TIDEFS", inline_rec.Loader())) << c.text;
        // Compared with a list of one entry, so a second call of the loader would fail the test
        // too.
        EXPECT_EQ(inline_rec.values, std::vector<std::string>{expected}) << c.text;
        if (!c.as_file) continue;

        // The counter gives each text a file name of its own: conf0.json, conf1.json and so on.
        std::string file = dir.Write("conf" + std::to_string(n++) + ".json", c.text);
        RecordingLoader file_rec;
        EXPECT_TRUE(LoadYaml(file.c_str(), false, "TIDEFS", file_rec.Loader())) << c.text;
        EXPECT_EQ(file_rec.values, std::vector<std::string>{expected}) << c.text;
    }
}

TEST(YamlWalk, FailuresEndTheWalkWithTheirMessage) {
    TempDir dir;
    // Nothing is written under this name, so opening it fails with errno 2, which is ENOENT.
    const std::string missing = dir.path() + "/missing.yaml";
    // The flow mapping opened after TIDEFS is never closed, so the parser fails while the loader
    // is already reading the value. The string must stay alive and unchanged during the test, as
    // the case table keeps a pointer from c_str().
    std::string bad = dir.Write("bad.yaml", "TIDEFS: {A: 1\nOTHER: [\n");

    struct Case {
        const char* name;
        const char* conf;
        bool is_string;
        bool loader_result;
        // Needs to occur somewhere in the log. Texts that end in "errno = " leave the number open.
        std::string message;
        // Counts the values recorded, not the times the loader was entered: a loader stopped by a
        // syntax error inside its value counts as 0.
        size_t loader_calls;
    };
    // The first case repeats the key after the failing value; a count of 1 shows that the walk
    // stopped there. In the case with the error after the key, the loader has already recorded
    // "v", yet the walk as a whole must still return false.
    const Case cases[] = {
        {"loader fails", "OTHER: 1\nTIDEFS: {A: 1}\nTIDEFS: again\n", true, false,
         "Something error occured in loading TIDEFS section.", 1},
        {"syntax error inline", "OTHER: [a, b\nTIDEFS: v\n", true, true,
         "Could not parse event. errno = ", 0},
        // Inside the key's value the loader meets the error and the walk names the section.
        {"syntax error in the key's value", bad.c_str(), false, true,
         "Something error occured in loading TIDEFS section.", 0},
        {"syntax error after the key", "TIDEFS: v\nOTHER: {a: 1\n", true, true,
         "Could not parse event. errno = ", 1},
        {"missing file", missing.c_str(), false, true,
         "Could not open configuration file(" + missing + "). errno = 2", 0},
    };
    for (const auto& c : cases) {
        RecordingLoader rec;
        rec.result = c.loader_result;
        LogCapture log(TFSDBG_ERR);
        EXPECT_FALSE(LoadYaml(c.conf, c.is_string, "TIDEFS", rec.Loader())) << c.name;
        EXPECT_EQ(rec.values.size(), c.loader_calls) << c.name;
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.name << "\n" << log.Text();
    }
}

// The walk over a parser that the caller set up, and the message lines that tell a reader of
// the debug stream what was skipped.
TEST(YamlWalk, TopLevelWalkOverCallersParserNamesWhatItSkips) {
    const char* text = "OTHER:\n  - [1, 2]\nTIDEFS: v\n";
    yaml_parser_t parser;
    ASSERT_TRUE(yaml_parser_initialize(&parser));
    // libyaml keeps the pointer and does not copy the text, so the text has to outlive the parser.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text),
                                 strlen(text));
    RecordingLoader rec;
    LogCapture log(TFSDBG_MSG);
    bool ok = LoadYamlTopLevel(&parser, "TIDEFS", rec.Loader());
    // The parser belongs to the test, which deletes it whatever the walk returned. The result was
    // saved first, and the recorded values are copies that don't depend on the parser.
    yaml_parser_delete(&parser);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rec.values, std::vector<std::string>{"v"});
    // Expected in this order, though other lines may stand between them. The skipped value is [[1,
    // 2]], so its inner sequence and scalars are reported by the skipping loop, not by the main
    // one.
    const std::string lines[] = {
        "Start yaml stream event in loop",
        "Start yaml document event in loop",
        "Start yaml mapping event in loop",
        "Got yaml scalar event in loop, but unknown keyword(OTHER) for me. Thus stacks this "
        "event.",
        "Found start yaml sequence event in skipping event loop",
        "Got yaml scalar event in skipping event loop",
        "Found stop yaml sequence event in skipping event loop",
        "Stop yaml mapping event in loop",
        "Stop yaml document event in loop",
        "Stop yaml stream event in loop",
    };
    std::string logged = log.Text();
    size_t at = 0;
    for (const auto& line : lines) {
        size_t found = logged.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << logged;
        // The next search starts behind this match, which enforces the order and keeps one log
        // line from serving twice. After a miss the position stays, so the remaining lines are
        // still checked from the last match on.
        if (found != std::string::npos) at = found + line.size();
    }
}

}  // namespace
