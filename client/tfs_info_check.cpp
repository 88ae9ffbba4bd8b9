// The configuration check of tidefs (-t).
#include <sys/stat.h>
#include <unistd.h>

#include "base/tfs_conf_report.h"
#include "client/tfs_info.h"

// Hands tfs_conf_check a callback that loads the configuration into a local TfsInfo, destroyed
// when the callback returns.
int tfs_check_configuration(const char* conf) {
    return tfs_conf_check(conf, "tidefs",
                          "give -o conf=FILE, -o json=TEXT, TFSCONFFILE or TFSJSONCONF", [conf] {
                              TfsInfo info;
                              // umask can only be read by setting it, so the second call restores
                              // it; mask 022 gives files 0644, directories 0755.
                              const mode_t mask = umask(0);
                              umask(mask);
                              return info.Load(conf, S_IFREG | (0666 & ~mask),
                                               S_IFDIR | (0777 & ~mask), getuid(), getgid(),
                                               nullptr);
                          });
}
