// The files a corvex node keeps on its host: the LOCAL socket and, beside it, the lock file
// LOCAL + ".lock" that the node holds locked (flock, exclusive) for its whole life. Programs
// tell whether the node runs by testing that lock; nobody ever removes the lock file, so
// every node and every program always meet on one inode.
//
// Safe forms, because these files usually live under /tmp:
//  - The directory: the default one (/tmp/corvex-<uid>) is created with mode 0700 and must be
//    a real directory (not a link) owned by this user without group or other access. A
//    configured directory must be owned by this user or root and, when others may write in
//    it, carry the sticky bit, so that nobody else can remove or replace the files in it.
//  - The lock file is opened with O_NOFOLLOW and must be a regular file with one link owned by
//    this user (the node) or by this user or root (a program testing it).
//  - The socket is replaced only while the lock is held, and only when what lies there is a
//    socket owned by this user; programs connect only to a socket owned by this user or root.
// All functions are reentrant; CvxNodeLock belongs to one node.
#pragma once

#include <string>

#include "ext/corvex/cvx_config.h"

// Makes the directory that holds `config.local` ready (creating the default private one).
bool cvx_prepare_local_dir(const CvxNodeConfig& config, std::string& error);

enum CvxLockState : int {
    CVX_LOCK_HELD = 0,      // a node holds the lock: it runs
    CVX_LOCK_FREE = 1,      // the lock file exists and nobody holds it
    CVX_LOCK_MISSING = 2,   // no lock file
    CVX_LOCK_UNSAFE = 3,    // a link, a foreign owner or not a regular file
};

// Tests the lock without keeping it. `error` tells why when the result is not HELD.
CvxLockState cvx_probe_lock(const std::string& lock_path, std::string& error);

// True when `socket_path` is a socket owned by this user or root (what a program may connect
// to); false with `error` otherwise.
bool cvx_check_local_socket(const std::string& socket_path, std::string& error);

// True when the node runs (its lock is held) and its socket is safe to connect to. Waits up to
// `wait_ms` for a node that is not there yet, and in any case up to 2 seconds for the socket
// of a node that holds its lock but has not bound yet (it is starting). False with `error`.
bool cvx_wait_local_node(const std::string& lock_path, const std::string& socket_path,
                         int wait_ms, std::string& error);

// The node's hold on its lock file.
class CvxNodeLock {
public:
    CvxNodeLock();
    virtual ~CvxNodeLock();   // releases the lock

    CvxNodeLock(const CvxNodeLock&) = delete;
    CvxNodeLock& operator=(const CvxNodeLock&) = delete;

    // Opens (creating with mode 0600) and locks the file, waiting up to about a second for a
    // program that is only testing it; writes this process id into it. False when another
    // node holds it or the file is unsafe.
    bool Acquire(const std::string& lock_path, std::string& error);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes a stale socket file before the node binds its own: allowed only while the lock is
// held, and only for a socket owned by this user. True when nothing is left in the way.
bool cvx_clear_stale_socket(const std::string& socket_path, std::string& error);
