// The transfer manager without a mount: start-up steps and their order, the end processing,
// when buffered lines leave (inline, on close, from the time-up worker, at the end) with a
// real output file, and the temporary store file. A real corvex SLAVE node runs for the
// configurations, because the store's transaction plug-in needs one to start.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/tfs_info.h"
#include "client/tfs_manage.h"
#include "tests/support/tfs_manage_fixture.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;
using tfs_test::TransferLimitsGuard;
using tfs_test::WaitFor;

const std::string kCorvex = std::string(TFS_PROGRAM_DIR) + "/corvex";

class TfsManageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        tfs_test::StartManageCorvex(dir_, "manage-test", socket_, corvex_section_, corvex_);
    }

    // A configuration with one file rule app.log (output out/app.log) and the given main
    // section lines.
    std::string WriteConf(const std::string& main_lines, const std::string& name = "t.ini") {
        return dir_.Write(name, tfs_test::ManageConf(main_lines, "app.log", false, Output(),
                                                      corvex_section_));
    }
    std::string Output() const { return dir_ / "out/app.log"; }

    // Both start-up steps; the manager is ready for Push. An unexpected failure is reported
    // with what was logged.
    bool Start(TfsManage& manager, const std::string& conf, bool expect_ok = true) {
        const mode_t mask = 022;
        bool ok = manager.Initialize(&mask, nullptr, nullptr) &&
                  manager.Initialize(conf.c_str(), false, nullptr);
        if (!ok && expect_ok) ADD_FAILURE() << "start-up failed:\n" << log_.Text();
        return ok;
    }

    static bool Push(TfsManage& manager, tfs_rule* rule, const std::string& bytes, pid_t pid) {
        return manager.Push(bytes.data(), bytes.size(), rule, pid);
    }

    TransferLimitsGuard limits_;
    // The log of the whole test. Made before any thread starts and kept until every manager
    // is gone, so the debug mode never changes while a worker reads it.
    LogCapture log_{TFSDBG_MSG};
    TempDir dir_{"tfs_manage_"};
    std::string socket_;
    std::string corvex_section_;
    tfs_test::Process corvex_;
};

// ---- permissions --------------------------------------------------------------------------

TEST(TfsManagePermissions, ModesFromUmask) {
    struct Case {
        mode_t mask;
        mode_t file_mode;
        mode_t dir_mode;
    };
    const Case cases[] = {
        {022, 0100644, 040755}, {077, 0100600, 040700}, {027, 0100640, 040750},
        {000, 0100666, 040777}, {002, 0100664, 040775}, {0777, 0100000, 040100},
    };
    for (const Case& c : cases) {
        TfsManage manager;
        const uid_t uid = 4321;
        const gid_t gid = 8765;
        ASSERT_TRUE(manager.Initialize(&c.mask, &uid, &gid));
        EXPECT_TRUE(manager.IsPermissionReady());
        EXPECT_EQ(manager.GetDefaultFileMode(), c.file_mode) << std::oct << c.mask;
        EXPECT_EQ(manager.GetDefaultDirMode(), c.dir_mode) << std::oct << c.mask;
        EXPECT_EQ(manager.GetUid(), uid);
        EXPECT_EQ(manager.GetGid(), gid);
    }
}

TEST(TfsManagePermissions, DefaultsFromTheProcess) {
    tfs_test::UmaskGuard umask_guard(027);
    TfsManage manager;
    ASSERT_TRUE(manager.Initialize(nullptr, nullptr, nullptr));
    EXPECT_EQ(manager.GetDefaultFileMode(), 0100640u);
    EXPECT_EQ(manager.GetDefaultDirMode(), 040750u);
    EXPECT_EQ(manager.GetUid(), getuid());
    EXPECT_EQ(manager.GetGid(), getgid());
    // Reading the umask leaves it as it was.
    mode_t now = umask(0);
    umask(now);
    EXPECT_EQ(now, 027u);
}

TEST(TfsManageMountPoint, MustBeAbsolute) {
    LogCapture log(TFSDBG_ERR);
    EXPECT_FALSE(TfsManage::SetMountPoint(nullptr));
    EXPECT_TRUE(log.Has("path(null) does not mount point."));
    EXPECT_FALSE(TfsManage::SetMountPoint("relative/mnt"));
    EXPECT_TRUE(log.Has("path(relative/mnt) does not mount point."));
    ASSERT_TRUE(TfsManage::SetMountPoint("/tmp/tfs_manage_mnt"));
    EXPECT_EQ(TfsManage::GetMountPoint(), "/tmp/tfs_manage_mnt");
}

TEST(TfsManageShell, QuotedWordsSurviveTheShell) {
    TempDir dir("tfs_manage_sh_");
    // A JSON text, spaces, quotes and shell syntax stay one word each.
    const std::string word = "{\"a\": \"it's $HOME; `x` | y\"}";
    const std::string out = dir / "it's out";
    const std::string command = "printf '%s' " + TfsManage::ShellQuote(word) + " > " +
                                TfsManage::ShellQuote(out) + " &";
    EXPECT_EQ(TfsManage::RunShellBackground(command), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out) == word; })) << ReadFile(out);
    EXPECT_EQ(TfsManage::RunShellBackground("exit 3"), 3);
}

// The shell (and so corvex and the unmount command) gets the standard descriptors only, not
// what this process holds without close-on-exec (the FUSE device, the store's file).
TEST(TfsManageShell, NoDescriptorBeyondTheStandardOnesReachesTheShell) {
    TempDir dir("tfs_manage_sh_");
    const std::string held = dir.Write("held", "x");
    const int fd = open(held.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GT(fd, STDERR_FILENO);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const std::string out = dir / "fds";
    const std::string n = std::to_string(fd);
    const std::string command = "{ if [ -e /proc/self/fd/" + n + " ]; then echo open; else echo " +
                                "closed; fi; [ -e /proc/self/fd/2 ] && echo stderr; } > " +
                                TfsManage::ShellQuote(out) + " &";
    EXPECT_EQ(TfsManage::RunShellBackground(command), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("stderr") != std::string::npos; }))
        << ReadFile(out);
    EXPECT_EQ(ReadFile(out), "closed\nstderr\n");
}

// ---- start-up order and the end processing ------------------------------------------------

TEST_F(TfsManageTest, ConfigurationNeedsPermissionsFirst) {
    const std::string conf = WriteConf("QRYTYPE = MEMORY\n");
    TfsManage manager;
    {
        log_.Clear();
        EXPECT_FALSE(manager.Initialize(conf.c_str(), false, nullptr));
        EXPECT_TRUE(log_.Has("Not initialized permission datas, Must initialize those before "
                            "this methods."));
    }
    EXPECT_TRUE(manager.GetTfsInfo()->conf_path.empty());

    ASSERT_TRUE(Start(manager, conf));
    EXPECT_EQ(manager.GetTfsInfo()->conf_path, conf);
    {
        log_.Clear();
        const mode_t mask = 077;
        EXPECT_FALSE(manager.Initialize(&mask, nullptr, nullptr));
        EXPECT_TRUE(log_.Has("Already load configuration file, this initializing method must be "
                            "called before loading it."));
    }
    EXPECT_EQ(manager.GetDefaultFileMode(), 0100644u);  // unchanged by the refusal
    EXPECT_TRUE(manager.GetQryShm()->IsAttached());
    EXPECT_TRUE(manager.GetQryShm()->IsTransaction());
}

TEST_F(TfsManageTest, CleanRunsOnce) {
    const std::string conf = WriteConf("QRYTYPE = MEMORY\n");
    TfsManage manager;
    ASSERT_TRUE(Start(manager, conf));
    tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/app.log");
    ASSERT_NE(rule, nullptr);
    ASSERT_TRUE(Push(manager, rule, "unfinished", 100));

    EXPECT_TRUE(manager.Clean());
    // The end processing delivered the writer's unfinished line and released everything.
    EXPECT_EQ(ReadFile(Output()), "unfinished");
    EXPECT_EQ(manager.GetBufferCount(), 0u);
    EXPECT_FALSE(manager.GetQryShm()->IsAttached());
    EXPECT_TRUE(manager.GetTfsInfo()->conf_path.empty());
    EXPECT_FALSE(manager.IsPermissionReady());

    log_.Clear();
    EXPECT_FALSE(manager.Clean());
    EXPECT_TRUE(log_.Has("Already in the end processing."));
    {
        // Every normal stop runs Clean again (FUSE's destroy callback, the destructor): at
        // error and warning level that says nothing.
        LogCapture quiet(TFSDBG_WARN);
        EXPECT_FALSE(manager.Clean());
        EXPECT_EQ(quiet.Text(), "");
    }
    // After the end processing began, writes are refused rather than touching freed rules.
    EXPECT_FALSE(Push(manager, rule, "late\n", 100));
}

TEST_F(TfsManageTest, FailedTransactionUndoesTheStart) {
    // A configuration naming another LOCAL socket, where no corvex node runs.
    corvex_section_ = "[CORVEX]\nMODE = SLAVE\nNAME = nobody\nSERVER = 127.0.0.1:1\nLOCAL = " +
                      (dir_ / "nobody.sock") + "\n";
    const std::string conf = WriteConf("QRYTYPE = MEMORY\n");
    TfsManage manager;
    log_.Clear();
    EXPECT_FALSE(Start(manager, conf, false));
    EXPECT_TRUE(log_.Has("Could not enable libqryrelay.so.1 transaction plugin."));
    EXPECT_TRUE(log_.Has("Please check corvex slave process running"));
    EXPECT_FALSE(manager.GetQryShm()->IsAttached());
    EXPECT_TRUE(manager.GetTfsInfo()->conf_path.empty());
}

// ---- when lines leave ---------------------------------------------------------------------

TEST_F(TfsManageTest, NoLimitsSendEveryCompleteLineAtOnce) {
    const std::string conf = WriteConf("QRYTYPE = MEMORY\n");
    TfsManage manager;
    ASSERT_TRUE(Start(manager, conf));
    EXPECT_FALSE(manager.IsTimeupWorkerStarted());
    tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/app.log");
    ASSERT_NE(rule, nullptr);

    ASSERT_TRUE(Push(manager, rule, "one\ntw", 10));
    EXPECT_EQ(ReadFile(Output()), "one\n");
    ASSERT_TRUE(Push(manager, rule, "o\n", 10));
    EXPECT_EQ(ReadFile(Output()), "one\ntwo\n");
    EXPECT_GT(rule->size, 0);
}

TEST_F(TfsManageTest, LineCountHoldsLinesUntilTheLimitOrClose) {
    const std::string conf = WriteConf("QRYTYPE = MEMORY\nTRANSLINECNT = 3\nTRANSTIMEUP = 0\n");
    TfsManage manager;
    log_.Clear();
    ASSERT_TRUE(Start(manager, conf, false));
    // The worker is started but has no time limit to serve: it ends at once.
    EXPECT_TRUE(manager.IsTimeupWorkerStarted());
    ASSERT_TRUE(WaitFor([&] {
        return log_.Has("Could not run timeup worker thread(") &&
               log_.Has("parameter is wrong or timeup is zero.");
    }));
    tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/app.log");
    ASSERT_NE(rule, nullptr);

    ASSERT_TRUE(Push(manager, rule, "a\nb\nc\n", 7));
    EXPECT_EQ(ReadFile(Output()), "");  // three lines queued, not more than the limit
    ASSERT_TRUE(Push(manager, rule, "d\n", 7));
    EXPECT_EQ(ReadFile(Output()), "a\nb\nc\nd\n");

    // Two writers: a close sends the closing writer's unfinished line and every complete
    // line of the file; the other writer's unfinished line stays.
    ASSERT_TRUE(Push(manager, rule, "e\nf-of-7", 7));
    ASSERT_TRUE(Push(manager, rule, "g-of-8", 8));
    EXPECT_EQ(ReadFile(Output()), "a\nb\nc\nd\n");
    ASSERT_TRUE(manager.Close(rule, 7));
    EXPECT_EQ(ReadFile(Output()), "a\nb\nc\nd\ne\nf-of-7");
    EXPECT_EQ(manager.GetBufferCount(), 1u);  // the buffer serves later opens

    // The end processing sends what is left.
    EXPECT_TRUE(manager.Clean());
    EXPECT_EQ(ReadFile(Output()), "a\nb\nc\nd\ne\nf-of-7g-of-8");
}

TEST_F(TfsManageTest, TimeupWorkerSendsWaitingLines) {
    const std::string conf = WriteConf("QRYTYPE = MEMORY\nTRANSLINECNT = 100\nTRANSTIMEUP = 1\n");
    TfsManage manager;
    ASSERT_TRUE(Start(manager, conf));
    EXPECT_TRUE(manager.IsTimeupWorkerStarted());
    tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/app.log");
    ASSERT_NE(rule, nullptr);

    ASSERT_TRUE(Push(manager, rule, "waiting\n", 20));
    // Nobody writes or closes: only the worker can send it.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(Output()) == "waiting\n"; },
                        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << ReadFile(Output());
    ASSERT_TRUE(Push(manager, rule, "second\n", 20));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(Output()) == "waiting\nsecond\n"; },
                        std::chrono::seconds(60), std::chrono::milliseconds(50)));

    log_.Clear();
    EXPECT_TRUE(manager.Clean());
    EXPECT_TRUE(log_.Has("Succeed to wait timeup thread exiting,"));
    EXPECT_FALSE(manager.IsTimeupWorkerStarted());
}

TEST_F(TfsManageTest, BinaryModeFlushSendsThePartialUnit) {
    const std::string conf = WriteConf("QRYTYPE = MEMORY\nBINTRANS = YES\n");
    TfsManage manager;
    ASSERT_TRUE(Start(manager, conf));
    tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/app.log");
    ASSERT_NE(rule, nullptr);
    const std::string bytes("ab\0c\nd", 6);
    ASSERT_TRUE(Push(manager, rule, bytes, 30));
    EXPECT_EQ(ReadFile(Output()), "");  // less than one unit
    ASSERT_TRUE(manager.Flush(rule, 30));
    EXPECT_EQ(ReadFile(Output()), bytes);
}

// A flush (FUSE sends one on every close()) sends the writer's unfinished part only in binary
// mode; in text mode it waits for its line end or the release. Once the end processing began,
// a flush touches nothing, whatever the configuration said (the end resets it).
TEST_F(TfsManageTest, FlushSendsOnlyInBinaryModeAndNothingOnceTheEndBegan) {
    struct Case {
        const char* main_lines;
        const char* after_push;
        const char* after_flush;
    };
    const Case cases[] = {
        {"QRYTYPE = MEMORY\n", "done\n", "done\n"},
        {"QRYTYPE = MEMORY\nBINTRANS = YES\n", "", "done\npart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main_lines);
        const std::string conf = WriteConf(c.main_lines);
        TfsManage manager;
        ASSERT_TRUE(Start(manager, conf));
        tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/app.log");
        ASSERT_NE(rule, nullptr);
        ASSERT_TRUE(Push(manager, rule, "done\npart", 40));
        EXPECT_EQ(ReadFile(Output()), c.after_push);
        log_.Clear();
        EXPECT_TRUE(manager.Flush(rule, 40));
        EXPECT_EQ(ReadFile(Output()), c.after_flush);
        EXPECT_FALSE(log_.Has("[WAN]")) << log_.Text();

        EXPECT_TRUE(manager.Clean());
        EXPECT_EQ(ReadFile(Output()), "done\npart");
        EXPECT_TRUE(manager.Flush(rule, 40));
        EXPECT_EQ(ReadFile(Output()), "done\npart");
        ASSERT_EQ(unlink(Output().c_str()), 0);
    }
}

// ---- starting corvex ------------------------------------------------------------------------

// Running corvex programs (the one built here) whose argument list holds `argument`.
std::vector<pid_t> FindCorvex(const std::string& argument) {
    std::vector<pid_t> pids;
    char want[PATH_MAX];
    if (!realpath(kCorvex.c_str(), want)) return pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char exe[PATH_MAX];
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        if (strcmp(exe, want) != 0) continue;
        const std::string cmdline = ReadFile(base + "/cmdline");
        for (size_t start = 0; start < cmdline.size();) {
            size_t stop = cmdline.find('\0', start);
            if (stop == std::string::npos) stop = cmdline.size();
            if (cmdline.compare(start, stop - start, argument) == 0) pids.push_back(pid);
            start = stop + 1;
        }
    }
    closedir(proc);
    return pids;
}

// Kills (TERM, then KILL) every corvex started with `argument`, also when the test fails.
struct CorvexKiller {
    std::string argument;
    ~CorvexKiller() {
        for (pid_t pid : FindCorvex(argument)) kill(pid, SIGTERM);
        if (!WaitFor([&] { return FindCorvex(argument).empty(); }, std::chrono::seconds(15))) {
            for (pid_t pid : FindCorvex(argument)) kill(pid, SIGKILL);
        }
    }
};

// The manager starts the SLAVE node itself; the JSON text and the paths, full of spaces,
// quotes and shell syntax, reach corvex as one word each.
TEST(TfsManageCorvex, StartsTheSlaveWithAQuotedJsonText) {
    TransferLimitsGuard limits;
    TempDir dir("tfs_manage_cvx_");
    const std::string odd = dir / "it's a $dir; `x`";
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    ASSERT_TRUE(TfsManage::SetMountPoint((dir / "mnt").c_str()));
    const std::string socket = odd + "/slave.sock";
    const std::string output = dir / "out.log";
    // JSON strings escape backslashes and quotes; these paths hold neither a backslash nor
    // a double quote, so they go in as written.
    const std::string json =
        "{\"TIDEFS\": {\"QRYTYPE\": \"MEMORY\", \"TIDEFS_RULE\": [{\"TARGET\": \"app.log\", "
        "\"TRUNS\": \"NO\", \"OUTPUTFILE\": \"" + output + "\", \"DEFAULTALL\": \"ALLOW\"}]}, "
        "\"CORVEX\": {\"MODE\": \"SLAVE\", \"NAME\": \"manage-json\", \"SERVER\": \"127.0.0.1:" +
        std::to_string(tfs_test::FreeLoopbackPort()) + "\", \"LOCAL\": \"" + socket + "\"}}";
    const std::string corvex_log = odd + "/corvex 'log'.txt";
    CorvexKiller killer{json};

    LogCapture log(TFSDBG_MSG);  // before the manager: no thread runs while the mode changes
    TfsManage manager;
    const mode_t mask = 022;
    ASSERT_TRUE(manager.Initialize(&mask, nullptr, nullptr));
    ASSERT_TRUE(manager.Initialize(json.c_str(), true, corvex_log.c_str())) << log.Text();
    EXPECT_TRUE(log.Has("run corvex slave process with conf file(" + json + "), the result is 0."))
        << log.Text();
    EXPECT_EQ(FindCorvex(json).size(), 1u);
    EXPECT_EQ(access(corvex_log.c_str(), F_OK), 0) << "the log path was not used as one word";
    EXPECT_TRUE(manager.GetQryShm()->IsTransaction());

    tfs_rule* rule = manager.GetTfsInfo()->GetFileHandle("/app.log");
    ASSERT_NE(rule, nullptr);
    ASSERT_TRUE(manager.Push("through json\n", 13, rule, 5));
    EXPECT_EQ(ReadFile(output), "through json\n");
    EXPECT_TRUE(manager.Clean());
    // The node it started outlives the manager (other programs of the host may use it).
    EXPECT_EQ(FindCorvex(json).size(), 1u);
}

// ---- the temporary store file -------------------------------------------------------------

TEST(TfsManageTempStore, PrepareMakesOwnFilesExclusively) {
    TempDir dir("tfs_manage_qry_");
    const std::string path = dir / "store.qry";

    ASSERT_TRUE(TfsManage::PrepareTemporaryStoreFile(path));
    for (const std::string& p : {path, path + "-lock"}) {
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    // An old store of ours is replaced by an empty one.
    ASSERT_TRUE(tfs_test::WriteFile(path, "old data"));
    ASSERT_TRUE(TfsManage::PrepareTemporaryStoreFile(path));
    EXPECT_EQ(ReadFile(path), "");
}

TEST(TfsManageTempStore, RefusesWhatOthersPlanted) {
    TempDir dir("tfs_manage_qry_");
    const std::string victim = dir.Write("victim", "keep me");
    struct Planted {
        const char* name;
        std::function<bool(const std::string&)> plant;
    };
    const Planted cases[] = {
        {"symbolic link to a file",
         [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()) == 0; }},
        {"dangling symbolic link",
         [&](const std::string& p) {
             return symlink((dir / "nowhere").c_str(), p.c_str()) == 0;
         }},
        {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
        {"named pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"file of another owner",
         [](const std::string& p) {
             if (geteuid() != 0) return false;
             return tfs_test::WriteFile(p, "x") && chown(p.c_str(), 65534, 65534) == 0;
         }},
    };
    int n = 0;
    for (const Planted& c : cases) {
        for (const char* suffix : {"", "-lock"}) {
            const std::string path = dir / ("store" + std::to_string(n++) + ".qry");
            const std::string at = path + suffix;
            if (!c.plant(at)) {
                if (std::string(c.name) == "file of another owner") continue;  // not root
                FAIL() << "could not plant " << c.name;
            }
            LogCapture log(TFSDBG_ERR);
            EXPECT_FALSE(TfsManage::PrepareTemporaryStoreFile(path)) << c.name << suffix;
            EXPECT_EQ(ReadFile(victim), "keep me") << c.name << suffix;
            struct stat st;
            EXPECT_EQ(lstat(at.c_str(), &st), 0) << "the planted " << c.name << " was removed";
        }
    }
}

TEST_F(TfsManageTest, TemporaryStoreRefusesAPlantedLink) {
    const std::string conf = WriteConf("QRYTYPE = TEMPORARY\n");
    const std::string path = TfsManage::TemporaryStorePath();
    EXPECT_EQ(path, "/tmp/tidefs_" + std::to_string(getpid()) + ".qry");
    const std::string victim = dir_.Write("victim", "keep me");
    unlink(path.c_str());
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    struct Unlinker {
        std::string p;
        ~Unlinker() { unlink(p.c_str()); }
    } unlinker{path};

    TfsManage manager;
    log_.Clear();
    EXPECT_FALSE(Start(manager, conf, false));
    EXPECT_TRUE(log_.Has("Found temporary file(" + path + "), but could not initialize it."));
    EXPECT_TRUE(log_.Has("Could not build internal quarry file(memory) for tidefs."));
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_TRUE(manager.GetTfsInfo()->conf_path.empty());
}

TEST_F(TfsManageTest, TemporaryStoreLivesWithTheManager) {
    const std::string conf = WriteConf("QRYTYPE = TEMPORARY\n");
    const std::string path = TfsManage::TemporaryStorePath();
    unlink(path.c_str());
    unlink((path + "-lock").c_str());
    {
        TfsManage manager;
        ASSERT_TRUE(Start(manager, conf));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0077, 0u);
        EXPECT_TRUE(manager.Clean());
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access((path + "-lock").c_str(), F_OK), 0);
}

}  // namespace
