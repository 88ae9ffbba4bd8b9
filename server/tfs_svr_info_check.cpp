// The configuration check of tidefssvr (-t).
#include "ext/corvex/conf/cvx_conf.h"
#include "base/tfs_conf_report.h"
#include "server/tfs_svr_info.h"

int tfssvr_check_configuration(const char* conf) {
    TfsConfReport report(true);
    bool loaded = false;
    const int type = check_cvxconf_type(conf);
    if (type == CVXCONF_NONE) {
        report.Add(TfsConfFinding::Error, "", 0,
                   "no configuration: give -conf FILE, -json TEXT, TFSSVRCONFFILE or "
                   "TFSSVRJSONCONF");
    } else if (type == CVXCONF_UNUSABLE) {
        report.Add(TfsConfFinding::Error, conf, 0,
                   "is neither a readable configuration file nor JSON text");
    } else {
        TfsConfReportScope scope(&report);
        TfsSvrInfo info;
        loaded = info.Load(conf, nullptr);
    }
    return tfs_conf_check_verdict(report, loaded, "tidefssvr");
}
