// Configuration-source helpers of the corvex messaging library.
//
// One configuration text serves every program of a host: an INI file, a YAML file, a JSON
// file, or JSON text given inline (an option or an environment variable). These helpers tell
// the kinds apart, pick the text from the environment when no option gave one, and help the
// YAML walkers step over sections that belong to other programs.
//
// This library builds before the shared foundation and uses none of it: nothing here logs.
// Problems are reported through the results alone. All functions are reentrant and keep no
// state; a CVXYamlDataStack belongs to one walker at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <yaml.h>

// Results of check_cvxconf_type and check_cvxconf_type_ex.
enum CvxConfType : int {
    CVXCONF_NONE = -1,       // no text: null, empty or blanks only
    CVXCONF_UNUSABLE = 0,    // a text that is neither a readable file nor valid JSON text
    CVXCONF_INI_FILE = 1,
    CVXCONF_YAML_FILE = 2,
    CVXCONF_JSON_FILE = 3,
    CVXCONF_JSON_STRING = 4,
};

// Classifies a configuration text.
// - Text whose first non-blank character is "{" is inline JSON: 4 when it is one valid JSON
//   object (right_check_json_string), else 0.
// - Any other text is a file path. A path that does not name a readable regular file gives 0.
//   The extension decides the kind when it is known (case-insensitive): ".ini", ".conf" and
//   ".cfg" give 1; ".yaml" and ".yml" give 2; ".json" gives 3. Otherwise the first line that is
//   neither blank nor a "#" comment decides: "{" gives 3; "---", "%" or "- " gives 2; "[" gives
//   1 (an INI section header; a YAML configuration is a mapping); a line holding "=" before any
//   ": " gives 1, one holding ": " (or ending in ":") first gives 2; anything else gives 0.
//   A file of blanks and comments only gives 1 (an empty INI file loads as empty).
int check_cvxconf_type(const char* text);

// Like check_cvxconf_type, but when `text` has no text (null, empty or blanks only) it is
// taken from the environment, where a variable holding blanks only counts as unset:
// the variable named `file_var` first (its value must be a file: a result of 1, 2 or 3, else
// 0), then, when that is unset or empty, the variable named `json_var` (its value must be JSON
// text: 4, else 0). Both unset or empty: -1. The text used (the given one or the variable's
// value) is stored in `*out` when `out` is not null, which is cleared when there is none;
// `out` may point at the string that `text` comes from. Null variable names count as unset.
int check_cvxconf_type_ex(const char* text, const char* file_var, const char* json_var,
                          std::string* out);

// Gives a configuration key or value the form its reader uses. Keys and values are taken as
// written, so the text is left unchanged; the result is always true (the text is usable).
bool extract_conf_value(std::string& text);

// True when `text` is exactly one JSON object (RFC 8259 syntax, blanks allowed around it),
// which callers then use as written instead of as a file path. Null or empty text is false.
bool right_check_json_string(const char* text);

// The sections of the programs that share one configuration. An INI header names one of
// CORVEX, TIDEFS, TIDEFS_RULE, TIDEFS_RULE_DIR and TIDEFSSVR (written in brackets, compared as
// written, as the loaders compare them); a YAML/JSON document's top-level keys are CORVEX,
// TIDEFS and TIDEFSSVR (any case; the rule lists sit inside TIDEFS), and README, which holds
// notes since JSON has no comments. Each program skips the sections of the others; a name
// outside these lists belongs to no program, a misspelling most likely.
bool cvx_is_known_ini_section(const std::string& header);   // header with its brackets
bool cvx_is_known_top_key(const std::string& key);

// One entry of CVXYamlDataStack: the event that opened it and how many complete values have
// been added inside it. An entry opened by a scalar is a key still waiting for its value.
struct cvx_yaml_data_pair_type {
    yaml_event_type_t type;
    size_t count;
};

// Follows the events of a YAML value that a walker skips.
//
// A walker adds every event it does not handle itself; the stack tracks the nesting and tells
// when the skipped value is complete. The usual use: at the top level of a mapping the walker
// meets a key it does not know and adds that scalar; the stack then holds the key until its
// whole value has been added (a scalar or alias, or a sequence or mapping with everything
// nested in it), and is empty again after the value's last event. Stray containers (a document,
// sequence or mapping the walker did not expect) are followed the same way until they close.
//
// add() returns false when the events do not nest (an end event that closes nothing, or one
// that closes a container of another kind); the walker then stops. A scalar key followed
// directly by an end event was a lone scalar, not a key: it is dropped and the end event is
// taken as the end of the walker's own container, leaving the stack empty.
class CVXYamlDataStack {
public:
    CVXYamlDataStack();
    virtual ~CVXYamlDataStack();

    CVXYamlDataStack(const CVXYamlDataStack&) = delete;
    CVXYamlDataStack& operator=(const CVXYamlDataStack&) = delete;

    bool add(yaml_event_type_t type);
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void clear() { count_ = 0; }

private:
    bool push(yaml_event_type_t type);
    void value_done();

    cvx_yaml_data_pair_type* entries_;  // owned, grown by doubling
    size_t count_;
    size_t capacity_;
};

// Prints the library's version lines (version string and commit id of this build) to `fp`
// (standard output when null).
void corvex_print_version(FILE* fp);
