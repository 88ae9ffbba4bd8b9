// The configuration-key engine of tidefs and tidefssvr.
//
// A section of a configuration (tidefs's main section and its rule sections, tidefssvr's main
// section) is a table of keys. Each row says how the key's value text is read (its kind), what
// the number read must satisfy (its check), its default, whether a reset applies that default,
// and the store function that puts the value into the program's own object. The kinds that
// both programs use live here (yes/no, numbers, paths, host:port, text); a program adds a
// kind of its own (a store type, a server type, a directory it makes) as one more TfsKeyKind
// object beside its table, so the engine never learns any program's fields.
//
// A loader, whatever the form (INI line, YAML/JSON pair), finds a key and its value and hands
// both to TfsKeyTable::Take, which looks the key up, warns about or reports a key the section
// does not know, reads and checks the value, stores it, reports a refused value and says
// whether the load goes on. Every message a key can give is worded here, once: "keyword(K)'s
// value(V) in main section([S]) ...".
//
// Where each key was last set is noted in a TfsKeyOrigins (one a section), and List gives every
// key of a table with its kind, its default and that place, for a configuration check to show.
//
// Threads: the tables are constant; Take and Reset run on the loading thread, which owns the
// target object for the load, and take no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A value read from a configuration, or a row's default. The kind fills the member that
// belongs to it; a program's store function reads that member.
struct tfs_key_value {
    bool flag = false;        // yes/no and the program's two-way words
    int64_t number = 0;       // numbers and the program's enumerations
    std::string text;         // paths and text
    bool is_default = false;  // a reset's default, not a value read from a configuration
};

// A row's default, applied without reading.
struct tfs_key_default {
    bool flag;
    int64_t number;
    const char* text;  // null: no text
};

// The result of reading one value.
enum class TfsKeyOutcome {
    Applied,  // stored
    Skipped,  // refused with a warning; the setting stays as it was and loading goes on
    Fatal,    // refused with an error; the load fails (a check goes on, to report the rest)
};

// What a number read must satisfy.
enum class TfsKeyCheck {
    None,
    AboveZero,   // 1 or more, else fatal
    ZeroOrMore,  // 0 or more, else fatal
};

// One key and its value as a loader found them, with what the messages name: `word` is "main"
// or "rule" ("in main section(...)"), `section` the section as the form writes it ("[TIDEFS]",
// "TIDEFS_RULE"). `key` is as written; `name` is the key upper-cased, as the rows are.
struct tfs_key_text {
    const std::string& key;
    const std::string& name;
    const std::string& value;
    const char* word;
    const char* section;
};

// "keyword(NAME)'s value(VALUE) in WORD section(SECTION) <what>", at the level given: the
// one wording of every refused value, for the engine's kinds and the programs' alike.
enum class TfsKeyLevel { Message, Warning, Error };
void tfs_key_log(TfsKeyLevel level, const tfs_key_text& in, const char* what);

// A kind of value: how its text is read, and how a value of it is shown in a listing.
struct TfsKeyKind {
    const char* name;  // for a listing: "yes/no", "number", "path", ...
    // Reads in.value into out; logs its own refusal (tfs_key_log) and says what it was.
    TfsKeyOutcome (*read)(const tfs_key_text& in, tfs_key_value& out);
    // The value (a default, in a listing) as an operator would write it.
    std::string (*show)(const tfs_key_value& value);
};

// The kinds both programs use.
extern const TfsKeyKind tfs_key_yesno;      // "Y", "YES", "ON" / "N", "NO", "OFF" in any case;
                                            // another word: skipped with a warning
extern const TfsKeyKind tfs_key_int32;      // like atoi (blanks, sign, digits up to the first
                                            // other byte; none is 0), saturating at 32 bits
extern const TfsKeyKind tfs_key_int64;      // the same into 64 bits (like atoll)
extern const TfsKeyKind tfs_key_text_kind;  // the text as it is
extern const TfsKeyKind tfs_key_path_if_exists;  // canonical path when it exists, else the
                                                 // text as written (with a message)
extern const TfsKeyKind tfs_key_existing_path;   // canonical path of an existing file; a
                                                 // missing one is fatal
extern const TfsKeyKind tfs_key_host_port;       // host:port (MtrParseAddress); other: fatal
extern const TfsKeyKind tfs_key_absolute_path;   // empty or an absolute path, as written;
                                                 // other: fatal

// The readers of tfs_key_text_kind and tfs_key_path_if_exists, for a program's kinds built
// on them (kinds that read like text but are listed under a name of their own, say).
TfsKeyOutcome tfs_key_read_text(const tfs_key_text& in, tfs_key_value& out);
void tfs_key_read_path_if_exists(const tfs_key_text& in, tfs_key_value& out);

// Shows a value for a listing: its text, "(none)" for an empty one; its number; yes or no.
std::string tfs_key_show_text(const tfs_key_value& value);
std::string tfs_key_show_number(const tfs_key_value& value);
std::string tfs_key_show_yesno(const tfs_key_value& value);

// The value of a default, marked as one.
tfs_key_value tfs_key_value_of(const tfs_key_default& def);

// Where one key of a section was last set.
struct TfsKeyOrigin {
    std::string key;    // the row's key
    std::string file;   // the file, "(JSON text)" for inline text, "" when there is no place
                        // (a YAML/JSON walk names its source only with a report set, as a
                        // check sets one)
    int line = 0;       // from 1; 0: none
    std::string value;  // the value text as written
};

// The keys of one section that a load set, the last setting of each. Owned by the object the
// section fills and cleared with its settings.
class TfsKeyOrigins {
public:
    void Note(const char* key, const std::string& file, int line, const std::string& value);
    const TfsKeyOrigin* Find(const char* key) const;  // null: the key was not set
    void Clear() { origins_.clear(); }

private:
    std::vector<TfsKeyOrigin> origins_;  // a few dozen at most: a walk beats a map here
};

// One key of a listing (TfsKeyTable::List).
struct TfsKeyListing {
    std::string key;
    std::string kind;          // the kind's name
    std::string shown_default; // as an operator would write it; "(none)" for no value
    const TfsKeyOrigin* set_at = nullptr;  // where the load set it; null: the default holds
};

// Where a key stands, for the configuration report (base/tfs_conf_report.h).
struct tfs_key_place {
    const std::string& file;
    int line;
    bool ini;  // the INI form: picks the wording of the unknown-key warning
};

// The row-independent steps of TfsKeyTable, in tfs_keys.cpp.
namespace tfs_keys_detail {
// Reads and checks a value for a row of `kind` and `check`.
TfsKeyOutcome read_value(const TfsKeyKind& kind, TfsKeyCheck check, const tfs_key_text& in,
                         tfs_key_value& out);
// An unknown key: reported (with the known keys `names`) when a report is set, else warned.
void unknown_key(const tfs_key_text& in, const tfs_key_place& at, const std::string& names);
// A refused value, for the report.
void refused_value(const tfs_key_text& in, const tfs_key_place& at);
bool check_only();
}  // namespace tfs_keys_detail

// One key of a section that fills a Target.
template <class Target>
struct TfsKeyRow {
    const char* key;          // upper case
    const TfsKeyKind* kind;
    TfsKeyCheck check;
    tfs_key_default def;
    bool reset;        // a reset applies def (false: the field is kept, or owned elsewhere)
    bool clear_first;  // def is stored before a value is read, so that a refused value does
                       // not leave an earlier one in force
    void (*store)(Target& target, const tfs_key_value& value);
};

// The rows of several parts in one array, in the order given: a program's own rows around a
// part that both programs share (lib/tfs_store_keys.h).
template <class Target, size_t... N>
constexpr std::array<TfsKeyRow<Target>, (N + ...)> tfs_key_rows_join(
    const std::array<TfsKeyRow<Target>, N>&... parts) {
    std::array<TfsKeyRow<Target>, (N + ...)> rows{};
    size_t next = 0;
    (
        [&] {
            for (const TfsKeyRow<Target>& row : parts) rows[next++] = row;
        }(),
        ...);
    return rows;
}

// The keys of one section, in the order their defaults are applied and their names listed.
template <class Target>
class TfsKeyTable {
public:
    using Row = TfsKeyRow<Target>;

    // `structured`: the keys with values of their own structure that the loaders read
    // themselves ("ALLOW, DENY"), named after the rows in the list of known keys; null: none.
    template <size_t N>
    constexpr TfsKeyTable(const Row (&rows)[N], const char* structured = nullptr)
        : rows_(rows), count_(N), structured_(structured) {}
    template <size_t N>
    constexpr TfsKeyTable(const std::array<Row, N>& rows, const char* structured = nullptr)
        : rows_(rows.data()), count_(N), structured_(structured) {}

    const Row* begin() const { return rows_; }
    const Row* end() const { return rows_ + count_; }

    // The row of an upper-cased key, or null.
    const Row* Find(const std::string& name) const {
        for (const Row& row : *this) {
            if (name == row.key) return &row;
        }
        return nullptr;
    }

    // "QRYTYPE, QRYFILE, ..." in table order, then the structured keys.
    std::string Names() const {
        std::string names;
        for (const Row& row : *this) {
            if (!names.empty()) names += ", ";
            names += row.key;
        }
        if (structured_) {
            if (!names.empty()) names += ", ";
            names += structured_;
        }
        return names;
    }

    // Reads the value for the row and stores it; logs a refusal.
    TfsKeyOutcome Apply(Target& target, const Row& row, const tfs_key_text& in) const {
        if (row.clear_first) row.store(target, tfs_key_value_of(row.def));
        tfs_key_value value;
        const TfsKeyOutcome outcome = tfs_keys_detail::read_value(*row.kind, row.check, in, value);
        if (outcome == TfsKeyOutcome::Applied) row.store(target, value);
        return outcome;
    }

    // A loader's step for one key and value: looks the key up (an unknown one is warned about
    // or reported, and skipped), applies it, reports a refused value, and notes where an
    // applied one was set in `origins` (may be null). *applied (may be null) gets the row
    // applied, else null. False when the load fails: a fatal value, unless a check runs.
    bool Take(Target& target, const tfs_key_text& in, const tfs_key_place& at,
              TfsKeyOrigins* origins, const Row** applied = nullptr) const {
        if (applied) *applied = nullptr;
        const Row* row = Find(in.name);
        if (!row) {
            tfs_keys_detail::unknown_key(in, at, Names());
            return true;
        }
        const TfsKeyOutcome outcome = Apply(target, *row, in);
        if (outcome != TfsKeyOutcome::Applied) {
            tfs_keys_detail::refused_value(in, at);
            return outcome == TfsKeyOutcome::Skipped || tfs_keys_detail::check_only();
        }
        if (origins) origins->Note(row->key, at.file, at.line, in.value);
        if (applied) *applied = row;
        return true;
    }

    // Stores every default a reset applies, in table order.
    void Reset(Target& target) const {
        for (const Row& row : *this) {
            if (row.reset) row.store(target, tfs_key_value_of(row.def));
        }
    }

    // Puts one key back to its default (a setting a cross-check finds unused). False for a
    // key that is not a row.
    bool ResetKey(Target& target, const char* key) const {
        const Row* row = Find(key);
        if (!row) return false;
        row->store(target, tfs_key_value_of(row->def));
        return true;
    }

    // Every key with its kind, its default and, when `origins` is given, where it was set.
    std::vector<TfsKeyListing> List(const TfsKeyOrigins* origins = nullptr) const {
        std::vector<TfsKeyListing> listing;
        for (const Row& row : *this) {
            TfsKeyListing entry;
            entry.key = row.key;
            entry.kind = row.kind->name;
            entry.shown_default = row.kind->show(tfs_key_value_of(row.def));
            entry.set_at = origins ? origins->Find(row.key) : nullptr;
            listing.push_back(std::move(entry));
        }
        return listing;
    }

private:
    const Row* rows_;
    size_t count_;
    const char* structured_;
};
