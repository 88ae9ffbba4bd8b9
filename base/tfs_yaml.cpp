/*
 * Walks a YAML or JSON text as libyaml events and hands the parser to a loader when a key of the
 * top mapping matches the wanted one. LoadYaml prepares the input and owns parser and file;
 * LoadYamlTopLevel pulls events and lets HandleEvent decide on each. Values of other keys are
 * stepped over with a skip stack, and while it is not empty the position flags stand still. The
 * loader shares the same parser, so it takes its section's events out of the stream itself. Syntax
 * errors, unopenable files and unknown sections also go to the configuration report when there is
 * one.
 */
#include "base/tfs_yaml.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "ext/corvex/conf/cvx_conf.h"

namespace {

bool IsProgramKey(const yaml_event_t& event, const char* key) {
    // An absent or empty key matches nothing, so each key of the top mapping then goes to the
    // `other` callback and is skipped.
    if (key == nullptr || *key == '\0') return false;
    const char* text = reinterpret_cast<const char*>(event.data.scalar.value);
    size_t length = event.data.scalar.length;
    // The lengths must agree because strncasecmp looks at `length` characters only: the text
    // "TIDEFS" would otherwise match the key "TIDEFSSVR" on its first six.
    return text != nullptr && strlen(key) == length && strncasecmp(text, key, length) == 0;
}

// A parse failure for the configuration report: what libyaml says, at the line it marks.
void report_syntax_fault(const yaml_parser_t* parser) {
    TfsConfReport* report = tfs_conf_report();
    if (!report) return;
    // libyaml counts lines from 0 and the report from 1, hence the added one.
    report->Add(TfsConfFinding::Error, report->Source(),
                static_cast<int>(parser->problem_mark.line) + 1,
                std::string("YAML/JSON syntax error: ") +
                    (parser->problem ? parser->problem : "unknown problem"));
}

// The walk's position: which of the stream, a document and the top mapping have been entered.
struct WalkState {
    bool in_stream = false;
    bool in_document = false;
    bool in_mapping = false;
    // While this is not empty, the events belong to a value being passed over and the three flags
    // above do not change.
    CVXYamlDataStack skip;
};

// A scalar outside the top mapping (a document that is one scalar, as an empty document is)
// is a whole value by itself, not a key that waits for one. Left on the skip stack it would
// swallow the document end after it, and the next document would be skipped unread.
bool StackLoneScalar(WalkState& st) {
    if (!st.skip.add(YAML_SCALAR_EVENT)) return false;
    st.skip.clear();
    return true;
}

// Handles one event; the result is the continue flag.
bool HandleEvent(WalkState& st, yaml_parser_t* parser, const yaml_event_t& event, const char* key,
                 const TfsYamlSecLoader& loader, const TfsYamlOtherKey& other) {
    // Read once before the event is handled. In "other: {a: 1}" the key fills the stack, so the
    // inner mapping's start and end go to it; otherwise that end would clear `in_mapping` and the
    // keys after it would no longer be recognised.
    const bool skipping = !st.skip.empty();
    const yaml_event_type_t type = event.type;

    switch (type) {
    case YAML_NO_EVENT:
        TFSMSG("There is no yaml event in loop");
        return true;

    case YAML_STREAM_START_EVENT:
        if (skipping) {
            TFSMSG("Found start yaml stream event in skipping event loop");
            return st.skip.add(type);
        }
        if (!st.in_stream) {
            st.in_stream = true;
            TFSMSG("Start yaml stream event in loop");
            return true;
        }
        TFSMSG("Already start yaml stream event in loop, Thus stacks this event.");
        return st.skip.add(type);

    case YAML_STREAM_END_EVENT:
        if (skipping) {
            TFSMSG("Found stop yaml stream event in skipping event loop");
            return st.skip.add(type);
        }
        if (st.in_stream) {
            st.in_stream = false;
            TFSMSG("Stop yaml stream event in loop");
            return true;
        }
        TFSMSG("Already stop yaml stream event in loop, Thus stacks this event.");
        return st.skip.add(type);

    case YAML_DOCUMENT_START_EVENT:
        if (skipping) {
            TFSMSG("Found start yaml document event in skipping event loop");
            return st.skip.add(type);
        }
        if (!st.in_stream) {
            TFSMSG("Found start yaml document event before yaml stream event in loop, Thus stacks "
                   "this event.");
            return st.skip.add(type);
        }
        if (st.in_document) {
            TFSMSG("Already start yaml document event in loop, Thus stacks this event.");
            return st.skip.add(type);
        }
        st.in_document = true;
        TFSMSG("Start yaml document event in loop");
        return true;

    case YAML_DOCUMENT_END_EVENT:
        if (skipping) {
            TFSMSG("Found stop yaml document event in skipping event loop");
            return st.skip.add(type);
        }
        if (st.in_document) {
            // Clearing the flag lets a further document in the same stream be entered and searched
            // in the same way.
            st.in_document = false;
            TFSMSG("Stop yaml document event in loop");
            return true;
        }
        TFSMSG("Already stop yaml document event in loop, Thus stacks this event.");
        return st.skip.add(type);

    case YAML_ALIAS_EVENT:
        TFSMSG("Got yaml alias(anchor) event in loop, but we does not support this event. Thus "
               "skip this event.");
        // Inside a skipped value the alias still stands for one value: the stack must count it,
        // or the key after "unknown: *anchor" would be taken for that key's value.
        return skipping ? st.skip.add(type) : true;

    case YAML_SCALAR_EVENT:
        if (skipping) {
            TFSMSG("Got yaml scalar event in skipping event loop");
            return st.skip.add(type);
        }
        if (!st.in_stream) {
            TFSMSG("Got yaml scalar event before yaml stream event in loop, Thus stacks this "
                   "event.");
            return StackLoneScalar(st);
        }
        if (!st.in_document) {
            TFSMSG("Got yaml scalar event before yaml document event in loop, Thus stacks this "
                   "event.");
            return StackLoneScalar(st);
        }
        if (!st.in_mapping) {
            TFSMSG("Got yaml scalar event before yaml mapping event in loop, Thus stacks this "
                   "event.");
            return StackLoneScalar(st);
        }
        if (IsProgramKey(event, key)) {
            // The loader starts right after the key event and has to consume exactly the key's
            // value. Events it left unread would be taken here as keys of the top mapping. An
            // empty loader counts as a failure, and if the key occurs again the loader runs again.
            if (loader && loader(parser)) return true;
            TFSERR("Something error occured in loading %s section.", key);
            return false;
        }
        TFSMSG("Got yaml scalar event in loop, but unknown keyword(%s) for me. Thus stacks this "
               "event.",
               reinterpret_cast<const char*>(event.data.scalar.value));
        // The callback only observes: it gets the name and its line counted from 1, and cannot
        // stop the walk. The name is built from pointer and length, since a scalar may contain a
        // NUL byte.
        if (other) {
            other(std::string(reinterpret_cast<const char*>(event.data.scalar.value),
                              event.data.scalar.length),
                  static_cast<int>(event.start_mark.line) + 1);
        }
        // Stacking the key is what causes its value to be skipped: the next event finds the stack
        // non-empty and goes there instead of being compared as a key.
        return st.skip.add(type);

    case YAML_SEQUENCE_START_EVENT:
        if (skipping) {
            TFSMSG("Found start yaml sequence event in skipping event loop");
        } else {
            TFSMSG("Found start yaml sequence event before top level event in loop, Thus stacks "
                   "this event.");
        }
        // The walk has no flag for sequences. A document whose top level is a list goes to the
        // skip stack from its start event on, and its scalars are not compared with the key.
        return st.skip.add(type);

    case YAML_SEQUENCE_END_EVENT:
        if (skipping) {
            TFSMSG("Found stop yaml sequence event in skipping event loop");
        } else {
            TFSMSG("Found stop yaml sequence event before top level event in loop, Thus stacks "
                   "this event.");
        }
        return st.skip.add(type);

    case YAML_MAPPING_START_EVENT:
        if (skipping) {
            TFSMSG("Found start yaml mapping event in skipping event loop");
            return st.skip.add(type);
        }
        if (!st.in_stream) {
            TFSMSG("Found start yaml mapping event before yaml stream event in loop, Thus stacks "
                   "this event.");
            return st.skip.add(type);
        }
        if (!st.in_document) {
            TFSMSG("Found start yaml mapping event before yaml document event in loop, Thus stacks "
                   "this event.");
            return st.skip.add(type);
        }
        if (!st.in_mapping) {
            // Only the direct keys of this mapping are compared with the wanted key; deeper
            // mappings are read by the loader or go to the skip stack.
            st.in_mapping = true;
            TFSMSG("Start yaml mapping event in loop");
            return true;
        }
        TFSMSG("Already start yaml mapping event in loop, Thus stacks this event.");
        return st.skip.add(type);

    case YAML_MAPPING_END_EVENT:
        if (skipping) {
            TFSMSG("Found stop yaml mapping event in skipping event loop");
            return st.skip.add(type);
        }
        if (st.in_mapping) {
            st.in_mapping = false;
            TFSMSG("Stop yaml mapping event in loop");
            return true;
        }
        TFSMSG("Already stop yaml mapping event in loop, Thus stacks this event.");
        return st.skip.add(type);
    }
    // An event type this libyaml does not document: follow it like any stray event.
    return st.skip.add(type);
}

}  // namespace

TfsYamlOtherKey tfs_yaml_unknown_section_reporter() {
    // The lambda captures nothing and asks for the report on each call, so it can be created
    // before a report is set up and does nothing while there is none.
    return [](const std::string& name, int line) {
        // A section meant for another program is no finding, so known names leave before the
        // report is touched.
        if (cvx_is_known_top_key(name)) return;
        TfsConfReport* report = tfs_conf_report();
        if (!report) return;
        report->Add(TfsConfFinding::UnknownSection, report->Source(), line,
                    "unknown section " + name +
                        " is read by no program (known: TIDEFS, TIDEFSSVR, CORVEX)");
    };
}

// True means that the stream was read to its end without an error, not that the key was found: a
// text without the section also gives true. A caller that needs the section has to note in its
// loader that it ran.
bool LoadYamlTopLevel(yaml_parser_t* parser, const char* key, const TfsYamlSecLoader& loader,
                      const TfsYamlOtherKey& other) {
    WalkState state;
    bool go_on = true;
    for (;;) {
        yaml_event_t event;
        // A failed parse yields no event to delete, so this path returns directly. The mark in the
        // parser still tells where the text broke.
        if (!yaml_parser_parse(parser, &event)) {
            TFSERR("Could not parse event. errno = %d", errno);
            TFSMSG("yaml parser reports \"%s\" at line %zu column %zu",
                   parser->problem ? parser->problem : "unknown problem",
                   parser->problem_mark.line + 1, parser->problem_mark.column + 1);
            report_syntax_fault(parser);
            return false;
        }
        go_on = HandleEvent(state, parser, event, key, loader, other);
        // The type is read before the delete, which zeroes the event. After the stream end libyaml
        // keeps succeeding with empty events, so missing the end here would keep the loop running
        // for ever.
        const bool stream_end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (!go_on || stream_end) break;
    }
    return go_on;
}

// In file mode the caller receives the open file in `fp` and has to close it; in text mode `fp` is
// null and the call cannot fail. A false result therefore means that fopen failed, with its errno
// still set.
bool TfsYamlSetInput(yaml_parser_t* parser, const char* conf, bool is_string, FILE** fp) {
    *fp = nullptr;
    if (is_string) {
        // JSON allows tabs around the text, where the YAML scanner refuses a tab that starts
        // a line outside a flow collection: give it the text without its outer blanks.
        const char* begin = conf + strspn(conf, " \t\r\n");
        // A tab, {"a":1} and a newline start with strlen 8 after the leading tab is passed, and
        // the loop cuts that to 7. A text of blanks alone ends with length 0, which is an empty
        // input.
        size_t length = strlen(begin);
        while (length > 0 && strchr(" \t\r\n", begin[length - 1]) != nullptr) --length;
        // libyaml keeps the pointer and does not copy the text, so `conf` must stay alive and
        // unchanged until the parser is deleted.
        yaml_parser_set_input_string(parser, reinterpret_cast<const unsigned char*>(begin),
                                     length);
        return true;
    }
    // Close-on-exec: a program that another thread starts meanwhile must not inherit it.
    *fp = fopen(conf, "re");
    if (*fp == nullptr) return false;
    yaml_parser_set_input_file(parser, *fp);
    return true;
}

bool LoadYaml(const char* conf, bool is_string, const char* key, const TfsYamlSecLoader& loader,
              const TfsYamlOtherKey& other) {
    if (conf == nullptr) {
        TFSERR("configuration is empty.");
        return false;
    }
    if (TfsConfReport* report = tfs_conf_report()) {
        // Set before any parsing, because the syntax and unknown-section findings ask the report
        // for its source and would otherwise name the previous input.
        report->SetSource(is_string ? "(JSON text)" : conf);
    }
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        TFSERR("Failed to initialize yaml parser");
        return false;
    }
    FILE* fp = nullptr;
    if (!TfsYamlSetInput(&parser, conf, is_string, &fp)) {
        // Saved first: logging may change errno, and the value is used again for the report's
        // text.
        int err = errno;
        TFSERR("Could not open configuration file(%s). errno = %d", conf, err);
        tfs_conf_report_add(TfsConfFinding::Error, conf, 0,
                            std::string("could not open the configuration: ") + strerror(err));
        // The parser was already initialised and owns buffers, so it is released on this path as
        // well.
        yaml_parser_delete(&parser);
        return false;
    }
    bool result = LoadYamlTopLevel(&parser, key, loader, other);
    // The parser refers to the file until it is deleted, so the file is closed after it. In text
    // mode there is no file to close.
    yaml_parser_delete(&parser);
    if (fp != nullptr) fclose(fp);
    return result;
}

void TfsYamlEvent::Reset() {
    // The flag makes repeated calls harmless and keeps an event that was never filled from being
    // deleted.
    if (valid) {
        yaml_event_delete(&event);
        valid = false;
    }
}

bool TfsYamlEvent::Next(yaml_parser_t* parser) {
    // The parser overwrites the event without freeing it, so the old one has to go first. Pointers
    // into the previous event's scalar end here; a caller that needs the text longer must copy it
    // before the next call.
    Reset();
    if (!yaml_parser_parse(parser, &event)) {
        TFSERR("Could not parse event. errno = %d", errno);
        report_syntax_fault(parser);
        return false;
    }
    // Set only after a successful parse; after a failure the object holds no event and Reset has
    // nothing to free.
    valid = true;
    return true;
}
