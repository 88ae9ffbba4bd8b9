// Processing of received records: the header checks over a table of malformed records, the
// key path kept below the base directory, values whose counts overrun their bytes, the text
// and binary handling of line data, one write per record, and the forward into the server's
// store. Every record is handed over in a buffer that ends at an inaccessible page, so a read
// past the body ends the test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ext/quarry/quarry.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "server/tfs_svr_info.h"
#include "server/tfs_svr_proc.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tidefssvr_records.h"

namespace {

using tfs_test::GuardedBytes;
using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;

// Every regular file below `root`, relative to it.
std::vector<std::string> files_below(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            out.push_back(std::filesystem::relative(entry.path(), root).string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Write system calls made so far by the calling thread (task I/O accounting), -1 if unknown.
long long thread_write_calls() {
    std::ifstream in("/proc/thread-self/io");
    std::string name;
    long long value;
    while (in >> name >> value) {
        if (name == "syscw:") return value;
    }
    return -1;
}

class SvrProcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        base_ = dir_.File("out");
        ASSERT_TRUE(cache_.Initialize());
    }
    void TearDown() override { cache_.Close(); }

    // Loads a configuration whose main section holds `keys` (FILE_BASEDIR is added).
    void Load(const std::string& keys) {
        std::string ini = dir_.Write("svr.ini", "[TIDEFSSVR]\nFILE_BASEDIR = " + base_ + "\n" + keys);
        conf_ = std::make_unique<TfsSvrInfo>();
        ASSERT_TRUE(conf_->Load(ini.c_str(), nullptr)) << keys;
        unify_ = !conf_->GetUnifyPath().empty();
        output_base_ = unify_ ? conf_->GetUnifyPath() : conf_->GetBaseDir();
    }

    bool Process(const std::string& body, QRYShm* store = nullptr) {
        GuardedBytes guarded(body);
        return Processing(conf_.get(), nullptr, store, &cache_, unify_, output_base_,
                          guarded.data(), guarded.size());
    }

    std::string Out(const std::string& relative) { return ReadFile(base_ + "/" + relative); }

    TempDir dir_{"tfs_svrproc_"};
    std::string base_;
    TfsFdCache cache_;
    std::unique_ptr<TfsSvrInfo> conf_;
    bool unify_ = false;
    std::string output_base_;
};

std::string good_value() {
    return svr_test_value({svr_test_text_line("one\n"), svr_test_text_line("two\n")});
}

TEST_F(SvrProcTest, HeaderChecksRefuseOrIgnoreMalformedRecords) {
    Load("");
    const std::string key = svr_test_key("app.log");
    const std::string value = good_value();
    auto with = [&](auto change) {
        svr_test_header h;
        change(h);
        return svr_test_record(key, value, h);
    };
    const std::string good = svr_test_record(key, value);
    struct Case {
        const char* name;
        std::string body;
        bool result;
        const char* log;  // expected in the log, or null for nothing at warning level
    };
    const Case cases[] = {
        {"shorter than the header", good.substr(0, 50), false, "is wrong(should be 104)"},
        {"one byte short", good.substr(0, good.size() - 1), false,
         "received message body is wrong"},
        {"one byte long", good + "x", false, "received message body is wrong"},
        {"lengths wrap", with([](svr_test_header& h) { h.region_length[0] = UINT64_MAX - 50; }),
         false, "beyond 64 bits"},
        {"kind 2", with([](svr_test_header& h) { h.command = QRY_TRANS_CMD_REMOVE; }), true,
         nullptr},
        {"kind 3", with([](svr_test_header& h) { h.command = QRY_TRANS_CMD_EXPIRE; }), true,
         nullptr},
        {"kind 99", with([](svr_test_header& h) { h.command = 99; }), true, nullptr},
        {"empty key", svr_test_record("", value), true, "ParseBinCom(" },
        {"empty value", svr_test_record(key, ""), true, "pBinCom doe not have key or value."},
        {"key inside the header",
         with([](svr_test_header& h) { h.key_offset = QRY_TRANS_HEADER_SIZE - 1; }), true,
         "regions are set outside the buffer size"},
        {"key past the end", with([&](svr_test_header& h) { h.key_offset = good.size() - 3; }),
         true, "regions are set outside the buffer size"},
        {"value past the end",
         with([&](svr_test_header& h) { h.value_offset = QRY_TRANS_HEADER_SIZE + key.size() + 1; }),
         true, "regions are set outside the buffer size"},
        {"value offset wraps", with([](svr_test_header& h) { h.value_offset = UINT64_MAX - 4; }),
         true, "regions are set outside the buffer size"},
        {"key offset wraps", with([](svr_test_header& h) { h.key_offset = UINT64_MAX - 1; }), true,
         "regions are set outside the buffer size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(TFSDBG_MSG);
        EXPECT_EQ(Process(c.body), c.result);
        if (c.log) {
            EXPECT_TRUE(log.Has(c.log)) << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "");
        }
        EXPECT_TRUE(files_below(base_).empty()) << "something was written";
    }
    {
        LogCapture log(TFSDBG_MSG);
        EXPECT_FALSE(Processing(conf_.get(), nullptr, nullptr, &cache_, false, output_base_,
                                nullptr, 200));
        EXPECT_TRUE(log.Has("Body data is empty.")) << log.Text();
    }
    // Kinds 0, 1 and 4 carry data; the good record (kind 0) is written.
    for (uint64_t kind : {QRY_TRANS_CMD_SET, QRY_TRANS_CMD_SET_ATTR, QRY_TRANS_CMD_SET_SUBKEYS}) {
        EXPECT_TRUE(Process(with([kind](svr_test_header& h) { h.command = kind; })));
    }
    EXPECT_EQ(Out("app.log"), "one\ntwo\none\ntwo\none\ntwo\n");
}

TEST_F(SvrProcTest, FurtherRegionsAfterTheValueAreCountedInTheTotal) {
    Load("");
    svr_test_header h;
    h.region_length[1] = 5;
    EXPECT_TRUE(Process(svr_test_record(svr_test_key("a.log"), good_value(), h, "12345")));
    EXPECT_EQ(Out("a.log"), "one\ntwo\n");
}

TEST_F(SvrProcTest, KeyPathsThatWouldLeaveOrBlurTheBaseDirectoryAreRefused) {
    Load("TYPE = BOTH\n");
    QRYShm store;
    ASSERT_TRUE(store.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    struct Case {
        std::string key;
        const char* log;
    };
    const Case cases[] = {
        {svr_test_key("."), "has \"..\" or \".\""},
        {svr_test_key(".."), "has \"..\" or \".\""},
        {svr_test_key("../escape.log"), "has \"..\" or \".\""},
        {svr_test_key("sub/../../escape.log"), "has \"..\" or \".\""},
        {svr_test_key("sub/./a.log"), "has \"..\" or \".\""},
        {svr_test_key("/tmp/escape.log"), "is not a relative path"},
        {svr_test_key("sub//a.log"), "is not a relative path"},
        {svr_test_key("sub/"), "is not a relative path"},
        {svr_test_key(""), "Could not parse received key"},
        {svr_test_key("a.log", ""), "Could not parse received key"},
        {std::string("a.log\0" "777", 9), "does not hold a NUL-terminated process id"},
        {std::string("a.log"), "does not hold a NUL-terminated path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string value = good_value();
        LogCapture log(TFSDBG_MSG);
        EXPECT_TRUE(Process(svr_test_record(c.key, value), &store));
        EXPECT_TRUE(log.Has(c.log)) << log.Text();
        EXPECT_TRUE(log.Has("Could not parse received key and value to some parts.")) << log.Text();
        EXPECT_TRUE(files_below(dir_.path()) == std::vector<std::string>{"svr.ini"});
        // The pair is forwarded all the same, unchanged.
        std::vector<unsigned char> got;
        ASSERT_TRUE(store.Get(reinterpret_cast<const unsigned char*>(c.key.data()), c.key.size(),
                              got));
        EXPECT_EQ(std::string(got.begin(), got.end()), value);
    }
    {
        // A value without line data does not spare the key its check.
        std::string no_lines(TFS_VALUE_HEADER_SIZE, '\0');
        LogCapture log(TFSDBG_MSG);
        EXPECT_TRUE(Process(svr_test_record(svr_test_key("../escape.log"), no_lines), &store));
        EXPECT_TRUE(log.Has("There is no lines data in value.")) << log.Text();
        EXPECT_TRUE(log.Has("Could not parse received key and value to some parts.")) << log.Text();
    }
}

TEST_F(SvrProcTest, SafeRelativePathTable) {
    struct Case {
        const char* path;
        bool safe;
    };
    const Case cases[] = {
        {"a.log", true},       {"d1/d2/a.log", true}, {"...", true},   {".a/b.", true},
        {"", false},           {"/a", false},         {"a//b", false}, {"a/", false},
        {".", false},          {"..", false},         {"a/./b", false}, {"a/..", false},
        {"//a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tfssvr_is_safe_relative_path(c.path), c.safe) << c.path;
    }
    EXPECT_FALSE(tfssvr_is_safe_relative_path(nullptr));
}

TEST_F(SvrProcTest, ValuesWhoseCountsOverrunTheirBytesWriteNothing) {
    Load("");
    const std::string key = svr_test_key("a.log");
    std::string value = good_value();
    auto patched = [&](size_t offset, uint64_t word) {
        std::string v = value;
        svr_test_put64(v, offset, word);
        return v;
    };
    const size_t second_line = TFS_VALUE_HEADER_SIZE + TFS_LINE_HEADER_SIZE + 5;
    const std::string cases[] = {
        patched(8, 3),                     // one record more than there are
        patched(8, UINT64_MAX),            // a count no value could hold
        patched(0, value.size()),          // R beyond the value
        patched(0, UINT64_MAX - 8),        // R that would wrap with the header
        patched(16, 6),                    // first L beyond its record: records misaligned
        patched(16, UINT64_MAX),           // first L that wraps any sum
        patched(second_line, 1000),        // last L beyond R
        patched(8, 1),                     // R holds more than C records fill
        value.substr(0, 16 + 200),         // R and C fine, bytes cut short
    };
    for (const std::string& v : cases) {
        LogCapture log(TFSDBG_MSG);
        std::string body = svr_test_record(key, v);
        EXPECT_TRUE(Process(body));
        EXPECT_FALSE(log.Text().empty());
    }
    EXPECT_TRUE(files_below(base_).empty());
}

TEST_F(SvrProcTest, EmptyLineIsSkippedAndTheOthersKeepTheirOrder) {
    Load("");
    svr_test_line empty;
    empty.data.clear();
    std::string value = svr_test_value(
        {svr_test_text_line("first\n"), empty, svr_test_text_line("third\n")});
    LogCapture log(TFSDBG_MSG);
    EXPECT_TRUE(Process(svr_test_record(svr_test_key("a.log"), value)));
    EXPECT_EQ(Out("a.log"), "first\nthird\n");
    const std::string text = log.Text();
    const std::string error = "Could not parse received key and value to some parts, but continue...";
    ASSERT_NE(text.find(error), std::string::npos) << text;
    EXPECT_EQ(text.find(error, text.find(error) + 1), std::string::npos) << "one error only";
}

TEST_F(SvrProcTest, TextDropsOneFinalNulAndBinaryKeepsEveryByte) {
    svr_test_line nul_inside;
    nul_inside.data = std::string("a\0b\n\0", 5);
    svr_test_line two_nuls;
    two_nuls.data = std::string("c\n\0\0", 4);
    svr_test_line no_nul;
    no_nul.data = "raw";
    const std::string value = svr_test_value({nul_inside, two_nuls, no_nul});
    {
        // In text mode a NUL with data after it is no line tidefs makes: the whole record is
        // refused (see TextLinesAreCheckedAsTidefsMakesThem); without that line the rest pass.
        Load("");
        EXPECT_TRUE(Process(svr_test_record(svr_test_key("t.log"), value)));
        EXPECT_FALSE(std::filesystem::exists(base_ + "/t.log"));
        EXPECT_TRUE(Process(
            svr_test_record(svr_test_key("t.log"), svr_test_value({two_nuls, no_nul}))));
        EXPECT_EQ(Out("t.log"), std::string("c\n\0raw", 6));
    }
    {
        Load("BINTRANS = yes\n");
        EXPECT_TRUE(Process(svr_test_record(svr_test_key("b.bin"), value)));
        EXPECT_EQ(Out("b.bin"), nul_inside.data + two_nuls.data + no_nul.data);
    }
    {
        // Binary mode with a real format cannot convert: every line fails, nothing is written.
        Load("BINTRANS = yes\nFORMAT = \"[%H] %L\"\n");
        LogCapture log(TFSDBG_MSG);
        EXPECT_TRUE(Process(svr_test_record(svr_test_key("f.bin"), value)));
        EXPECT_TRUE(log.Has("Failed to convert output data.")) << log.Text();
        EXPECT_FALSE(std::filesystem::exists(base_ + "/f.bin"));
    }
}

// The bytes of a literal, NULs included, without the one the compiler adds.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

// A text line as tidefs makes it: its bytes, the end it had (LF, CR, CR LF or none) and a NUL;
// a line that ended at a NUL has only that one. A NUL, LF or CR with line data after it is made
// by nobody but a forger: its record is refused whole.
TEST_F(SvrProcTest, TextLinesAreCheckedAsTidefsMakesThem) {
    struct Case {
        const char* name;
        std::string data;  // one line's data as sent
        const char* want;  // what the file holds after the record, or null: refused
        const char* why = "";  // for a refused one: what the log line says it holds
    };
    const std::vector<Case> cases = {
        {"trailing LF", bytes("abc\n\0"), "abc\n"},
        {"trailing CR LF", bytes("abc\r\n\0"), "abc\r\n"},
        {"trailing CR", bytes("abc\r\0"), "abc\r"},
        {"ended at a NUL", bytes("abc\0"), "abc"},
        {"no NUL at all", bytes("abc\n"), "abc\n"},
        {"inner LF", bytes("error\n\n\0"), nullptr, "an LF"},
        {"LF then a forged line", bytes("a\nforged 1 x: y\n\0"), nullptr, "an LF"},
        {"inner CR", bytes("a\rb\n\0"), nullptr, "a CR"},
        {"CR LF then more", bytes("a\r\nb\n\0"), nullptr, "a CR"},
        {"LF CR at the end", bytes("abc\n\r\0"), nullptr, "an LF"},
        {"inner NUL", bytes("a\0b\n\0"), nullptr, "a NUL byte"},
        {"NUL then a forged line", bytes("a\0\nforged 1 x: y\n\0"), nullptr, "a NUL byte"},
        {"NUL at the start", bytes("\0abc\n\0"), nullptr, "a NUL byte"},
        {"no final NUL after a NUL", bytes("a\0b"), nullptr, "a NUL byte"},
    };
    Load("");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "case" + std::to_string(++n) + ".log";
        svr_test_line line;
        line.data = c.data;
        LogCapture log(TFSDBG_MSG);
        EXPECT_TRUE(Process(svr_test_record(svr_test_key(path), svr_test_value({line}))));
        if (c.want == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(base_ + "/" + path));
            EXPECT_TRUE(log.Has("Refused a record for path(" + path + "): its line 1 of 1 holds " +
                                c.why + " before its end"))
                << log.Text();
        } else {
            EXPECT_EQ(Out(path), c.want);
            EXPECT_FALSE(log.Has("Refused a record")) << log.Text();
        }
    }
    {
        // A good line before the bad one is not written either: the record goes whole or not.
        svr_test_line bad;
        bad.data = bytes("x\0y\n\0");
        LogCapture log(TFSDBG_MSG);
        EXPECT_TRUE(Process(svr_test_record(
            svr_test_key("mixed.log"),
            svr_test_value({svr_test_text_line("good\n"), bad, svr_test_text_line("more\n")}))));
        EXPECT_FALSE(std::filesystem::exists(base_ + "/mixed.log"));
        EXPECT_TRUE(log.Has("its line 2 of 3 holds a NUL byte")) << log.Text();
        EXPECT_TRUE(Process(svr_test_record(svr_test_key("mixed.log"), good_value())));
        EXPECT_EQ(Out("mixed.log"), "one\ntwo\n");
    }
}

TEST_F(SvrProcTest, PathsLandBelowTheBaseOrInTheUnifyFile) {
    std::filesystem::create_directories(base_ + "/d1/d2");
    Load("");
    EXPECT_TRUE(Process(svr_test_record(svr_test_key("d1/d2/deep.log"), good_value())));
    EXPECT_EQ(Out("d1/d2/deep.log"), "one\ntwo\n");
    {
        // A missing directory below the base is not made: the record's lines are lost.
        LogCapture log(TFSDBG_MSG);
        EXPECT_TRUE(Process(svr_test_record(svr_test_key("nodir/a.log"), good_value())));
        EXPECT_TRUE(log.Has("Could not write to output file(" + base_ + "/nodir/a.log)."))
            << log.Text();
    }
    Load("FILE_UNIFY = all/unify.log\n");
    // Nothing is joined to the base here, so a path that could not be joined still lands.
    for (const char* path : {"x.log", "nodir/y.log", "d1/z.log", "/abs/a.log", "d1//b.log/"}) {
        std::string value = svr_test_value({svr_test_text_line(std::string(path) + "\n")});
        EXPECT_TRUE(Process(svr_test_record(svr_test_key(path), value)));
    }
    EXPECT_EQ(Out("all/unify.log"), "x.log\nnodir/y.log\nd1/z.log\n/abs/a.log\nd1//b.log/\n");
    EXPECT_FALSE(std::filesystem::exists(base_ + "/x.log"));
}

TEST_F(SvrProcTest, LinesAreRenderedWithTheirOwnFields) {
    tfs_test::ScopedEnv env;
    env.Set("TZ", "UTC");
    tzset();
    Load("FORMAT = \"%H|%P|%F|%f|%T|%l|%%\\n\"\nFILE_TIMEFORM = \"%Y-%m-%d %H:%M:%S.%-\"\n");
    svr_test_line line = svr_test_text_line("  spaced out \n", 31337);
    line.host = std::string(TFS_HOSTNAME_FIELD_SIZE, 'h');  // the field without a NUL
    line.sec = 86400;
    line.nsec = 5;
    std::filesystem::create_directories(base_ + "/dir");
    EXPECT_TRUE(Process(svr_test_record(svr_test_key("dir/f.log"), svr_test_value({line}))));
    EXPECT_EQ(Out("dir/f.log"), std::string(TFS_HOSTNAME_FIELD_SIZE, 'h') +
                                    "|31337|dir/f.log|f.log|1970-01-02 00:00:00.000000005|"
                                    "spaced out|%\n");
    env.Set("TZ", nullptr);
    tzset();
}

TEST_F(SvrProcTest, CompactValuesRenderAsTheFullLayoutDoes) {
    tfs_test::ScopedEnv env;
    env.Set("TZ", "UTC");
    tzset();
    Load("FORMAT = \"%H|%P|%T|%l\\n\"\nFILE_TIMEFORM = \"%Y-%m-%d %H:%M:%S.%-\"\n");
    std::vector<svr_test_line> lines;
    for (int i = 0; i < 3; ++i) {
        svr_test_line line = svr_test_text_line("line " + std::to_string(i) + "\n", 100 + i);
        line.host = "sender.example";
        line.sec = 86400 + i;
        line.nsec = 999999999 - i;
        lines.push_back(line);
    }
    EXPECT_TRUE(Process(svr_test_record(svr_test_key("full.log"), svr_test_value(lines))));
    EXPECT_TRUE(
        Process(svr_test_record(svr_test_key("compact.log"), svr_test_compact_value(lines))));
    EXPECT_EQ(Out("compact.log"), Out("full.log"));
    EXPECT_EQ(Out("compact.log"),
              "sender.example|100|1970-01-02 00:00:00.999999999|line 0\n"
              "sender.example|101|1970-01-02 00:00:01.999999998|line 1\n"
              "sender.example|102|1970-01-02 00:00:02.999999997|line 2\n");

    // A compact value whose records overrun it writes nothing.
    std::string cut = svr_test_compact_value(lines);
    svr_test_put64(cut, 8, 4 | TFS_VALUE_COMPACT);
    Process(svr_test_record(svr_test_key("cut.log"), cut));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/cut.log"));
    env.Set("TZ", nullptr);
    tzset();
}

// Standard output of the process for one scope, read back as text.
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
            ADD_FAILURE() << "cannot capture standard output";
        }
    }
    ~StdoutCapture() {
        Restore();
        if (file_) fclose(file_);
    }
    std::string Take() {
        Restore();
        std::string all;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) all.append(buf, n);
        return all;
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST_F(SvrProcTest, DumpModePrintsEachLineWithinItsFields) {
    // Binary mode, where a NUL inside a line is data (text mode refuses such a record).
    Load("BINTRANS = yes\n");
    svr_test_line line;
    line.data = std::string("shown\0hidden\n\0", 14);
    line.host = std::string(TFS_HOSTNAME_FIELD_SIZE, 'h');  // no NUL in the field
    line.pid = 99;
    line.sec = 12;
    line.nsec = 34;
    const std::string body = svr_test_record(svr_test_key("d.log", "4242"), svr_test_value({line}));
    LogCapture log(TFSDBG_DUMP);
    StdoutCapture out;
    EXPECT_TRUE(Process(body));
    const std::string want =
        "MESSAGE - Received data = {\n"
        "MESSAGE -   file path         : d.log\n"
        "MESSAGE -   fuse pid          : 4242\n"
        "MESSAGE -   data = {\n"
        "MESSAGE -     shown\n"
        "MESSAGE -   }\n"
        "MESSAGE -   data length       : 14\n"
        "MESSAGE -   hostname          : " + std::string(TFS_HOSTNAME_FIELD_SIZE, 'h') + "\n"
        "MESSAGE -   client pid        : 99\n"
        "MESSAGE -   time spec         : 12s 000000034ns\n"
        "MESSAGE - }\n";
    EXPECT_EQ(out.Take(), want);
    EXPECT_EQ(Out("d.log"), std::string("shown\0hidden\n\0", 14));
}

TEST_F(SvrProcTest, ARecordOfManyLinesIsOneWrite) {
    ASSERT_GE(thread_write_calls(), 0) << "no task I/O accounting here";
    for (const char* keys : {"", "FORMAT = \"%T %H %l\\n\"\nFILE_TIMEFORM = %H:%M:%S.%-\n"}) {
        SCOPED_TRACE(keys);
        Load(keys);
        std::vector<svr_test_line> lines;
        for (int i = 0; i < 40; ++i) lines.push_back(svr_test_text_line("line " + std::to_string(i) + "\n"));
        const std::string record = svr_test_record(svr_test_key("many.log"), svr_test_value(lines));
        GuardedBytes body(record);
        for (int round = 0; round < 3; ++round) {
            long long before = thread_write_calls();
            ASSERT_TRUE(Processing(conf_.get(), nullptr, nullptr, &cache_, unify_, output_base_,
                                   body.data(), body.size()));
            EXPECT_EQ(thread_write_calls() - before, 1) << "round " << round;
        }
    }
    const std::string text = Out("many.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 240);
}

// The output file system runs full in the middle of a record of several lines: none of its
// lines stays in the file, so the first record written once space is back starts a line of
// its own instead of finishing the cut one.
TEST_F(SvrProcTest, ARecordThatDoesNotFitLeavesNoFragmentForTheNextToJoin) {
    struct Case {
        const char* name;
        const char* keys;
        const char* file;  // below the base directory
    };
    const Case cases[] = {
        {"per-path file", "", "r.log"},
        {"unify file", "FILE_UNIFY = all.log\n", "all.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tfs_test::ScopedTmpfs fs(1 << 20);
        ASSERT_TRUE(fs.ok()) << fs.error();
        base_ = fs.path();
        Load(c.keys);
        const std::string key = svr_test_key("r.log");
        ASSERT_TRUE(Process(svr_test_record(key, svr_test_value({svr_test_text_line("R021-0 kept\n")}))));
        ASSERT_TRUE(fs.Fill()) << fs.error();

        std::vector<svr_test_line> lines;
        for (int i = 0; i < 3; ++i) {
            lines.push_back(svr_test_text_line("R022-" + std::to_string(i) + " " +
                                               std::string(3000, 'x') + "\n"));
        }
        {
            LogCapture log(TFSDBG_ERR);
            EXPECT_TRUE(Process(svr_test_record(key, svr_test_value(lines))));
            EXPECT_TRUE(log.Has("Could not write to output file(" + fs.File(c.file) + ")."))
                << log.Text();
        }
        EXPECT_EQ(Out(c.file), "R021-0 kept\n");

        ASSERT_TRUE(fs.Free());
        ASSERT_TRUE(Process(svr_test_record(key, svr_test_value({svr_test_text_line("AFTER-SPACE-FREED\n")}))));
        EXPECT_EQ(Out(c.file), "R021-0 kept\nAFTER-SPACE-FREED\n");
        cache_.Close();  // lets go of the file before its mount goes
    }
}

// Plug-in mode with a manager that really starts processes: the per-path template's process
// for a path starts on the first line that yields a text, and gets the record's lines; a
// record none of whose lines can be rendered starts nothing.
TEST_F(SvrProcTest, PluginModeStartsAPathsProcessOnlyForARenderedLine) {
    std::vector<std::unique_ptr<TfsSvrInfo>> confs;
    auto owned_man = std::make_unique<TfsPluginMan>();
    struct Cleanup {
        std::unique_ptr<TfsPluginMan>& man;
        std::vector<std::unique_ptr<TfsSvrInfo>>& confs;
        ~Cleanup() {
            man->Clean();  // stops every started process
            man.reset();   // before the configurations that own the records
            confs.clear();
        }
    } cleanup{owned_man, confs};
    TfsPluginMan& man = *owned_man;
    ASSERT_TRUE(man.Initialize(&cache_, nullptr));
    auto load = [&](const std::string& keys) {
        std::string ini = dir_.Write("plugin.ini", "[TIDEFSSVR]\nFILE_BASEDIR = " + base_ +
                                                       "\nPLUGIN = /bin/cat\n" + keys);
        confs.push_back(std::make_unique<TfsSvrInfo>());
        EXPECT_TRUE(confs.back()->Load(ini.c_str(), &man)) << keys;
        return confs.back().get();
    };
    TfsSvrInfo* binary = load("BINTRANS = yes\nFORMAT = \"[%H] %L\"\n");
    TfsSvrInfo* plain = load("");
    ASSERT_TRUE(man.RunPlugins(false));
    ASSERT_EQ(man.GetRunningCount(), 0u) << "the templates never run";
    const std::string base = plain->GetBaseDir();
    const std::string record =
        svr_test_record(svr_test_key("p.log"), svr_test_value({svr_test_text_line("one\n"),
                                                               svr_test_text_line("two\n")}));
    GuardedBytes body(record);
    {
        LogCapture log(TFSDBG_MSG);
        EXPECT_TRUE(Processing(binary, &man, nullptr, &cache_, false, base, body.data(),
                               body.size()));
        EXPECT_TRUE(log.Has("Failed to convert output data.")) << log.Text();
        EXPECT_FALSE(log.Has("Not running plugin")) << log.Text();
        EXPECT_EQ(man.GetRunningCount(), 0u) << "a process started for a record with no text";
    }
    EXPECT_TRUE(Processing(plain, &man, nullptr, &cache_, false, base, body.data(), body.size()));
    EXPECT_EQ(man.GetRunningCount(), 1u);
    EXPECT_TRUE(tfs_test::WaitFor([&] { return Out("p.log") == "one\ntwo\n"; })) << Out("p.log");
}

TEST_F(SvrProcTest, TransferForwardsKeyAndValueUnchanged) {
    Load("TYPE = TRANS\n");
    QRYShm store;
    ASSERT_TRUE(store.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    const std::string key = svr_test_key("logs/app.log", "4242");
    svr_test_line line;
    line.data = std::string("binary\0\0", 8);
    const std::string value = svr_test_value({line, svr_test_text_line("x\n")});
    EXPECT_TRUE(Process(svr_test_record(key, value), &store));
    std::vector<unsigned char> got;
    ASSERT_TRUE(store.Get(reinterpret_cast<const unsigned char*>(key.data()), key.size(), got));
    EXPECT_EQ(std::string(got.begin(), got.end()), value);
    EXPECT_TRUE(files_below(dir_.path()) == std::vector<std::string>{"svr.ini"});

    // A record that is only ignored is not forwarded either; a failed set stays true.
    const std::string other = svr_test_key("other.log");
    svr_test_header remove;
    remove.command = QRY_TRANS_CMD_REMOVE;
    EXPECT_TRUE(Process(svr_test_record(other, value, remove), &store));
    EXPECT_FALSE(store.Get(reinterpret_cast<const unsigned char*>(other.data()), other.size(), got));
    LogCapture log(TFSDBG_MSG);
    EXPECT_TRUE(Process(svr_test_record(other, value), nullptr));
    EXPECT_TRUE(log.Has("Failed to transfer received data.")) << log.Text();
}

}  // namespace
