// The keys of the server's main section, written once for the INI, YAML and JSON forms.
//
// Each key is one row of a key table (lib/tfs_keys.h): its name, its kind, its default, and the
// field it sets. The loaders find key and value their own way and hand them to
// TfsSvrInfo::ApplyMainKey; the reset applies every row's default through the same store
// function. The kinds only the server has (its type, the output directory it makes, the
// transfer configuration, its store type and store file) are written here beside the table.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "lib/tfs_keys.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_store_keys.h"
#include "server/tfs_svr_info.h"

namespace {

// TYPE: "F"/"FILE", "T"/"TRANS"/"TRANSFER", "B"/"BOTH", in any case. Another word fails the
// load: every other setting is read in the light of the type.
TfsKeyOutcome read_type(const tfs_key_text& in, tfs_key_value& out) {
    const std::string word = upper(in.value);
    if (word == "F" || word == "FILE") {
        out.number = static_cast<int64_t>(TFSSVR_TYPE_FILE);
    } else if (word == "T" || word == "TRANS" || word == "TRANSFER") {
        out.number = static_cast<int64_t>(TFSSVR_TYPE_TRANS);
    } else if (word == "B" || word == "BOTH") {
        out.number = static_cast<int64_t>(TFSSVR_TYPE_BOTH);
    } else {
        tfs_key_log(TfsKeyLevel::Error, in, "is unknown value.");
        return TfsKeyOutcome::Fatal;
    }
    return TfsKeyOutcome::Applied;
}

std::string show_type(const tfs_key_value& v) {
    switch (static_cast<uint64_t>(v.number)) {
    case TFSSVR_TYPE_FILE:
        return "file";
    case TFSSVR_TYPE_TRANS:
        return "transfer";
    default:
        return "both";
    }
}

// FILE_BASEDIR: made with its parents; the canonical path with a "/" after it.
TfsKeyOutcome read_directory(const tfs_key_text& in, tfs_key_value& out) {
    const std::string& value = in.value;
    if (tfs_conf_check_only()) {
        // A check makes nothing: what a start would make must be an absolute path, and what
        // exists already a directory.
        struct stat st;
        const bool exists = !value.empty() && stat(value.c_str(), &st) == 0;
        if (value.empty() || value[0] != '/' || (exists && !S_ISDIR(st.st_mode))) {
            tfs_key_log(TfsKeyLevel::Error, in, "is not an absolute directory path.");
            return TfsKeyOutcome::Fatal;
        }
        out.text = value.back() == '/' ? value : value + "/";
        return TfsKeyOutcome::Applied;
    }
    std::string real;
    if (!mkdir_by_abs_path(value.c_str(), real)) {
        // A comma, not a blank, before the text: not tfs_key_log's wording.
        TFSERR("keyword(%s)'s value(%s) in %s section(%s), could not make directory by something error.",
               in.name.c_str(), value.c_str(), in.word, in.section);
        return TfsKeyOutcome::Fatal;
    }
    // "/" is already a directory path with its slash.
    out.text = (!real.empty() && real.back() == '/') ? real : real + "/";
    return TfsKeyOutcome::Applied;
}

// The two path messages below have always named the section as the INI form writes it, in
// every form; kept so, since operators and scripts look for these lines.
tfs_key_text as_ini(const tfs_key_text& in) {
    return tfs_key_text{in.key, in.name, in.value, in.word, TFSSVR_MAIN_SECTION_INI};
}

// TRANSCONF: JSON text as written, else an existing path made canonical. An empty value names
// no configuration: like a missing path it fails the load.
TfsKeyOutcome read_trans_conf(const tfs_key_text& in, tfs_key_value& out) {
    if (!in.value.empty() && right_check_json_string(in.value.c_str())) {
        out.text = in.value;
        return TfsKeyOutcome::Applied;
    }
    if (check_path_real_path(in.value.c_str(), out.text)) return TfsKeyOutcome::Applied;
    tfs_key_log(TfsKeyLevel::Error, as_ini(in), "does not exist.");
    return TfsKeyOutcome::Fatal;
}

// QRYFILE: empty is no file; else the canonical path when it exists, else as written.
TfsKeyOutcome read_qry_file(const tfs_key_text& in, tfs_key_value& out) {
    if (in.value.empty()) {
        out.text.clear();
    } else {
        tfs_key_read_path_if_exists(as_ini(in), out);
    }
    return TfsKeyOutcome::Applied;
}

// QRYTYPE: memory (flag true: "M", "MEM", "MEMORY") or file ("T", "TEMP", "TEMPORARY", "F",
// "FILE"); another word is skipped with a warning.
TfsKeyOutcome read_qrytype(const tfs_key_text& in, tfs_key_value& out) {
    const std::string word = upper(in.value);
    if (word == "M" || word == "MEM" || word == "MEMORY") {
        out.flag = true;
    } else if (word == "T" || word == "TEMP" || word == "TEMPORARY" || word == "F" ||
               word == "FILE") {
        out.flag = false;
    } else {
        tfs_key_log(TfsKeyLevel::Warning, in, "is unknown value, so skip it.");
        return TfsKeyOutcome::Skipped;
    }
    return TfsKeyOutcome::Applied;
}

std::string show_qrytype(const tfs_key_value& v) { return v.flag ? "memory" : "file"; }

const TfsKeyKind kType = {"file, transfer or both", read_type, show_type};
const TfsKeyKind kDirectory = {"directory (made)", read_directory, tfs_key_show_text};
const TfsKeyKind kTimeForm = {"time format", tfs_key_read_text, tfs_key_show_text};
const TfsKeyKind kForm = {"output format", tfs_key_read_text, tfs_key_show_text};
const TfsKeyKind kCommand = {"plug-in command", tfs_key_read_text, tfs_key_show_text};
const TfsKeyKind kTransConf = {"JSON text or path", read_trans_conf, tfs_key_show_text};
const TfsKeyKind kQryType = {"memory or file", read_qrytype, show_qrytype};
const TfsKeyKind kQryFile = {"path", read_qry_file, tfs_key_show_text};

// A new PLUGIN record; the default (a cross-check dropping it) frees the record not yet
// registered (the cross-checks register it).
void store_plugin(TfsSvrInfo& info, const tfs_key_value& v) {
    delete info.pending_plugin;
    info.pending_plugin = nullptr;
    if (v.is_default) return;
    auto* plugin = new tfs_plugin_info;
    plugin->BaseParam = v.text;
    info.pending_plugin = plugin;
}

using SC = TfsKeyCheck;

// FILE_BASEDIR, TRANSCONF, QRYFILE and DTORCTP are read with clear_first: a refused value
// leaves none of an earlier one in force. PLUGIN is not reset with the rest: Clean frees the
// record itself.
constexpr std::array<TfsKeyRow<TfsSvrInfo>, 10> kSvrHeadRows = {{
    {"TYPE", &kType, SC::None, {false, static_cast<int64_t>(TFSSVR_TYPE_FILE), nullptr}, true,
     false, [](TfsSvrInfo& i, const tfs_key_value& v) {
         i.svr_type = static_cast<uint64_t>(v.number);
     }},
    {"FILE_BASEDIR", &kDirectory, SC::None, {false, 0, ""}, true, true,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.base_dir = v.text; }},
    {"FILE_UNIFY", &tfs_key_text_kind, SC::None, {false, 0, ""}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.unify_path = v.text; }},
    {"FILE_TIMEFORM", &kTimeForm, SC::None, {false, 0, nullptr}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) {
         if (v.is_default) {
             i.time_parts.clear();
         } else {
             build_time_part_list(v.text.c_str(), i.time_parts);
         }
     }},
    {"PLUGIN", &kCommand, SC::None, {false, 0, nullptr}, false, false, store_plugin},
    {"FORMAT", &kForm, SC::None, {false, 0, nullptr}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) {
         if (v.is_default) {
             i.form_parts.clear();
         } else {
             build_form_part_list(v.text.c_str(), i.form_parts);
         }
     }},
    {"BINTRANS", &tfs_key_yesno, SC::None, {false, 0, nullptr}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.binary_transfer = v.flag; }},
    {"TRANSCONF", &kTransConf, SC::None, {false, 0, ""}, true, true,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.trans_conf = v.text; }},
    {"QRYTYPE", &kQryType, SC::None, {true, 0, nullptr}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.is_memory = v.flag; }},
    {"QRYFILE", &kQryFile, SC::None, {false, 0, ""}, true, true,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.qry_file = v.text; }},
}};

constexpr std::array<TfsKeyRow<TfsSvrInfo>, 4> kSvrTailRows = {{
    {"DTORCTP", &tfs_key_existing_path, SC::None, {false, 0, TFSSVR_DEFAULT_DTOR_PLUGIN}, true,
     true, [](TfsSvrInfo& i, const tfs_key_value& v) { i.dtor_plugin_path = v.text; }},
    {"PLUGINSTOPWAIT", &tfs_key_int32, SC::AboveZero, {false, 30, nullptr}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) {
         i.plugin_stop_wait_sec = static_cast<int32_t>(v.number);
     }},
    {"METRICS", &tfs_key_host_port, SC::None, {false, 0, ""}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.metrics_address = v.text; }},
    {"DELIVERY_STATE", &tfs_key_absolute_path, SC::None, {false, 0, ""}, true, false,
     [](TfsSvrInfo& i, const tfs_key_value& v) { i.delivery_state = v.text; }},
}};

// The server's own keys around the store keys both programs have (lib/tfs_store_keys.h).
constexpr auto kSvrMainRows =
    tfs_key_rows_join(kSvrHeadRows, tfs_store_key_rows<TfsSvrInfo>(), kSvrTailRows);

const TfsKeyTable<TfsSvrInfo> kSvrMainKeys(kSvrMainRows);

}  // namespace

const TfsKeyTable<TfsSvrInfo>& tfssvr_main_keys() { return kSvrMainKeys; }

bool TfsSvrInfo::ApplyMainKey(const std::string& key, const std::string& value,
                              const char* section, bool is_ini, const std::string& file,
                              int line) {
    const std::string name = upper(key);
    if (name == "PLUGIN" && pending_plugin) {
        TFSWAN("keyword(%s) in rule section(%s) is already set, then it is over wrote by new value(%s),",
               name.c_str(), section, value.c_str());
    }
    // A check goes on after a fatal value as well, so as to report the rest.
    return kSvrMainKeys.Take(*this, tfs_key_text{key, name, value, "main", section},
                             tfs_key_place{file, line, is_ini}, &main_keys_set_);
}

void TfsSvrInfo::ResetSettings() {
    kSvrMainKeys.Reset(*this);
    main_keys_set_.Clear();
    form_passthrough = false;
    conf_path.clear();
}
