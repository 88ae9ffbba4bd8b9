// One corvex node: what the `corvex` executable runs.
//
// SERVER: binds LISTEN (tcp, ROUTER) for SLAVE nodes and LOCAL (ipc, ROUTER) for the program
// that receives (CvxCntrl), and hands every record to the first receiver that joined, in the
// order the records arrived.
// SLAVE: binds LOCAL (ipc, ROUTER) for the programs that send (qryrelay) and connects one
// DEALER per SERVER entry; each record goes to the first live node on the consistent-hash
// ring at its key (CvxHashRing) and to REPLICA further live nodes.
//
// Queues and backpressure: every link queue is a ZeroMQ pipe with the high-water mark HWM on
// both ends. The node holds at most one record of its own; when that record cannot go out
// (the chosen link is full, no live node is there, no receiver has joined) the node stops
// reading its inputs until it can, so the queues behind it fill and their senders wait.
// Nothing is dropped for being full. Records that were already in a link when it broke are
// lost; acknowledged delivery will close that gap.
//
// Liveness: a SLAVE node keeps two connections to each SERVER node: one carries the records,
// the other only ZeroMQ heartbeats (1 s interval, 3 s time-out). A node held back by a full
// queue does not read its record connection, and so could answer no heartbeat sent there; on
// the other connection its I/O thread answers them, so only a node that is gone or hung is
// taken for down. Socket monitors report when each connection is up (handshake done) or down;
// the link is up while both are; when the heartbeats stop, the record connection is made
// afresh too (what was queued on it is lost, as on any broken link). The LOCAL socket has no heartbeats: a program held back by a
// full queue must not be cut off, and one that dies closes its connection.
//
// Frames that are not well-formed messages or records are dropped with one log line each; a
// peer that announces a frame above 1 GiB is disconnected by ZeroMQ before it is read.
// Single-threaded: Run owns every socket; nothing here is shared with other threads.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <zmq.h>

#include "cvx_config.h"
#include "cvx_local.h"
#include "cvx_ring.h"
#include "ext/metrics/mtr_registry.h"

struct CvxNodeStats {
    uint64_t records_in = 0;        // well-formed records taken
    uint64_t records_out = 0;       // copies handed to links or receivers
    uint64_t frames_dropped = 0;    // malformed frames
};

class CvxNode {
public:
    explicit CvxNode(const CvxNodeConfig& config);
    virtual ~CvxNode();

    CvxNode(const CvxNode&) = delete;
    CvxNode& operator=(const CvxNode&) = delete;

    // Takes the lock, prepares the directory, binds and connects. False with `error`.
    bool Open(std::string& error);

    // Serves until *stop is non-zero, then sends on what it holds and what is already queued
    // to it and on its sockets (for up to 3 seconds in all, counted from the stop), closes
    // its sockets and removes its socket file. The lock is released by the destructor.
    bool Run(volatile sig_atomic_t* stop);

    const CvxNodeStats& Stats() const { return stats_; }

    // Names the node's counters and gauges in `registry` (corvex_*; a SLAVE node's
    // corvex_peer_up per SERVER entry). Call after Open; the node must outlive the registry's
    // use. False with `error` when a name is refused.
    bool RegisterMetrics(MtrRegistry& registry, std::string& error);

private:
    struct Link {
        std::string address;    // as configured
        std::string endpoint;   // tcp://...
        void* socket = nullptr;  // DEALER carrying the records
        void* monitor = nullptr; // PAIR receiving the socket's events
        void* beat = nullptr;    // DEALER carrying only heartbeats: is the node alive?
        void* beat_monitor = nullptr;
        bool records_up = false;
        bool beat_up = false;
        bool up = false;         // both connections are up
    };

    bool OpenServer(std::string& error);
    bool OpenSlave(std::string& error);
    bool BindLocal(std::string& error);
    void RunServer(volatile sig_atomic_t* stop);
    void RunSlave(volatile sig_atomic_t* stop);
    void Shutdown();

    // Reads one message from a ROUTER: identity and frame. False when nothing is there;
    // `well_formed` false when the message had another number of parts (then it is counted
    // as dropped and logged as coming from `from`).
    bool RecvRouted(void* socket, const char* from, std::string& identity, zmq_msg_t* frame,
                    bool& well_formed);
    // Called once a stop is asked: true when the loop may end, because nothing is held and
    // `input` has nothing queued, or because the linger time from the first call (kept in
    // stop_deadline_) has passed; a record still held is then logged with `held`.
    bool StopNow(void* input, const char* held);
    void Reply(const std::string& identity, uint16_t type, const char* text = nullptr);
    void HandleLocalSlave(const std::string& identity, zmq_msg_t* frame);
    void HandleLocalServer(const std::string& identity, zmq_msg_t* frame);
    bool TakeRecord(zmq_msg_t* frame, const char* from);   // checks; false: dropped
    bool DeliverSlave();        // REQUIRES: pending_; true when done
    bool DeliverServer();       // REQUIRES: pending_; true when done
    void ReadMonitors();
    void ReadMonitor(void* monitor, bool& connected);   // applies the events waiting there
    void AddReceiver(const std::string& identity, bool announce);
    void RemoveReceiver(const std::string& identity);

    CvxNodeConfig config_;
    CvxNodeLock lock_;
    CvxHashRing ring_;
    CvxNodeStats stats_;
    // What the metrics listener shows; changed only by the thread that runs the node.
    MtrCounter received_local_;    // records taken from local programs (SLAVE)
    MtrCounter received_peer_;     // records taken from SLAVE nodes (SERVER)
    MtrCounter sent_peer_;         // copies handed to SERVER links
    MtrCounter sent_receiver_;     // records handed to the receiver
    MtrCounter dropped_;           // malformed frames, records lost
    MtrGauge held_;                // the record in hand: 0 or 1
    MtrGauge receivers_joined_;    // SERVER: receivers joined
    std::unique_ptr<MtrGauge[]> peer_up_;   // SLAVE: per link, 1 while up
    void* context_ = nullptr;
    void* local_ = nullptr;    // ROUTER on LOCAL
    void* listen_ = nullptr;   // SERVER: ROUTER on LISTEN
    bool local_bound_ = false;
    std::vector<Link> links_;  // SLAVE
    std::deque<std::string> receivers_;   // SERVER: first one receives
    uint64_t origin_ = 0;
    uint64_t next_sequence_ = 1;
    // cvx_now_ms() by which a stopping node is done sending on, its sockets' linger included;
    // 0 until a stop is asked.
    int64_t stop_deadline_ = 0;

    // The one record in hand.
    bool pending_ = false;
    zmq_msg_t pending_msg_;
    std::vector<int> walk_;        // SLAVE: ring order for the record's key
    std::vector<bool> sent_;       // SLAVE: links that have a copy
    int copies_done_ = 0;
    int wait_link_ = -1;           // SLAVE: link whose room we wait for, -1 none live
    bool said_no_live_ = false;
    bool said_no_receiver_ = false;
};
