// Sends transfer records the way a client does: sets keys and values into a
// transaction-enabled memory store, whose plug-in (libqryrelay.so.1) forwards every set
// through the local corvex SLAVE node.
//   tfs_helper_tidefssvr_send CONF SPECFILE
// Every line of SPECFILE is one record, fields separated by TAB:
//   PATH  CLIENTPID  WRITERPID  SECONDS  NANOSECONDS  HOST  DATA...
// with one line record per DATA field. PATH and each DATA field take the escapes \n, \r, \t,
// \\, \0 and \xHH; a text line is written as "text\n\0" (the NUL the client adds). Ends with the
// plug-in's Unload, so every set has reached the local node when it exits.
// Exit status: 0 done, 2 the transaction could not be enabled, 3 a set failed, 4 the store or
// the plug-in could not be set up, 1 bad arguments or record list.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ext/quarry/quarry.h"
#include "tests/support/tidefssvr_records.h"
#include "tests/support/trans_store.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'x':
                if (i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
                    out += static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
                    i += 2;
                } else {
                    out += "\\x";
                }
                break;
            default: out += c; break;
        }
    }
    return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s CONF SPECFILE\n", argv[0]);
        return 1;
    }
    std::string conf = argv[1];
    std::ifstream list(argv[2]);
    if (!list) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> records;
    for (std::string line; std::getline(list, line);) {
        if (line.empty()) continue;
        std::vector<std::string> f = split_tabs(line);
        if (f.size() < 7) {
            fprintf(stderr, "bad record line: %s\n", line.c_str());
            return 1;
        }
        std::vector<svr_test_line> lines;
        for (size_t i = 6; i < f.size(); ++i) {
            svr_test_line l;
            l.data = unescape(f[i]);
            l.pid = atoi(f[2].c_str());
            l.sec = atoll(f[3].c_str());
            l.nsec = atoll(f[4].c_str());
            l.host = f[5];
            lines.push_back(l);
        }
        records.emplace_back(svr_test_key(unescape(f[0]), f[1]), svr_test_value(lines));
    }

    if (!QRYShm::SetTransThreadPool(1)) return 4;
    QRYShm store;
    if (const int rc = open_trans_store(store, conf); rc != 0) return rc;
    int status = 0;
    for (const auto& [key, value] : records) {
        if (!store.Set(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       reinterpret_cast<const unsigned char*>(value.data()), value.size())) {
            status = 3;
            break;
        }
    }
    return close_trans_store(store, status);
}
