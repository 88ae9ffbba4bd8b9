// Equality of two byte strings of any size, reported in bounded memory.
//
// EXPECT_EQ on two std::string values prints both in full and, when both hold several lines,
// a line-by-line diff whose cost grows with the product of their line counts: a failed
// comparison of a few MB of output can take gigabytes. These report a mismatch with the two
// sizes, the first offset where they differ (with its line and column in the expected bytes)
// and a short escaped excerpt of each side around it, whatever the sizes:
//
//   EXPECT_SAME_BYTES(want, got) << "more context";
//   ASSERT_SAME_BYTES(want, got);
//
// The first argument is what should be there, the second what was found. Use them for every
// comparison whose values can be large (file contents, generated data, collected output).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tfs_test {

// Bytes on each side of the first difference shown in the excerpts.
constexpr size_t kSameBytesContext = 48;

// `bytes` as a C string literal body: printable ASCII as it is, the usual escapes for line
// ends, tabs, quotes and backslashes, \xHH for everything else.
inline std::string EscapeBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[5];
                snprintf(hex, sizeof(hex), "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}

// Offset of the first byte where a and b differ; the shorter size when one is a prefix of
// the other (and the common size when they are equal).
inline size_t FirstDifference(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    const auto at = std::mismatch(a.begin(), a.begin() + common, b.begin());
    return static_cast<size_t>(at.first - a.begin());
}

namespace same_bytes_detail {

// One side's excerpt around `at`: "[from, to) "escaped"", with "..." where bytes are left out.
inline std::string Excerpt(std::string_view bytes, size_t at) {
    const size_t from = at > kSameBytesContext ? at - kSameBytesContext : 0;
    const size_t to = std::min(bytes.size(), at + kSameBytesContext);
    if (from >= to) return "(nothing at this offset)";
    std::string out = "[" + std::to_string(from) + ", " + std::to_string(to) + ") ";
    out += from > 0 ? "...\"" : "\"";
    out += EscapeBytes(bytes.substr(from, to - from));
    out += to < bytes.size() ? "\"..." : "\"";
    return out;
}

}  // namespace same_bytes_detail

// The predicate-format function behind EXPECT_SAME_BYTES and ASSERT_SAME_BYTES.
inline ::testing::AssertionResult SameBytesFormat(const char* want_expr, const char* got_expr,
                                                  std::string_view want, std::string_view got) {
    if (want == got) return ::testing::AssertionSuccess();
    const size_t at = FirstDifference(want, got);
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < at; ++i) {
        if (want[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << got_expr << " differs from " << want_expr << ": " << want.size()
            << " bytes expected, " << got.size() << " bytes found";
    if (at == std::min(want.size(), got.size())) {
        failure << (got.size() < want.size() ? "; what was found ends early"
                                             : "; what was found goes on");
    }
    failure << ".\nFirst difference at offset " << at << " (line " << line << ", column "
            << (at - line_start + 1) << " of the expected bytes).\n  expected: "
            << same_bytes_detail::Excerpt(want, at)
            << "\n  found:    " << same_bytes_detail::Excerpt(got, at);
    return failure;
}

}  // namespace tfs_test

#define EXPECT_SAME_BYTES(want, got) EXPECT_PRED_FORMAT2(::tfs_test::SameBytesFormat, want, got)
#define ASSERT_SAME_BYTES(want, got) ASSERT_PRED_FORMAT2(::tfs_test::SameBytesFormat, want, got)
