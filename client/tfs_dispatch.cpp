#include "client/tfs_dispatch.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "client/tfs_client_metrics.h"
#include "client/tfs_info.h"
#include "ext/grapnel/grapnel.h"
#include "ext/quarry/quarry.h"
#include "lib/tfs_fdcache.h"
#include "lib/tfs_plugin.h"
#include "lib/tfs_transfer.h"

namespace {

// A value of this length or less cannot hold one whole line record.
constexpr size_t kNoLinesLimit = 290;

// The bytes of a line that leave the client: text mode drops the NUL the write buffer added.
size_t delivered_length(const char* bytes, size_t n, bool binary) {
    if (!binary && n > 0 && bytes[n - 1] == '\0') --n;
    return n;
}

// Hands bytes to the rule's one local target: its plug-in when it has one, else its file.
bool deliver(tfs_rule* rule, mode_t mode, TfsFdCache* cache, TfsPluginMan* plugin_man,
             const char* data, size_t n) {
    if (rule->plugin) {
        if (!plugin_man || !plugin_man->Write(rule->plugin, data, n)) {
            TFSWAN("Could not write to plugin input pipe.");
            return false;
        }
        return true;
    }
    if (!cache ||
        !cache->Write(rule->output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                      mode & 0777, data, n)) {
        TFSERR("Could not write to output file(%s).", rule->output_path.c_str());
        return false;
    }
    return true;
}

// The same for a line of a value.
size_t delivered_length(const tfs_line_view& line, bool binary) {
    return delivered_length(line.data, line.length, binary);
}

// Writes the value's lines to the rule's local target, all of them in one write: a single
// line straight from its record, several through one buffer that joins them. Without memory
// for that buffer the lines go out one write each. The bytes and their order are the same
// either way.
bool deliver_lines(const tfs_value* value, tfs_rule* rule, mode_t mode, bool binary,
                   TfsFdCache* cache, TfsPluginMan* plugin_man) {
    TfsValueLines lines;
    if (!lines.Open(value, tfs_value_size(value))) {
        // A value without room for one record has nothing to deliver (the size still
        // grows); counts that do not fit its length are a fault.
        return value->total <= kNoLinesLimit - TFS_VALUE_HEADER_SIZE;
    }
    const size_t count = lines.Count();

    size_t total = 0;
    size_t nonempty = 0;
    tfs_line_view only{};
    // Walked once to size the buffer; a second walker joins them.
    const TfsValueLines first = lines;
    tfs_line_view line;
    for (size_t i = 0; i < count; ++i) {
        lines.Next(line);
        const size_t n = delivered_length(line, binary);
        if (n == 0) continue;
        total += n;
        ++nonempty;
        only = line;
    }
    if (nonempty == 0) return true;
    if (nonempty == 1) {
        return deliver(rule, mode, cache, plugin_man, only.data, delivered_length(only, binary));
    }

    char* joined = static_cast<char*>(std::malloc(total));
    if (joined) {
        size_t at = 0;
        lines = first;
        for (size_t i = 0; i < count; ++i) {
            lines.Next(line);
            const size_t n = delivered_length(line, binary);
            std::memcpy(joined + at, line.data, n);
            at += n;
        }
        const bool ok = deliver(rule, mode, cache, plugin_man, joined, total);
        std::free(joined);
        return ok;
    }
    bool result = true;
    lines = first;
    for (size_t i = 0; i < count; ++i) {
        lines.Next(line);
        const size_t n = delivered_length(line, binary);
        if (n > 0 && !deliver(rule, mode, cache, plugin_man, line.data, n)) result = false;
    }
    return result;
}

// The rule's size and modification time after a delivery of value_length bytes.
void update_size_and_time(tfs_rule* rule, size_t value_length) {
    struct timespec now {};
    const bool clock_ok = set_now_timespec(now, true);
    {
        // Only the rule's leaf lock: this may run under a write buffer's lock.
        grapnel::SpinLockGuard attr(rule->attr_lock);
        rule->size += static_cast<int64_t>(value_length);
        if (clock_ok) rule->last_time = now;
    }
    if (!clock_ok) {
        TFSWAN("Failed to update last update time(mtime/atime), but continue...");
    }
}

mode_t rule_mode(tfs_rule* rule) {
    grapnel::SpinLockGuard attr(rule->attr_lock);
    return rule->mode;
}

}  // namespace

bool DeliverLocal(TfsInfo* conf, const TfsLineQueue& taken, const char* data, size_t n,
                  size_t lines, size_t record_bytes, tfs_rule* rule, TfsFdCache* cache,
                  TfsPluginMan* plugin_man) {
    if (!rule || rule->is_transfer || (!rule->plugin && rule->output_path.empty())) {
        TFSERR("Parameters are wrong.");
        return false;
    }
    const bool binary = conf && conf->binary_transfer;
    const mode_t mode = rule_mode(rule);
    const int destination = rule->plugin ? TFS_DEST_PLUGIN : TFS_DEST_FILE;
    size_t value_length = TFS_VALUE_HEADER_SIZE + record_bytes;
    bool ok = true;
    if (taken.Empty()) {
        if (n > 0) ok = deliver(rule, mode, cache, plugin_man, data, n);
    } else {
        // The queued lines first, joined with these in one buffer that the thread keeps.
        static thread_local std::vector<char> joined;
        joined.clear();
        value_length += taken.RecordBytes();
        taken.ForEach([&](const tfs_compact_line& head, const char* bytes) {
            joined.insert(joined.end(), bytes,
                          bytes + delivered_length(bytes, head.length, binary));
        });
        joined.insert(joined.end(), data, data + n);
        if (!joined.empty()) ok = deliver(rule, mode, cache, plugin_man, joined.data(), joined.size());
        if (joined.capacity() > 262144) std::vector<char>().swap(joined);
    }
    if (ok) {
        tfs_counters.lines_delivered[destination].Add(taken.Count() + lines);
    } else {
        tfs_counters.delivery_failures[destination].Add();
    }
    update_size_and_time(rule, value_length);
    return ok;
}

bool Processing(TfsInfo* conf, QRYShm* store, tfs_value* value, tfs_rule* rule,
                TfsFdCache* cache, TfsPluginMan* plugin_man, const QRYWaitStop* wait_stop,
                bool* interrupted) {
    if (interrupted) *interrupted = false;
    if (!value || !rule || !store) {
        TFSERR("Parameters are wrong.");
        return false;
    }
    bool result = true;
    const size_t value_length = tfs_value_size(value);

    if (rule->is_transfer) {
        const char* path = rule->target_path.c_str();
        if (*path == '/') ++path;
        size_t keylen = 0;
        char* key = BuildTfsKey(keylen, path, getpid());
        errno = 0;  // so that an EINTR after the Set below is the Set's own
        if (!key) {
            TFSERR("Something error occurred during building key, skip it.");
            result = false;
        } else if (!store->Set(reinterpret_cast<const unsigned char*>(key), keylen,
                               reinterpret_cast<const unsigned char*>(value), value_length,
                               nullptr, true, nullptr, nullptr, nullptr, 0, wait_stop,
                               QRYKeep::unless_sent)) {  // nothing here reads it back
            if (wait_stop && errno == EINTR && interrupted) {
                // Not queued, and nothing else happened to the value yet: it is the caller's
                // to send again.
                FreeTfsKey(key);
                *interrupted = true;
                return false;
            }
            TFSERR("Something error occurred during set data into quarry.");
            tfs_counters.delivery_failures[TFS_DEST_TRANSFER].Add();
            result = false;
        } else {
            tfs_counters.lines_delivered[TFS_DEST_TRANSFER].Add(tfs_value_count(value));
        }
        FreeTfsKey(key);  // a missing key is logged there
    }

    if (!rule->plugin && rule->output_path.empty()) {
        if (!rule->is_transfer) {
            TFSMSG("Nothing to do because not transfer and not put file.");
            return true;
        }
    } else {
        const bool binary = conf && conf->binary_transfer;
        const mode_t mode = rule_mode(rule);
        const int destination = rule->plugin ? TFS_DEST_PLUGIN : TFS_DEST_FILE;
        if (deliver_lines(value, rule, mode, binary, cache, plugin_man)) {
            tfs_counters.lines_delivered[destination].Add(tfs_value_count(value));
        } else {
            tfs_counters.delivery_failures[destination].Add();
            result = false;
        }
    }

    update_size_and_time(rule, value_length);
    return result;
}
