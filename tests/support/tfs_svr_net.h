// A receiving side for the tidefssvr tests: corvex nodes and tidefssvr processes started in
// one temporary directory (each logging to <name>.log there) and stopped in order at the end:
// the servers first, with SIGHUP, so that they stop their plug-ins and remove their pipe
// directories (killed when they do not end), then the nodes.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "ext/corvex/cvx_local.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace tfs_test {

class SvrNetTest : public ::testing::Test {
protected:
    explicit SvrNetTest(const char* prefix) : dir_(prefix) {}

    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    void TearDown() override {
        for (auto& [name, svr] : servers_) {
            if (svr->pid > 0) {
                svr->Signal(SIGHUP);
                svr->Wait(15000);
            }
        }
        servers_.clear();
        nodes_.clear();
        if (getenv("TFS_KEEP")) dir_.Keep();
    }

    std::string Path(const std::string& name) const { return dir_.File(name); }

    // Starts the corvex node of `conf` as `name` (an earlier node of that name is stopped
    // first) and waits until it holds its lock.
    void StartNode(const std::string& name, const std::string& conf) {
        nodes_.erase(name);
        auto node = std::make_unique<Process>(StartLoggedProgram(
            {std::string(TFS_PROGRAM_DIR) + "/corvex", "-conf", conf, "-d", "msg"},
            Path(name + ".log")));
        std::string lock = Path(name + ".sock.lock");
        std::string error;
        bool up = Wait([&] { return cvx_probe_lock(lock, error) == CVX_LOCK_HELD; });
        nodes_[name] = std::move(node);
        ASSERT_TRUE(up) << "node " << name << " did not start: " << ReadFile(Path(name + ".log"));
    }

    // Starts tidefssvr on `conf` as `name` and waits until it waits for records (its first
    // time-out message at message level); Svr(name) is its process.
    void StartSvr(const std::string& name, const std::string& conf) {
        std::string log = Path(name + ".log");
        servers_[name] = std::make_unique<Process>(StartLoggedProgram(
            {std::string(TFS_PROGRAM_DIR) + "/tidefssvr", "-conf", conf, "-d", "msg"}, log));
        bool waiting = Wait([&] {
            return ReadFile(log).find("Timeouted 1000ms for waiting message") != std::string::npos;
        });
        ASSERT_TRUE(waiting) << name << " is not receiving: " << ReadFile(log);
    }
    Process* Svr(const std::string& name) { return servers_.at(name).get(); }

    // WaitFor with the limit and pace these tests use.
    static bool Wait(const std::function<bool()>& done, int timeout_ms = 20000) {
        return WaitFor(done, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
    }

    TempDir dir_;
    std::map<std::string, int> ports_;  // LISTEN port by node name
    std::map<std::string, std::unique_ptr<Process>> servers_;
    std::map<std::string, std::unique_ptr<Process>> nodes_;
};

}  // namespace tfs_test
