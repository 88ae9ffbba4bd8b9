// Writes numbered lines into a file, for the tidefs tests.
//
//   tfs_helper_tidefs_writer FILE ID COUNT PIECE [--create] [--start FILE] [--keep-open]
//                            [--tail TEXT] [--child] [--report FILE]
//
// Writes lines 0 .. COUNT-1 of writer ID (tidefs_lines.h) as one byte stream, one write()
// call per PIECE bytes, so that pieces split lines anywhere; PIECE 0 writes each line with
// a write() of its own. --report writes the number of bytes that the writes took (as
// decimal digits and a line feed) to FILE when the writing ends, also after a failed write. The file is opened write-only
// for appending (created with --create). With --start it first waits until that file exists,
// so that many writers begin together. With --keep-open it holds the file open after writing
// and waits for SIGTERM (it writes "written\n" to standard output once everything is written).
// --tail writes TEXT (no line end) after the lines: an unfinished last line. With --child the
// writes are made by a child process through the inherited descriptor, and the file is
// closed by this process after the child has ended: the closing process is not the writer,
// so the writer's unfinished line stays pending in tidefs.
// Exit status 0; 2 with "open: <errno>" or "write: <errno>" on standard error on failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/tidefs_lines.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s FILE ID COUNT PIECE [--create] [--start FILE] [--keep-open]\n",
                argv[0]);
        return 2;
    }
    const char* path = argv[1];
    int id = atoi(argv[2]);
    int count = atoi(argv[3]);
    size_t piece = static_cast<size_t>(atol(argv[4]));
    bool create = false;
    bool keep_open = false;
    bool child = false;
    std::string start;
    std::string tail;
    std::string report;
    for (int i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--create") == 0) {
            create = true;
        } else if (strcmp(argv[i], "--keep-open") == 0) {
            keep_open = true;
        } else if (strcmp(argv[i], "--child") == 0) {
            child = true;
        } else if (strcmp(argv[i], "--start") == 0 && i + 1 < argc) {
            start = argv[++i];
        } else if (strcmp(argv[i], "--tail") == 0 && i + 1 < argc) {
            tail = argv[++i];
        } else if (strcmp(argv[i], "--report") == 0 && i + 1 < argc) {
            report = argv[++i];
        }
    }
    if (!start.empty()) {
        struct stat st;
        while (stat(start.c_str(), &st) != 0) usleep(1000);
    }
    int fd = open(path, O_WRONLY | O_APPEND | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        fprintf(stderr, "open: %d %s\n", errno, strerror(errno));
        return 2;
    }
    std::string all = tidefs_test_lines(id, count) + tail;
    pid_t writer = child ? fork() : 0;
    if (writer < 0) {
        fprintf(stderr, "fork: %d %s\n", errno, strerror(errno));
        return 2;
    }
    if (writer == 0) {
        size_t off = 0;
        auto note = [&] {
            if (report.empty()) return;
            FILE* f = fopen(report.c_str(), "w");
            if (f) {
                fprintf(f, "%zu\n", off);
                fclose(f);
            }
        };
        while (off < all.size()) {
            size_t n = std::min(piece, all.size() - off);
            if (piece == 0) {
                size_t line_end = all.find('\n', off);
                n = (line_end == std::string::npos ? all.size() : line_end + 1) - off;
            }
            ssize_t w = write(fd, all.data() + off, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                fprintf(stderr, "write: %d %s\n", errno, strerror(errno));
                note();
                if (child) _exit(2);
                close(fd);
                return 2;
            }
            off += static_cast<size_t>(w);
        }
        note();
        if (child) _exit(0);
    } else {
        int status = 0;
        if (waitpid(writer, &status, 0) != writer || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            close(fd);
            return 2;
        }
    }
    if (keep_open) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        ssize_t ignored = write(STDOUT_FILENO, "written\n", 8);
        (void)ignored;
        int sig = 0;
        sigwait(&set, &sig);
    }
    if (close(fd) != 0) {
        fprintf(stderr, "close: %d %s\n", errno, strerror(errno));
        return 2;
    }
    return 0;
}
