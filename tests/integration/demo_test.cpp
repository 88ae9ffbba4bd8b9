// scripts/demo, the main job, run as a newcomer would run it but on the tree already built:
// its non-interactive check carries one line from the mount to the server's output file, its
// interactive mode keeps the pipeline up until Ctrl-C (SIGINT), and a step that fails is
// reported with a non-zero status. After every run no process it started and no mount is
// left. The script itself takes its ports at run time and its run directory from mktemp, so
// these runs can go on beside others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::ReadFile;
using tfs_test::WaitFor;

const std::string kBuildDir = TFS_BINARY_DIR;
const std::string kScript = std::string(TFS_SOURCE_DIR) + "/scripts/demo";
constexpr char kRunPrefix[] = "tidefs-demo.";

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// A text no other run writes, so that finding it proves this run carried it.
std::string UniqueLine(const std::string& what) {
    std::random_device rd;
    std::ostringstream os;
    os << "demo test " << what << " " << getpid() << "-" << rd();
    return os.str();
}

// The value after `label` on the script's output line that starts with "demo: " + label.
std::string OutputValue(const std::string& output, const std::string& label) {
    const std::string key = "demo: " + label;
    size_t at = output.find(key);
    if (at == std::string::npos) return {};
    size_t end = output.find('\n', at);
    return output.substr(at + key.size(), end == std::string::npos ? std::string::npos
                                                                   : end - at - key.size());
}

// Pids the script reported for the processes it started ("... pid N ...").
std::vector<pid_t> ReportedPids(const std::string& output) {
    std::vector<pid_t> pids;
    std::regex re(R"(^demo: [a-z ]+ +pid ([0-9]+) )");
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, re)) pids.push_back(static_cast<pid_t>(std::stol(m[1])));
    }
    return pids;
}

// Processes whose command line mentions `dir` (every program the script starts is given a
// path inside its run directory).
std::vector<pid_t> ProcessesUsing(const std::string& dir) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
        std::string stat = ReadFile(entry.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            continue;  // ended, only not yet reaped by its parent
        }
        if (cmdline.find(dir) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

bool Mounted(const std::string& mount_point) {
    std::string mounts = ReadFile("/proc/self/mounts");
    return mounts.find(" " + mount_point + " ") != std::string::npos;
}

// One run of the script; its standard output and error go to a file. When the guard goes
// and the script still runs, it gets SIGTERM (its own orderly stop) and some time; whatever
// it then still leaves (processes, the mount, the run directory) is removed, so that a
// failed assertion leaves nothing behind.
class DemoRun {
public:
    explicit DemoRun(std::vector<std::string> args) : log_(dir_.File("demo.out")) {
        std::vector<std::string> argv = {"/bin/bash", kScript};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_.pid = tfs_test::StartProgram(argv, -1, log_);
    }
    ~DemoRun() {
        if (proc_.pid > 0) {
            proc_.Signal(SIGTERM);
            proc_.Wait(90000);
        }
        const std::string run = RunDir();
        if (run.empty()) return;
        for (pid_t pid : ProcessesUsing(run)) kill(pid, SIGKILL);
        if (Mounted(run + "/mnt")) {
            std::string cmd = "fusermount -u -z '" + run + "/mnt' >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not unmount " << run << "/mnt";
        }
        std::error_code ec;
        std::filesystem::remove_all(run, ec);
    }
    DemoRun(const DemoRun&) = delete;
    DemoRun& operator=(const DemoRun&) = delete;

    std::string Output() const { return ReadFile(log_); }
    // True while the script runs; does not reap it, so Wait() still sees its status.
    bool Running() {
        siginfo_t info{};
        return proc_.pid > 0 &&
               waitid(P_PID, static_cast<id_t>(proc_.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == 0;
    }
    void Signal(int sig) { proc_.Signal(sig); }
    // The exit status, or -1 when it did not end within the (generous) limit.
    int Wait() { return proc_.Wait(180000); }

    // The run directory the script announced; empty before that or when it does not look
    // like one of the script's own.
    std::string RunDir() const {
        std::string run = OutputValue(Output(), "run directory: ");
        const std::string base = std::filesystem::path(run).filename().string();
        if (run.empty() || run[0] != '/' || base.rfind(kRunPrefix, 0) != 0) return {};
        return run;
    }

private:
    tfs_test::TempDir dir_{"tfs_demo_test_"};
    std::string log_;
    tfs_test::Process proc_;
};

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* prog : {"corvex", "tidefssvr", "tidefs"}) {
            if (!Executable(kBuildDir + "/bin/" + prog)) {
                GTEST_SKIP() << kBuildDir << "/bin/" << prog
                             << " is not built yet; scripts/demo needs it";
            }
        }
        int fd = open("/dev/fuse", O_RDWR);
        if (fd < 0) GTEST_SKIP() << "cannot open /dev/fuse (" << strerror(errno)
                                 << "): no FUSE mounts on this machine";
        close(fd);
        if (!Executable("/bin/bash")) GTEST_SKIP() << "/bin/bash is missing";
    }

    // Nothing the script started runs any more and nothing is mounted at its mount point.
    static void ExpectNothingLeft(const std::string& run, const std::string& output) {
        EXPECT_FALSE(Mounted(run + "/mnt")) << run << "/mnt is still mounted";
        EXPECT_EQ(ProcessesUsing(run), std::vector<pid_t>{})
            << "processes still use " << run;
        std::vector<pid_t> pids = ReportedPids(output);
        for (pid_t pid : pids) {
            EXPECT_TRUE((kill(pid, 0) != 0 && errno == ESRCH) ||
                        ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(run) ==
                            std::string::npos)
                << "pid " << pid << " still runs";
        }
    }

    std::vector<std::string> BaseArgs() const {
        return {"--build-dir", kBuildDir, "--timeout", "60"};
    }
};

TEST_F(DemoTest, CheckCarriesTheLineToTheServerOutputAndStopsEverything) {
    const std::string line = UniqueLine("check");
    std::vector<std::string> args = BaseArgs();
    args.insert(args.end(), {"--check", "--keep", "--line", line});
    DemoRun demo(args);
    ASSERT_EQ(demo.Wait(), 0) << demo.Output();

    const std::string output = demo.Output();
    const std::string run = demo.RunDir();
    ASSERT_FALSE(run.empty()) << output;
    // The server's output file holds the line, rendered by the demo's FORMAT: the file it was
    // written to below the mount point, then the line.
    const std::string received = ReadFile(run + "/server-out/received.log");
    EXPECT_NE(received.find("demo.log: " + line + "\n"), std::string::npos) << received;
    EXPECT_NE(output.find("check passed"), std::string::npos) << output;
    // The script showed what arrived.
    EXPECT_NE(output.find("    " + received.substr(0, received.find('\n'))), std::string::npos)
        << output;
    // Four processes were started and reported.
    EXPECT_EQ(ReportedPids(output).size(), 4u) << output;
    ExpectNothingLeft(run, output);
    // --keep kept the logs of every process.
    for (const char* log : {"corvex-server.log", "tidefssvr.log", "corvex-slave.log",
                            "tidefs.log"}) {
        EXPECT_TRUE(std::filesystem::exists(run + "/" + log)) << log;
    }
}

TEST_F(DemoTest, RunsUntilInterruptedThenStopsEverythingAndRemovesItsDirectory) {
    DemoRun demo(BaseArgs());
    ASSERT_TRUE(WaitFor([&] { return demo.Output().find("Press Ctrl-C") != std::string::npos ||
                                     !demo.Running(); },
                        std::chrono::seconds(120), std::chrono::milliseconds(50)))
        << demo.Output();
    ASSERT_TRUE(demo.Running()) << demo.Output();
    const std::string run = demo.RunDir();
    ASSERT_FALSE(run.empty()) << demo.Output();

    // Follow the printed instructions: write into a new file of the directory rule, and find
    // the line in the server's output and echoed by the script.
    const std::string line = UniqueLine("interactive");
    ASSERT_TRUE(tfs_test::WriteFile(run + "/mnt/apps/mine.log", line + "\n"));
    const std::string received = run + "/server-out/received.log";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(received).find("apps/mine.log: " + line) !=
                                     std::string::npos; },
                        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << ReadFile(received);
    EXPECT_TRUE(WaitFor([&] { return demo.Output().find(line) != std::string::npos; },
                        std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << demo.Output();

    demo.Signal(SIGINT);
    EXPECT_EQ(demo.Wait(), 0) << demo.Output();
    const std::string output = demo.Output();
    EXPECT_EQ(ReportedPids(output).size(), 4u) << output;
    ExpectNothingLeft(run, output);
    EXPECT_FALSE(std::filesystem::exists(run)) << "the run directory " << run << " is left";
}

TEST_F(DemoTest, AStepThatFailsEndsWithStatusOneAndAReasonAndLeavesNothingRunning) {
    // Someone else listens on the port the server node is told to take.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    std::vector<std::string> args = BaseArgs();
    args.insert(args.end(), {"--check", "--port", port});
    DemoRun demo(args);
    int status = demo.Wait();
    close(fd);
    const std::string output = demo.Output();
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("demo: FAILED: corvex server node did not start on 127.0.0.1:" + port),
              std::string::npos)
        << output;
    // The node's own reason is shown from its log.
    EXPECT_NE(output.find("Could not start the corvex SERVER node"), std::string::npos) << output;
    const std::string run = demo.RunDir();
    ASSERT_FALSE(run.empty()) << output;
    // A failed run keeps its directory for the logs, and says so.
    EXPECT_NE(output.find("kept the run directory " + run), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(run + "/corvex-server.log"));
    ExpectNothingLeft(run, output);
}

// ---- what `cmake --install` puts down --------------------------------------------------------

// Runs `command` through the shell; its output (standard output and error) goes to `out`.
// Returns the exit status, -1 when it could not be run.
int RunShell(const std::string& command, std::string& out) {
    out.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool OnPath(const std::string& tool) {
    std::string out;
    return RunShell("command -v " + tool, out) == 0;
}

std::string Quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The program an installed unit starts: the first word of its ExecStart line.
std::string ExecStartProgram(const std::string& unit) {
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ExecStart=", 0) == 0) {
            std::string rest = line.substr(10);
            return rest.substr(0, rest.find(' '));
        }
    }
    return {};
}

// Installed into a prefix of its own, every operator file is there and the units start the
// programs of that prefix, which run from there (they find their libraries).
TEST(OperatorFilesTest, InstallIntoAPrefixGivesUnitsThatStartItsPrograms) {
    if (!OnPath("cmake")) GTEST_SKIP() << "cmake is not on PATH";
    for (const char* prog : {"corvex", "tidefssvr", "tidefs"}) {
        if (!Executable(kBuildDir + "/bin/" + prog)) GTEST_SKIP() << prog << " is not built";
    }
    tfs_test::TempDir prefix("tfs_install_test_");
    ASSERT_TRUE(prefix.ok());
    const std::string p = prefix.path();
    std::string out;
    ASSERT_EQ(RunShell("cmake --install " + Quoted(kBuildDir) + " --prefix " + Quoted(p), out), 0)
        << out;

    for (const char* prog : {"bin/tidefs", "bin/tidefssvr", "bin/corvex"}) {
        EXPECT_TRUE(Executable(p + "/" + prog)) << prog << "\n" << out;
    }
    for (const char* file :
         {"lib/libqryrelay.so.1", "share/man/man1/tidefs.1", "share/man/man1/tidefssvr.1",
          "share/man/man1/corvex.1", "share/doc/tidefs/fstab.example",
          "share/doc/tidefs/demo-client.ini", "share/doc/tidefs/demo-server.ini"}) {
        EXPECT_TRUE(std::filesystem::exists(p + "/" + file)) << file << "\n" << out;
    }
    // The sample configurations the manual pages name are installed, each as in conf/.
    const std::string examples = p + "/share/doc/tidefs/examples/";
    for (const char* file :
         {"tidefs-local.ini", "tidefs-sample.ini", "tidefs-sample.yaml", "tidefs-sample.json",
          "tidefssvr-sample.ini", "tidefssvr-sample.yaml", "tidefssvr-sample.json",
          "corvex-single-host-server.ini", "corvex-single-host-slave.ini"}) {
        const std::string installed = ReadFile(examples + file);
        EXPECT_FALSE(installed.empty()) << file << " is not installed\n" << out;
        EXPECT_EQ(installed, ReadFile(std::string(TFS_SOURCE_DIR) + "/conf/" + file)) << file;
    }
    for (const char* page : {"tidefs.1", "tidefssvr.1", "corvex.1"}) {
        const std::string text = ReadFile(p + "/share/man/man1/" + page);
        EXPECT_NE(text.find("share/doc/tidefs/examples"), std::string::npos) << page;
    }
    // The fstab example names the installed program by its absolute path: mount(8) runs the
    // first field with a PATH of its own, where this prefix is not.
    {
        std::istringstream fstab(ReadFile(p + "/share/doc/tidefs/fstab.example"));
        std::string line, program;
        while (std::getline(fstab, line)) {
            if (line.empty() || line[0] == '#') continue;
            program = line.substr(0, line.find_first_of(" \t"));
        }
        EXPECT_EQ(program, p + "/bin/tidefs");
    }
    const std::string units = p + "/lib/systemd/system";
    for (const auto& [unit, prog] : std::vector<std::pair<std::string, std::string>>{
             {"corvex@.service", "corvex"},
             {"tidefssvr.service", "tidefssvr"},
             {"tidefs@.service", "tidefs"}}) {
        const std::string text = ReadFile(units + "/" + unit);
        ASSERT_FALSE(text.empty()) << unit << " is not installed\n" << out;
        EXPECT_EQ(ExecStartProgram(text), p + "/bin/" + prog) << text;
        EXPECT_EQ(text.find('@' + std::string("CMAKE_")), std::string::npos) << text;
    }
    // The installed programs run from the prefix (run path and plug-in library included).
    for (const char* prog : {"tidefs", "tidefssvr"}) {
        EXPECT_EQ(RunShell(Quoted(p + "/bin/" + prog) + " -v", out), 0) << prog << ": " << out;
        EXPECT_NE(out.find("quarry"), std::string::npos) << out;
    }

    if (!OnPath("systemd-analyze")) return;
    // systemd's own check: the programs exist and the manual pages named by Documentation=
    // are found (among those installed here).
    const std::string man = OnPath("man") ? "" : " --man=no";
    EXPECT_EQ(RunShell("MANPATH=" + Quoted(p + "/share/man") + " SYSTEMD_UNIT_PATH=" +
                           Quoted(units + ":") + " systemd-analyze verify" + man + " " +
                           Quoted(units + "/tidefssvr.service") +
                           " corvex@server.service corvex@client.service tidefs@client.service",
                       out),
              0)
        << out;

    // The hardening holds: systemd's rating of each unit's exposure (0 safest, 10 unsafe).
    // tidefs may not have a mount namespace of its own (the mount must be seen by all), so
    // it keeps more exposure than the others.
    for (const auto& [unit, most] : std::vector<std::pair<std::string, double>>{
             {"corvex@server.service", 3.0}, {"tidefssvr.service", 4.0},
             {"tidefs@client.service", 7.0}}) {
        ASSERT_EQ(RunShell("SYSTEMD_UNIT_PATH=" + Quoted(units + ":") +
                               " systemd-analyze security --offline=yes --no-pager " + unit,
                           out),
                  0)
            << out;
        const std::string key = "Overall exposure level for " + unit + ": ";
        const size_t at = out.find(key);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_LE(std::stod(out.substr(at + key.size())), most) << unit << "\n" << out;
    }
}

// groff finds nothing to warn about in the manual pages.
TEST(OperatorFilesTest, ManualPagesRenderWithoutWarnings) {
    if (!OnPath("man")) GTEST_SKIP() << "man is not installed";
    for (const char* page : {"tidefs.1", "tidefssvr.1", "corvex.1"}) {
        const std::string path = std::string(TFS_SOURCE_DIR) + "/man/" + page;
        std::string out;
        EXPECT_EQ(RunShell("MANWIDTH=80 man --warnings -l " + Quoted(path) + " >/dev/null", out),
                  0)
            << page;
        EXPECT_EQ(out, "") << page;
    }
}

}  // namespace
