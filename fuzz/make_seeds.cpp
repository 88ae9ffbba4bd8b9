// Writes the seed corpus of the fuzz targets: well-formed received records (for svrproc_fuzz)
// and well-formed keys and values (for transfer_fuzz), one file each.
//   make_seeds DIR      -> DIR/svrproc/seed_NN, DIR/transfer/seed_NN
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/tidefssvr_records.h"

namespace {

// Numbers the seeds across both directories, so neither directory holds an unbroken run: the first
// value gives transfer/seed_000, svrproc/seed_001 to 003, transfer/seed_004 and svrproc/seed_005.
// A full run ends with 31.
int written = 0;

// False when the file cannot be opened or written in full; the number is used up either way.
bool write_seed(const std::string& dir, const std::string& bytes) {
    char name[32];
    snprintf(name, sizeof(name), "/seed_%03d", written++);
    FILE* fp = fopen((dir + name).c_str(), "wb");
    if (fp == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // fclose comes first so that the file is closed after a short write too, and because buffered
    // bytes may only fail to reach the disk there.
    return fclose(fp) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 1;
    }
    const std::string svrproc = std::string(argv[1]) + "/svrproc";
    const std::string transfer = std::string(argv[1]) + "/transfer";
    // Results are ignored, since the directories may exist from an earlier run; one that is really
    // missing makes write_seed fail.
    mkdir(argv[1], 0755);
    mkdir(svrproc.c_str(), 0755);
    mkdir(transfer.c_str(), 0755);

    std::vector<std::vector<svr_test_line>> values;
    values.push_back({svr_test_text_line("hello world\n")});
    values.push_back({svr_test_text_line("one\n"), svr_test_text_line("  two \n"),
                      svr_test_text_line("three\r")});
    svr_test_line binary;
    // The explicit length 6 keeps the NUL bytes, at which a plain literal would end.
    binary.data = std::string("\0\x01\x02\xff\n\0", 6);
    binary.host = std::string(TFS_HOSTNAME_FIELD_SIZE, 'h');
    values.push_back({binary});
    std::vector<svr_test_line> forty;
    for (int i = 0; i < 40; ++i) forty.push_back(svr_test_text_line("line " + std::to_string(i) + "\n"));
    values.push_back(forty);

    const std::string keys[] = {svr_test_key("a.log", "4242"), svr_test_key("sub/b.log", "1"),
                                svr_test_key("sub/deep/c.log", "99999")};
    bool ok = true;
    for (const auto& lines : values) {
        std::string value = svr_test_value(lines);
        // &= still calls write_seed after a failure, so one bad file does not stop the rest.
        ok &= write_seed(transfer, value);
        for (const std::string& key : keys) {
            ok &= write_seed(svrproc, svr_test_record(key, value));
        }
        // The same lines in the compact layout.
        const std::string compact = svr_test_compact_value(lines);
        ok &= write_seed(transfer, compact);
        ok &= write_seed(svrproc, svr_test_record(keys[0], compact));
    }
    for (const std::string& key : keys) ok &= write_seed(transfer, key);
    for (uint64_t kind : {QRY_TRANS_CMD_SET_ATTR, QRY_TRANS_CMD_SET_SUBKEYS}) {
        svr_test_header h;
        h.command = kind;
        ok &= write_seed(svrproc, svr_test_record(keys[0], svr_test_value(values[1]), h));
    }
    svr_test_header tail;
    // Must equal the length of the text passed below: "regions!" is 8 bytes.
    tail.region_length[2] = 8;
    ok &= write_seed(svrproc, svr_test_record(keys[1], svr_test_value(values[0]), tail, "regions!"));
    // A whole record, for the header parser that transfer_fuzz also runs.
    ok &= write_seed(transfer, svr_test_record(keys[0], svr_test_value(values[0])));
    if (!ok) {
        perror("make_seeds");
        return 1;
    }
    printf("%d seeds in %s\n", written, argv[1]);
    return 0;
}
