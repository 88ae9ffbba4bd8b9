// The configuration check of tidefssvr (-t).
#include "base/tfs_conf_report.h"
#include "server/tfs_svr_info.h"

// Runs the server's own loader as a callback of tfs_conf_check and returns that function's result
// unchanged.
int tfssvr_check_configuration(const char* conf) {
    return tfs_conf_check(conf, "tidefssvr",
                          "give -conf FILE, -json TEXT, TFSSVRCONFFILE or TFSSVRJSONCONF", [conf] {
                              // Local to the callback, so the settings object is gone once the
                              // check returns.
                              TfsSvrInfo info;
                              return info.Load(conf, nullptr);
                          });
}
