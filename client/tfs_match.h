// Match entries of a rule and the conversion of one written line.
//
// A rule (tfs_rule, tfs_info.h) keeps an ordered list of match entries: the exceptions to its
// default. With default deny the first matching entry lets the line pass (a plain entry passes
// it unchanged, an expression entry rewrites it through its replacement); with default allow
// the first matching entry drops the line.
//
// Pattern language of one ALLOW or DENY value (match pattern, optional replacement):
//   - a match pattern without a leading double quote is a plain, case-sensitive substring;
//     an empty plain pattern matches every line;
//   - "EXPR" (in double quotes) is a POSIX extended expression compiled with REG_NEWLINE; it
//     sees the line without its end (LF, CR or CR LF), so no sub-match holds a line end;
//   - a replacement is "TEXT" in double quotes where $0..$9 name sub-matches, & the whole
//     match, and \" \$ \& \\ stand for the characters themselves. An empty replacement means
//     the whole match alone. A rewritten line ends the way its input did; an LF or CR in
//     the replacement's text becomes a blank, so a rewrite never makes two lines of one.
//
// Ownership: an entry owns its compiled expression and its parts; a list owns its entries
// (release them with release_tfs_match_list). Entries are built once at load time and are
// only read afterwards, so CvtPushData may run on many threads at once while the rule lives.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tfs_rule;

// Sub-match slots handed to regexec: $0 (the whole match) to $9.
constexpr int TFS_MATCH_SLOTS = 10;

// One piece of a replacement.
struct tfs_replace_part {
    int32_t index = -1;    // -1: literal text; 0: the whole match; 1..9: that sub-match
    std::string literal;   // the text of a literal part; empty for the others
};

// One match entry.
struct tfs_match_pattern {
    bool is_regex = false;
    std::string base_str;  // the substring, or the expression without its enclosing quotes
    regex_t regex{};       // valid only when is_regex
    std::vector<tfs_replace_part*> replace_parts;  // owned; used by default-deny rules only

    tfs_match_pattern() = default;
    tfs_match_pattern(const tfs_match_pattern&) = delete;
    tfs_match_pattern& operator=(const tfs_match_pattern&) = delete;
    ~tfs_match_pattern();  // frees the compiled expression (when is_regex) and parts
};

// The match entries of one rule, in configuration order; the pointers are owned.
using tfs_match_list = std::vector<tfs_match_pattern*>;

// Builds one entry from a match pattern and a replacement pattern (null or "" for none).
// Returns a new entry that the caller owns, or null after logging why it was refused.
tfs_match_pattern* build_tfs_match_pattern(const char* compptn, const char* replaceptn);

// A plain entry with an empty pattern: it matches every line.
tfs_match_pattern* build_tfs_match_any();

// Frees every entry of the list and empties it.
void release_tfs_match_list(tfs_match_list& list);

// Appends to dest a copy of every entry of src, in order, compiling expressions anew.
// False at the first entry that cannot be copied; the entries appended before it stay in
// dest and the caller releases them.
bool duplicate_match_list(const tfs_match_list& src, tfs_match_list& dest);

// Tests one line against the rule's default and match list.
// data is NUL-terminated and length counts that NUL. Returns:
//   - null: the line is dropped (outlength 0);
//   - data itself: the line passes unchanged (outlength = length);
//   - a new buffer from malloc, NUL-terminated, that the caller frees: the rewritten line
//     (outlength counts its NUL).
// REQUIRES: the rule and its entries stay alive for the call; no lock is taken.
char* CvtPushData(char* data, size_t length, const tfs_rule* rule, size_t& outlength);
