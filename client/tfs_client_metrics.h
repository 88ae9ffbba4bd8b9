// The client's counters (tidefs_*): what was written into the mount, what each rule's
// destinations took, what the rules dropped, and what waits in the write buffers. Hot paths
// change them with one relaxed atomic add; the program names them for its metrics listener
// with tfs_register_metrics.
#pragma once

#include <string>

#include "ext/metrics/mtr_registry.h"

// Destinations of a line, the label values of the delivery counters.
enum TfsMetricDestination { TFS_DEST_FILE = 0, TFS_DEST_PLUGIN = 1, TFS_DEST_TRANSFER = 2 };

struct TfsClientCounters {
    MtrCounter lines_in;          // lines (binary units) cut from what was written
    MtrCounter bytes_in;          // bytes taken by write calls
    MtrCounter lines_dropped;     // lines a rule's ALLOW/DENY list did not let pass
    MtrCounter lines_delivered[3];     // by TfsMetricDestination
    MtrCounter delivery_failures[3];   // values that failed, by TfsMetricDestination
    MtrGauge lines_queued;        // line records waiting in the write buffers
};

extern TfsClientCounters tfs_counters;

// Names the counters above and the plug-in restarts (lib/tfs_counters.h) in `registry`.
// False with `error` when a name is refused.
bool tfs_register_metrics(MtrRegistry& registry, std::string& error);
