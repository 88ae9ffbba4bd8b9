// The client's configuration: store settings, transfer limits and the rule table.
//
// TfsInfo holds what tidefs reads from its configuration (an INI file, a YAML file, a JSON
// file, or inline JSON text). Each rule (tfs_rule) names one file or one directory below the
// mount point and says where lines written there go (transfer, output file, plug-in) and which
// of them pass (its default and match list, tfs_match.h).
//
// Ownership: TfsInfo owns its rules; a rule owns its plug-in record and its match entries.
// The plug-in manager given to Load points to every plug-in record registered with it until
// the manager itself is destroyed, so a record leaves with its rule only as far as ownership
// goes: when a rule is released (Clean, a rule displaced by a later one with the same TARGET)
// or a PLUGIN is replaced, TfsInfo marks the record never to be started (not_execute) and
// keeps it until ~TfsInfo. REQUIRES: destroy the plug-in manager before its TfsInfo.
//
// Lifecycle: unloaded (conf_path empty, defaults, no rules) or loaded. A load is refused over
// a loaded configuration read from INI; a failed load cleans up and leaves it unloaded.
//
// Threads: loading runs on the start-up thread before any other thread uses the table, and
// takes no lock. Afterwards rule_map is guarded by the spin lock rule_lock (Clean and
// Dump take it; so do the file-tree lookups that work over the same table), and so are
// conf_path, the root's attributes and start_time, which Clean resets while FUSE threads may
// still look paths up. The other main-section values are read, once loaded, only by callers
// that keep Clean away themselves (the transfer manager's call guard). A rule's address
// stays the same for its whole life: it serves as the file handle and the write buffers' key.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <yaml.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "client/tfs_match.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_keys.h"

struct tfs_plugin_info;  // lib/tfs_plugin.h
class TfsPluginMan;      // lib/tfs_plugin.h

// Process-wide transfer limits: one value each per process, kept across Clean.
// Written while a configuration loads (start-up thread), read by the write buffers and the
// time-up worker afterwards.
extern int64_t trans_line_count;   // TRANSLINECNT, default 0
extern int64_t trans_time_up;      // TRANSTIMEUP (seconds), default 0
extern int64_t trans_byte_limit;   // BYTELIMIT, default 134217728 (128 MiB)
constexpr int64_t TFS_DEFAULT_BYTE_LIMIT = 134217728;

// The process-wide mount point text (an absolute path), kept for the whole process. Set at
// start-up by the transfer manager before a configuration loads; outputs whose path begins
// with this text are managed files of this file system.
void tfs_set_mount_point_text(const std::string& path);
const std::string& tfs_get_mount_point_text();

// One rule.
struct tfs_rule {
    std::string target_path;        // below the mount point, without a leading "/" (TARGET)
    bool is_transfer = false;       // set lines into the store for transfer (TRUNS)
    std::string output_path;        // output file or directory ("/" ends a directory); "" none
    tfs_plugin_info* plugin = nullptr;  // owned plug-in definition (PLUGIN), or null
    bool deny_default = true;       // true: deny from all, match_list lists what passes
    mode_t mode GUARDED_BY(attr_lock) = 0;  // S_IFREG file rule or S_IFDIR directory rule, with bits
    uid_t uid GUARDED_BY(attr_lock) = 0;
    gid_t gid GUARDED_BY(attr_lock) = 0;
    int64_t size GUARDED_BY(attr_lock) = 0;  // 0 for a file rule, the page size for a directory rule
    struct timespec start_time{};   // creation time
    struct timespec last_time GUARDED_BY(attr_lock){};  // last modification time
    tfs_match_list match_list;      // owned entries, in configuration order
    // Spin lock guarding size, last_time, mode, uid and gid once the rule is loaded.
    // A leaf lock: nothing else is taken while it is held. Readers of those fields hold
    // TfsInfo::rule_lock and then this lock; the dispatch of lines updates size and last_time
    // with this lock alone (it runs under a write buffer's lock, where rule_lock may not be
    // taken). Mutable: a reader with a const rule takes it too.
    mutable grapnel::SpinLock attr_lock;

    tfs_rule() = default;
    tfs_rule(const tfs_rule&) = delete;
    tfs_rule& operator=(const tfs_rule&) = delete;
    // Frees the match entries and the plug-in record, if it still has one; TfsInfo takes a
    // registered record away first (TfsInfo::ReleaseRule).
    ~tfs_rule();

    // The type bits never change after the load, but SetMode rewrites the word they share
    // with the permission bits, so it is read under attr_lock all the same.
    bool IsDirectory() const EXCLUDES(attr_lock) {
        grapnel::SpinLockGuard attr(attr_lock);
        return S_ISDIR(mode);
    }
};

using tfs_rule_map = std::map<std::string, tfs_rule*>;  // byte-wise key order

struct tfs_rule_build;  // a rule being read, with its pending ALLOW and DENY entries

// One entry of a directory listing: the name, and its attributes unless has_stat is false
// (the "." and ".." entries).
struct tfs_dir_entry {
    std::string name;
    bool has_stat = false;
    struct stat st {};
};

// tidefs -t: loads `conf` (a file path or JSON text, as Load takes it) the way a start would,
// but with nothing made (no output file or directory, no pipe, no plug-in registered; the
// plug-in commands are looked up), and reports every finding on standard error and
// "configuration OK" on standard output when there is none. Returns the exit status, 0 or 1.
int tfs_check_configuration(const char* conf);

class TfsInfo {
public:
    // Sets the defaults and stamps start_time. With a non-empty configuration and a plug-in
    // manager it loads at once (the result is not reported; check conf_path).
    explicit TfsInfo(const char* conf = nullptr, mode_t file_mode = 0, mode_t dir_mode = 0,
                     uid_t uid = 0, gid_t gid = 0, TfsPluginMan* plugin_man = nullptr);
    virtual ~TfsInfo();

    TfsInfo(const TfsInfo&) = delete;
    TfsInfo& operator=(const TfsInfo&) = delete;

    // Classifies the configuration (INI file, YAML/JSON file, inline JSON text) and loads it.
    // file_mode and dir_mode are full mode words with their type bits; uid and gid own
    // everything below the mount point. plugin_man may be null: rules with PLUGIN then keep no
    // plug-in (the registration is refused).
    bool Load(const char* conf, mode_t file_mode, mode_t dir_mode, uid_t uid, gid_t gid,
              TfsPluginMan* plugin_man);
    bool LoadIni(const char* path, mode_t file_mode, mode_t dir_mode, uid_t uid, gid_t gid,
                 TfsPluginMan* plugin_man);
    // YAML or JSON: conf is a file path, or the text itself when is_string.
    bool LoadYamlConf(const char* conf, bool is_string, mode_t file_mode, mode_t dir_mode,
                      uid_t uid, gid_t gid, TfsPluginMan* plugin_man);

    // Section loaders of the YAML walk; each consumes exactly one value.
    bool LoadYamlMainSec(yaml_parser_t* parser, mode_t file_mode, mode_t dir_mode, uid_t uid,
                         gid_t gid, TfsPluginMan* plugin_man);
    bool LoadYamlRuleSec(yaml_parser_t* parser, mode_t file_mode, mode_t dir_mode, uid_t uid,
                         gid_t gid, TfsPluginMan* plugin_man, bool is_dir);
    static bool LoadYamlAclPart(yaml_parser_t* parser, tfs_match_list& pending);
    static bool LoadYamlAclOneValue(yaml_parser_t* parser, tfs_match_list& pending);

    // Back to the unloaded state, all under rule_lock: defaults restored, every rule released,
    // start_time stamped anew. The process-wide transfer limits are kept.
    bool Clean();
    // In binary transfer mode no match rule applies: empties every match list (with an error
    // line per rule that had one). Always true. Part of the load: no lock (see Threads above),
    // which the analysis cannot know.
    bool CheckBinaryMode() NO_THREAD_SAFETY_ANALYSIS;
    // Turns every rule's output into a checked absolute path, creating outputs outside the
    // mount point (with their parents) and checking that outputs under it are served by a
    // rule. False at the first rule that fails. Part of the load: no lock (see Threads above),
    // which the analysis cannot know.
    bool InitializeOutputFiles() NO_THREAD_SAFETY_ANALYSIS;
    // Prints the whole configuration on standard output. False when nothing is loaded.
    bool Dump();

    // Frees a rule; its plug-in record, which a plug-in manager may still point to, is parked
    // until ~TfsInfo and marked never to be started.
    void ReleaseRule(tfs_rule* rule);
    void ParkPlugin(tfs_plugin_info* plugin);

    // The file tree over rule_map (tfs_info_tree.cpp). Paths are as FUSE gives them, with
    // one leading "/"; "/" is the mount root, which is never a rule. A path names a rule, an
    // intermediate directory (a proper prefix of some rule path that ends at a "/") or
    // nothing. Every path operation takes rule_lock for its lookup (lower_bound on the
    // ordered map, never a linear walk) and releases it before returning; none calls another
    // while holding it. REQUIRES: rule_lock not held by the caller, and no write buffer lock
    // held (the rule-table lock is never held together with a buffer lock).

    // True and the attributes (st may be null) for the root, a rule or an intermediate
    // directory; false without a log line for an unknown path. "/" answers even before a
    // configuration is loaded.
    bool FindPath(const char* path, struct stat* st);
    // The rule whose path equals path (a file or a directory rule), or null. The rule lives
    // until Clean; its attribute fields may only be read under attr_lock.
    tfs_rule* GetFileHandle(const char* path);
    // Lists "." and ".." (no attributes) and then the direct children of path, each name
    // once (the first rule in path order wins). True also for a path without children.
    bool ReadDir(const char* path, std::vector<tfs_dir_entry>& entries);
    // Creates a file rule inside a configured directory rule: it inherits the directory's
    // transfer flag, default, output (a directory output ending in "/" gets the file's name
    // appended) and match list, and a copy of its plug-in, started at once through
    // plugin_man. *rule gets the new rule (rule may be null); true and *rule unchanged when
    // the path already exists. The map is unchanged on failure. Starts the plug-in process
    // while holding rule_lock.
    bool CreateFile(const char* path, mode_t mode, uid_t uid, gid_t gid, tfs_rule** rule,
                    TfsPluginMan* plugin_man);
    // File rules only (a directory rule is refused with "%s is directory."):
    bool TruncateZero(const char* path);                      // size 0, last_time now
    bool SetOwner(const char* path, uid_t uid, gid_t gid);    // (uid_t)-1 / (gid_t)-1 keep
    bool SetMode(const char* path, mode_t mode);              // permission bits & 0777
    bool SetTimespec(const char* path, const struct timespec& ts);  // last_time := ts
    // last_time := now (coarse clock) under the rule's attr_lock only. False for a null rule
    // or a clock failure. Callable with any buffer lock held.
    static bool UpdateMTime(tfs_rule* rule);

    // The store and transfer settings take their defaults, and Clean restores them, from the
    // main-key table (tfs_info_keys.cpp), where each key's kind and default are written.
    grapnel::SpinLock rule_lock;      // guards rule_map once loaded
    std::string conf_path;            // loaded path, or the inline JSON text; "" unloaded
    // Set by InitializeOutputFiles when an output outside the mount cannot be made: the
    // path, the errno text and what to change, for the console. Not reset by Clean.
    std::string output_error;
    bool is_memory{};                 // store type: memory (is_memory), temporary file
    std::string qry_file;             //   (!is_memory, qry_file ""), file (!is_memory, a path)
    bool qry_init{};                  // QRYINIT
    bool qry_fullmap{};               // QRYFULLMAP
    int32_t qry_maskbit{};            // QRYMASKBIT
    int32_t qry_cmaskbit{};           // QRYCMASKBIT
    int32_t qry_maxele{};             // QRYMAXELE
    uint64_t qry_pagesize{};          // QRYPAGESIZE
    int32_t dtor_thread_count{};      // DTORTHREADCNT
    std::string dtor_plugin_path;     // DTORCTP
    bool binary_transfer{};           // BINTRANS
    bool compact_transfer{};          // TRANSCOMPACT: values in the compact layout
    int64_t expire_sec{};             // EXPIRE; 0: no expiry
    int64_t plugin_stop_wait_sec{};   // PLUGINSTOPWAIT: longest wait for a reading plug-in
    std::string metrics_address;      // METRICS: host:port of the metrics listener; "" none
    mode_t root_mode = 0;             // the mount root: directory mode, owner, group
    uid_t root_uid = 0;
    gid_t root_gid = 0;
    struct timespec start_time{};     // construction or last Clean; the rules' load time
    tfs_rule_map rule_map GUARDED_BY(rule_lock);  // owned rules keyed by target_path
    // Where each main-section key of the load was last set (tfs_main_keys() lists the keys
    // with their kinds and defaults); emptied with the settings.
    TfsKeyOrigins main_keys_set;

    // Loader internals shared by the INI and YAML forms.
    // Completes a rule read from a section and stores it in rule_map (a rule already stored
    // under the same target is released). False, after logging, for a rule that cannot be
    // served (a directory rule without TARGET): the load fails. Part of the load: no lock
    // (see Threads above), which the analysis cannot know.
    bool FinishRule(tfs_rule_build& build, mode_t file_mode, mode_t dir_mode, uid_t uid,
                    gid_t gid) NO_THREAD_SAFETY_ANALYSIS;
    // The store cross-checks at the end of the main section ("memory" with a file path, and
    // init / full mapping off for memory and temporary-file types). False after logging.
    bool CheckStoreSettings(bool check_memory_file) const;
    // Name of the store type for messages: "memory", "temporary file" or "file".
    const char* StoreTypeName() const;

private:
    void ResetSettings();

    std::vector<tfs_plugin_info*> parked_plugins_;  // owned; freed by ~TfsInfo
};
