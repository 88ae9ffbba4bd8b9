#include "client/tfs_match.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/tfs_dbg.h"
#include "client/tfs_info.h"

namespace {

// Compiles an expression with the flags every entry uses; logs the engine's reason.
bool compile_expression(regex_t& regex, const std::string& expr) {
    // REG_NOSUB must stay out of these flags, because the rewrite needs the sub-match offsets that
    // regexec reports. After a failure the regex must not go to regfree, so callers set is_regex
    // only once this has returned true.
    int rc = regcomp(&regex, expr.c_str(), REG_EXTENDED | REG_NEWLINE);
    if (rc != 0) {
        char reason[1024];
        regerror(rc, &regex, reason, sizeof(reason));
        TFSERR("Failed to compile compptn(%s) regex, error is %s(%d)", expr.c_str(), reason, rc);
        return false;
    }
    return true;
}

void flush_literal(tfs_match_pattern& entry, std::string& accumulator) {
    if (accumulator.empty()) {
        return;
    }
    auto* part = new tfs_replace_part;
    part->index = -1;
    // The swap leaves the accumulator empty for the next run of text. Literals are flushed before
    // each sub-match part and at the closing quote, which keeps the parts in written order: "a$1b"
    // becomes literal a, index 1, literal b.
    part->literal.swap(accumulator);
    entry.replace_parts.push_back(part);
    accumulator.clear();
}

void append_index_part(tfs_match_pattern& entry, int32_t index) {
    auto* part = new tfs_replace_part;
    part->index = index;
    entry.replace_parts.push_back(part);
}

// Reads the replacement of an expression entry into its parts. False after logging why.
bool parse_replacement(tfs_match_pattern& entry, const char* replaceptn) {
    const std::string text(replaceptn);  // our own copy: the scan never touches the caller's
    std::string accumulator;
    bool escaped = false;
    const size_t len = text.size();

    // The scan starts at 1 because the caller has already checked the opening quote at 0. On a
    // refusal the parts stored so far stay in the entry, and the caller's delete frees them.
    for (size_t pos = 1; pos < len; ++pos) {
        const char ch = text[pos];
        if (ch == '"') {
            if (escaped) {
                accumulator.push_back('"');
                escaped = false;
                continue;
            }
            // An unescaped quote closes the text only as its last character. Leaving the loop
            // here, or running out of characters, leads to the same refusal below.
            if (pos + 1 != len) {
                break;  // text after the closing quote
            }
            flush_literal(entry, accumulator);
            return true;
        }
        if (ch == '$') {
            if (escaped) {
                accumulator.push_back('$');
                escaped = false;
                continue;
            }
            size_t digits_end = pos + 1;
            int number = 0;
            while (digits_end < len && text[digits_end] >= '0' && text[digits_end] <= '9') {
                // The refusal names the number as written; one too large for an int saturates.
                const int digit = text[digits_end] - '0';
                // The test runs before the multiplication, so the int cannot overflow. All digits
                // in a row belong to one number: $12 is read as 12 and refused, not taken as $1
                // followed by a 2.
                number = (number > (INT_MAX - digit) / 10) ? INT_MAX : number * 10 + digit;
                ++digits_end;
            }
            if (digits_end == pos + 1) {
                TFSERR("replaceptn(%s) is regex, but it has '$' without number after it.", replaceptn);
                return false;
            }
            if (number >= TFS_MATCH_SLOTS) {
                TFSERR("replaceptn(%s) is regex, but it has '$%d'. '$x' parameter must be under %d.",
                       replaceptn, number, TFS_MATCH_SLOTS);
                return false;
            }
            flush_literal(entry, accumulator);
            append_index_part(entry, static_cast<int32_t>(number));
            // Steps back to the last digit, since the loop's own increment then lands on the
            // character after it. For "$1b" the $ is at 1 and digits_end is 3, so pos becomes 2
            // and the next round reads b at 3.
            pos = digits_end - 1;
            continue;
        }
        if (ch == '&') {
            if (escaped) {
                accumulator.push_back('&');
                escaped = false;
                continue;
            }
            flush_literal(entry, accumulator);
            append_index_part(entry, 0);
            continue;
        }
        if (ch == '\\') {
            if (escaped) {
                accumulator.push_back('\\');
                escaped = false;
            } else {
                escaped = true;
            }
            continue;
        }
        // A backslash before an ordinary character is dropped with a warning and the character
        // itself is kept, so \n in the pattern gives the letter n and not a line feed.
        if (escaped) {
            TFSWAN("replaceptn(%s) has single \"\\\" word, so it is skipped.", replaceptn);
            escaped = false;
        }
        accumulator.push_back(ch);
    }
    TFSERR("replaceptn(%s) is regex, but there is no terminate character(\").", replaceptn);
    return false;
}

// The growable result buffer of one rewrite. Capacity starts at twice the input length and
// grows to exactly the size needed.
struct ResultBuffer {
    char* data = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    bool Reserve(size_t needed) {
        if (needed <= capacity) {
            return true;
        }
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // allocated; data still points to it and build_replace_result_data frees it. With data
        // null, on the first call, realloc acts as malloc.
        char* grown = static_cast<char*>(realloc(data, needed));
        if (!grown) {
            TFSERR("Could not allocate memory.");
            return false;
        }
        data = grown;
        capacity = needed;
        return true;
    }

    bool Append(const char* bytes, size_t count) {
        if (!Reserve(used + count)) {
            return false;
        }
        if (count > 0) {
            memcpy(data + used, bytes, count);
        }
        used += count;
        return true;
    }
};

bool append_substring(ResultBuffer& out, const tfs_replace_part& part, const char* data,
                      size_t length, const regmatch_t* slots) {
    if (part.index < 0) {
        if (!out.Append(part.literal.data(), part.literal.size())) {
            TFSERR("Failed to replace static string(%s).", part.literal.c_str());
            return false;
        }
        return true;
    }
    // The index is in range because parse_replacement refuses numbers from TFS_MATCH_SLOTS
    // upwards. The slot is a half-open byte range of data: 4 to 9 copies five bytes from data + 4,
    // and equal ends copy nothing.
    const regmatch_t& slot = slots[part.index];
    if (slot.rm_eo == -1 || slot.rm_so == -1) {
        return true;  // the group took no part in the match
    }
    const size_t start = static_cast<size_t>(slot.rm_so);
    const size_t end = static_cast<size_t>(slot.rm_eo);
    if (start > length || end > length || start > end) {
        TFSERR("Match data start position(%zu) or end position(%zu) is over data length(%zu).",
               start, end, length);
        TFSERR("Failed to replace position(%d).", part.index);
        return false;
    }
    if (!out.Append(data + start, end - start)) {
        TFSERR("Failed to replace position(%d).", part.index);
        return false;
    }
    return true;
}

// Ends the rewritten text the way the input line ends: CR when its last non-NUL byte is a
// carriage return, LF in every other case; then the terminating NUL.
bool append_lastword(ResultBuffer& out, const char* data, size_t length) {
    char line_end = '\n';
    // Walks back over the NULs to the last real byte. For CR LF that byte is the LF, so the
    // rewritten line ends in LF alone.
    for (size_t pos = length; pos > 0; --pos) {
        if (data[pos - 1] != '\0') {
            if (data[pos - 1] == '\r') {
                line_end = '\r';
            }
            break;
        }
    }
    // A NUL left at the end, as a sub-match may bring, would end the C string before the line end
    // added next.
    while (out.used > 0 && out.data[out.used - 1] == '\0') {
        --out.used;
    }
    const char tail[2] = {line_end, '\0'};
    if (!out.Append(tail, sizeof(tail))) {
        TFSERR("Failed to append last words and terminate.");
        return false;
    }
    return true;
}

char* build_replace_result_data(const tfs_match_pattern& entry, const char* data, size_t length,
                                const regmatch_t* slots, size_t& outlength) {
    ResultBuffer out;
    bool ok = out.Reserve(length * 2);
    // Only what the parts name reaches the result; the rest of the line is left out. With
    // expression a(b+), replacement x$1 and line zabbc plus LF and NUL, slot 1 is 2 to 4, so the
    // parts give xbb and the finished buffer holds xbb, LF and NUL, an outlength of 5. The first
    // failing part ends the loop through ok.
    for (size_t i = 0; ok && i < entry.replace_parts.size(); ++i) {
        ok = append_substring(out, *entry.replace_parts[i], data, length, slots);
    }
    // A line keeps its single end: an LF or CR that the replacement's own text brings (a
    // YAML value can hold one) becomes a blank, so the rewrite never splits the line in two.
    for (size_t i = 0; ok && i < out.used; ++i) {
        if (out.data[i] == '\n' || out.data[i] == '\r') out.data[i] = ' ';
    }
    // This has to follow the blanking loop, which would otherwise turn the line's own end into a
    // blank too.
    if (ok) {
        ok = append_lastword(out, data, length);
    }
    if (!ok) {
        free(out.data);
        TFSERR("Failed to replace by regex.");
        return nullptr;
    }
    outlength = out.used;
    return out.data;
}

}  // namespace

tfs_match_pattern::~tfs_match_pattern() {
    // regfree may only see a regex that regcomp filled, and a plain entry never had one.
    if (is_regex) {
        regfree(&regex);
    }
    for (tfs_replace_part* part : replace_parts) {
        delete part;
    }
}

tfs_match_pattern* build_tfs_match_any() { return new tfs_match_pattern; }

tfs_match_pattern* build_tfs_match_pattern(const char* compptn, const char* replaceptn) {
    if (!compptn || compptn[0] == '\0') {
        TFSERR("compptn is empty.");
        return nullptr;
    }
    if (compptn[0] != '"') {
        // A plain entry takes the pattern as it stands, and replaceptn is not looked at.
        auto* entry = new tfs_match_pattern;
        entry->base_str = compptn;
        return entry;
    }
    const size_t len = strlen(compptn);
    // The length test also catches a lone quote, whose first and last character are the same, and
    // an empty pair of quotes. For "ab" len is 4, and the two characters from position 1 become
    // the expression.
    if (len <= 2 || compptn[len - 1] != '"') {
        TFSERR("compptn(%s) does not terminate '\"' character.", compptn);
        return nullptr;
    }
    auto* entry = new tfs_match_pattern;
    entry->base_str.assign(compptn + 1, len - 2);
    if (!compile_expression(entry->regex, entry->base_str)) {
        delete entry;  // is_regex still false: nothing compiled to free
        return nullptr;
    }
    // Set right after the compile, so that each later refusal can simply delete the entry and have
    // the expression freed with it.
    entry->is_regex = true;

    if (!replaceptn || replaceptn[0] == '\0') {
        append_index_part(*entry, 0);
        return entry;
    }
    if (replaceptn[0] != '"') {
        TFSERR("replaceptn(%s) does not start '\"' character.", replaceptn);
        delete entry;
        return nullptr;
    }
    if (!parse_replacement(*entry, replaceptn)) {
        delete entry;
        return nullptr;
    }
    return entry;
}

void release_tfs_match_list(tfs_match_list& list) {
    for (tfs_match_pattern* entry : list) {
        delete entry;
    }
    list.clear();
}

bool duplicate_match_list(const tfs_match_list& src, tfs_match_list& dest) {
    // src and dest must be different lists, since appending to the list being walked would
    // invalidate the loop's iterators.
    for (const tfs_match_pattern* from : src) {
        auto* copy = new tfs_match_pattern;
        copy->base_str = from->base_str;
        if (from->is_regex) {
            // A regex_t owns memory behind its pointers, so copying its bytes would make two
            // entries free the same expression. base_str already lacks the quotes and can be
            // compiled directly.
            if (!compile_expression(copy->regex, copy->base_str)) {
                delete copy;
                return false;
            }
            copy->is_regex = true;
        }
        for (const tfs_replace_part* part : from->replace_parts) {
            copy->replace_parts.push_back(new tfs_replace_part(*part));
        }
        // Appended only when complete, so dest never holds a half-built entry.
        dest.push_back(copy);
    }
    return true;
}

namespace {

// The bytes of a line before its end (the LF, CR or CR LF and the NULs after it): what an
// expression sees, so that no sub-match takes the line's end into the rewritten text.
size_t line_body_length(const char* data, size_t length) {
    while (length > 0 && data[length - 1] == '\0') --length;
    while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\r')) --length;
    // With ab, CR, LF and NUL the length 5 falls to 4 and then to 2. Line ends inside the text
    // stay, and a line that is nothing but its end gives 0.
    return length;
}

bool entry_matches(const tfs_match_pattern& entry, const char* data, size_t body,
                   regmatch_t* slots) {
    if (!entry.is_regex) {
        // strstr relies on the NUL that ends data and ignores body, so a plain pattern, unlike an
        // expression, also sees the line's end.
        return entry.base_str.empty() || strstr(data, entry.base_str.c_str()) != nullptr;
    }
    // REG_STARTEND bounds the subject without a copy; offsets stay relative to data.
    slots[0].rm_so = 0;
    // regexec reads slot 0 as the range to search and overwrites it with the match, so the range
    // is set anew for each entry. Any result other than 0 counts as no match.
    slots[0].rm_eo = static_cast<regoff_t>(body);
    return regexec(&entry.regex, data, TFS_MATCH_SLOTS, slots, REG_STARTEND) == 0;
}

}  // namespace

char* CvtPushData(char* data, size_t length, const tfs_rule* rule, size_t& outlength) {
    outlength = 0;
    if (!data || length == 0 || !rule) {
        TFSERR("Parameters are wrong.");
        return nullptr;
    }
    if (rule->match_list.empty()) {
        // No exceptions: the default alone decides, for every line.
        if (rule->deny_default) return nullptr;
        outlength = length;
        return data;
    }
    regmatch_t slots[TFS_MATCH_SLOTS];
    const size_t body = line_body_length(data, length);

    if (!rule->deny_default) {
        for (const tfs_match_pattern* entry : rule->match_list) {
            if (entry_matches(*entry, data, body, slots)) {
                return nullptr;
            }
        }
        outlength = length;
        return data;
    }
    for (const tfs_match_pattern* entry : rule->match_list) {
        if (!entry_matches(*entry, data, body, slots)) {
            continue;
        }
        if (!entry->is_regex) {
            outlength = length;
            return data;
        }
        return build_replace_result_data(*entry, data, length, slots, outlength);
    }
    return nullptr;
}
