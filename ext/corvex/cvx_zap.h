// The SERVER node's authentication handler: answers ZeroMQ's authentication requests (ZAP,
// on inproc://zeromq.zap.01 of the node's context) for its CURVE LISTEN socket, accepting only
// the SLAVE public keys found in the CURVE_CLIENTS directory.
//
// It runs on a thread of its own so that a node held back by a full receiver window (which
// stops reading its sockets) still answers handshakes, and so that a flood of strangers costs
// the node's loop nothing. The thread owns the handler's socket and the key list; the node's
// thread only starts and stops it. The directory is read again when its modification time
// changes (looked at once a second): adding or removing a .pub file takes effect for the next
// connections without a restart; connections already made stay.
// A refused peer is logged once per address (and again after the list changed).
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <unordered_set>

class CvxZapHandler {
public:
    CvxZapHandler() = default;
    ~CvxZapHandler() { Stop(); }
    CvxZapHandler(const CvxZapHandler&) = delete;
    CvxZapHandler& operator=(const CvxZapHandler&) = delete;

    // Reads the key directory and binds the handler in `context`; call before the CURVE
    // socket binds, since a CURVE server without a handler would accept every client key.
    // False with `error`.
    bool Start(void* context, const std::string& clients_dir, std::string& error);

    // Ends the thread and closes its socket; call before the context is terminated.
    void Stop();

private:
    void Serve();
    void Answer();
    void Reload();

    std::string dir_;
    void* socket_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Owned by the thread once it runs.
    std::unordered_set<std::string> keys_;
    std::unordered_set<std::string> refused_;   // addresses already logged
    struct timespec_pair {
        long sec = -1;
        long nsec = 0;
    } mtime_;
};
