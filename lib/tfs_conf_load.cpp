/*
 * Guards and performs the reading of an INI configuration into lines. Both read_ini_conf overloads
 * go through read_ini_conf_into, which first lets check_conf_loadable refuse an empty name or a
 * second load, and only then touches the file. Nothing here records that a load took place: the
 * caller's loaded_path does.
 */
#include "lib/tfs_conf_load.h"

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_ini.h"

bool check_conf_loadable(const char* func, const char* conf, const std::string& loaded_path,
                         const char* empty_message) {
    if (!conf || conf[0] == '\0') {
        TFSERR_AS(func, "%s", empty_message);
        return false;
    }
    if (!loaded_path.empty()) {
        TFSERR_AS(func, "Already load configuration file, so could not load %s file.", conf);
        return false;
    }
    return true;
}

namespace {

// origins may be null, which is how the overload without origins calls it.
bool read_ini_conf_into(const char* func, const char* path, const std::string& loaded_path,
                        strlst_t& lines, strlst_t& loaded, tfs_ini_origin_list* origins) {
    if (!check_conf_loadable(func, path, loaded_path, "conffile is empty.")) return false;
    if (!read_ini_file_contents(path, lines, loaded, origins)) {
        TFSERR_AS(func, "Failed to load configuration ini file(%s)", path);
        // Added for both overloads; a refusal by check_conf_loadable is only logged.
        tfs_conf_report_add(TfsConfFinding::Error, path, 0, "could not read the configuration");
        return false;
    }
    return true;
}

}  // namespace

bool read_ini_conf(const char* func, const char* path, const std::string& loaded_path,
                   strlst_t& lines, strlst_t& loaded) {
    return read_ini_conf_into(func, path, loaded_path, lines, loaded, nullptr);
}

bool read_ini_conf(const char* func, const char* path, const std::string& loaded_path,
                   strlst_t& lines, strlst_t& loaded, tfs_ini_origin_list& origins) {
    return read_ini_conf_into(func, path, loaded_path, lines, loaded, &origins);
}
