/*
 * Turns the text of a configuration value into a typed tfs_key_value and words the messages for
 * values it refuses. TfsKeyTable::Apply calls read_value, which runs the reader that the row's
 * kind points to and then tests the number against the row's check. The outcome travels back up
 * through Apply to Take, which stores nothing for a refusal, adds it to the configuration report
 * and decides whether the load goes on. The readers keep no state between calls; what outlasts a
 * value is its entry in TfsKeyOrigins and the findings handed to the report.
 */
#include "lib/tfs_keys.h"

#include <climits>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "ext/metrics/mtr_address.h"

// The switch has no default branch, so a level added to TfsKeyLevel logs nothing until it gets a
// case here.
void tfs_key_log(TfsKeyLevel level, const tfs_key_text& in, const char* what) {
    const char* k = in.name.c_str();
    const char* v = in.value.c_str();
    switch (level) {
    case TfsKeyLevel::Message:
        TFSMSG("keyword(%s)'s value(%s) in %s section(%s) %s", k, v, in.word, in.section, what);
        break;
    case TfsKeyLevel::Warning:
        TFSWAN("keyword(%s)'s value(%s) in %s section(%s) %s", k, v, in.word, in.section, what);
        break;
    case TfsKeyLevel::Error:
        TFSERR("keyword(%s)'s value(%s) in %s section(%s) %s", k, v, in.word, in.section, what);
        break;
    }
}

std::string tfs_key_show_text(const tfs_key_value& value) {
    // The word is for display alone; the value itself stays empty.
    return value.text.empty() ? std::string("(none)") : value.text;
}

std::string tfs_key_show_number(const tfs_key_value& value) {
    return std::to_string(value.number);
}

std::string tfs_key_show_yesno(const tfs_key_value& value) { return value.flag ? "yes" : "no"; }

tfs_key_value tfs_key_value_of(const tfs_key_default& def) {
    tfs_key_value value;
    value.is_default = true;
    value.flag = def.flag;
    value.number = def.number;
    // Assigning a null pointer to a std::string is undefined, so a default without text leaves the
    // string empty.
    if (def.text) value.text = def.text;
    return value;
}

void tfs_key_read_path_if_exists(const tfs_key_text& in, tfs_key_value& out) {
    if (!check_path_real_path(in.value.c_str(), out.text)) {
        // Not there yet (a store file made at the first start, say): kept as written.
        tfs_key_log(TfsKeyLevel::Message, in, "does not exist.");
        // Set here so that the result does not depend on what the failed lookup left in out.text.
        out.text = in.value;
    }
}

TfsKeyOutcome tfs_key_read_text(const tfs_key_text& in, tfs_key_value& out) {
    out.text = in.value;
    return TfsKeyOutcome::Applied;
}

namespace {

// A word the kind does not know is a slip an operator can live with: the setting stays.
TfsKeyOutcome read_yesno(const tfs_key_text& in, tfs_key_value& out) {
    if (parse_yesno_value(in.value, out.flag)) return TfsKeyOutcome::Applied;
    tfs_key_log(TfsKeyLevel::Warning, in, "is unknown value, so skip it.");
    // Apply does not call the row's store after this, so the target keeps its earlier value, or
    // the row's default when clear_first has just put that there.
    return TfsKeyOutcome::Skipped;
}

TfsKeyOutcome read_int32(const tfs_key_text& in, tfs_key_value& out) {
    // Text without leading digits gives 0 and is still Applied; whether 0 is acceptable is left to
    // the row's check. "99999999999" becomes 2147483647.
    out.number = parse_decimal_value(in.value, INT32_MIN, INT32_MAX);
    return TfsKeyOutcome::Applied;
}

TfsKeyOutcome read_int64(const tfs_key_text& in, tfs_key_value& out) {
    out.number = parse_decimal_value(in.value, INT64_MIN, INT64_MAX);
    return TfsKeyOutcome::Applied;
}

TfsKeyOutcome read_path_if_exists(const tfs_key_text& in, tfs_key_value& out) {
    tfs_key_read_path_if_exists(in, out);
    return TfsKeyOutcome::Applied;
}

// A program loaded by name at run time: a missing one would only fail much later, at the
// first transfer, so the load fails now.
TfsKeyOutcome read_existing_path(const tfs_key_text& in, tfs_key_value& out) {
    if (check_path_real_path(in.value.c_str(), out.text)) return TfsKeyOutcome::Applied;
    tfs_key_log(TfsKeyLevel::Error, in, "does not exist.");
    return TfsKeyOutcome::Fatal;
}

TfsKeyOutcome read_host_port(const tfs_key_text& in, tfs_key_value& out) {
    std::string host;
    std::string port;
    std::string why;
    if (!MtrParseAddress(in.value, host, port, why)) {
        // The joined string is a temporary that lives until the call returns, long enough for the
        // c_str() passed in.
        tfs_key_log(TfsKeyLevel::Error, in, (why + ".").c_str());
        return TfsKeyOutcome::Fatal;
    }
    // Host and port were split out just to validate them; the whole text is what gets stored.
    out.text = in.value;
    return TfsKeyOutcome::Applied;
}

// Relative to what would depend on the directory the program is started in.
TfsKeyOutcome read_absolute_path(const tfs_key_text& in, tfs_key_value& out) {
    // An empty value passes and is stored as empty text; "out/log" is refused, "/out/log" is kept.
    if (!in.value.empty() && in.value[0] != '/') {
        tfs_key_log(TfsKeyLevel::Error, in, "is not an absolute path.");
        return TfsKeyOutcome::Fatal;
    }
    out.text = in.value;
    return TfsKeyOutcome::Applied;
}

}  // namespace

// A const object at namespace scope is local to its source file by default; the extern
// declarations in the included header are what let other files link to these.
const TfsKeyKind tfs_key_yesno = {"yes/no", read_yesno, tfs_key_show_yesno};
const TfsKeyKind tfs_key_int32 = {"number", read_int32, tfs_key_show_number};
const TfsKeyKind tfs_key_int64 = {"number (64 bits)", read_int64, tfs_key_show_number};
const TfsKeyKind tfs_key_text_kind = {"text", tfs_key_read_text, tfs_key_show_text};
const TfsKeyKind tfs_key_path_if_exists = {"path", read_path_if_exists, tfs_key_show_text};
const TfsKeyKind tfs_key_existing_path = {"path of an existing file", read_existing_path,
                                          tfs_key_show_text};
const TfsKeyKind tfs_key_host_port = {"host:port", read_host_port, tfs_key_show_text};
const TfsKeyKind tfs_key_absolute_path = {"absolute path", read_absolute_path,
                                          tfs_key_show_text};

void TfsKeyOrigins::Note(const char* key, const std::string& file, int line,
                         const std::string& value) {
    for (TfsKeyOrigin& origin : origins_) {
        if (origin.key == key) {
            origin.file = file;
            origin.line = line;
            origin.value = value;
            return;
        }
    }
    origins_.push_back(TfsKeyOrigin{key, file, line, value});
}

// The pointer leads into the vector, so a Note that adds a key, or Clear, can invalidate it.
// Listings that carry it in set_at must be used before then.
const TfsKeyOrigin* TfsKeyOrigins::Find(const char* key) const {
    for (const TfsKeyOrigin& origin : origins_) {
        if (origin.key == key) return &origin;
    }
    return nullptr;
}

namespace tfs_keys_detail {

TfsKeyOutcome read_value(const TfsKeyKind& kind, TfsKeyCheck check, const tfs_key_text& in,
                         tfs_key_value& out) {
    const TfsKeyOutcome outcome = kind.read(in, out);
    if (outcome != TfsKeyOutcome::Applied) return outcome;
    // The check looks at number whatever the kind. A kind that leaves number at its initial 0
    // would have every value refused under AboveZero.
    if (check == TfsKeyCheck::AboveZero && out.number <= 0) {
        tfs_key_log(TfsKeyLevel::Error, in, "must be over 0.");
        return TfsKeyOutcome::Fatal;
    }
    if (check == TfsKeyCheck::ZeroOrMore && out.number < 0) {
        tfs_key_log(TfsKeyLevel::Error, in, "must be a positive number including 0.");
        return TfsKeyOutcome::Fatal;
    }
    return TfsKeyOutcome::Applied;
}

void unknown_key(const tfs_key_text& in, const tfs_key_place& at, const std::string& names) {
    // With a report set, the finding replaces the warning, so the key is not announced twice.
    if (tfs_conf_report()) {
        tfs_conf_report_add(TfsConfFinding::UnknownKey, at.file, at.line,
                            "unknown key(" + in.key + ") in section(" + in.section +
                                ") is skipped (known: " + names + ")");
    } else if (at.ini) {
        TFSWAN("Unknown keyword(%s) in %s section(%s), so skip it and continue...",
               in.key.c_str(), in.word, in.section);
    } else {
        TFSWAN("Found unexpected key(%s) in %s section, thus skip this key and value.",
               in.key.c_str(), in.section);
    }
}

void refused_value(const tfs_key_text& in, const tfs_key_place& at) {
    // Skipped and Fatal values are both recorded as errors here, although a skipped one lets the
    // load continue.
    tfs_conf_report_add(TfsConfFinding::Error, at.file, at.line,
                        "value(" + in.value + ") of key(" + in.key + ") in section(" +
                            in.section + ") is refused");
}

// Lets the table template in the header ask this without including the report's header.
bool check_only() { return tfs_conf_check_only(); }

}  // namespace tfs_keys_detail
