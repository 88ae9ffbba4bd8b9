// YAML and JSON forms of the client configuration. The document's "TIDEFS" mapping holds the
// main-section keys and the rule lists "TIDEFS_RULE" and "TIDEFS_RULE_DIR"; keys mean what
// they mean in the INI form (tfs_info_keys.h).
#include <cerrno>
#include <memory>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "base/tfs_yaml.h"
#include "client/tfs_info.h"
#include "client/tfs_info_keys.h"
#include "lib/tfs_yaml_mapping.h"

namespace {

// An ALLOW or DENY entry that cannot be used: a regular expression that does not compile, a
// replacement that refers to a group it lacks, an unclosed quote.
void report_unusable_pattern(int line, const std::string& text) {
    tfs_conf_report_add(TfsConfFinding::Error, tfs_yaml_report_source(), line,
                        "ALLOW/DENY entry(" + text +
                            ") is not a usable pattern, so it is skipped");
}

// A list where a rule key's single value (or a rule) belongs; `key` is the key that waits
// for its value, or null.
void report_list_value(const TfsYamlEvent& ev, const std::string* key, const char* section) {
    // A null key comes from the rule loop, where a nested list stands in place of a rule. Both
    // messages then show an empty name, as in "key()".
    const std::string name = key ? *key : std::string();
    TFSERR("Found yaml sequence event(%d) as the value of key(%s) in %s section, but it must be a scalar.",
           ev.Type(), name.c_str(), section);
    tfs_conf_report_add(TfsConfFinding::Error, tfs_yaml_report_source(), ev.Line(),
                        "key(" + name + ") in section(" + section + ") takes a single value");
}

}  // namespace

// Loads in two stages: the loader reads the main section and adds its rules to this object, and
// the fields below are set only once LoadYaml has succeeded. The mode and owner arguments go
// through unchanged to each rule's FinishRule, and dir_mode, uid and gid also become the
// attributes of the root directory.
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
    // A non-empty conf_path is what marks a configuration as loaded: path lookups and attribute
    // setters refuse to work without it. It is therefore set after the last step that can fail.
    // With is_string it holds the configuration text itself.
    conf_path = conf;
    root_mode = dir_mode;
    root_uid = uid;
    root_gid = gid;
    return true;
}

// Walks the main mapping with three hooks: key picks out the rule lists, pair applies a scalar
// through the key table, and unexpected reports any other value. Rules are added while the walk is
// still running, so a failure must undo them with Clean.
bool TfsInfo::LoadYamlMainSec(yaml_parser_t* parser, mode_t file_mode, mode_t dir_mode,
                              uid_t uid, gid_t gid, TfsPluginMan* plugin_man) {
    if (!tfs_yaml_expect_start(parser, YAML_MAPPING_START_EVENT)) return false;
    const std::string source = tfs_yaml_report_source();
    // Inside a lambda __func__ names the lambda's own call operator, so the name is taken out
    // here.
    const char* func = __func__;  // the hooks log as this loader
    TfsYamlMapping walk;
    // The rule lists are keys of the main section with a value of their own structure.
    walk.key = [&](const std::string& key, int, yaml_parser_t* p) {
        // Names are compared in upper case, so "tidefs_rule" opens a rule list as well. Messages
        // still get the key as it was written.
        const std::string name = upper(key);
        if (name != TFS_RULE_SECTION && name != TFS_RULE_DIR_SECTION) {
            return TfsYamlKeyStep::Scalar;
        }
        const bool is_dir = name == TFS_RULE_DIR_SECTION;
        // The list is read from the same parser up to its sequence end, so Taken tells the walk
        // that the value has already been consumed.
        if (LoadYamlRuleSec(p, file_mode, dir_mode, uid, gid, plugin_man, is_dir)) {
            return TfsYamlKeyStep::Taken;
        }
        TFSERR_AS(func, "Something error occured in loading %s section.", name.c_str());
        return TfsYamlKeyStep::Failed;
    };
    walk.pair = [&](const std::string& key, int line, const std::string& value) {
        const std::string name = upper(key);
        return tfs_main_keys().Take(*this, tfs_key_text{key, name, value, "main", TFS_MAIN_SECTION},
                                    tfs_key_place{source, line, false}, &main_keys_set);
    };
    walk.unexpected = [&](const TfsYamlEvent& ev, const std::string* key, int key_line) {
        tfs_yaml_log_unexpected(ev, TFS_MAIN_SECTION);
        // A key the table knows was given the wrong kind of value; one it does not know is
        // reported as an unknown section, with the names that would have been accepted.
        if (key && !tfs_main_keys().Find(upper(*key))) {
            // A rule list under a misspelt name, most likely.
            tfs_conf_report_add(TfsConfFinding::UnknownSection, source, key_line,
                                "unknown key(" + *key + ") in section(" + TFS_MAIN_SECTION +
                                    ") with a list or mapping (known: " + TFS_RULE_SECTION +
                                    ", " + TFS_RULE_DIR_SECTION + ", " +
                                    tfs_main_keys().Names() + ")");
        } else {
            tfs_yaml_report_not_scalar(ev, TFS_MAIN_SECTION);
        }
    };
    // The store settings depend on several keys, which may come in any order, so they are checked
    // only after the whole mapping has been read.
    if (!tfs_yaml_walk_mapping(parser, walk) || !CheckStoreSettings(true)) {
        Clean();
        return false;
    }
    return true;
}

// Reads one rule list, one mapping per rule, until its sequence end. Any other event, or a rule
// that fails, leaves the loop for the Clean at the bottom, which drops the rules of earlier items
// too.
bool TfsInfo::LoadYamlRuleSec(yaml_parser_t* parser, mode_t file_mode, mode_t dir_mode,
                              uid_t uid, gid_t gid, TfsPluginMan* plugin_man, bool is_dir) {
    const char* section = is_dir ? TFS_RULE_DIR_SECTION : TFS_RULE_SECTION;
    if (!tfs_yaml_expect_start(parser, YAML_SEQUENCE_START_EVENT)) return false;
    const std::string source = tfs_yaml_report_source();
    const char* func = __func__;  // the hooks log as this loader

    // One item of the list, its mapping start read at `line`: a rule. The rule being built is
    // released when this returns, before a failed load cleans up.
    auto load_rule = [&](int line) {
        // A fresh build for each item: defaults, pending entries and key origins do not carry over
        // from one rule to the next.
        tfs_rule_build build(this, plugin_man, section, is_dir);
        build.section_file = source;
        build.section_line = line;
        TfsYamlMapping walk;
        walk.key = [&](const std::string& key, int, yaml_parser_t* p) {
            const std::string name = upper(key);
            if (name != TFS_KEY_ALLOW && name != TFS_KEY_DENY) return TfsYamlKeyStep::Scalar;
            if (LoadYamlAclPart(p, name == TFS_KEY_ALLOW ? build.allow : build.deny)) {
                return TfsYamlKeyStep::Taken;
            }
            TFSERR_AS(func, "Could not read the value of %s in %s section.", name.c_str(),
                      section);
            return TfsYamlKeyStep::Failed;
        };
        walk.pair = [&](const std::string& key, int key_line, const std::string& value) {
            const std::string name = upper(key);
            return tfs_rule_keys().Take(build, tfs_key_text{key, name, value, "rule", section},
                                        tfs_key_place{source, key_line, false}, &build.keys);
        };
        walk.unexpected = [&](const TfsYamlEvent& ev, const std::string* key, int) {
            if (ev.Type() == YAML_MAPPING_START_EVENT) {
                TFSERR_AS(func, "Already start yaml mapping event in %s section loop.", section);
            } else if (ev.Type() == YAML_SEQUENCE_START_EVENT) {
                report_list_value(ev, key, section);
            } else {
                tfs_yaml_log_unexpected(ev, section);
            }
        };
        // FinishRule needs the complete mapping, since ALLOW, DENY and the scalar keys may come in
        // any order. If the walk fails it is not called, and the build still owns the rule and its
        // entries.
        return tfs_yaml_walk_mapping(parser, walk) &&
               FinishRule(build, file_mode, dir_mode, uid, gid);
    };

    TfsYamlEvent ev;
    for (;;) {
        if (!ev.Next(parser)) break;
        const yaml_event_type_t type = ev.Type();
        if (type == YAML_SEQUENCE_END_EVENT) {
            // Runs at the end of each list, so a configuration with both rule lists comes here
            // twice, the second time with the rules of the first list already present.
            if (!InitializeOutputFiles()) {
                TFSERR("Could not initialize(make) some rule output file or directory.");
                break;
            }
            CheckBinaryMode();
            return true;
        }
        if (type == YAML_MAPPING_START_EVENT) {
            if (!load_rule(ev.Line())) break;
            continue;
        }
        if (type == YAML_MAPPING_END_EVENT) {
            TFSERR("Already stop yaml mapping event in %s section loop.", section);
        } else if (type == YAML_SEQUENCE_START_EVENT) {
            report_list_value(ev, nullptr, section);
        } else {
            // A list item that is a plain scalar: there is no rule to apply it to.
            tfs_yaml_log_unexpected(ev, section);
        }
        break;
    }
    // The callers clean up again when this returns false, so Clean has to tolerate being repeated
    // on an already emptied object.
    Clean();
    return false;
}

// Accepts one scalar, or a list whose items are scalars or [pattern, replacement] pairs. For [a,
// [b, c]] the first sequence start sets in_array, "a" is added with an empty replacement, the
// inner start hands b and c to LoadYamlAclOneValue, and the last sequence end returns. An empty
// list is valid and adds nothing. Entries added before a failure stay in pending, whose owner
// releases them.
bool TfsInfo::LoadYamlAclPart(yaml_parser_t* parser, tfs_match_list& pending) {
    bool in_array = false;
    TfsYamlEvent ev;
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
            // Outside a list the single scalar is the whole value, so reading stops here even if
            // the pattern was skipped; another Next would consume the rule's following key.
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
            // LoadYamlAclOneValue leaves the inner list's end unread. A third element, as in [a,
            // b, c], is found here and fails the load.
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

// Reads exactly two scalars, so a one-element list fails when its sequence end arrives in place of
// the second. An unusable pattern is only skipped and still returns true, unlike a wrong event
// type.
bool TfsInfo::LoadYamlAclOneValue(yaml_parser_t* parser, tfs_match_list& pending) {
    TfsYamlEvent ev;
    if (!ev.Next(parser)) return false;
    if (ev.Type() != YAML_SCALAR_EVENT) {
        TFSERR("allow(or deny)'s first value type(%d) is ignore.", ev.Type());
        return false;
    }
    // Kept as a string because the same event object is reused for the second scalar.
    const std::string compptn = ev.Text();
    if (!ev.Next(parser)) return false;
    if (ev.Type() != YAML_SCALAR_EVENT) {
        TFSERR("allow(or deny)'s second value type(%d) is ignore.", ev.Type());
        return false;
    }
    const std::string replaceptn = ev.Text();
    // This is the line of the replacement, which differs from the pattern's when the pair is
    // spread over several lines.
    const int line = ev.Line();
    // With an empty pattern the replacement is read but not used: ["", x] becomes a plain
    // match-any entry.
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
