// Processing of one received message body: header checks, key and value split, rendering of
// the lines into one buffer, one write (file or plug-in pipe), and the forward through the
// server's own store. See tfs_svr_proc.h for the contract.
#include "server/tfs_svr_proc.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/tfs_dbg.h"
#include "ext/metrics/mtr_registry.h"
#include "ext/quarry/quarry.h"
#include "lib/tfs_counters.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_transfer.h"
#include "server/tfs_svr_delivered.h"
#include "server/tfs_svr_info.h"

namespace {

// What the metrics listener shows (tfssvr_register_metrics).
MtrCounter records_received;   // message bodies handed to Processing
MtrCounter records_malformed;  // refused: length, regions, key, path or a text line's NUL
MtrCounter records_forwarded;  // set into the forwarding store
MtrCounter forward_failures;   // the forwarding store refused the set
MtrCounter file_lines;         // lines written into output files
MtrCounter file_bytes;
MtrCounter file_failures;      // failed writes to output files
MtrCounter plugin_lines;       // lines written into plug-in pipes
MtrCounter plugin_bytes;
MtrCounter plugin_failures;    // failed pipe writes, records of a path without a plug-in

// Output files are opened for appending and made when missing (O_WRONLY|O_CREAT|O_APPEND).
constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_APPEND;
constexpr mode_t kOutputMode = 0666;

// A record buffer that grew past this is given back after its record, so one huge record
// does not pin its memory for the rest of the run.
constexpr size_t kKeepBufferCapacity = 1u << 20;

// Per-thread buffers reused from record to record: the rendered text of one record and the
// output path it goes to.
struct ProcBuffers {
    std::string text;
    std::string path;
};

ProcBuffers& proc_buffers() {
    thread_local ProcBuffers buffers;
    return buffers;
}

// Key and value regions of a record that passed the header checks.
struct RecordRegions {
    const char* key = nullptr;
    size_t key_length = 0;
    const char* value = nullptr;
    size_t value_length = 0;
};

enum class HeaderResult { kProcess, kIgnore };

// Header checks after the record's lengths matched (qry_trans_check): the kind, the
// non-empty key and value, and then whether a region lies outside the body, which the check
// found already but which only counts for a kind that carries data.
HeaderResult ParseBinCom(const char* body, const QryTransHeader& header, QryTransFault fault,
                         RecordRegions& regions) {
    if (header.command != QRY_TRANS_CMD_SET && header.command != QRY_TRANS_CMD_SET_ATTR &&
        header.command != QRY_TRANS_CMD_SET_SUBKEYS) {
        return HeaderResult::kIgnore;
    }
    if (header.length[QRY_TRANS_KEY] == 0 || header.length[QRY_TRANS_VALUE] == 0) {
        records_malformed.Add();
        TFSWAN("pBinCom doe not have key or value.");
        return HeaderResult::kIgnore;
    }
    if (fault == QryTransFault::kRegionOutside) {
        records_malformed.Add();
        TFSWAN("The key and val regions are set outside the buffer size of pBinCom.");
        return HeaderResult::kIgnore;
    }
    regions.key = body + header.offset[QRY_TRANS_KEY];
    regions.key_length = static_cast<size_t>(header.length[QRY_TRANS_KEY]);
    regions.value = body + header.offset[QRY_TRANS_VALUE];
    regions.value_length = static_cast<size_t>(header.length[QRY_TRANS_VALUE]);
    return HeaderResult::kProcess;
}

size_t hostname_length(const tfs_line_view& line) {
    return strnlen(line.hostname, line.hostname_size);
}

int clamp_int(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// The dump of one received line (dump mode only).
void DumpLine(const char* path, const char* pid, const tfs_line_view& line) {
    const char* data = line.data;
    size_t shown = strnlen(data, line.length);
    tfs_print_message("Received data = {");
    tfs_print_message("  file path         : %s", path);
    tfs_print_message("  fuse pid          : %s", pid);
    tfs_print_message("  data = {");
    tfs_print_message("    %.*s", clamp_int(shown), data);
    tfs_print_message("  }");
    tfs_print_message("  data length       : %zu", line.length);
    tfs_print_message("  hostname          : %.*s", clamp_int(hostname_length(line)),
                      line.hostname);
    tfs_print_message("  client pid        : %d", line.pid);
    tfs_print_message("  time spec         : %zds %09ldns", static_cast<ssize_t>(line.tv_sec),
                      static_cast<long>(line.tv_nsec));
    tfs_print_message("}");
}

// The byte that ends a text line too early, or 0 when the line is as tidefs makes it: bytes
// without LF, CR or NUL, then at most one end (LF, CR or CR LF), then NULs (one added, or the
// NUL that ended it). tidefs never sends anything else: the client ends a line at LF, CR or
// NUL, and a rule's rewrite matches the line without its end and turns an LF or CR of its
// replacement into a blank. A line with an end inside it would write two lines of which the
// second can look like anyone's, so it is refused with its record.
char text_line_inner_end(const char* data, size_t length) {
    while (length > 0 && data[length - 1] == '\0') --length;
    if (length > 0 && data[length - 1] == '\n') --length;
    if (length > 0 && data[length - 1] == '\r') --length;
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\0' || c == '\n' || c == '\r') return c == '\0' ? '0' : c;
    }
    return 0;
}

const char* inner_end_name(char c) {
    return c == '0' ? "a NUL byte" : c == '\n' ? "an LF" : "a CR";
}

// Appends the text of one line to `text`: its data as it is (pass-through or binary), or the
// line rendered through the output format. Text mode drops one final NUL. False (logged) when
// the line yields nothing; `text` then holds what it held before.
bool AppendLineText(TfsSvrInfo* conf, const char* path, const tfs_line_view& line,
                    std::string& text) {
    const size_t before = text.size();
    const char* data = line.data;
    const size_t length = line.length;
    const bool binary = conf->IsBinaryTransfer();
    try {
        if (conf->IsPassThrough()) {
            text.append(data, length);
        } else {
            // The host-name field need not hold a NUL; ConvertOutput reads at most its size.
            struct timespec ts;
            ts.tv_sec = static_cast<time_t>(line.tv_sec);
            ts.tv_nsec = static_cast<long>(line.tv_nsec);
            if (!conf->ConvertOutput(text, line.hostname, line.pid, path, &ts, data, length,
                                     true) ||
                text.size() == before) {
                text.resize(before);
                TFSERR("Failed to convert output data.");
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        text.resize(before);
        TFSERR("Could not allocate memory, but continue...");
        return false;
    }
    if (!binary && text.back() == '\0') {
        text.pop_back();
    }
    return true;
}

// Causes of a failed write that may pass (space freed, the quota raised, the disk back): the
// record is worth keeping and writing again.
bool may_pass(int error) {
    return error == ENOSPC || error == EDQUOT || error == EIO || error == EFBIG ||
           error == EROFS;
}

// The output step: every line of the value rendered into one buffer, then one write to the
// output file or to the path's plug-in. With `hold`, a write to the output file that fails
// for a cause that may pass fills it in and the record counts as not handled.
void OutputRecord(TfsSvrInfo* conf, TfsPluginMan* plugin_man, TfsFdCache* cache, bool is_unify,
                  const std::string& output_base, const RecordRegions& regions,
                  tfssvr_write_hold* hold, TfsFdWriteNote* note) {
    // A value without usable lines still has its key checked (and a bad key reported).
    TfsValueLines lines;
    const size_t count =
        lines.Open(reinterpret_cast<const tfs_value*>(regions.value), regions.value_length)
            ? lines.Count()
            : 0;
    const char* path = nullptr;
    const char* pid = nullptr;
    if (!ParseTfsKey(regions.key, regions.key_length, path, pid) || path == nullptr ||
        *path == '\0' || pid == nullptr || *pid == '\0') {
        records_malformed.Add();
        TFSERR("Could not parse received key and value to some parts.");
        return;
    }
    // Only a path joined below the base directory needs to be a plain relative one; the unify
    // file takes every record whatever its path.
    if (!is_unify && !tfssvr_is_safe_relative_path(path)) {
        records_malformed.Add();
        TFSERR("path(%s) is not a relative path of plain components.", path);
        TFSERR("Could not parse received key and value to some parts.");
        return;
    }

    // Checked before any line is rendered, so a refused record writes nothing and starts no
    // plug-in. Binary mode carries raw bytes, where a NUL is data.
    if (!conf->IsBinaryTransfer()) {
        TfsValueLines check = lines;
        tfs_line_view line;
        for (size_t i = 0; i < count; ++i) {
            check.Next(line);
            const char inner = text_line_inner_end(line.data, line.length);
            if (inner != 0) {
                records_malformed.Add();
                TFSERR("Refused a record for path(%s): its line %zu of %zu holds %s before its "
                       "end, which tidefs never sends; none of its lines is written.",
                       path, i + 1, count, inner_end_name(inner));
                return;
            }
        }
    }

    ProcBuffers& buffers = proc_buffers();
    std::string& out_path = buffers.path;
    std::string& text = buffers.text;
    text.clear();
    try {
        out_path.assign(output_base);
        if (!is_unify) {
            out_path.append(path);
        }
    } catch (const std::bad_alloc&) {
        TFSERR("Could not allocate memory, but continue...");
        return;
    }

    const bool plugin_mode = !conf->IsPluginMapEmpty();
    tfs_plugin_info* plugin = nullptr;
    bool plugin_missing = false;
    const bool dump = tfs_dbg_mode == TFSDBG_DUMP;
    uint64_t written = 0;   // lines in `text`
    tfs_line_view line;
    for (size_t i = 0; i < count; ++i) {
        lines.Next(line);  // Open checked that all count records fit
        if (line.length == 0) {
            TFSERR("Could not parse received key and value to some parts, but continue...");
            continue;
        }
        if (dump) {
            DumpLine(path, pid, line);
        }
        const size_t before = text.size();
        if (!AppendLineText(conf, path, line, text)) {
            continue;
        }
        if (plugin_mode && plugin == nullptr) {
            // The path's plug-in is looked up (and a per-path one started) on the record's
            // first line that has a text; without one the record's lines have nowhere to go,
            // and one error says so.
            if (!plugin_missing) {
                plugin =
                    plugin_man ? conf->GetPlugin(out_path, output_base, plugin_man) : nullptr;
                if (plugin == nullptr) {
                    TFSERR("Not running plugin for %s.", out_path.c_str());
                    plugin_missing = true;
                }
            }
            if (plugin == nullptr) {
                text.resize(before);
                continue;
            }
        }
        ++written;
    }

    if (plugin_missing) plugin_failures.Add();
    if (!text.empty()) {
        if (plugin_mode) {
            if (plugin != nullptr && !plugin_man->Write(plugin, text.data(), text.size())) {
                plugin_failures.Add();
                TFSERR("Could not write to plugin input pipe.");
            } else if (plugin != nullptr) {
                plugin_lines.Add(written);
                plugin_bytes.Add(text.size());
            }
        } else if (cache == nullptr ||
                   !cache->Write(out_path.c_str(), kOutputFlags, kOutputMode, text.data(),
                                 text.size(), note)) {
            const int cause = errno;
            file_failures.Add();
            if (hold != nullptr && cache != nullptr && may_pass(cause)) {
                // Kept: the caller writes the same record again (the file holds none of it).
                hold->held = true;
                hold->error = cause;
                hold->path = out_path;
                hold->lines = written;
            } else {
                TFSERR("Could not write to output file(%s).", out_path.c_str());
            }
        } else {
            file_lines.Add(written);
            file_bytes.Add(text.size());
        }
    }
    if (text.capacity() > kKeepBufferCapacity) {
        std::string().swap(text);
    }
}

// The forward step: the received key and value, unchanged, into the server's own store. With
// `hold`, a refused forward fills it in (forwarding) instead of losing the record.
void ForwardRecord(QRYShm* store, const RecordRegions& regions, tfssvr_write_hold* hold) {
    bool done = store != nullptr &&
                store->Set(reinterpret_cast<const unsigned char*>(regions.key),
                           regions.key_length,
                           reinterpret_cast<const unsigned char*>(regions.value),
                           regions.value_length, nullptr, true, nullptr, nullptr, nullptr, 0);
    if (done) {
        records_forwarded.Add();
        if (hold != nullptr) hold->forwarding = false;
        return;
    }
    forward_failures.Add();
    if (hold != nullptr && store != nullptr) {
        hold->held = true;
        hold->forwarding = true;
        hold->error = 0;
        hold->path = "the forwarding store";
        return;
    }
    if (tfs_dbg_mode == TFSDBG_DUMP) {
        const char* path = nullptr;
        const char* pid = nullptr;
        if (ParseTfsKey(regions.key, regions.key_length, path, pid)) {
            TFSERR("Failed to transfer received data(file path=%s, pid=%s).",
                   path ? path : "null", pid ? pid : "null");
        } else {
            TFSERR("Failed to transfer received data(could not print detail for dump mode "
                   "because could not parse key).");
        }
    } else {
        TFSERR("Failed to transfer received data.");
    }
}

}  // namespace

bool tfssvr_is_safe_relative_path(const char* path) {
    if (path == nullptr || *path == '\0' || *path == '/') {
        return false;
    }
    const char* pos = path;
    for (;;) {
        const char* start = pos;
        while (*pos != '\0' && *pos != '/') {
            ++pos;
        }
        size_t len = static_cast<size_t>(pos - start);
        if (len == 0 || (len == 1 && start[0] == '.') ||
            (len == 2 && start[0] == '.' && start[1] == '.')) {
            return false;
        }
        if (*pos == '\0') {
            return true;
        }
        ++pos;  // past the "/"; an empty component follows when the path ends here
    }
}

bool Processing(TfsSvrInfo* conf, TfsPluginMan* plugin_man, QRYShm* store, TfsFdCache* cache,
                bool is_unify, const std::string& output_base, const void* body,
                size_t body_length, tfssvr_write_hold* hold, TfsFdWriteNote* note) {
    if (hold != nullptr) hold->held = false;  // the rest is only read once held
    if (body == nullptr) {
        TFSERR("Body data is empty.");
        return false;
    }
    if (conf == nullptr) {
        TFSERR("No server configuration given.");
        return false;
    }
    records_received.Add();
    // The record's own check, the one every corvex node made before handing it on.
    QryTransHeader header;
    const QryTransFault fault = qry_trans_check(body, body_length, &header);
    if (fault != QryTransFault::kNone && fault != QryTransFault::kRegionOutside) {
        records_malformed.Add();
        if (fault == QryTransFault::kShort) {
            // Too short to hold the header that would say how long it should be.
            TFSERR("Length(%zu) of received message body is wrong(should be %zu).", body_length,
                   QRY_TRANS_HEADER_SIZE);
        } else if (fault == QryTransFault::kMagic) {
            TFSERR("Received message body of %zu bytes is not a transaction record (its first "
                   "word is %016llx).", body_length, static_cast<unsigned long long>(header.magic));
        } else if (fault == QryTransFault::kLengthsWrap) {
            TFSERR("Length(%zu) of received message body is wrong(its region lengths add up "
                   "beyond 64 bits).", body_length);
        } else {
            TFSERR("Length(%zu) of received message body is wrong(should be %zu).", body_length,
                   static_cast<size_t>(header.total));
        }
        return false;
    }
    RecordRegions regions;
    if (ParseBinCom(static_cast<const char*>(body), header, fault, regions) ==
        HeaderResult::kIgnore) {
        return true;
    }
    // A held forward comes back with its lines written already: only the forward is left.
    if (conf->IsFileType() && (hold == nullptr || !hold->forwarding)) {
        OutputRecord(conf, plugin_man, cache, is_unify, output_base, regions, hold, note);
        // A held record is handed again whole: it is forwarded once, when it is written.
        if (hold != nullptr && hold->held) return true;
    }
    if (conf->IsTransType()) {
        ForwardRecord(store, regions, hold);
    }
    return true;
}

bool tfssvr_register_metrics(MtrRegistry& registry, std::string& error) {
    const char* lines = "Lines written, by output (file: output files, plugin: plug-in pipes).";
    const char* bytes = "Bytes of line text written, by output.";
    const char* failures = "Records whose lines could not be written, by output (a failed "
                           "write, or a path without a running plug-in).";
    const MtrLabels none;
    const MtrLabels file = {{"output", "file"}};
    const MtrLabels plugin = {{"output", "plugin"}};
    return registry.AddCounter("tidefssvr_records_received_total",
                               "Records received from the local corvex node.", none,
                               &records_received, error) &&
           registry.AddCounter("tidefssvr_records_malformed_total",
                               "Records refused as malformed (length, regions, key, path, or a text "
                               "line with a NUL byte inside).",
                               none, &records_malformed, error) &&
           registry.AddCounter("tidefssvr_lines_written_total", lines, file, &file_lines,
                               error) &&
           registry.AddCounter("tidefssvr_lines_written_total", lines, plugin, &plugin_lines,
                               error) &&
           registry.AddCounter("tidefssvr_bytes_written_total", bytes, file, &file_bytes,
                               error) &&
           registry.AddCounter("tidefssvr_bytes_written_total", bytes, plugin, &plugin_bytes,
                               error) &&
           registry.AddCounter("tidefssvr_write_failures_total", failures, file,
                               &file_failures, error) &&
           registry.AddCounter("tidefssvr_write_failures_total", failures, plugin,
                               &plugin_failures, error) &&
           registry.AddCounter("tidefssvr_records_forwarded_total",
                               "Records set into the forwarding store (TYPE TRANSFER or BOTH).",
                               none, &records_forwarded, error) &&
           registry.AddCounter("tidefssvr_forward_failures_total",
                               "Records the forwarding store did not take.", none,
                               &forward_failures, error) &&
           registry.AddCounter("tidefssvr_records_duplicate_total",
                               "Records skipped without being written because they had been "
                               "handled already (sent again after a restart).",
                               none, &tfssvr_records_duplicate, error) &&
           registry.AddCounter("tidefssvr_plugin_restarts_total",
                               "Plug-in processes started again after they ended.", none,
                               &tfs_plugin_restarts, error);
}
