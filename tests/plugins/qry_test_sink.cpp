// A transaction plug-in for tests: it appends every record it is sent to a file, so that a
// test can read back exactly what the store handed over, in order and whole.
//
// Parameter text: fields separated by ';' (a final NUL is allowed):
//   out=PATH       the file to append to (required)
//   delay_us=N     sleep N microseconds in every send, so that the store's queues fill up
//   start=fail     qryrelay_start returns -1
//   block          every send waits until qryrelay_stop is called, then fails: a network
//                  that takes nothing
// File frames: an 8-byte length and the 8-byte id of the sending thread, then the record.
// qryrelay_stop appends a frame of length UINT64_MAX (and thread id 0) with no bytes.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "ext/qryrelay/qryrelay.h"

namespace {

std::mutex sink_lock;
int sink_fd = -1;            // GUARDED_BY(sink_lock)
unsigned long sink_delay_us = 0;

std::mutex block_lock;
std::condition_variable block_released;
bool sink_block = false;     // GUARDED_BY(block_lock)

bool append_frame(uint64_t length, uint64_t thread_id, const void* bytes)
{
    iovec parts[3] = {{&length, sizeof(length)}, {&thread_id, sizeof(thread_id)},
                      {const_cast<void*>(bytes), bytes != nullptr ? static_cast<size_t>(length) : 0}};
    std::lock_guard lock(sink_lock);
    if (sink_fd < 0) {
        return false;
    }
    ssize_t expected = static_cast<ssize_t>(parts[0].iov_len + parts[1].iov_len + parts[2].iov_len);
    return writev(sink_fd, parts, 3) == expected;
}

}  // namespace

extern "C" int qryrelay_start(const char* parameter, size_t parameter_length)
{
    std::string_view text(parameter != nullptr ? parameter : "", parameter != nullptr ? parameter_length : 0);
    if (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);
    }
    std::string out;
    bool fail = false;
    bool block = false;
    unsigned long delay = 0;
    while (!text.empty()) {
        size_t end = text.find(';');
        std::string_view field = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (field.starts_with("out=")) {
            out = field.substr(4);
        } else if (field.starts_with("delay_us=")) {
            delay = strtoul(std::string(field.substr(9)).c_str(), nullptr, 10);
        } else if (field == "start=fail") {
            fail = true;
        } else if (field == "block") {
            block = true;
        }
    }
    if (fail || out.empty()) {
        return -1;
    }
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard lock(sink_lock);
    if (sink_fd >= 0) {
        close(sink_fd);
    }
    sink_fd = fd;
    sink_delay_us = delay;
    std::lock_guard block_guard(block_lock);
    sink_block = block;
    return 0;
}

extern "C" int qryrelay_send(const void* record, size_t record_length)
{
    if (sink_delay_us != 0) {
        usleep(static_cast<useconds_t>(sink_delay_us));
    }
    {
        std::unique_lock block_guard(block_lock);
        if (sink_block) {
            block_released.wait(block_guard, [] { return !sink_block; });
            return -1;
        }
    }
    return append_frame(record_length, static_cast<uint64_t>(syscall(SYS_gettid)), record) ? 0 : -1;
}

extern "C" void qryrelay_stop(void)
{
    {
        std::lock_guard block_guard(block_lock);
        sink_block = false;
    }
    block_released.notify_all();
    append_frame(UINT64_MAX, 0, nullptr);
    std::lock_guard lock(sink_lock);
    if (sink_fd >= 0) {
        close(sink_fd);
        sink_fd = -1;
    }
}

extern "C" const char* qryrelay_version(void)
{
    return "qrytestsink 1";
}
