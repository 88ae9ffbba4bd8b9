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
// A refused peer is logged once per address (and again after the list changed). A peer that
// fails the handshake before any key is asked for (it does not use CURVE, or does not know
// this node's public key) is seen only through the LISTEN socket's monitor, which names no
// peer address: those are logged at most once a minute, with their count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>

class CvxZapHandler {
public:
    CvxZapHandler() = default;
    ~CvxZapHandler() { Stop(); }
    CvxZapHandler(const CvxZapHandler&) = delete;
    CvxZapHandler& operator=(const CvxZapHandler&) = delete;

    // Reads the key directory and binds the handler in `context`, and watches the handshakes
    // of `listen` (the CURVE server socket, on the caller's thread); call before `listen`
    // binds, since a CURVE server without a handler would accept every client key. False with
    // `error`.
    bool Start(void* context, void* listen, const std::string& clients_dir,
               std::string& error);

    // Ends the thread and closes its socket; call before the context is terminated.
    void Stop();

private:
    void Serve();
    void Answer();
    void Reload();
    void ReadMonitor();

    std::string dir_;
    void* socket_ = nullptr;
    void* monitor_ = nullptr;    // PAIR: the LISTEN socket's failed handshakes
    uint64_t failed_unlogged_ = 0;
    int64_t failed_logged_ms_ = 0;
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
