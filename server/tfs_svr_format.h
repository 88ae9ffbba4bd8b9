// Output formatting of the receiving server.
//
// Two little languages, compiled once when the configuration loads and only read afterwards:
// - the output format (FORMAT) mixes literal text and escapes with codes for the parts of a
//   received line: %L data, %l trimmed data, %T/%t time, %f file name, %F file path,
//   %P/%p writer pid, %H/%h client host name, %% a percent sign;
// - the time format (FILE_TIMEFORM) is a strftime format in which "%-" stands for the nine
//   nanosecond digits of the same instant.
// Rendering a line is one pass over the compiled parts with string appends; the time text
// costs one strftime call, and lines of the same second share one localtime conversion (a
// per-thread cache, see make_time_output_string).
//
// The part lists are plain values owned by their holder (TfsSvrInfo keeps both). Nothing here
// takes a lock; every function is safe to call from several threads on different out strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Kinds of output-format parts; the values are fixed.
enum tfssvr_form_kind : int32_t {
    TFSSVR_FORM_LITERAL = 0,    // the part's text
    TFSSVR_FORM_DATA = 1,       // "%L": the line's data up to its first NUL byte
    TFSSVR_FORM_TIME = 2,       // "%T", "%t": the line's time through the time format
    TFSSVR_FORM_FILENAME = 3,   // "%f": last component of the written file's path
    TFSSVR_FORM_FILEPATH = 4,   // "%F": the written file's path as the record's key has it
    TFSSVR_FORM_PID = 5,        // "%P", "%p": the writer pid in decimal
    TFSSVR_FORM_HOSTNAME = 6,   // "%H", "%h": the client host name
    TFSSVR_FORM_TRIMDATA = 7,   // "%l": the data without space, tab, CR, LF at both ends
};

// One part of a compiled output format.
struct tfssvr_form_part {
    int32_t kind = TFSSVR_FORM_LITERAL;  // a tfssvr_form_kind
    std::string text;                    // literal parts only; empty for the others
};

// One part of a compiled time format.
struct tfssvr_time_part {
    bool is_nsec = false;  // "%-": the nanoseconds, nine digits zero-padded
    std::string text;      // a piece of strftime format; empty for a nanoseconds part
};

using tfssvr_form_part_list = std::vector<tfssvr_form_part>;
using tfssvr_time_part_list = std::vector<tfssvr_time_part>;

// The value without its enclosing double quotes: null or empty gives ""; a value not starting
// with '"' comes back as it is; otherwise the text between the opening quote and the last
// quote (whatever follows that is dropped). An opening quote without a closing one keeps the
// rest whole, with a warning.
std::string get_string_content(const char* value);

// Compiles an output format into `list` (cleared first). Never fails: unknown codes keep their
// character as literal text, bad escapes are dropped, a trailing "%" or "\" ends the format,
// each with a log line. A null or empty value leaves the list empty.
void build_form_part_list(const char* value, tfssvr_form_part_list& list);

// Compiles a time format into `list` (cleared first): literal strftime pieces split at every
// "%-", which becomes a nanoseconds part. A null or empty value leaves the list empty.
void build_time_part_list(const char* value, tfssvr_time_part_list& list);

// Renders the time `ts` through `parts` into `out` (assigned: its old content is replaced,
// its capacity kept). An empty list gives "" and true. False, `out` cleared, for a null `ts`
// ("ts is empty.") or a time localtime cannot convert. The result is cut at 1023 bytes.
// Each thread keeps the broken-down local time of the last second it converted and the last
// text it rendered, so lines of one second cost no localtime call and repeated instants no
// strftime call. A change of the TZ variable is noticed at once (the cache is keyed by it).
bool make_time_output_string(std::string& out, const tfssvr_time_part_list& parts,
                             const struct timespec* ts);

// Renders one line through `form` (and `time` for its time parts).
// Assigns to `out` (clears it first, keeping its capacity); append_form_output_string is the
// same but appends to what `out` holds, so a caller can gather many lines in one buffer.
// `hostname` is read up to its first NUL and at most 263 bytes (the host-name field of a
// line record, which need not hold a NUL); `file_path` is NUL-terminated; `data` is read up to
// its first NUL and at most `data_length` bytes, so a line record's data can be passed as it
// lies in the received buffer. Any of the three may be null: its parts then render nothing.
// No line end is added. A time that cannot be rendered renders as "" with a warning.
void make_form_output_string(std::string& out, const tfssvr_form_part_list& form,
                             const tfssvr_time_part_list& time, const char* hostname,
                             int32_t pid, const char* file_path, const struct timespec* ts,
                             const char* data, size_t data_length);
void append_form_output_string(std::string& out, const tfssvr_form_part_list& form,
                               const tfssvr_time_part_list& time, const char* hostname,
                               int32_t pid, const char* file_path, const struct timespec* ts,
                               const char* data, size_t data_length);

// Does the list hold a time part ("%T" or "%t")?
bool form_part_list_has_time(const tfssvr_form_part_list& list);

// The text a compiled list stands for, as the configuration dump shows it: "%-" for a
// nanoseconds part; "%L", "%T", "%f", "%F", "%P", "%H", "%l" for the output kinds; literal
// text as it is (escapes already resolved, "%" not doubled).
std::string time_part_list_to_string(const tfssvr_time_part_list& list);
std::string form_part_list_to_string(const tfssvr_form_part_list& list);
