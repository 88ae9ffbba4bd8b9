// Text helpers shared by the test programs: filling placeholders of configuration templates.
#pragma once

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

}  // namespace tfs_test
