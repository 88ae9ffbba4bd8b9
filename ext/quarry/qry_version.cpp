#include <lmdb.h>

#include "ext/quarry/qry_trans_record.h"
#include "ext/quarry/quarry.h"

#ifndef QRY_VERSION_STRING
#define QRY_VERSION_STRING "0.0.0"
#endif
#ifndef QRY_GIT_COMMIT
#define QRY_GIT_COMMIT "unknown"
#endif

const char* qry_trans_version()
{
    // Joined at compile time, so both macros must be string literals.
    return "quarry transaction " QRY_VERSION_STRING " (commit: " QRY_GIT_COMMIT ")";
}

void qry_print_version(FILE* stream)
{
    if (stream == nullptr) {
        stream = stdout;
    }
    fprintf(stream, "quarry Version %s (commit: %s)\n", QRY_VERSION_STRING, QRY_GIT_COMMIT);
    fprintf(stream, "  key-value store in memory or in files through %s\n", mdb_version(nullptr, nullptr, nullptr));
    // The top 16 bits of the magic are the record version: 0x0001545259510000 >> 48 prints 1.
    fprintf(stream, "  transaction records version %u, header %zu bytes\n",
            static_cast<unsigned>(QRY_TRANS_MAGIC >> 48), QRY_TRANS_HEADER_SIZE);
}
