#include "lib/tfs_yaml_mapping.h"

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"

bool tfs_yaml_expect_start(yaml_parser_t* parser, yaml_event_type_t type) {
    TfsYamlEvent ev;
    if (!ev.Next(parser)) return false;
    if (ev.Type() == type) return true;
    if (type == YAML_MAPPING_START_EVENT) {
        TFSERR("Parsed event type is not start mapping(%d)", ev.Type());
    } else {
        TFSERR("Parsed event type is not start sequence(%d)", ev.Type());
    }
    return false;
}

bool tfs_yaml_walk_mapping(yaml_parser_t* parser, const TfsYamlMapping& walk) {
    TfsYamlEvent ev;
    std::string key;
    int key_line = 0;
    bool key_pending = false;  // a key has been read and its single value comes next
    for (;;) {
        if (!ev.Next(parser)) return false;
        const yaml_event_type_t type = ev.Type();
        if (type == YAML_MAPPING_END_EVENT) return true;
        if (type != YAML_SCALAR_EVENT) {
            walk.unexpected(ev, key_pending ? &key : nullptr, key_line);
            return false;
        }
        if (!key_pending) {
            // Copied, since reading the value deletes this event.
            key = ev.Text();
            key_line = ev.Line();
            const TfsYamlKeyStep step =
                walk.key ? walk.key(key, key_line, parser) : TfsYamlKeyStep::Scalar;
            if (step == TfsYamlKeyStep::Failed) return false;
            // After Taken the next event is a key again: in {a: 1, b: [2]} with b Taken, `pair`
            // sees only a, and the hook must consume [2] through its end event.
            key_pending = step == TfsYamlKeyStep::Scalar;
            continue;
        }
        key_pending = false;
        if (!walk.pair(key, key_line, ev.Text())) return false;
    }
}

std::string tfs_yaml_report_source() {
    TfsConfReport* report = tfs_conf_report();
    return report ? report->Source() : std::string();
}

void tfs_yaml_log_unexpected(const TfsYamlEvent& ev, const char* section) {
    TFSERR("Found unexpected yaml event(%d) in %s section.", ev.Type(), section);
}

void tfs_yaml_report_not_scalar(const TfsYamlEvent& ev, const char* section) {
    tfs_conf_report_add(TfsConfFinding::Error, tfs_yaml_report_source(), ev.Line(),
                        std::string("section(") + section +
                            ") holds a list or mapping where a key or a single value belongs");
}
