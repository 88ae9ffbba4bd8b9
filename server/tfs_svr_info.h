// The receiving server's configuration.
//
// TfsSvrInfo holds what tidefssvr reads from the one configuration text of the system (an INI
// file, a YAML or JSON file, or inline JSON text): only the server's own section, "[TIDEFSSVR]"
// in INI or the top-level key "TIDEFSSVR" in YAML/JSON; the other sections belong to other
// programs and are skipped. After the keys, fixed cross-checks make the settings fit the type,
// create the unify output file and register the configured plug-in with the plug-in manager.
// It also renders received lines through the output format (ConvertOutput) and finds or starts
// the plug-in process for an output path (GetPlugin).
//
// Ownership of plug-in records: TfsSvrInfo owns every tfs_plugin_info it makes: the configured
// PLUGIN record and each per-path record made by GetPlugin. Every record in plugin_map is
// registered with the plug-in manager, which only points to it. A reset removes the map's
// entries but keeps the registered records alive (marked never to be started) until the
// destructor, since the manager may still list them; unregistered records are freed at once.
// A pointer returned by GetPlugin (or read from plugin_map) stays valid until ~TfsSvrInfo.
// REQUIRES: the plug-in manager given to Load runs Clean (or is destroyed) before this object
// is destroyed.
//
// Lifecycle: empty (defaults, conf_path "") -> loaded by one successful Load; a failed Load
// leaves the defaults; a second Load is refused.
//
// Threads: built and read on the main thread only (GetPlugin runs inside Processing on that
// thread); no lock is taken. ConvertOutput only reads the compiled formats.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lib/tfs_keys.h"
#include "server/tfs_svr_format.h"

struct tfs_plugin_info;  // lib/tfs_plugin.h
class TfsPluginMan;      // lib/tfs_plugin.h

// Bits of TfsSvrInfo::svr_type.
inline constexpr uint64_t TFSSVR_TYPE_FILE = 1;   // write received lines to files / plug-ins
inline constexpr uint64_t TFSSVR_TYPE_TRANS = 2;  // forward records through our own store
inline constexpr uint64_t TFSSVR_TYPE_BOTH = TFSSVR_TYPE_FILE | TFSSVR_TYPE_TRANS;

inline constexpr const char* TFSSVR_MAIN_SECTION = "TIDEFSSVR";      // YAML/JSON key
inline constexpr const char* TFSSVR_MAIN_SECTION_INI = "[TIDEFSSVR]";
inline constexpr const char* TFSSVR_DEFAULT_DTOR_PLUGIN = "libqryrelay.so.1";
// Mode of every output file the plug-ins write: regular file, 0666 (33206).
inline constexpr uint32_t TFSSVR_PLUGIN_OUTPUT_MODE = 0100666;

// Output path -> plug-in record (owned by TfsSvrInfo, registered with the manager).
using tfssvr_plugin_map = std::map<std::string, tfs_plugin_info*>;

class TfsSvrInfo;

// The keys of the main section (tfs_svr_info_keys.cpp): every key with its kind and default,
// for a configuration check to list (TfsKeyTable::List, with TfsSvrInfo::MainKeysSet).
const TfsKeyTable<TfsSvrInfo>& tfssvr_main_keys();

// tidefssvr -t: loads `conf` (a file path or JSON text) the way a start would, but with
// nothing made (no directory, unify file or pipe; no plug-in registered; the plug-in command
// is looked up), and reports every finding on standard error and "configuration OK" on
// standard output when there is none. Returns the exit status, 0 or 1.
int tfssvr_check_configuration(const char* conf);

class TfsSvrInfo {
public:
    // Defaults; when both are given and conf is non-empty, Load is called (check conf_path).
    explicit TfsSvrInfo(const char* conf = nullptr, TfsPluginMan* plugin_man = nullptr);
    virtual ~TfsSvrInfo();

    TfsSvrInfo(const TfsSvrInfo&) = delete;
    TfsSvrInfo& operator=(const TfsSvrInfo&) = delete;

    // Classifies conf (check_cvxconf_type) and loads it once. plugin_man may be null only for
    // a configuration without PLUGIN (the registration fails the load otherwise).
    bool Load(const char* conf, TfsPluginMan* plugin_man);
    bool LoadIni(const char* path, TfsPluginMan* plugin_man);
    // YAML or JSON: conf is a file path, or the text itself when is_string.
    bool LoadYaml(const char* conf, TfsPluginMan* plugin_man, bool is_string);
    // Reads the value of the top-level key "TIDEFSSVR" (parser positioned just after the key),
    // then runs the cross-checks. False after a failed key or event (the object is reset).
    bool LoadYamlMainSec(yaml_parser_t* parser, TfsPluginMan* plugin_man);

    // Prints the configuration with tfs_print_message (or "Not load Configuration yet.").
    void Dump() const;

    // Renders one line through the output format into out: assigned (cleared first, capacity
    // kept) unless `append`, when the text is appended to what out holds. Arguments as
    // make_form_output_string (tfs_svr_format.h). False, out untouched, for a transfer-only
    // type or binary mode.
    bool ConvertOutput(std::string& out, const char* hostname, int32_t pid,
                       const char* file_path, const struct timespec* ts, const char* data,
                       size_t data_length, bool append = false) const;

    // The plug-in record for output_path: the one in plugin_map, or a new per-path record made
    // from the template registered under output_base (not_execute set) and started at once.
    // Null when there is no such template, when output_path is neither output_base itself nor
    // a path below it (output_base ending in "/") without empty, "." or ".." components, or
    // when the pipe or the start fails. The record lives until ~TfsSvrInfo.
    tfs_plugin_info* GetPlugin(const std::string& output_path, const std::string& output_base,
                               TfsPluginMan* plugin_man);

    // Back to the defaults: formats emptied, plug-in map emptied (see Ownership above),
    // conf_path cleared.
    void Clean();

    // Field reads.
    bool IsFileType() const { return (svr_type & TFSSVR_TYPE_FILE) != 0; }
    bool IsTransType() const { return (svr_type & TFSSVR_TYPE_TRANS) != 0; }
    uint64_t GetType() const { return svr_type; }
    bool IsBinaryTransfer() const { return binary_transfer; }
    bool IsPassThrough() const { return form_passthrough; }
    const std::string& GetBaseDir() const { return base_dir; }
    const std::string& GetUnifyPath() const { return unify_path; }
    const std::string& GetTransConf() const { return trans_conf; }
    const std::string& GetDtorPluginPath() const { return dtor_plugin_path; }
    bool IsMemoryQry() const { return is_memory; }
    const std::string& GetQryFile() const { return qry_file; }
    bool IsQryInit() const { return qry_init; }
    bool IsQryFullmap() const { return qry_fullmap; }
    int32_t GetQryMaskbit() const { return qry_maskbit; }
    int32_t GetQryCMaskbit() const { return qry_cmaskbit; }
    int32_t GetQryMaxele() const { return qry_maxele; }
    size_t GetQryPagesize() const { return qry_pagesize; }
    int32_t GetDtorThreadCount() const { return dtor_thread_count; }
    int32_t GetPluginStopWait() const { return plugin_stop_wait_sec; }
    const std::string& GetMetricsAddress() const { return metrics_address; }
    const std::string& GetDeliveryState() const { return delivery_state; }
    bool IsPluginMapEmpty() const { return plugin_map.empty(); }
    bool IsLoaded() const { return !conf_path.empty(); }
    // Where each main-section key of the load was last set; emptied with the settings.
    const TfsKeyOrigins& MainKeysSet() const { return main_keys_set_; }

    // The settings; written only while loading.
    std::string conf_path;             // the text given to Load once it succeeded; "" unloaded
    uint64_t svr_type = TFSSVR_TYPE_FILE;  // TYPE: TFSSVR_TYPE_* bits
    bool binary_transfer = false;      // BINTRANS
    bool form_passthrough = false;     // output format is "%L" alone: no conversion needed
    std::string base_dir;              // FILE_BASEDIR: canonical path + "/"
    std::string unify_path;            // FILE_UNIFY: canonical path of the one output file
    std::string trans_conf;            // TRANSCONF: JSON text or canonical path
    std::string dtor_plugin_path = TFSSVR_DEFAULT_DTOR_PLUGIN;  // DTORCTP
    bool is_memory = true;             // QRYTYPE: memory (true) or file
    std::string qry_file;              // QRYFILE
    bool qry_init = true;              // QRYINIT
    bool qry_fullmap = true;           // QRYFULLMAP
    int32_t qry_maskbit = 8;           // QRYMASKBIT
    int32_t qry_cmaskbit = 4;          // QRYCMASKBIT
    int32_t qry_maxele = 32;           // QRYMAXELE
    size_t qry_pagesize = 128;         // QRYPAGESIZE
    int32_t dtor_thread_count = 1;     // DTORTHREADCNT
    int32_t plugin_stop_wait_sec = 30; // PLUGINSTOPWAIT: longest wait for a reading plug-in
    std::string metrics_address;       // METRICS: host:port of the metrics listener; "" none
    std::string delivery_state;        // DELIVERY_STATE: absolute path of the table of what was
                                       // delivered; "" its default (tfs_svr_delivered.h)
    tfssvr_time_part_list time_parts;  // FILE_TIMEFORM, compiled
    tfssvr_form_part_list form_parts;  // FORMAT, compiled
    tfssvr_plugin_map plugin_map;      // PLUGIN and GetPlugin's per-path records

    // Loader internals shared by the INI and YAML forms (tfs_svr_info_keys.cpp).
    // The PLUGIN record read but not yet registered (owned; registered by the cross-checks).
    tfs_plugin_info* pending_plugin = nullptr;
    // Applies one main-section key; false when the key fails the load. `section` is the name
    // used in messages ("[TIDEFSSVR]" or "TIDEFSSVR"); `is_ini` picks the unknown-key warning.
    // `file` and `line` (0: none) place the key for the configuration report
    // (base/tfs_conf_report.h): an unknown key and a refused value are reported there, and a
    // check goes on after a refused value (true) so as to report the rest too.
    bool ApplyMainKey(const std::string& key, const std::string& value, const char* section,
                      bool is_ini, const std::string& file = std::string(), int line = 0);
    // The cross-checks after the main section; false (after logging) when the load fails.
    bool CheckSettings(TfsPluginMan* plugin_man, const char* section);

private:
    // The stages of CheckSettings that drop settings the type or store does not use.
    enum class Unused { FileType, TransType, MemoryStore };

    void ResetSettings();
    void ParkPlugin(tfs_plugin_info* plugin);
    // Warns about each setting of `stage` that is set and puts it back to its default.
    void DropUnused(Unused stage, const char* section);

    std::vector<tfs_plugin_info*> parked_plugins_;  // owned, registered; freed by the destructor
    // Where each main-section key was set (a check reports the PLUGIN command at its line).
    TfsKeyOrigins main_keys_set_;
    // The named pipe of a per-path start that failed, used by the next one.
    std::string spare_pipe_path_;
};
