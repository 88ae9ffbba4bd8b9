// Setup shared by the tests of the transfer manager without a mount: the process-wide
// transfer limits reset around a test, and the mount point and corvex SLAVE node a
// TfsManage start-up needs (the store's transaction plug-in needs a node to start).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/tfs_info.h"
#include "client/tfs_manage.h"
#include "tests/support/tfs_test_process.h"
#include "tests/support/tfs_test_support.h"

namespace tfs_test {

// Keeps the process-wide transfer limits of one test from reaching the next.
struct TransferLimitsGuard {
    TransferLimitsGuard() { Reset(); }
    ~TransferLimitsGuard() { Reset(); }
    static void Reset() {
        trans_line_count = 0;
        trans_time_up = 0;
        trans_byte_limit = TFS_DEFAULT_BYTE_LIMIT;
    }
};

// Makes dir/mnt the mount point (as the program does, before a configuration loads: outputs
// are checked against it) and starts a corvex SLAVE node called `name` in dir, logging to
// dir/corvex.log, and waits for its socket (a start right after it joins once the node
// listens: qryrelay tries again). socket gets the socket path, section the
// [CORVEX] section a configuration needs to reach the node, corvex the running node. Call
// from SetUp: a failure is fatal there.
inline void StartManageCorvex(const TempDir& dir, const std::string& name, std::string& socket,
                              std::string& section, Process& corvex) {
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    ASSERT_TRUE(TfsManage::SetMountPoint((dir / "mnt").c_str()));
    socket = dir / "slave.sock";
    section = "[CORVEX]\nMODE = SLAVE\nNAME = " + name + "\nSERVER = 127.0.0.1:" +
              std::to_string(FreeLoopbackPort()) + "\nLOCAL = " + socket + "\n";
    const std::string corvex_conf = dir.Write("corvex.ini", section);
    corvex.pid = StartLoggedProgram(
        {std::string(TFS_PROGRAM_DIR) + "/corvex", "-conf", corvex_conf, "-d", "err"},
        dir / "corvex.log");
    ASSERT_GT(corvex.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return access(socket.c_str(), F_OK) == 0; }))
        << ReadFile(dir / "corvex.log");
}

// The configuration the manager tests start from: a main section of `main_lines` (each ending
// in a newline), one file rule `target` that lets every line through (truncated on open when
// `truns`; written to `output` unless that is empty) and the node's [CORVEX] section.
inline std::string ManageConf(const std::string& main_lines, const std::string& target, bool truns,
                              const std::string& output, const std::string& corvex_section) {
    return "[TIDEFS]\n" + main_lines + "[TIDEFS_RULE]\nTARGET = " + target +
           "\nTRUNS = " + (truns ? "YES" : "NO") + "\n" +
           (output.empty() ? std::string() : "OUTPUTFILE = " + output + "\n") +
           "DEFAULTALL = ALLOW\n" + corvex_section;
}

}  // namespace tfs_test
