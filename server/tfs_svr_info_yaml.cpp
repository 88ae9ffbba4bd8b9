// YAML and JSON forms of the server configuration: the top-level key "TIDEFSSVR" holds a
// mapping of the main-section keys (tfs_svr_info_keys.cpp); the keys of other programs are
// stepped over by the walker (lib/tfs_yaml.h).
#include "lib/tfs_conf_load.h"
#include "lib/tfs_conf_report.h"
#include "lib/tfs_dbg.h"
#include "lib/tfs_yaml.h"
#include "tfs_svr_info.h"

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
    TfsYamlEvent ev;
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
    TfsConfReport* report = tfs_conf_report();
    const std::string source = report ? report->Source() : std::string();
    for (;;) {
        if (!ev.Next(parser)) return fail();
        const yaml_event_type_t type = ev.Type();
        if (type == YAML_MAPPING_END_EVENT) break;
        if (type != YAML_SCALAR_EVENT) {
            TFSERR("Found unexpected yaml event(%d) in %s section.", type, TFSSVR_MAIN_SECTION);
            tfs_conf_report_add(TfsConfFinding::Error, source, ev.Line(),
                                std::string("section(") + TFSSVR_MAIN_SECTION +
                                    ") holds a list or mapping where a key or a single value "
                                    "belongs");
            return fail();
        }
        if (!key_pending) {
            pending_key = ev.Text();
            pending_line = ev.Line();
            key_pending = true;
            continue;
        }
        key_pending = false;
        if (!ApplyMainKey(pending_key, ev.Text(), TFSSVR_MAIN_SECTION, false, source,
                          pending_line)) {
            return fail();
        }
    }
    if (!CheckSettings(plugin_man, TFSSVR_MAIN_SECTION)) return fail();
    return true;
}
