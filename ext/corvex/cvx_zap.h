// The SERVER node's guard of its LISTEN socket: with CURVE, it answers ZeroMQ's
// authentication requests (ZAP, on inproc://zeromq.zap.01 of the node's context), accepting
// only the SLAVE public keys found in the CURVE_CLIENTS directory; with or without CURVE, it
// watches LISTEN's connections (the socket monitor) and logs failed handshakes and each
// close, which is all the library tells of a peer it cut off for a frame over MAX_RECORD.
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
#include <unordered_map>
#include <unordered_set>

class CvxZapHandler {
public:
    CvxZapHandler() = default;
    ~CvxZapHandler() { Stop(); }
    CvxZapHandler(const CvxZapHandler&) = delete;
    CvxZapHandler& operator=(const CvxZapHandler&) = delete;

    // With a `clients_dir` (CURVE), reads the key directory and binds the handler in
    // `context`; in every case watches the connections of `listen` (on the caller's thread).
    // Call before `listen` binds, since a CURVE server without a handler would accept every
    // client key. `max_record` is named in the log of a close. False with `error`.
    bool Start(void* context, void* listen, const std::string& clients_dir,
               uint64_t max_record, std::string& error);

    // Ends the thread and closes its socket; call before the context is terminated.
    void Stop();

private:
    void Serve();
    void Answer();
    void Reload();
    bool StartZap(void* context, std::string& error);
    void ReadMonitor();
    void NoteConnection(uint16_t id, uint32_t value);

    std::string dir_;
    void* socket_ = nullptr;
    uint64_t max_record_ = 0;
    void* monitor_ = nullptr;    // PAIR: the LISTEN socket's connections and failed handshakes
    uint64_t failed_unlogged_ = 0;
    int64_t failed_logged_ms_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Owned by the thread once it runs.
    std::unordered_set<std::string> keys_;
    std::unordered_set<std::string> refused_;   // addresses already logged
    std::unordered_map<int, std::string> open_;   // accepted connections: descriptor, peer
    std::unordered_map<std::string, int64_t> closed_logged_;   // host: when a close was logged
    struct timespec_pair {
        long sec = -1;
        long nsec = 0;
    } mtime_;
};
