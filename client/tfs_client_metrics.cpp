/*
 * Publishes the client's counters under their metric names by handing a registry the address of
 * each one, with its help text and labels. Registration is one chain that stops at the first
 * refusal, leaving the registry's message in error and returning false; metrics added before that
 * point are not taken back here.
 */
#include "client/tfs_client_metrics.h"

#include "lib/tfs_counters.h"

TfsClientCounters tfs_counters;

bool tfs_register_metrics(MtrRegistry& registry, std::string& error) {
    // The position is also the index into lines_delivered and delivery_failures, so d = 1 ties
    // "plugin" to element 1 of both; reordering the names alone would mislabel the counts.
    static const char* const kDestinations[] = {"file", "plugin", "transfer"};
    const MtrLabels none;
    bool ok = registry.AddCounter("tidefs_lines_in_total",
                                  "Lines written into the mount (binary units in binary "
                                  "transfer mode), before the rules' filters.",
                                  none, &tfs_counters.lines_in, error) &&
              registry.AddCounter("tidefs_bytes_in_total", "Bytes written into the mount.",
                                  none, &tfs_counters.bytes_in, error) &&
              registry.AddCounter("tidefs_lines_dropped_total",
                                  "Lines a rule did not let pass (DENY, or not ALLOWed).", none,
                                  &tfs_counters.lines_dropped, error);
    // Testing ok before each pass keeps a later call from overwriting the first error. The three
    // series share one name and differ only in the destination label.
    for (int d = 0; ok && d < 3; ++d) {
        ok = registry.AddCounter("tidefs_lines_delivered_total",
                                 "Lines handed to a destination: the output file, the "
                                 "plug-in's pipe, or the store that transfers them.",
                                 {{"destination", kDestinations[d]}},
                                 &tfs_counters.lines_delivered[d], error);
    }
    for (int d = 0; ok && d < 3; ++d) {
        ok = registry.AddCounter("tidefs_delivery_failures_total",
                                 "Deliveries (one per batch of lines) that failed, by "
                                 "destination.",
                                 {{"destination", kDestinations[d]}},
                                 &tfs_counters.delivery_failures[d], error);
    }
    // The queue length is a gauge because it also falls as lines are sent.
    return ok &&
           registry.AddGauge("tidefs_lines_queued",
                             "Lines waiting in the write buffers to be sent.", none,
                             &tfs_counters.lines_queued, error) &&
           registry.AddCounter("tidefs_plugin_restarts_total",
                               "Plug-in processes started again after they ended.", none,
                               &tfs_plugin_restarts, error);
}
