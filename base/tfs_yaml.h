// YAML configuration walker shared by tidefs, tidefssvr and the corvex node.
//
// A configuration in YAML, in a JSON file or as inline JSON text (JSON is read as YAML) is a
// top-level mapping whose keys name the sections of the programs that share it. Each program
// knows one top-level key ("TIDEFS", "TIDEFSSVR", "CORVEX"; compared case-insensitively) and
// passes it with its own section loader; every other key is stepped over with its whole value
// through a CVXYamlDataStack, so one file can carry the sections of all programs.
//
// The parser and the file belong to LoadYaml for one call; the loader is called synchronously
// and must not keep the parser. Nothing here holds a lock or keeps state between calls.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <yaml.h>

// A program's section loader. Called with the parser positioned just after the program key's
// scalar event: it must consume exactly that key's value (its first parse gives the value's
// first event) and return true on success, false on failure. Program objects and arguments
// travel in the callable's captures.
using TfsYamlSecLoader = std::function<bool(yaml_parser_t* parser)>;

// Called for each top-level key that the walk steps over (every key but the program's own),
// with the key's text and the line it starts on (from 1).
using TfsYamlOtherKey = std::function<void(const std::string& key, int line)>;

// An other-key callback for the programs' loaders: a key that belongs to no program of the
// system (cvx_is_known_top_key) is reported as an unknown section to the thread's
// configuration report (base/tfs_conf_report.h), at the line it starts on.
TfsYamlOtherKey tfs_yaml_unknown_section_reporter();

// Sets an initialised parser's input to a source as LoadYaml reads it: inline YAML/JSON text
// (`is_string`) without the blanks around it, or the file at `conf`, opened close-on-exec into
// `*fp`, which the caller closes after yaml_parser_delete (null for text). False, with errno
// from fopen and nothing logged, when the file cannot be opened.
bool TfsYamlSetInput(yaml_parser_t* parser, const char* conf, bool is_string, FILE** fp);

// Opens the source and walks it: `conf` is inline YAML/JSON text when `is_string` is set (the
// classifier reported inline JSON; blanks around it are left out, since the YAML scanner
// refuses a tab that starts a line outside braces), else the path of a YAML or JSON file. The parser and the
// file are released on every path. False when the parser cannot be set up, the file cannot be
// opened, or the walk fails.
// With a configuration report set, it is told the source (TfsConfReport::SetSource), and a
// file that cannot be opened and a syntax fault (at the line libyaml marks) are reported.
bool LoadYaml(const char* conf, bool is_string, const char* key, const TfsYamlSecLoader& loader,
              const TfsYamlOtherKey& other = {});

// The top-level event walk over an initialised parser with its input set. Tracks stream,
// document and top mapping; calls `loader` for each occurrence of `key` in the top mapping
// (a false result fails the walk with "Something error occured in loading %s section.");
// skips every other key with its value, and stray events, through a skip stack; ignores
// aliases. Ends at the stream end with true, or with false on a parse error, a failed loader
// or events that do not nest. The parser stays owned by the caller.
// `other`, when set, is called for each key stepped over.
bool LoadYamlTopLevel(yaml_parser_t* parser, const char* key, const TfsYamlSecLoader& loader,
                      const TfsYamlOtherKey& other = {});

// One parsed event for a section loader, deleted when the next one is parsed and when the
// object goes. Next logs "Could not parse event. errno = %d" on a parse failure (and reports
// the fault, at its line, to the thread's configuration report).
struct TfsYamlEvent {
    yaml_event_t event{};
    bool valid = false;

    TfsYamlEvent() = default;
    ~TfsYamlEvent() { Reset(); }
    TfsYamlEvent(const TfsYamlEvent&) = delete;
    TfsYamlEvent& operator=(const TfsYamlEvent&) = delete;

    void Reset();
    bool Next(yaml_parser_t* parser);
    yaml_event_type_t Type() const { return event.type; }
    // The line the event starts on, from 1.
    int Line() const { return static_cast<int>(event.start_mark.line) + 1; }
    // The scalar's text; only for a scalar event.
    std::string Text() const {
        return std::string(reinterpret_cast<const char*>(event.data.scalar.value),
                           event.data.scalar.length);
    }
};
