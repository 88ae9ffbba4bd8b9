// Counters kept by the shared foundation for whichever program runs it; each program names
// them (with its own prefix) in its metrics registry. One relaxed atomic add per event.
#pragma once

#include "ext/metrics/mtr_registry.h"

// Plug-in processes started again after they ended while the program ran
// (TfsPluginMan::CleanupChildExit).
extern MtrCounter tfs_plugin_restarts;
