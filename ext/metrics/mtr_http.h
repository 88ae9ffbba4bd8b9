// The metrics listener: an HTTP server (libmicrohttpd, on a thread of its own) that answers
// "GET /metrics" (and HEAD) with the exposition text of one registry, 404 for any other path
// and 405 for other methods. It listens on the one configured address only.
#pragma once

#include <string>

#include "ext/metrics/mtr_address.h"
#include "ext/metrics/mtr_registry.h"

struct MHD_Daemon;

class MtrListener {
public:
    MtrListener() = default;
    ~MtrListener();
    MtrListener(const MtrListener&) = delete;
    MtrListener& operator=(const MtrListener&) = delete;

    // Binds `address` ("host:port") and starts serving `registry`, which must outlive the
    // listener. Call it after any fork of the process: the server runs on its own thread.
    // False with `error` naming the address and the cause (a bad address, one in use).
    bool Start(const std::string& address, const MtrRegistry* registry, std::string& error);
    // Stops serving and closes the socket; nothing when not started.
    void Stop();
    bool Running() const { return daemon_ != nullptr; }

private:
    MHD_Daemon* daemon_ = nullptr;
    const MtrRegistry* registry_ = nullptr;
};
