// The plug-in manager with real named pipes, real plug-in processes and a real fd cache.
//
// The manager's watch thread reaps every child of this process, so these tests never wait
// for children themselves; they watch output files, /proc and kill(pid, 0) instead.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tfs_dbg.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using namespace std::chrono_literals;
using tfs_test::ReadFile;
using tfs_test::WaitFor;

const std::string kSink = std::string(TFS_HELPER_DIR) + "/tfs_helper_plugin_sink";

std::string PipeDir() { return "/tmp/tidefs_np_" + std::to_string(getpid()); }

// The manager's threads change pid and pipe_fd of running records; read them atomically.
pid_t PidOf(const tfs_plugin_info* p) { return __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE); }
int PipeFdOf(const tfs_plugin_info* p) { return __atomic_load_n(&p->pipe_fd, __ATOMIC_ACQUIRE); }

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

std::string ExeOf(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

// The state letter of /proc/PID/stat ('Z' for a zombie), 0 when the process is gone.
char StateOf(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Children of this process that have not ended (zombies left out).
std::set<pid_t> LiveChildren() {
    std::set<pid_t> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = ReadFile("/proc/" + name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == getpid() && state != 'Z' && state != 'X') found.insert(std::stoi(name));
    }
    return found;
}

size_t CountEntries(const std::string& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return 0;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// "prefix" + "line <i> of <tag>\n" for i in [0, count).
std::string Lines(const std::string& prefix, const std::string& tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += prefix + "line " + std::to_string(i) + " of " + tag + "\n";
    return text;
}

// Writes an executable shell script and returns its path.
std::string Script(const std::string& path, const std::string& body) {
    {
        std::ofstream script(path);
        script << "#!/bin/sh\n" << body;
    }
    chmod(path.c_str(), 0755);
    return path;
}

// One manager with a real fd cache and a private temporary directory. Records live in a deque
// that outlives the manager, as the owners of records do in the programs.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        tfs_dbg_foreground = true;  // log lines on standard error, not syslog
        GetTfsDbgCtrl();            // reads TFSDBGMODE, so a failing run can be replayed with logs
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        ASSERT_TRUE(cache_.Initialize());
        man_ = std::make_unique<TfsPluginMan>();
    }

    void TearDown() override {
        std::vector<pid_t> pids;
        for (auto& p : records_) {
            if (PidOf(&p) > 0) pids.push_back(PidOf(&p));
        }
        if (man_) man_->Clean();
        man_.reset();
        // Whatever a failed assertion left running must not outlive the test.
        for (pid_t pid : pids) kill(pid, SIGKILL);
        cache_.Close();
        std::error_code ec;
        std::filesystem::remove_all(PipeDir(), ec);  // the private directory goes with tmp_
    }

    void Init(const char* mountpoint = nullptr) {
        ASSERT_TRUE(man_->Initialize(&cache_, mountpoint));
    }

    tfs_plugin_info* NewRecord(const std::string& base, const std::string& output) {
        records_.emplace_back();
        tfs_plugin_info* p = &records_.back();
        p->BaseParam = base;
        p->output_path = output;
        p->output_mode = 0644;
        return p;
    }

    // Registers and starts one plug-in; returns it running.
    tfs_plugin_info* StartPlugin(const std::string& base, const std::string& output) {
        tfs_plugin_info* p = NewRecord(base, output);
        EXPECT_TRUE(man_->AddPluginInfo(p));
        EXPECT_TRUE(man_->RunPlugins(false));
        EXPECT_TRUE(man_->IsRunningPlugin(p));
        return p;
    }

    bool Feed(tfs_plugin_info* p, const std::string& data) {
        return man_->Write(p, data.data(), data.size());
    }

    bool WaitOutput(const std::string& path, const std::string& expected) {
        return WaitFor([&] { return ReadFile(path) == expected; });
    }

    // Captures the log from before Init until after TearDown, when no thread of the manager or
    // the cache is left to write into it.
    tfs_test::LogCapture& CaptureLog() {
        log_ = std::make_unique<tfs_test::LogCapture>();
        return *log_;
    }

    std::unique_ptr<tfs_test::LogCapture> log_;
    tfs_test::TempDir tmp_;
    std::string dir_;  // tmp_'s path
    TfsFdCache cache_;
    std::deque<tfs_plugin_info> records_;
    std::unique_ptr<TfsPluginMan> man_;
};

// ---------------------------------------------------------------------------------------------

TEST(PluginParse, SplitsEnvironmentProgramAndArguments) {
    struct Case {
        const char* base;
        bool ok;
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"A=1 B=2 prog -x C=3", true, "prog", {"prog", "-x", "C=3"}, {"A=1", "B=2"}},
        {"  prog\t-a\r\n-b  ", true, "prog", {"prog", "-a", "-b"}, {}},
        {"prog", true, "prog", {"prog"}, {}},
        {"X==y /bin/prog a=b", true, "/bin/prog", {"/bin/prog", "a=b"}, {"X==y"}},
        {"A=1 B=2", false, "", {}, {"A=1", "B=2"}},
        {"", false, "", {}, {}},
        {" \t\r\n ", false, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        std::string program = "stale";
        strlst_t args{"stale"};
        strlst_t env{"stale"};
        bool ok = TfsPluginMan::ParseExecParam(c.base, program, args, env);
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(program, c.program);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.end()), c.args);
        EXPECT_EQ(std::vector<std::string>(env.begin(), env.end()), c.env);
    }
    std::string program;
    strlst_t args;
    strlst_t env;
    EXPECT_FALSE(TfsPluginMan::ParseExecParam(nullptr, program, args, env));
}

TEST_F(PluginTest, BadCommandLinesAreRefusedWithoutLeavingARecord) {
    Init();
    const std::string bad[] = {
        "A=1 B=2",                        // only assignments
        "",                               // empty
        " \t\n",                          // blanks only
        "tfs_no_such_program_anywhere",   // not on PATH
        "A=1 /nonexistent/dir/program -x",
        "/etc/passwd",                    // not executable
        dir_,                             // a directory
    };
    for (const std::string& base : bad) {
        SCOPED_TRACE(base);
        tfs_plugin_info* p = NewRecord(base, dir_ + "/out.log");
        EXPECT_FALSE(man_->AddPluginInfo(p));
        EXPECT_FALSE(man_->IsStoppedPlugin(p));
        EXPECT_FALSE(man_->IsRunningPlugin(p));
        EXPECT_TRUE(p->pipe_path.empty());
        EXPECT_EQ(PidOf(p), -1);
    }
    EXPECT_FALSE(man_->AddPluginInfo(nullptr));
    EXPECT_EQ(man_->GetStoppedCount(), 0u);
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    EXPECT_EQ(CountEntries(PipeDir()), 0u) << "a refused record left a named pipe";
    EXPECT_TRUE(man_->RunPlugins(false));
    EXPECT_EQ(man_->GetRunningCount(), 0u);

    // The manager goes on working for good records.
    tfs_plugin_info* good = StartPlugin("cat", dir_ + "/good.log");
    ASSERT_TRUE(Feed(good, "still working\n"));
    EXPECT_TRUE(WaitOutput(dir_ + "/good.log", "still working\n"));

    // A record cannot be registered twice (it would own two pipes and two list slots).
    EXPECT_FALSE(man_->AddPluginInfo(good));
    EXPECT_EQ(man_->GetRunningCount() + man_->GetStoppedCount(), 1u);
}

TEST_F(PluginTest, TemplateRecordIsRegisteredButNeverStarted) {
    Init();
    tfs_plugin_info* tmpl = NewRecord("cat", dir_ + "/tmpl.log");
    tmpl->not_execute = true;
    ASSERT_TRUE(man_->AddPluginInfo(tmpl));
    EXPECT_TRUE(man_->RunPlugins(false));
    EXPECT_TRUE(man_->IsStoppedPlugin(tmpl));
    EXPECT_EQ(PidOf(tmpl), -1);
    EXPECT_FALSE(man_->RunAddPlugin(tmpl));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/tmpl.log"));
}

// ---------------------------------------------------------------------------------------------
// Feeding.

TEST_F(PluginTest, EveryByteArrivesInOrder) {
    Init();
    tfs_plugin_info* p = StartPlugin("cat", dir_ + "/sub/dir/out.log");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/sub/dir/out.log").c_str(), &st), 0) << "output file not made";
    EXPECT_EQ(p->output_dev, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(p->output_ino, static_cast<uint64_t>(st.st_ino));

    // Small lines, then blocks larger than the pipe's capacity, so that writes block while
    // the plug-in drains the pipe, all from several threads at once.
    const int kThreads = 4;
    std::vector<std::string> parts(kThreads);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                std::string chunk = "T" + std::to_string(t) + " line " + std::to_string(i);
                chunk.append(static_cast<size_t>((i * 37) % 200), static_cast<char>('a' + t));
                if (i % 100 == 99) chunk.append(200000, static_cast<char>('A' + t));
                chunk += "\n";
                if (!man_->Write(p, chunk.data(), chunk.size())) ++failures;
                parts[t] += chunk;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);

    size_t total = 0;
    for (auto& s : parts) total += s.size();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/sub/dir/out.log").size() >= total; }));
    std::string out = ReadFile(dir_ + "/sub/dir/out.log");
    ASSERT_EQ(out.size(), total);
    // Each Write is one whole chunk, and each thread's chunks keep their order.
    std::vector<std::string> seen(kThreads);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 2u);
        int t = line[1] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
        seen[t] += line + "\n";
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_SAME_BYTES(parts[t], seen[t]) << "thread " << t;
}

TEST_F(PluginTest, OutputFileIsMadeWithTheRecordsMode) {
    Init();
    const mode_t old_umask = umask(022);
    struct Case {
        mode_t mode;
        mode_t expected;
    };
    const Case cases[] = {
        {0640, 0640},
        {0666, 0644},
        {0, 0644},  // no mode given: 0666 less the umask, as the plug-in's own open would
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string out = dir_ + "/mode" + std::to_string(i++) + ".log";
        tfs_plugin_info* p = NewRecord("cat", out);
        p->output_mode = c.mode;
        ASSERT_TRUE(man_->AddPluginInfo(p));
        ASSERT_TRUE(man_->RunPlugins(false));
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        ASSERT_TRUE(Feed(p, "m\n"));
        EXPECT_TRUE(WaitOutput(out, "m\n"));
    }
    umask(old_umask);
}

TEST_F(PluginTest, ProgramGetsOnlyItsOwnEnvironmentAndArguments) {
    Init();
    const std::string out = dir_ + "/env.log";
    tfs_plugin_info* p = StartPlugin(
        "TFS_A=1 TFS_B=x=y " + kSink + " --print-env --print-args C=3", out);
    ASSERT_TRUE(Feed(p, "data\n"));
    EXPECT_TRUE(WaitOutput(out, "env:TFS_A=1\nenv:TFS_B=x=y\narg:" + kSink +
                                    "\narg:--print-env\narg:--print-args\narg:C=3\ndata\n"))
        << ReadFile(out);
}

TEST_F(PluginTest, ProgramIsFoundAndRunAsExecvpeWould) {
    Init();
    const std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(kSink.c_str(), (bin + "/tfs_sink_alias").c_str()), 0);
    {
        std::ofstream script(bin + "/no_interpreter_line");
        script << "exec cat\n";
    }
    ASSERT_EQ(chmod((bin + "/no_interpreter_line").c_str(), 0755), 0);
    const char* old_path = getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ASSERT_EQ(setenv("PATH", (saved + ":" + bin).c_str(), 1), 0);

    const std::string cases[] = {
        "cat",                            // along PATH
        "/bin/cat",                       // a path
        "tfs_sink_alias",                 // along PATH, in a directory added at run time
        bin + "/no_interpreter_line",     // run by the shell
    };
    int i = 0;
    for (const std::string& base : cases) {
        SCOPED_TRACE(base);
        const std::string out = dir_ + "/out" + std::to_string(i++) + ".log";
        tfs_plugin_info* p = StartPlugin(base, out);
        ASSERT_TRUE(Feed(p, base + "\n"));
        EXPECT_TRUE(WaitOutput(out, base + "\n"));
    }
    setenv("PATH", saved.c_str(), 1);
}

TEST_F(PluginTest, EmptyOutputPathWritesToDevNull) {
    Init();
    tfs_plugin_info* p = StartPlugin("cat", "");
    EXPECT_EQ(p->output_dev, 0u);
    ASSERT_TRUE(WaitFor([&] { return ExeOf(PidOf(p)).find("cat") != std::string::npos; }));
    std::error_code ec;
    auto stdout_target =
        std::filesystem::read_symlink("/proc/" + std::to_string(PidOf(p)) + "/fd/1", ec);
    EXPECT_EQ(stdout_target.string(), "/dev/null");
    EXPECT_TRUE(Feed(p, "discarded\n"));
}

TEST_F(PluginTest, OutputUnderMountPointIsLeftToTheFileSystem) {
    const std::string mount = dir_ + "/mnt";
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/mntx").c_str(), 0755), 0);
    Init(mount.c_str());
    struct Case {
        std::string output;
        bool registered;
    };
    const Case cases[] = {
        {mount + "/under.log", false},
        {dir_ + "/mntx/sibling.log", true},  // shares the text prefix, not the directory
        {dir_ + "/outside.log", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        tfs_plugin_info* p = StartPlugin("cat", c.output);
        EXPECT_EQ(p->output_dev != 0 || p->output_ino != 0, c.registered);
        EXPECT_EQ(cache_.Find(c.output.c_str(), p->output_dev, p->output_ino), c.registered);
        ASSERT_TRUE(Feed(p, "x\n"));
        EXPECT_TRUE(WaitOutput(c.output, "x\n"));
    }
}

TEST_F(PluginTest, WriteRejectsEmptyArguments) {
    Init();
    tfs_plugin_info* p = StartPlugin("cat", dir_ + "/out.log");
    const char data[] = "abc\n";
    EXPECT_FALSE(man_->Write(p, data, 0));
    EXPECT_FALSE(man_->Write(p, nullptr, 4));
    EXPECT_FALSE(man_->Write(nullptr, data, 4));
    ASSERT_TRUE(Feed(p, "only\n"));
    EXPECT_TRUE(WaitOutput(dir_ + "/out.log", "only\n"));
}

// ---------------------------------------------------------------------------------------------
// Supervision.

TEST_F(PluginTest, KilledPluginIsRestartedOnTheSamePipeAndWritesGoOn) {
    Init();
    const std::string out = dir_ + "/out.log";
    tfs_plugin_info* p = StartPlugin("cat", out);
    const std::string pipe = p->pipe_path;
    std::string expected;
    std::set<pid_t> pids{PidOf(p)};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::string before = "before " + std::to_string(round) + "\n";
        ASSERT_TRUE(Feed(p, before));
        expected += before;
        ASSERT_TRUE(WaitOutput(out, expected));  // all read by the process about to die

        const pid_t old = PidOf(p);
        ASSERT_EQ(kill(old, SIGKILL), 0);
        // Once the old process has let go of the pipe (a zombie or reaped), nothing can read
        // the next lines but its successor; they are written until the restart is seen, so
        // the first ones meet a pipe without a reader and must wait for the new one.
        ASSERT_TRUE(WaitFor([&] { return ProcessGone(old) || StateOf(old) == 'Z'; }));
        int n = 0;
        do {
            std::string during = "during " + std::to_string(round) + "." + std::to_string(n++) + "\n";
            ASSERT_TRUE(Feed(p, during));
            expected += during;
        } while (PidOf(p) == old || PidOf(p) == -1);
        ASSERT_TRUE(WaitOutput(out, expected)) << ReadFile(out);
        EXPECT_TRUE(pids.insert(PidOf(p)).second);
        EXPECT_EQ(p->pipe_path, pipe);
        EXPECT_TRUE(man_->IsRunningPlugin(p));
    }
}

// A plug-in that handles one line and exits (a batch script, or one that fails on a line while
// more wait) is started again for every line, however quickly its processes come and go: the
// parent notes that each child opened its end of the pipe even when the child has read and
// ended before the parent looks. Every line accepted reaches the output, once and in order.
TEST_F(PluginTest, PluginThatExitsAfterEachLineIsRestartedForEveryLine) {
    tfs_test::LogCapture& log = CaptureLog();
    Init();
    // Each process takes exactly one line (it reads a byte at a time) and is gone within
    // a fraction of a millisecond when the line is waiting: written all at once, they are.
    struct Case {
        const char* what;
        std::string base;
    };
    const Case cases[] = {
        {"program", kSink + " --lines 1"},
        // dash too reads a pipe one byte at a time.
        {"shell script",
         Script(dir_ + "/one_line", "IFS= read -r line || exit 0\nprintf '%s\\n' \"$line\"\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir_ + "/" + c.what + ".log";
        tfs_plugin_info* p = StartPlugin(c.base, out);
        const std::string expected = Lines("", c.what, 300);
        ASSERT_TRUE(Feed(p, expected));
        EXPECT_TRUE(WaitFor([&] { return ReadFile(out) == expected; }));
        const std::string got = ReadFile(out);
        EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 300);
    }
    EXPECT_FALSE(log.Has("Could not open write only named pipe")) << log.Text();
}

// A plug-in that fails at once again and again (a wrong option, a file it needs is missing) is
// still restarted, but after a pause once it has failed a few times in a row, rather than in
// a loop that takes a whole processor: a handful of starts in 3 s, not thousands.
TEST_F(PluginTest, PluginFailingAtOnceIsRestartedAfterAPause) {
    tfs_test::LogCapture& log = CaptureLog();
    Init();
    const std::string starts = dir_ + "/starts";
    const std::string failing =
        Script(dir_ + "/failing", "echo started >> '" + starts + "'\nexit 3\n");
    StartPlugin(failing, dir_ + "/out.log");
    std::this_thread::sleep_for(3s);
    const std::string seen = ReadFile(starts);
    const auto count = std::count(seen.begin(), seen.end(), '\n');
    EXPECT_GE(count, 4) << "not restarted after its pause";
    EXPECT_LE(count, 20) << "restarted without a pause";
    EXPECT_TRUE(log.Has("plugin(" + failing + ") failed 4 times in a row within 1000 ms of its "
                        "start (last status 0x300)"))
        << log.Text();
}

TEST_F(PluginTest, RestartOnAVanishedPipeFailsWithoutHanging) {
    Init();
    tfs_plugin_info* p = StartPlugin("cat", dir_ + "/out.log");
    ASSERT_TRUE(Feed(p, "one\n"));
    ASSERT_TRUE(WaitOutput(dir_ + "/out.log", "one\n"));
    ASSERT_EQ(unlink(p->pipe_path.c_str()), 0);
    const pid_t old = PidOf(p);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    // The new child cannot open the pipe and ends; the start is given up, not waited for.
    ASSERT_TRUE(WaitFor([&] { return man_->IsStoppedPlugin(p); }));
    EXPECT_EQ(PidOf(p), -1);
    EXPECT_FALSE(Feed(p, "two\n"));
    EXPECT_FALSE(man_->RunPlugins(false));

    // The rest of the manager goes on; the broken record stays in the stop list.
    tfs_plugin_info* other = NewRecord("cat", dir_ + "/other.log");
    ASSERT_TRUE(man_->AddPluginInfo(other));
    EXPECT_FALSE(man_->RunPlugins(false));
    ASSERT_TRUE(man_->IsRunningPlugin(other));
    EXPECT_TRUE(man_->IsStoppedPlugin(p));
    ASSERT_TRUE(Feed(other, "other\n"));
    EXPECT_TRUE(WaitOutput(dir_ + "/other.log", "other\n"));
    EXPECT_EQ(ReadFile(dir_ + "/out.log"), "one\n");
}

// A new child that ends before it has opened its end of the pipe: the parent, which waits for
// that open, notices the end and gives the start up instead of waiting for a reader that never
// comes. A socket in place of the pipe makes the child's open fail (ENXIO) while the parent's
// probe sees what it sees for a pipe nobody reads (ENXIO too); the parent's descriptor of the
// old pipe is still open, so the restart goes as far as the fork.
TEST_F(PluginTest, ChildEndingBeforeItOpensThePipeFailsTheStartAtOnce) {
    tfs_test::LogCapture& log = CaptureLog();
    Init();
    tfs_plugin_info* p = StartPlugin("cat", dir_ + "/out.log");
    ASSERT_TRUE(Feed(p, "one\n"));
    ASSERT_TRUE(WaitOutput(dir_ + "/out.log", "one\n"));
    ASSERT_NE(PipeFdOf(p), -1);

    ASSERT_EQ(unlink(p->pipe_path.c_str()), 0);
    struct Socket {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Socket() {
            if (fd >= 0) close(fd);
        }
    } sock;
    ASSERT_GE(sock.fd, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p->pipe_path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, p->pipe_path.c_str(), p->pipe_path.size() + 1);
    ASSERT_EQ(bind(sock.fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);

    // Restarted by the watch thread, then started from here (which waits for the manager lock
    // that the watch thread's attempt holds): both fail.
    const pid_t old = PidOf(p);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return man_->IsStoppedPlugin(p); }));
    EXPECT_FALSE(man_->RunPlugins(false));
    EXPECT_TRUE(man_->IsStoppedPlugin(p));
    EXPECT_EQ(PidOf(p), -1);
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    // Given up because the child ended (ENXIO: still no reader), not because the parent's own
    // limit for the wait ran out, which only a child that neither opens nor ends reaches.
    const std::string parent_line = "Could not open write only named pipe(" + p->pipe_path +
                                    ") for \"cat\" plugin by errno(";
    EXPECT_TRUE(log.Has(parent_line + std::to_string(ENXIO) + ")")) << log.Text();
    EXPECT_FALSE(log.Has(parent_line + std::to_string(ETIMEDOUT) + ")"));
    EXPECT_TRUE(WaitFor([&] {
        return log.Has("Could not open read(non blocking) only named pipe(" + p->pipe_path + ")");
    })) << "the child did not say why it ended";
    // Logged under the child's function that reported it, not the one that relays it.
    EXPECT_TRUE(log.Has("RunChild(")) << log.Text();
    EXPECT_FALSE(log.Has("DrainChildReports(")) << log.Text();

    // The rest of the manager goes on (the broken record fails again on the way), and no
    // failed child is left running.
    tfs_plugin_info* other = NewRecord("cat", dir_ + "/other.log");
    ASSERT_TRUE(man_->AddPluginInfo(other));
    EXPECT_FALSE(man_->RunPlugins(false));
    ASSERT_TRUE(man_->IsRunningPlugin(other));
    ASSERT_TRUE(Feed(other, "other\n"));
    EXPECT_TRUE(WaitOutput(dir_ + "/other.log", "other\n"));
    EXPECT_EQ(ReadFile(dir_ + "/out.log"), "one\n");
    EXPECT_TRUE(WaitFor([&] { return LiveChildren() == std::set<pid_t>{PidOf(other)}; }));
}

TEST_F(PluginTest, StartNeedsAnInitializedManager) {
    tfs_plugin_info* p = NewRecord("cat", "");
    ASSERT_TRUE(man_->AddPluginInfo(p));
    EXPECT_FALSE(man_->RunPlugins(false));
    EXPECT_EQ(PidOf(p), -1);
    EXPECT_TRUE(man_->IsStoppedPlugin(p));
}

TEST_F(PluginTest, AddedPerFilePluginIsSupervisedLikeTheOthers) {
    Init();
    tfs_plugin_info* p = NewRecord("cat", dir_ + "/perfile.log");
    ASSERT_TRUE(man_->BuildNamedPipeFile(p->pipe_path));
    ASSERT_TRUE(man_->RunAddPlugin(p));
    EXPECT_TRUE(man_->IsRunningPlugin(p));
    EXPECT_FALSE(man_->IsStoppedPlugin(p));
    const pid_t old = PidOf(p);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return PidOf(p) != -1 && PidOf(p) != old; }));
    EXPECT_TRUE(man_->IsRunningPlugin(p));
    ASSERT_TRUE(Feed(p, "per file\n"));
    EXPECT_TRUE(WaitOutput(dir_ + "/perfile.log", "per file\n"));
}

TEST_F(PluginTest, KillPluginStopsForGood) {
    Init();
    const std::string out = dir_ + "/out.log";
    tfs_plugin_info* p = StartPlugin("cat", out);
    const pid_t old = PidOf(p);
    ASSERT_TRUE(TfsPluginMan::KillPlugin(man_.get(), p));
    EXPECT_EQ(PidOf(p), -1);
    EXPECT_FALSE(p->keep_running);
    EXPECT_TRUE(man_->IsStoppedPlugin(p));
    EXPECT_TRUE(ProcessGone(old));

    // Neither a later reaped child nor RunPlugins nor a write brings it back.
    tfs_plugin_info* other = StartPlugin("cat", dir_ + "/other.log");
    const pid_t other_old = PidOf(other);
    ASSERT_EQ(kill(other_old, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return PidOf(other) != -1 && PidOf(other) != other_old; }));
    EXPECT_TRUE(man_->RunPlugins(false));
    EXPECT_FALSE(Feed(p, "lost\n"));
    EXPECT_EQ(PidOf(p), -1);
    EXPECT_TRUE(man_->IsStoppedPlugin(p));
    EXPECT_EQ(ReadFile(out), "");

    // Killing a stopped record again is harmless.
    EXPECT_TRUE(TfsPluginMan::KillPlugin(man_.get(), p));
}

TEST_F(PluginTest, StopEscalatesFromHangupToKill) {
    Init();
    struct Case {
        std::string base;
        bool ignores_hup;
    };
    const Case cases[] = {
        {"cat", false},
        {kSink + " --ignore-hup", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const std::string out = dir_ + "/" + std::to_string(c.ignores_hup) + ".log";
        tfs_plugin_info* p = StartPlugin(c.base, out);
        const pid_t pid = PidOf(p);
        ASSERT_TRUE(Feed(p, "ready\n"));
        ASSERT_TRUE(WaitOutput(out, "ready\n"));  // the handler is installed by now

        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(man_->StopPlugin(p));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(PidOf(p), -1);
        EXPECT_TRUE(ProcessGone(pid));
        if (c.ignores_hup) {
            // SIGKILL comes only after 500 polls of 1 ms.
            EXPECT_GE(took, 450ms);
            EXPECT_EQ(ReadFile(out), "ready\ngot HUP\n");
        } else {
            EXPECT_EQ(ReadFile(out), "ready\n");
        }
    }
}

TEST_F(PluginTest, RenamedOutputMakesNextWriteRestartIntoANewFile) {
    Init();
    const std::string out = dir_ + "/out.log";
    tfs_plugin_info* p = StartPlugin("cat", out);
    std::string current;  // what the file at `out` holds
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string first = "first " + std::to_string(round) + "\n";
        ASSERT_TRUE(Feed(p, first));
        current += first;
        ASSERT_TRUE(WaitOutput(out, current));

        const pid_t old = PidOf(p);
        const uint64_t old_ino = p->output_ino;
        const std::string rotated = out + "." + std::to_string(round);
        ASSERT_EQ(rename(out.c_str(), rotated.c_str()), 0);
        // The cache learns of the rename through its watcher.
        ASSERT_TRUE(WaitFor([&] { return !cache_.Find(out.c_str(), p->output_dev, old_ino); }));

        const std::string second = "second " + std::to_string(round) + "\n";
        ASSERT_TRUE(Feed(p, second));
        EXPECT_NE(PidOf(p), old);
        EXPECT_NE(p->output_ino, old_ino);
        EXPECT_TRUE(ProcessGone(old));
        EXPECT_TRUE(WaitOutput(out, second)) << ReadFile(out);
        EXPECT_EQ(ReadFile(rotated), current);
        current = second;
        EXPECT_TRUE(man_->IsRunningPlugin(p));
        EXPECT_FALSE(man_->IsStoppedPlugin(p));
    }
}

// A rotation under a plug-in that buffers its output (awk writing to a file keeps it until its
// buffer is full or its input ends): the old process reads to the end of what it was sent and
// flushes into the renamed file before the new one starts. Lines before the rename land once
// in the renamed file, lines after it once in the new one.
TEST_F(PluginTest, RotationUnderABufferingPluginKeepsEveryLine) {
    Init();
    const std::string out = dir_ + "/out.log";
    const std::string rotated = out + ".1";
    tfs_plugin_info* p = StartPlugin("awk {print}", out);
    const std::string before = Lines("", "before", 1500);
    const std::string after = Lines("", "after", 1500);
    std::istringstream first(before);
    for (std::string line; std::getline(first, line);) ASSERT_TRUE(Feed(p, line + "\n"));
    const uint64_t old_ino = p->output_ino;
    ASSERT_EQ(rename(out.c_str(), rotated.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return !cache_.Find(out.c_str(), p->output_dev, old_ino); }));
    std::istringstream second(after);
    for (std::string line; std::getline(second, line);) ASSERT_TRUE(Feed(p, line + "\n"));
    EXPECT_TRUE(man_->StopPlugins());

    EXPECT_SAME_BYTES(before, ReadFile(rotated));
    EXPECT_SAME_BYTES(after, ReadFile(out));
}

// StopPlugins while a Write is restarting a plug-in whose output file was replaced: the Write's
// own stop of the old process takes a few seconds (it outlives the end of its input and
// ignores SIGHUP), and StopPlugins comes in meanwhile. The plug-in stays stopped; the Write
// does not start it again behind StopPlugins' back.
TEST_F(PluginTest, StopPluginsDuringAnOutputRestartLeavesThePluginStopped) {
    Init();
    const std::string out = dir_ + "/out.log";
    tfs_plugin_info* p = StartPlugin(kSink + " --ignore-hup --ignore-eof", out);
    ASSERT_TRUE(Feed(p, "ready\n"));
    ASSERT_TRUE(WaitOutput(out, "ready\n"));
    const uint64_t old_ino = p->output_ino;
    ASSERT_EQ(rename(out.c_str(), (out + ".old").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return !cache_.Find(out.c_str(), p->output_dev, old_ino); }));

    std::atomic<int> wrote{-1};
    struct Joined {
        std::thread t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } writer{std::thread([&] { wrote = Feed(p, "late\n") ? 1 : 0; })};
    // The Write's stop has begun once the old process's pipe is closed.
    ASSERT_TRUE(WaitFor([&] { return PipeFdOf(p) == -1; }));
    EXPECT_TRUE(man_->StopPlugins());
    writer.t.join();

    EXPECT_EQ(wrote.load(), 0);
    EXPECT_EQ(PidOf(p), -1);
    EXPECT_EQ(PipeFdOf(p), -1);
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    EXPECT_TRUE(man_->IsStoppedPlugin(p));
    // Nothing started afterwards either (a process fed nothing would end and be restarted).
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(LiveChildren().empty());
    EXPECT_EQ(man_->GetRunningCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Start gate.

TEST_F(PluginTest, NoProgramRunsBeforeTheGateOpens) {
    Init();
    const std::string self = ExeOf(getpid());
    const std::string marker = dir_ + "/marker";
    std::vector<tfs_plugin_info*> plugins;
    for (int i = 0; i < 3; ++i) {
        tfs_plugin_info* p =
            NewRecord(kSink + " --marker " + marker, dir_ + "/out" + std::to_string(i) + ".log");
        ASSERT_TRUE(man_->AddPluginInfo(p));
        plugins.push_back(p);
    }
    ASSERT_TRUE(man_->RunPlugins(true));
    for (tfs_plugin_info* p : plugins) ASSERT_TRUE(man_->IsRunningPlugin(p));

    // The children hold their pipes open (writes are accepted) but have not executed.
    for (tfs_plugin_info* p : plugins) ASSERT_TRUE(Feed(p, "early\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
    for (tfs_plugin_info* p : plugins) EXPECT_EQ(ExeOf(PidOf(p)), self);

    // A child killed at the gate is restarted behind the gate as well.
    const pid_t old = PidOf(plugins[0]);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return PidOf(plugins[0]) != -1 && PidOf(plugins[0]) != old; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(ExeOf(PidOf(plugins[0])), self);

    ASSERT_TRUE(man_->ExecPlugins());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(WaitOutput(dir_ + "/out" + std::to_string(i) + ".log", "early\n"));
    }
    EXPECT_TRUE(WaitFor([&] {
        std::string m = ReadFile(marker);
        return std::count(m.begin(), m.end(), '\n') == 3;
    }));
}

TEST_F(PluginTest, GateOpenedBeforeChildrenWaitStillLetsThemRun) {
    Init();
    std::vector<tfs_plugin_info*> plugins;
    for (int i = 0; i < 4; ++i) {
        tfs_plugin_info* p = NewRecord("cat", dir_ + "/out" + std::to_string(i) + ".log");
        ASSERT_TRUE(man_->AddPluginInfo(p));
        plugins.push_back(p);
    }
    ASSERT_TRUE(man_->RunPlugins(true));
    ASSERT_TRUE(man_->ExecPlugins());  // most likely before some child reached its wait
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Feed(plugins[i], "go\n"));
        EXPECT_TRUE(WaitOutput(dir_ + "/out" + std::to_string(i) + ".log", "go\n"));
    }
    // Starts after the gate opened do not wait.
    tfs_plugin_info* late = StartPlugin("cat", dir_ + "/late.log");
    ASSERT_TRUE(Feed(late, "late\n"));
    EXPECT_TRUE(WaitOutput(dir_ + "/late.log", "late\n"));
}

// Children that can reach their wait only after ExecPlugins has broadcast: this test holds the
// gate's mutex, which a child takes before it waits, from before their start until after the
// broadcast. A gate that forgot the broadcast would leave them waiting for ever.
TEST_F(PluginTest, ChildReachingTheGateAfterItOpenedIsLetThrough) {
    Init();
    const std::string marker = dir_ + "/marker";
    auto out = [&](int i) { return dir_ + "/out" + std::to_string(i) + ".log"; };
    std::vector<tfs_plugin_info*> plugins;
    plugins.push_back(NewRecord(kSink + " --marker " + marker, out(0)));
    ASSERT_TRUE(man_->AddPluginInfo(plugins[0]));
    ASSERT_TRUE(man_->RunPlugins(true));  // closes the gate; this one waits the usual way

    GnShm* shm = GnShm::InitializeSingleton(nullptr);
    const std::string mutex = man_->GetMutexName();
    ASSERT_TRUE(shm->Lock(mutex.c_str()));
    struct Held {
        GnShm* shm;
        const std::string& name;
        bool held = true;
        void Release() {
            if (held) held = !shm->Unlock(name.c_str());
        }
        ~Held() { Release(); }
    } held{shm, mutex};

    // Started while the gate is closed (a restart and a per-file start), so behind it too.
    plugins.push_back(NewRecord(kSink + " --marker " + marker, out(1)));
    ASSERT_TRUE(man_->AddPluginInfo(plugins[1]));
    ASSERT_TRUE(man_->RunPlugins(false));
    plugins.push_back(NewRecord(kSink + " --marker " + marker, out(2)));
    ASSERT_TRUE(man_->BuildNamedPipeFile(plugins[2]->pipe_path));
    ASSERT_TRUE(man_->RunAddPlugin(plugins[2]));
    for (tfs_plugin_info* p : plugins) ASSERT_TRUE(Feed(p, "early\n"));

    ASSERT_TRUE(man_->ExecPlugins());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a child passed the gate without the mutex";
    held.Release();
    ASSERT_FALSE(held.held);

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(WaitOutput(out(i), "early\n")) << i;
    EXPECT_TRUE(WaitFor([&] {
        std::string m = ReadFile(marker);
        return std::count(m.begin(), m.end(), '\n') == 3;
    }));
}

TEST_F(PluginTest, CleanEndsChildrenStillWaitingAtTheGate) {
    Init();
    const std::string marker = dir_ + "/marker";
    for (int i = 0; i < 3; ++i) {
        tfs_plugin_info* p = NewRecord(kSink + " --marker " + marker, "");
        ASSERT_TRUE(man_->AddPluginInfo(p));
    }
    ASSERT_TRUE(man_->RunPlugins(true));
    ASSERT_EQ(man_->GetRunningCount(), 3u);
    std::vector<pid_t> pids;
    for (auto& p : records_) pids.push_back(PidOf(&p));
    EXPECT_TRUE(man_->Clean());  // the gate never opened
    for (auto& p : records_) EXPECT_EQ(PidOf(&p), -1);
    for (pid_t pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a program ran on the way out";
    EXPECT_FALSE(std::filesystem::exists(PipeDir()));
}

// ---------------------------------------------------------------------------------------------
// Named pipes.

TEST_F(PluginTest, PipeCountIsLimitedTo500UntilTheDirectoryIsRemoved) {
    ASSERT_TRUE(man_->RemoveAllNamedPipeFiles());  // the count is per process: start from 0
    std::vector<std::string> paths;
    for (int i = 0; i < 500; ++i) {
        std::string path;
        ASSERT_TRUE(man_->BuildNamedPipeFile(path)) << i;
        paths.push_back(path);
    }
    std::string refused = "untouched";
    EXPECT_FALSE(man_->BuildNamedPipeFile(refused));
    EXPECT_EQ(refused, "untouched");

    struct stat st;
    ASSERT_EQ(lstat(PipeDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string prefix = PipeDir() + "/np_";
    uint64_t first = std::stoull(paths[0].substr(prefix.size()));
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(paths[i], prefix + std::to_string(first + i));  // consecutive numbers
        ASSERT_EQ(lstat(paths[i].c_str(), &st), 0);
        ASSERT_TRUE(S_ISFIFO(st.st_mode));
        ASSERT_EQ(st.st_mode & 07777, 0600u);
    }

    ASSERT_TRUE(man_->RemoveAllNamedPipeFiles());
    EXPECT_FALSE(std::filesystem::exists(PipeDir()));
    std::string again;
    ASSERT_TRUE(man_->BuildNamedPipeFile(again));
    EXPECT_EQ(again, prefix + std::to_string(first + 500));  // numbering goes on
}

TEST_F(PluginTest, ForeignOrUnsafePipeDirectoryIsRefused) {
    const std::string dir = PipeDir();
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<bool()> make;
        bool root_only;
    };
    const Case cases[] = {
        {"symbolic link to a directory",
         [&] { return symlink(elsewhere.c_str(), dir.c_str()) == 0; }, false},
        {"directory open to others",
         [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0755) == 0; }, false},
        {"regular file",
         [&] {
             int fd = open(dir.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
             return fd >= 0 && close(fd) == 0;
         },
         false},
        {"directory of another user",
         [&] { return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), 65534, 65534) == 0; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && geteuid() != 0) continue;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ASSERT_TRUE(c.make());
        std::string path;
        EXPECT_FALSE(man_->BuildNamedPipeFile(path));
        EXPECT_TRUE(path.empty());
        EXPECT_EQ(CountEntries(elsewhere), 0u) << "a pipe was made through the link";
        std::filesystem::remove(dir, ec);
    }
    // Our own private directory, left from before, is used.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string path;
    EXPECT_TRUE(man_->BuildNamedPipeFile(path));
}

// The removal at the stop takes only what this process made: a directory of another user found
// in place (which the start refused) keeps its files, and so does a private directory of ours
// left from before, of which only our own pipe goes.
TEST_F(PluginTest, OnlyWhatThisProcessMadeIsRemovedAtTheStop) {
    Init();
    const std::string dir = PipeDir();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (geteuid() == 0) {
        SCOPED_TRACE("directory of another user");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string theirs = dir + "/theirs";
        ASSERT_EQ(close(open(theirs.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        tfs_plugin_info* p = NewRecord("cat", dir_ + "/out.log");
        EXPECT_FALSE(man_->AddPluginInfo(p));
        EXPECT_TRUE(man_->RemoveAllNamedPipeFiles());
        EXPECT_TRUE(std::filesystem::exists(theirs)) << "another user's file was removed";
        std::filesystem::remove_all(dir, ec);
    }
    {
        SCOPED_TRACE("our directory left from before");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string kept = dir + "/kept";
        ASSERT_EQ(close(open(kept.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        std::string pipe;
        ASSERT_TRUE(man_->BuildNamedPipeFile(pipe));
        EXPECT_TRUE(man_->RemoveAllNamedPipeFiles());
        EXPECT_FALSE(std::filesystem::exists(pipe));
        EXPECT_TRUE(std::filesystem::exists(kept));
        std::filesystem::remove_all(dir, ec);
    }
}

// ---------------------------------------------------------------------------------------------
// Shutdown.

TEST_F(PluginTest, StopPluginsNeverLetsAWriteUseAClosedDescriptor) {
    Init();
    std::vector<tfs_plugin_info*> plugins;
    for (int i = 0; i < 3; ++i) {
        plugins.push_back(StartPlugin("cat", dir_ + "/out" + std::to_string(i) + ".log"));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (tfs_plugin_info* p : plugins) {
        writers.emplace_back([&, p] {
            std::string line(100, 'w');
            line += "\n";
            while (!stop.load()) {
                if (!man_->Write(p, line.data(), line.size())) std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(man_->StopPlugins());
    for (tfs_plugin_info* p : plugins) {
        EXPECT_EQ(PipeFdOf(p), -1);
        EXPECT_EQ(PidOf(p), -1);
    }
    // Descriptors freed by the close are handed out again now; writers that keep going must
    // fail instead of writing into them.
    std::vector<int> reused;
    const std::string victim = dir_ + "/victim";
    for (int i = 0; i < 8; ++i) reused.push_back(open(victim.c_str(), O_CREAT | O_WRONLY, 0600));
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& w : writers) w.join();
    for (int fd : reused) close(fd);
    EXPECT_EQ(ReadFile(victim), "");
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    EXPECT_EQ(man_->GetStoppedCount(), 3u);
}

// Joins its thread on the way out, also when an assertion returned early.
struct JoinedThread {
    std::thread t;
    ~JoinedThread() {
        if (t.joinable()) t.join();
    }
};

// A stop right after many lines were written, most of them still unread in the pipes: every
// plug-in reads what is left and ends at the end of its input, all within one StopPlugins and
// before any signal. A SIGHUP first would lose lines: sed keeps its output in a buffer while
// it writes to a file, and the late reader has read nothing yet when the stop comes.
TEST_F(PluginTest, StopPluginsLetsEveryPluginReadAllItWasSent) {
    tfs_test::LogCapture& log = CaptureLog();
    Init();
    const std::string late_reader = dir_ + "/late_reader";
    {
        std::ofstream script(late_reader);
        script << "#!/bin/sh\nsleep 0.5\nexec sed s/^/late:/\n";
    }
    ASSERT_EQ(chmod(late_reader.c_str(), 0755), 0);
    struct Case {
        std::string base;
        std::string prefix;  // what the plug-in puts in front of each line
        int lines;
    };
    const Case cases[] = {
        {"sed s/^/sed:/", "sed:", 20000},
        {"cat", "", 20000},
        {kSink, "", 20000},
        {late_reader, "late:", 1000},  // started last; its lines fit in the pipe
    };
    std::vector<tfs_plugin_info*> plugins;
    std::vector<pid_t> pids;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].base);
        tfs_plugin_info* p = StartPlugin(cases[i].base, dir_ + "/out" + std::to_string(i) + ".log");
        plugins.push_back(p);
        pids.push_back(PidOf(p));
        const std::string tag = std::to_string(i);
        for (int n = 0; n < cases[i].lines; ++n) {
            const std::string line = "line " + std::to_string(n) + " of " + tag + "\n";
            ASSERT_TRUE(Feed(p, line)) << n;
        }
    }
    EXPECT_TRUE(man_->StopPlugins());

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].base);
        const tfs_plugin_info* p = plugins[i];
        EXPECT_EQ(PidOf(p), -1);
        EXPECT_EQ(PipeFdOf(p), -1);
        EXPECT_TRUE(man_->IsStoppedPlugin(p));
        EXPECT_TRUE(ProcessGone(pids[i]) || StateOf(pids[i]) == 'Z');
        // Ended by itself, so its output is complete now.
        const std::string out = ReadFile(dir_ + "/out" + std::to_string(i) + ".log");
        const std::string expected = Lines(cases[i].prefix, std::to_string(i), cases[i].lines);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), cases[i].lines);
        EXPECT_SAME_BYTES(expected, out);
        EXPECT_TRUE(log.Has("stopped plugin(" + std::to_string(pids[i]) + ") at the end of its input."))
            << log.Text();
    }
    EXPECT_FALSE(log.Has("by SIGHUP, so try to send SIGKILL"));
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    EXPECT_TRUE(LiveChildren().empty());
}

// A plug-in that reads slowly gets as long as it keeps reading: the stop waits on its progress,
// not a fixed time, so all 500 lines of one that takes about 5 ms a line (longer than a plug-in
// that reads nothing is given) arrive. Up to the limit the operator set: past it the plug-in is
// signalled, and the log says how much of its input it left.
TEST_F(PluginTest, StopWaitsForASlowPluginWhileItReadsUpToTheLimit) {
    const std::string slow = Script(dir_ + "/slow",
                                    "while IFS= read -r l; do printf '%s\\n' \"$l\"; sleep 0.005; done\n");
    struct Case {
        const char* what;
        long limit_ms;
        bool all_arrive;
    };
    const Case cases[] = {
        {"default limit", 0, true},
        {"limit of 300 ms", 300, false},
    };
    tfs_test::LogCapture& log = CaptureLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        man_ = std::make_unique<TfsPluginMan>();
        Init();
        if (c.limit_ms > 0) man_->SetStopWaitLimit(c.limit_ms);
        const std::string out = dir_ + "/out_" + std::to_string(c.limit_ms) + ".log";
        tfs_plugin_info* p = StartPlugin(slow, out);
        const std::string lines = Lines("", "slow", 500);
        ASSERT_TRUE(Feed(p, lines));
        const pid_t pid = PidOf(p);
        EXPECT_TRUE(man_->StopPlugins());
        EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
        const std::string got = ReadFile(out);
        if (c.all_arrive) {
            EXPECT_SAME_BYTES(lines, got) << std::count(got.begin(), got.end(), '\n') << " of 500 lines";
            EXPECT_TRUE(log.Has("stopped plugin(" + std::to_string(pid) + ") at the end of its input."))
                << log.Text();
        } else {
            EXPECT_LT(got.size(), lines.size());
            EXPECT_EQ(lines.compare(0, got.size(), got), 0) << "what arrived is not the start";
            EXPECT_TRUE(log.Has("is still reading its input after 300 ms, the longest a stop waits ("))
                << log.Text();
            EXPECT_TRUE(log.Has("bytes left)")) << log.Text();
        }
        man_->Clean();
    }
}

// A plug-in that outlives the end of its input and ignores SIGHUP is still killed, once the
// time the others get to read is over; the plug-in beside it gets every line all the same.
TEST_F(PluginTest, StopPluginsKillsAPluginThatOutlivesItsInput) {
    tfs_test::LogCapture& log = CaptureLog();
    Init();
    const std::string stubborn_out = dir_ + "/stubborn.log";
    const std::string plain_out = dir_ + "/plain.log";
    tfs_plugin_info* stubborn = StartPlugin(kSink + " --ignore-hup --ignore-eof", stubborn_out);
    tfs_plugin_info* plain = StartPlugin("sed s/^/p:/", plain_out);
    const std::string lines = Lines("", "x", 5000);
    ASSERT_TRUE(Feed(stubborn, lines));
    ASSERT_TRUE(Feed(plain, lines));
    ASSERT_TRUE(WaitOutput(stubborn_out, lines));  // its SIGHUP handler is installed by now
    const pid_t stubborn_pid = PidOf(stubborn);
    const pid_t plain_pid = PidOf(plain);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(man_->StopPlugins());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 20s) << "the stop is bounded";  // a guard against a hang, not a speed check

    for (const tfs_plugin_info* p : {stubborn, plain}) {
        EXPECT_EQ(PidOf(p), -1);
        EXPECT_EQ(PipeFdOf(p), -1);
        EXPECT_TRUE(man_->IsStoppedPlugin(p));
    }
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(stubborn_pid) && ProcessGone(plain_pid); }));
    // SIGHUP came only after the whole input was read, then SIGKILL.
    EXPECT_SAME_BYTES(lines + "got HUP\n", ReadFile(stubborn_out));
    EXPECT_TRUE(log.Has("could not stop process(" + std::to_string(stubborn_pid) +
                        ") by SIGHUP, so try to send SIGKILL."))
        << log.Text();
    EXPECT_SAME_BYTES(Lines("p:", "x", 5000), ReadFile(plain_out));
    EXPECT_TRUE(log.Has("stopped plugin(" + std::to_string(plain_pid) + ") at the end of its input."));
    EXPECT_TRUE(LiveChildren().empty());
}

// A Write blocked on the full pipe of a plug-in that never reads holds the pipe's write lock,
// so the stop cannot close that pipe first. It signals the plug-in once its wait is over; the
// Write then fails and lets go, and the pipe is closed. Nothing waits for ever.
TEST_F(PluginTest, StopPluginsEndsAWriteBlockedOnAPluginThatNeverReads) {
    Init();
    tfs_plugin_info* p = StartPlugin("sleep 1000", dir_ + "/out.log");
    const pid_t pid = PidOf(p);
    const int fd = PipeFdOf(p);
    ASSERT_NE(fd, -1);
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::atomic<int> wrote{-1};
    JoinedThread writer{std::thread([&] {
        const std::string big(static_cast<size_t>(capacity) * 4, 'b');
        wrote = Feed(p, big) ? 1 : 0;
    })};
    ASSERT_TRUE(WaitFor([&] {
        int queued = 0;
        return ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity;
    })) << "the writer did not fill the pipe";

    EXPECT_TRUE(man_->StopPlugins());
    writer.t.join();
    EXPECT_EQ(wrote.load(), 0);
    EXPECT_EQ(PidOf(p), -1);
    EXPECT_EQ(PipeFdOf(p), -1);
    EXPECT_TRUE(man_->IsStoppedPlugin(p));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
    EXPECT_EQ(ReadFile(dir_ + "/out.log"), "");
}

// A per-file plug-in started while StopPlugins waits for the others is stopped by it as well,
// rather than left running behind it.
TEST_F(PluginTest, StopPluginsAlsoStopsAPluginStartedDuringTheStop) {
    Init();
    // Keeps the stop waiting for about 2 s: it outlives its input until SIGHUP ends it.
    tfs_plugin_info* slow = StartPlugin(kSink + " --ignore-eof", dir_ + "/slow.log");
    tfs_plugin_info* late = NewRecord("cat", dir_ + "/late.log");
    ASSERT_TRUE(man_->BuildNamedPipeFile(late->pipe_path));
    std::atomic<int> started{-1};
    std::atomic<bool> fed{false};
    JoinedThread starter{std::thread([&] {
        // The stop has taken its list of running plug-ins once it has closed the first pipe.
        if (!WaitFor([&] { return PipeFdOf(slow) == -1; })) return;
        started = man_->RunAddPlugin(late) ? 1 : 0;
        fed = started == 1 && Feed(late, "late line\n");
    })};
    EXPECT_TRUE(man_->StopPlugins());
    starter.t.join();

    ASSERT_EQ(started.load(), 1);
    EXPECT_EQ(PidOf(late), -1);
    EXPECT_EQ(PipeFdOf(late), -1);
    EXPECT_FALSE(man_->IsRunningPlugin(late));
    EXPECT_TRUE(man_->IsStoppedPlugin(late));
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    // A line it took before its stop was read, not lost.
    EXPECT_EQ(ReadFile(dir_ + "/late.log"), fed ? "late line\n" : "");
    EXPECT_TRUE(WaitFor([&] { return LiveChildren().empty(); }));
}

TEST_F(PluginTest, CleanStopsEverythingAndRemovesThePipes) {
    Init();
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        pids.push_back(StartPlugin(i == 2 ? kSink + " --ignore-hup" : std::string("cat"),
                                   dir_ + "/out" + std::to_string(i) + ".log")
                           ->pid);
    }
    // A record whose start failed is waiting in the stop list for a retry; Clean must not
    // start it on the way out.
    tfs_plugin_info* blocked = NewRecord("cat", "/proc/tfs_cannot_make_this/out.log");
    ASSERT_TRUE(man_->AddPluginInfo(blocked));
    EXPECT_FALSE(man_->RunPlugins(false));
    ASSERT_TRUE(std::filesystem::exists(PipeDir()));

    EXPECT_TRUE(man_->Clean());
    for (pid_t pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
    EXPECT_TRUE(LiveChildren().empty()) << "a plug-in was started again on the way out";
    EXPECT_EQ(PidOf(blocked), -1);
    EXPECT_FALSE(std::filesystem::exists(PipeDir()));
    EXPECT_EQ(man_->GetRunningCount(), 0u);
    EXPECT_TRUE(man_->Clean());  // twice is harmless
    man_.reset();                 // and so is the destructor's Clean
}

}  // namespace
