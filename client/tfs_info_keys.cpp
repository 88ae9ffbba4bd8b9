#include "tfs_info_keys.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "lib/tfs_conf_report.h"
#include "ext/metrics/mtr_address.h"
#include "lib/tfs_dbg.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_util.h"

int64_t trans_line_count = 0;
int64_t trans_time_up = 0;
int64_t trans_byte_limit = TFS_DEFAULT_BYTE_LIMIT;

namespace {

bool parse_qrytype(const std::string& value, int64_t& type) {
    const std::string word = upper(value);
    if (word == "M" || word == "MEM" || word == "MEMORY") {
        type = TFS_QRY_MEMORY;
    } else if (word == "T" || word == "TEMP" || word == "TEMPORARY") {
        type = TFS_QRY_TEMPORARY;
    } else if (word == "F" || word == "FILE") {
        type = TFS_QRY_FILE;
    } else {
        return false;
    }
    return true;
}

bool parse_denyallow(const std::string& value, bool& deny) {
    const std::string word = upper(value);
    if (word == "DENY") {
        deny = true;
        return true;
    }
    if (word == "ALLOW") {
        deny = false;
        return true;
    }
    return false;
}

void store_qrytype(TfsInfo& info, const tfs_key_value& v) {
    switch (v.number) {
    case TFS_QRY_MEMORY:
        info.is_memory = true;
        info.qry_file.clear();
        break;
    case TFS_QRY_TEMPORARY:
        info.is_memory = false;
        info.qry_file.clear();
        break;
    default:  // file: the path given by QRYFILE (before or after) stays
        info.is_memory = false;
        break;
    }
}

using TK = TfsKeyParser;
using TC = TfsKeyCheck;

// The main section. Order matters only for the defaults: QRYTYPE resets the store type
// (clearing the path) before QRYFILE sets its own default.
const tfs_main_key kMainKeys[] = {
    {"QRYTYPE", TK::QryType, TC::None, {false, TFS_QRY_MEMORY, nullptr}, true, store_qrytype},
    {"QRYFILE", TK::PathIfExists, TC::None, {false, 0, ""}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_file = v.text; }},
    {"QRYFULLMAP", TK::YesNo, TC::None, {true, 0, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_fullmap = v.flag; }},
    {"QRYINIT", TK::YesNo, TC::None, {true, 0, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_init = v.flag; }},
    {"QRYMASKBIT", TK::Int32, TC::None, {false, 8, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_maskbit = static_cast<int32_t>(v.number); }},
    {"QRYCMASKBIT", TK::Int32, TC::None, {false, 4, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_cmaskbit = static_cast<int32_t>(v.number); }},
    {"QRYMAXELE", TK::Int32, TC::None, {false, 32, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_maxele = static_cast<int32_t>(v.number); }},
    {"QRYPAGESIZE", TK::Int64, TC::None, {false, 128, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_pagesize = static_cast<uint64_t>(v.number); }},
    {"DTORTHREADCNT", TK::Int32, TC::AboveZero, {false, 1, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) {
         i.dtor_thread_count = static_cast<int32_t>(v.number);
     }},
    {"DTORCTP", TK::ExistingPath, TC::None, {false, 0, "libqryrelay.so.1"}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.dtor_plugin_path = v.text; }},
    {"BINTRANS", TK::YesNo, TC::None, {false, 0, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.binary_transfer = v.flag; }},
    {"EXPIRE", TK::Int32, TC::AboveZero, {false, 0, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.expire_sec = v.number; }},
    {"PLUGINSTOPWAIT", TK::Int32, TC::AboveZero, {false, 30, nullptr}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.plugin_stop_wait_sec = v.number; }},
    {"METRICS", TK::HostPort, TC::None, {false, 0, ""}, true,
     [](TfsInfo& i, const tfs_key_value& v) { i.metrics_address = v.text; }},
    // The limits belong to the process, not to one configuration: Clean keeps them, and for
    // TRANSLINECNT and BYTELIMIT a 0 keeps the value in force.
    {"TRANSLINECNT", TK::Int32, TC::ZeroOrMore, {false, 0, nullptr}, false,
     [](TfsInfo&, const tfs_key_value& v) {
         if (v.number != 0) trans_line_count = v.number;
     }},
    {"TRANSTIMEUP", TK::Int32, TC::ZeroOrMore, {false, 0, nullptr}, false,
     [](TfsInfo&, const tfs_key_value& v) { trans_time_up = v.number; }},
    {"BYTELIMIT", TK::Int32, TC::ZeroOrMore, {false, TFS_DEFAULT_BYTE_LIMIT, nullptr}, false,
     [](TfsInfo&, const tfs_key_value& v) {
         if (v.number != 0) trans_byte_limit = v.number;
     }},
};

// The record is registered with the plug-in manager only when the rule is complete
// (TfsInfo::FinishRule), once its output path is known; a repeated key replaces the command.
void store_plugin(tfs_rule_build& b, const std::string& key, const tfs_key_value& v) {
    tfs_rule* rule = b.rule;
    if (rule->plugin) {
        TFSWAN("keyword(%s) in rule section(%s) is already set, then it is over wrote by new value(%s),",
               key.c_str(), b.section.c_str(), v.text.c_str());
        rule->plugin->BaseParam = v.text;
        return;
    }
    auto* plugin = new tfs_plugin_info;
    plugin->BaseParam = v.text;
    plugin->not_execute = b.is_dir;  // a directory's record is a template, never run itself
    rule->plugin = plugin;
}

// The scalar keys of a rule section. PLUGIN has no default to apply: a new rule has none.
struct tfs_rule_row {
    tfs_rule_key row;
    bool apply_default;
};

const tfs_rule_row kRuleKeys[] = {
    {{"TARGET", TK::Text, {false, 0, ""},
      [](tfs_rule_build& b, const std::string&, const tfs_key_value& v) {
          b.rule->target_path = v.text;
      }},
     true},
    {{"TRUNS", TK::YesNo, {false, 0, nullptr},
      [](tfs_rule_build& b, const std::string&, const tfs_key_value& v) {
          b.rule->is_transfer = v.flag;
      }},
     true},
    {{"OUTPUTFILE", TK::Text, {false, 0, ""},
      [](tfs_rule_build& b, const std::string&, const tfs_key_value& v) {
          // "/dev/null" is the way to say "no output"
          b.rule->output_path = (v.text == "/dev/null") ? std::string() : v.text;
      }},
     true},
    {{"PLUGIN", TK::Text, {false, 0, ""}, store_plugin}, false},
    {{"DEFAULTALL", TK::DenyAllow, {true, 0, nullptr},
      [](tfs_rule_build& b, const std::string&, const tfs_key_value& v) {
          b.rule->deny_default = v.flag;
      }},
     true},
};

tfs_key_value value_of_default(const tfs_key_default& def) {
    tfs_key_value v;
    v.flag = def.flag;
    v.number = def.number;
    if (def.text) v.text = def.text;
    return v;
}

// Parses the value for a row. `kind` words the messages: "main" or "rule".
TfsKeyOutcome parse_value(TfsKeyParser parser, TfsKeyCheck check, const std::string& key,
                          const std::string& value, const char* kind, const char* section,
                          tfs_key_value& out) {
    bool known = true;
    switch (parser) {
    case TK::YesNo:
        known = parse_yesno_value(value, out.flag);
        break;
    case TK::DenyAllow:
        known = parse_denyallow(value, out.flag);
        break;
    case TK::QryType:
        known = parse_qrytype(value, out.number);
        break;
    case TK::Int32:
        out.number = parse_decimal_value(value, INT32_MIN, INT32_MAX);
        break;
    case TK::Int64:
        out.number = parse_decimal_value(value, INT64_MIN, INT64_MAX);
        break;
    case TK::PathIfExists:
        if (!check_path_real_path(value.c_str(), out.text)) {
            TFSMSG("keyword(%s)'s value(%s) in %s section(%s) does not exist.", key.c_str(),
                   value.c_str(), kind, section);
            out.text = value;
        }
        break;
    case TK::ExistingPath:
        if (!check_path_real_path(value.c_str(), out.text)) {
            TFSERR("keyword(%s)'s value(%s) in %s section(%s) does not exist.", key.c_str(),
                   value.c_str(), kind, section);
            return TfsKeyOutcome::Fatal;
        }
        break;
    case TK::Text:
        out.text = value;
        break;
    case TK::HostPort: {
        std::string host;
        std::string port;
        std::string why;
        if (!MtrParseAddress(value, host, port, why)) {
            TFSERR("keyword(%s)'s value(%s) in %s section(%s) %s.", key.c_str(),
                   value.c_str(), kind, section, why.c_str());
            return TfsKeyOutcome::Fatal;
        }
        out.text = value;
        break;
    }
    }
    if (!known) {
        TFSWAN("keyword(%s)'s value(%s) in %s section(%s) is unknown value, so skip it.",
               key.c_str(), value.c_str(), kind, section);
        return TfsKeyOutcome::Skipped;
    }
    if (check == TC::AboveZero && out.number <= 0) {
        TFSERR("keyword(%s)'s value(%s) in %s section(%s) must be over 0.", key.c_str(),
               value.c_str(), kind, section);
        return TfsKeyOutcome::Fatal;
    }
    if (check == TC::ZeroOrMore && out.number < 0) {
        TFSERR("keyword(%s)'s value(%s) in %s section(%s) must be a positive number including 0.",
               key.c_str(), value.c_str(), kind, section);
        return TfsKeyOutcome::Fatal;
    }
    return TfsKeyOutcome::Applied;
}

}  // namespace

const tfs_main_key* tfs_find_main_key(const std::string& key) {
    for (const tfs_main_key& row : kMainKeys) {
        if (key == row.key) return &row;
    }
    return nullptr;
}

const tfs_rule_key* tfs_find_rule_key(const std::string& key) {
    for (const tfs_rule_row& entry : kRuleKeys) {
        if (key == entry.row.key) return &entry.row;
    }
    return nullptr;
}

std::string tfs_main_key_names() {
    std::string names;
    for (const tfs_main_key& row : kMainKeys) {
        if (!names.empty()) names += ", ";
        names += row.key;
    }
    return names;
}

std::string tfs_rule_key_names() {
    std::string names;
    for (const tfs_rule_row& entry : kRuleKeys) {
        names += entry.row.key;
        names += ", ";
    }
    return names + TFS_KEY_ALLOW + ", " + TFS_KEY_DENY;
}

bool tfs_report_unknown_key(const std::string& file, int line, const std::string& key,
                            const std::string& section, bool rule) {
    if (!tfs_conf_report()) return false;
    tfs_conf_report_add(TfsConfFinding::UnknownKey, file, line,
                        "unknown key(" + key + ") in section(" + section +
                            ") is skipped (known: " +
                            (rule ? tfs_rule_key_names() : tfs_main_key_names()) + ")");
    return true;
}

void tfs_report_refused_value(const std::string& file, int line, const std::string& key,
                              const std::string& value, const std::string& section) {
    tfs_conf_report_add(TfsConfFinding::Error, file, line,
                        "value(" + value + ") of key(" + key + ") in section(" + section +
                            ") is refused");
}

TfsKeyOutcome tfs_apply_main_key(TfsInfo& info, const tfs_main_key& row, const std::string& key,
                                 const std::string& value, const char* section) {
    tfs_key_value parsed;
    const TfsKeyOutcome outcome =
        parse_value(row.parser, row.check, key, value, "main", section, parsed);
    if (outcome == TfsKeyOutcome::Applied) {
        row.store(info, parsed);
    }
    return outcome;
}

TfsKeyOutcome tfs_apply_rule_key(tfs_rule_build& build, const tfs_rule_key& row,
                                 const std::string& key, const std::string& value) {
    tfs_key_value parsed;
    const TfsKeyOutcome outcome = parse_value(row.parser, TC::None, key, value, "rule",
                                              build.section.c_str(), parsed);
    if (outcome == TfsKeyOutcome::Applied) {
        row.store(build, key, parsed);
    }
    return outcome;
}

void tfs_reset_main_keys(TfsInfo& info) {
    for (const tfs_main_key& row : kMainKeys) {
        if (row.reset_by_clean) {
            row.store(info, value_of_default(row.def));
        }
    }
}

tfs_rule_build::tfs_rule_build(TfsInfo* owner, TfsPluginMan* man, const std::string& sec,
                               bool dir)
    : info(owner), plugin_man(man), rule(new tfs_rule), section(sec), is_dir(dir) {
    for (const tfs_rule_row& entry : kRuleKeys) {
        if (entry.apply_default) {
            entry.row.store(*this, entry.row.key, value_of_default(entry.row.def));
        }
    }
}

tfs_rule_build::~tfs_rule_build() {
    release_tfs_match_list(allow);
    release_tfs_match_list(deny);
    if (rule) {
        info->ReleaseRule(rule);
    }
}
