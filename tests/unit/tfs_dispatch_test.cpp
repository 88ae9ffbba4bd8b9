// Line dispatch with real parts: a memory store, the fd cache writing real files, a real
// plug-in process, values built by a real write buffer from written bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tfs_dispatch.h"
#include "client/tfs_info.h"
#include "client/tfs_wbuf.h"
#include "ext/quarry/quarry.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_transfer.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tfs_text.h"

namespace {

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;
using tfs_test::WaitFor;
using namespace std::string_literals;

// Started as the plug-in of the plug.log rule; what it receives is expected in that rule's output
// file.
const std::string kSink = std::string(TFS_HELPER_DIR) + "/tfs_helper_plugin_sink";

using tfs_test::ReplaceAll;

// Values are released with free(), not delete, so a ValuePtr may hold only memory from the malloc
// family.
struct ValueFree {
    void operator()(tfs_value* v) const { free(v); }
};
using ValuePtr = std::unique_ptr<tfs_value, ValueFree>;

// MakeValue turns bytes into a value, Process dispatches it with the fixture's own store, fd cache
// and plug-in manager, and the tests then look at the files under out_, the store and the size of
// the rule. GoogleTest builds a new fixture for each test, so sizes and files do not carry over.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Captured from before the first thread starts until after the last one ends: the
        // debug mode must not change while other threads log.
        log_ = std::make_unique<LogCapture>();
        ASSERT_TRUE(tmp_.ok());
        mnt_ = tmp_ / "mnt";
        out_ = tmp_ / "out";
        std::filesystem::create_directories(mnt_);
        std::filesystem::create_directories(out_);
        tfs_set_mount_point_text(mnt_);
        // These settings are global to the process and outlive the fixture, so TearDown puts them
        // back for the tests that follow.
        saved_ = {trans_line_count, trans_time_up, trans_byte_limit};
        trans_byte_limit = TFS_DEFAULT_BYTE_LIMIT;
        ASSERT_TRUE(cache_.Initialize());
        man_ = std::make_unique<TfsPluginMan>();
        // The manager is given the cache, so the cache is initialized first; info_.Load below in
        // turn needs a ready manager for the PLUGIN line.
        ASSERT_TRUE(man_->Initialize(&cache_, nullptr));
        ASSERT_TRUE(store_.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
        // One rule for each route: logs/app.log is only transferred, none.log has neither target,
        // out.log only goes to a file, both.log takes both ways and plug.log feeds the plug-in.
        // The placeholders are filled at run time because the temporary directory is not known
        // earlier.
        const std::string conf = tmp_.Write("conf.ini", ReplaceAll(ReplaceAll(
            "[TIDEFS_RULE]\nTARGET=logs/app.log\nTRUNS=YES\nDEFAULTALL=ALLOW\n"
            "[TIDEFS_RULE]\nTARGET=none.log\nDEFAULTALL=ALLOW\n"
            "[TIDEFS_RULE]\nTARGET=out.log\nOUTPUTFILE={OUT}/out.log\nDEFAULTALL=ALLOW\n"
            "[TIDEFS_RULE]\nTARGET=both.log\nTRUNS=YES\nOUTPUTFILE={OUT}/both.log\nDEFAULTALL=ALLOW\n"
            "[TIDEFS_RULE]\nTARGET=plug.log\nOUTPUTFILE={OUT}/plug.out\nDEFAULTALL=ALLOW\n"
            "PLUGIN={SINK}\n",
            "{OUT}", out_), "{SINK}", kSink));
        // The file mode 0640 given here is the one the output file is later expected to have.
        ASSERT_TRUE(info_.Load(conf.c_str(), S_IFREG | 0640, S_IFDIR | 0750, getuid(), getgid(),
                               man_.get()));
        // Comes after the load, which is where the plug-in of the plug.log rule becomes known.
        ASSERT_TRUE(man_->RunPlugins(false));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an ASSERT stopped SetUp, so the manager may not
        // exist yet. It goes before the cache it was given is closed.
        if (man_) man_->Clean();
        man_.reset();
        cache_.Close();
        store_.Detach(0);
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot cut the rest
        // of the cleanup short.
        std::filesystem::remove_all("/tmp/tidefs_np_" + std::to_string(getpid()), ec);
        tfs_set_mount_point_text("");
        trans_line_count = saved_[0];
        trans_time_up = saved_[1];
        trans_byte_limit = saved_[2];
        // Last, so that whatever the steps above log is still captured.
        log_.reset();
    }

    // Takes the path without its leading slash. A function that returns a value cannot use ASSERT,
    // so a missing rule is reported and null is returned.
    tfs_rule* Rule(const std::string& path) {
        tfs_rule* rule = info_.GetFileHandle(("/" + path).c_str());
        EXPECT_NE(rule, nullptr) << path;
        return rule;
    }
    // The value a write buffer makes of bytes written by one writer, flushed at the end.
    ValuePtr MakeValue(tfs_rule* rule, const std::string& bytes, bool binary = false) {
        // The manager pointer is only the address of an int: it is not null, but calling anything
        // through it would be undefined behaviour.
        TfsWriteBuff buff(reinterpret_cast<TfsManage*>(&manager_stand_in_), rule);
        EXPECT_TRUE(buff.PushData(bytes.data(), bytes.size(), binary, 77));
        // Null data of length 0 is the flush; it brings out a last line without a terminator, such
        // as the d in LinesOfOneValueKeepTheirBytesAndOrder.
        EXPECT_TRUE(buff.PushData(nullptr, 0, binary, 77));
        // The caller now owns the value, which no longer depends on the local buffer.
        return ValuePtr(buff.TakeoutValue());
    }
    bool Process(tfs_value* value, tfs_rule* rule) {
        return Processing(&info_, &store_, value, rule, &cache_, man_.get());
    }
    // The store key is the path without leading slash, a NUL, the pid in decimal and another NUL:
    // for out.log and pid 123 that is 7 + 1 + 3 + 1 = 12 bytes. The pid is that of this process,
    // not the writer's 77 from MakeValue. Appending characters keeps the NULs, where a C string
    // would end at the first.
    std::string Key(const std::string& path) {
        return path + '\0' + std::to_string(getpid()) + '\0';
    }
    // A value is one contiguous block of tfs_value_size bytes, so it can be compared whole. The
    // size test comes first and keeps memcmp within both blocks.
    bool StoreHolds(const std::string& key, const tfs_value* value) {
        std::vector<unsigned char> got;
        if (!store_.Get(reinterpret_cast<const unsigned char*>(key.data()), key.size(), got)) return false;
        return got.size() == tfs_value_size(value) &&
               memcmp(got.data(), value, got.size()) == 0;
    }

    // A pointer, so that SetUp and TearDown decide when the capture begins and ends, not the
    // construction of the members.
    std::unique_ptr<LogCapture> log_;
    TempDir tmp_;
    std::string mnt_;
    std::string out_;
    // TearDown reads this by index, in the order line count, time limit, byte limit.
    std::vector<int64_t> saved_;
    int manager_stand_in_ = 0;  // the write buffer only stores its manager
    TfsInfo info_;              // before the manager, so the manager goes first
    TfsFdCache cache_;
    QRYShm store_;
    std::unique_ptr<TfsPluginMan> man_;
};

TEST_F(DispatchTest, HelloGoesToTheOutputFileAndTheSizeGrowsBy314) {
    tfs_rule* rule = Rule("out.log");
    ValuePtr value = MakeValue(rule, "hello\n");
    ASSERT_TRUE(value);
    // 16 bytes is the size of a value without lines, and 7 is the text of 6 bytes with its added
    // NUL; the sum is 314.
    ASSERT_EQ(tfs_value_size(value.get()), 16u + 291u + 7u);
    // Far in the past, so that an update shows even if the rule was loaded within the same second.
    rule->last_time = {1, 0};
    const int64_t size = rule->size;
    ASSERT_TRUE(Process(value.get(), rule));
    EXPECT_EQ(ReadFile(out_ + "/out.log"), "hello\n") << "the added NUL is not delivered";
    // The size grows by the whole value, not by the 6 bytes that reach the file.
    EXPECT_EQ(rule->size, size + 314);
    EXPECT_GT(rule->last_time.tv_sec, 1);
    struct stat st;
    ASSERT_TRUE(info_.FindPath("/out.log", &st));
    EXPECT_EQ(st.st_size, size + 314);
    EXPECT_EQ(std::filesystem::status(out_ + "/out.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640) & std::filesystem::perms::all);
    std::vector<unsigned char> got;
    EXPECT_FALSE(store_.Get(reinterpret_cast<const unsigned char*>(Key("out.log").data()),
                            Key("out.log").size(), got))
        << "no transfer for this rule";
}

TEST_F(DispatchTest, LinesOfOneValueKeepTheirBytesAndOrder) {
    tfs_rule* rule = Rule("out.log");
    // Lines a LF, b CR (its LF consumed), c ended by NUL, an empty NUL line, and d flushed.
    ValuePtr first = MakeValue(rule, "a\nb\r\nc\0\0d"s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count, 5u);
    ASSERT_TRUE(Process(first.get(), rule));
    ValuePtr second = MakeValue(rule, "e\nf\n");
    ASSERT_TRUE(Process(second.get(), rule));
    // LF and CR stay with their lines while the ending NULs are dropped. So c, the empty line and
    // d leave just cd, and the e of the next value follows directly.
    EXPECT_EQ(ReadFile(out_ + "/out.log"), "a\nb\rcde\nf\n");
}

TEST_F(DispatchTest, TransferSetsThePathAndPidKeyIntoTheStore) {
    tfs_rule* rule = Rule("logs/app.log");
    ValuePtr value = MakeValue(rule, "one\ntwo\n");
    ASSERT_TRUE(value);
    const int64_t size = rule->size;
    ASSERT_TRUE(Process(value.get(), rule));
    const std::string key = Key("logs/app.log");
    EXPECT_EQ(key.size(), std::string("logs/app.log").size() + std::to_string(getpid()).size() + 2);
    EXPECT_TRUE(StoreHolds(key, value.get()));
    EXPECT_EQ(rule->size, size + static_cast<int64_t>(tfs_value_size(value.get())));
    // A later value replaces the stored one under the same key.
    ValuePtr later = MakeValue(rule, "three\n");
    ASSERT_TRUE(Process(later.get(), rule));
    EXPECT_TRUE(StoreHolds(key, later.get()));
}

TEST_F(DispatchTest, NothingToDoLeavesTheRuleAlone) {
    tfs_rule* rule = Rule("none.log");
    ValuePtr value = MakeValue(rule, "x\n");
    rule->last_time = {1, 0};
    const int64_t size = rule->size;
    LogCapture& log = *log_;
    // SetUp has logged already; clearing leaves only what this dispatch writes.
    log.Clear();
    // Having no target counts as success, yet neither the size nor the time may move.
    EXPECT_TRUE(Process(value.get(), rule));
    EXPECT_TRUE(log.Has("Nothing to do because not transfer and not put file.")) << log.Text();
    EXPECT_EQ(rule->size, size);
    EXPECT_EQ(rule->last_time.tv_sec, 1);
}

TEST_F(DispatchTest, BinaryUnitsGoOutUnchanged) {
    info_.binary_transfer = true;
    tfs_rule* rule = Rule("out.log");
    std::string data(100000, '\0');
    // The pattern contains NUL, LF and CR, so any handling as text would change the bytes. Its
    // period of 253 is odd, so units swapped or shifted by a power of two would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    data.back() = '\0';
    ValuePtr value = MakeValue(rule, data, true);
    ASSERT_TRUE(value);
    // Two units take the path for several records; the small value below takes the one for a
    // single record.
    EXPECT_EQ(value->count, 2u);
    ASSERT_TRUE(Process(value.get(), rule));
    EXPECT_SAME_BYTES(data, ReadFile(out_ + "/out.log")) << "a last NUL of a unit is data";
    // One unit alone goes out straight from its record.
    ValuePtr small = MakeValue(rule, "z\0"s, true);
    ASSERT_TRUE(Process(small.get(), rule));
    EXPECT_SAME_BYTES(data + "z\0"s, ReadFile(out_ + "/out.log"));
}

TEST_F(DispatchTest, PluginGetsTheLines) {
    tfs_rule* rule = Rule("plug.log");
    ASSERT_NE(rule->plugin, nullptr);
    // The first value is sent only once the plug-in counts as running, so the result does not
    // depend on how fast the process starts.
    ASSERT_TRUE(WaitFor([&] { return man_->IsRunningPlugin(rule->plugin); }));
    ValuePtr value = MakeValue(rule, "one\ntwo\n");
    const int64_t size = rule->size;
    ASSERT_TRUE(Process(value.get(), rule));
    ValuePtr single = MakeValue(rule, "three\n");
    ASSERT_TRUE(Process(single.get(), rule));
    // Another process handles the lines in its own time, so the file is polled; the size below
    // needs no wait.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(out_ + "/plug.out") == "one\ntwo\nthree\n"; }))
        << ReadFile(out_ + "/plug.out");
    EXPECT_EQ(rule->size, size + static_cast<int64_t>(tfs_value_size(value.get()) +
                                                     tfs_value_size(single.get())));
}

TEST_F(DispatchTest, FailedDeliveryDoesNotStopTheTransfer) {
    tfs_rule* rule = Rule("both.log");
    // The output path becomes a directory: appending to it fails.
    std::filesystem::remove(out_ + "/both.log");
    // A directory cannot be opened for writing even by root, whereas permission bits would not
    // stop a test run as root.
    std::filesystem::create_directory(out_ + "/both.log");
    ValuePtr value = MakeValue(rule, "lost\nlines\n");
    const int64_t size = rule->size;
    LogCapture& log = *log_;
    log.Clear();
    // The result reports the failed file although the transfer went through, and the size still
    // grows by the full value.
    EXPECT_FALSE(Process(value.get(), rule));
    EXPECT_TRUE(log.Has("Could not write to output file(" + out_ + "/both.log).")) << log.Text();
    EXPECT_TRUE(StoreHolds(Key("both.log"), value.get()));
    EXPECT_EQ(rule->size, size + static_cast<int64_t>(tfs_value_size(value.get())));
}

TEST_F(DispatchTest, ValuesWithoutLinesAndWrongParameters) {
    tfs_rule* rule = Rule("out.log");
    tfs_value empty{0, 0};
    const int64_t size = rule->size;
    {
        LogCapture& log = *log_;
    log.Clear();
        EXPECT_TRUE(Process(&empty, rule));
        EXPECT_TRUE(log.Has("There is no lines data in value.")) << log.Text();
        // Even without lines the 16 bytes of the value itself are counted, while nothing is
        // delivered.
        EXPECT_EQ(rule->size, size + 16);
        EXPECT_EQ(ReadFile(out_ + "/out.log"), "");
    }
    ValuePtr value = MakeValue(rule, "x\n");
    LogCapture& log = *log_;
    log.Clear();
    EXPECT_FALSE(Processing(&info_, &store_, nullptr, rule, &cache_, man_.get()));
    EXPECT_FALSE(Processing(&info_, &store_, value.get(), nullptr, &cache_, man_.get()));
    // This rule has no transfer, yet a null store is refused: the parameters are checked whatever
    // the rule needs.
    EXPECT_FALSE(Processing(&info_, nullptr, value.get(), rule, &cache_, man_.get()));
    EXPECT_TRUE(log.Has("Parameters are wrong."));
    EXPECT_EQ(rule->size, size + 16);
}

// Several threads dispatch values of one rule while another reads its attributes: the size
// adds up exactly, and every value reaches the file whole and each thread's in order.
TEST_F(DispatchTest, ConcurrentDispatchOfOneRule) {
    constexpr int kThreads = 4;
    constexpr int kValues = 300;
    tfs_rule* rule = Rule("both.log");
    const int64_t start = rule->size;
    // Built before any thread starts, so the threads spend their time in Process and compete for
    // the rule. Each thread walks only its own row.
    std::vector<std::vector<ValuePtr>> values(kThreads);
    int64_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValues; ++i) {
            std::string lines = "t" + std::to_string(t) + " " + std::to_string(i) + " a\n";
            lines += "t" + std::to_string(t) + " " + std::to_string(i) + " b\n";
            values[t].push_back(MakeValue(rule, lines));
            total += static_cast<int64_t>(tfs_value_size(values[t].back().get()));
        }
    }
    std::atomic<bool> done{false};
    std::atomic<bool> monotonic{true};
    std::thread reader([&] {
        off_t last = 0;
        while (!done.load()) {
            struct stat st;
            if (info_.FindPath("/both.log", &st)) {
                // The reader runs beside the writers and notes any size smaller than the one
                // before.
                if (st.st_size < last) monotonic = false;
                last = st.st_size;
            }
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (auto& v : values[t]) {
                if (!Process(v.get(), rule)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Set only after the writers have ended, so the reader watches the whole run.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(monotonic.load());
    EXPECT_EQ(rule->size, start + total);

    std::istringstream in(ReadFile(out_ + "/both.log"));
    // For each thread, the number of the value expected next in the file.
    std::vector<int> next(kThreads, 0);
    std::string a, b;
    int lines = 0;
    // Lines are read in pairs because a value holds an a and a b line; a write of another thread
    // between them would break the pair.
    while (std::getline(in, a) && std::getline(in, b)) {
        int t = -1, i = -1;
        char which = 0;
        ASSERT_EQ(sscanf(a.c_str(), "t%d %d %c", &t, &i, &which), 3) << a;
        ASSERT_TRUE(t >= 0 && t < kThreads) << a;
        EXPECT_EQ(i, next[t]) << a;
        // Compares the whole line, as sscanf would accept extra characters at its end.
        EXPECT_EQ(a, "t" + std::to_string(t) + " " + std::to_string(i) + " a");
        EXPECT_EQ(b, "t" + std::to_string(t) + " " + std::to_string(i) + " b") << "a value is one whole write";
        next[t] = i + 1;
        lines += 2;
    }
    // 4 threads with 300 values of 2 lines make 2400. This catches values missing at a thread's
    // end, which the order check cannot notice.
    EXPECT_EQ(lines, kThreads * kValues * 2);
}

// The quickest dispatch (a transfer alone, no file) from many threads at once, started
// together, with an attribute reader beside them: no size update is lost.
TEST_F(DispatchTest, SizeUpdatesOfConcurrentTransfersAddUp) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    tfs_rule* rule = Rule("logs/app.log");
    // All threads share this one value and store it under the same key, so the rule's size is what
    // shows how many dispatches counted.
    ValuePtr value = MakeValue(rule, "x\n");
    ASSERT_TRUE(value);
    const int64_t start = rule->size;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<bool> monotonic{true};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        off_t last = 0;
        while (!done.load()) {
            struct stat st;
            if (info_.FindPath("/logs/app.log", &st)) {
                if (st.st_size < last) monotonic = false;
                last = st.st_size;
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Holds the early threads back until all exist; otherwise the first could be finished
            // before the last one starts.
            while (!go.load()) {
            }
            for (int i = 0; i < kRounds; ++i) {
                if (!Process(value.get(), rule)) ++failures;
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(monotonic.load());
    // The value takes 16 + 291 + 3 = 310 bytes, so 32000 dispatches must add exactly 9920000. One
    // lost update leaves the size 310 short.
    EXPECT_EQ(rule->size, start + int64_t{kThreads} * kRounds *
                                      static_cast<int64_t>(tfs_value_size(value.get())));
}

}  // namespace
