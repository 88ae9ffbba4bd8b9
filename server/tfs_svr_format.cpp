/*
 * Turns configured format strings into lists of parts once, then renders a record's output from
 * those lists. A form (build_form_part_list) mixes literal text with "%" codes for the data, time,
 * file, pid and host; a time format (build_time_part_list) is strftime text in which "%-" stands
 * for the nanoseconds. append_form_output_string walks the form's parts in order and asks
 * make_time_output_string for the time text when it first meets a time part. Scratch strings and
 * the last time conversion are kept per thread, so rendering takes no lock here. The two functions
 * at the end turn lists back into text.
 */
#include "server/tfs_svr_format.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "lib/tfs_transfer.h"

namespace {

// Counts the closing NUL, so a rendered time text has at most 1023 bytes.
constexpr size_t kTimeBufferSize = 1024;
// A time text that does not fit the buffer is rendered once more into a larger one so that it
// can be cut at the buffer's size; beyond this the text is given up as empty.
constexpr size_t kTimeRetryLimit = 256 * 1024;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only for a character that is_hex_digit accepts: everything outside 0-9 and a-f is computed as if
// it were A-F. 'b' gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The kind a "%" code stands for, or -1.
int32_t form_code_kind(char code) {
    // Case matters for L/l (whole or trimmed data) and F/f (path or file name); T, P and H mean
    // the same in either case.
    switch (code) {
    case 'L':
        return TFSSVR_FORM_DATA;
    case 'T':
    case 't':
        return TFSSVR_FORM_TIME;
    case 'f':
        return TFSSVR_FORM_FILENAME;
    case 'F':
        return TFSSVR_FORM_FILEPATH;
    case 'P':
    case 'p':
        return TFSSVR_FORM_PID;
    case 'H':
    case 'h':
        return TFSSVR_FORM_HOSTNAME;
    case 'l':
        return TFSSVR_FORM_TRIMDATA;
    default:
        return -1;
    }
}

// The bytes cut from both ends of trimmed data; other control bytes, such as a form feed, are
// kept.
bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// strftime into a buffer of `size` bytes (first byte cleared); the length written, 0 when the
// result does not fit (or is empty).
size_t strftime_into(char* buffer, size_t size, const std::string& format, const struct tm& tm) {
    // strftime leaves the buffer's contents undefined when the result does not fit, so it is made
    // an empty string beforehand.
    buffer[0] = '\0';
    return strftime(buffer, size, format.c_str(), &tm);
}

// The last conversion of this thread: the local time of one second under one TZ value, and the
// text one format gave for one instant of it.
struct time_cache {
    // Guards sec, tz, tz_set and tm. text_valid is cleared along with it, since a text is only
    // good for the tm it was made from.
    bool tm_valid = false;
    time_t sec = 0;
    std::string tz;   // TZ as it was (tz_set false: unset)
    bool tz_set = false;
    struct tm tm {};
    bool text_valid = false;
    std::string format;   // the strftime format the text was made from
    std::string text;
};

// One of each per thread. The strings keep their capacity between records, which saves
// allocations. They are separate because they are in use at the same time: the time text is the
// output while the format is being put together.
thread_local time_cache tls_time_cache;
thread_local std::string tls_time_format;
thread_local std::string tls_time_text;
thread_local std::string tls_file_name;

bool same_tz(const time_cache& cache, const char* tz) {
    // An unset TZ differs from an empty one: unset means the system's default zone, empty means
    // UTC. That is why tz_set is kept beside the string.
    if (!tz) return !cache.tz_set;
    return cache.tz_set && cache.tz == tz;
}

// Renders `format` for the local time in `tm` into `out`, cut at 1023 bytes.
void render_strftime(std::string& out, const std::string& format, const struct tm& tm) {
    char buffer[kTimeBufferSize];
    size_t length = strftime_into(buffer, sizeof(buffer), format, tm);
    // A length of 0 is ambiguous for strftime, except when the format itself is empty: then the
    // empty text is the right answer and no retry is needed.
    if (length != 0 || format.empty()) {
        out.assign(buffer, length);
        return;
    }
    // Nothing fitted: either the text is empty (a conversion such as %p can be) or it is
    // longer than the buffer. Find out with larger buffers and keep the first 1023 bytes.
    for (size_t size = kTimeBufferSize * 4; size <= kTimeRetryLimit; size *= 4) {
        std::unique_ptr<char[]> large(new char[size]);
        length = strftime_into(large.get(), size, format, tm);
        if (length != 0) {
            out.assign(large.get(), std::min(length, kTimeBufferSize - 1));
            return;
        }
    }
    out.clear();
}

// The nanoseconds as "%09ld" gives them; the usual range without going through printf,
// which would cost more than the rest of a cached time text.
void append_nsec_digits(std::string& out, long nsec) {
    // A value outside 0 to 999999999 does not fit nine plain digits (it may have a sign or more
    // digits), so printf handles it.
    if (nsec < 0 || nsec > 999999999) {
        char digits[32];
        const int n = snprintf(digits, sizeof(digits), "%09ld", nsec);
        out.append(digits, n > 0 ? static_cast<size_t>(n) : 0);
        return;
    }
    char digits[9];
    // Filled from the last digit back, so leading zeros come by themselves: 5000 gives
    // "000005000".
    for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + nsec % 10);
        nsec /= 10;
    }
    out.append(digits, sizeof(digits));
}

void append_trimmed(std::string& out, const char* data, size_t length) {
    // The second scan stops at begin, so data of nothing but blanks appends zero bytes and end
    // never passes below begin. " a b \n" gives "a b".
    size_t begin = 0;
    while (begin < length && is_trim_byte(data[begin])) ++begin;
    size_t end = length;
    while (end > begin && is_trim_byte(data[end - 1])) --end;
    out.append(data + begin, end - begin);
}

}  // namespace

// Takes the text between the opening quote and the last quote in the value: quotes in between
// stay, and what follows the last one is dropped, so "a"b" x with its quotes gives a"b. Escapes
// are left as written. Null or empty gives an empty string; a value that does not start with a
// quote is returned whole.
std::string get_string_content(const char* value) {
    if (!value || value[0] == '\0') return std::string();
    if (value[0] != '"') return std::string(value);
    const char* body = value + 1;
    const char* last = strrchr(body, '"');
    if (!last) {
        TFSWAN("%s string which starts '\"', but it is not terminated '\"'.", body);
        return std::string(body);
    }
    return std::string(body, static_cast<size_t>(last - body));
}

// Literal characters and decoded escapes gather in `pending` and become one literal part when a
// code or the end is reached. "%T\t%L\n" gives four parts: time, a tab, data, a newline. Malformed
// pieces are logged, and the list still holds what was parsed.
void build_form_part_list(const char* value, tfssvr_form_part_list& list) {
    list.clear();
    if (!value || value[0] == '\0') {
        TFSMSG("form is empty.");
        return;
    }
    const std::string text = get_string_content(value);
    std::string pending;
    auto flush = [&]() {
        if (pending.empty()) return;
        tfssvr_form_part part;
        part.kind = TFSSVR_FORM_LITERAL;
        part.text.swap(pending);
        list.push_back(std::move(part));
        pending.clear();
    };
    // The waiting literal goes in first, or the text before a code would come out after it.
    auto add_kind = [&](int32_t kind) {
        flush();
        tfssvr_form_part part;
        part.kind = kind;
        list.push_back(std::move(part));
    };

    const size_t size = text.size();
    size_t pos = 0;
    while (pos < size) {
        const char c = text[pos];
        if (c == '%') {
            if (pos + 1 >= size) {
                TFSMSG("format string(%s) last word is single %%, so skip this word.", value);
                break;
            }
            const char code = text[pos + 1];
            pos += 2;
            if (code == '%') {
                pending.push_back('%');
                continue;
            }
            const int32_t kind = form_code_kind(code);
            if (kind >= 0) {
                add_kind(kind);
                continue;
            }
            TFSMSG("format string(%s) has unknown %%%c format, so skip %% word.", value, code);
            // The "%" is dropped but its letter stays as literal text: "%q" prints q.
            pending.push_back(code);
            continue;
        }
        if (c != '\\') {
            pending.push_back(c);
            ++pos;
            continue;
        }
        // An escape.
        if (pos + 1 >= size) {
            TFSMSG("format string(%s) last word is single \\, so skip this word.", value);
            break;
        }
        const char esc = text[pos + 1];
        // A break inside the switch leaves only the switch; this flag carries the end of parsing
        // out to the loop.
        bool stop = false;
        switch (esc) {
        case 'a': pending.push_back('\a'); pos += 2; break;
        case 'b': pending.push_back('\b'); pos += 2; break;
        case 'f': pending.push_back('\f'); pos += 2; break;
        case 'n': pending.push_back('\n'); pos += 2; break;
        case 'r': pending.push_back('\r'); pos += 2; break;
        case 't': pending.push_back('\t'); pos += 2; break;
        case '"':
        case '\'':
        case '?':
        case '\\':
            pending.push_back(esc);
            pos += 2;
            break;
        case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8':
            // One digit only, taken as the byte's value: "\12" gives byte 1 and then the character
            // 2.
            pending.push_back(static_cast<char>(esc - '0'));
            pos += 2;
            break;
        case 'x':
            if (pos + 2 >= size) {
                TFSMSG("format string(%s) last word is single \\, so skip this word.", value);
                stop = true;
                break;
            }
            if (!is_hex_digit(text[pos + 2])) {
                TFSWAN("\"\\xN\" in format string(%s) is wrong format, so skip this string.",
                       value);
                pos += 3;
                break;
            }
            // One or two hex digits: "\x41" gives 4 * 16 + 1 = 65, an A, while "\x4g" gives byte 4
            // and leaves the g to be read as a literal.
            if (pos + 3 < size && is_hex_digit(text[pos + 3])) {
                pending.push_back(
                    static_cast<char>(hex_value(text[pos + 2]) * 16 + hex_value(text[pos + 3])));
                pos += 4;
            } else {
                pending.push_back(static_cast<char>(hex_value(text[pos + 2])));
                pos += 3;
            }
            break;
        case '0':
            TFSMSG("format string(%s) last word is single \\, so skip this word.", value);
            stop = true;
            break;
        default:
            TFSMSG("format string(%s) last word is single \\, so skip this word.", value);
            pos += 2;
            break;
        }
        if (stop) break;
    }
    // Also reached after an early end, so the literal text read before it is kept.
    flush();
}

// Splits at each "%-" and leaves the other conversions for strftime: "%S.%-" gives the text "%S."
// and a nanosecond part. The split comes before strftime sees the format, so "%-d" means the
// nanoseconds followed by a d, not a day without padding.
void build_time_part_list(const char* value, tfssvr_time_part_list& list) {
    list.clear();
    if (!value || value[0] == '\0') {
        TFSMSG("form is empty.");
        return;
    }
    const std::string text = get_string_content(value);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t found = text.find("%-", pos);
        if (found == std::string::npos) {
            list.push_back(tfssvr_time_part{false, text.substr(pos)});
            break;
        }
        if (found > pos) {
            list.push_back(tfssvr_time_part{false, text.substr(pos, found - pos)});
        }
        list.push_back(tfssvr_time_part{true, std::string()});
        pos = found + 2;
    }
}

// Puts the nanosecond digits into the format first, then lets strftime render the whole with the
// local time of ts. False, with `out` empty, when ts is null or the local time cannot be had; an
// empty part list is a success with an empty text.
bool make_time_output_string(std::string& out, const tfssvr_time_part_list& parts,
                             const struct timespec* ts) {
    if (!ts) {
        TFSERR("ts is empty.");
        out.clear();
        return false;
    }
    if (parts.empty()) {
        out.clear();
        return true;
    }
    std::string& format = tls_time_format;
    format.clear();
    for (const tfssvr_time_part& part : parts) {
        if (part.is_nsec) {
            append_nsec_digits(format, static_cast<long>(ts->tv_nsec));
        } else {
            format.append(part.text);
        }
    }

    time_cache& cache = tls_time_cache;
    const char* tz = getenv("TZ");
    const time_t sec = static_cast<time_t>(ts->tv_sec);
    // The local time depends on the second and on TZ alone, so records within one second share one
    // conversion. TZ is compared on every call because the process may change it while running.
    if (!cache.tm_valid || cache.sec != sec || !same_tz(cache, tz)) {
        // Cleared before localtime_r writes into cache.tm, so that a failure does not leave a
        // half-changed entry marked valid.
        cache.tm_valid = false;
        cache.text_valid = false;
        tzset();  // localtime_r, unlike localtime, need not look at TZ again
        if (!localtime_r(&sec, &cache.tm)) {
            TFSERR("Could not get localtime.");
            out.clear();
            return false;
        }
        cache.sec = sec;
        cache.tz_set = tz != nullptr;
        // Copied, because the pointer from getenv may not outlive a later change of the
        // environment.
        cache.tz = tz ? tz : "";
        cache.tm_valid = true;
    } else if (cache.text_valid && cache.format == format) {
        // The format already contains the nanosecond digits, so an equal format within the same
        // second gives the same text. Without "%-" in the time format, this serves every record of
        // that second.
        out = cache.text;
        return true;
    }
    // Reached with a new local time, or with the cached one and another format; then only the text
    // is made again.
    render_strftime(out, format, cache.tm);
    cache.format = format;
    cache.text = out;
    cache.text_valid = true;
    return true;
}

// Adds to what `out` holds already. A null data, file path or hostname leaves its part out and the
// rest is still rendered.
void append_form_output_string(std::string& out, const tfssvr_form_part_list& form,
                               const tfssvr_time_part_list& time, const char* hostname,
                               int32_t pid, const char* file_path, const struct timespec* ts,
                               const char* data, size_t data_length) {
    // Data up to its first NUL byte, never past its length.
    size_t data_size = 0;
    if (data) {
        const void* nul = memchr(data, '\0', data_length);
        data_size = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : data_length;
    }
    bool time_done = false;  // the time text is rendered at the first time part only
    std::string& time_text = tls_time_text;

    for (const tfssvr_form_part& part : form) {
        switch (part.kind) {
        case TFSSVR_FORM_LITERAL:
            out.append(part.text);
            break;
        case TFSSVR_FORM_DATA:
            if (data) out.append(data, data_size);
            break;
        case TFSSVR_FORM_TRIMDATA:
            if (data) append_trimmed(out, data, data_size);
            break;
        case TFSSVR_FORM_TIME:
            if (!time_done) {
                // Set before the attempt, so a failure is logged once and later time parts of the
                // same form add the empty text.
                time_done = true;
                if (!make_time_output_string(time_text, time, ts)) {
                    TFSWAN("Could not make time formatted string, so skip time formatted string.");
                    time_text.clear();
                }
            }
            out.append(time_text);
            break;
        case TFSSVR_FORM_FILENAME:
            if (file_path) {
                if (get_file_name(file_path, tls_file_name)) {
                    out.append(tls_file_name);
                } else {
                    TFSWAN("Could not get file name, so skip time formatted file name.");
                }
            }
            break;
        case TFSSVR_FORM_FILEPATH:
            if (file_path) out.append(file_path);
            break;
        case TFSSVR_FORM_PID: {
            char digits[16];
            // The longest int32_t, -2147483648, takes 11 characters, so the 16 bytes are enough
            // and the result needs no error check.
            const auto result = std::to_chars(digits, digits + sizeof(digits), pid);
            out.append(digits, static_cast<size_t>(result.ptr - digits));
            break;
        }
        case TFSSVR_FORM_HOSTNAME:
            // The length is bounded, so a hostname that fills its field without a closing NUL is
            // not read past the field's size.
            if (hostname) out.append(hostname, strnlen(hostname, TFS_HOSTNAME_FIELD_SIZE));
            break;
        default:
            break;
        }
    }
}

void make_form_output_string(std::string& out, const tfssvr_form_part_list& form,
                             const tfssvr_time_part_list& time, const char* hostname,
                             int32_t pid, const char* file_path, const struct timespec* ts,
                             const char* data, size_t data_length) {
    // `data`, `hostname` and `file_path` must not point into `out`, which is emptied before they
    // are read.
    out.clear();
    append_form_output_string(out, form, time, hostname, pid, file_path, ts, data, data_length);
}

bool form_part_list_has_time(const tfssvr_form_part_list& list) {
    for (const tfssvr_form_part& part : list) {
        if (part.kind == TFSSVR_FORM_TIME) return true;
    }
    return false;
}

// Gives back the format without the quotes that get_string_content took off.
std::string time_part_list_to_string(const tfssvr_time_part_list& list) {
    std::string text;
    for (const tfssvr_time_part& part : list) {
        text += part.is_nsec ? std::string("%-") : part.text;
    }
    return text;
}

// Codes come back in one spelling ("%t" as "%T"), and literals as the bytes they stand for, not
// escaped again. The text is therefore not always fit for parsing: "%%T" is stored as the literal
// "%T" and comes out looking like a time code.
std::string form_part_list_to_string(const tfssvr_form_part_list& list) {
    std::string text;
    for (const tfssvr_form_part& part : list) {
        switch (part.kind) {
        case TFSSVR_FORM_LITERAL: text += part.text; break;
        case TFSSVR_FORM_DATA: text += "%L"; break;
        case TFSSVR_FORM_TIME: text += "%T"; break;
        case TFSSVR_FORM_FILENAME: text += "%f"; break;
        case TFSSVR_FORM_FILEPATH: text += "%F"; break;
        case TFSSVR_FORM_PID: text += "%P"; break;
        case TFSSVR_FORM_HOSTNAME: text += "%H"; break;
        case TFSSVR_FORM_TRIMDATA: text += "%l"; break;
        default: break;
        }
    }
    return text;
}
