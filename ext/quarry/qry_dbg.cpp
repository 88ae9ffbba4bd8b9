#include "ext/quarry/qry_dbg.h"

#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace quarry {

int debug_mode = QRY_DBG_ERR;
FILE* qry_dbg_fp = nullptr;

namespace {

// Reads QRYDBGMODE and QRYDBGFILE once, before main, so that the library's own debug control
// needs nothing from the program.
struct DbgEnvironment {
    DbgEnvironment()
    {
        static const struct {
            const char* name;
            int mode;
        } modes[] = {
            {"SILENT", QRY_DBG_SILENT}, {"ERR", QRY_DBG_ERR},   {"WARN", QRY_DBG_WARN},
            {"WAN", QRY_DBG_WARN},      {"MSG", QRY_DBG_MSG},   {"INFO", QRY_DBG_MSG},
            {"DUMP", QRY_DBG_DUMP},
        };
        // An unset or unknown mode leaves the default mask from above; names match in any letter
        // case.
        if (const char* mode = getenv("QRYDBGMODE"); mode != nullptr) {
            for (const auto& entry : modes) {
                if (strcasecmp(mode, entry.name) == 0) {
                    debug_mode = entry.mode;
                }
            }
        }
        if (const char* path = getenv("QRYDBGFILE"); path != nullptr && *path != '\0') {
            qry_dbg_fp = fopen(path, "ae");  // stays open for the life of the process
        }
    }
};
const DbgEnvironment dbg_environment;

}  // namespace

void qry_dbg_write(const char* tag, const char* function, int line, const char* format, ...)
{
    char text[1024];
    int prefix = snprintf(text, sizeof(text), "[%s] %s(%d) : ", tag, function, line);
    if (prefix < 0) {
        return;
    }
    // snprintf returns the length it wanted, so a cut prefix is clamped to 1023 and the message
    // then gets one byte, just the terminator.
    size_t used = static_cast<size_t>(prefix) < sizeof(text) ? static_cast<size_t>(prefix) : sizeof(text) - 1;
    va_list args;
    va_start(args, format);
    vsnprintf(text + used, sizeof(text) - used, format, args);
    va_end(args);
    FILE* stream = qry_dbg_fp != nullptr ? qry_dbg_fp : stderr;
    fprintf(stream, "%s\n", text);
    fflush(stream);
}

}  // namespace quarry
