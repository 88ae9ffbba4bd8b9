// What a configuration load found that the operator has to see: sections and keys that no
// program reads (a misspelling, most likely, which would otherwise go unnoticed), values that
// were refused, files and syntax that could not be read, each with the file and line where
// it was found.
//
// The loaders of tidefs and tidefssvr report into the report of their thread, which a
// TfsConfReportScope sets for the duration of a load; with none set nothing is collected. Two
// uses:
//   - a start (check_only false): an unknown section or key is logged at once as a warning
//     that shows whatever the log level, where the log goes (and, in the background, also on
//     the standard error of the start, which whoever started it sees); everything else
//     keeps its own log line;
//   - a check (check_only true, the programs' -t): everything is collected for Print, and
//     the loaders skip what a start would make (output files and directories, named pipes,
//     plug-in registration) but still check the values, and go on after a refused key so
//     that one run reports every fault.
// A report belongs to the thread that set its scope; nothing here takes a lock.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct TfsConfFinding {
    enum Kind {
        UnknownSection,  // a section (INI header, top-level YAML/JSON key) no program reads
        UnknownKey,      // a key the section's program does not know
        Error,           // a refused value, an unreadable file, a syntax fault
    };
    Kind kind = Error;
    std::string file;  // file path, "(JSON text)" for inline text, "" when there is no place
    int line = 0;      // from 1; 0 when there is none
    std::string text;
};

class TfsConfReport {
public:
    explicit TfsConfReport(bool check_only) : check_only_(check_only) {}

    bool CheckOnly() const { return check_only_; }

    // Where the YAML/JSON text being walked comes from (LoadYaml sets it): the file path, or
    // "(JSON text)" for inline text. Findings of the YAML loaders name it.
    void SetSource(const std::string& source) { source_ = source; }
    const std::string& Source() const { return source_; }

    void Add(TfsConfFinding::Kind kind, const std::string& file, int line,
             const std::string& text);

    const std::vector<TfsConfFinding>& Findings() const { return findings_; }
    bool Empty() const { return findings_.empty(); }

    // One line per finding on `stream`, "program: file:line: text" ("file:" and "line:" left
    // out where there is none).
    void Print(FILE* stream, const char* program) const;

    static std::string Format(const TfsConfFinding& finding);

private:
    bool check_only_;
    std::string source_;
    std::vector<TfsConfFinding> findings_;
};

// The report of the calling thread, or null.
TfsConfReport* tfs_conf_report();
// True while a check-only report is set: skip the side effects of a start.
bool tfs_conf_check_only();

// Adds to the calling thread's report, if there is one. `line` is from 1 (0: none).
void tfs_conf_report_add(TfsConfFinding::Kind kind, const std::string& file, int line,
                         const std::string& text);

// Sets `report` as the calling thread's report until the scope ends (the previous one is
// restored then).
class TfsConfReportScope {
public:
    explicit TfsConfReportScope(TfsConfReport* report);
    ~TfsConfReportScope();
    TfsConfReportScope(const TfsConfReportScope&) = delete;
    TfsConfReportScope& operator=(const TfsConfReportScope&) = delete;

private:
    TfsConfReport* previous_;
};

// A program's configuration check (-t) of the text `conf` (check_cvxconf_type): a missing
// text is a finding "no configuration: " + `missing_hint`, text that is neither a readable
// file nor JSON one that says so; otherwise `load` runs with a check-only report set as the
// thread's. Returns tfs_conf_check_verdict's status, printed under `program`'s name.
int tfs_conf_check(const char* conf, const char* program, const char* missing_hint,
                   const std::function<bool()>& load);

// The end of a check: prints the findings on standard error and, when the load succeeded and
// found nothing, "configuration OK" on standard output. Returns the exit status, 0 or 1.
int tfs_conf_check_verdict(const TfsConfReport& report, bool loaded, const char* program);
