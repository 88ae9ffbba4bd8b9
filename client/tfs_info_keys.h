// The keys of the client configuration, written once for every form it comes in.
//
// Each main-section key ([TIDEFS] in INI, the "TIDEFS" mapping in YAML/JSON) and each scalar
// rule key ([TIDEFS_RULE] / [TIDEFS_RULE_DIR], the "TIDEFS_RULE" / "TIDEFS_RULE_DIR" items) is
// one row of a table: key, value parser, default, and the field it sets. The INI and the YAML
// loaders look keys up here and apply them here, so a key means the same in every form; the
// loaders only differ in how they find key and value and in their unknown-key warnings.
// ALLOW and DENY are not rows: their values have a structure of their own in each form.
#pragma once

#include <cstdint>
#include <string>

#include "tfs_info.h"

class TfsPluginMan;

// How a value text is read.
enum class TfsKeyParser {
    YesNo,          // "Y", "YES", "ON" / "N", "NO", "OFF" in any case
    Int32,          // like atoi: blanks, sign, digits up to the first other byte; none is 0
    Int64,          // the same into 64 bits (like atoll)
    QryType,        // memory ("M", "MEM", "MEMORY"), temporary ("T", "TEMP", "TEMPORARY"),
                    // file ("F", "FILE"), in any case
    PathIfExists,   // canonical path when it exists, else the text as written (a message)
    ExistingPath,   // canonical path of an existing file; a missing one fails the load
    DenyAllow,      // "DENY" / "ALLOW" in any case
    Text,           // the text as it is
    HostPort,       // host:port (MtrParseAddress); other: the load fails
};

// What a parsed number must satisfy.
enum class TfsKeyCheck {
    None,
    AboveZero,    // 1 or more, else the load fails
    ZeroOrMore,   // 0 or more, else the load fails
};

// A parsed value: the parser fills the member that belongs to it.
struct tfs_key_value {
    bool flag = false;       // YesNo; DenyAllow (true: DENY)
    int64_t number = 0;      // Int32, Int64; QryType (see TfsQryType)
    std::string text;        // paths and text
};

enum TfsQryType : int64_t { TFS_QRY_MEMORY = 0, TFS_QRY_TEMPORARY = 1, TFS_QRY_FILE = 2 };

// Default of a row, applied without parsing.
struct tfs_key_default {
    bool flag;
    int64_t number;
    const char* text;
};

// Result of applying one key.
enum class TfsKeyOutcome {
    Applied,   // the field was set
    Skipped,   // the value was refused with a warning; loading goes on
    Fatal,     // the value was refused with an error; the load fails
};

struct tfs_main_key {
    const char* key;
    TfsKeyParser parser;
    TfsKeyCheck check;
    tfs_key_default def;
    bool reset_by_clean;  // false for the process-wide transfer limits
    void (*store)(TfsInfo& info, const tfs_key_value& value);
};

// A rule being read: the rule and its pending ALLOW and DENY entries, owned until the rule is
// finished (TfsInfo::FinishRule); whatever is left is released with the object.
struct tfs_rule_build {
    TfsInfo* info = nullptr;
    TfsPluginMan* plugin_man = nullptr;
    tfs_rule* rule = nullptr;
    tfs_match_list allow;
    tfs_match_list deny;
    std::string section;   // as it appears in messages: "[TIDEFS_RULE]" or "TIDEFS_RULE"
    bool is_dir = false;
    // Where a check reports the rule's plug-in command: its PLUGIN line, else the section's.
    std::string plugin_file;
    int plugin_line = 0;

    tfs_rule_build(TfsInfo* owner, TfsPluginMan* man, const std::string& sec, bool dir);
    ~tfs_rule_build();
    tfs_rule_build(const tfs_rule_build&) = delete;
    tfs_rule_build& operator=(const tfs_rule_build&) = delete;
};

struct tfs_rule_key {
    const char* key;
    TfsKeyParser parser;
    tfs_key_default def;
    void (*store)(tfs_rule_build& build, const std::string& key, const tfs_key_value& value);
};

// Rows by key (the key upper-cased); null for a key that is not a row.
const tfs_main_key* tfs_find_main_key(const std::string& key);
const tfs_rule_key* tfs_find_rule_key(const std::string& key);

// The keys a section knows, for messages: "QRYTYPE, QRYFILE, ..." in table order; the rule
// list ends with ALLOW and DENY.
std::string tfs_main_key_names();
std::string tfs_rule_key_names();

// Findings for the configuration report (lib/tfs_conf_report.h), at a file and line (0:
// none). An unknown key: true when a report took it, else the caller logs its own warning.
// A refused value (an outcome other than Applied) is an error of a check.
bool tfs_report_unknown_key(const std::string& file, int line, const std::string& key,
                            const std::string& section, bool rule);
void tfs_report_refused_value(const std::string& file, int line, const std::string& key,
                              const std::string& value, const std::string& section);

// Parses value for the row and stores it, logging refusals with the key, the value and the
// section name given (for example "[TIDEFS]" or "TIDEFS").
TfsKeyOutcome tfs_apply_main_key(TfsInfo& info, const tfs_main_key& row, const std::string& key,
                                 const std::string& value, const char* section);
TfsKeyOutcome tfs_apply_rule_key(tfs_rule_build& build, const tfs_rule_key& row,
                                 const std::string& key, const std::string& value);

// Sets every main-section field that Clean restores to its row's default.
void tfs_reset_main_keys(TfsInfo& info);

// Names of the sections and structured keys.
constexpr const char* TFS_MAIN_SECTION = "TIDEFS";
constexpr const char* TFS_RULE_SECTION = "TIDEFS_RULE";
constexpr const char* TFS_RULE_DIR_SECTION = "TIDEFS_RULE_DIR";
constexpr const char* TFS_KEY_ALLOW = "ALLOW";
constexpr const char* TFS_KEY_DENY = "DENY";
