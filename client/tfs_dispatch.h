// Line dispatch: where a finished transfer value of one target file leaves the client.
//
// Processing sets the value into the store under the key path NUL pid NUL (this process's
// pid) when the rule transfers, and delivers the value's lines to the rule's plug-in pipe or,
// without a plug-in, appends them to the rule's output file through the fd cache (text mode
// drops the NUL that the write buffer added to each line; binary units go out unchanged). All
// lines of one value go out in one write. Then the rule's size grows by the value's whole
// length (16 + R) and its last_time becomes now.
//
// A caller whose own caller may give up (a write that its process interrupted) passes
// wait_stop: a Set that waits for room in the store's transaction queue then asks it, and
// when it says stop, Processing returns false with *interrupted true at once: the value went
// nowhere (no local delivery, no size or time update) and may be sent again as it is. Local
// deliveries do not ask it.
//
// Ownership: value stays the caller's; nothing is kept. Only conf->binary_transfer is read.
// A failed delivery is logged and makes the result false without stopping the others.
//
// Threads: may run for one rule on several threads at once (writers and the time-up worker).
// Takes no lock of its own except the rule's attr_lock for the size and time update; the
// store, the fd cache and the plug-in manager serialise themselves. Callable with a write
// buffer lock or the manager's buffer-map lock held. REQUIRES: TfsInfo::rule_lock not held.
//
// DeliverLocal is Processing for a rule that does not transfer and has a local target (plug-in
// or output file), for lines that are not in a value: the records `taken` (queued before),
// then `lines` lines whose bytes as they leave the client lie back to back in data[0, n) and
// whose records would take `record_bytes` bytes. They go out in one write, and the counters,
// the rule's size (as for one value of them all) and its last_time change as Processing
// changes them. Threads and locks as for Processing.
#pragma once

#include <cstddef>

#include "lib/tfs_transfer.h"

class TfsInfo;
class QRYShm;
struct QRYWaitStop;
class TfsFdCache;
class TfsPluginMan;
struct tfs_rule;
struct tfs_value;

bool Processing(TfsInfo* conf, QRYShm* store, tfs_value* value, tfs_rule* rule,
                TfsFdCache* cache, TfsPluginMan* plugin_man,
                const QRYWaitStop* wait_stop = nullptr, bool* interrupted = nullptr);
bool DeliverLocal(TfsInfo* conf, const TfsLineQueue& taken, const char* data, size_t n,
                  size_t lines, size_t record_bytes, tfs_rule* rule, TfsFdCache* cache,
                  TfsPluginMan* plugin_man);
