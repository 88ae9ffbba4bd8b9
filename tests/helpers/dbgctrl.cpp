// Drives the debug control the way an entry point does, in a process of its own so that the
// environment is read afresh: tfs_helper_dbgctrl fg|bg [LEVEL]
// Prints "mode=N" on standard output, then logs one line at each level.
#include <cstdio>
#include <cstring>

#include "tfs_dbg.h"

int main(int argc, char** argv) {
    tfs_dbg_foreground = argc > 1 && strcmp(argv[1], "fg") == 0;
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
