/*
 * Guards the files through which programs on one host find a running node: the directory, the lock
 * file and the LOCAL socket. A node prepares the directory, takes the lock with CvxNodeLock, and
 * only then clears a stale socket and binds its own. A program goes the other way:
 * cvx_wait_local_node polls cvx_probe_lock until the lock is held and then checks the socket. The
 * two sides share no memory; the kernel's flock on the lock file is the signal between them, and
 * it ends with the node's descriptor even after a crash.
 */
#include "ext/corvex/cvx_local.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

std::string errno_text(const char* what, const std::string& path, int err) {
    return std::string(what) + "(" + path + "), errno = " + std::to_string(err) + " (" +
           strerror(err) + ")";
}

std::string parent_of(const std::string& path) {
    // "/run/x/node.sock" gives "/run/x", a bare "node.sock" gives "." and "/node.sock" gives "/",
    // where cutting at the slash would leave an empty path.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Why the lock file could not be opened: a symbolic link there is named as such.
std::string lock_open_text(const std::string& lock_path, int err) {
    return errno_text(err == ELOOP ? "Lock file is a symbolic link" : "Could not open lock file",
                      lock_path, err);
}

bool check_private_dir(const std::string& dir, std::string& error) {
    struct stat st;
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test below;
    // check_shared_dir uses stat and accepts one.
    if (lstat(dir.c_str(), &st) != 0) {
        error = errno_text("Could not check directory", dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "Directory(" + dir + ") is not a real directory (a link or a file lies there)";
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = "Directory(" + dir + ") belongs to another user (uid " +
                std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%03o", static_cast<unsigned>(st.st_mode & 0777));
        error = "Directory(" + dir + ") is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

bool check_shared_dir(const std::string& dir, std::string& error) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        error = errno_text("Could not check directory", dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "Directory(" + dir + ") is not a directory";
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        error = "Directory(" + dir + ") belongs to another user (uid " +
                std::to_string(st.st_uid) + ")";
        return false;
    }
    // Mode 1777 passes, as the sticky bit stops users from removing each other's files; 0775 is
    // refused, since the group could replace the lock file or socket.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        error = "Directory(" + dir + ") may be written by others and has no sticky bit";
        return false;
    }
    return true;
}

bool owner_allowed(uid_t owner, bool allow_root) {
    return owner == geteuid() || (allow_root && owner == 0);
}

}  // namespace

bool cvx_prepare_local_dir(const CvxNodeConfig& config, std::string& error) {
    std::string dir = parent_of(config.local);
    struct stat st;
    // The default directory is made private, and so is a missing last directory of a
    // configured LOCAL (its parent must already be there).
    if (config.local_is_default || (lstat(dir.c_str(), &st) != 0 && errno == ENOENT)) {
        // EEXIST is no failure, because the directory may be left from an earlier run or just made
        // by another process. Whoever made it, check_private_dir decides whether it will do.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errno_text("Could not create directory", dir, errno);
            return false;
        }
        return check_private_dir(dir, error);
    }
    return check_shared_dir(dir, error);
}

CvxLockState cvx_probe_lock(const std::string& lock_path, std::string& error) {
    // Without O_CREAT, so that testing never leaves a lock file behind. O_NONBLOCK keeps a FIFO at
    // this path from hanging the open.
    int fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            error = "Lock file(" + lock_path + ") does not exist";
            return CVX_LOCK_MISSING;
        }
        error = lock_open_text(lock_path, err);
        // Other open failures, such as a lack of permission, also come back as MISSING; error
        // carries the real reason.
        return err == ELOOP ? CVX_LOCK_UNSAFE : CVX_LOCK_MISSING;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owner_allowed(st.st_uid, true)) {
        close(fd);
        error = "Lock file(" + lock_path + ") is not a regular file of this user or root";
        return CVX_LOCK_UNSAFE;
    }
    // A shared lock conflicts with the node's exclusive one only; two programs testing at
    // once do not see each other.
    CvxLockState state;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        error = "No corvex node holds lock file(" + lock_path + ")";
        state = CVX_LOCK_FREE;
    } else if (errno == EWOULDBLOCK) {
        // Only this errno proves that somebody holds the lock exclusively; other flock failures
        // are reported as FREE with their own text.
        state = CVX_LOCK_HELD;
    } else {
        error = errno_text("Could not test lock file", lock_path, errno);
        state = CVX_LOCK_FREE;
    }
    close(fd);
    return state;
}

bool cvx_check_local_socket(const std::string& socket_path, std::string& error) {
    struct stat st;
    if (lstat(socket_path.c_str(), &st) != 0) {
        error = errno_text("Could not find local socket", socket_path, errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode) || !owner_allowed(st.st_uid, true)) {
        error = "Local socket(" + socket_path + ") is not a socket of this user or root";
        return false;
    }
    return true;
}

CvxNodeLock::CvxNodeLock() = default;

CvxNodeLock::~CvxNodeLock() { Release(); }

void CvxNodeLock::Release() {
    // Closing the descriptor drops the lock, and -1 makes a second call, such as the destructor's,
    // do nothing. The lock file itself stays.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool CvxNodeLock::Acquire(const std::string& lock_path, std::string& error) {
    // An earlier lock is given up first, so after a failed Acquire nothing is held, whatever was
    // held before.
    Release();
    // O_TRUNC is left out because the file may hold the pid of a running node. O_CLOEXEC matters
    // for the lock: flock belongs to the open file, so a program started by the node would
    // otherwise inherit it and keep it locked after the node ends.
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = lock_open_text(lock_path, errno);
        return false;
    }
    struct stat st;
    // The link count matters because the file is emptied below: a second hard link would mean that
    // the content of some other file name is lost with it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid()) {
        close(fd);
        error = "Lock file(" + lock_path +
                ") is not a regular file with one link owned by this user";
        return false;
    }
    // A program testing the lock holds it shared for a moment; wait that out, but not a node.
    bool locked = false;
    // 100 tries with pauses of 10 ms make about one second, far longer than the moment
    // cvx_probe_lock keeps its shared lock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (!locked) {
        int err = errno;
        close(fd);
        error = err == EWOULDBLOCK
                    ? "Another corvex node holds lock file(" + lock_path + ")"
                    : errno_text("Could not lock lock file", lock_path, err);
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Done only under the lock, so a node that loses the race never touches the winner's pid.
    // Without the truncation, "99\n" written over "12345\n" would leave "99\n45\n".
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The pid is only a hint for people; the lock is what counts.
    }
    fd_ = fd;
    return true;
}

bool cvx_clear_stale_socket(const std::string& socket_path, std::string& error) {
    struct stat st;
    // The lock is not checked here, so the caller must hold it: a socket of a live node looks just
    // like a stale one.
    if (lstat(socket_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = errno_text("Could not check local socket", socket_path, errno);
        return false;
    }
    // Stricter than cvx_check_local_socket: root's socket is accepted for connecting but not for
    // removal.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        error = "Something other than a socket of this user lies at LOCAL(" + socket_path + ")";
        return false;
    }
    if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        error = errno_text("Could not remove stale socket", socket_path, errno);
        return false;
    }
    return true;
}

bool cvx_wait_local_node(const std::string& lock_path, const std::string& socket_path,
                         int wait_ms, std::string& error) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto node_deadline = start + std::chrono::milliseconds(wait_ms);
    // A wait_ms of 500 gives the node 500 ms to take its lock but its socket 2000 ms to appear;
    // with 5000 both get 5000. The steady clock keeps changes of the system time out of this.
    const auto socket_deadline = start + std::chrono::milliseconds(wait_ms > 2000 ? wait_ms : 2000);
    for (;;) {
        // The probe comes before the deadline tests, so a wait_ms of 0 still makes one full
        // attempt. error may keep text from an earlier round even when the result is true.
        CvxLockState state = cvx_probe_lock(lock_path, error);
        if (state == CVX_LOCK_UNSAFE) return false;
        auto now = Clock::now();
        if (state == CVX_LOCK_HELD) {
            if (cvx_check_local_socket(socket_path, error)) return true;
            struct stat st;
            // Only a socket that is not there yet is worth waiting for.
            if (lstat(socket_path.c_str(), &st) == 0 || now >= socket_deadline) return false;
        } else if (now >= node_deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
