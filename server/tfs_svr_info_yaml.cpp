// YAML and JSON forms of the server configuration: the top-level key "TIDEFSSVR" holds a
// mapping of the main-section keys (tfs_svr_info_keys.cpp); the keys of other programs are
// stepped over by the walker (base/tfs_yaml.h).
#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_yaml.h"
#include "lib/tfs_conf_load.h"
#include "lib/tfs_yaml_mapping.h"
#include "server/tfs_svr_info.h"

bool TfsSvrInfo::LoadYaml(const char* conf, TfsPluginMan* plugin_man, bool is_string) {
    if (!check_conf_loadable(__func__, conf, conf_path, "config parameter is wrong.")) {
        return false;
    }
    bool main_seen = false;
    auto loader = [&](yaml_parser_t* parser) {
        if (main_seen) {
            TFSERR("main section(%s) is already set.", TFSSVR_MAIN_SECTION);
            return false;
        }
        main_seen = true;
        return LoadYamlMainSec(parser, plugin_man);
    };
    if (!::LoadYaml(conf, is_string, TFSSVR_MAIN_SECTION, loader,
                    tfs_yaml_unknown_section_reporter())) {
        // Also after a main section that loaded: a later fault leaves nothing half set.
        Clean();
        return false;
    }
    // Without the key the defaults are checked like an empty section (and, for the default
    // type, refused for want of FILE_BASEDIR).
    if (!main_seen && !CheckSettings(plugin_man, TFSSVR_MAIN_SECTION)) {
        Clean();
        return false;
    }
    conf_path = conf;
    return true;
}

bool TfsSvrInfo::LoadYamlMainSec(yaml_parser_t* parser, TfsPluginMan* plugin_man) {
    if (!tfs_yaml_expect_start(parser, YAML_MAPPING_START_EVENT)) return false;
    const std::string source = tfs_yaml_report_source();
    TfsYamlMapping walk;
    walk.pair = [&](const std::string& key, int line, const std::string& value) {
        return ApplyMainKey(key, value, TFSSVR_MAIN_SECTION, false, source, line);
    };
    walk.unexpected = [](const TfsYamlEvent& ev, const std::string*, int) {
        tfs_yaml_log_unexpected(ev, TFSSVR_MAIN_SECTION);
        tfs_yaml_report_not_scalar(ev, TFSSVR_MAIN_SECTION);
    };
    if (!tfs_yaml_walk_mapping(parser, walk) || !CheckSettings(plugin_man, TFSSVR_MAIN_SECTION)) {
        Clean();
        return false;
    }
    return true;
}
