// Drives the debug control the way an entry point does, in a process of its own so that the
// environment is read afresh: tfs_helper_dbgctrl fg|bg|bg=SOCKET [LEVEL]
// "bg=SOCKET" runs in the background with SOCKET taken as the syslog socket (a path where
// none is makes syslog unreachable). Prints "mode=N" on standard output, then logs one line
// at each level.
#include <cstdio>
#include <cstring>

#include "base/tfs_dbg.h"

int main(int argc, char** argv) {
    tfs_dbg_foreground = argc > 1 && strcmp(argv[1], "fg") == 0;
    if (argc > 1 && strncmp(argv[1], "bg=", 3) == 0) tfs_dbg_syslog_socket = argv[1] + 3;
    GetTfsDbgCtrl();
    if (argc > 2 && !SetTfsDbgModeByString(argv[2])) {
        printf("rejected\n");
    }
    printf("mode=%d\n", tfs_dbg_mode);
    fflush(stdout);
    TFSERR("error line %d", 1);
    TFSWAN("warning line %d", 2);
    TFSMSG("message line %d", 3);
    TFSDMP("dump line %d", 4);
    TFSSLT("silent line %d", 5);
    return 0;
}
