// Sends test records through the qryrelay plug-in, loaded by name as the store loads it:
//   tfs_helper_corvex_send CONF FIRST COUNT SIZE KEY...
// Record i (FIRST <= i < FIRST + COUNT) has key KEY[i % number of keys], index i and SIZE
// bytes (see corvex_test_records.h). A key argument writes a NUL byte as the two characters
// "\0" (a transfer key holds two NULs). Ends with qryrelay_stop, so every record has reached
// the local node when it exits. Exit status: 0 sent, 2 start failed, 3 a send failed,
// 4 the plug-in could not be loaded, 1 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "tests/support/corvex_plugin_open.h"
#include "tests/support/corvex_test_records.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s CONF FIRST COUNT SIZE KEY...\n", argv[0]);
        return 1;
    }
    std::string conf = argv[1];
    uint64_t first = strtoull(argv[2], nullptr, 10);
    uint64_t count = strtoull(argv[3], nullptr, 10);
    size_t size = strtoull(argv[4], nullptr, 10);
    std::vector<std::string> keys;
    for (int i = 5; i < argc; ++i) {
        keys.push_back(cvx_test_key_from_argument(argv[i]));
    }

    void* plugin = cvx_test_open_plugin("libqryrelay.so.1");
    if (!plugin) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 4;
    }
    auto start = reinterpret_cast<int (*)(const char*, size_t)>(dlsym(plugin, "qryrelay_start"));
    auto send = reinterpret_cast<int (*)(const void*, size_t)>(dlsym(plugin, "qryrelay_send"));
    auto stop = reinterpret_cast<void (*)()>(dlsym(plugin, "qryrelay_stop"));
    if (!start || !send || !stop) return 4;
    if (start(conf.c_str(), conf.size() + 1) != 0) return 2;
    for (uint64_t i = first; i < first + count; ++i) {
        std::vector<uint8_t> record = cvx_test_record(keys[i % keys.size()], i, size);
        if (send(record.data(), record.size()) != 0) {
            stop();
            return 3;
        }
    }
    stop();
    return 0;
}
