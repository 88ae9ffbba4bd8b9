// The configuration check of tidefs (-t).
#include <sys/stat.h>
#include <unistd.h>

#include "ext/corvex/conf/cvx_conf.h"
#include "base/tfs_conf_report.h"
#include "client/tfs_info.h"

int tfs_check_configuration(const char* conf) {
    TfsConfReport report(true);
    bool loaded = false;
    const int type = check_cvxconf_type(conf);
    if (type == CVXCONF_NONE) {
        report.Add(TfsConfFinding::Error, "", 0,
                   "no configuration: give -o conf=FILE, -o json=TEXT, TFSCONFFILE or "
                   "TFSJSONCONF");
    } else if (type == CVXCONF_UNUSABLE) {
        report.Add(TfsConfFinding::Error, conf, 0,
                   "is neither a readable configuration file nor JSON text");
    } else {
        TfsConfReportScope scope(&report);
        TfsInfo info;
        const mode_t mask = umask(0);
        umask(mask);
        loaded = info.Load(conf, S_IFREG | (0666 & ~mask), S_IFDIR | (0777 & ~mask), getuid(),
                           getgid(), nullptr);
    }
    return tfs_conf_check_verdict(report, loaded, "tidefs");
}
