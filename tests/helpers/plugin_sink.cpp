// A plug-in program for tests: copies standard input to standard output unbuffered until end
// of input. Options (in any order, before the copy starts):
//   --marker FILE   append "started <pid>\n" to FILE first (shows that the program ran)
//   --ignore-hup    on SIGHUP write "got HUP\n" to standard output and go on
//   --ignore-eof    at the end of input keep running (until a signal ends it)
//   --print-env     write every environment entry as "env:" + entry + "\n"
//   --print-args    write every argument as "arg:" + argument + "\n"
//   --lines N       copy N lines, reading one byte at a time (nothing past them), then exit
// Other arguments are ignored (they may be printed with --print-args).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/write_all.h"

extern char** environ;

namespace {

void on_hup(int) {
    static const char text[] = "got HUP\n";
    ssize_t ignored = write(STDOUT_FILENO, text, sizeof(text) - 1);
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    std::string marker;
    bool ignore_hup = false;
    bool ignore_eof = false;
    bool print_env = false;
    bool print_args = false;
    long lines = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--marker") == 0 && i + 1 < argc) {
            marker = argv[++i];
        } else if (strcmp(argv[i], "--ignore-hup") == 0) {
            ignore_hup = true;
        } else if (strcmp(argv[i], "--ignore-eof") == 0) {
            ignore_eof = true;
        } else if (strcmp(argv[i], "--print-env") == 0) {
            print_env = true;
        } else if (strcmp(argv[i], "--print-args") == 0) {
            print_args = true;
        } else if (strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            lines = atol(argv[++i]);
        }
    }
    if (ignore_hup) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_hup;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: a read waiting for input ends with EINTR and the loop reads again.
        // A build with ThreadSanitizer runs a handler only on the way out of a call, so with
        // a restarted read it would not run before the next input.
        sa.sa_flags = 0;
        sigaction(SIGHUP, &sa, nullptr);
    }
    if (!marker.empty()) {
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            std::string line = "started " + std::to_string(getpid()) + "\n";
            write_all(fd, line.data(), line.size());
            close(fd);
        }
    }
    std::string header;
    if (print_env) {
        for (char** e = environ; e && *e; ++e) header += std::string("env:") + *e + "\n";
    }
    if (print_args) {
        for (int i = 0; i < argc; ++i) header += std::string("arg:") + argv[i] + "\n";
    }
    if (!header.empty() && !write_all(STDOUT_FILENO, header.data(), header.size())) return 1;

    if (lines >= 0) {
        std::string line;
        for (long done = 0; done < lines;) {
            char c = 0;
            ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            line += c;
            if (c != '\n') continue;
            if (!write_all(STDOUT_FILENO, line.data(), line.size())) return 1;
            line.clear();
            ++done;
        }
        return 0;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n))) return 1;
    }
    while (ignore_eof) pause();
    return 0;
}
