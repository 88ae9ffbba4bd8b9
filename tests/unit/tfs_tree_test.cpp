// The file tree served from the rule table: lookups and listings (checked against a plain
// walk of the ordered map), attributes, run-time file creation with inheritance and plug-in
// start, and the attribute setters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tfs_util.h"
#include "client/tfs_info.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"
#include "tests/support/tfs_text.h"

namespace {

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;
using tfs_test::WaitFor;

// Load gets these two as the modes for file rules and for directories, and the stat checks further
// down compare against them whole, type bits included. The owner pair below is used the same way.
constexpr mode_t kFileMode = S_IFREG | 0640;
constexpr mode_t kDirMode = S_IFDIR | 0750;
constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 2345;

// Path of the helper program that Load puts in place of {SINK} in a configuration text.
const std::string kSink = std::string(TFS_HELPER_DIR) + "/tfs_helper_plugin_sink";

using tfs_test::ReplaceAll;

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// No operation left the rule-table lock held: it can be taken (and is given back at once).
bool LockIsFree(TfsInfo& info) {
    // TryLock instead of a waiting lock turns a lock that was left held into a failed expectation;
    // waiting for it would hang the whole test run.
    if (!info.rule_lock.TryLock()) return false;
    info.rule_lock.Unlock();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Ordered lookups against the plain walk over the map in key order.

// What a lookup found: nothing, a rule (by its path) or an intermediate directory.
struct Found {
    bool found = false;
    bool dir = false;
    // Stays empty for a directory answer, since an intermediate directory exists through the keys
    // below it and has no rule of its own.
    std::string rule;
    bool operator==(const Found&) const = default;
};

// The first key in map order that settles the question wins. For "c" the key "c!" comes first ('!'
// sorts before '/'), matches as a prefix but is followed by '!', so the walk goes on to "c/x" and
// answers directory. For "a" the key "a" itself comes first and answers with the rule. The path is
// given without its leading "/".
Found LinearFind(const TfsInfo& info, const std::string& s) {
    for (const auto& [r, rule] : info.rule_map) {
        if (r.compare(0, s.size(), s) != 0 || r.size() < s.size()) continue;
        if (r == s) return {true, false, r};
        // The equal case has returned already, so r is longer than s here and the index is in
        // range.
        if (r[s.size()] == '/') return {true, true, ""};
    }
    return {};
}

// The listing as (name, "dir" or the rule path) pairs, without "." and "..".
using Listing = std::vector<std::pair<std::string, std::string>>;

// Takes from each key below s the next path segment. For "a", the key "a/b" gives "b" with rule
// "a/b", "a/b!" gives "b!", and "a/b/c" is cut to "b" as a directory, which is dropped because "b"
// is already listed. An unknown path gives an empty list.
Listing LinearList(const TfsInfo& info, const std::string& s) {
    Listing out;
    for (const auto& [r, rule] : info.rule_map) {
        std::string cand;
        if (s.empty()) {
            cand = r;
        } else {
            if (r.compare(0, s.size(), s) != 0 || r.size() <= s.size() || r[s.size()] != '/') continue;
            cand = r.substr(s.size() + 1);
        }
        bool dir = false;
        // Something follows the segment, so the entry stands for a directory on the way to a
        // deeper rule.
        if (size_t slash = cand.find('/'); slash != std::string::npos) {
            cand.resize(slash);
            dir = true;
        }
        // Empty segments come from doubled or final slashes: "f//g" seen from "f" leaves "/g", cut
        // to nothing, and "g/h/" seen from "g/h" leaves nothing at all.
        if (cand.empty()) continue;
        // The first entry of a name stays. The key "a" sorts before "a/b", so the root lists "a"
        // as the rule and not as a directory.
        if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == cand; })) continue;
        out.emplace_back(cand, dir ? "dir" : r);
    }
    return out;
}

// Which rule (or directory) a stat describes: rules get distinct sizes below the page size.
std::string Identify(const TfsInfo& info, const struct stat& st) {
    // An intermediate directory is recognised by the root's mode together with the page size. The
    // rule "b" is a directory too, but its mode 0700 differs from the root's 0755, so it falls
    // through to the search by size.
    if (S_ISDIR(st.st_mode) && st.st_mode == info.root_mode &&
        st.st_size == static_cast<off_t>(get_system_pagesize())) {
        return "dir";
    }
    for (const auto& [r, rule] : info.rule_map) {
        if (rule->size == st.st_size) return r;
    }
    // No key has this name, so an unrecognised stat makes the caller's comparison fail.
    return "?";
}

// No configuration file is loaded in this fixture: the root attributes, conf_path and the map are
// filled by hand. That allows keys chosen for their sort order and odd slashes, with sizes that
// tell the rules apart.
class ManualTree : public ::testing::Test {
protected:
    void SetUp() override {
        info_.conf_path = "manual";
        info_.root_mode = S_IFDIR | 0755;
        info_.root_uid = 7;
        info_.root_gid = 8;
        int64_t size = 1;
        for (const char* key : {"a", "a!", "a!/x", "a/b", "a/b!", "a/b/c", "a-b/c", "a.log", "ab",
                                "b!c", "b", "b/c/d", "c!", "c/x", "d!", "d!e/f", "f//g", "g/h/",
                                "z z/q"}) {
            // The map entry holds the only pointer to the rule; the fixture keeps none.
            auto* rule = new tfs_rule();
            rule->target_path = key;
            // "b" is a directory rule that also has a key below it, "b/c/d", so it can be answered
            // both as a rule and as the parent of "c".
            rule->mode = std::string(key) == "b" ? (S_IFDIR | 0700) : (S_IFREG | 0600);
            // The size serves as the rule's identity in Identify: 1 to 19 in the order of the list
            // above, not in map order. It must stay unique and below the page size when keys are
            // added.
            rule->size = size++;
            info_.rule_map.emplace(key, rule);
        }
    }
    // Every rule path, every cut of one, with and without a final "/", and a few strangers.
    std::vector<std::string> Queries() const {
        std::vector<std::string> q = {"nothing", "a!/", "a/b/c/d", "/", "//", "a//", "g/h", "g/h/", "z"};
        for (const auto& [r, rule] : info_.rule_map) {
            // Cuts start at one character, so the empty path is not among them; the listing test
            // adds it itself for the root.
            for (size_t n = 1; n <= r.size(); ++n) {
                q.push_back(r.substr(0, n));
                // The added slash matters for keys that hold one at the same place: "g/h" plus "/"
                // is exactly the key "g/h/", while "a/b" plus "/" is no key.
                q.push_back(r.substr(0, n) + "/");
            }
        }
        return q;
    }
    TfsInfo info_;
};

TEST_F(ManualTree, FindPathAnswersAsThePlainWalk) {
    size_t dirs = 0, rules = 0, none = 0;
    for (const std::string& s : Queries()) {
        struct stat st;
        // The leading "/" is added for FindPath alone; the map keys and the plain walk do without
        // it.
        const bool ok = info_.FindPath(("/" + s).c_str(), &st);
        const Found want = LinearFind(info_, s);
        ASSERT_EQ(ok, want.found) << "path /" << s;
        if (!ok) {
            ++none;
            continue;
        }
        EXPECT_EQ(Identify(info_, st), want.dir ? "dir" : want.rule) << "path /" << s;
        (want.dir ? dirs : rules)++;
        // A null stat asks only whether the path exists and must give the same answer.
        EXPECT_TRUE(info_.FindPath(("/" + s).c_str(), nullptr));
    }
    // The table exercises all three answers, including the keys that sort between S and S/.
    EXPECT_GT(dirs, 5u);
    EXPECT_GT(rules, 5u);
    EXPECT_GT(none, 5u);
    struct stat st;
    EXPECT_TRUE(info_.FindPath("/c", &st)) << "c! sorts between c and c/";
    EXPECT_EQ(Identify(info_, st), "dir");
    EXPECT_FALSE(info_.FindPath("/d", &st)) << "only d! and d!e/f begin with d";
    EXPECT_TRUE(info_.FindPath("/a", &st));
    EXPECT_EQ(Identify(info_, st), "a") << "the exact rule wins over the directory a/";
    EXPECT_TRUE(LockIsFree(info_));
}

TEST_F(ManualTree, ReadDirListsAsThePlainWalk) {
    std::vector<std::string> queries = Queries();
    // The empty query becomes "/", the root listing.
    queries.push_back("");
    for (const std::string& s : queries) {
        std::vector<tfs_dir_entry> entries;
        // ReadDir succeeds for unknown paths as well; they differ from real directories only in
        // having nothing after the two dot entries.
        ASSERT_TRUE(info_.ReadDir(("/" + s).c_str(), entries)) << s;
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, ".");
        EXPECT_EQ(entries[1].name, "..");
        EXPECT_FALSE(entries[0].has_stat || entries[1].has_stat);
        Listing got;
        // The dot entries were checked above and carry no stat, so the comparison with the plain
        // walk starts at the third entry.
        for (size_t i = 2; i < entries.size(); ++i) {
            EXPECT_TRUE(entries[i].has_stat) << entries[i].name;
            got.emplace_back(entries[i].name, Identify(info_, entries[i].st));
        }
        // Comparing the vectors whole checks the order of the names as well as their kind.
        EXPECT_EQ(got, LinearList(info_, s)) << "path /" << s;
    }
    // Spot checks of what the walk gives.
    std::vector<tfs_dir_entry> entries;
    ASSERT_TRUE(info_.ReadDir("/b", entries));
    // Of the keys starting with "b", "b!c" is a sibling and only "b/c/d" lies below, giving the
    // one directory "c" after the dots.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].name, "c");
    EXPECT_EQ(entries[2].st.st_nlink, 2u);
    // The list still holds the three entries of "/b". The exact comparison below therefore also
    // shows that ReadDir replaces the contents instead of appending to them.
    ASSERT_TRUE(info_.ReadDir("/", entries));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "a!", "a-b", "a.log", "ab", "b",
                                               "b!c", "c!", "c", "d!", "d!e", "f", "g", "z z"}));
}

// ---------------------------------------------------------------------------------------------
// Loaded configurations.

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        mnt_ = tmp_ / "mnt";
        out_ = tmp_ / "out";
        std::filesystem::create_directories(mnt_);
        std::filesystem::create_directories(out_);
        // This text lives outside the fixture, so TearDown empties it again for the tests that
        // follow.
        tfs_set_mount_point_text(mnt_);
    }
    void TearDown() override {
        // The manager goes before the cache it was given a pointer to, and the log capture goes
        // last, once the manager and its threads have ended.
        if (man_) man_->Clean();
        man_.reset();
        cache_.Close();
        std::error_code ec;
        // The directory name carries this process's id, so other test processes running at the
        // same time keep theirs. The error-code overload reports a failure through ec instead of
        // throwing out of the teardown.
        std::filesystem::remove_all("/tmp/tidefs_np_" + std::to_string(getpid()), ec);
        tfs_set_mount_point_text("");
        thread_log_.reset();
    }
    // Writes the text to a file of its own and loads it. The first call with plug-ins starts the
    // manager, and later calls reuse it; without one, the configuration is loaded with a null
    // manager. {OUT} and {SINK} stand for this run's output directory and the helper program.
    bool Load(const std::string& text, bool with_plugins = false) {
        if (with_plugins && !man_) {
            // Errors are captured from before the first thread starts until after the last
            // one ends: the debug mode must not change while other threads log.
            thread_log_ = std::make_unique<LogCapture>(TFSDBG_ERR);
            EXPECT_TRUE(cache_.Initialize());
            man_ = std::make_unique<TfsPluginMan>();
            EXPECT_TRUE(man_->Initialize(&cache_, nullptr));
        }
        const std::string conf = tmp_.Write(
            "conf" + std::to_string(++count_) + ".ini",
            ReplaceAll(ReplaceAll(text, "{OUT}", out_), "{SINK}", kSink));
        return info_.Load(conf.c_str(), kFileMode, kDirMode, kUid, kGid, man_.get());
    }
    // Looks in the map directly, with no leading "/" and without taking the rule-table lock, so it
    // belongs where no other thread is changing the map. Gives null for a target that has no rule.
    tfs_rule* Rule(const std::string& target) {
        auto found = info_.rule_map.find(target);
        return found == info_.rule_map.end() ? nullptr : found->second;
    }

    // As the first member it is destroyed last, after the manager, even if TearDown has not reset
    // it.
    std::unique_ptr<LogCapture> thread_log_;  // set while the manager's threads may run
    TempDir tmp_;
    std::string mnt_;
    std::string out_;
    int count_ = 0;
    TfsInfo info_;  // before the manager, so the manager goes first
    // Declared before the manager, which holds its address, so it outlives it.
    TfsFdCache cache_;
    std::unique_ptr<TfsPluginMan> man_;
};

TEST_F(TreeTest, RootAnswersBeforeLoadOtherPathsDoNot) {
    LogCapture log;
    struct stat st;
    // The root needs no rule and so answers without a configuration, while a path that needs the
    // table is refused with a log line.
    ASSERT_TRUE(info_.FindPath("/", &st));
    EXPECT_EQ(st.st_mode, info_.root_mode);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_TRUE(SameTime(st.st_mtim, info_.start_time));
    EXPECT_FALSE(info_.FindPath("/a.log", &st));
    EXPECT_TRUE(log.Has("Not load configuration file.")) << log.Text();
    log.Clear();
    EXPECT_FALSE(info_.FindPath("", &st));
    EXPECT_FALSE(info_.FindPath(nullptr, &st));
    EXPECT_TRUE(log.Has("path is empty.")) << log.Text();
    EXPECT_EQ(info_.GetFileHandle("/a.log"), nullptr);
    std::vector<tfs_dir_entry> entries;
    // With no rules the root listing still succeeds and holds just the two dot entries. They stay
    // in the list for the refused call below.
    EXPECT_TRUE(info_.ReadDir("/", entries));
    EXPECT_EQ(entries.size(), 2u);
    log.Clear();
    EXPECT_FALSE(info_.ReadDir("", entries));
    EXPECT_TRUE(log.Has("path is empty.")) << log.Text();
    EXPECT_EQ(entries.size(), 2u) << "a refused listing leaves the list as it was";
}

TEST_F(TreeTest, ListingAndLookupOfNestedRules) {
    ASSERT_TRUE(Load("[TIDEFS_RULE]\nTARGET=a/b/c\n[TIDEFS_RULE]\nTARGET=a/d\n"
                     "[TIDEFS_RULE_DIR]\nTARGET=spool\n"));
    const size_t page = get_system_pagesize();
    auto names = [&](const char* path) {
        std::vector<tfs_dir_entry> entries;
        EXPECT_TRUE(info_.ReadDir(path, entries)) << path;
        std::vector<std::string> out;
        // A final "/" marks directories. The dot entries have no stat, and has_stat is tested
        // first so that their mode is not looked at.
        for (const auto& e : entries) out.push_back(e.name + (e.has_stat && S_ISDIR(e.st.st_mode) ? "/" : ""));
        return out;
    };
    using V = std::vector<std::string>;
    // "a/b/c" and "a/d" share their first segment, so the root shows a single "a/" for both.
    EXPECT_EQ(names("/"), (V{".", "..", "a/", "spool/"}));
    EXPECT_EQ(names("/a"), (V{".", "..", "b/", "d"}));
    EXPECT_EQ(names("/a/b"), (V{".", "..", "c"}));
    EXPECT_EQ(names("/a/d"), (V{".", ".."})) << "a file has no children";
    EXPECT_EQ(names("/nowhere"), (V{".", ".."}));

    struct stat st;
    ASSERT_TRUE(info_.FindPath("/a/b", &st));
    EXPECT_EQ(st.st_mode, kDirMode);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_gid, kGid);
    EXPECT_EQ(st.st_size, static_cast<off_t>(page));
    EXPECT_EQ(st.st_blksize, static_cast<blksize_t>(page));
    // Blocks are counted in units of 512 bytes, rounded up: a page of 4096 gives (4096 + 511) /
    // 512 = 8.
    EXPECT_EQ(st.st_blocks, static_cast<blkcnt_t>((page + 511) / 512));
    EXPECT_TRUE(SameTime(st.st_atim, info_.start_time));
    EXPECT_TRUE(SameTime(st.st_ctim, info_.start_time));
    EXPECT_FALSE(info_.FindPath("/a/bx", &st)) << "a prefix match needs a / right after it";
    EXPECT_FALSE(info_.FindPath("/a/b/c/d", &st));

    // A file rule: its own mode, one link, blocks from its size, change time = creation.
    tfs_rule* c = Rule("a/b/c");
    ASSERT_NE(c, nullptr);
    // One byte past a block boundary shows the rounding up: (513 + 511) / 512 = 2. The two times
    // are given different values so that a mix-up shows: access and modification time come from
    // last_time, change time from start_time.
    c->size = 513;
    c->last_time = {100, 5};
    c->start_time = {50, 6};
    ASSERT_TRUE(info_.FindPath("/a/b/c", &st));
    EXPECT_EQ(st.st_mode, kFileMode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 513);
    EXPECT_EQ(st.st_blocks, 2);
    EXPECT_TRUE(SameTime(st.st_mtim, {100, 5}));
    EXPECT_TRUE(SameTime(st.st_atim, {100, 5}));
    EXPECT_TRUE(SameTime(st.st_ctim, {50, 6}));
    ASSERT_TRUE(info_.FindPath("/spool", &st));
    EXPECT_EQ(st.st_mode, kDirMode);
    EXPECT_EQ(st.st_nlink, 2u);

    EXPECT_EQ(info_.GetFileHandle("/a/b/c"), c);
    EXPECT_EQ(info_.GetFileHandle("/spool"), Rule("spool"));
    EXPECT_EQ(info_.GetFileHandle("/a/b"), nullptr) << "an intermediate directory is no rule";
    // The capture starts here so that it holds nothing but what the root lookup writes.
    LogCapture log;
    EXPECT_EQ(info_.GetFileHandle("/"), nullptr);
    EXPECT_EQ(log.Text(), "") << "the root is no rule, without a log line";
    EXPECT_TRUE(LockIsFree(info_));
}

// The stop's Clean runs while FUSE threads still look paths up, until the unmount. Each
// lookup meanwhile sees the whole configuration or none of it (a root whose mode and owner
// belong together, a listing of all or nothing), and once Clean has returned only the root
// answers.
TEST_F(TreeTest, LookupsWhileTheConfigurationIsCleaned) {
    ASSERT_TRUE(Load("[TIDEFS_RULE]\nTARGET=a/b.log\n"));
    struct stat loaded;
    ASSERT_TRUE(info_.FindPath("/", &loaded));
    // A cleaned root is recognised below by mode 0, so the loaded root must have another mode or
    // the two states could not be told apart.
    ASSERT_NE(loaded.st_mode, 0u);
    LogCapture log(TFSDBG_ERR);  // made before the readers start, gone after they end
    constexpr int kReaders = 3;
    // Set only after Clean has returned. Until then a reader has to accept both the loaded and the
    // emptied state.
    std::atomic<bool> cleaned{false};
    std::atomic<bool> done{false};
    // These two count the readers that have finished a round before and after the flag was set, so
    // the main thread can wait until both phases have been exercised by all of them.
    std::atomic<int> seen_before{0};
    std::atomic<int> seen_after{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            bool before = false;
            bool after = false;
            while (!done.load()) {
                // Read once, before the lookups. If it is true, Clean had returned before any of
                // them began and the strict checks apply. Read afterwards, it could condemn a
                // lookup that rightly ran before Clean.
                const bool was_cleaned = cleaned.load();
                struct stat root, file, dir;
                if (!info_.FindPath("/", &root)) ++bad;
                const bool whole_root = root.st_mode == loaded.st_mode &&
                                        root.st_uid == loaded.st_uid && root.st_gid == loaded.st_gid;
                const bool empty_root = root.st_mode == 0 && root.st_uid == 0 && root.st_gid == 0;
                // The conditional covers the whole "or": after Clean only the empty root will do,
                // before that either state, but not a mode from one and an owner from the other.
                if (!(was_cleaned ? empty_root : whole_root || empty_root)) ++bad;
                const bool has_file = info_.FindPath("/a/b.log", &file);
                const bool has_dir = info_.FindPath("/a", &dir);
                // The pointer is compared with null and not read through, because Clean may run as
                // soon as the call returns.
                const bool has_rule = info_.GetFileHandle("/a/b.log") != nullptr;
                if (was_cleaned && (has_file || has_dir || has_rule)) ++bad;
                // The stat is looked at only when the lookup succeeded; otherwise nothing vouches
                // for its contents.
                if (has_file && file.st_mode != kFileMode) ++bad;
                if (has_dir && !S_ISDIR(dir.st_mode)) ++bad;
                std::vector<tfs_dir_entry> entries;
                if (!info_.ReadDir("/", entries)) ++bad;
                // Two entries are the dots alone, the empty table; three are the dots and "a", the
                // whole one. The second is allowed only while Clean had not yet returned.
                if (entries.size() != 2 && !(entries.size() == 3 && !was_cleaned && entries[2].name == "a")) ++bad;
                if (!was_cleaned && !before) {
                    before = true;
                    ++seen_before;
                }
                if (was_cleaned && !after) {
                    after = true;
                    ++seen_after;
                }
            }
        });
    }
    while (seen_before.load() < kReaders) std::this_thread::yield();
    // Each reader has finished a round by now, so Clean meets lookups that are really under way.
    EXPECT_TRUE(info_.Clean());
    cleaned = true;
    while (seen_after.load() < kReaders) std::this_thread::yield();
    // Ends the readers only after each has done a full round against the cleaned table.
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(info_.conf_path.empty());
    EXPECT_TRUE(log.Has("Not load configuration file.")) << log.Text();
    EXPECT_TRUE(LockIsFree(info_));
}

TEST_F(TreeTest, CreateFileInheritsFromItsDirectoryRule) {
    ASSERT_TRUE(Load("[TIDEFS_RULE_DIR]\nTARGET=spool\nTRUNS=YES\nOUTPUTFILE={OUT}/spool/\n"
                     "DEFAULTALL=DENY\nALLOW=keep\nALLOW=\"^x(.*)$\", \"y$1\"\n"
                     "[TIDEFS_RULE_DIR]\nTARGET=shared\nOUTPUTFILE={OUT}/all.log\nDEFAULTALL=ALLOW\n"
                     "[TIDEFS_RULE]\nTARGET=f.log\n"));
    // The output path of "spool" ends in "/", which makes it a directory of outputs: the file's
    // own name is appended, so "new" writes to spool/new below it.
    const tfs_rule* spool = Rule("spool");
    ASSERT_NE(spool, nullptr);
    ASSERT_EQ(spool->output_path, out_ + "/spool/");

    tfs_rule* made = nullptr;
    // The set-user-ID bit in 04751 is there to be dropped: 04751 & 0777 is 0751.
    ASSERT_TRUE(info_.CreateFile("/spool/new", 04751, 11, 22, &made, nullptr));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Rule("spool/new"), made);
    EXPECT_EQ(made->target_path, "spool/new");
    EXPECT_EQ(made->mode, static_cast<mode_t>(S_IFREG | 0751)) << "type bits and & 0777";
    EXPECT_EQ(made->uid, 11u);
    EXPECT_EQ(made->gid, 22u);
    EXPECT_EQ(made->size, 0);
    EXPECT_TRUE(made->is_transfer);
    EXPECT_TRUE(made->deny_default);
    EXPECT_EQ(made->output_path, out_ + "/spool/new");
    EXPECT_EQ(made->plugin, nullptr);
    EXPECT_NE(made->start_time.tv_sec, 0);
    // A new file has been created and last changed at the same moment.
    EXPECT_TRUE(SameTime(made->start_time, made->last_time));
    ASSERT_EQ(made->match_list.size(), spool->match_list.size());
    for (size_t i = 0; i < made->match_list.size(); ++i) {
        EXPECT_NE(made->match_list[i], spool->match_list[i]) << "copies, not shared entries";
        EXPECT_EQ(made->match_list[i]->base_str, spool->match_list[i]->base_str);
        EXPECT_EQ(made->match_list[i]->is_regex, spool->match_list[i]->is_regex);
    }
    struct stat st;
    ASSERT_TRUE(info_.FindPath("/spool/new", &st));
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0751));
    std::vector<tfs_dir_entry> entries;
    ASSERT_TRUE(info_.ReadDir("/spool", entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].name, "new");

    // A directory whose output is one file: every file made in it shares that file.
    tfs_rule* x = nullptr;
    tfs_rule* y = nullptr;
    ASSERT_TRUE(info_.CreateFile("/shared/x", 0600, 1, 1, &x, nullptr));
    ASSERT_TRUE(info_.CreateFile("/shared/y", 0600, 1, 1, &y, nullptr));
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->output_path, out_ + "/all.log");
    EXPECT_EQ(y->output_path, out_ + "/all.log");
    // "shared" has no TRUNS and allows by default, the opposite of "spool", so these flags are
    // seen to come from the parent rule.
    EXPECT_FALSE(x->is_transfer);
    EXPECT_FALSE(x->deny_default);

    // An existing path: true, no new rule, the out argument untouched.
    const size_t rules = info_.rule_map.size();
    tfs_rule* again = nullptr;
    EXPECT_TRUE(info_.CreateFile("/spool/new", 0600, 1, 1, &again, nullptr));
    EXPECT_EQ(again, nullptr);
    // This path has no parent directory rule, yet it succeeds because its rule exists. The same
    // kind of path without a rule is refused in the next test, so the existing-path check comes
    // first.
    EXPECT_TRUE(info_.CreateFile("/f.log", 0600, 1, 1, &again, nullptr));
    EXPECT_EQ(info_.rule_map.size(), rules);
    EXPECT_TRUE(LockIsFree(info_));
}

TEST_F(TreeTest, CreateFileRefusals) {
    ASSERT_TRUE(Load("[TIDEFS_RULE_DIR]\nTARGET=spool\n[TIDEFS_RULE]\nTARGET=f.log\n"
                     "[TIDEFS_RULE_DIR]\nTARGET=plug\nPLUGIN={SINK}\n",
                     true));
    // The manager is needed at load time for the directory rule to carry a plug-in; the case below
    // then leaves it out of CreateFile.
    ASSERT_NE(Rule("plug")->plugin, nullptr);
    struct Case {
        const char* path;
        const char* message;  // null: refused without a log line
    };
    // A path without an inner slash has no parent to inherit from, an unknown parent is refused
    // silently, and a parent that is a file rule is refused with a message.
    const Case cases[] = {
        {"/top", "path(top) does not have /."},  // no parent directory rule can hold it
        {"/nodir/x", nullptr},
        {"/f.log/x", "f.log is not directory."},
        {"/", "path is root directory."},
        {"", "path is empty."},
        {"/plug/x", "Failed to make named pipe file."},  // no plug-in manager given
    };
    const size_t rules = info_.rule_map.size();
    for (const Case& c : cases) {
        LogCapture& log = *thread_log_;
        // One capture serves all cases while the manager's threads run, so it is emptied before
        // each to keep an earlier message from satisfying a later check.
        log.Clear();
        tfs_rule* made = nullptr;
        EXPECT_FALSE(info_.CreateFile(c.path, 0600, 1, 1, &made, nullptr)) << c.path;
        EXPECT_EQ(made, nullptr) << c.path;
        if (c.message) {
            EXPECT_TRUE(log.Has(c.message)) << c.path << ": " << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "") << c.path;
        }
        EXPECT_EQ(info_.rule_map.size(), rules) << c.path;
        EXPECT_TRUE(LockIsFree(info_)) << c.path;
    }
    // A table that was never loaded refuses even a path whose parent exists in the loaded one.
    TfsInfo unloaded;
    LogCapture& log = *thread_log_;
    log.Clear();
    EXPECT_FALSE(unloaded.CreateFile("/spool/x", 0600, 1, 1, nullptr, nullptr));
    EXPECT_TRUE(log.Has("Not load configuration file."));
}

TEST_F(TreeTest, CreateFileStartsACopyOfTheDirectoryPlugin) {
    // Both rules load, although the program of "broken" does not exist; that failure shows up only
    // when a file is made below it.
    ASSERT_TRUE(Load("[TIDEFS_RULE_DIR]\nTARGET=plug\nOUTPUTFILE={OUT}/plug/\nDEFAULTALL=ALLOW\n"
                     "PLUGIN=TAG=1 {SINK} --print-env\n"
                     "[TIDEFS_RULE_DIR]\nTARGET=broken\nOUTPUTFILE={OUT}/broken/\n"
                     "PLUGIN={OUT}/missing-program\n",
                     true));
    const tfs_rule* dir = Rule("plug");
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(dir->plugin, nullptr);

    tfs_rule* made = nullptr;
    ASSERT_TRUE(info_.CreateFile("/plug/one", 0751, 1, 1, &made, man_.get()));
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made->plugin, nullptr);
    // The file gets a plug-in entry of its own with the same parameters, but its own pipe and
    // output, so that data for one file does not mix with another's.
    EXPECT_NE(made->plugin, dir->plugin);
    EXPECT_EQ(made->plugin->BaseParam, dir->plugin->BaseParam);
    EXPECT_EQ(made->plugin->output_path, out_ + "/plug/one");
    // The rule is asked for with 0751, but the output file is not executable: 0751 & 0666 is 0640.
    EXPECT_EQ(made->plugin->output_mode, static_cast<mode_t>(S_IFREG | 0640));
    EXPECT_FALSE(made->plugin->not_execute);
    EXPECT_NE(made->plugin->pipe_path, dir->plugin->pipe_path);
    EXPECT_TRUE(man_->IsRunningPlugin(made->plugin));
    EXPECT_TRUE(LockIsFree(info_));

    // The started program is the directory's, with its own output file.
    ASSERT_TRUE(man_->Write(made->plugin, "hello\n", 6));
    // The data passes through another process, so its arrival has to be waited for. The
    // environment line after it is read once, relying on it being in the file by the time "hello"
    // is.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(out_ + "/plug/one").find("hello\n") != std::string::npos; }));
    EXPECT_NE(ReadFile(out_ + "/plug/one").find("env:TAG=1\n"), std::string::npos);

    // A plug-in that cannot start: refused, the map unchanged, no stray pipe left behind.
    const size_t rules = info_.rule_map.size();
    LogCapture& log = *thread_log_;
    log.Clear();
    EXPECT_FALSE(info_.CreateFile("/broken/x", 0600, 1, 1, &made, man_.get()));
    EXPECT_TRUE(log.Has("Internal error: something error occurred during run plugin.")) << log.Text();
    EXPECT_EQ(info_.rule_map.size(), rules);
    EXPECT_EQ(info_.GetFileHandle("/broken/x"), nullptr);
    EXPECT_TRUE(LockIsFree(info_));
}

TEST_F(TreeTest, SettersChangeFileRulesOnly) {
    ASSERT_TRUE(Load("[TIDEFS_RULE]\nTARGET=d/f.log\n[TIDEFS_RULE_DIR]\nTARGET=spool\n"));
    tfs_rule* f = Rule("d/f.log");
    ASSERT_NE(f, nullptr);
    // Puts back known values between the setters. A last_time of one second makes any update to
    // the current time show as greater than 1.
    auto reset = [&] {
        f->size = 99;
        f->uid = 5;
        f->gid = 6;
        f->mode = S_IFREG | 0640;
        f->last_time = {1, 1};
    };

    reset();
    ASSERT_TRUE(info_.TruncateZero("/d/f.log"));
    EXPECT_EQ(f->size, 0);
    EXPECT_GT(f->last_time.tv_sec, 1);

    reset();
    // An id of -1 means "leave as it is", as with chown. Both ids unchanged still counts as a
    // change of the file's time.
    ASSERT_TRUE(info_.SetOwner("/d/f.log", static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
    EXPECT_EQ(f->uid, 5u);
    EXPECT_EQ(f->gid, 6u);
    EXPECT_EQ(f->size, 99);
    EXPECT_GT(f->last_time.tv_sec, 1) << "only last_time changes";
    ASSERT_TRUE(info_.SetOwner("/d/f.log", 70, static_cast<gid_t>(-1)));
    EXPECT_EQ(f->uid, 70u);
    EXPECT_EQ(f->gid, 6u);
    // There is no reset since the call before, so uid 70 must survive a change of the group alone.
    ASSERT_TRUE(info_.SetOwner("/d/f.log", static_cast<uid_t>(-1), 80));
    EXPECT_EQ(f->uid, 70u);
    EXPECT_EQ(f->gid, 80u);

    reset();
    // Asks for a directory type and the set-user-ID bit on purpose: neither may get in, leaving
    // S_IFREG with 0705.
    ASSERT_TRUE(info_.SetMode("/d/f.log", S_IFDIR | 04705));
    EXPECT_EQ(f->mode, static_cast<mode_t>(S_IFREG | 0705)) << "type bits kept, & 0777";
    EXPECT_GT(f->last_time.tv_sec, 1);

    reset();
    // Here the caller's time is stored exactly, not the current one.
    ASSERT_TRUE(info_.SetTimespec("/d/f.log", {12345, 678}));
    EXPECT_TRUE(SameTime(f->last_time, {12345, 678}));
    EXPECT_EQ(f->size, 99);

    f->last_time = {1, 1};
    ASSERT_TRUE(TfsInfo::UpdateMTime(f));
    EXPECT_GT(f->last_time.tv_sec, 1);

    // Directory rules, intermediate directories, unknown paths and the root are refused.
    tfs_rule* spool = Rule("spool");
    // Kept to show at the end that the refused SetMode left the directory rule alone.
    const mode_t spool_mode = spool->mode;
    const struct timespec t = {7, 7};
    struct Case {
        const char* path;
        const char* message;
    };
    // "/d" exists as an intermediate directory but has no rule, so it is refused silently, just
    // like an unknown path.
    const Case cases[] = {
        {"/spool", "spool is directory."},
        {"/d", nullptr},
        {"/nothing", nullptr},
        {"/", "path is root directory."},
        {nullptr, "path is empty."},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, and the last case has one.
        const std::string name = c.path ? c.path : "(null)";
        for (int op = 0; op < 4; ++op) {
            LogCapture log(TFSDBG_ERR);
            // Starts as true, so an op number without a case in the switch would fail the
            // expectation.
            bool ok = true;
            switch (op) {
            case 0: ok = info_.TruncateZero(c.path); break;
            case 1: ok = info_.SetOwner(c.path, 1, 1); break;
            case 2: ok = info_.SetMode(c.path, 0777); break;
            case 3: ok = info_.SetTimespec(c.path, t); break;
            }
            EXPECT_FALSE(ok) << name << " op " << op;
            if (c.message) {
                EXPECT_TRUE(log.Has(c.message)) << name << " op " << op << ": " << log.Text();
            } else {
                EXPECT_EQ(log.Text(), "") << name << " op " << op;
            }
        }
    }
    EXPECT_EQ(spool->mode, spool_mode);
    EXPECT_EQ(spool->uid, kUid);
    // A directory rule has the page size, and the refused TruncateZero must not have set it to 0.
    EXPECT_EQ(spool->size, static_cast<int64_t>(get_system_pagesize()));
    EXPECT_TRUE(LockIsFree(info_));

    LogCapture log;
    EXPECT_FALSE(TfsInfo::UpdateMTime(nullptr));
    EXPECT_TRUE(log.Has("file handle is NULL."));
}

// Files made at run time while other threads look up, list and change attributes: every
// file is made once, every lookup sees a whole tree, and size updates made with the rule's
// own lock alone (as the dispatch makes them) are never lost.
TEST_F(TreeTest, CreationLookupsAndAttributeUpdatesAtOnce) {
    ASSERT_TRUE(Load("[TIDEFS_RULE_DIR]\nTARGET=spool\nDEFAULTALL=ALLOW\n[TIDEFS_RULE]\nTARGET=f.log\n"));
    constexpr int kMakers = 3;
    constexpr int kFiles = 200;
    constexpr int kAdds = 20000;
    tfs_rule* f = Rule("f.log");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> finite;  // makers and the size adder: they end by themselves
    std::vector<std::thread> loops;   // readers and setters: they run until done
    for (int m = 0; m < kMakers; ++m) {
        // The maker's number is captured by value because the loop variable changes while the
        // thread runs; the rest is shared by reference.
        finite.emplace_back([&, m] {
            for (int i = 0; i < kFiles; ++i) {
                // Every maker tries every name; each name is made once.
                const std::string path = "/spool/n" + std::to_string((i + m * 7) % kFiles);
                tfs_rule* made = nullptr;
                // A maker that finds the name already taken still gets true, so false counts as an
                // error whichever maker came first.
                if (!info_.CreateFile(path.c_str(), 0600, 1, 1, &made, nullptr)) ++bad;
            }
        });
    }
    loops.emplace_back([&] {
        while (!done.load()) {
            std::vector<tfs_dir_entry> entries;
            if (!info_.ReadDir("/spool", entries)) ++bad;
            for (size_t i = 2; i < entries.size(); ++i) {
                // Files are not removed during this test, so a name that was listed must still be
                // found afterwards.
                if (!info_.FindPath(("/spool/" + entries[i].name).c_str(), nullptr)) ++bad;
            }
        }
    });
    finite.emplace_back([&] {
        for (int i = 0; i < kAdds; ++i) {
            {
                // The block ends the guard before UpdateMTime below, so the rule's lock is not
                // held across that call.
                grapnel::SpinLockGuard attr(f->attr_lock);
                f->size += 1;
            }
            if (i % 1000 == 0) TfsInfo::UpdateMTime(f);
        }
    });
    loops.emplace_back([&] {
        while (!done.load()) {
            struct stat st;
            if (!info_.FindPath("/f.log", &st)) ++bad;
            // Changes the owner and time of the same rule whose size is being added to. If a
            // setter wrote back an old size along with them, additions would be lost and the final
            // count would fall short.
            if (!info_.SetOwner("/f.log", 3, static_cast<gid_t>(-1))) ++bad;
        }
    });
    // The finite threads are joined first, so readers and setters keep running against them for
    // their whole life; only then may done end the loops.
    for (auto& t : finite) t.join();
    done = true;
    for (auto& t : loops) t.join();
    EXPECT_EQ(bad.load(), 0);
    // The size starts at 0 and grows by one per step, so the sum is exact only if no addition was
    // lost.
    EXPECT_EQ(f->size, kAdds);
    std::vector<tfs_dir_entry> entries;
    ASSERT_TRUE(info_.ReadDir("/spool", entries));
    // The three makers make 600 calls for 200 names; with the two dot entries that must come to
    // 202, not more.
    EXPECT_EQ(entries.size(), 2u + kFiles);
    EXPECT_TRUE(LockIsFree(info_));
}

}  // namespace
