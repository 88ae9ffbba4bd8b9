#include "server/tfs_svr_info.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_ini.h"
#include "base/tfs_util.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "lib/tfs_conf_load.h"
#include "lib/tfs_keys.h"
#include "lib/tfs_plugin.h"

namespace {

// Both ends are compared exactly, so a blank after the "]" makes the line no header, and neither
// is a lone "[".
bool is_section_header(const std::string& line) {
    return !line.empty() && line.front() == '[' && line.back() == ']';
}

// Is `path` a path below `base` (which ends in "/") whose remaining components are all real
// names: none empty, "." or ".."? The remaining part must not be empty.
bool is_path_below_base(const std::string& path, const std::string& base) {
    // The final "/" makes the prefix test stop at a component's end: base "/out/" does not match
    // "/output/x".
    if (base.empty() || base.back() != '/') return false;
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
    size_t pos = base.size();
    // The "<=" lets a trailing slash show up as an empty component: in "/out/a/" below "/out/" the
    // last round starts at the path's end, finds length 0 and refuses it. After a real last
    // component `pos` is one past the size and the loop ends.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        const size_t len = next - pos;
        if (len == 0) return false;
        if ((len == 1 && path[pos] == '.') ||
            (len == 2 && path[pos] == '.' && path[pos + 1] == '.')) {
            return false;
        }
        pos = next + 1;
    }
    return true;
}

// The two type bits are independent, and a server can have both.
const char* type_name(uint64_t type) {
    const bool file = (type & TFSSVR_TYPE_FILE) != 0;
    const bool trans = (type & TFSSVR_TYPE_TRANS) != 0;
    if (file && trans) return "file/trans";
    if (file) return "file";
    if (trans) return "trans";
    return "unknown";
}

const char* yes_no(bool flag) { return flag ? "yes" : "no"; }

}  // namespace

TfsSvrInfo::TfsSvrInfo(const char* conf, TfsPluginMan* plugin_man) {
    // Runs before any load, so that the object has defined settings when `conf` or the manager is
    // absent. The result of Load is dropped here.
    ResetSettings();
    if (conf && conf[0] != '\0' && plugin_man) {
        (void)Load(conf, plugin_man);
    }
}

TfsSvrInfo::~TfsSvrInfo() {
    // Clean moves the mapped plug-ins to the parked list, so the loop below frees those together
    // with the ones parked earlier. The manager must be done with all these records by now.
    Clean();
    for (tfs_plugin_info* plugin : parked_plugins_) {
        delete plugin;
    }
    parked_plugins_.clear();
}

void TfsSvrInfo::ParkPlugin(tfs_plugin_info* plugin) {
    if (!plugin) return;
    // The manager may still list it: keep it alive, and never start it again.
    plugin->not_execute = true;
    // The list takes over ownership until the destructor.
    parked_plugins_.push_back(plugin);
}

void TfsSvrInfo::Clean() {
    ResetSettings();
    delete pending_plugin;  // never registered
    pending_plugin = nullptr;
    // Records in the map may be known to the manager, so they are parked instead of deleted.
    // Clearing the map afterwards leaves each of them one owner.
    for (auto& entry : plugin_map) {
        ParkPlugin(entry.second);
    }
    plugin_map.clear();
}

bool TfsSvrInfo::Load(const char* conf, TfsPluginMan* plugin_man) {
    if (!check_conf_loadable(__func__, conf, conf_path, "config parameter is wrong.")) {
        return false;
    }
    bool result = false;
    // Both refused kinds return before a loader runs. A JSON string and everything not named here
    // share LoadYaml; its last argument tells them apart.
    switch (check_cvxconf_type(conf)) {
    case CVXCONF_NONE:
    case CVXCONF_UNUSABLE:
        TFSERR("Parameter configuration file or json string is wrong.");
        return false;
    case CVXCONF_INI_FILE:
        result = LoadIni(conf, plugin_man);
        break;
    case CVXCONF_JSON_STRING:
        result = LoadYaml(conf, plugin_man, true);
        break;
    default:
        result = LoadYaml(conf, plugin_man, false);
        break;
    }
    if (!result) return false;
    // Set after success, since Dump takes an empty conf_path as "not loaded". For a JSON string it
    // holds the text itself.
    conf_path = conf;
    return true;
}

bool TfsSvrInfo::LoadIni(const char* path, TfsPluginMan* plugin_man) {
    strlst_t lines;
    strlst_t loaded;
    tfs_ini_origin_list origins;
    // Nothing has been applied yet at this point, so this failure needs no Clean, unlike the later
    // ones.
    if (!read_ini_conf(__func__, path, conf_path, lines, loaded, origins)) return false;
    // Undoes the keys applied so far, so a load that fails midway leaves no mixture of old and new
    // settings.
    auto fail = [&]() {
        Clean();
        return false;
    };

    // in_main says whether keys are ours right now, in_section whether any header has come yet,
    // and main_seen whether the main section has already occurred.
    bool in_main = false;
    bool in_section = false;
    bool main_seen = false;
    size_t index = 0;
    for (const std::string& line : lines) {
        // origins runs parallel to lines. The index moves on before any of the continues below, or
        // later findings would name the wrong file and line.
        const tfs_ini_origin& at = origins[index++];
        if (is_section_header(line)) {
            in_section = true;
            // An unknown section is reported but does not fail the load; its keys are skipped
            // because in_main becomes false.
            if (!cvx_is_known_ini_section(line)) {
                tfs_conf_report_add(TfsConfFinding::UnknownSection, at.file, at.line,
                                    "unknown section " + line +
                                        " is read by no program (known: [TIDEFSSVR], [TIDEFS], "
                                        "[TIDEFS_RULE], [TIDEFS_RULE_DIR], [CORVEX])");
            }
            in_main = line == TFSSVR_MAIN_SECTION_INI;
            if (in_main) {
                // A second main section fails the load instead of being merged with the first.
                if (main_seen) {
                    TFSERR("main section(%s) is already set.", TFSSVR_MAIN_SECTION_INI);
                    return fail();
                }
                main_seen = true;
            }
            continue;
        }
        if (!in_section) {
            // Every program reads keys only inside its sections.
            std::string key;
            std::string value;
            // Parsed for the report alone: the key is not applied, and the load goes on.
            parse_ini_keyvalue(line, key, value);
            tfs_conf_report_add(TfsConfFinding::UnknownKey, at.file, at.line,
                                "key(" + key + ") before the first section is read by no "
                                               "program");
            continue;
        }
        if (!in_main) continue;  // in another program's section
        std::string key;
        std::string value;
        parse_ini_keyvalue(line, key, value);
        if (!ApplyMainKey(key, value, TFSSVR_MAIN_SECTION_INI, true, at.file, at.line)) {
            return fail();
        }
    }
    // Waits until all lines are applied, because keys may come in any order and the checks compare
    // them with each other.
    if (!CheckSettings(plugin_man, TFSSVR_MAIN_SECTION_INI)) return fail();
    conf_path = path;
    return true;
}

void TfsSvrInfo::DropUnused(Unused stage, const char* section) {
    // A setting the type (or the store) makes unused is warned about and put back to its
    // default, so that what the server runs with is what its log says. The rows of a stage
    // are warned about in this order; each warning is a format of the key, then the section.
    struct unused_setting {
        Unused stage;
        const char* key;
        // True when the setting differs from its default, not when the key was written. With a
        // memory store QRYINIT "no" is warned about, while "yes" passes silently.
        bool (*is_set)(const TfsSvrInfo& info);
        const char* warning;
    };
    static constexpr const char* kNotFileSetting =
        "Specified Output file type, but keyword(%s) was specified.";
    static constexpr const char* kNotMemorySetting =
        "Specified Transfer type and quarry is memory type, but keyword(%s) was specified. So it is ignored.";
    // The same key may have a row in several stages, as QRYFILE does. The lambdas capture nothing,
    // which lets them convert to plain function pointers in a static table.
    static const unused_setting kUnused[] = {
        // Output files only: nothing is forwarded.
        {Unused::FileType, "TRANSCONF", [](const TfsSvrInfo& i) { return !i.trans_conf.empty(); },
         kNotFileSetting},
        {Unused::FileType, "QRYFILE", [](const TfsSvrInfo& i) { return !i.qry_file.empty(); },
         kNotFileSetting},
        // Forwarding only: nothing is written here. (The warnings have always said "Output
        // file type" here too.)
        {Unused::TransType, "PLUGIN", [](const TfsSvrInfo& i) { return i.pending_plugin != nullptr; },
         "Specified keyword(%s) in rule section(%s), but transfer mode is enabled. so plugin is ignored."},
        {Unused::TransType, "FILE_BASEDIR", [](const TfsSvrInfo& i) { return !i.base_dir.empty(); },
         kNotFileSetting},
        {Unused::TransType, "FILE_UNIFY", [](const TfsSvrInfo& i) { return !i.unify_path.empty(); },
         kNotFileSetting},
        {Unused::TransType, "FILE_TIMEFORM",
         [](const TfsSvrInfo& i) { return !i.time_parts.empty(); }, kNotFileSetting},
        {Unused::TransType, "FORMAT", [](const TfsSvrInfo& i) { return !i.form_parts.empty(); },
         kNotFileSetting},
        // A store in memory is made anew at each start.
        {Unused::MemoryStore, "QRYFILE", [](const TfsSvrInfo& i) { return !i.qry_file.empty(); },
         kNotMemorySetting},
        {Unused::MemoryStore, "QRYINIT", [](const TfsSvrInfo& i) { return !i.qry_init; },
         "Specified Transfer type and quarry is memory type, but keyword(%s) was \"no\". So it is ignored(must be initializing)."},
    };
    for (const unused_setting& row : kUnused) {
        if (row.stage != stage || !row.is_set(*this)) continue;
        // The formats are the literals above, each with one or two %s: the key, the section.
        TFSWAN(row.warning, row.key, section);
        // Resetting by key name leaves the default value to the key table, so a row's key must be
        // one that table knows.
        tfssvr_main_keys().ResetKey(*this, row.key);
    }
}

// Not a pure check: it resets settings, may create the unify file and hands the plug-in over. It
// has to run once the keys are in place, and on false the caller must clean up, as LoadIni does.
bool TfsSvrInfo::CheckSettings(TfsPluginMan* plugin_man, const char* section) {
    // True later when the output is just the line's data, which holds for no FORMAT at all and for
    // a plain "%L". It is cleared first because a server that only forwards skips the block that
    // sets it.
    form_passthrough = false;

    if (IsFileType()) {
        // With both types on, the file settings and the forwarding settings are all in use, so
        // neither stage drops anything.
        if (!IsTransType()) DropUnused(Unused::FileType, section);
        if (base_dir.empty()) {
            TFSERR("Specified Output file type, but keyword(%s) was not specified. It must be set.",
                   "FILE_BASEDIR");
            return false;
        }
        if (!unify_path.empty() && tfs_conf_check_only()) {
            // A check makes no file; the path stays as the start would make it.
            unify_path = base_dir + unify_path;
        } else if (!unify_path.empty()) {
            // Joined without a separator, so base_dir has to end in "/": "/out/" and "all.log"
            // give "/out/all.log". The member is emptied before the attempt, so a failure leaves
            // no half-built path, and afterwards takes the path that make_file_by_abs_path gave
            // back.
            const std::string joined = base_dir + unify_path;
            unify_path.clear();
            std::string real;
            if (!make_file_by_abs_path(joined.c_str(), 0666, real, true)) {
                TFSERR("Specified Output file type, and keyword(%s) set output unify file path(%s). but could not make file.",
                       "FILE_UNIFY", joined.c_str());
                return false;
            }
            unify_path = real;
        }
        // Without FORMAT the line's data goes out as it is, as if "%L" had been written.
        if (form_parts.empty()) {
            tfssvr_form_part part;
            part.kind = TFSSVR_FORM_DATA;
            form_parts.push_back(part);
            form_passthrough = true;
        } else if (form_parts.size() == 1 && form_parts.front().kind == TFSSVR_FORM_DATA) {
            form_passthrough = true;
        }
        // Just a warning: an empty time list renders as "", so the time parts add nothing to the
        // line.
        if (form_part_list_has_time(form_parts) && time_parts.empty()) {
            TFSWAN("Output file format has '%%T', but %s is not specified.", "FILE_TIMEFORM");
        }
        if (pending_plugin) {
            tfs_plugin_info* plugin = pending_plugin;
            // This path also becomes the key in plugin_map. With a unify file GetPlugin finds the
            // plug-in directly by its path; without one it finds the record by the base directory.
            plugin->output_path = unify_path.empty() ? base_dir : unify_path;
            plugin->output_mode = static_cast<mode_t>(TFSSVR_PLUGIN_OUTPUT_MODE);
            // Without a unify file the record is the template of the per-path plug-ins.
            plugin->not_execute = unify_path.empty();
            std::string why;
            if (tfs_conf_check_only()) {
                // A check registers nothing (no pipe is made); it only tries the command.
                if (!TfsPluginMan::CheckExecParam(plugin->BaseParam, why)) {
                    // A command that fails the test is logged and reported as an error, yet the
                    // function goes on, so one check can show later problems too.
                    TFSERR("keyword(%s) in section(%s): %s.", "PLUGIN", section, why.c_str());
                    const TfsKeyOrigin* at = main_keys_set_.Find("PLUGIN");
                    tfs_conf_report_add(TfsConfFinding::Error, at ? at->file : std::string(),
                                        at ? at->line : 0,
                                        "PLUGIN(" + plugin->BaseParam + ") of section(" +
                                            section + "): " + why);
                }
            } else if (!plugin_man || !plugin_man->AddPluginInfo(plugin)) {
                TFSERR("keyword(%s) in rule section(%s) is specified, but failed to adding it to plugin manager.",
                       "PLUGIN", section);
                return false;  // still pending, so the reset frees it
            }
            // Ownership passes to the map. If the pointer stayed here as well, Clean would delete
            // the record and still park it, and the destructor would free it a second time.
            pending_plugin = nullptr;
            plugin_map[plugin->output_path] = plugin;
        }
    }

    if (IsTransType()) {
        if (!IsFileType()) DropUnused(Unused::TransType, section);
        // A missing TRANSCONF is just mentioned and the load continues, whereas a file store
        // without QRYFILE fails it.
        if (trans_conf.empty()) {
            TFSMSG("Specified Transfer type, but keyword(%s) was not specified. You must set environments for transfer configuration",
                   "TRANSCONF");
        }
        if (is_memory) {
            // The memory store needs neither a file nor the choice to keep old contents, so both
            // settings go back to their defaults.
            DropUnused(Unused::MemoryStore, section);
        } else if (qry_file.empty()) {
            TFSERR("Specified Transfer type and quarry is file type, but keyword(%s) was not specified. It must be set.",
                   "QRYFILE");
            return false;
        }
    }
    return true;
}

bool TfsSvrInfo::ConvertOutput(std::string& out, const char* hostname, int32_t pid,
                               const char* file_path, const struct timespec* ts,
                               const char* data, size_t data_length, bool append) const {
    // Both refusals come before `out` is touched, so on false the caller's buffer still holds what
    // it held, including lines gathered earlier.
    if (!IsFileType()) {
        TFSERR("This is transfer mode, so could not convert string by formatting.");
        return false;
    }
    if (binary_transfer) {
        TFSERR("This is binary mode, so could not convert string by formatting.");
        return false;
    }
    if (append) {
        append_form_output_string(out, form_parts, time_parts, hostname, pid, file_path, ts, data,
                                  data_length);
    } else {
        make_form_output_string(out, form_parts, time_parts, hostname, pid, file_path, ts, data,
                                data_length);
    }
    return true;
}

tfs_plugin_info* TfsSvrInfo::GetPlugin(const std::string& output_path,
                                       const std::string& output_base,
                                       TfsPluginMan* plugin_man) {
    // An exact match covers the unify file's plug-in and the per-path plug-ins added below by
    // earlier calls. The record stays owned by this object. The map and the spare pipe path change
    // here without a lock, so callers must not run this concurrently.
    auto found = plugin_map.find(output_path);
    if (found != plugin_map.end()) return found->second;

    auto base = plugin_map.find(output_base);
    // not_execute marks the template that CheckSettings stored under the base directory. A plug-in
    // bound to a unify file has it false and is not copied for other paths. Null without a log
    // line means that no plug-in applies.
    if (base == plugin_map.end() || !base->second->not_execute) return nullptr;
    // The path comes from a received record: a per-path plug-in writes only below the base.
    if (!is_path_below_base(output_path, output_base)) {
        TFSERR("Output path(%s) is not a file below the output base(%s), so no plugin runs for it.",
               output_path.c_str(), output_base.c_str());
        return nullptr;
    }
    if (!plugin_man) {
        TFSERR("Internal error: something error occurred during run plugin.");
        return nullptr;
    }
    // Held by unique_ptr so that each early return below frees it. From the template just the
    // command is taken; path, pipe and flag are the record's own.
    auto plugin = std::make_unique<tfs_plugin_info>();
    plugin->BaseParam = base->second->BaseParam;
    plugin->output_path = output_path;
    plugin->output_mode = static_cast<mode_t>(TFSSVR_PLUGIN_OUTPUT_MODE);
    plugin->not_execute = false;
    // A pipe left over from a failed start is used before a new one is made. The swap empties the
    // spare, so two plug-ins cannot get the same pipe.
    if (!spare_pipe_path_.empty()) {
        plugin->pipe_path.swap(spare_pipe_path_);
        spare_pipe_path_.clear();
    } else if (!plugin_man->BuildNamedPipeFile(plugin->pipe_path)) {
        TFSERR("Failed to make named pipe file.");
        return nullptr;
    }
    if (!plugin_man->RunAddPlugin(plugin.get())) {
        TFSERR("Internal error: something error occurred during run plugin.");
        // A process has at most a few hundred pipes: a start that keeps failing (a template
        // naming a missing program, say) must not use them up line by line.
        spare_pipe_path_ = plugin->pipe_path;
        // The record is freed and not entered in the map, so the next line for this path tries the
        // start again, with the spare pipe.
        return nullptr;
    }
    // Released once the manager has accepted it; from here the map owns the record, and later
    // lines for the path end at the first lookup.
    tfs_plugin_info* added = plugin.release();
    plugin_map[output_path] = added;
    return added;
}

void TfsSvrInfo::Dump() const {
    if (conf_path.empty()) {
        TFSMSG("Not load Configuration yet.");
        return;
    }
    tfs_print_message("Configuration(file or json)  : %s", conf_path.c_str());
    tfs_print_message("tidefssvr = {");
    tfs_print_message("  type                       : %s", type_name(svr_type));
    // The values are those left by CheckSettings: the unify path is already joined with the base
    // directory, and unused settings show their defaults.
    tfs_print_message("  output base directory      : %s", base_dir.c_str());
    tfs_print_message("  unity file path            : %s", unify_path.c_str());
    tfs_print_message("  transfer configuration     : %s", trans_conf.c_str());
    tfs_print_message("  trans qryrelay plugin       : %s", dtor_plugin_path.c_str());
    tfs_print_message("  trans quarry type          : %s", is_memory ? "memory" : "file");
    tfs_print_message("  trans quarry file path     : %s", qry_file.c_str());
    tfs_print_message("  trans quarry initialize    : %s", yes_no(qry_init));
    tfs_print_message("  trans quarry full mapping  : %s", yes_no(qry_fullmap));
    tfs_print_message("  trans quarry mask bit      : %d", qry_maskbit);
    tfs_print_message("  trans quarry cmask bit     : %d", qry_cmaskbit);
    tfs_print_message("  trans quarry element cnt   : %d", qry_maxele);
    tfs_print_message("  trans quarry page size     : %zu", qry_pagesize);
    tfs_print_message("  trans quarry dtor thread   : %d", dtor_thread_count);
    tfs_print_message("  metrics listener           : %s",
                      metrics_address.empty() ? "(none)" : metrics_address.c_str());
    tfs_print_message("  delivery state file        : %s",
                      delivery_state.empty() ? "(beside the output)" : delivery_state.c_str());
    tfs_print_message("  time data format           : \"%s\"",
                      time_part_list_to_string(time_parts).c_str());
    // A file server without FORMAT shows "%L" here, because CheckSettings filled in that part.
    tfs_print_message("  data format                : \"%s\"",
                      form_part_list_to_string(form_parts).c_str());
    tfs_print_message("}");
}
