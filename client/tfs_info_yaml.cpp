// YAML and JSON forms of the client configuration. The document's "TIDEFS" mapping holds the
// main-section keys and the rule lists "TIDEFS_RULE" and "TIDEFS_RULE_DIR"; keys mean what
// they mean in the INI form (tfs_info_keys.h).
#include <cerrno>
#include <memory>

#include "lib/tfs_conf_report.h"
#include "lib/tfs_dbg.h"
#include "lib/tfs_util.h"
#include "lib/tfs_yaml.h"
#include "tfs_info.h"
#include "tfs_info_keys.h"

namespace {

using YamlEvent = TfsYamlEvent;  // lib/tfs_yaml.h

// The source the report names (the file, or "(JSON text)").
std::string report_source() {
    TfsConfReport* report = tfs_conf_report();
    return report ? report->Source() : std::string();
}

// An ALLOW or DENY entry that cannot be used: a regular expression that does not compile, a
// replacement that refers to a group it lacks, an unclosed quote.
void report_unusable_pattern(int line, const std::string& text) {
    tfs_conf_report_add(TfsConfFinding::Error, report_source(), line,
                        "ALLOW/DENY entry(" + text +
                            ") is not a usable pattern, so it is skipped");
}

}  // namespace

bool TfsInfo::LoadYamlConf(const char* conf, bool is_string, mode_t file_mode, mode_t dir_mode,
                           uid_t uid, gid_t gid, TfsPluginMan* plugin_man) {
    auto loader = [&](yaml_parser_t* parser) {
        return LoadYamlMainSec(parser, file_mode, dir_mode, uid, gid, plugin_man);
    };
    if (!LoadYaml(conf, is_string, TFS_MAIN_SECTION, loader,
                  tfs_yaml_unknown_section_reporter())) {
        // A failure after the main section was read (a later syntax error, say) must not leave
        // rules behind in an unloaded configuration.
        Clean();
        return false;
    }
    conf_path = conf;
    root_mode = dir_mode;
    root_uid = uid;
    root_gid = gid;
    return true;
}

bool TfsInfo::LoadYamlMainSec(yaml_parser_t* parser, mode_t file_mode, mode_t dir_mode,
                              uid_t uid, gid_t gid, TfsPluginMan* plugin_man) {
    YamlEvent ev;
    if (!ev.Next(parser)) return false;
    if (ev.Type() != YAML_MAPPING_START_EVENT) {
        TFSERR("Parsed event type is not start mapping(%d)", ev.Type());
        return false;
    }
    auto fail = [&]() {
        Clean();
        return false;
    };

    std::string pending_key;
    int pending_line = 0;
    bool key_pending = false;
    const bool check_only = tfs_conf_check_only();
    for (;;) {
        if (!ev.Next(parser)) return fail();
        if (ev.Type() == YAML_MAPPING_END_EVENT) break;
        if (ev.Type() != YAML_SCALAR_EVENT) {
            TFSERR("Found unexpected yaml event(%d) in %s section.", ev.Type(), TFS_MAIN_SECTION);
            if (key_pending && !tfs_find_main_key(upper(pending_key))) {
                // A rule list under a misspelt name, most likely.
                tfs_conf_report_add(TfsConfFinding::UnknownSection, report_source(),
                                    pending_line,
                                    "unknown key(" + pending_key + ") in section(" +
                                        TFS_MAIN_SECTION + ") with a list or mapping (known: " +
                                        TFS_RULE_SECTION + ", " + TFS_RULE_DIR_SECTION + ", " +
                                        tfs_main_key_names() + ")");
            } else {
                tfs_conf_report_add(TfsConfFinding::Error, report_source(), ev.Line(),
                                    std::string("section(") + TFS_MAIN_SECTION +
                                        ") holds a list or mapping where a key or a single "
                                        "value belongs");
            }
            return fail();
        }
        if (!key_pending) {
            const std::string key = upper(ev.Text());
            if (key == TFS_RULE_SECTION || key == TFS_RULE_DIR_SECTION) {
                const bool is_dir = key == TFS_RULE_DIR_SECTION;
                if (!LoadYamlRuleSec(parser, file_mode, dir_mode, uid, gid, plugin_man, is_dir)) {
                    TFSERR("Something error occured in loading %s section.", key.c_str());
                    return fail();
                }
                continue;
            }
            pending_key = ev.Text();
            pending_line = ev.Line();
            key_pending = true;
            continue;
        }
        key_pending = false;
        const std::string key = upper(pending_key);
        const tfs_main_key* row = tfs_find_main_key(key);
        if (!row) {
            if (!tfs_report_unknown_key(report_source(), pending_line, pending_key,
                                        TFS_MAIN_SECTION, false)) {
                TFSWAN("Found unexpected key(%s) in %s section, thus skip this key and value.",
                       pending_key.c_str(), TFS_MAIN_SECTION);
            }
            continue;
        }
        const TfsKeyOutcome outcome =
            tfs_apply_main_key(*this, *row, key, ev.Text(), TFS_MAIN_SECTION);
        if (outcome != TfsKeyOutcome::Applied) {
            tfs_report_refused_value(report_source(), pending_line, pending_key, ev.Text(),
                                     TFS_MAIN_SECTION);
        }
        // A check goes on to report the faults after this one as well.
        if (outcome == TfsKeyOutcome::Fatal && !check_only) return fail();
    }
    if (!CheckStoreSettings(true)) return fail();
    return true;
}

bool TfsInfo::LoadYamlRuleSec(yaml_parser_t* parser, mode_t file_mode, mode_t dir_mode,
                              uid_t uid, gid_t gid, TfsPluginMan* plugin_man, bool is_dir) {
    const char* section = is_dir ? TFS_RULE_DIR_SECTION : TFS_RULE_SECTION;
    YamlEvent ev;
    if (!ev.Next(parser)) return false;
    if (ev.Type() != YAML_SEQUENCE_START_EVENT) {
        TFSERR("Parsed event type is not start sequence(%d)", ev.Type());
        return false;
    }
    std::unique_ptr<tfs_rule_build> build;
    std::string pending_key;
    int pending_line = 0;
    bool key_pending = false;
    auto fail = [&]() {
        build.reset();
        Clean();
        return false;
    };

    for (;;) {
        if (!ev.Next(parser)) return fail();
        const yaml_event_type_t type = ev.Type();
        if (type == YAML_MAPPING_START_EVENT) {
            if (build) {
                TFSERR("Already start yaml mapping event in %s section loop.", section);
                return fail();
            }
            build = std::make_unique<tfs_rule_build>(this, plugin_man, section, is_dir);
            build->plugin_file = report_source();
            build->plugin_line = ev.Line();
            key_pending = false;
            continue;
        }
        if (type == YAML_SCALAR_EVENT) {
            if (!build) {
                // A list item that is a plain scalar: there is no rule to apply it to.
                TFSERR("Found unexpected yaml event(%d) in %s section.", type, section);
                return fail();
            }
            if (!key_pending) {
                const std::string key = upper(ev.Text());
                if (key == TFS_KEY_ALLOW || key == TFS_KEY_DENY) {
                    tfs_match_list& pending = key == TFS_KEY_ALLOW ? build->allow : build->deny;
                    if (!LoadYamlAclPart(parser, pending)) {
                        TFSERR("Could not read the value of %s in %s section.", key.c_str(),
                               section);
                        return fail();
                    }
                    continue;
                }
                pending_key = ev.Text();
                pending_line = ev.Line();
                key_pending = true;
                continue;
            }
            key_pending = false;
            const std::string key = upper(pending_key);
            const tfs_rule_key* row = tfs_find_rule_key(key);
            if (!row) {
                if (!tfs_report_unknown_key(report_source(), pending_line, pending_key, section,
                                            true)) {
                    TFSWAN("Found unexpected key(%s) in %s section, thus skip this key and value.",
                           pending_key.c_str(), section);
                }
                continue;
            }
            if (tfs_apply_rule_key(*build, *row, key, ev.Text()) != TfsKeyOutcome::Applied) {
                tfs_report_refused_value(report_source(), pending_line, pending_key, ev.Text(),
                                         section);
            } else if (key == "PLUGIN") {
                build->plugin_file = report_source();
                build->plugin_line = pending_line;
            }
            continue;
        }
        if (type == YAML_MAPPING_END_EVENT) {
            if (!build) {
                TFSERR("Already stop yaml mapping event in %s section loop.", section);
                return fail();
            }
            const bool ok = FinishRule(*build, file_mode, dir_mode, uid, gid);
            build.reset();
            if (!ok) return fail();
            continue;
        }
        if (type == YAML_SEQUENCE_END_EVENT) {
            if (build) {
                TFSERR("Found yaml end sequence event, but not stop yaml mapping event in %s section loop.",
                       section);
                return fail();
            }
            break;
        }
        if (type == YAML_SEQUENCE_START_EVENT) {
            TFSERR("Found yaml sequence event(%d) as the value of key(%s) in %s section, but it must be a scalar.",
                   type, key_pending ? pending_key.c_str() : "", section);
            tfs_conf_report_add(TfsConfFinding::Error, report_source(), ev.Line(),
                                "key(" + (key_pending ? pending_key : std::string()) +
                                    ") in section(" + section + ") takes a single value");
            return fail();
        }
        TFSERR("Found unexpected yaml event(%d) in %s section.", type, section);
        return fail();
    }

    if (!InitializeOutputFiles()) {
        TFSERR("Could not initialize(make) some rule output file or directory.");
        return fail();
    }
    CheckBinaryMode();
    return true;
}

bool TfsInfo::LoadYamlAclPart(yaml_parser_t* parser, tfs_match_list& pending) {
    bool in_array = false;
    YamlEvent ev;
    for (;;) {
        if (!ev.Next(parser)) return false;
        const yaml_event_type_t type = ev.Type();
        if (type == YAML_SCALAR_EVENT) {
            const std::string text = ev.Text();
            if (text.empty()) {
                TFSMSG("allow(or deny)'s value in rule has nothing, this is any pattern hits.");
                pending.push_back(build_tfs_match_any());
            } else if (tfs_match_pattern* entry = build_tfs_match_pattern(text.c_str(), "")) {
                pending.push_back(entry);
            } else {
                TFSWAN("allow(or deny)'s value in rule is something wrong, so skip it.");
                report_unusable_pattern(ev.Line(), text);
            }
            if (!in_array) return true;
            continue;
        }
        if (type == YAML_SEQUENCE_START_EVENT) {
            if (!in_array) {
                in_array = true;
                continue;
            }
            if (!LoadYamlAclOneValue(parser, pending)) {
                TFSERR("allow(or deny)'s value in rule is something wrong.");
                return false;
            }
            if (!ev.Next(parser)) return false;
            if (ev.Type() != YAML_SEQUENCE_END_EVENT) {
                TFSERR("Could not find end of sequence for allow(or deny) one value.");
                return false;
            }
            continue;
        }
        if (type == YAML_SEQUENCE_END_EVENT && in_array) {
            TFSMSG("Found sequence end for allow/deny values array.");
            return true;
        }
        TFSERR("Parsed event type for allow/deny is not start sequence or scalar(%d)", type);
        return false;
    }
}

bool TfsInfo::LoadYamlAclOneValue(yaml_parser_t* parser, tfs_match_list& pending) {
    YamlEvent ev;
    if (!ev.Next(parser)) return false;
    if (ev.Type() != YAML_SCALAR_EVENT) {
        TFSERR("allow(or deny)'s first value type(%d) is ignore.", ev.Type());
        return false;
    }
    const std::string compptn = ev.Text();
    if (!ev.Next(parser)) return false;
    if (ev.Type() != YAML_SCALAR_EVENT) {
        TFSERR("allow(or deny)'s second value type(%d) is ignore.", ev.Type());
        return false;
    }
    const std::string replaceptn = ev.Text();
    const int line = ev.Line();
    if (compptn.empty()) {
        TFSMSG("allow(or deny)'s first value in rule has nothing, this is any pattern hits.");
        pending.push_back(build_tfs_match_any());
        return true;
    }
    if (tfs_match_pattern* entry = build_tfs_match_pattern(compptn.c_str(), replaceptn.c_str())) {
        pending.push_back(entry);
    } else {
        TFSWAN("allow(or deny)'s value in rule is something wrong, so skip it.");
        report_unusable_pattern(line, compptn + ", " + replaceptn);
    }
    return true;
}
