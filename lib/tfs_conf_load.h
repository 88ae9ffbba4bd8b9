// The first steps the configuration loaders of tidefs and tidefssvr share. Each logs under the
// name of the loader that called it (func), as the loader's own statements would.
#pragma once

#include <string>

#include "base/tfs_ini.h"
#include "base/tfs_util.h"

// True when conf names something (else empty_message is logged) and no configuration is
// loaded yet, that is loaded_path (the loader's conf_path) is empty (else the refusal names
// conf).
bool check_conf_loadable(const char* func, const char* conf, const std::string& loaded_path,
                         const char* empty_message);

// The prologue of an INI loader: check_conf_loadable with "conffile is empty.", then the clean
// lines of path read into lines (read_ini_file_contents, loaded as it documents). False, logged,
// on either failure; lines is then to be discarded.
bool read_ini_conf(const char* func, const char* path, const std::string& loaded_path,
                   strlst_t& lines, strlst_t& loaded);
// The same, with the origin of every line (read_ini_file_contents); a file that cannot be
// read is also reported to the thread's configuration report (tfs_conf_report.h).
bool read_ini_conf(const char* func, const char* path, const std::string& loaded_path,
                   strlst_t& lines, strlst_t& loaded, tfs_ini_origin_list& origins);
