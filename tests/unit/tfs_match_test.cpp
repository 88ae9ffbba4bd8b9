/*
 * Checks how match entries are built from a pattern and a replacement, how a rule applies them to
 * a line, and how a list of them is copied. Text goes through build_tfs_match_pattern into
 * entries, the entries into a tfs_rule's match_list, and CvtPushData then takes a line and that
 * rule and gives back null, the same pointer or a separate buffer. Most tests are tables of cases
 * run by one loop, with the case name or expected text attached to failures. Refusals and warnings
 * are checked through the log, so a LogCapture is created before the call that should write to it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/tfs_info.h"
#include "client/tfs_match.h"
#include "tests/support/tfs_test_support.h"

using tfs_test::LogCapture;

namespace {

// The parts of an entry in one line: literals in single quotes, sub-matches as $n.
std::string DescribeParts(const tfs_match_pattern& entry) {
    // A negative index marks a literal part; zero or more is a sub-match number, with 0 the whole
    // match. The replacement "<$2>$1&" therefore reads '<'|$2|'>'|$1|$0, and an entry without
    // parts gives an empty string.
    std::string out;
    for (const tfs_replace_part* part : entry.replace_parts) {
        if (!out.empty()) out += "|";
        out += part->index < 0 ? "'" + part->literal + "'" : "$" + std::to_string(part->index);
    }
    return out;
}

// One accepted pattern: base is the expected base_str, and parts the expected replacement as
// DescribeParts prints it.
struct BuildCase {
    const char* name;
    const char* compptn;
    const char* replaceptn;
    bool is_regex;
    const char* base;
    const char* parts;
};

TEST(TfsMatchBuild, PlainAndQuotedPatternsAndTheirReplacements) {
    // Surrounding double quotes make a pattern an expression and are not part of base_str; quotes
    // further in are kept, so "a"b" gives a"b. An absent replacement and a quoted empty one
    // differ: the first yields the part $0, the second yields no parts at all.
    const BuildCase cases[] = {
        {"plain word ignores its replacement", "ERROR", "\"$1\"", false, "ERROR", ""},
        {"plain word keeps blanks and quotes inside", "a \"b\"", "", false, "a \"b\"", ""},
        {"expression without replacement is the whole match", "\"ab+c\"", "", true, "ab+c", "$0"},
        {"null replacement is the whole match", "\"x\"", nullptr, true, "x", "$0"},
        {"sub-matches, literals and ampersand", "\"(a+)-(b+)\"", "\"<$2>$1&\"", true,
         "(a+)-(b+)", "'<'|$2|'>'|$1|$0"},
        {"nine is the last sub-match; leading zero allowed", "\"x\"", "\"$9$09\"", true, "x",
         "$9|$9"},
        {"dollar zero is the whole match", "\"x\"", "\"[$0]\"", true, "x", "'['|$0|']'"},
        {"escaped quote, dollar, ampersand and backslash", "\"x\"", R"("\"\$\&\\")", true, "x",
         "'\"$&\\'"},
        {"two quotes with nothing between have no parts", "\"x\"", "\"\"", true, "x", ""},
        {"inner quotes of the expression stay", "\"a\"b\"", "", true, "a\"b", "$0"},
    };
    for (const auto& c : cases) {
        // The builder returns a raw pointer that the caller must delete, hence the unique_ptr.
        std::unique_ptr<tfs_match_pattern> entry(build_tfs_match_pattern(c.compptn, c.replaceptn));
        // Fatal on purpose: the checks below dereference the entry.
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->is_regex, c.is_regex) << c.name;
        EXPECT_EQ(entry->base_str, c.base) << c.name;
        EXPECT_EQ(DescribeParts(*entry), c.parts) << c.name;
    }
}

TEST(TfsMatchBuild, StrayBackslashIsDroppedWithAWarning) {
    LogCapture log;
    std::unique_ptr<tfs_match_pattern> entry(build_tfs_match_pattern("\"x\"", R"("a\qb")"));
    ASSERT_TRUE(entry);
    // The unknown escape \q loses its backslash but keeps its letter, and the entry is still
    // built.
    EXPECT_EQ(DescribeParts(*entry), "'aqb'");
    EXPECT_TRUE(log.Has(R"(replaceptn("a\qb") has single "\" word, so it is skipped.)"))
        << log.Text();
}

// One refused pair and the text the log must hold for it. Where the message goes on with the regex
// library's own wording, error stops before it.
struct RefuseCase {
    const char* compptn;
    const char* replaceptn;
    const char* error;
};

TEST(TfsMatchBuild, RefusalsNameTheirCause) {
    // The closing quote must be the last character and unescaped, so "ab"c", a blank after the
    // quote and "a\" are all refused. Digits after '$' are read as one number: $10 is an error,
    // not $1 followed by a 0, and the very long number is refused with the same message instead of
    // wrapping into range.
    const RefuseCase cases[] = {
        {nullptr, "", "compptn is empty."},
        {"", "", "compptn is empty."},
        {"\"\"", "", "compptn(\"\") does not terminate '\"' character."},
        {"\"", "", "compptn(\") does not terminate '\"' character."},
        {"\"abc", "", "compptn(\"abc) does not terminate '\"' character."},
        {"\"a(\"", "", "Failed to compile compptn(a() regex, error is "},
        {"\"x\"", "x", "replaceptn(x) does not start '\"' character."},
        {"\"x\"", "\"abc", "replaceptn(\"abc) is regex, but there is no terminate character(\")."},
        {"\"x\"", "\"ab\"c\"", "replaceptn(\"ab\"c\") is regex, but there is no terminate character(\")."},
        {"\"x\"", "\"ab\" ", "replaceptn(\"ab\" ) is regex, but there is no terminate character(\")."},
        {"\"x\"", R"("a\")", R"(replaceptn("a\") is regex, but there is no terminate character(").)"},
        {"\"x\"", "\"$a\"", "replaceptn(\"$a\") is regex, but it has '$' without number after it."},
        {"\"x\"", "\"$\"", "replaceptn(\"$\") is regex, but it has '$' without number after it."},
        {"\"x\"", "\"$10\"", "replaceptn(\"$10\") is regex, but it has '$10'. '$x' parameter must be under 10."},
        {"\"x\"", "\"a$123b\"", "replaceptn(\"a$123b\") is regex, but it has '$123'. '$x' parameter must be under 10."},
        {"\"x\"", "\"$99999999999\"", "'$x' parameter must be under 10."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        tfs_match_pattern* entry = build_tfs_match_pattern(c.compptn, c.replaceptn);
        // Not fatal, so the remaining cases still run; an entry built by mistake is deleted below,
        // and deleting null does nothing.
        EXPECT_EQ(entry, nullptr) << c.error;
        delete entry;
        EXPECT_TRUE(log.Has(c.error)) << "want: " << c.error << "\ngot: " << log.Text();
    }
}

// A rule with the given default and entries (pattern, replacement).
std::unique_ptr<tfs_rule> MakeRule(bool deny_default,
                                   const std::vector<std::pair<const char*, const char*>>& entries) {
    // The match list takes the raw entry pointers in the order given, which matters because the
    // first matching entry decides.
    auto rule = std::make_unique<tfs_rule>();
    rule->deny_default = deny_default;
    // The first character of each pattern is read, so a pattern here may be empty but not null.
    for (const auto& [compptn, replaceptn] : entries) {
        // "" stands for an ALLOW or DENY without value: the entry that matches every line
        tfs_match_pattern* entry = compptn[0] == '\0' ? build_tfs_match_any()
                                                      : build_tfs_match_pattern(compptn, replaceptn);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed build is
        // reported here and the null is kept out of the list.
        EXPECT_TRUE(entry) << compptn;
        if (entry) rule->match_list.push_back(entry);
    }
    return rule;
}

// Drop is a null result with length 0, Same is the caller's own pointer, and Rewrite is a separate
// buffer the caller must free.
enum class Want { Drop, Same, Rewrite };

struct CvtCase {
    const char* name;
    // Decides what a match means: with true, a matching line passes and others drop; with false, a
    // matching line drops and others pass unchanged.
    bool deny_default;
    std::vector<std::pair<const char*, const char*>> entries;
    std::string line;  // without its terminating NUL
    Want want;
    std::string rewritten;  // for Rewrite, without its NUL
};

TEST(TfsCvtPushData, DefaultsFirstMatchAndRewriting) {
    // A rewrite outputs the replacement and one line end, not the text around the match: "id 42
    // ok\n" with [0-9]+ becomes "42\n". A lone CR is kept as the end, while CR LF or no end at all
    // gives LF. For "hello world\n" the groups are hello and world, so "$2 $1!" gives "world
    // hello!\n".
    const CvtCase cases[] = {
        {"deny default without entries drops", true, {}, "any line\n", Want::Drop, ""},
        {"allow default without entries passes", false, {}, "any line\n", Want::Same, ""},
        {"deny default, plain match passes unchanged", true, {{"ERR", ""}}, "an ERR here\n",
         Want::Same, ""},
        {"plain match is case-sensitive", true, {{"ERR", ""}}, "an err here\n", Want::Drop, ""},
        {"unquoted word passes unchanged even with a replacement", true, {{"ERR", "\"X\""}},
         "ERR 1\n", Want::Same, ""},
        {"empty plain entry passes everything", true, {{"", ""}}, "x\n", Want::Same, ""},
        {"empty plain entry denies everything", false, {{"", ""}}, "x\n", Want::Drop, ""},
        {"expression outputs the matched word and LF", true, {{"\"[0-9]+\"", ""}},
         "id 42 ok\n", Want::Rewrite, "42\n"},
        {"carriage return end is kept", true, {{"\"[0-9]+\"", ""}}, "id 42 ok\r", Want::Rewrite,
         "42\r"},
        {"no line end gets LF", true, {{"\"[0-9]+\"", ""}}, "id 42 ok", Want::Rewrite, "42\n"},
        {"CR LF ends in LF", true, {{"\"[0-9]+\"", ""}}, "id 42 ok\r\n", Want::Rewrite, "42\n"},
        {"whole match by number", true, {{"\"[0-9]+\"", "\"[$0]\""}}, "id 42 ok\n",
         Want::Rewrite, "[42]\n"},
        {"groups reordered", true, {{"\"^([a-z]+) ([a-z]+)\"", "\"$2 $1!\""}}, "hello world\n",
         Want::Rewrite, "world hello!\n"},
        {"group that took no part adds nothing", true, {{"\"(a)|(b)\"", "\"[$1][$2]\""}}, "b\n",
         Want::Rewrite, "[][b]\n"},
        {"escaped specials come out as themselves", true, {{"\"x\"", R"("\"\$\&\\")"}}, "x\n",
         Want::Rewrite, "\"$&\\\n"},
        {"two quotes leave only the line end", true, {{"\"x\"", "\"\""}}, "x\r", Want::Rewrite,
         "\r"},
        {"replacement longer than twice the line", true, {{"\"a\"", "\"&&&&&&&&&&&&\""}}, "a",
         Want::Rewrite, "aaaaaaaaaaaa\n"},
        // What an expression sees ends before the line's end, so a rewrite holds one end.
        {"a sub-match never takes the line end", true, {{"\"error[[:space:]]*\"", ""}},
         "error\n", Want::Rewrite, "error\n"},
        {"a whole-line group takes no CR of CR LF", true, {{"\"(.*)\"", "\"$1!\""}},
         "abc\r\n", Want::Rewrite, "abc!\n"},
        {"an end anchor matches before the line end", true, {{"\"ok$\"", ""}}, "id ok\r\n",
         Want::Rewrite, "ok\n"},
        {"LF and CR in the replacement become blanks", true, {{"\"x\"", "\"a\nb\rc\""}}, "x\n",
         Want::Rewrite, "a b c\n"},
        {"first match wins: plain before expression", true, {{"ERR", ""}, {"\"ERR\"", "\"X\""}},
         "ERR 1\n", Want::Same, ""},
        {"first match wins: expression before plain", true, {{"\"ERR\"", "\"X\""}, {"ERR", ""}},
         "ERR 1\n", Want::Rewrite, "X\n"},
        {"later entry matches when the first does not", true, {{"nope", ""}, {"\"[0-9]\"", ""}},
         "a1\n", Want::Rewrite, "1\n"},
        {"allow default: a matching entry drops", false, {{"debug", ""}}, "debug line\n",
         Want::Drop, ""},
        {"allow default: replacement never applies", false, {{"\"^x\"", "\"y\""}}, "abc\n",
         Want::Same, ""},
        {"allow default: expression match drops", false, {{"\"^x\"", "\"y\""}}, "xyz\n",
         Want::Drop, ""},
    };
    for (const auto& c : cases) {
        auto rule = MakeRule(c.deny_default, c.entries);
        // The call takes a writable buffer whose length counts the terminating NUL, so "x\n" is
        // passed with length 3.
        std::vector<char> data(c.line.begin(), c.line.end());
        data.push_back('\0');
        // A start value no case expects, so a call that leaves outlen unset fails the checks
        // below.
        size_t outlen = 12345;
        char* result = CvtPushData(data.data(), data.size(), rule.get(), outlen);
        switch (c.want) {
        case Want::Drop:
            EXPECT_EQ(result, nullptr) << c.name;
            EXPECT_EQ(outlen, 0u) << c.name;
            break;
        case Want::Same:
            EXPECT_EQ(result, data.data()) << c.name << ": no copy for an unchanged line";
            EXPECT_EQ(outlen, data.size()) << c.name;
            break;
        case Want::Rewrite:
            // Both checks are fatal: a null could not be read as a string, and a result equal to
            // the input would mean that no separate buffer was made.
            ASSERT_NE(result, nullptr) << c.name;
            ASSERT_NE(result, data.data()) << c.name;
            EXPECT_EQ(std::string(result), c.rewritten) << c.name;
            // The length counts the NUL: "42\n" is reported as 4.
            EXPECT_EQ(outlen, c.rewritten.size() + 1) << c.name;
            EXPECT_EQ(result[outlen - 1], '\0') << c.name;
            break;
        }
        // An unchanged line is the vector's own memory and must not be freed; a rewritten one is
        // released with free, not delete.
        if (result && result != data.data()) free(result);
    }
}

TEST(TfsCvtPushData, RefusesMissingArguments) {
    // An allow rule without entries passes every line, so a null result below can come only from
    // the argument check.
    auto rule = MakeRule(false, {});
    char line[] = "x\n";
    struct {
        char* data;
        size_t length;
        const tfs_rule* rule;
    } cases[] = {
        {nullptr, 3, rule.get()},
        {line, 0, rule.get()},
        {line, sizeof(line), nullptr},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Starts nonzero to show that a refused call also resets the length.
        size_t outlen = 7;
        EXPECT_EQ(CvtPushData(c.data, c.length, c.rule, outlen), nullptr);
        EXPECT_EQ(outlen, 0u);
        EXPECT_TRUE(log.Has("Parameters are wrong."));
    }
}

TEST(TfsMatchDuplicate, CopyWorksAfterTheSourceIsGone) {
    auto source = MakeRule(true, {{"keep", ""}, {"\"v=([0-9]+)\"", "\"<$1>\""}});
    // Only the list is copied, so this rule keeps the deny_default it was constructed with. The
    // checks below rely on that being true, since otherwise a match would drop the line.
    auto copy = std::make_unique<tfs_rule>();
    ASSERT_TRUE(duplicate_match_list(source->match_list, copy->match_list));
    // Releasing the source's entries before the copy is used means a copy that merely shared their
    // pointers could not pass the rest of the test.
    release_tfs_match_list(source->match_list);
    source.reset();

    // Fatal because the next lines index both entries.
    ASSERT_EQ(copy->match_list.size(), 2u);
    EXPECT_FALSE(copy->match_list[0]->is_regex);
    EXPECT_EQ(copy->match_list[0]->base_str, "keep");
    EXPECT_TRUE(copy->match_list[1]->is_regex);
    EXPECT_EQ(DescribeParts(*copy->match_list[1]), "'<'|$1|'>'");

    char keep[] = "keep me\n";
    size_t outlen = 0;
    // The plain entry comes first and matches, so the array itself is returned and there is
    // nothing to free.
    EXPECT_EQ(CvtPushData(keep, sizeof(keep), copy.get(), outlen), keep);
    char value[] = "a v=17 b\n";
    // "keep" does not match here, so the copied expression is tried: sub-match 1 is 17, the parts
    // '<', $1 and '>' give <17>, and the LF is added back.
    char* rewritten = CvtPushData(value, sizeof(value), copy.get(), outlen);
    ASSERT_NE(rewritten, nullptr);
    EXPECT_STREQ(rewritten, "<17>\n");
    free(rewritten);
}

}  // namespace
