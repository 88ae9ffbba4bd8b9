// The clock behind the time limits of corvex nodes and programs (join, flush, stop linger).
#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds on the monotonic clock: only differences mean anything; never goes back.
inline int64_t cvx_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
