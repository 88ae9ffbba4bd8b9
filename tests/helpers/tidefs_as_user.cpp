// Runs one file operation as another user, for the permission tests of tidefs.
//
//   tfs_helper_tidefs_as_user [--uid N] [--gid N] OP PATH [ARGS...]
//
// Drops every supplementary group and takes the given gid and uid (default: those of the
// user "nobody"), then performs OP on PATH and exits with the errno it failed with, 0 when
// it succeeded (126: bad usage or the drop failed). OPs:
//   write PATH TEXT        open write-only for appending, write TEXT, close
//   open PATH              open write-only and close
//   create PATH            open with O_CREAT | O_EXCL (mode 0644) and close
//   truncate PATH SIZE     truncate(2)
//   chmod PATH MODE        chmod(2), MODE in octal
//   chown PATH UID GID     chown(2) (-1 keeps a value)
//   utimens PATH           utimensat(2) with the current time
//   access PATH MASK       access(2), MASK a combination of the letters r, w, x (or "f")
//   stat PATH              stat(2)
//   readdir PATH           opendir and read every entry
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail() { return errno == 0 ? 125 : errno; }

int run(const std::string& op, const char* path, int argc, char** args) {
    errno = 0;
    if (op == "write" && argc >= 1) {
        int fd = open(path, O_WRONLY | O_APPEND);
        if (fd < 0) return fail();
        size_t len = strlen(args[0]);
        ssize_t n = write(fd, args[0], len);
        int saved = errno;
        close(fd);
        if (n != static_cast<ssize_t>(len)) {
            errno = saved;
            return fail();
        }
        return 0;
    }
    if (op == "open") {
        int fd = open(path, O_WRONLY);
        if (fd < 0) return fail();
        close(fd);
        return 0;
    }
    if (op == "create") {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return fail();
        close(fd);
        return 0;
    }
    if (op == "truncate" && argc >= 1) return truncate(path, atol(args[0])) == 0 ? 0 : fail();
    if (op == "chmod" && argc >= 1) {
        return chmod(path, static_cast<mode_t>(strtol(args[0], nullptr, 8))) == 0 ? 0 : fail();
    }
    if (op == "chown" && argc >= 2) {
        return chown(path, static_cast<uid_t>(atol(args[0])), static_cast<gid_t>(atol(args[1]))) == 0
                   ? 0
                   : fail();
    }
    if (op == "utimens") return utimensat(AT_FDCWD, path, nullptr, 0) == 0 ? 0 : fail();
    if (op == "access" && argc >= 1) {
        int mask = 0;
        for (const char* c = args[0]; *c; ++c) {
            if (*c == 'r') mask |= R_OK;
            if (*c == 'w') mask |= W_OK;
            if (*c == 'x') mask |= X_OK;
        }
        return access(path, mask) == 0 ? 0 : fail();
    }
    if (op == "stat") {
        struct stat st;
        return stat(path, &st) == 0 ? 0 : fail();
    }
    if (op == "readdir") {
        DIR* d = opendir(path);
        if (!d) return fail();
        while (readdir(d) != nullptr) {
        }
        int saved = errno;
        closedir(d);
        errno = saved;
        return errno == 0 ? 0 : fail();
    }
    fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 126;
}

}  // namespace

int main(int argc, char** argv) {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* pw = getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--uid") == 0) {
            uid = static_cast<uid_t>(atol(argv[i + 1]));
        } else if (strcmp(argv[i], "--gid") == 0) {
            gid = static_cast<gid_t>(atol(argv[i + 1]));
        } else {
            break;
        }
    }
    if (argc - i < 2) {
        fprintf(stderr, "usage: %s [--uid N] [--gid N] OP PATH [ARGS...]\n", argv[0]);
        return 126;
    }
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        fprintf(stderr, "could not become %u:%u: %s\n", uid, gid, strerror(errno));
        return 126;
    }
    umask(022);
    return run(argv[i], argv[i + 1], argc - i - 2, argv + i + 2);
}
