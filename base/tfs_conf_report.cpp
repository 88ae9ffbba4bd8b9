#include "base/tfs_conf_report.h"

#include <syslog.h>

#include "base/tfs_dbg.h"
#include "ext/corvex/conf/cvx_conf.h"

namespace {

thread_local TfsConfReport* current_report = nullptr;

// A start's warning about a section or key nobody reads: shown at every log level, since the
// lines that section or key was meant to steer are lost without a word otherwise.
void log_visible_warning(const std::string& line) {
    if (tfs_dbg_foreground) {
        tfs_dbg_write(0, "WAN", LOG_WARNING, __func__, __LINE__, "%s", line.c_str());
        return;
    }
    // In the background the mask of a quiet level would keep the warning out of syslog.
    const int mask = setlogmask(0);
    setlogmask(mask | LOG_MASK(LOG_WARNING));
    tfs_dbg_write(0, "WAN", LOG_WARNING, __func__, __LINE__, "%s", line.c_str());
    setlogmask(mask);
    // The start-up's standard error still reaches whoever started it.
    if (!tfs_dbg_lines_to_stderr()) fprintf(stderr, "WARNING - %s\n", line.c_str());
}

}  // namespace

void TfsConfReport::Add(TfsConfFinding::Kind kind, const std::string& file, int line,
                        const std::string& text) {
    TfsConfFinding finding;
    finding.kind = kind;
    finding.file = file;
    finding.line = line;
    finding.text = text;
    if (!check_only_) {
        // A start: only what nobody reads is news; the rest has its log line already.
        if (kind == TfsConfFinding::Error) return;
        log_visible_warning(Format(finding));
    }
    findings_.push_back(std::move(finding));
}

std::string TfsConfReport::Format(const TfsConfFinding& finding) {
    std::string out;
    if (!finding.file.empty()) out += finding.file + ":";
    if (finding.line > 0) out += std::to_string(finding.line) + ":";
    if (!out.empty()) out += " ";
    return out + finding.text;
}

void TfsConfReport::Print(FILE* stream, const char* program) const {
    for (const TfsConfFinding& finding : findings_) {
        fprintf(stream, "%s: %s\n", program, Format(finding).c_str());
    }
    fflush(stream);
}

TfsConfReport* tfs_conf_report() { return current_report; }

bool tfs_conf_check_only() { return current_report != nullptr && current_report->CheckOnly(); }

void tfs_conf_report_add(TfsConfFinding::Kind kind, const std::string& file, int line,
                         const std::string& text) {
    if (current_report) current_report->Add(kind, file, line, text);
}

TfsConfReportScope::TfsConfReportScope(TfsConfReport* report) : previous_(current_report) {
    current_report = report;
}

TfsConfReportScope::~TfsConfReportScope() { current_report = previous_; }

int tfs_conf_check(const char* conf, const char* program, const char* missing_hint,
                   const std::function<bool()>& load) {
    TfsConfReport report(true);
    bool loaded = false;
    const int type = check_cvxconf_type(conf);
    if (type == CVXCONF_NONE) {
        report.Add(TfsConfFinding::Error, "", 0, std::string("no configuration: ") + missing_hint);
    } else if (type == CVXCONF_UNUSABLE) {
        report.Add(TfsConfFinding::Error, conf, 0,
                   "is neither a readable configuration file nor JSON text");
    } else {
        TfsConfReportScope scope(&report);
        loaded = load();
    }
    return tfs_conf_check_verdict(report, loaded, program);
}

int tfs_conf_check_verdict(const TfsConfReport& report, bool loaded, const char* program) {
    fflush(stdout);
    report.Print(stderr, program);
    if (loaded && report.Empty()) {
        printf("configuration OK\n");
        fflush(stdout);
        return 0;
    }
    if (report.Empty()) {
        // The load failed on something its log line (above) names without a place.
        fprintf(stderr, "%s: the configuration was refused.\n", program);
    }
    return 1;
}
