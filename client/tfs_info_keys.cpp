#include "client/tfs_info_keys.h"

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_store_keys.h"

int64_t trans_line_count = 0;
int64_t trans_time_up = 0;
int64_t trans_byte_limit = TFS_DEFAULT_BYTE_LIMIT;

namespace {

// QRYTYPE: memory ("M", "MEM", "MEMORY"), temporary ("T", "TEMP", "TEMPORARY"), file ("F",
// "FILE"), in any case; another word is skipped with a warning.
TfsKeyOutcome read_qrytype(const tfs_key_text& in, tfs_key_value& out) {
    const std::string word = upper(in.value);
    if (word == "M" || word == "MEM" || word == "MEMORY") {
        out.number = TFS_QRY_MEMORY;
    } else if (word == "T" || word == "TEMP" || word == "TEMPORARY") {
        out.number = TFS_QRY_TEMPORARY;
    } else if (word == "F" || word == "FILE") {
        out.number = TFS_QRY_FILE;
    } else {
        tfs_key_log(TfsKeyLevel::Warning, in, "is unknown value, so skip it.");
        return TfsKeyOutcome::Skipped;
    }
    return TfsKeyOutcome::Applied;
}

std::string show_qrytype(const tfs_key_value& v) {
    if (v.number == TFS_QRY_MEMORY) return "memory";
    return v.number == TFS_QRY_TEMPORARY ? "temporary" : "file";
}

// DEFAULTALL: "DENY" (flag true) or "ALLOW", in any case.
TfsKeyOutcome read_denyallow(const tfs_key_text& in, tfs_key_value& out) {
    const std::string word = upper(in.value);
    if (word == "DENY" || word == "ALLOW") {
        out.flag = word == "DENY";
        return TfsKeyOutcome::Applied;
    }
    tfs_key_log(TfsKeyLevel::Warning, in, "is unknown value, so skip it.");
    return TfsKeyOutcome::Skipped;
}

std::string show_denyallow(const tfs_key_value& v) { return v.flag ? "deny" : "allow"; }

const TfsKeyKind kQryType = {"memory, temporary or file", read_qrytype, show_qrytype};
const TfsKeyKind kDenyAllow = {"deny or allow", read_denyallow, show_denyallow};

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

using TC = TfsKeyCheck;

// The main section: the store type and file, the store keys both programs have
// (lib/tfs_store_keys.h), then the client's own. Order matters only for the defaults: QRYTYPE
// resets the store type (clearing the path) before QRYFILE sets its own default.
constexpr std::array<tfs_main_key, 2> kStoreTypeRows = {{
    {"QRYTYPE", &kQryType, TC::None, {false, TFS_QRY_MEMORY, nullptr}, true, false,
     store_qrytype},
    {"QRYFILE", &tfs_key_path_if_exists, TC::None, {false, 0, ""}, true, false,
     [](TfsInfo& i, const tfs_key_value& v) { i.qry_file = v.text; }},
}};

constexpr std::array<tfs_main_key, 9> kClientRows = {{
    {"DTORCTP", &tfs_key_existing_path, TC::None, {false, 0, "libqryrelay.so.1"}, true, false,
     [](TfsInfo& i, const tfs_key_value& v) { i.dtor_plugin_path = v.text; }},
    {"BINTRANS", &tfs_key_yesno, TC::None, {false, 0, nullptr}, true, false,
     [](TfsInfo& i, const tfs_key_value& v) { i.binary_transfer = v.flag; }},
    {"TRANSCOMPACT", &tfs_key_yesno, TC::None, {false, 0, nullptr}, true, false,
     [](TfsInfo& i, const tfs_key_value& v) { i.compact_transfer = v.flag; }},
    {"EXPIRE", &tfs_key_int32, TC::AboveZero, {false, 0, nullptr}, true, false,
     [](TfsInfo& i, const tfs_key_value& v) { i.expire_sec = v.number; }},
    {"PLUGINSTOPWAIT", &tfs_key_int32, TC::AboveZero, {false, 30, nullptr}, true, false,
     [](TfsInfo& i, const tfs_key_value& v) { i.plugin_stop_wait_sec = v.number; }},
    {"METRICS", &tfs_key_host_port, TC::None, {false, 0, ""}, true, false,
     [](TfsInfo& i, const tfs_key_value& v) { i.metrics_address = v.text; }},
    // The limits belong to the process, not to one configuration: Clean keeps them, and for
    // TRANSLINECNT and BYTELIMIT a 0 keeps the value in force.
    {"TRANSLINECNT", &tfs_key_int32, TC::ZeroOrMore, {false, 0, nullptr}, false, false,
     [](TfsInfo&, const tfs_key_value& v) {
         if (v.number != 0) trans_line_count = v.number;
     }},
    {"TRANSTIMEUP", &tfs_key_int32, TC::ZeroOrMore, {false, 0, nullptr}, false, false,
     [](TfsInfo&, const tfs_key_value& v) { trans_time_up = v.number; }},
    {"BYTELIMIT", &tfs_key_int32, TC::ZeroOrMore, {false, TFS_DEFAULT_BYTE_LIMIT, nullptr},
     false, false,
     [](TfsInfo&, const tfs_key_value& v) {
         if (v.number != 0) trans_byte_limit = v.number;
     }},
}};

constexpr auto kMainRows =
    tfs_key_rows_join(kStoreTypeRows, tfs_store_key_rows<TfsInfo>(), kClientRows);

// The record is registered with the plug-in manager only when the rule is complete
// (TfsInfo::FinishRule), once its output path is known; a repeated key replaces the command.
void store_plugin(tfs_rule_build& b, const tfs_key_value& v) {
    tfs_rule* rule = b.rule;
    if (rule->plugin) {
        TFSWAN("keyword(%s) in rule section(%s) is already set, then it is over wrote by new value(%s),",
               "PLUGIN", b.section.c_str(), v.text.c_str());
        rule->plugin->BaseParam = v.text;
        return;
    }
    auto* plugin = new tfs_plugin_info;
    plugin->BaseParam = v.text;
    plugin->not_execute = b.is_dir;  // a directory's record is a template, never run itself
    rule->plugin = plugin;
}

// The scalar keys of a rule section. PLUGIN has no default to apply: a new rule has none.
const tfs_rule_key kRuleRows[] = {
    {"TARGET", &tfs_key_text_kind, TC::None, {false, 0, ""}, true, false,
     [](tfs_rule_build& b, const tfs_key_value& v) { b.rule->target_path = v.text; }},
    {"TRUNS", &tfs_key_yesno, TC::None, {false, 0, nullptr}, true, false,
     [](tfs_rule_build& b, const tfs_key_value& v) { b.rule->is_transfer = v.flag; }},
    {"OUTPUTFILE", &tfs_key_text_kind, TC::None, {false, 0, ""}, true, false,
     [](tfs_rule_build& b, const tfs_key_value& v) {
         // "/dev/null" is the way to say "no output"
         b.rule->output_path = (v.text == "/dev/null") ? std::string() : v.text;
     }},
    {"PLUGIN", &tfs_key_text_kind, TC::None, {false, 0, ""}, false, false, store_plugin},
    {"DEFAULTALL", &kDenyAllow, TC::None, {true, 0, nullptr}, true, false,
     [](tfs_rule_build& b, const tfs_key_value& v) { b.rule->deny_default = v.flag; }},
};

const TfsKeyTable<TfsInfo> kMainKeys(kMainRows);
const TfsKeyTable<tfs_rule_build> kRuleKeys(kRuleRows, "ALLOW, DENY");

}  // namespace

const TfsKeyTable<TfsInfo>& tfs_main_keys() { return kMainKeys; }
const TfsKeyTable<tfs_rule_build>& tfs_rule_keys() { return kRuleKeys; }

const tfs_rule_key* tfs_find_rule_key(const std::string& key) { return kRuleKeys.Find(key); }

TfsKeyOutcome tfs_apply_rule_key(tfs_rule_build& build, const tfs_rule_key& row,
                                 const std::string& key, const std::string& value) {
    return kRuleKeys.Apply(build, row,
                           tfs_key_text{key, key, value, "rule", build.section.c_str()});
}

tfs_rule_build::tfs_rule_build(TfsInfo* owner, TfsPluginMan* man, const std::string& sec,
                               bool dir)
    : info(owner), plugin_man(man), rule(new tfs_rule), section(sec), is_dir(dir) {
    kRuleKeys.Reset(*this);
}

tfs_rule_build::~tfs_rule_build() {
    release_tfs_match_list(allow);
    release_tfs_match_list(deny);
    if (rule) {
        info->ReleaseRule(rule);
    }
}
