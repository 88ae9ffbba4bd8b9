#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_ini.h"
#include "tests/support/tfs_test_support.h"

namespace {

namespace fs = std::filesystem;

using tfs_test::LogCapture;
using tfs_test::TempDir;

// Copies the list so that EXPECT_EQ can compare it with a vector literal, order and duplicates
// included.
std::vector<std::string> ToVector(const strlst_t& list) { return {list.begin(), list.end()}; }

// Reading the same content with LF and with CR LF endings, and without a final end of line.
class IniLineEndings : public ::testing::TestWithParam<const char*> {};

// A '#' starts a comment only as the first non-blank character, so "\t# indented" goes while
// "/a#b" stays whole. Trimming touches the ends only: "\tkey\t=\tvalue\t" keeps the tabs around
// its equals sign. The include keyword must match in case and as a whole word, which leaves the
// two lookalike lines as ordinary text.
TEST_P(IniLineEndings, DropsCommentsAndBlanksAndTrimsEveryLine) {
    const std::string eol = GetParam();
    TempDir dir;
    std::string content = std::string("# leading comment") + eol + eol + "   " + eol +
                          "[TIDEFS]" + eol + "  QRYTYPE = memory  " + eol + "\t# indented" +
                          eol + "TARGET = /a#b" + eol + "\tkey\t=\tvalue\t" + eol +
                          "include = lower-case is an ordinary line" + eol +
                          "MYINCLUDE = not an include" + eol + "last line without end";
    std::string file = dir.Write("conf.ini", content);
    strlst_t lines, loaded;
    ASSERT_TRUE(read_ini_file_contents(file.c_str(), lines, loaded));
    EXPECT_EQ(ToVector(lines),
              (std::vector<std::string>{"[TIDEFS]", "QRYTYPE = memory", "TARGET = /a#b",
                                        "key\t=\tvalue", "include = lower-case is an ordinary line",
                                        "MYINCLUDE = not an include", "last line without end"}));
    // The file passed in is itself recorded as loaded, even when it includes nothing.
    EXPECT_EQ(ToVector(loaded), std::vector<std::string>{file});
}

INSTANTIATE_TEST_SUITE_P(Endings, IniLineEndings, ::testing::Values("\n", "\r\n"));

TEST(IniRead, CommentsAndBlanksOnlyGiveNoLines) {
    TempDir dir;
    std::string file = dir.Write("empty.ini", "# one\n\n  \t\r\n#two\n");
    // The entry already in the list must survive, since the reader appends to lines and does not
    // clear it.
    strlst_t lines{"kept from before"}, loaded;
    ASSERT_TRUE(read_ini_file_contents(file.c_str(), lines, loaded));
    EXPECT_EQ(ToVector(lines), std::vector<std::string>{"kept from before"});
}

TEST(IniRead, IncludedLinesLandAtTheIncludeLine) {
    TempDir dir;
    fs::create_directory(dir.path() + "/sub");
    std::string inner = dir.Write("sub/inner.ini", "X = 1\n# inner comment\nY = 2");
    std::string middle = dir.Write("sub/middle.ini", "M1\nINCLUDE=" + inner + "\nM2\n");
    // A path with "." and ".." components is resolved before it is read.
    std::string top = dir.Write("top.ini", "A\n  INCLUDE  =  " + dir.path() +
                                               "/sub/../sub/./middle.ini  \nB\n");
    strlst_t lines, loaded;
    ASSERT_TRUE(read_ini_file_contents(top.c_str(), lines, loaded));
    // Each include is expanded in place and reading then resumes after it: A, then M1 from the
    // middle file, X and Y from the inner one, back to M2, and last B. The inner file has no final
    // end of line, yet Y = 2 does not run into M2.
    EXPECT_EQ(ToVector(lines), (std::vector<std::string>{"A", "M1", "X = 1", "Y = 2", "M2", "B"}));
    // Paths are listed in the order the files are entered, in canonical form, so the
    // "/sub/../sub/./" spelling is gone.
    EXPECT_EQ(ToVector(loaded), (std::vector<std::string>{top, middle, inner}));
}

TEST(IniRead, RelativeIncludeIsTakenFromTheWorkingDirectory) {
    TempDir dir;
    dir.Write("part.ini", "P = 1\n");
    std::string top = dir.Write("top.ini", "INCLUDE = part.ini\n");
    std::string cwd = fs::current_path().string();
    fs::current_path(dir.path());
    strlst_t lines, loaded;
    bool ok = read_ini_file_contents("top.ini", lines, loaded);
    // The working directory belongs to the whole process, so it is restored before any ASSERT can
    // leave the test early.
    fs::current_path(cwd);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ToVector(lines), std::vector<std::string>{"P = 1"});
    // Both names were given as relative paths, but the loaded list holds absolute ones.
    EXPECT_EQ(ToVector(loaded), (std::vector<std::string>{top, dir.path() + "/part.ini"}));
}

// Every way a file can be met twice in one load fails the whole read, naming the second visit
// with the path as written and its canonical form, then the include line that led there.
TEST(IniRead, AFileIsReadAtMostOncePerLoad) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name, content ("@" = dir)
        std::vector<std::string> messages;
    };
    TempDir dir;
    const std::string d = dir.path();
    const std::vector<Case> cases = {
        {"self include",
         {{"top.ini", "A\nINCLUDE = @/top.ini\n"}},
         {"file(" + d + "/top.ini:" + d + "/top.ini) is already loaded.",
          "Failed to load include file(" + d + "/top.ini:2)"}},
        {"loop through another file",
         {{"top.ini", "INCLUDE = @/b.ini\n"}, {"b.ini", "# b\n\nINCLUDE = @/./top.ini\n"}},
         {"file(" + d + "/./top.ini:" + d + "/top.ini) is already loaded.",
          "Failed to load include file(" + d + "/./top.ini:3)",
          "Failed to load include file(" + d + "/b.ini:1)"}},
        {"same file from two places",
         {{"top.ini", "INCLUDE = @/b.ini\nINCLUDE = @/c.ini\n"},
          {"b.ini", "INCLUDE = @/shared.ini\n"},
          {"c.ini", "C\n#\nINCLUDE = @/shared.ini\n"},
          {"shared.ini", "S\n"}},
         {"file(" + d + "/shared.ini:" + d + "/shared.ini) is already loaded.",
          "Failed to load include file(" + d + "/shared.ini:3)",
          "Failed to load include file(" + d + "/c.ini:2)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so each writes every file it is going to read.
        for (const auto& [name, content] : c.files) {
            std::string text = content;
            // The search restarts at the beginning after each replacement, so it ends only if the
            // directory path has no '@' of its own.
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, d);
            dir.Write(name, text);
        }
        LogCapture log(TFSDBG_ERR);
        strlst_t lines, loaded;
        EXPECT_FALSE(read_ini_file_contents((d + "/top.ini").c_str(), lines, loaded));
        std::string text = log.Text();
        size_t at = 0;
        for (const auto& m : c.messages) {
            // Searching from the end of the previous match enforces the order. A missing message
            // leaves the position unchanged, so the later ones are still checked.
            size_t found = text.find(m, at);
            EXPECT_NE(found, std::string::npos) << "missing in order: " << m << "\n" << text;
            if (found != std::string::npos) at = found + m.size();
        }
    }
}

TEST(IniRead, MissingIncludeNamesTheLineCountedOverAllLines) {
    TempDir dir;
    std::string missing = dir.path() + "/missing.ini";
    std::string top = dir.Write("top.ini", "# comment\n\nKEY = v\n   \nINCLUDE = " + missing + "\n");
    LogCapture log(TFSDBG_ERR);
    strlst_t lines, loaded;
    EXPECT_FALSE(read_ini_file_contents(top.c_str(), lines, loaded));
    std::string text = log.Text();
    size_t first = text.find("Could not convert realpath from file(" + missing + ")");
    size_t second = text.find("Failed to load include file(" + missing + ":5)");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
}

TEST(IniRead, RefusesSourcesThatAreNoFile) {
    TempDir dir;
    struct Case {
        const char* path;
        std::string message;
    };
    // Needs a named string that outlives the table, which stores only a pointer to its characters.
    const std::string missing = dir.path() + "/none.ini";
    // Null and empty paths share one message. A missing file already fails when its path is
    // resolved, whereas a directory resolves and fails at opening.
    const Case cases[] = {
        {nullptr, "path is empty."},
        {"", "path is empty."},
        {missing.c_str(), "Could not convert realpath from file(" + missing + ")"},
        {dir.path().c_str(),
         "Could not open(read only) file(" + dir.path() + ":" + dir.path() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log(TFSDBG_ERR);
        strlst_t lines, loaded;
        EXPECT_FALSE(read_ini_file_contents(c.path, lines, loaded));
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        EXPECT_TRUE(lines.empty());
    }
}

TEST(IniKeyValue, SplitsAtTheFirstEqualsSign) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // The key is trimmed and uppercased, while the value is trimmed but keeps its case and any
    // further equals signs, as in "/var/Log/a=b=c". Without an equals sign the whole line becomes
    // the key, section headers included, and the value is empty.
    const Case cases[] = {
        {"QRYTYPE=memory", "QRYTYPE", "memory"},
        {"  OutputFile  =  /var/Log/a=b=c  ", "OUTPUTFILE", "/var/Log/a=b=c"},
        {"\tallow\t=\t\"x\", \"y\"\t", "ALLOW", "\"x\", \"y\""},
        {"[TIDEFS_Rule]", "[TIDEFS_RULE]", ""},
        {"  lonely word  ", "LONELY WORD", ""},
        {"key =", "KEY", ""},
        {"= value only", "", "value only"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The old contents show that both outputs are overwritten, even for an empty line.
        std::string key = "stale", value = "stale";
        parse_ini_keyvalue(c.line, key, value);
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST(IniValueList, SplitsQuotedElementsAndKeepsTheirQuotes) {
    struct Case {
        const char* value;
        std::vector<std::string> elements;
    };
    // Splitting goes on only while an element begins with a quote. The first unquoted element
    // takes the rest of the value, so "rest, with, commas" stays in one piece. Commas inside
    // quotes do not split, a trailing comma adds no empty element, and an unclosed quote runs to
    // the end of the value.
    const Case cases[] = {
        {"", {}},
        {"plain, text, stays whole", {"plain, text, stays whole"}},
        {"\"pattern\", \"replacement\"", {"\"pattern\"", "\"replacement\""}},
        {"\"a\",\"b\",  \t\"c\"", {"\"a\"", "\"b\"", "\"c\""}},
        {"\"one, with comma\"", {"\"one, with comma\""}},
        {"\"x,y\" , \"z\"", {"\"x,y\"", "\"z\""}},
        {"\"quoted\", rest, with, commas", {"\"quoted\"", "rest, with, commas"}},
        {"\"last\",", {"\"last\""}},
        {"\"last\" ,  ", {"\"last\""}},
        {"\"unterminated", {"\"unterminated"}},
        {"\"unterminated, inner", {"\"unterminated, inner"}},
        {"\"open at the end,", {"\"open at the end,"}},
    };
    for (const auto& c : cases) {
        // Unlike the file reader, this parser replaces what the list held, so an empty value must
        // leave it empty.
        strlst_t list{"stale"};
        parse_ini_value_list(c.value, list);
        EXPECT_EQ(ToVector(list), c.elements) << c.value;
    }
}

}  // namespace
