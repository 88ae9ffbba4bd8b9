// Fuzz target: the parsers of received transfer data on their own. Each input is taken as a
// transfer key (ParseTfsKey), as a transfer value of either layout (TfsValueLines, then every
// accepted line walked and every byte of it read) and as a transaction record header (GetTfsTransFields).
// The sanitizers catch any read outside the input; the checks below catch results that point
// outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/tfs_dbg.h"
#include "lib/tfs_transfer.h"

namespace {

volatile uint64_t sink;

bool inside(const void* p, size_t n, const uint8_t* data, size_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return b >= data && n <= size && b - data <= static_cast<ptrdiff_t>(size - n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tfs_dbg_mode = TFSDBG_SILENT;
    const char* key = reinterpret_cast<const char*>(data);
    const char* path = nullptr;
    const char* pid = nullptr;
    if (ParseTfsKey(key, size, path, pid)) {
        size_t path_len = strlen(path);
        size_t pid_len = strlen(pid);
        if (!inside(path, path_len + 1, data, size) || !inside(pid, pid_len + 1, data, size) ||
            has_dot_path_component(path)) {
            abort();
        }
    }

    // Either layout, through the walker the server and the client read values with.
    TfsValueLines lines;
    uint64_t sum = 0;
    if (lines.Open(reinterpret_cast<const tfs_value*>(data), size)) {
        for (size_t i = 0; i < lines.Count(); ++i) {
            tfs_line_view line;
            lines.Next(line);
            if (!inside(line.data, line.length, data, size) ||
                !inside(line.hostname, line.hostname_size, data, size)) {
                abort();
            }
            for (size_t j = 0; j < line.length; ++j) sum += static_cast<uint8_t>(line.data[j]);
            sum += strnlen(line.hostname, line.hostname_size);
        }
    }

    tfs_trans_fields fields;
    if (GetTfsTransFields(data, size, fields)) sum += fields.total;
    sink = sum;
    return 0;
}
