// The corvex node executable: runs one SERVER or SLAVE node named by the CORVEX section.
//
//   corvex -conf FILE|JSON [-d LEVEL]     corvex -json TEXT [-d LEVEL]     corvex -h | -v
//   corvex -k DIR/NAME (writes a CURVE key pair)     corvex -p SECRETFILE (its public key)
//
// Runs in the foreground until SIGTERM, SIGINT or SIGHUP; logs to standard error.
// Exit status: 0 after an orderly stop (and for -h, -v), 1 when the node cannot start.
#include <malloc.h>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_version.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "ext/corvex/cvx_config.h"
#include "ext/corvex/cvx_keys.h"
#include "ext/corvex/cvx_node.h"
#include "ext/metrics/mtr_http.h"
#include "ext/metrics/mtr_registry.h"

namespace {

// Written by the signal handler and handed by address to CvxNode::Run. This type is one that a
// handler may store to while the main flow reads it.
volatile sig_atomic_t stop_requested = 0;

// Only sets the flag, because little else is allowed inside a signal handler; the shutdown work
// happens in normal flow.
void on_stop_signal(int) { stop_requested = 1; }

// The whole text is printf's format string with no arguments after it, so a percent sign added
// here must be doubled.
void print_usage() {
    printf("[Usage] corvex\n"
           "  corvex -conf <configuration file or JSON text> [-d <level>]\n"
           "  corvex -json <JSON text> [-d <level>]\n"
           "  corvex -t -conf <text> | -t -json <text>\n"
           "  corvex -k <dir>/<name>      corvex -p <secret key file>\n"
           "  corvex -h | --help | -v | --version\n"
           "\n"
           "Runs one node of the corvex messaging network, as its CORVEX section says:\n"
           "  MODE SERVER  takes records from SLAVE nodes on LISTEN and hands them to the\n"
           "               receiving program (tidefssvr) joined on LOCAL.\n"
           "  MODE SLAVE   takes records from local programs (the store's qryrelay plug-in)\n"
           "               on LOCAL and sends each to its SERVER node.\n"
           "\n"
           "Options:\n"
           "  -conf <text>   configuration: .ini, .yaml, .yml or .json file, or JSON text\n"
           "  -json <text>   JSON configuration text\n"
           "  -d <level>     log level: silent, err, wan, msg or dump (default wan)\n"
           "  -t             check the configuration and exit: 0 and \"configuration OK\",\n"
           "                 or 1 with every fault on standard error; no node starts\n"
           "  -k <dir>/<name>  write a new CURVE key pair: <name>.key (secret, mode 0600)\n"
           "                 and <name>.pub (public, 0644); prints the public key\n"
           "  -p <file>      print the public key of a secret key file\n"
           "  -h, --help     this help\n"
           "  -v, --version  version\n"
           "\n"
           "Keys: a SERVER node sets CURVE_SECRET and CURVE_CLIENTS (a directory of the\n"
           "SLAVE nodes' .pub files); a SLAVE node sets CURVE_SECRET and CURVE_SERVER_KEY.\n"
           "A node listening on or connecting to an address other than loopback refuses to\n"
           "start without keys unless CURVE = OFF. See KEYS in corvex(1).\n"
           "\n"
           "Environment: TFSDBGMODE (log level), TFSDBGFILE (log file instead of stderr).\n"
           "Stops on SIGTERM, SIGINT or SIGHUP. See corvex(1).\n");
}

void print_version() {
    printf("\ncorvex Version %s (commit: %s)\n\n", TFS_VERSION_STRING, TFS_GIT_COMMIT);
    printf("corvex node: carries transaction records from sending hosts to receiving hosts.\n\n");
    corvex_print_version(stdout);
}

void install_signals() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal ends the node's poll at once.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // Writing to a connection whose peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    // A fixed mmap threshold: blocks of 128 KiB and more (large records) get mappings of
    // their own, given back when freed. glibc would otherwise raise the threshold at the
    // first such free, and later large blocks would come from a heap it keeps.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    tfs_dbg_foreground = true;
    // Only the variable's presence counts, so TFSDBGMODE set to an empty value also keeps the
    // warning default below from being applied. A -d option is parsed later and overrides either
    // one.
    bool level_from_env = getenv("TFSDBGMODE") != nullptr;
    GetTfsDbgCtrl();
    if (!level_from_env) SetTfsDbgMode(TFSDBG_WARN);

    std::string conf;
    bool show_help = false;
    bool show_version = false;
    bool check_only = false;
    std::string make_keys;
    std::string print_public;
    if (argc < 2) {
        tfs_print_error("There is no parameter; run \"corvex -h\" for help.");
        return 1;
    }
    // The loop mostly records what was asked and acts after the last argument. A bad option
    // therefore wins over an earlier good one: "-v -x" prints no version and exits with 1.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Captures i by reference, so taking the parameter also moves the loop past it. The next
        // argument is taken whatever it looks like: "-conf -t" makes "-t" the configuration text
        // and does not turn on the check.
        auto value = [&](const char* option) -> const char* {
            if (i + 1 >= argc) {
                tfs_print_error("Option \"%s\" needs a parameter.", option);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "-help" || arg == "--help") {
            show_help = true;
        } else if (arg == "-v" || arg == "-version" || arg == "--version") {
            show_version = true;
        } else if (arg == "-t") {
            check_only = true;
        } else if (arg == "-k" || arg == "--make-keys" || arg == "-p" ||
                   arg == "--public-key") {
            const char* path = value(arg.c_str());
            // The conditional picks one of the two strings itself, not a copy, so the path is
            // assigned to whichever the option stands for.
            if (!path) return 1;
            (arg == "-k" || arg == "--make-keys" ? make_keys : print_public) = path;
        } else if (arg == "-conf" || arg == "-json") {
            const char* text = value(arg.c_str());
            if (!text) return 1;
            // Both options fill the same string, so when they are repeated or mixed the last one
            // wins.
            conf = text;
        } else if (arg == "-d" || arg == "-dbg") {
            const char* level = value(arg.c_str());
            if (!level) return 1;
            // Takes effect at once, so arguments after it are already handled at the new level,
            // and a later -d replaces it.
            if (!SetTfsDbgModeByString(level)) {
                tfs_print_error("Option \"-d\" has wrong parameter(%s).", level);
                return 1;
            }
        } else {
            tfs_print_error("Unknown option(%s); run \"corvex -h\" for help.", arg.c_str());
            return 1;
        }
    }
    // From here the first matching request wins, whatever the order on the command line: version,
    // help, key work, configuration check, then running the node.
    if (show_version) {
        print_version();
        return 0;
    }
    if (show_help) {
        print_usage();
        return 0;
    }
    // With both options given, only the key pair is written. An empty path counts as if the option
    // had not been given.
    if (!make_keys.empty() || !print_public.empty()) {
        std::string public_key;
        std::string error;
        if (!make_keys.empty()) {
            if (!CvxWriteKeyPair(make_keys, public_key, error)) {
                tfs_print_error("%s.", error.c_str());
                return 1;
            }
            // This note goes to standard error so that standard output carries the public key
            // alone and a script can capture it.
            fprintf(stderr, "corvex: wrote %s.key (secret: keep it on this host) and %s.pub "
                    "(public: give it to the nodes that talk to this one).\n",
                    make_keys.c_str(), make_keys.c_str());
        } else {
            // Needed only as an output argument; the public key is what gets printed.
            std::string secret;
            if (!CvxReadSecretKey(print_public, secret, public_key, error)) {
                tfs_print_error("%s.", error.c_str());
                return 1;
            }
        }
        printf("%s\n", public_key.c_str());
        return 0;
    }
    if (conf.empty()) {
        tfs_print_error("Option \"-conf\" or \"-json\" must give the configuration.");
        return 1;
    }

    // Faults are gathered in findings instead of stopping at the first, so one run can report a
    // bad link setup, an unreadable secret key and a bad peer key together. The link and key
    // checks run only when the configuration itself passes.
    if (check_only) {
        std::vector<std::string> findings;
        if (CheckCvxNodeConfig(conf.c_str(), findings)) {
            // The checks a start makes of its links and keys, without starting.
            CvxNodeConfig config;
            std::string error;
            std::string warning;
            std::string secret;
            std::string public_key;
            LoadCvxNodeConfig(conf.c_str(), config, error);
            if (!CvxCheckLinkSecurity(config, error, warning)) {
                findings.push_back(error);
            } else if (!warning.empty()) {
                // A warning is printed but not added to findings, so a configuration with nothing
                // but warnings still gives "configuration OK" and status 0.
                fprintf(stderr, "corvex: %s\n", warning.c_str());
            }
            if (config.curve == CVX_CURVE_ON) {
                if (!CvxReadSecretKey(config.curve_secret, secret, public_key, error)) {
                    findings.push_back("CORVEX section: CURVE_SECRET: " + error);
                }
                // What the peer setting names depends on the mode: a SERVER has a directory with
                // the public keys of many clients, a SLAVE the key file of its one server.
                const std::string& peers = config.mode == CVX_MODE_SERVER
                                               ? config.curve_clients
                                               : config.curve_server_key;
                // Filled because the reader needs somewhere to put the keys; the check itself uses
                // just the result, the error and the skipped list.
                std::unordered_set<std::string> keys;
                std::vector<std::string> skipped;
                bool read = config.mode == CVX_MODE_SERVER
                                ? CvxReadClientKeys(peers, keys, skipped, error)
                                : CvxReadPublicKey(peers, public_key, error);
                if (!read) {
                    findings.push_back(std::string("CORVEX section: ") +
                                       (config.mode == CVX_MODE_SERVER ? "CURVE_CLIENTS: "
                                                                       : "CURVE_SERVER_KEY: ") +
                                       error);
                }
                // Each client key file that was passed over counts as a fault here, so the check
                // exits with 1 even if the other keys were read.
                for (const std::string& why : skipped) findings.push_back(why);
            }
        }
        if (findings.empty()) {
            printf("configuration OK\n");
            return 0;
        }
        for (const std::string& finding : findings) {
            fprintf(stderr, "corvex: %s\n", finding.c_str());
        }
        return 1;
    }

    CvxNodeConfig config;
    std::string error;
    if (!LoadCvxNodeConfig(conf.c_str(), config, error)) {
        tfs_print_error("%s", error.c_str());
        return 1;
    }
    // Installed before Open, so a stop signal that arrives during startup sets the flag instead of
    // killing the process, and Run is given that same flag. Until this point the signals keep the
    // disposition the process started with.
    install_signals();
    CvxNode node(config);
    if (!node.Open(error)) {
        tfs_print_error("Could not start the corvex %s node: %s.", CvxModeName(config.mode),
                        error.c_str());
        return 1;
    }
    // Declared after the node, so stopped before it goes.
    MtrRegistry metrics;
    // Declared after the registry because it is given a pointer to it. Locals are destroyed in
    // reverse order: listener, registry, then node.
    MtrListener metrics_listener;
    // With no metrics address neither call is made. Otherwise the listener starts only after the
    // node has registered its metrics, and error holds the message of whichever step failed.
    if (!config.metrics.empty() &&
        (!node.RegisterMetrics(metrics, error) ||
         !metrics_listener.Start(config.metrics, &metrics, error))) {
        tfs_print_error("Could not start the corvex %s node: %s.", CvxModeName(config.mode),
                        error.c_str());
        return 1;
    }
    // Its sockets are bound and its links set up: a service manager waiting for readiness
    // (Type=notify) may start what needs the node now. The node says STOPPING=1 itself.
    sd_notifyf(0, "READY=1\nSTATUS=corvex %s node %s running", CvxModeName(config.mode),
               config.name.c_str());
    // The zero given to sd_notifyf above leaves NOTIFY_SOCKET in the environment, which later
    // notifications from this process need. Run's result becomes the exit status: true gives 0,
    // false gives 1.
    return node.Run(&stop_requested) ? 0 : 1;
}
