// The numbered lines that the tidefs writer helper writes and that the tests expect back.
#pragma once

#include <cstdio>
#include <string>

// Line `seq` of writer `id`: "w<id>-<seq, 6 digits>-" then 0 to 16 filler bytes and a line
// feed, so that lines differ in length and a piece boundary falls anywhere in them.
inline std::string tidefs_test_line(int id, int seq) {
    char head[64];
    snprintf(head, sizeof(head), "w%d-%06d-", id, seq);
    return std::string(head) + std::string(static_cast<size_t>(seq % 17), 'a' + id % 26) + "\n";
}

// Every line of writer `id`, in order.
inline std::string tidefs_test_lines(int id, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += tidefs_test_line(id, i);
    return all;
}
