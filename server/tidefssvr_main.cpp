// tidefssvr: the receiving server. Joins the local corvex SERVER node, takes the transaction
// records that the clients' stores forward, one at a time, and hands each to Processing, which
// writes its lines to files or plug-ins and forwards it through a store of our own.
//
//   tidefssvr -conf FILE | -json TEXT [-d LEVEL]      tidefssvr -h | -v
//
// Runs in the foreground on its main thread until SIGHUP; when the local corvex node goes, it
// waits for it to come back and joins it again. Logs to the debug stream (standard error, or
// TFSDBGFILE). Exit status: 0 after help, version and an orderly stop, 1 when start-up fails.
//
// Delivery: a record is acknowledged to the node once it is handled (its lines written, or
// it is forwarded); what was handled is remembered per stream in the delivery state file, so
// that records sent again are skipped (tfs_svr_delivered.h).
//
// The objects made at start-up (fd cache, plug-in manager, configuration, messaging object,
// store) live until the process exits; the shut-down stops the plug-ins, closes the cache and
// unloads the transaction plug-in, and leaves the rest to process exit.
#include <malloc.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "base/tfs_version.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "ext/corvex/cvx_cntrl.h"
#include "ext/metrics/mtr_http.h"
#include "ext/metrics/mtr_registry.h"
#include "ext/quarry/quarry.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "server/tfs_svr_delivered.h"
#include "server/tfs_svr_info.h"
#include "server/tfs_svr_proc.h"

// What the entry makes at start-up; it lives until the process exits. The pointers are kept
// in this program-wide record (external linkage, so the stores to it stay) and not deleted:
// the exit releases the store and the messaging object.
struct ServerObjects {
    TfsFdCache* cache = nullptr;
    TfsPluginMan* plugin_man = nullptr;
    TfsSvrInfo* conf = nullptr;
    CvxCntrl* cntrl = nullptr;
    QRYShm* store = nullptr;  // only when the type includes transfer
};
ServerObjects tidefssvr_objects;

namespace {

// How long one receive waits before the loop looks at the run flag again.
constexpr int kReceiveTimeoutMs = 1000;
// How often a node that went is looked for, and a busy delivery state tried again.
constexpr long kRejoinPollMs = 200;
// The pause before a kept record is written again: doubling from the first to the last.
constexpr long kHoldFirstMs = 100;
constexpr long kHoldMaxMs = 5000;

// Cleared by the SIGHUP handler; read by the receive loop before each receive. The handler
// may run on any thread that leaves SIGHUP unblocked (the plug-in watch thread, say), not
// only on the loop's: an atomic, lock-free so that the handler may store to it.
std::atomic<bool> run_flag{true};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

void sighup_handler(int signum) {
    if (signum == SIGHUP) {
        run_flag = false;
        // The receive loop may sit in a write to a plug-in that does not read: let that write
        // give up instead of holding the stop (BeginStop only stores a flag).
        if (tidefssvr_objects.plugin_man) tidefssvr_objects.plugin_man->BeginStop();
    }
}


// Option name (lower-cased) -> its parameter ("" when none followed).
using option_table = std::map<std::string, std::string>;

void print_usage() {
    printf("[Usage] tidefssvr\n"
           "\n"
           "  tidefssvr [tidefssvr or fuse options]\n"
           "\n"
           " * tidefssvr options:\n"
           "     -h(--help)                   print help\n"
           "     -v(--version)                print version\n"
           "     -conf <configuration file>   specify configuration file(.ini .yaml .json) for "
           "tidefssvr and all sub system\n"
           "     -json <json string>          specify configuration json string for tidefssvr "
           "and all sub system\n"
           "     -d(g) {err|wan|msg|silent}   set debug level affect only tidefssvr\n"
           "     -t                           check the configuration and exit: 0 and "
           "\"configuration OK\",\n"
           "                                  or 1 with every fault on standard error\n"
           "\n"
           " * tidefssvr environments:\n"
           "     TFSSVRCONFFILE             specify configuration file(.ini .yaml .json) "
           "instead of conf option.\n"
           "     TFSSVRJSONCONF             specify json string as configuration instead of "
           "json option.\n"
           "\n"
           " Please see man page - tidefssvr(1) for more details.\n"
           "\n"
           "\n");
}

void print_version() {
    printf("\n"
           "tidefssvr Version %s (commit: %s)\n"
           "\n"
           "Free software under the terms of its licence; there is NO warranty.\n"
           "tidefssvr receives the lines that tidefs clients capture and forward, and writes\n"
           "them to output files or plug-ins, or forwards them through a further network.\n"
           "\n",
           TFS_VERSION_STRING, TFS_GIT_COMMIT);
    fflush(stdout);
    qry_print_version(stdout);
    corvex_print_version(stdout);
}

// Fills `options` from the command line. False when there is no argument at all (reported).
bool parse_parameter(int argc, char** argv, option_table& options) {
    if (argc < 2 || argv == nullptr) {
        TFSERR("no parameters.");
        tfs_print_error("There is no parameter, please run with \"-help\" or see man page, you "
                        "can see help.");
        return false;
    }
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* arg = argv[i];
        if (*arg == '\0') {
            continue;
        }
        if (*arg != '-') {
            TFSERR("%s option is not started with \"-\".", arg);
            continue;
        }
        std::string param;
        if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '\0' &&
            argv[i + 1][0] != '-') {
            param = argv[i + 1];
            ++i;
        }
        std::string name(arg);
        for (char& c : name) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        options[name] = param;
    }
    return true;
}

bool has_option(const option_table& options, const char* name) {
    return options.find(name) != options.end();
}

// The server's own store for forwarding, attached and transaction-enabled. Null after a
// failure (logged; the caller exits).
QRYShm* MakeTransQry(const TfsSvrInfo& conf) {
    QRYShm* store = new QRYShm();
    if (!QRYShm::SetTransThreadPool(conf.GetDtorThreadCount())) {
        TFSERR("Failed to set transaction thread pool(count=%d).", conf.GetDtorThreadCount());
        delete store;
        return nullptr;
    }
    bool attached;
    if (conf.IsMemoryQry()) {
        attached = store->Attach(nullptr, false, true, false, true, conf.GetQryMaskbit(),
                                 conf.GetQryCMaskbit(), conf.GetQryMaxele(),
                                 conf.GetQryPagesize());
    } else {
        const char* file = conf.GetQryFile().c_str();
        attached = true;
        if (conf.IsQryInit() && !remove_exist_file(file)) {
            TFSERR("Found file(%s), but could not initialize it.", file);
            attached = false;
        }
        attached = attached &&
                   store->Attach(file, false, true, false, conf.IsQryFullmap(),
                                 conf.GetQryMaskbit(), conf.GetQryCMaskbit(),
                                 conf.GetQryMaxele(), conf.GetQryPagesize());
    }
    if (!attached) {
        TFSERR("Could not build internal transfer quarry file(memory) for tidefssvr.");
        delete store;
        return nullptr;
    }
    const char* plugin = conf.GetDtorPluginPath().c_str();
    QRYTransDynLib* dynlib = QRYTransDynLib::get();
    if (!dynlib->Load(plugin)) {
        TFSERR("Could not load %s transaction plugin.", plugin);
        store->Detach(0);
        delete store;
        return nullptr;
    }
    // The parameter is the configuration text with its NUL (an empty one is the NUL alone).
    const std::string& trans_conf = conf.GetTransConf();
    if (!store->Transaction(true, nullptr, nullptr, 0,
                            reinterpret_cast<const unsigned char*>(trans_conf.c_str()),
                            trans_conf.size() + 1, nullptr)) {
        TFSERR("Could not enable %s transaction plugin.", plugin);
        TFSERR("Hint! Please check corvex slave process running, if it does not run, tidefs "
               "can not run.");
        dynlib->Unload();
        store->Detach(0);
        delete store;
        return nullptr;
    }
    return store;
}

bool plugin_manager_has_plugins(TfsPluginMan& plugin_man) {
    return plugin_man.GetRunningCount() + plugin_man.GetStoppedCount() > 0;
}

// Sleeps `ms` in steps that end early once a stop is asked.
void pause_unless_stopped(long ms) {
    for (long slept = 0; slept < ms && run_flag; slept += 100) {
        struct timespec ts = {0, (ms - slept < 100 ? ms - slept : 100) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

// A record that could not be handled for a cause that may pass (see tfssvr_write_hold) is
// handed to Processing again, after a pause that grows, until it goes or a stop comes.
// Meanwhile no further record is taken (and this one is not acknowledged): the node's queues
// hold what follows, and when they are full the senders wait, so nothing behind it is lost
// either. One line when the episode begins and one when it ends, not one per record. True
// when the record was handled; false when a stop came first (it stays unacknowledged, and the
// node hands it to the next receiver).
bool write_held_record(TfsSvrInfo& conf, TfsPluginMan& plugin_man, QRYShm* store,
                       TfsFdCache& cache, bool is_unify, const std::string& output_base,
                       const void* body, size_t length, tfssvr_write_hold& hold,
                       TfsSvrDelivered& delivered) {
    const std::string path = hold.path;
    const uint64_t lines = hold.lines;
    const bool forwarding = hold.forwarding;
    if (forwarding) {
        TFSERR("The forwarding store refused a record: it is kept and handed to the store again "
               "until it takes it, and no more records are taken meanwhile.");
    } else {
        TFSERR("Could not write to output file(%s) by errno(%d: %s): its record (%llu lines) is "
               "kept and written again until it goes, and no more records are taken meanwhile.",
               path.c_str(), hold.error, strerror(hold.error),
               static_cast<unsigned long long>(lines));
    }
    struct timespec began;
    clock_gettime(CLOCK_MONOTONIC, &began);
    long pause = kHoldFirstMs;
    unsigned attempts = 1;
    while (run_flag) {
        pause_unless_stopped(pause);
        if (!run_flag) break;
        Processing(&conf, &plugin_man, store, &cache, is_unify, output_base, body, length, &hold,
                   &delivered);
        ++attempts;
        if (!hold.held) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long waited = (now.tv_sec - began.tv_sec) * 1000L +
                                (now.tv_nsec - began.tv_nsec) / 1000000L;
            if (forwarding) {
                TFSWAN("The forwarding store took the kept record after %ld ms and %u attempts; "
                       "taking records again.", waited, attempts);
            } else {
                TFSWAN("Wrote the kept record to output file(%s) after %ld ms and %u attempts; "
                       "taking records again.",
                       path.c_str(), waited, attempts);
            }
            return true;
        }
        pause = pause * 2 > kHoldMaxMs ? kHoldMaxMs : pause * 2;
    }
    if (forwarding) {
        TFSERR("Stopping with the kept record not taken by the forwarding store: it is not "
               "acknowledged, so the corvex node hands it to the next receiver.");
    } else {
        TFSERR("Stopping with the kept record for output file(%s) (%llu lines) not written: it "
               "is not acknowledged, so the corvex node hands it to the next receiver.",
               path.c_str(), static_cast<unsigned long long>(lines));
    }
    return false;
}

// The local corvex node went (it stopped, or died): waits for it to come back, checking its
// lock, and joins it again. One line when the wait begins and one when it ends. False when a
// stop (SIGHUP) came first.
bool rejoin_local_node(CvxCntrl& cntrl) {
    tfs_print_error("The local corvex node (LOCAL %s) is gone; waiting for it to come back "
                    "(SIGHUP stops the wait).",
                    cntrl.LocalPath().c_str());
    sd_notify(0, "STATUS=Waiting for the local corvex node to come back");
    struct timespec began;
    clock_gettime(CLOCK_MONOTONIC, &began);
    while (run_flag) {
        // A join that fails (the node is starting and does not answer yet) is logged by
        // Rejoin and tried again after the pause.
        if (!cntrl.IsCorvexExit() && cntrl.Rejoin()) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            tfs_print_message("Joined the local corvex node (LOCAL %s) again after %ld ms.",
                              cntrl.LocalPath().c_str(),
                              static_cast<long>((now.tv_sec - began.tv_sec) * 1000L +
                                                (now.tv_nsec - began.tv_nsec) / 1000000L));
            fflush(stdout);   // beside the error line of the wait, which is unbuffered
            sd_notify(0, "STATUS=Receiving from the local corvex node");
            return true;
        }
        pause_unless_stopped(kRejoinPollMs);
    }
    return false;
}

// Skipped duplicates are logged once per run of them, when the run ends (a record that is
// written, another stream, an idle wait).
struct SkipRun {
    uint64_t count = 0;
    uint64_t origin = 0;
    uint64_t lowest = 0;
    uint64_t highest = 0;

    void Add(uint64_t stream, uint64_t sequence) {
        if (count > 0 && stream != origin) End();
        if (count == 0) {
            origin = stream;
            lowest = highest = sequence;
        }
        if (sequence < lowest) lowest = sequence;
        if (sequence > highest) highest = sequence;
        ++count;
    }
    void End() {
        if (count == 0) return;
        TFSWAN("Skipped %llu record(s) of stream %016llx (sequences %llu to %llu): they had been "
               "handled already and were sent again.",
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(origin),
               static_cast<unsigned long long>(lowest), static_cast<unsigned long long>(highest));
        count = 0;
    }
};

// Receives and processes records until SIGHUP; a node that goes is waited for and joined
// again. Each record is handled in this order: skipped when the delivery state says it was
// handled before; else its lines written (or forwarded), then its sequence stored in the
// delivery state; and it is acknowledged when the next one is asked for (or, at the stop,
// by Acknowledge). A record still held at the stop is neither stored nor acknowledged.
void receive_loop(CvxCntrl& cntrl, TfsSvrDelivered& delivered, TfsSvrInfo& conf,
                  TfsPluginMan& plugin_man, QRYShm* store, TfsFdCache& cache, bool is_unify,
                  const std::string& output_base) {
    SkipRun skipped;
    bool last_handled = true;   // the record Receive returned last has been handled
    while (run_flag) {
        void* packet = nullptr;
        void* body = nullptr;
        size_t length = 0;
        if (!cntrl.Receive(&packet, &body, &length, kReceiveTimeoutMs, true)) {
            if (!cntrl.Joined()) {
                skipped.End();
                if (!rejoin_local_node(cntrl)) break;
                continue;
            }
            TFSWAN("Something error occurred during receiving data.");
            continue;
        }
        if (packet == nullptr) {
            skipped.End();
            TFSMSG("Timeouted %dms for waiting message, so continue to waiting.",
                   kReceiveTimeoutMs);
            continue;
        }
        const cvx_packet info = *static_cast<const cvx_packet*>(packet);
        free(packet);
        if (delivered.Handled(info.origin, info.sequence)) {
            tfssvr_records_duplicate.Add();
            skipped.Add(info.origin, info.sequence);
            free(body);
            last_handled = true;   // nothing to do for it: it is acknowledged as handled
            continue;
        }
        skipped.End();
        if (body == nullptr) {
            TFSMSG("NULL body data received.");
            delivered.Store(info.origin, info.sequence);
            continue;
        }
        tfssvr_write_hold hold;
        bool handled = true;
        // The write to an output file is noted in the delivery state as under way before it
        // is made (the fd cache tells it), and Store clears the note: a kill between the
        // write and the Store leaves the note, and the next start cuts the file back
        // (take_back_interrupted_write), so the record, sent again, lands once.
        delivered.Begin(info.origin, info.sequence);
        if (!Processing(&conf, &plugin_man, store, &cache, is_unify, output_base, body, length,
                        &hold, &delivered)) {
            TFSMSG("Failed to processing, but continue...");
        } else if (hold.held) {
            handled = write_held_record(conf, plugin_man, store, cache, is_unify, output_base,
                                        body, length, hold, delivered);
        }
        // After the write, at once: a kill between the two leaves what take_back_interrupted_
        // write undoes for output files; a plug-in or the forwarding store gets the record
        // again after a restart.
        if (handled) delivered.Store(info.origin, info.sequence);
        free(body);
        last_handled = handled;
    }
    skipped.End();
    // The orderly stop: the record in hand is done; acknowledging it now keeps the next
    // receiver from getting it again. What the node queued toward us and we did not take goes
    // to the next receiver.
    if (last_handled && cntrl.Joined()) cntrl.Acknowledge();
}

// A write that a kill interrupted (the delivery state noted it as under way, and its record
// as not handled) is taken back: its output file is cut back to the length it had before, so
// that the record, which the node hands again since it was never acknowledged, is written
// once and whole. A file rotated, replaced or written by others since is left as it is (that
// record may then stand twice). Before the first record is taken.
void take_back_interrupted_write(TfsSvrDelivered& delivered, const TfsFdCache& cache) {
    tfssvr_pending_write write;
    if (!delivered.PendingWrite(write)) return;
    std::string outcome;
    const TfsFdCache::CutResult result = cache.CutBack(
        write.path.c_str(), write.dev_id, write.inode_id, write.size, write.length, outcome);
    char what[PATH_MAX + 200];
    snprintf(what, sizeof(what),
             "The last tidefssvr was stopped while writing record %llu of stream %016llx (%llu "
             "bytes) to output file(%s)",
             static_cast<unsigned long long>(write.sequence),
             static_cast<unsigned long long>(write.origin),
             static_cast<unsigned long long>(write.length), write.path.c_str());
    switch (result) {
        case TfsFdCache::CutResult::kCut:
            tfs_print_message("%s: %s; the record comes again and is written once.", what,
                              outcome.c_str());
            break;
        case TfsFdCache::CutResult::kNothingToCut:
            TFSMSG("%s: %s.", what, outcome.c_str());
            break;
        case TfsFdCache::CutResult::kLeft:
        case TfsFdCache::CutResult::kFailed:
            tfs_print_error("%s, and the file is not cut back: %s. That record may stand in it "
                            "twice, or in part.",
                            what, outcome.c_str());
            break;
    }
    fflush(stdout);
    delivered.ClearPending();
}

// Opens the delivery state; while another tidefssvr holds it (one writing the same output),
// waits for it to end. False after a refusal (logged) or a stop.
bool open_delivery_state(TfsSvrDelivered& delivered, const std::string& path) {
    bool said_busy = false;
    while (run_flag) {
        std::string error;
        switch (delivered.Open(path, error)) {
            case TfsSvrDelivered::OpenResult::kOpened:
                if (said_busy) {
                    tfs_print_message("Took the delivery state file(%s).", path.c_str());
                    fflush(stdout);
                }
                TFSMSG("Delivery state file(%s): %zu stream(s) known.", path.c_str(),
                       delivered.Streams());
                return true;
            case TfsSvrDelivered::OpenResult::kBusy:
                if (!said_busy) {
                    tfs_print_error("The %s; waiting until it ends (SIGHUP stops the wait).",
                                    error.c_str());
                    said_busy = true;
                }
                pause_unless_stopped(kRejoinPollMs);
                break;
            case TfsSvrDelivered::OpenResult::kFailed:
                tfs_print_error("Could not use the delivery state (key DELIVERY_STATE): %s.",
                                error.c_str());
                return false;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A fixed mmap threshold: blocks of 128 KiB and more (large records) get mappings of
    // their own, given back when freed. glibc would otherwise raise the threshold at the
    // first such free, and later large blocks would come from a heap it keeps.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    tfs_dbg_foreground = true;

    option_table options;
    if (!parse_parameter(argc, argv, options)) {
        return EXIT_FAILURE;
    }
    // The GNU long forms as well: operators and packaging scripts try those first.
    if (has_option(options, "-h") || has_option(options, "-help") ||
        has_option(options, "--help")) {
        print_usage();
        return EXIT_SUCCESS;
    }
    if (has_option(options, "-v") || has_option(options, "-ver") ||
        has_option(options, "-version") || has_option(options, "--version")) {
        print_version();
        return EXIT_SUCCESS;
    }

    const char* level_option = nullptr;
    for (const char* name : {"-g", "-d", "-dbg"}) {
        if (has_option(options, name)) {
            level_option = name;
            break;
        }
    }
    if (level_option != nullptr) {
        const std::string& level = options[level_option];
        if (!SetTfsDbgModeByString(level.c_str())) {
            tfs_print_error("Option \"-d(-g)\" has wrong parameter(%s)", level.c_str());
            return EXIT_FAILURE;
        }
    } else {
        SetTfsDbgMode(TFSDBG_SILENT);
    }

    std::string conf_text;
    if (has_option(options, "-conf")) {
        conf_text = options["-conf"];
    } else if (has_option(options, "-json")) {
        conf_text = options["-json"];
    } else {
        int type = check_cvxconf_type_ex(nullptr, "TFSSVRCONFFILE", "TFSSVRJSONCONF", &conf_text);
        // A check reports an unusable configuration itself, with the others' faults.
        if (!has_option(options, "-t") && (type == CVXCONF_NONE || type == CVXCONF_UNUSABLE)) {
            tfs_print_error("Option \"-conf\" or \"-json\" or environments for configuration must "
                            "specify for configuration.");
            return EXIT_FAILURE;
        }
    }

    if (has_option(options, "-t")) {
        // Warnings too: a check shows everything the load says about the configuration.
        if ((tfs_dbg_mode & TFSDBG_WARN) != TFSDBG_WARN) SetTfsDbgMode(TFSDBG_WARN);
        return tfssvr_check_configuration(conf_text.c_str());
    }

    TfsFdCache* cache = tidefssvr_objects.cache = new TfsFdCache();
    if (!cache->Initialize()) {
        TFSERR("Could not initialize fd cache object.");
        return EXIT_FAILURE;
    }
    TfsPluginMan* plugin_man = tidefssvr_objects.plugin_man = new TfsPluginMan();
    if (!plugin_man->Initialize(cache, nullptr)) {
        TFSERR("Could not initialize plugin manager.");
        return EXIT_FAILURE;
    }
    TfsSvrInfo* conf = tidefssvr_objects.conf = new TfsSvrInfo();
    // Sections and keys that nothing reads are logged as warnings the operator sees.
    TfsConfReport conf_report(false);
    bool conf_loaded;
    {
        TfsConfReportScope report_scope(&conf_report);
        conf_loaded = conf->Load(conf_text.c_str(), plugin_man);
    }
    if (!conf_loaded) {
        tfs_print_error("Failed to load configuration(%s), something wrong in file.",
                        conf_text.c_str());
        plugin_man->Clean();
        return EXIT_FAILURE;
    }
    plugin_man->SetStopWaitLimit(static_cast<long>(conf->GetPluginStopWait()) * 1000L);
    if (tfs_dbg_mode == TFSDBG_DUMP) {
        conf->Dump();
        // The dump goes to standard output and the errors to standard error: flush here so
        // that a log holding both shows them in the order they happened.
        fflush(stdout);
    }

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sighup_handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGHUP);
    action.sa_flags = 0;  // no SA_RESTART: a SIGHUP ends the wait of the current receive
    if (sigaction(SIGHUP, &action, nullptr) != 0) {
        tfs_print_error("Failed to set signal HUP handler, errno(%d)", errno);
        plugin_man->Clean();
        return EXIT_FAILURE;
    }

    // The counters are served from here on, while records are taken; a listener that cannot
    // start stops the start.
    MtrRegistry metrics;
    MtrListener metrics_listener;
    if (!conf->GetMetricsAddress().empty()) {
        std::string error;
        if (!tfssvr_register_metrics(metrics, error) ||
            !metrics_listener.Start(conf->GetMetricsAddress(), &metrics, error)) {
            tfs_print_error("Could not start the metrics listener: %s.", error.c_str());
            plugin_man->Clean();
            return EXIT_FAILURE;
        }
    }

    CvxCntrl* cntrl = tidefssvr_objects.cntrl = new CvxCntrl();
    if (!cntrl->Initialize(conf_text.c_str(), CVX_NODE_SERVER, false, nullptr, nullptr, nullptr,
                           -1, nullptr)) {
        tfs_print_error("Could not join corvex server, configuration file is %s.",
                        conf_text.c_str());
        plugin_man->Clean();
        return EXIT_FAILURE;
    }

    QRYShm* store = nullptr;
    if (conf->IsTransType()) {
        store = tidefssvr_objects.store = MakeTransQry(*conf);
        if (store == nullptr) {
            plugin_man->Clean();
            return EXIT_FAILURE;
        }
    }

    if (plugin_manager_has_plugins(*plugin_man) && !plugin_man->RunPlugins(false)) {
        tfs_print_error("Could not join corvex server, configuration file is %s.",
                        conf_text.c_str());
        plugin_man->Clean();
        if (store != nullptr) {
            QRYTransDynLib::get()->Unload();
        }
        return EXIT_FAILURE;
    }

    const bool is_unify = !conf->GetUnifyPath().empty();
    const std::string output_base = is_unify ? conf->GetUnifyPath() : conf->GetBaseDir();
    // Per-path outputs are opened beneath the base directory: a link planted below it must
    // not send lines to a file elsewhere.
    if (!is_unify && conf->IsFileType() && !cache->SetBeneath(output_base)) {
        tfs_print_error("Could not open the output base directory(%s).", output_base.c_str());
        plugin_man->Clean();
        if (store != nullptr) {
            QRYTransDynLib::get()->Unload();
        }
        return EXIT_FAILURE;
    }

    // What was delivered before this start (and by a tidefssvr killed before it).
    TfsSvrDelivered delivered;
    const std::string state_path = conf->GetDeliveryState().empty()
                                       ? tfssvr_default_delivery_state(*conf, cntrl->LocalPath())
                                       : conf->GetDeliveryState();
    if (!open_delivery_state(delivered, state_path)) {
        plugin_man->Clean();
        if (store != nullptr) {
            QRYTransDynLib::get()->Unload();
        }
        return run_flag ? EXIT_FAILURE : EXIT_SUCCESS;
    }

    take_back_interrupted_write(delivered, *cache);

    // Joined and about to take records: a service manager waiting for readiness learns it.
    sd_notify(0, "READY=1\nSTATUS=Receiving from the local corvex node");
    receive_loop(*cntrl, delivered, *conf, *plugin_man, store, *cache, is_unify, output_base);
    sd_notify(0, "STOPPING=1");
    // The goodbye, after the last acknowledgement: the node hands what it still keeps for us
    // to the next receiver at once; the close waits (briefly) until both are sent.
    delete cntrl;
    tidefssvr_objects.cntrl = nullptr;

    if (plugin_manager_has_plugins(*plugin_man) && !plugin_man->Clean()) {
        TFSERR("Failed to stop plugins, but continue...");
    }
    if (!cache->Close()) {
        TFSERR("Failed to destroy fd cache object, but continue...");
    }
    if (conf->IsTransType() && !QRYTransDynLib::get()->Unload()) {
        TFSERR("Failed to unload %s transaction plugin, but continue...",
               conf->GetDtorPluginPath().c_str());
    }
    return EXIT_SUCCESS;
}
