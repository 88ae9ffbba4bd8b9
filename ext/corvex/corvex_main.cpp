// The corvex node executable: runs one SERVER or SLAVE node named by the CORVEX section.
//
//   corvex -conf FILE|JSON [-d LEVEL]     corvex -json TEXT [-d LEVEL]     corvex -h | -v
//
// Runs in the foreground until SIGTERM, SIGINT or SIGHUP; logs to standard error.
// Exit status: 0 after an orderly stop (and for -h, -v), 1 when the node cannot start.
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvx_config.h"
#include "cvx_node.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "ext/metrics/mtr_http.h"
#include "ext/metrics/mtr_registry.h"
#include "lib/tfs_dbg.h"
#include "tfs_version.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void print_usage() {
    printf("[Usage] corvex\n"
           "  corvex -conf <configuration file or JSON text> [-d <level>]\n"
           "  corvex -json <JSON text> [-d <level>]\n"
           "  corvex -t -conf <text> | -t -json <text>\n"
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
           "  -h, --help     this help\n"
           "  -v, --version  version\n"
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
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    tfs_dbg_foreground = true;
    bool level_from_env = getenv("TFSDBGMODE") != nullptr;
    GetTfsDbgCtrl();
    if (!level_from_env) SetTfsDbgMode(TFSDBG_WARN);

    std::string conf;
    bool show_help = false;
    bool show_version = false;
    bool check_only = false;
    if (argc < 2) {
        tfs_print_error("There is no parameter; run \"corvex -h\" for help.");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
        } else if (arg == "-conf" || arg == "-json") {
            const char* text = value(arg.c_str());
            if (!text) return 1;
            conf = text;
        } else if (arg == "-d" || arg == "-dbg") {
            const char* level = value(arg.c_str());
            if (!level) return 1;
            if (!SetTfsDbgModeByString(level)) {
                tfs_print_error("Option \"-d\" has wrong parameter(%s).", level);
                return 1;
            }
        } else {
            tfs_print_error("Unknown option(%s); run \"corvex -h\" for help.", arg.c_str());
            return 1;
        }
    }
    if (show_version) {
        print_version();
        return 0;
    }
    if (show_help) {
        print_usage();
        return 0;
    }
    if (conf.empty()) {
        tfs_print_error("Option \"-conf\" or \"-json\" must give the configuration.");
        return 1;
    }

    if (check_only) {
        std::vector<std::string> findings;
        if (CheckCvxNodeConfig(conf.c_str(), findings)) {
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
    install_signals();
    CvxNode node(config);
    if (!node.Open(error)) {
        tfs_print_error("Could not start the corvex %s node: %s.", CvxModeName(config.mode),
                        error.c_str());
        return 1;
    }
    // Declared after the node, so stopped before it goes.
    MtrRegistry metrics;
    MtrListener metrics_listener;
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
    return node.Run(&stop_requested) ? 0 : 1;
}
