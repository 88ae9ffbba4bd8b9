/*
 * Defines the one restart counter that the whole program shares.
 */
#include "lib/tfs_counters.h"

MtrCounter tfs_plugin_restarts;
