// Passes a named start gate as a separate program would: takes the named mutex, writes one
// byte "L" to standard output once it holds it, waits on the named condition and lets go.
//   tfs_helper_gnshm_wait COND MUTEX TIMEOUT_MS
// Exit status 0 when the wait returned true, 3 when it failed or timed out, 1 on lock errors.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "ext/grapnel/grapnel.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s COND MUTEX TIMEOUT_MS\n", argv[0]);
        return 2;
    }
    GnShm* shm = GnShm::InitializeSingleton(nullptr);
    if (!shm->Lock(argv[2])) return 1;
    if (write(STDOUT_FILENO, "L", 1) != 1) return 1;
    bool woken = shm->Wait(argv[1], argv[2], atol(argv[3]));
    if (!shm->Unlock(argv[2])) return 1;
    return woken ? 0 : 3;
}
