// Sets test values into a transaction-enabled memory store, whose plug-in (libqryrelay.so.1)
// forwards every set through the local corvex node:
//   tfs_helper_corvex_qryset CONF FIRST COUNT SIZE THREADS KEY...
// Set i (FIRST <= i < FIRST + COUNT) stores cvx_test_value(i, SIZE) under KEY[i % number of
// keys]; "\0" in a key argument stands for a NUL byte. THREADS transaction threads. Ends with
// the plug-in's Unload, so every set has reached the local node when it exits.
// Exit status: 0 done, 2 the transaction could not be enabled, 3 a set failed or a record did
// not reach the node, 4 the store or the plug-in could not be set up, 1 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ext/quarry/quarry.h"
#include "tests/support/corvex_test_records.h"
#include "tests/support/trans_store.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s CONF FIRST COUNT SIZE THREADS KEY...\n", argv[0]);
        return 1;
    }
    std::string conf = argv[1];
    uint64_t first = strtoull(argv[2], nullptr, 10);
    uint64_t count = strtoull(argv[3], nullptr, 10);
    size_t size = strtoull(argv[4], nullptr, 10);
    int threads = atoi(argv[5]);
    std::vector<std::string> keys;
    for (int i = 6; i < argc; ++i) {
        keys.push_back(cvx_test_key_from_argument(argv[i]));
    }
    if (!QRYShm::SetTransThreadPool(threads)) return 4;
    QRYShm store;
    if (const int rc = open_trans_store(store, conf); rc != 0) return rc;
    int status = 0;
    for (uint64_t i = first; i < first + count && status == 0; ++i) {
        const std::string& key = keys[i % keys.size()];
        std::vector<uint8_t> value = cvx_test_value(i, size);
        if (!store.Set(reinterpret_cast<const unsigned char*>(key.data()), key.size(), value.data(),
                       value.size())) {
            status = 3;
        }
    }
    return close_trans_store(store, status);
}
