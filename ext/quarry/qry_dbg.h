// Log statements of the store library, written to its own debug stream (quarry.h:
// quarry::debug_mode, quarry::qry_dbg_fp). Internal to the library.
#pragma once

#include "ext/quarry/quarry.h"

namespace quarry {

inline constexpr int QRY_DBG_BIT_ERR = 1;
inline constexpr int QRY_DBG_BIT_WARN = 2;
inline constexpr int QRY_DBG_BIT_MSG = 4;
inline constexpr int QRY_DBG_BIT_DUMP = 8;

// Writes "[tag] function(line) : text" and a newline as one write to the debug stream.
void qry_dbg_write(const char* tag, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace quarry

#define QRY_LOG(bit, tag, ...)                                                   \
    do {                                                                         \
        if (::quarry::debug_mode & (bit)) {                                      \
            ::quarry::qry_dbg_write(tag, __func__, __LINE__, __VA_ARGS__);       \
        }                                                                        \
    } while (0)

#define QRYERR(...) QRY_LOG(::quarry::QRY_DBG_BIT_ERR, "ERR", __VA_ARGS__)
#define QRYWAN(...) QRY_LOG(::quarry::QRY_DBG_BIT_WARN, "WAN", __VA_ARGS__)
#define QRYMSG(...) QRY_LOG(::quarry::QRY_DBG_BIT_MSG, "MSG", __VA_ARGS__)
#define QRYDMP(...) QRY_LOG(::quarry::QRY_DBG_BIT_DUMP, "DMP", __VA_ARGS__)
