// Preparing the rules' output files and directories, and printing the configuration.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "client/tfs_info.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_plugin.h"

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with_slash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// What the kernel says about making `path`: ENOTDIR, EISDIR or EACCES when a part of it is
// in the way or closed, the stat error of a part that cannot be looked at, 0 when nothing
// tells (the path would be made).
int output_path_errno(std::string path, bool is_dir) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) != is_dir) return is_dir ? ENOTDIR : EISDIR;
        return access(path.c_str(), W_OK) == 0 ? 0 : errno;
    }
    if (errno != ENOENT) return errno;
    // The nearest part that exists must be a directory we may write in.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        const std::string part = path.substr(0, slash);
        if (stat(part.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        return access(part.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    return 0;
}

// The console line for an output that cannot be made: its path, the errno text and what to
// change. err: errno right after the failed call, used when the path itself tells nothing.
std::string output_failure(const char* what, const std::string& path, const char* target,
                           int err) {
    const int found = output_path_errno(path, ends_with_slash(path));
    if (found != 0) err = found;
    const std::string why =
        err != 0 ? std::string(strerror(err)) + " (errno " + std::to_string(err) + ")"
                 : std::string("something in the way is not a directory or not a regular file");
    return std::string("Could not open output ") + what + "(" + path + ") of rule(target:" +
           target + "): " + why + ". Fix OUTPUTFILE, or its directory: it must be a directory " +
           "that the user tidefs runs as can write in.";
}

// An output under the mount point is a file of this file system: it must be a rule's place.
// The relative part skips the mount point text and the one character after it.
std::string relative_part(const std::string& path, const std::string& mount) {
    return path.size() > mount.size() + 1 ? path.substr(mount.size() + 1) : std::string();
}

// Is the output directory `out` (absolute, under the mount point, ending in "/") served by a
// rule? False with *failed set when a rule's target cannot be looked at.
bool directory_output_served(const tfs_rule_map& rules, const std::string& out,
                             const std::string& relative, const std::string& mount,
                             bool* failed) {
    for (const auto& entry : rules) {
        const tfs_rule* other = entry.second;
        const std::string& target = other->target_path;
        if (other->IsDirectory()) {
            if (target.empty()) continue;  // never stored; nothing to serve
            const std::string dir = ends_with_slash(target) ? target : target + "/";
            if (dir == relative) return true;
            continue;
        }
        const std::string absolute = (!target.empty() && target.front() == '/')
                                         ? target
                                         : mount + "/" + target;
        std::string parent;
        if (!get_parent_dirpath(absolute.c_str(), parent)) {
            TFSERR("Rule target(%s) path is something wrong.", target.c_str());
            *failed = true;
            return false;
        }
        if (parent + "/" == out) return true;
    }
    return false;
}

// Is the file `relative` (below the mount point) a file rule, or a file directly inside a
// directory rule?
bool file_output_served(const tfs_rule_map& rules, const std::string& relative) {
    for (const auto& entry : rules) {
        const tfs_rule* other = entry.second;
        const std::string& target = other->target_path;
        if (!other->IsDirectory()) {
            if (target == relative) return true;
            continue;
        }
        if (target.empty() || target == relative || !starts_with(relative, target)) continue;
        if (relative.size() <= target.size() + 1 || relative[target.size()] != '/') continue;
        if (relative.find('/', target.size() + 1) == std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool TfsInfo::InitializeOutputFiles() {
    const std::string& mount = tfs_get_mount_point_text();
    // A check makes no file or directory; it may also run without a mount point, and then
    // only the relative outputs are below it.
    const bool check_only = tfs_conf_check_only();
    for (auto& entry : rule_map) {
        tfs_rule* rule = entry.second;
        std::string& out = rule->output_path;
        const char* target = rule->target_path.c_str();
        if (out.empty()) continue;

        const bool absolute = out.front() == '/';
        const bool under_mount = mount.empty() ? !absolute : starts_with(out, mount);
        if (absolute && out == mount) {
            // The mount point text alone names nothing below it: no rule can serve it. A path
            // that goes on after it ("mnt/", "mntX") is looked up like any other.
            TFSERR("Rule(target:%s) specified output(%s), but it is the mount point itself, which no rule can serve.",
                   target, out.c_str());
            return false;
        }

        if (rule->IsDirectory() && ends_with_slash(out)) {
            if (absolute && !under_mount) {
                if (check_only) continue;
                std::string real;
                const std::string dir = out.substr(0, out.size() - 1);
                errno = 0;
                if (!mkdir_by_abs_path(dir.c_str(), real)) {
                    output_error = output_failure("directory", out, target, errno);
                    TFSERR("Rule(target:%s) specified output directory(%s), but could not make directory.",
                           target, out.c_str());
                    return false;
                }
                out = ends_with_slash(real) ? real : real + "/";
                continue;
            }
            if (!absolute) out = mount + "/" + out;
            bool failed = false;
            if (directory_output_served(rule_map, out, relative_part(out, mount), mount,
                                        &failed)) {
                continue;
            }
            if (!failed) {
                TFSERR("Rule(target:%s) specified output directory(%s), but it under mount point is not specified in rule in INI file.",
                       target, out.c_str());
            }
            return false;
        }

        if (absolute && !under_mount) {
            if (ends_with_slash(out)) {
                TFSERR("Rule(target:%s) specified output file(%s), but file path is directory.",
                       target, out.c_str());
                return false;
            }
            std::string parent;
            if (!get_parent_dirpath(out.c_str(), parent)) {
                TFSERR("Rule(target:%s) specified output file(%s), but file path is something wrong.",
                       target, out.c_str());
                return false;
            }
            if (check_only) continue;
            std::string real;
            errno = 0;
            if (!mkdir_by_abs_path(parent.c_str(), real)) {
                output_error = output_failure("file", out, target, errno);
                TFSERR("Rule(target:%s) specified output file(%s), but could not make directory %s.",
                       target, out.c_str(), parent.c_str());
                return false;
            }
            errno = 0;
            if (!make_file_by_abs_path(out.c_str(), rule->mode, real, false)) {
                output_error = output_failure("file", out, target, errno);
                TFSERR("Rule(target:%s) specified output file(%s), but could not make(initialize) output file.",
                       target, out.c_str());
                return false;
            }
            out = real;
            continue;
        }
        if (!absolute) out = mount + "/" + out;
        if (file_output_served(rule_map, relative_part(out, mount))) continue;
        TFSERR("Rule(target:%s) specified output file(%s), but file under mount point is not specified in rule in INI file.",
               target, out.c_str());
        return false;
    }
    return true;
}

bool TfsInfo::Dump() {
    if (conf_path.empty()) {
        TFSERR("Does not load configuration file yet.");
        return false;
    }
    const std::string store_type =
        is_memory ? std::string("memory")
                  : (qry_file.empty() ? std::string("temporary file") : "file type(" + qry_file + ")");

    tfs_print_message("Configuration(file or json): %s", conf_path.c_str());
    tfs_print_message("Quarry = {");
    tfs_print_message("  type                     : %s", store_type.c_str());
    tfs_print_message("  Initialize file(memory)  : %s", qry_init ? "yes" : "no");
    tfs_print_message("  mapping mode             : %s", qry_fullmap ? "full mapping" : "not full mapping");
    tfs_print_message("  mask                     : %d", qry_maskbit);
    tfs_print_message("  collision mask           : %d", qry_cmaskbit);
    tfs_print_message("  max element count        : %d", qry_maxele);
    tfs_print_message("  page size                : %zu byte", static_cast<size_t>(qry_pagesize));
    tfs_print_message("}");
    tfs_print_message("Other option = {");
    tfs_print_message("  qryrelay thread count     : %d", dtor_thread_count);
    tfs_print_message("  qryrelay plugin           : %s", dtor_plugin_path.c_str());
    tfs_print_message("  binary transfer mode     : %s", binary_transfer ? "yes" : "no");
    tfs_print_message("  compact transfer values  : %s", compact_transfer ? "yes" : "no");
    tfs_print_message("  expire time for transfer : %zds(0 means no expire)", static_cast<ssize_t>(expire_sec));
    tfs_print_message("  plug-in stop wait        : %zds", static_cast<ssize_t>(plugin_stop_wait_sec));
    tfs_print_message("  metrics listener         : %s",
                      metrics_address.empty() ? "(none)" : metrics_address.c_str());
    tfs_print_message("}");

    grapnel::SpinLockGuard hold(rule_lock);
    int number = 1;
    for (const auto& entry : rule_map) {
        const tfs_rule* rule = entry.second;
        // The attributes are copied under the rule's leaf lock and printed after it.
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        int64_t size = 0;
        struct timespec last_time {};
        {
            grapnel::SpinLockGuard attr(rule->attr_lock);
            mode = rule->mode;
            uid = rule->uid;
            gid = rule->gid;
            size = rule->size;
            last_time = rule->last_time;
        }
        const char* kind = S_ISREG(mode) ? "regular file" : (S_ISDIR(mode) ? "directory" : "unknown");
        tfs_print_message("Rules[%d] = {", number++);
        tfs_print_message("  Target Path              : %s", rule->target_path.c_str());
        tfs_print_message("  Transfer                 : %s", rule->is_transfer ? "yes" : "no");
        tfs_print_message("  Output file(directory)   : %s", rule->output_path.empty() ? "null(/dev/null)" : rule->output_path.c_str());
        tfs_print_message("  Plugin                   : %s", rule->plugin ? rule->plugin->BaseParam.c_str() : "(no plugin)");
        tfs_print_message("  Default                  : %s", rule->deny_default ? "deny from all" : "allow from all");
        tfs_print_message("  mode                     : %07o(%s)", static_cast<unsigned>(mode), kind);
        tfs_print_message("  uid                      : %d", static_cast<int>(uid));
        tfs_print_message("  gid                      : %d", static_cast<int>(gid));
        tfs_print_message("  size                     : %zd", static_cast<ssize_t>(size));
        tfs_print_message("  start time               : %zus %ldns", static_cast<size_t>(rule->start_time.tv_sec), rule->start_time.tv_nsec);
        tfs_print_message("  last time                : %zus %ldns", static_cast<size_t>(last_time.tv_sec), last_time.tv_nsec);
        tfs_print_message("  Matching                 : %d count", static_cast<int>(rule->match_list.size()));
        int match_number = 1;
        for (const tfs_match_pattern* match : rule->match_list) {
            tfs_print_message("    [%d] = {", match_number++);
            tfs_print_message("      Regex                : %s", match->is_regex ? "yes" : "no");
            tfs_print_message("      Base String          : %s", match->base_str.c_str());
            tfs_print_message("      Replace String = {");
            int part_number = 1;
            for (const tfs_replace_part* part : match->replace_parts) {
                if (part->index < 0) {
                    tfs_print_message("        [%d]               : %s", part_number++, part->literal.c_str());
                } else {
                    tfs_print_message("        [%d]               : $%d", part_number++, part->index);
                }
            }
            tfs_print_message("      }");
            tfs_print_message("    }");
        }
        tfs_print_message("  }");
        tfs_print_message("}");
    }
    return true;
}
