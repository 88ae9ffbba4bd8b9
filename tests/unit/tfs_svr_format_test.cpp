// The server's output and time format languages: quote stripping, compiling and rendering.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "server/tfs_svr_format.h"
#include "tests/support/tfs_test_support.h"

using tfs_test::LogCapture;
using tfs_test::ScopedEnv;

namespace {

// 1970-01-02 03:04:05 UTC plus 123 ns.
constexpr time_t kSec = 86400 + 3 * 3600 + 4 * 60 + 5;
// With only three digits given, the zero padding shows: the fraction renders as 000000123.
constexpr long kNsec = 123;

// One received line, as Processing hands it over.
struct Line {
    const char* host = "host1";
    int32_t pid = 4321;
    const char* path = "dir/sub/app.log";
    struct timespec ts {kSec, kNsec};
    // Blanks at both ends and a final LF keep the two data codes apart: %L gives these bytes as
    // they are, %l gives "hello world".
    std::string data = "  hello world \n";
};

// Pins the zone and compiles one shared time format, so that kSec renders as 03:04:05 and not as
// that hour shifted by the machine's own zone. Tests that need another time format build their own
// list.
class SvrFormat : public ::testing::Test {
protected:
    void SetUp() override {
        env_.Set("TZ", "UTC");
        build_time_part_list("%H:%M:%S.%-", time_);
    }

    // The output string starts with stale text, so a test that goes through here also fails if
    // make_form_output_string appends instead of replacing. The data goes in with its length,
    // which lets a test pass bytes behind a NUL.
    std::string Render(const char* format, const Line& line = Line()) {
        tfssvr_form_part_list form;
        build_form_part_list(format, form);
        std::string out = "old content";
        make_form_output_string(out, form, time_, line.host, line.pid, line.path, &line.ts,
                                line.data.data(), line.data.size());
        return out;
    }

    ScopedEnv env_;
    tfssvr_time_part_list time_;
};

TEST(SvrFormatQuotes, GetStringContentStripsEnclosingQuotes) {
    struct Case {
        const char* value;
        std::string expected;
        bool warns;
    };
    // A quote counts only as the first character; the last quote in the value then closes it. In
    // "a"b"c that is the one before c, so the inner quote stays and the result is a"b. An opening
    // quote without a partner is dropped and logged, and the rest is kept.
    const Case cases[] = {
        {nullptr, "", false},
        {"", "", false},
        {"plain %L", "plain %L", false},
        {"x\"y\"", "x\"y\"", false},        // not starting with a quote: as it is
        {"\"%L\"", "%L", false},
        {"\"\"", "", false},
        {"\"a\"b\"c", "a\"b", false},       // cut at the last quote, the rest dropped
        {"\"%L\\n\" trailing", "%L\\n", false},
        {"\"open %L", "open %L", true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(get_string_content(c.value), c.expected) << (c.value ? c.value : "(null)");
        EXPECT_EQ(log.Has("string which starts '\"', but it is not terminated '\"'."), c.warns)
            << (c.value ? c.value : "(null)");
    }
}

// Every code, escape and odd form, rendered for one fixed line.
TEST_F(SvrFormat, EveryCodeAndEscapeRenders) {
    struct Case {
        const char* format;
        // A std::string rather than a char pointer, because one result contains a NUL byte; that
        // entry needs its explicit length.
        std::string expected;
        const char* logged;  // a log text that must appear, or null for "nothing logged"
    };
    // An unknown code loses only its %, so a%Qb gives aQb, while an unknown escape loses its
    // letter too, so \qy gives y. \x takes one or two hex digits: \x4g is byte 4 and then g, and
    // \xZ1 drops the Z and leaves 1. \0 ends the whole format, so the %L behind it is not
    // rendered, whereas \x00 puts a NUL byte into the text and goes on.
    const Case cases[] = {
        {"%L", "  hello world \n", nullptr},
        {"%l", "hello world", nullptr},
        {"%T", "03:04:05.000000123", nullptr},
        {"%t", "03:04:05.000000123", nullptr},
        {"%f", "app.log", nullptr},
        {"%F", "dir/sub/app.log", nullptr},
        {"%P|%p", "4321|4321", nullptr},
        {"%H|%h", "host1|host1", nullptr},
        {"%%", "%", nullptr},
        {"100%%%L", "100%  hello world \n", nullptr},
        {"[%H:%P] %F: %l\\n", "[host1:4321] dir/sub/app.log: hello world\n", nullptr},
        {"a%Qb", "aQb", "format string(a%Qb) has unknown %Q format, so skip % word."},
        {"keep%", "keep", "format string(keep%) last word is single %, so skip this word."},
        {"\\a\\b\\f\\n\\r\\t", "\a\b\f\n\r\t", nullptr},
        {"\\\"\\'\\?\\\\", "\"'?\\", nullptr},
        {"\\1\\8", std::string("\x01\x08", 2), nullptr},
        {"\\x41\\x6a\\x6B", "Ajk", nullptr},
        {"\\x4g", std::string("\x04g", 2), nullptr},
        {"a\\x4", std::string("a\x04", 2), nullptr},
        {"\\xZ1", "1", "\"\\xN\" in format string(\\xZ1) is wrong format, so skip this string."},
        {"a\\x00b", std::string("a\0b", 3), nullptr},
        {"a\\0b%L", "a", "format string(a\\0b%L) last word is single \\, so skip this word."},
        {"ab\\", "ab", "format string(ab\\) last word is single \\, so skip this word."},
        {"ab\\x", "ab", "format string(ab\\x) last word is single \\, so skip this word."},
        {"\\9x\\qy", "xy", "format string(\\9x\\qy) last word is single \\, so skip this word."},
        {"\\\xc3z", "z", "last word is single \\, so skip this word."},
        {"\"<%l>\" dropped", "<hello world>", nullptr},
        {"\"<%l>", "<hello world>", "string which starts '\"', but it is not terminated '\"'."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(Render(c.format), c.expected) << c.format;
        // A null text demands an empty log, so a valid format that compiles or renders with a
        // message fails.
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << c.format << "\n" << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "") << c.format;
        }
    }
}

// Neighbouring plain text, %% and escapes end up in one literal part, and only a code starts a new
// one: a%%b\n is a single literal, while <%T>%l needs four parts. Parts other than literals carry
// an empty text.
TEST_F(SvrFormat, CompiledPartsMergeLiteralsAndSplitAtCodes) {
    struct Case {
        const char* format;
        std::vector<int32_t> kinds;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"%L", {TFSSVR_FORM_DATA}, {""}},
        {"a%%b\\n", {TFSSVR_FORM_LITERAL}, {"a%b\n"}},
        {"<%T>%l", {TFSSVR_FORM_LITERAL, TFSSVR_FORM_TIME, TFSSVR_FORM_LITERAL,
                    TFSSVR_FORM_TRIMDATA},
         {"<", "", ">", ""}},
        {"%f%F%P%H", {TFSSVR_FORM_FILENAME, TFSSVR_FORM_FILEPATH, TFSSVR_FORM_PID,
                      TFSSVR_FORM_HOSTNAME},
         {"", "", "", ""}},
        {"x%", {TFSSVR_FORM_LITERAL}, {"x"}},
    };
    for (const Case& c : cases) {
        tfssvr_form_part_list list;
        // A part left in the list shows that a build empties it first; otherwise %L would give two
        // parts.
        list.push_back(tfssvr_form_part{TFSSVR_FORM_PID, "left over"});
        build_form_part_list(c.format, list);
        // Must end the test on a mismatch, because the loop below indexes the expected vectors by
        // the size of the compiled list.
        ASSERT_EQ(list.size(), c.kinds.size()) << c.format;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].kind, c.kinds[i]) << c.format << " part " << i;
            EXPECT_EQ(list[i].text, c.texts[i]) << c.format << " part " << i;
        }
    }
    LogCapture log;
    tfssvr_form_part_list list{tfssvr_form_part{}};
    build_form_part_list("", list);
    EXPECT_TRUE(list.empty());
    build_form_part_list(nullptr, list);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.Has("form is empty."));
}

TEST_F(SvrFormat, LineEdgesRender) {
    Line nul;
    // The explicit length keeps the bytes behind the NUL in the string. All eight reach the
    // renderer, yet %L stops after " ab" and %l trims that to "ab".
    nul.data = std::string(" ab\0cd \n", 8);
    EXPECT_EQ(Render("[%L][%l]", nul), "[ ab][ab]") << "data ends at its first NUL";

    Line blanks;
    blanks.data = "\t\r\n  \n";
    EXPECT_EQ(Render("[%l]", blanks), "[]");

    Line none;
    none.host = nullptr;
    none.path = nullptr;
    {
        tfssvr_form_part_list form;
        build_form_part_list("<%H|%f|%F|%L|%l|%P>", form);
        std::string out;
        // The data pointer is null while its length says 5: the null decides. The negative pid
        // shows that the number is printed signed.
        make_form_output_string(out, form, time_, nullptr, -7, nullptr, &none.ts, nullptr, 5);
        EXPECT_EQ(out, "<|||||-7>") << "null texts render nothing";
    }

    // The data length bounds the data even without a NUL; the host name field is read to at
    // most its 263 bytes.
    {
        tfssvr_form_part_list form;
        build_form_part_list("%L|%H", form);
        const std::string host(300, 'h');
        std::string out;
        // Passes 3 of the 6 data bytes and a host of 300 characters, so both limits show in one
        // result.
        make_form_output_string(out, form, time_, host.data(), 1, "p", &none.ts, "abcdef", 3);
        EXPECT_EQ(out, "abc|" + std::string(263, 'h'));
    }

    Line dir_path;
    dir_path.path = "dir/sub/";
    EXPECT_EQ(Render("<%f>", dir_path), "<>") << "a path ending in / has no file name";
    Line bare;
    bare.path = "app.log";
    EXPECT_EQ(Render("<%f>", bare), "<app.log>");
    Line root;
    root.path = "/";
    {
        LogCapture log;
        EXPECT_EQ(Render("<%f>", root), "<>");
        EXPECT_TRUE(log.Has("Could not get file name, so skip time formatted file name."));
    }
}

// A %T part that cannot be rendered leaves a gap, and the rest of the line still comes out. The
// two halves differ in the log: having no time format is a valid setting and silent, a missing
// time is reported.
TEST_F(SvrFormat, TimePartWithoutTimeFormatOrTime) {
    tfssvr_form_part_list form;
    build_form_part_list("<%T>%L", form);
    const tfssvr_time_part_list no_time_format;
    const struct timespec ts {kSec, kNsec};
    std::string out;
    {
        LogCapture log;
        make_form_output_string(out, form, no_time_format, "h", 1, "p", &ts, "x", 1);
        EXPECT_EQ(out, "<>x");
        EXPECT_EQ(log.Text(), "") << "an empty time format is no error";
    }
    {
        LogCapture log;
        make_form_output_string(out, form, time_, "h", 1, "p", nullptr, "x", 1);
        EXPECT_EQ(out, "<>x");
        EXPECT_TRUE(log.Has("ts is empty."));
        EXPECT_TRUE(log.Has("Could not make time formatted string, so skip time formatted string."));
    }
}

// Appending gathers several lines in one buffer, and the make form starts from an empty one, so
// only 3:c remains at the end.
TEST_F(SvrFormat, AppendKeepsWhatTheBufferHeldAndMakeReplacesIt) {
    tfssvr_form_part_list form;
    build_form_part_list("%P:%l\\n", form);
    std::string out = "first\n";
    const struct timespec ts {kSec, 0};
    append_form_output_string(out, form, time_, "h", 1, "p", &ts, " a ", 3);
    append_form_output_string(out, form, time_, "h", 2, "p", &ts, "b\n", 2);
    EXPECT_EQ(out, "first\n1:a\n2:b\n");
    make_form_output_string(out, form, time_, "h", 3, "p", &ts, "c", 1);
    EXPECT_EQ(out, "3:c\n");
}

// ---------------------------------------------------------------------------------------------
// The time format.

TEST_F(SvrFormat, TimeFormatSplitsAtEveryPercentMinus) {
    struct Case {
        const char* format;
        std::vector<std::pair<bool, std::string>> parts;  // (nanoseconds, text)
    };
    // Only %- is cut out; the text between stays raw for the later time conversion. Two in a row
    // give two nanosecond parts with no empty text between them. A % at the end stays in the text,
    // unlike in the line format, where it is dropped.
    const Case cases[] = {
        {"%H:%M:%S.%-", {{false, "%H:%M:%S."}, {true, ""}}},
        {"%-", {{true, ""}}},
        {"%-%-x", {{true, ""}, {true, ""}, {false, "x"}}},
        {"%%-", {{false, "%"}, {true, ""}}},    // every "%" is tried, "%%" is not special
        {"a-b%", {{false, "a-b%"}}},
        {"\"[%-]\" tail", {{false, "["}, {true, ""}, {false, "]"}}},
    };
    for (const Case& c : cases) {
        tfssvr_time_part_list list{tfssvr_time_part{true, "left over"}};
        build_time_part_list(c.format, list);
        ASSERT_EQ(list.size(), c.parts.size()) << c.format;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].is_nsec, c.parts[i].first) << c.format << " part " << i;
            EXPECT_EQ(list[i].text, c.parts[i].second) << c.format << " part " << i;
        }
        // Joining the parts must give back the format without its enclosing quotes, which shows
        // that splitting loses nothing: "[%-]" tail returns as [%-].
        EXPECT_EQ(time_part_list_to_string(list), get_string_content(c.format));
    }
    LogCapture log;
    tfssvr_time_part_list list{tfssvr_time_part{}};
    build_time_part_list("", list);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.Has("form is empty."));
}

TEST_F(SvrFormat, TimeRendersStrftimePiecesAndNanoseconds) {
    struct Case {
        const char* format;
        struct timespec ts;
        std::string expected;
    };
    // kSec is 97445, the number %s prints. The width of nine is a minimum that counts the sign:
    // 1234567890 keeps its ten digits, and -5 becomes a sign and eight digits.
    const Case cases[] = {
        {"%H:%M:%S.%-", {kSec, kNsec}, "03:04:05.000000123"},
        {"%Y-%m-%dT%H:%M:%S", {kSec, 999999999}, "1970-01-02T03:04:05"},
        {"%-|%-", {kSec, 7}, "000000007|000000007"},
        // Nanoseconds outside a second, as a received record may carry them: as %09ld.
        {"%-", {kSec, 1234567890}, "1234567890"},
        {"%-", {kSec, -5}, "-00000005"},
        {"[%s] %%", {kSec, 0}, "[" + std::to_string(kSec) + "] %"},
        {"plain", {0, 0}, "plain"},
    };
    for (const Case& c : cases) {
        tfssvr_time_part_list parts;
        build_time_part_list(c.format, parts);
        std::string out = "old";
        ASSERT_TRUE(make_time_output_string(out, parts, &c.ts)) << c.format;
        EXPECT_EQ(out, c.expected) << c.format;
    }
}

// Renders of one second share a cached conversion: changing the instant, the format, the
// second or the TZ variable must all show in the text.
TEST_F(SvrFormat, TimeCacheFollowsInstantFormatSecondAndZone) {
    tfssvr_time_part_list hms;
    build_time_part_list("%H:%M:%S.%-", hms);
    tfssvr_time_part_list date;
    build_time_part_list("%d %H", date);
    std::string out;
    struct Step {
        const tfssvr_time_part_list* parts;
        struct timespec ts;
        const char* tz;
        std::string expected;
    };
    // The steps repeat an instant, change nanoseconds, format, second and zone, and return to
    // earlier values, so a kept text that ignores one of them gives a wrong result. JST-9 is nine
    // hours ahead of UTC in the TZ notation, so the same instant reads 12:04:05 instead of
    // 03:04:05.
    const Step steps[] = {
        {&hms, {kSec, 1}, "UTC", "03:04:05.000000001"},
        {&hms, {kSec, 1}, "UTC", "03:04:05.000000001"},
        {&hms, {kSec, 2}, "UTC", "03:04:05.000000002"},
        {&date, {kSec, 2}, "UTC", "02 03"},
        {&hms, {kSec + 1, 2}, "UTC", "03:04:06.000000002"},
        {&hms, {kSec, 1}, "UTC", "03:04:05.000000001"},
        {&hms, {kSec, 1}, "JST-9", "12:04:05.000000001"},
        {&date, {kSec, 1}, "JST-9", "02 12"},
        {&date, {kSec, 1}, "UTC", "02 03"},
    };
    for (const Step& s : steps) {
        env_.Set("TZ", s.tz);
        ASSERT_TRUE(make_time_output_string(out, *s.parts, &s.ts));
        EXPECT_EQ(out, s.expected) << s.tz << " " << s.ts.tv_sec << "." << s.ts.tv_nsec;
    }
}

TEST_F(SvrFormat, TimeFailuresAndLimits) {
    std::string out = "old";
    {
        LogCapture log;
        // A failure still clears the string, so a caller does not go on with an older time.
        EXPECT_FALSE(make_time_output_string(out, time_, nullptr));
        EXPECT_EQ(out, "");
        EXPECT_TRUE(log.Has("ts is empty."));
    }
    {
        LogCapture log;
        // The year of this second does not fit the int field of struct tm, so the conversion to
        // local time has to fail.
        const struct timespec far {INT64_MAX, 0};
        out = "old";
        EXPECT_FALSE(make_time_output_string(out, time_, &far));
        EXPECT_EQ(out, "");
        EXPECT_TRUE(log.Has("Could not get localtime."));
    }
    {
        // An empty format is a success with an empty text. The failures above leave the text empty
        // too, so only the return value tells them apart.
        const tfssvr_time_part_list empty;
        const struct timespec ts {kSec, 0};
        out = "old";
        EXPECT_TRUE(make_time_output_string(out, empty, &ts));
        EXPECT_EQ(out, "");
    }
    {
        // 400 four-digit years: 1600 bytes, cut to the 1023 a 1024-byte buffer holds.
        std::string format;
        for (int i = 0; i < 400; ++i) format += "%Y";
        tfssvr_time_part_list parts;
        build_time_part_list(format.c_str(), parts);
        const struct timespec ts {kSec, 0};
        ASSERT_TRUE(make_time_output_string(out, parts, &ts));
        std::string expected;
        for (int i = 0; i < 400; ++i) expected += "1970";
        // 1023 bytes are 255 whole years and the first three digits of the next, so the cut falls
        // inside a number and the call still returns true.
        EXPECT_EQ(out, expected.substr(0, 1023));
    }
}

// %t, %p and %h print in upper case, while %L and %l, like %F and %f, are different parts and keep
// their spelling. A literal prints as its compiled text, so 100%% comes back as 100% and the
// output is not the format as it was written.
TEST(SvrFormatDump, PartListsPrintBackInCanonicalCodes) {
    tfssvr_form_part_list form;
    build_form_part_list("<%t|%p|%h|%L|%l|%f|%F|100%%>", form);
    EXPECT_EQ(form_part_list_to_string(form), "<%T|%P|%H|%L|%l|%f|%F|100%>");
    EXPECT_TRUE(form_part_list_has_time(form));
    build_form_part_list("%L", form);
    EXPECT_FALSE(form_part_list_has_time(form));
}

}  // namespace
