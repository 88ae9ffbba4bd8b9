// The three programs tell a service manager when they are ready and when they stop, through
// the datagram socket that NOTIFY_SOCKET names (as systemd sets it for a Type=notify unit).
// The test plays the service manager: a socket of its own, read by a thread that, the moment
// READY=1 arrives, looks whether what the program promised is there already: the mount in
// place, the node's ports bound, the server joined.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tfs_mount.h"

namespace {

using tfs_test::Process;
using tfs_test::ReadFile;
using tfs_test::WaitFor;

const std::string kBin = TFS_PROGRAM_DIR;

// The service manager's end: every datagram is kept; on READY=1 `on_ready` runs at once with
// that message, and its answer is kept.
class NotifySocket {
public:
    NotifySocket(const std::string& path, std::function<bool(const std::string&)> on_ready)
        : path_(path), on_ready_(std::move(on_ready)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof(addr.sun_path)) return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) return;
        bound_ = true;
        reader_ = std::thread([this] { Read(); });
    }
    ~NotifySocket() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return bound_; }

    // True once a message holding `what` arrived (within the limit).
    bool Saw(const std::string& what) {
        return WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& m : messages_) {
                if (m.find(what) != std::string::npos) return true;
            }
            return false;
        });
    }
    // The answer of on_ready for the first READY=1; false before one came.
    bool ReadyCheck() const { return ready_check_.load(); }
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& m : messages_) all += "[" + m + "]";
        return all;
    }

private:
    void Read() {
        while (!stop_) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) continue;
            std::string message(buffer, static_cast<size_t>(n));
            bool first_ready = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                first_ready = message.find("READY=1") != std::string::npos && !ready_seen_;
                if (first_ready) ready_seen_ = true;
            }
            if (first_ready) ready_check_ = on_ready_(message);
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
        }
    }

    std::string path_;
    std::function<bool(const std::string&)> on_ready_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_check_{false};
    bool ready_seen_ = false;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

// NOTIFY_SOCKET for the children started while it lives (they inherit the environment).
struct NotifyEnv {
    explicit NotifyEnv(const std::string& path) { setenv("NOTIFY_SOCKET", path.c_str(), 1); }
    ~NotifyEnv() { unsetenv("NOTIFY_SOCKET"); }
};

bool TcpAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// What follows "STATUS=Mounted at " in a notification, up to its line end.
std::string MountedAt(const std::string& message) {
    const std::string key = "STATUS=Mounted at ";
    size_t at = message.find(key);
    if (at == std::string::npos) return {};
    size_t end = message.find('\n', at);
    return message.substr(at + key.size(), end == std::string::npos ? std::string::npos
                                                                     : end - at - key.size());
}

class NotifyTest : public tfs_test::TidefsTest {};

TEST_F(NotifyTest, TidefsIsReadyOnlyOnceMountedAndSaysWhenItStops) {
    ASSERT_TRUE(out_.ok());
    NotifySocket manager(Out("notify"), [](const std::string& m) {
        const std::string mnt = MountedAt(m);
        return !mnt.empty() && tfs_test::IsMounted(mnt);
    });
    ASSERT_TRUE(manager.ok());
    tfs_test::TidefsOptions opts;
    opts.env["NOTIFY_SOCKET"] = Out("notify");
    ASSERT_NO_FATAL_FAILURE(StartTidefs(
        "[TIDEFS_RULE]\nTARGET = a.log\nOUTPUTFILE = @OUT@/a.out\nDEFAULTALL = ALLOW\n", opts));
    ASSERT_TRUE(manager.Saw("READY=1")) << manager.All();
    EXPECT_TRUE(manager.ReadyCheck()) << "READY=1 came before the mount was up: " << manager.All();
    EXPECT_TRUE(manager.Saw("STATUS=Mounted at " + mount_->mnt())) << manager.All();

    kill(mount_->pid(), SIGTERM);
    EXPECT_TRUE(manager.Saw("STOPPING=1")) << manager.All();
    EXPECT_EQ(mount_->WaitEnd(), 0) << mount_->Log();
}

TEST_F(NotifyTest, CorvexNodeIsReadyOnceItsPortsAreBound) {
    tfs_test::TempDir dir("tfs_ntf_");
    ASSERT_TRUE(dir.ok());
    const int port = tfs_test::FreeLoopbackPort();
    const std::string local = dir.File("server.sock");
    const std::string conf = dir.Write("server.ini", "[CORVEX]\nMODE = SERVER\nNAME = server\nLOCAL = " +
                                                         local + "\nLISTEN = 127.0.0.1:" +
                                                         std::to_string(port) + "\n");
    NotifySocket manager(dir.File("notify"), [&](const std::string&) {
        return TcpAccepts(port) && access(local.c_str(), F_OK) == 0;
    });
    ASSERT_TRUE(manager.ok());
    std::unique_ptr<Process> node;
    {
        NotifyEnv env(dir.File("notify"));
        node = std::make_unique<Process>(tfs_test::StartLoggedProgram(
            {kBin + "/corvex", "-conf", conf, "-d", "err"}, dir.File("node.log")));
    }
    ASSERT_TRUE(manager.Saw("READY=1")) << manager.All() << ReadFile(dir.File("node.log"));
    EXPECT_TRUE(manager.ReadyCheck()) << "READY=1 came before the node listened";
    node->Signal(SIGTERM);
    EXPECT_TRUE(manager.Saw("STOPPING=1")) << manager.All();
    EXPECT_EQ(node->Wait(20000), 0);
}

TEST_F(NotifyTest, TidefssvrIsReadyOnceJoinedAndSaysWhenItStops) {
    tfs_test::TempDir dir("tfs_ntf_");
    ASSERT_TRUE(dir.ok());
    const int port = tfs_test::FreeLoopbackPort();
    const std::string conf = dir.Write(
        "server.ini", "[CORVEX]\nMODE = SERVER\nNAME = server\nLOCAL = " + dir.File("server.sock") +
                          "\nLISTEN = 127.0.0.1:" + std::to_string(port) +
                          "\n\n[TIDEFSSVR]\nTYPE = FILE\nFILE_BASEDIR = " + dir.path() + "\n");
    Process node(tfs_test::StartLoggedProgram({kBin + "/corvex", "-conf", conf, "-d", "msg"},
                                              dir.File("node.log")));
    std::string why;
    ASSERT_TRUE(WaitFor([&] { return cvx_probe_lock(dir.File("server.sock.lock"), why) == CVX_LOCK_HELD; }));
    const std::string log = dir.File("svr.log");
    NotifySocket manager(dir.File("notify"), [&](const std::string&) {
        // Joined: the node has its join (sent before READY=1; the node may take a moment to
        // read it).
        return WaitFor([&] { return ReadFile(dir.File("node.log")).find("A receiver joined") != std::string::npos; },
                       std::chrono::seconds(2));
    });
    ASSERT_TRUE(manager.ok());
    std::unique_ptr<Process> svr;
    {
        NotifyEnv env(dir.File("notify"));
        svr = std::make_unique<Process>(
            tfs_test::StartLoggedProgram({kBin + "/tidefssvr", "-conf", conf, "-d", "err"}, log));
    }
    ASSERT_TRUE(manager.Saw("READY=1")) << manager.All() << ReadFile(log);
    EXPECT_TRUE(manager.ReadyCheck());
    svr->Signal(SIGHUP);
    EXPECT_TRUE(manager.Saw("STOPPING=1")) << manager.All();
    EXPECT_EQ(svr->Wait(20000), 0) << ReadFile(log);
}

}  // namespace
