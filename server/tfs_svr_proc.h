// Processing of one received message body on the server: the transaction record that a
// client's store forwarded (header layout in ext/quarry/qry_trans_record.h, key and value in
// lib/tfs_transfer.h).
//
// Every byte of the body is untrusted. The header's lengths and offsets are checked against
// the body length (sums that would wrap count as out of range) before a region is touched;
// key and value are then read only within their regions, and the line records only within
// the value. A key path joins the base directory only when it stays below it: a relative path
// of non-empty components, none of them "." or "..".
//
// Output: the text of all of a record's lines goes to its output file in one write through the
// fd cache, or to the path's plug-in in one pipe write. The text is gathered in a buffer owned
// by the calling thread and reused by its later calls, so a steady stream of records makes no
// allocation for it. With transfer, the key and value are also set unchanged into `store`,
// whose transaction plug-in forwards them.
//
// Threads: made for the server's main thread. Calls on different threads use different
// buffers; the configuration's plug-in map (GetPlugin) is not guarded, so only one thread may
// process records of a configuration at a time. No lock is held on entry or return.
//
// Pointers: nothing passed in is kept after the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MtrRegistry;
class TfsSvrInfo;
class TfsPluginMan;
class TfsFdCache;
class TfsFdWriteNote;
class QRYShm;

// Handles one message body of `body_length` bytes.
//  conf         the loaded server configuration (type, formats, binary mode, plug-in map)
//  plugin_man   the plug-in manager that runs per-path plug-ins (used in plug-in mode)
//  store        the server's own transaction-enabled store, null without transfer
//  cache        the output-file descriptor cache (used in file mode)
//  is_unify     true: `output_base` is the one unify file; false: it is the base directory,
//               ending in "/", below which the key's path names the output file
// What Processing leaves its caller when a record could not be handled for a cause that may
// pass, so that the caller hands the same body again later (the receive loop holds the stream
// meanwhile, and acknowledges the record only once it is handled):
//  - its lines could not be written to their output file (no space left, a quota, an I/O
//    error, a read-only file system): nothing of the record was written (a write that failed
//    part-way is cut back off the file by the fd cache) or forwarded;
//  - the forwarding store refused it (`forwarding`): its lines, if the type writes them too,
//    are written, and a call with this hold only forwards it again.
// A record has one key and so one output path: its lines go to one file in one write, so a
// retry cannot double lines that went to another file.
struct tfssvr_write_hold {
    bool held = false;
    bool forwarding = false;  // the forward is what is held (kept across calls until it goes)
    int error = 0;         // errno of the failed write (0 for a refused forward)
    std::string path;      // the output file
    uint64_t lines = 0;    // lines of the record
};

// False only for a null body or a body whose length differs from what its header adds up to;
// every other outcome (records ignored or refused, lines lost, failed writes) is logged and
// gives true. With `hold`, a failed write that may pass is not logged but left in it (see
// tfssvr_write_hold); without, it is logged and the record's lines are lost. The same holds
// for a forward that the store refuses. With `note`, the write to an output file is announced
// to it first (TfsFdWriteNote: the delivery state notes it, so that a kill right after it can
// be taken back); writes to plug-in pipes and forwards are not announced.
bool Processing(TfsSvrInfo* conf, TfsPluginMan* plugin_man, QRYShm* store, TfsFdCache* cache,
                bool is_unify, const std::string& output_base, const void* body,
                size_t body_length, tfssvr_write_hold* hold = nullptr,
                TfsFdWriteNote* note = nullptr);

// True when `path` (NUL-terminated) may be joined below an output base directory: not empty,
// no leading "/", and every "/"-separated component non-empty and neither "." nor "..". A
// trailing "/" counts as an empty last component.
bool tfssvr_is_safe_relative_path(const char* path);

// Names the counters Processing keeps (tidefssvr_*: records received, refused as malformed
// and forwarded, lines and bytes written and failed writes by output, plug-in restarts) in
// `registry`. False with `error` when a name is refused.
bool tfssvr_register_metrics(MtrRegistry& registry, std::string& error);
