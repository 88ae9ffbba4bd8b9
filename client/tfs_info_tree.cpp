// The file tree served from the rule table: lookups, listing, run-time file creation and the
// attribute setters of TfsInfo.
//
// Lock order: *rule_lock, then one rule's attr_lock. attr_lock is a leaf: while it is held
// nothing else is taken and nothing is called that could take a lock. The line dispatch
// takes attr_lock alone (without rule_lock) while a write buffer's lock may be held; since
// nobody waits for rule_lock or a buffer lock while holding attr_lock, no cycle can form.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "client/tfs_info.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_plugin.h"

namespace {

using grapnel::SpinLockGuard;

blkcnt_t blocks_for(off_t size) {
    return size <= 0 ? 0 : static_cast<blkcnt_t>((static_cast<uint64_t>(size) + 511) / 512);
}

// Attributes of the root and of every intermediate directory.
// REQUIRES: rule_lock held once loaded (root_* and start_time change only under it or at load).
void fill_dir_stat(const TfsInfo& info, struct stat* st) REQUIRES(info.rule_lock) {
    if (!st) return;
    const size_t page = get_system_pagesize();
    std::memset(st, 0, sizeof(*st));
    st->st_mode = info.root_mode;
    st->st_nlink = 2;
    st->st_uid = info.root_uid;
    st->st_gid = info.root_gid;
    st->st_size = static_cast<off_t>(page);
    st->st_blksize = static_cast<blksize_t>(page);
    st->st_blocks = blocks_for(st->st_size);
    st->st_atim = info.start_time;
    st->st_mtim = info.start_time;
    st->st_ctim = info.start_time;
}

// Attributes of a rule. REQUIRES: rule_lock held; takes the rule's attr_lock.
void fill_rule_stat(tfs_rule* rule, struct stat* st) {
    if (!st) return;
    const size_t page = get_system_pagesize();
    std::memset(st, 0, sizeof(*st));
    {
        SpinLockGuard attr(rule->attr_lock);
        st->st_mode = rule->mode;
        st->st_uid = rule->uid;
        st->st_gid = rule->gid;
        st->st_size = static_cast<off_t>(rule->size);
        st->st_atim = rule->last_time;
        st->st_mtim = rule->last_time;
    }
    st->st_nlink = S_ISDIR(st->st_mode) ? 2 : 1;
    st->st_blksize = static_cast<blksize_t>(page);
    st->st_blocks = blocks_for(st->st_size);
    st->st_ctim = rule->start_time;  // set at creation, never changed afterwards
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The first rule whose path begins with dir + "/", or end. Rule paths beginning with that
// text form one contiguous run of the ordered map starting at lower_bound(dir + "/"); keys
// such as dir + "!" sort before it and are not in the run.
tfs_rule_map::iterator first_child(tfs_rule_map& map, const std::string& dir_slash) {
    auto it = map.lower_bound(dir_slash);
    if (it != map.end() && starts_with(it->first, dir_slash)) return it;
    return map.end();
}

enum class PathKind { Empty, Root, Relative };

// The common first steps of the path operations. For Relative, rel is the path without its
// one leading "/". Logs for Empty; for Root the caller decides. Whether a configuration is
// loaded is asked afterwards, under rule_lock (loaded_or_log).
PathKind classify_path(const char* path, std::string& rel) {
    if (!path || path[0] == '\0') {
        TFSERR("path is empty.");
        return PathKind::Empty;
    }
    if (std::strcmp(path, "/") == 0) return PathKind::Root;
    rel = path[0] == '/' ? path + 1 : path;
    return PathKind::Relative;
}

// Whether a configuration is loaded; logs when not. REQUIRES: rule_lock held: the stop's
// Clean resets conf_path under it while FUSE threads still look paths up (until the unmount).
bool loaded_or_log(const TfsInfo& info) REQUIRES(info.rule_lock) {
    if (!info.conf_path.empty()) return true;
    TFSERR("Not load configuration file.");
    return false;
}

// The steps shared by the setters: a relative path, else false (the root is logged).
bool setter_path(const char* path, std::string& rel) {
    switch (classify_path(path, rel)) {
    case PathKind::Empty:
        return false;
    case PathKind::Root:
        TFSERR("path is root directory.");
        return false;
    case PathKind::Relative:
        break;
    }
    return true;
}

// The file rule at rel for a setter, or null (a directory rule is logged).
// REQUIRES: rule_lock held.
tfs_rule* find_file_rule(tfs_rule_map& map, const std::string& rel) {
    auto it = map.find(rel);
    if (it == map.end()) return nullptr;
    if (it->second->IsDirectory()) {
        TFSERR("%s is directory.", rel.c_str());
        return nullptr;
    }
    return it->second;
}

// The steps of every attribute setter after setter_path: the file rule at rel; with now
// given, the time of the change as well (a clock failure is logged as func). Null when no
// configuration is loaded, rel names no file rule or the clock fails. REQUIRES: rule_lock
// held, by the setter until it has changed the rule.
tfs_rule* setter_rule(TfsInfo& info, const char* func, const std::string& rel,
                      struct timespec* now) REQUIRES(info.rule_lock) {
    if (!loaded_or_log(info)) return nullptr;
    tfs_rule* rule = find_file_rule(info.rule_map, rel);
    if (!rule) return nullptr;
    if (now && !set_now_timespec(*now, true)) {
        TFSERR_AS(func, "Could not get now timespec for %s", rel.c_str());
        return nullptr;
    }
    return rule;
}

}  // namespace

bool TfsInfo::FindPath(const char* path, struct stat* st) {
    if (st) std::memset(st, 0, sizeof(*st));
    std::string rel;
    switch (classify_path(path, rel)) {
    case PathKind::Empty:
        return false;
    case PathKind::Root: {
        SpinLockGuard lock(rule_lock);
        fill_dir_stat(*this, st);
        return true;
    }
    case PathKind::Relative:
        break;
    }
    SpinLockGuard lock(rule_lock);
    if (!loaded_or_log(*this)) return false;
    // A rule path sorts before every longer path it prefixes, so an exact rule wins over an
    // intermediate directory of the same name.
    auto it = rule_map.find(rel);
    if (it != rule_map.end()) {
        fill_rule_stat(it->second, st);
        return true;
    }
    rel.push_back('/');  // in place: no second string for the directory test
    if (first_child(rule_map, rel) != rule_map.end()) {
        fill_dir_stat(*this, st);
        return true;
    }
    return false;
}

tfs_rule* TfsInfo::GetFileHandle(const char* path) {
    std::string rel;
    switch (classify_path(path, rel)) {
    case PathKind::Empty:
    case PathKind::Root:
        return nullptr;
    case PathKind::Relative:
        break;
    }
    SpinLockGuard lock(rule_lock);
    if (!loaded_or_log(*this)) return nullptr;
    auto it = rule_map.find(rel);
    return it == rule_map.end() ? nullptr : it->second;
}

bool TfsInfo::ReadDir(const char* path, std::vector<tfs_dir_entry>& entries) {
    if (!path || path[0] == '\0') {
        TFSERR("path is empty.");
        return false;  // the list is left as it was
    }
    entries.clear();
    entries.push_back({".", false, {}});
    entries.push_back({"..", false, {}});

    const std::string rel = path[0] == '/' ? path + 1 : path;
    const std::string prefix = rel.empty() ? std::string() : rel + "/";
    std::set<std::string, std::less<>> seen;

    SpinLockGuard lock(rule_lock);
    auto it = rel.empty() ? rule_map.begin() : first_child(rule_map, prefix);
    for (; it != rule_map.end() && starts_with(it->first, prefix); ++it) {
        std::string_view name(it->first);
        name.remove_prefix(prefix.size());
        bool is_intermediate = false;
        const size_t slash = name.find('/');
        if (slash != std::string_view::npos) {
            name = name.substr(0, slash);
            is_intermediate = true;
        }
        if (name.empty() || seen.count(name) != 0) continue;
        seen.emplace(name);
        tfs_dir_entry entry{std::string(name), true, {}};
        if (is_intermediate) {
            fill_dir_stat(*this, &entry.st);
        } else {
            fill_rule_stat(it->second, &entry.st);
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

bool TfsInfo::CreateFile(const char* path, mode_t mode, uid_t uid, gid_t gid, tfs_rule** rule,
                         TfsPluginMan* plugin_man) {
    std::string rel;
    if (!setter_path(path, rel)) return false;

    SpinLockGuard lock(rule_lock);
    if (!loaded_or_log(*this)) return false;
    if (rule_map.find(rel) != rule_map.end()) return true;

    // A name directly below the root has no parent here (get_parent_dirpath says so in the
    // log): only files below a configured directory rule can be made.
    std::string parent;
    if (!get_parent_dirpath(rel.c_str(), parent)) return false;

    std::unique_ptr<tfs_rule> created(new tfs_rule());
    created->target_path = rel;
    const mode_t file_mode = S_IFREG | (mode & 0777);
    if (!set_now_timespec(created->start_time, true)) {
        created->start_time = {};
    }
    {
        // Nobody else sees the rule yet; the lock costs nothing here and lets the compiler
        // check every other write of these fields.
        SpinLockGuard attr(created->attr_lock);
        created->mode = file_mode;
        created->uid = uid;
        created->gid = gid;
        created->size = 0;
        created->last_time = created->start_time;
    }

    auto dir_it = rule_map.find(parent);
    if (dir_it == rule_map.end()) return false;
    const tfs_rule* dir = dir_it->second;
    if (!dir->IsDirectory()) {
        TFSERR("%s is not directory.", parent.c_str());
        return false;
    }

    created->is_transfer = dir->is_transfer;
    created->deny_default = dir->deny_default;
    created->output_path = dir->output_path;
    if (!dir->output_path.empty() && dir->output_path.back() == '/') {
        std::string name;
        if (!get_file_name(rel.c_str(), name) || name.empty()) {
            TFSERR("could not get file name from path(%s).", rel.c_str());
            return false;
        }
        created->output_path += name;
    }

    if (!duplicate_match_list(dir->match_list, created->match_list)) {
        TFSERR("Internal error: something error occurred during copy rule.");
        return false;  // the rule's destructor releases the entries copied so far
    }

    if (dir->plugin) {
        auto plugin = std::make_unique<tfs_plugin_info>();
        plugin->BaseParam = dir->plugin->BaseParam;
        plugin->output_path = created->output_path;
        plugin->output_mode = S_IFREG | (file_mode & 0666);
        plugin->not_execute = false;
        if (!plugin_man || !plugin_man->BuildNamedPipeFile(plugin->pipe_path)) {
            TFSERR("Failed to make named pipe file.");
            return false;
        }
        if (!plugin_man->RunAddPlugin(plugin.get())) {
            TFSERR("Internal error: something error occurred during run plugin.");
            unlink(plugin->pipe_path.c_str());  // not registered: nobody else knows the pipe
            return false;
        }
        // From here on the manager points to the record; it leaves only with the rule.
        created->plugin = plugin.release();
    }

    tfs_rule* made = created.release();
    rule_map.emplace(rel, made);
    if (rule) *rule = made;
    return true;
}

bool TfsInfo::TruncateZero(const char* path) {
    std::string rel;
    if (!setter_path(path, rel)) return false;
    SpinLockGuard lock(rule_lock);
    struct timespec now {};
    tfs_rule* rule = setter_rule(*this, __func__, rel, &now);
    if (!rule) return false;
    SpinLockGuard attr(rule->attr_lock);
    rule->size = 0;
    rule->last_time = now;
    return true;
}

bool TfsInfo::SetOwner(const char* path, uid_t uid, gid_t gid) {
    std::string rel;
    if (!setter_path(path, rel)) return false;
    SpinLockGuard lock(rule_lock);
    struct timespec now {};
    tfs_rule* rule = setter_rule(*this, __func__, rel, &now);
    if (!rule) return false;
    SpinLockGuard attr(rule->attr_lock);
    if (uid != static_cast<uid_t>(-1)) rule->uid = uid;
    if (gid != static_cast<gid_t>(-1)) rule->gid = gid;
    rule->last_time = now;
    return true;
}

bool TfsInfo::SetMode(const char* path, mode_t mode) {
    std::string rel;
    if (!setter_path(path, rel)) return false;
    SpinLockGuard lock(rule_lock);
    struct timespec now {};
    tfs_rule* rule = setter_rule(*this, __func__, rel, &now);
    if (!rule) return false;
    SpinLockGuard attr(rule->attr_lock);
    rule->mode = (rule->mode & ~static_cast<mode_t>(0777)) | (mode & 0777);
    rule->last_time = now;
    return true;
}

bool TfsInfo::SetTimespec(const char* path, const struct timespec& ts) {
    std::string rel;
    if (!setter_path(path, rel)) return false;
    SpinLockGuard lock(rule_lock);
    tfs_rule* rule = setter_rule(*this, __func__, rel, nullptr);
    if (!rule) return false;
    SpinLockGuard attr(rule->attr_lock);
    rule->last_time = ts;
    return true;
}

bool TfsInfo::UpdateMTime(tfs_rule* rule) {
    if (!rule) {
        TFSMSG("file handle is NULL.");
        return false;
    }
    struct timespec now {};
    const bool ok = set_now_timespec(now, true);
    if (ok) {
        SpinLockGuard attr(rule->attr_lock);
        rule->last_time = now;
    }
    return ok;
}
