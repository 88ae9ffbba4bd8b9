// The keys of the server's main section, written once for the INI, YAML and JSON forms.
//
// Each key is one row: its name, how its value is read, its default, and the field it sets.
// The loaders find key and value their own way and hand them to TfsSvrInfo::ApplyMainKey;
// the reset applies every row's default through the same store function.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "ext/corvex/conf/cvx_conf.h"
#include "ext/metrics/mtr_address.h"
#include "lib/tfs_conf_report.h"
#include "lib/tfs_dbg.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_util.h"
#include "tfs_svr_info.h"

namespace {

// How a value text is read.
enum class SvrKeyParser {
    Type,           // "F"/"FILE", "T"/"TRANS"/"TRANSFER", "B"/"BOTH"; other: the load fails
    Directory,      // made with its parents; canonical path + "/"; failure fails the load
    Text,           // as written
    TimeForm,       // compiled time format
    Form,           // compiled output format
    Plugin,         // a new plug-in record
    YesNo,          // yes/no word; other: warning, setting unchanged
    TransConf,      // JSON text as written, else an existing path made canonical
    QryType,        // memory ("M", "MEM", "MEMORY") or file ("T", "TEMP", "TEMPORARY", "F", "FILE")
    PathIfExists,   // canonical path when it exists, else as written (a message)
    ExistingPath,   // canonical path of an existing file; missing: the load fails
    Int32,          // like atoi
    Int64,          // like atoll
    HostPort,       // host:port (MtrParseAddress); other: the load fails
    AbsolutePath,   // empty or an absolute path, as written; other: the load fails
};

enum class SvrKeyCheck { None, AboveZero };

struct svr_key_value {
    bool flag = false;
    int64_t number = 0;
    std::string text;
    bool is_default = false;  // the reset's value, not one read from the configuration
};

struct svr_key_default {
    bool flag;
    int64_t number;
    const char* text;
};

struct svr_main_key {
    const char* key;
    SvrKeyParser parser;
    SvrKeyCheck check;
    bool has_default;  // false: the reset leaves the field to the row that owns it
    svr_key_default def;
    void (*store)(TfsSvrInfo& info, svr_key_value& value);
};

using SP = SvrKeyParser;
using SC = SvrKeyCheck;

void store_plugin(TfsSvrInfo& info, svr_key_value& v) {
    // Not registered yet (the cross-checks do that), so an earlier record can go at once.
    delete info.pending_plugin;
    auto* plugin = new tfs_plugin_info;
    plugin->BaseParam = v.text;
    info.pending_plugin = plugin;
}

const svr_main_key kSvrMainKeys[] = {
    {"TYPE", SP::Type, SC::None, true, {false, static_cast<int64_t>(TFSSVR_TYPE_FILE), nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.svr_type = static_cast<uint64_t>(v.number); }},
    {"FILE_BASEDIR", SP::Directory, SC::None, true, {false, 0, ""},
     [](TfsSvrInfo& i, svr_key_value& v) { i.base_dir = v.text; }},
    {"FILE_UNIFY", SP::Text, SC::None, true, {false, 0, ""},
     [](TfsSvrInfo& i, svr_key_value& v) { i.unify_path = v.text; }},
    {"FILE_TIMEFORM", SP::TimeForm, SC::None, true, {false, 0, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) {
         if (v.is_default) {
             i.time_parts.clear();
         } else {
             build_time_part_list(v.text.c_str(), i.time_parts);
         }
     }},
    {"PLUGIN", SP::Plugin, SC::None, false, {false, 0, nullptr}, store_plugin},
    {"FORMAT", SP::Form, SC::None, true, {false, 0, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) {
         if (v.is_default) {
             i.form_parts.clear();
         } else {
             build_form_part_list(v.text.c_str(), i.form_parts);
         }
     }},
    {"BINTRANS", SP::YesNo, SC::None, true, {false, 0, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.binary_transfer = v.flag; }},
    {"TRANSCONF", SP::TransConf, SC::None, true, {false, 0, ""},
     [](TfsSvrInfo& i, svr_key_value& v) { i.trans_conf = v.text; }},
    {"QRYTYPE", SP::QryType, SC::None, true, {true, 0, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.is_memory = v.flag; }},
    {"QRYFILE", SP::PathIfExists, SC::None, true, {false, 0, ""},
     [](TfsSvrInfo& i, svr_key_value& v) { i.qry_file = v.text; }},
    {"QRYFULLMAP", SP::YesNo, SC::None, true, {true, 0, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.qry_fullmap = v.flag; }},
    {"QRYINIT", SP::YesNo, SC::None, true, {true, 0, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.qry_init = v.flag; }},
    {"QRYMASKBIT", SP::Int32, SC::None, true, {false, 8, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.qry_maskbit = static_cast<int32_t>(v.number); }},
    {"QRYCMASKBIT", SP::Int32, SC::None, true, {false, 4, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.qry_cmaskbit = static_cast<int32_t>(v.number); }},
    {"QRYMAXELE", SP::Int32, SC::None, true, {false, 32, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.qry_maxele = static_cast<int32_t>(v.number); }},
    {"QRYPAGESIZE", SP::Int64, SC::None, true, {false, 128, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.qry_pagesize = static_cast<size_t>(v.number); }},
    {"DTORTHREADCNT", SP::Int32, SC::AboveZero, true, {false, 1, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) {
         i.dtor_thread_count = static_cast<int32_t>(v.number);
     }},
    {"DTORCTP", SP::ExistingPath, SC::None, true, {false, 0, TFSSVR_DEFAULT_DTOR_PLUGIN},
     [](TfsSvrInfo& i, svr_key_value& v) { i.dtor_plugin_path = v.text; }},
    {"PLUGINSTOPWAIT", SP::Int32, SC::AboveZero, true, {false, 30, nullptr},
     [](TfsSvrInfo& i, svr_key_value& v) { i.plugin_stop_wait_sec = static_cast<int32_t>(v.number); }},
    {"METRICS", SP::HostPort, SC::None, true, {false, 0, ""},
     [](TfsSvrInfo& i, svr_key_value& v) { i.metrics_address = v.text; }},
    {"DELIVERY_STATE", SP::AbsolutePath, SC::None, true, {false, 0, ""},
     [](TfsSvrInfo& i, svr_key_value& v) { i.delivery_state = v.text; }},
};

const svr_main_key* find_svr_main_key(const std::string& key) {
    for (const svr_main_key& row : kSvrMainKeys) {
        if (key == row.key) return &row;
    }
    return nullptr;
}

bool parse_svr_type(const std::string& value, int64_t& type) {
    const std::string word = upper(value);
    if (word == "F" || word == "FILE") {
        type = static_cast<int64_t>(TFSSVR_TYPE_FILE);
    } else if (word == "T" || word == "TRANS" || word == "TRANSFER") {
        type = static_cast<int64_t>(TFSSVR_TYPE_TRANS);
    } else if (word == "B" || word == "BOTH") {
        type = static_cast<int64_t>(TFSSVR_TYPE_BOTH);
    } else {
        return false;
    }
    return true;
}

// Memory (flag true) or file.
bool parse_svr_qrytype(const std::string& value, bool& memory) {
    const std::string word = upper(value);
    if (word == "M" || word == "MEM" || word == "MEMORY") {
        memory = true;
    } else if (word == "T" || word == "TEMP" || word == "TEMPORARY" || word == "F" ||
               word == "FILE") {
        memory = false;
    } else {
        return false;
    }
    return true;
}

enum class Outcome { Applied, Skipped, Fatal };

// Reads `value` for `row`; messages name the key, the value and `section`.
Outcome parse_svr_value(const svr_main_key& row, const std::string& key,
                        const std::string& value, const char* section, svr_key_value& out) {
    const char* k = key.c_str();
    const char* val = value.c_str();
    bool known = true;
    switch (row.parser) {
    case SP::Type:
        if (!parse_svr_type(value, out.number)) {
            TFSERR("keyword(%s)'s value(%s) in main section(%s) is unknown value.", k, val,
                   section);
            return Outcome::Fatal;
        }
        break;
    case SP::Directory: {
        std::string real;
        if (tfs_conf_check_only()) {
            // A check makes nothing: what a start would make must be an absolute path, and
            // what exists already a directory.
            struct stat st;
            const bool exists = !value.empty() && stat(val, &st) == 0;
            if (value.empty() || value[0] != '/' || (exists && !S_ISDIR(st.st_mode))) {
                TFSERR("keyword(%s)'s value(%s) in main section(%s) is not an absolute directory path.",
                       k, val, section);
                return Outcome::Fatal;
            }
            out.text = value.back() == '/' ? value : value + "/";
            break;
        }
        if (!mkdir_by_abs_path(val, real)) {
            TFSERR("keyword(%s)'s value(%s) in main section(%s), could not make directory by something error.",
                   k, val, section);
            return Outcome::Fatal;
        }
        // "/" is already a directory path with its slash.
        out.text = (!real.empty() && real.back() == '/') ? real : real + "/";
        break;
    }
    case SP::Text:
    case SP::TimeForm:
    case SP::Form:
    case SP::Plugin:
        out.text = value;
        break;
    case SP::YesNo:
        known = parse_yesno_value(value, out.flag);
        break;
    case SP::QryType:
        known = parse_svr_qrytype(value, out.flag);
        break;
    case SP::TransConf:
        // An empty value names no configuration: like a missing path it fails the load.
        if (!value.empty() && right_check_json_string(val)) {
            out.text = value;
        } else if (!check_path_real_path(val, out.text)) {
            TFSERR("keyword(%s)'s value(%s) in main section(%s) does not exist.", k, val,
                   TFSSVR_MAIN_SECTION_INI);
            return Outcome::Fatal;
        }
        break;
    case SP::PathIfExists:
        if (value.empty()) {
            out.text.clear();
        } else if (!check_path_real_path(val, out.text)) {
            TFSMSG("keyword(%s)'s value(%s) in main section(%s) does not exist.", k, val,
                   TFSSVR_MAIN_SECTION_INI);
            out.text = value;
        }
        break;
    case SP::ExistingPath:
        if (!check_path_real_path(val, out.text)) {
            TFSERR("keyword(%s)'s value(%s) in main section(%s) does not exist.", k, val,
                   section);
            return Outcome::Fatal;
        }
        break;
    case SP::Int32:
        out.number = parse_decimal_value(value, INT32_MIN, INT32_MAX);
        break;
    case SP::Int64:
        out.number = parse_decimal_value(value, INT64_MIN, INT64_MAX);
        break;
    case SP::HostPort: {
        std::string host;
        std::string port;
        std::string why;
        if (!MtrParseAddress(value, host, port, why)) {
            TFSERR("keyword(%s)'s value(%s) in main section(%s) %s.", k, val, section,
                   why.c_str());
            return Outcome::Fatal;
        }
        out.text = value;
        break;
    }
    case SP::AbsolutePath:
        // Relative to what would depend on the directory tidefssvr is started in.
        if (!value.empty() && value[0] != '/') {
            TFSERR("keyword(%s)'s value(%s) in main section(%s) is not an absolute path.", k,
                   val, section);
            return Outcome::Fatal;
        }
        out.text = value;
        break;
    }
    if (!known) {
        TFSWAN("keyword(%s)'s value(%s) in main section(%s) is unknown value, so skip it.", k,
               val, section);
        return Outcome::Skipped;
    }
    if (row.check == SC::AboveZero && out.number < 1) {
        TFSERR("keyword(%s)'s value(%s) in main section(%s) must be over 0.", k, val, section);
        return Outcome::Fatal;
    }
    return Outcome::Applied;
}

svr_key_value value_of_default(const svr_key_default& def) {
    svr_key_value v;
    v.is_default = true;
    v.flag = def.flag;
    v.number = def.number;
    if (def.text) v.text = def.text;
    return v;
}

}  // namespace

bool TfsSvrInfo::ApplyMainKey(const std::string& key, const std::string& value,
                              const char* section, bool is_ini, const std::string& file,
                              int line) {
    const std::string name = upper(key);
    const svr_main_key* row = find_svr_main_key(name);
    if (!row) {
        if (tfs_conf_report()) {
            std::string known;
            for (const svr_main_key& each : kSvrMainKeys) {
                if (!known.empty()) known += ", ";
                known += each.key;
            }
            tfs_conf_report_add(TfsConfFinding::UnknownKey, file, line,
                                "unknown key(" + key + ") in section(" + section +
                                    ") is skipped (known: " + known + ")");
        } else if (is_ini) {
            TFSWAN("Unknown keyword(%s) in main section(%s), so skip it and continue...",
                   key.c_str(), section);
        } else {
            TFSWAN("Found unexpected key(%s) in %s section, thus skip this key and value.",
                   key.c_str(), section);
        }
        return true;
    }
    // Settings that are cleared (or reset) before their new value is looked at, so that a
    // refused value does not leave an earlier one in force.
    switch (row->parser) {
    case SP::Directory:
        base_dir.clear();
        break;
    case SP::TransConf:
        trans_conf.clear();
        break;
    case SP::PathIfExists:
        qry_file.clear();
        break;
    case SP::ExistingPath:
        dtor_plugin_path = TFSSVR_DEFAULT_DTOR_PLUGIN;
        break;
    default:
        break;
    }
    if (row->parser == SP::Plugin && pending_plugin) {
        TFSWAN("keyword(%s) in rule section(%s) is already set, then it is over wrote by new value(%s),",
               name.c_str(), section, value.c_str());
    }
    svr_key_value parsed;
    const Outcome outcome = parse_svr_value(*row, name, value, section, parsed);
    if (outcome == Outcome::Applied) {
        row->store(*this, parsed);
        if (row->parser == SP::Plugin) {
            plugin_file_ = file;
            plugin_line_ = line;
        }
        return true;
    }
    tfs_conf_report_add(TfsConfFinding::Error, file, line,
                        "value(" + value + ") of key(" + key + ") in section(" + section +
                            ") is refused");
    // Skipped: the setting stays as it was. A check goes on past a fatal one as well.
    return outcome == Outcome::Skipped || tfs_conf_check_only();
}

void TfsSvrInfo::ResetSettings() {
    for (const svr_main_key& row : kSvrMainKeys) {
        if (!row.has_default) continue;
        svr_key_value v = value_of_default(row.def);
        row.store(*this, v);
    }
    form_passthrough = false;
    conf_path.clear();
}
