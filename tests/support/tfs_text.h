// Text helpers shared by the test programs: filling placeholders of configuration templates,
// counting log lines.
#pragma once

#include <sstream>
#include <string>

namespace tfs_test {

// Replaces every `from` in `text` by `to`, scanning on after each replacement, so a `to` that
// contains `from` is not replaced again. `from` must not be empty.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The lines of `text` that hold `needle`.
inline size_t CountLinesWith(const std::string& text, const std::string& needle) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace tfs_test
