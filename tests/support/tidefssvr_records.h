// Received records for the server's tests, fuzz seeds and benchmarks: line records, values,
// keys and whole transaction records built byte for byte, with every header word settable so
// that malformed records can be made as easily as good ones. Header-only, no library needed
// beyond the layout headers (the fuzz build includes it outside the main build).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ext/quarry/qry_trans_record.h"
#include "lib/tfs_transfer.h"

// One line as a client sends it.
struct svr_test_line {
    std::string data;            // the data bytes as they travel (text lines end in "\n\0")
    int32_t pid = 4242;          // writer pid
    int64_t sec = 1700000000;    // time of the line
    int64_t nsec = 123;
    std::string host = "client-host";  // at most 262 characters; NUL-padded to the field
};

// A text line as the client's write buffer makes it: the text with its own end and one NUL.
inline svr_test_line svr_test_text_line(const std::string& text, int32_t pid = 4242) {
    svr_test_line line;
    line.data = text + std::string(1, '\0');
    line.pid = pid;
    return line;
}

inline void svr_test_put64(std::string& out, size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[offset + i] = static_cast<char>(value >> (8 * i));
}

// One line record: 291-byte header, then the data.
inline std::string svr_test_line_record(const svr_test_line& line) {
    std::string out(TFS_LINE_HEADER_SIZE, '\0');
    svr_test_put64(out, 0, line.data.size());
    svr_test_put64(out, 8, static_cast<uint64_t>(line.sec));
    svr_test_put64(out, 16, static_cast<uint64_t>(line.nsec));
    for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<char>(static_cast<uint32_t>(line.pid) >> (8 * i));
    memcpy(&out[28], line.host.data(), std::min(line.host.size(), TFS_HOSTNAME_FIELD_SIZE));
    out += line.data;
    return out;
}

// A value: R, C and the records back to back.
inline std::string svr_test_value(const std::vector<svr_test_line>& lines) {
    std::string records;
    for (const auto& line : lines) records += svr_test_line_record(line);
    std::string out(TFS_VALUE_HEADER_SIZE, '\0');
    svr_test_put64(out, 0, records.size());
    svr_test_put64(out, 8, lines.size());
    return out + records;
}

// A compact value (TRANSCOMPACT): R, C with the mark, the host name of the first line once
// (with its NUL), then 24-byte line headers and data.
inline std::string svr_test_compact_value(const std::vector<svr_test_line>& lines) {
    const std::string host = lines.empty() ? std::string() : lines.front().host;
    std::string body(2, '\0');
    body[0] = static_cast<char>((host.size() + 1) & 0xff);
    body[1] = static_cast<char>((host.size() + 1) >> 8);
    body += host + std::string(1, '\0');
    for (const auto& line : lines) {
        std::string head(TFS_COMPACT_LINE_HEADER_SIZE, '\0');
        svr_test_put64(head, 0, line.data.size());
        svr_test_put64(head, 8, static_cast<uint64_t>(line.sec));
        for (int i = 0; i < 4; ++i) {
            head[16 + i] = static_cast<char>(static_cast<uint32_t>(line.nsec) >> (8 * i));
            head[20 + i] = static_cast<char>(static_cast<uint32_t>(line.pid) >> (8 * i));
        }
        body += head + line.data;
    }
    std::string out(TFS_VALUE_HEADER_SIZE, '\0');
    svr_test_put64(out, 0, body.size());
    svr_test_put64(out, 8, lines.size() | TFS_VALUE_COMPACT);
    return out + body;
}

// A key: path, NUL, process id text, NUL.
inline std::string svr_test_key(const std::string& path, const std::string& pid = "777") {
    return path + std::string(1, '\0') + pid + std::string(1, '\0');
}

// Header words of a record; make() fills the ones left at ~0 from the key and value given.
struct svr_test_header {
    static constexpr uint64_t kAuto = ~0ULL;
    uint64_t command = QRY_TRANS_CMD_SET;
    uint64_t key_length = kAuto;
    uint64_t value_length = kAuto;
    uint64_t region_length[3] = {0, 0, 0};
    uint64_t key_offset = kAuto;
    uint64_t value_offset = kAuto;
};

// A whole transaction record: header, key, value, then `tail` (bytes of the further regions,
// or anything else a test wants after the value).
inline std::string svr_test_record(const std::string& key, const std::string& value,
                                   const svr_test_header& h = svr_test_header(),
                                   const std::string& tail = std::string()) {
    std::string out(QRY_TRANS_HEADER_SIZE, '\0');
    auto pick = [](uint64_t v, uint64_t fallback) {
        return v == svr_test_header::kAuto ? fallback : v;
    };
    svr_test_put64(out, QRY_TRANS_OFF_MAGIC, QRY_TRANS_MAGIC);
    svr_test_put64(out, QRY_TRANS_OFF_SEQUENCE, 1);
    svr_test_put64(out, QRY_TRANS_OFF_COMMAND, h.command);
    svr_test_put64(out, QRY_TRANS_OFF_KEY_LEN, pick(h.key_length, key.size()));
    svr_test_put64(out, QRY_TRANS_OFF_VALUE_LEN, pick(h.value_length, value.size()));
    svr_test_put64(out, QRY_TRANS_OFF_REGION3_LEN, h.region_length[0]);
    svr_test_put64(out, QRY_TRANS_OFF_REGION4_LEN, h.region_length[1]);
    svr_test_put64(out, QRY_TRANS_OFF_REGION5_LEN, h.region_length[2]);
    svr_test_put64(out, QRY_TRANS_OFF_KEY_OFF, pick(h.key_offset, QRY_TRANS_HEADER_SIZE));
    svr_test_put64(out, QRY_TRANS_OFF_VALUE_OFF,
                   pick(h.value_offset, QRY_TRANS_HEADER_SIZE + key.size()));
    const uint64_t end = QRY_TRANS_HEADER_SIZE + key.size() + value.size();
    svr_test_put64(out, QRY_TRANS_OFF_REGION3_OFF, end);
    svr_test_put64(out, QRY_TRANS_OFF_REGION4_OFF, end + h.region_length[0]);
    svr_test_put64(out, QRY_TRANS_OFF_REGION5_OFF, end + h.region_length[0] + h.region_length[1]);
    return out + key + value + tail;
}
