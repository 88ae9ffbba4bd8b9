// The walk over one YAML mapping of a section: its keys, each with its value, for the section
// loaders of tidefs and tidefssvr (a main section, a rule item). The loop over "a key, then its
// value" is written here once; a loader says what a key means, what a pair does, and what to
// say of an event that cannot stand where it stands.
//
// Nothing here keeps state between calls or takes a lock; the parser stays the caller's.
#pragma once

#include <yaml.h>

#include <functional>
#include <string>

#include "base/tfs_yaml.h"

// What a loader does once a key is read, before its value.
enum class TfsYamlKeyStep {
    Scalar,  // the value must be a single value: read it and hand the pair to `pair`
    Taken,   // the hook read the key's whole value itself (a list, a structure of its own)
    Failed,  // the walk fails (the hook has said why)
};

struct TfsYamlMapping {
    // Called with the key as written, the line it stands on (from 1) and the parser, which
    // stands just before the key's value. Empty: every value is a single value.
    std::function<TfsYamlKeyStep(const std::string& key, int line, yaml_parser_t* parser)> key;
    // A key with its single value; false fails the walk.
    std::function<bool(const std::string& key, int line, const std::string& value)> pair;
    // An event where a key or a single value belongs (a list, a mapping, an alias). `key` is
    // the key that waits for its value (null where a key belongs), `key_line` its line. The
    // hook logs and reports; the walk fails.
    std::function<void(const TfsYamlEvent& ev, const std::string* key, int key_line)> unexpected;
};

// Reads the next event and checks that it starts a mapping (YAML_MAPPING_START_EVENT) or a
// sequence (YAML_SEQUENCE_START_EVENT), as `type` says. False, logged, otherwise.
bool tfs_yaml_expect_start(yaml_parser_t* parser, yaml_event_type_t type);

// Walks a mapping whose start event has been read, up to and with its end event. True at the
// end; false on a parse failure (logged by TfsYamlEvent), an unexpected event, a hook's
// failure.
bool tfs_yaml_walk_mapping(yaml_parser_t* parser, const TfsYamlMapping& walk);

// The source the configuration report names for the YAML/JSON text being walked (the file, or
// "(JSON text)"); "" without a report.
std::string tfs_yaml_report_source();

// The loaders' words for an event that is not a single value where one belongs: the log line
// "Found unexpected yaml event(N) in SECTION section.", and the report (at the event's line)
// that the section holds a list or mapping where a key or a single value belongs.
void tfs_yaml_log_unexpected(const TfsYamlEvent& ev, const char* section);
void tfs_yaml_report_not_scalar(const TfsYamlEvent& ev, const char* section);
