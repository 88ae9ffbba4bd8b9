// Fuzz target: the parsers of received transfer data on their own. Each input is taken as a
// transfer key (ParseTfsKey), as a transfer value (GetTfsLines, then every accepted line record
// walked and every byte of it read) and as a transaction record header (GetTfsTransFields).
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

    size_t count = 0;
    const tfs_line* line = GetTfsLines(reinterpret_cast<const tfs_value*>(data), size, count);
    uint64_t sum = 0;
    for (size_t i = 0; line != nullptr && i < count; ++i) {
        if (!inside(line, tfs_line_size(line), data, size)) abort();
        const char* bytes = tfs_line_data(line);
        for (uint64_t j = 0; j < line->length; ++j) sum += static_cast<uint8_t>(bytes[j]);
        sum += strnlen(line->hostname, TFS_HOSTNAME_FIELD_SIZE);
        if (i + 1 < count) line = tfs_next_line(line);
    }

    tfs_trans_fields fields;
    if (GetTfsTransFields(data, size, fields)) sum += fields.total;
    sink = sum;
    return 0;
}
