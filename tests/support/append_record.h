// Recognisable records for append tests: "<tag><thread>:<seq>:<len>|" then a filler letter
// that depends on the record, up to len - 1 bytes, then '\n'. A stream made of whole records
// parses back completely; a record cut or mixed with another does not.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace append_record {

// Sizes cycle through small, page-crossing and pipe-filling lengths.
inline size_t size_for(int thread, int seq, size_t max_size) {
    static const size_t kSizes[] = {100, 1000, 4096, 5003, 65536, 70001, 131072};
    constexpr size_t kCount = sizeof(kSizes) / sizeof(kSizes[0]);
    for (size_t i = 0; i < kCount; ++i) {
        size_t s = kSizes[(static_cast<size_t>(thread) + static_cast<size_t>(seq) + i) % kCount];
        if (s <= max_size) return s;
    }
    return 64;
}

inline std::string make(char tag, int thread, int seq, size_t len) {
    char head[64];
    snprintf(head, sizeof(head), "%c%d:%d:%zu|", tag, thread, seq, len);
    std::string rec(head);
    if (len < rec.size() + 1) len = rec.size() + 1;
    rec.resize(len - 1, static_cast<char>('a' + (seq * 7 + thread) % 26));
    rec.push_back('\n');
    return rec;
}

// Parses data as whole records, each writer's in order: next[(tag, thread)] is the sequence
// number due next from that writer (0 when absent) and is advanced past every record, so that
// files written one after another can be parsed in turn. False with a reason otherwise.
inline bool parse(const std::string& data, std::map<std::pair<char, int>, int>& next,
                  std::string& why) {
    size_t off = 0;
    while (off < data.size()) {
        char tag = data[off];
        int thread = -1, seq = -1;
        size_t len = 0;
        if (sscanf(data.c_str() + off + 1, "%d:%d:%zu|", &thread, &seq, &len) != 3 ||
            off + len > data.size()) {
            why = "no record head at offset " + std::to_string(off);
            return false;
        }
        if (data.compare(off, len, make(tag, thread, seq, len)) != 0) {
            why = "record at offset " + std::to_string(off) + " is cut or mixed";
            return false;
        }
        int& due = next[{tag, thread}];
        if (seq != due) {
            why = "record " + std::to_string(seq) + " of writer " + tag + std::to_string(thread) +
                  " where " + std::to_string(due) + " was due";
            return false;
        }
        ++due;
        off += len;
    }
    return true;
}

}  // namespace append_record
