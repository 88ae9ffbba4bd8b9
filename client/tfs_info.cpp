/*
 * Turns a configuration into main settings and a rule table, and tears both down again. Load picks
 * a loader by the form of conf; LoadIni walks the lines section by section, gathers each rule in a
 * tfs_rule_build and hands it to FinishRule, which stores it in rule_map by target path. Checks
 * that need the whole configuration run after the last section, and LoadIni fills in conf_path
 * only once they have passed. A failure after the lines are read goes through Clean. Plug-in
 * records outlive their rules: they are parked and freed in the destructor.
 */
#include "client/tfs_info.h"

#include <memory>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_ini.h"
#include "base/tfs_util.h"
#include "client/tfs_info_keys.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_conf_load.h"
#include "lib/tfs_plugin.h"

namespace {

// The string is built on first use, so it exists whenever the setter or getter is called. The
// getter hands out a reference to this one string, so a later set also changes what earlier
// callers see. No lock guards it.
std::string& mount_point_text() {
    static std::string text;
    return text;
}

// A clock failure is not fatal: the time becomes zero, so rules loaded afterwards carry zero start
// and modification times.
void stamp_start_time(struct timespec& ts) {
    if (!set_now_timespec(ts, true)) {
        TFSWAN("Failed to initialize start time, but continue...");
        ts = {};
    }
}

// The empty test must come first, because front and back are undefined on an empty string. A lone
// "[" is no header, since its last character is not "]".
bool is_section_header(const std::string& line) {
    return !line.empty() && line.front() == '[' && line.back() == ']';
}

}  // namespace

void tfs_set_mount_point_text(const std::string& path) { mount_point_text() = path; }

const std::string& tfs_get_mount_point_text() { return mount_point_text(); }

// The list holds plain pointers, so its entries must be freed by hand. A rule that comes through
// ReleaseRule has a null plugin here, and deleting null does nothing.
tfs_rule::~tfs_rule() {
    release_tfs_match_list(match_list);
    delete plugin;
}

TfsInfo::TfsInfo(const char* conf, mode_t file_mode, mode_t dir_mode, uid_t uid, gid_t gid,
                 TfsPluginMan* plugin_man) {
    ResetSettings();
    // Stamped before Load, because FinishRule copies start_time into each rule.
    stamp_start_time(start_time);
    if (conf && conf[0] != '\0' && plugin_man) {
        (void)Load(conf, file_mode, dir_mode, uid, gid, plugin_man);
    }
}

TfsInfo::~TfsInfo() {
    // Clean has to run before the loop: it parks the records of the rules still in the table, and
    // the loop then frees those together with the ones parked earlier.
    Clean();
    for (tfs_plugin_info* plugin : parked_plugins_) {
        delete plugin;
    }
    parked_plugins_.clear();
}

// Takes no lock itself; Clean calls it with rule_lock held. It leaves the rules, start_time and
// output_error alone.
void TfsInfo::ResetSettings() {
    tfs_main_keys().Reset(*this);
    main_keys_set.Clear();
    conf_path.clear();
    root_mode = 0;
    root_uid = 0;
    root_gid = 0;
}

void TfsInfo::ParkPlugin(tfs_plugin_info* plugin) {
    if (!plugin) return;
    // The manager may still list it; it must never be started for a rule that is gone.
    plugin->not_execute = true;
    // Nothing checks for duplicates, and the destructor deletes each entry, so a record may be
    // parked only once. The caller must drop its own pointer afterwards, as ReleaseRule does.
    parked_plugins_.push_back(plugin);
}

void TfsInfo::ReleaseRule(tfs_rule* rule) {
    if (!rule) return;
    ParkPlugin(rule->plugin);
    // Without this the rule's destructor would delete the record that was just parked, leaving a
    // dangling pointer in parked_plugins_ and perhaps in the plug-in manager.
    rule->plugin = nullptr;
    delete rule;
}

bool TfsInfo::Clean() {
    // All of it under rule_lock: the file-tree lookups read conf_path, the root's attributes
    // and start_time under that lock, and FUSE threads go on looking paths up after the stop's
    // Clean, until the unmount. (The main-section values are the transfer manager's to guard:
    // its calls read them only inside its call guard, which Clean waits for.)
    grapnel::SpinLockGuard hold(rule_lock);
    ResetSettings();
    for (auto& entry : rule_map) {
        ReleaseRule(entry.second);
    }
    // Until this line the map holds pointers to freed rules; rule_lock keeps lookups from seeing
    // them. Rule addresses kept elsewhere, such as file handles, are invalid from here on.
    rule_map.clear();
    stamp_start_time(start_time);
    return true;
}

bool TfsInfo::CheckBinaryMode() {
    if (!binary_transfer) return true;
    for (auto& entry : rule_map) {
        tfs_rule* rule = entry.second;
        if (rule->match_list.empty()) continue;
        TFSERR("Rule for %s has matching list, but the process run BINARY TRANSFER MODE, Thus ALL MATCHING RULE is ignored!!!",
               rule->target_path.c_str());
        release_tfs_match_list(rule->match_list);
    }
    return true;
}

// The memory flag is tested first, so a memory store is called "memory" even when a file path is
// also set.
const char* TfsInfo::StoreTypeName() const {
    if (is_memory) return "memory";
    return qry_file.empty() ? "temporary file" : "file";
}

// Only a store with a file of its own may turn off initialising or full mapping. For example,
// is_memory false with an empty qry_file and qry_init false is refused as a "temporary file"
// store. With check_memory_file false, a memory store with a path skips the conflict test but
// still has to pass the two flag tests.
bool TfsInfo::CheckStoreSettings(bool check_memory_file) const {
    if (!is_memory && !qry_file.empty()) {
        return true;  // a store file of its own may be kept or mapped in part
    }
    if (check_memory_file && is_memory && !qry_file.empty()) {
        TFSERR("Specified memory type quarry, but quarry file path(%s) is specified.",
               qry_file.c_str());
        return false;
    }
    if (!qry_init) {
        TFSERR("quarry type is %s, but specified initialize flag as false.", StoreTypeName());
        return false;
    }
    if (!qry_fullmap) {
        TFSERR("quarry type is %s, but specified full mapping flag as false.", StoreTypeName());
        return false;
    }
    return true;
}

// On false the rule stays with build, so the caller discards it by dropping build. On true the
// rule belongs to rule_map and build.rule is null.
bool TfsInfo::FinishRule(tfs_rule_build& build, mode_t file_mode, mode_t dir_mode, uid_t uid,
                         gid_t gid) {
    tfs_rule* rule = build.rule;
    if (build.is_dir && rule->target_path.empty()) {
        // A directory rule without a place would make the mount root a directory rule.
        TFSERR("rule section(%s) is a directory rule without TARGET, so it could not be loaded.",
               build.section.c_str());
        return false;
    }
    // Only the list that makes exceptions to the default is kept. With deny_default true, two
    // ALLOW entries and one DENY entry, match_list ends up with the two ALLOW entries and the DENY
    // entry is freed.
    if (rule->deny_default) {
        if (!build.deny.empty()) {
            TFSWAN("rule section(%s) is Default Deny from All, but it has some DENY keywords, so skip those and continue...",
                   build.section.c_str());
            release_tfs_match_list(build.deny);
        }
        // Swapping moves the owned pointers instead of copying them, so no entry has two owners.
        rule->match_list.swap(build.allow);
    } else {
        if (!build.allow.empty()) {
            TFSWAN("rule section(%s) is Default Allow from All, but it has some ALLOW keywords, so skip those and continue...",
                   build.section.c_str());
            release_tfs_match_list(build.allow);
        }
        rule->match_list.swap(build.deny);
    }
    if (rule->plugin) {
        tfs_plugin_info* plugin = rule->plugin;
        plugin->not_execute = build.is_dir;  // a directory's record is a per-file template
        plugin->output_mode = build.is_dir ? dir_mode : file_mode;
        if (!rule->output_path.empty() && rule->output_path.front() == '/') {
            plugin->output_path = rule->output_path;
        } else {
            // A relative output is taken as below the mount point: with the mount at "/mnt/t",
            // "log/a" becomes "/mnt/t/log/a". Only the plug-in's copy changes here; the rule's own
            // output_path is left as it was read.
            plugin->output_path = tfs_get_mount_point_text() + "/" + rule->output_path;
        }
        // Registered only now, complete. A rule whose plug-in cannot be registered fails the
        // load: left without it, the rule would write its lines, unfiltered, straight into its
        // output file.
        if (tfs_conf_check_only()) {
            // A check registers nothing (no pipe is made); it only tries the command.
            std::string why;
            if (!TfsPluginMan::CheckExecParam(plugin->BaseParam, why)) {
                TFSERR("keyword(PLUGIN) in rule section(%s): %s.", build.section.c_str(),
                       why.c_str());
                // The finding points at the PLUGIN line when its origin is known, otherwise at the
                // section header. The load is not failed, so a check can go on to report later
                // findings too.
                const TfsKeyOrigin* at = build.keys.Find("PLUGIN");
                tfs_conf_report_add(TfsConfFinding::Error, at ? at->file : build.section_file,
                                    at ? at->line : build.section_line,
                                    "PLUGIN(" + plugin->BaseParam + ") of section(" +
                                        build.section + "): " + why);
            }
        } else if (!build.plugin_man || !build.plugin_man->AddPluginInfo(plugin)) {
            TFSERR("keyword(PLUGIN) in rule section(%s) has plugin, but failed to set it to plugin manager.",
                   build.section.c_str());
            return false;
        }
    }
    // The mode word brings its type bits along, and those are what IsDirectory later tests.
    rule->mode = build.is_dir ? dir_mode : file_mode;
    rule->uid = uid;
    rule->gid = gid;
    rule->size = build.is_dir ? static_cast<int64_t>(get_system_pagesize()) : 0;
    rule->start_time = start_time;
    rule->last_time = start_time;

    build.rule = nullptr;  // from here on the table owns it
    // When two sections name the same target, the later one wins. The earlier rule's plug-in may
    // already be registered, so the rule goes through ReleaseRule and not a plain delete.
    auto found = rule_map.find(rule->target_path);
    if (found != rule_map.end()) {
        ReleaseRule(found->second);
        found->second = rule;
    } else {
        rule_map.emplace(rule->target_path, rule);
    }
    return true;
}

bool TfsInfo::Load(const char* conf, mode_t file_mode, mode_t dir_mode, uid_t uid, gid_t gid,
                   TfsPluginMan* plugin_man) {
    const int type = check_cvxconf_type(conf);
    switch (type) {
    case CVXCONF_NONE:
    case CVXCONF_UNUSABLE:
        TFSERR("Parameter configuration file or json string is wrong.");
        return false;
    case CVXCONF_INI_FILE:
        return LoadIni(conf, file_mode, dir_mode, uid, gid, plugin_man);
    case CVXCONF_JSON_STRING:
        return LoadYamlConf(conf, true, file_mode, dir_mode, uid, gid, plugin_man);
    // What is left are configurations held in a file that is not INI; the flag tells the YAML
    // loader that conf is a path and not the text itself.
    default:
        return LoadYamlConf(conf, false, file_mode, dir_mode, uid, gid, plugin_man);
    }
}

namespace {

// None lasts until the first header, and keys found there are reported. Other covers sections this
// loader does not read, whose keys are skipped without a report.
enum class IniSection { None, Main, Rule, Other };

// Adds one ALLOW or DENY line to the pending list; `at` is where the line stands.
void add_ini_acl(const std::string& key, const std::string& value, const std::string& section,
                 const tfs_ini_origin& at, tfs_match_list& pending) {
    // The number of elements decides: none gives a match-anything entry, one a pattern, two a
    // pattern with its replacement. More than two, or a pattern that cannot be built, drops this
    // line only and the load continues.
    strlst_t elements;
    parse_ini_value_list(value, elements);
    if (elements.empty()) {
        TFSMSG("keyword(%s)'s value(%s) in rule section(%s) has nothing, this is any pattern hits.",
               key.c_str(), value.c_str(), section.c_str());
        pending.push_back(build_tfs_match_any());
        return;
    }
    if (elements.size() > 2) {
        TFSWAN("keyword(%s)'s value(%s) in rule section(%s) has nothing or too many elements, so skip it.",
               key.c_str(), value.c_str(), section.c_str());
        tfs_conf_report_add(TfsConfFinding::Error, at.file, at.line,
                            "value(" + value + ") of key(" + key + ") in section(" + section +
                                ") has more than a pattern and its replacement");
        return;
    }
    const std::string& compptn = elements.front();
    const std::string replaceptn = elements.size() == 2 ? elements.back() : std::string();
    tfs_match_pattern* entry = build_tfs_match_pattern(compptn.c_str(), replaceptn.c_str());
    if (!entry) {
        TFSWAN("keyword(%s)'s value(%s) in rule section(%s) is something wrong, so skip it.",
               key.c_str(), value.c_str(), section.c_str());
        tfs_conf_report_add(TfsConfFinding::Error, at.file, at.line,
                            "value(" + value + ") of key(" + key + ") in section(" + section +
                                ") is not a usable pattern (a regular expression that does not "
                                "compile, or an unclosed quote)");
        return;
    }
    pending.push_back(entry);
}

}  // namespace

bool TfsInfo::LoadIni(const char* path, mode_t file_mode, mode_t dir_mode, uid_t uid, gid_t gid,
                      TfsPluginMan* plugin_man) {
    strlst_t lines;
    strlst_t loaded;
    tfs_ini_origin_list origins;
    // Returns directly and not through fail, since fail calls Clean: a load refused because a
    // configuration is already loaded must not wipe that configuration.
    if (!read_ini_conf(__func__, path, conf_path, lines, loaded, origins)) return false;
    const std::string main_header = std::string("[") + TFS_MAIN_SECTION + "]";
    const std::string rule_header = std::string("[") + TFS_RULE_SECTION + "]";
    const std::string rule_dir_header = std::string("[") + TFS_RULE_DIR_SECTION + "]";

    IniSection section = IniSection::None;
    bool main_seen = false;
    std::unique_ptr<tfs_rule_build> build;  // the rule section being read

    // Ends the section being read; false when that fails the load.
    auto end_section = [&]() -> bool {
        // Leaving the main section tests only the conflict between memory type and file path; the
        // flag tests wait for the end of the file.
        if (section == IniSection::Main) {
            if (is_memory && !qry_file.empty()) {
                TFSERR("Specified memory type quarry, but quarry file path(%s) is specified.",
                       qry_file.c_str());
                return false;
            }
        } else if (section == IniSection::Rule && build) {
            const bool ok = FinishRule(*build, file_mode, dir_mode, uid, gid);
            // Dropped on success and failure alike. After success FinishRule has already taken the
            // rule out, so it survives in the table.
            build.reset();
            return ok;
        }
        return true;
    };
    auto fail = [&]() -> bool {
        build.reset();  // the rule being built is discarded
        // Also releases the rules stored from earlier sections, so no half-read table is left
        // behind.
        Clean();
        return false;
    };

    size_t index = 0;
    for (const std::string& line : lines) {
        // lines and origins run in parallel. The index advances here, ahead of every continue, so
        // that skipped lines do not shift the places reported for later ones.
        const tfs_ini_origin& at = origins[index++];
        if (is_section_header(line)) {
            // A section has no end mark of its own; the next header closes it. This must happen
            // before section and build are overwritten below.
            if (!end_section()) return fail();
            if (line == main_header) {
                if (main_seen) {
                    TFSERR("main section(%s) is already set.", main_header.c_str());
                    return fail();
                }
                main_seen = true;
                section = IniSection::Main;
            } else if (line == rule_header || line == rule_dir_header) {
                section = IniSection::Rule;
                build = std::make_unique<tfs_rule_build>(this, plugin_man, line,
                                                         line == rule_dir_header);
                build->section_file = at.file;
                build->section_line = at.line;
            } else {
                section = IniSection::Other;
                // Sections that belong to other programs sharing the file pass silently, and only
                // unknown names are reported. The keys of both are skipped.
                if (!cvx_is_known_ini_section(line)) {
                    tfs_conf_report_add(TfsConfFinding::UnknownSection, at.file, at.line,
                                        "unknown section " + line +
                                            " is read by no program (known: [TIDEFS], "
                                            "[TIDEFS_RULE], [TIDEFS_RULE_DIR], [TIDEFSSVR], "
                                            "[CORVEX])");
                }
            }
            continue;
        }
        if (section == IniSection::Other) continue;
        std::string key;
        std::string value;
        parse_ini_keyvalue(line, key, value);
        if (section == IniSection::None) {
            // Every program reads keys only inside its sections.
            tfs_conf_report_add(TfsConfFinding::UnknownKey, at.file, at.line,
                                "key(" + key + ") before the first section is read by no "
                                               "program");
            continue;
        }
        const tfs_key_place place{at.file, at.line, true};
        if (section == IniSection::Main) {
            if (!tfs_main_keys().Take(*this,
                                      tfs_key_text{key, key, value, "main", main_header.c_str()},
                                      place, &main_keys_set)) {
                return fail();
            }
            continue;
        }
        // ALLOW and DENY may repeat, and each line appends an entry in file order, so they bypass
        // the key table. build is set whenever section is Rule: both are set together at the
        // header, and end_section resets build only when the section is over.
        if (key == TFS_KEY_ALLOW || key == TFS_KEY_DENY) {
            add_ini_acl(key, value, build->section, at,
                        key == TFS_KEY_ALLOW ? build->allow : build->deny);
            continue;
        }
        if (!tfs_rule_keys().Take(
                *build, tfs_key_text{key, key, value, "rule", build->section.c_str()}, place,
                &build->keys)) {
            return fail();
        }
    }
    // No header follows the last section, so it is closed here; without this call a rule at the
    // end of the file would be lost.
    if (!end_section()) return fail();

    // Passes false because end_section has already tested the memory and path conflict.
    if (!CheckStoreSettings(false)) return fail();
    // Needs the complete table: an output under the mount point may be served by a rule that
    // stands later in the file.
    if (!InitializeOutputFiles()) {
        TFSERR("Could not initialize(make) some rule output file or directory.");
        return fail();
    }
    // Runs after all sections because the main section, with its binary setting, may come after
    // the rules it affects.
    CheckBinaryMode();
    conf_path = path;
    root_mode = dir_mode;
    root_uid = uid;
    root_gid = gid;
    return true;
}
