// Support shared by the test programs for real processes and sockets: starting a program,
// guards that kill and reap what a test started even when an assertion fails, polling for a
// condition with a generous limit, and a loopback port that is free at run time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tfs_test {

// Polls `cond` every `poll` until it holds or `limit` has passed; returns its last answer.
// The limit only keeps a broken build from hanging, it is no measure of speed.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(20),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(poll);
    }
    return cond();
}

// Forks and runs args[0] (a path, not looked up along PATH) with `args` as its argument list;
// a child that cannot run it exits with 127. With stdout_fd >= 0 that descriptor becomes the
// child's standard output. Returns the child's pid, -1 when fork failed. The caller owns the
// child: put the pid in a Children or a Process guard.
inline pid_t StartProgram(const std::vector<std::string>& args, int stdout_fd = -1,
                          const std::string& log = std::string(), bool die_with_parent = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if (die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
        if (!log.empty()) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// StartProgram for a long-running program: its standard output and error are appended to the
// file `log`, and it gets SIGKILL when the test process ends, even one that dies without
// cleaning up.
inline pid_t StartLoggedProgram(const std::vector<std::string>& args, const std::string& log) {
    return StartProgram(args, -1, log, true);
}

// Child processes of one test, waited for together. Whatever is still in `pids` when the
// guard goes is killed and reaped.
struct Children {
    std::vector<pid_t> pids;

    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children() {
        for (pid_t pid : pids) {
            if (pid <= 0) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for every child, without a limit, and returns their exit codes in order
    // (-1: ended by a signal, -2: could not be waited for); `pids` is empty afterwards.
    std::vector<int> WaitAll() {
        std::vector<int> codes;
        for (pid_t pid : pids) {
            int status = 0;
            if (waitpid(pid, &status, 0) != pid) {
                codes.push_back(-2);
                continue;
            }
            codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        pids.clear();
        return codes;
    }
};

// One started program, killed (if still running) and reaped when the guard goes.
struct Process {
    pid_t pid = -1;

    Process() = default;
    explicit Process(pid_t started) : pid(started) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Kill(); }
    // Sends a signal without waiting (SIGSTOP leaves the process alive but silent).
    void Signal(int sig) {
        if (pid > 0) kill(pid, sig);
    }
    // Sends `sig` and reaps the process.
    void Kill(int sig = SIGKILL) {
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // The exit status (128 + the signal when a signal ended it), or -1 when it did not end
    // within `timeout_ms`; it is then killed.
    int Wait(int timeout_ms = 60000) {
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                             std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
        if (!ended) {
            Kill();
            return -1;
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A TCP port on 127.0.0.1 that nobody listened on a moment ago (the kernel's choice for an
// unbound socket), or -1. Another process may take it in between; tests use it at once.
inline int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tfs_test
