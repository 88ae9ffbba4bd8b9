// The keys of the client configuration, written once for every form it comes in.
//
// Each main-section key ([TIDEFS] in INI, the "TIDEFS" mapping in YAML/JSON) and each scalar
// rule key ([TIDEFS_RULE] / [TIDEFS_RULE_DIR], the "TIDEFS_RULE" / "TIDEFS_RULE_DIR" items) is
// one row of a key table (lib/tfs_keys.h): key, kind, check, default, and the field it sets.
// The INI and the YAML loaders hand every key to the table's Take, so a key means the same in
// every form; the loaders only differ in how they find key and value.
// ALLOW and DENY are not rows: their values have a structure of their own in each form.
#pragma once

#include <cstdint>
#include <string>

#include "client/tfs_info.h"
#include "lib/tfs_keys.h"

class TfsPluginMan;

// The store types of QRYTYPE, in tfs_key_value::number.
enum TfsQryType : int64_t { TFS_QRY_MEMORY = 0, TFS_QRY_TEMPORARY = 1, TFS_QRY_FILE = 2 };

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
    // Where the section starts, and where each of its keys was set: a check reports the
    // rule's plug-in command at its PLUGIN line, else at the section.
    std::string section_file;
    int section_line = 0;
    TfsKeyOrigins keys;

    // Applies the defaults of the rule keys to a new rule.
    tfs_rule_build(TfsInfo* owner, TfsPluginMan* man, const std::string& sec, bool dir);
    ~tfs_rule_build();
    tfs_rule_build(const tfs_rule_build&) = delete;
    tfs_rule_build& operator=(const tfs_rule_build&) = delete;
};

using tfs_main_key = TfsKeyRow<TfsInfo>;
using tfs_rule_key = TfsKeyRow<tfs_rule_build>;

// The tables; a rule table's known keys end with ALLOW and DENY.
const TfsKeyTable<TfsInfo>& tfs_main_keys();
const TfsKeyTable<tfs_rule_build>& tfs_rule_keys();

// The row of an upper-cased rule key, or null; and one rule key applied to the rule being
// built, with messages naming `key` and the build's section (no report, no origin noted).
const tfs_rule_key* tfs_find_rule_key(const std::string& key);
TfsKeyOutcome tfs_apply_rule_key(tfs_rule_build& build, const tfs_rule_key& row,
                                 const std::string& key, const std::string& value);

// Names of the sections and structured keys.
constexpr const char* TFS_MAIN_SECTION = "TIDEFS";
constexpr const char* TFS_RULE_SECTION = "TIDEFS_RULE";
constexpr const char* TFS_RULE_DIR_SECTION = "TIDEFS_RULE_DIR";
constexpr const char* TFS_KEY_ALLOW = "ALLOW";
constexpr const char* TFS_KEY_DENY = "DENY";
