// One corvex node: what the `corvex` executable runs.
//
// SERVER: binds LISTEN (tcp, ROUTER) for SLAVE nodes and LOCAL (ipc, ROUTER) for the program
// that receives (CvxCntrl), and hands every record to the first receiver that joined, in the
// order the records arrived. It keeps each record it handed out until the receiver has
// acknowledged it (at most HWM records, and kServerWindowBytes), then acknowledges it to the
// SLAVE node it came from; a receiver that leaves or is found gone leaves its unacknowledged
// records to the next receiver, in order.
// SLAVE: binds LOCAL (ipc, ROUTER) for the programs that send (qryrelay) and connects one
// DEALER per SERVER entry; each record goes to the first live node on the consistent-hash
// ring at its key (CvxHashRing) and to REPLICA further live nodes. Every record a sender hands
// over is written into the disk spool (CvxSpool) before the sender is told it is held, and
// stays there until each SERVER node it went to has acknowledged it. Per SERVER node the
// records travel as one numbered stream; at most HWM of them (and kLinkWindowBytes) are
// unacknowledged at a time.
// After a reconnect (the link broke, the heartbeats stopped, a node restarted, this node
// restarted) the unacknowledged ones go again, in order and with their first numbers, before
// anything newer; when their node is down and another is up they move to the next live node
// on the ring (its stream), in order, ahead of newer records. With no live node the records
// wait in the spool.
//
// Queues and backpressure: every link queue is a ZeroMQ pipe with the high-water mark HWM on
// both ends. A SLAVE node stops reading its senders while its spool holds SPOOL_SIZE bytes; a
// SERVER node stops reading its SLAVE nodes while its receiver has a full window
// unacknowledged. The queues behind fill and their senders wait. Nothing is dropped for being
// full.
//
// Liveness: a SLAVE node keeps two connections to each SERVER node: one carries the records,
// the other only ZeroMQ heartbeats (1 s interval, 3 s time-out). A node held back by a full
// queue does not read its record connection, and so could answer no heartbeat sent there; on
// the other connection its I/O thread answers them, so only a node that is gone or hung is
// taken for down. Socket monitors report when each connection is up (handshake done) or down;
// the link is up while both are; when the heartbeats stop, the record connection is made
// afresh too. The LOCAL socket has no heartbeats: a program held back by a full queue must
// not be cut off, and one that dies closes its connection.
//
// Frames that are not well-formed messages or records are dropped with one log line each; a
// peer that announces a frame above 1 GiB is disconnected by ZeroMQ before it is read.
// Single-threaded: Run owns every socket and the spool; nothing here is shared with other
// threads.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.h>

#include "ext/corvex/cvx_batch.h"
#include "ext/corvex/cvx_config.h"
#include "ext/corvex/cvx_local.h"
#include "ext/corvex/cvx_ring.h"
#include "ext/corvex/cvx_spool.h"
#include "ext/corvex/cvx_zap.h"
#include "ext/metrics/mtr_registry.h"

struct CvxNodeStats {
    uint64_t records_in = 0;        // well-formed records taken
    uint64_t records_out = 0;       // copies handed to links or receivers
    uint64_t frames_dropped = 0;    // malformed frames
    uint64_t duplicates = 0;        // SLAVE: records a sender handed over again, skipped
    uint64_t resent = 0;            // SLAVE: copies sent again after a reconnect
};

class CvxNode {
public:
    explicit CvxNode(const CvxNodeConfig& config);
    virtual ~CvxNode();

    CvxNode(const CvxNode&) = delete;
    CvxNode& operator=(const CvxNode&) = delete;

    // Takes the lock, prepares the directory, binds and connects. False with `error`.
    bool Open(std::string& error);

    // Serves until *stop is non-zero. Then a SLAVE node takes what its senders have already
    // queued into the spool and gives its links what is left of 3 seconds to send on; a
    // SERVER node takes nothing more and waits (up to 3 seconds from the stop) until its
    // receiver has acknowledged what it holds (what it has not is sent again by the SLAVE
    // nodes, which still hold it). It closes its sockets and removes its socket file; the lock
    // is released by the destructor. False when the spool could not be written: the node
    // stops rather than acknowledge what it could not keep.
    bool Run(volatile sig_atomic_t* stop);

    // What the SERVER node keeps unacknowledged for its receiver, at most (and HWM records).
    static constexpr uint64_t kServerWindowBytes = uint64_t{16} << 20;
    // What a SLAVE node keeps unacknowledged per SERVER node, at most (and HWM records): a
    // record is given to a link while less than this is unacknowledged there. It is also what
    // a link keeps of its flights' frames in memory: a frame sent while the link holds more
    // (the record that took it past the bound, flights taken from the spool at a start) is
    // let go once sent and read back from the spool for a resend.
    static constexpr uint64_t kLinkWindowBytes = uint64_t{8} << 20;

    const CvxNodeStats& Stats() const { return stats_; }

    // Names the node's counters and gauges in `registry` (corvex_*; a SLAVE node's
    // corvex_peer_up per SERVER entry). Call after Open; the node must outlive the registry's
    // use. False with `error` when a name is refused.
    bool RegisterMetrics(MtrRegistry& registry, std::string& error);

private:
    // A copy of a record given to a SERVER node's stream and not yet acknowledged there.
    struct Flight {
        uint64_t number = 0;     // spool number
        uint64_t sequence = 0;   // in the link's stream
        bool acked = false;
        uint8_t sends = 0;       // times it went out (counted up to 255)
        uint32_t bytes = 0;      // the frame's length
        bool has_frame = false;  // frame holds the message still to send (it is read from the
        zmq_msg_t frame;         // spool again for a resend)
    };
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
        bool reset = false;      // the record connection broke since it was last looked at
        uint64_t stream = 0;     // stream id, the origin of every record sent here
        uint64_t next_sequence = 1;
        bool sequence_dirty = false;   // next_sequence not yet in the spool
        // In stream order; elements are never moved (only pushed and popped at the ends), so
        // the messages in them stay valid.
        std::deque<Flight> flights;
        size_t sent = 0;         // flights[0, sent) went out on the current connection
        uint64_t bytes = 0;      // of the flights' frames: what is unacknowledged
        uint64_t frame_bytes = 0;   // of the frames held in memory (has_frame)
        int64_t progress_ms = 0; // last acknowledgement, or the last (re)start of sending
        // When the SERVER node refused this node's CURVE key (0: it did not). ZeroMQ gives
        // such a connection up for good; the node connects again a second later, so that a
        // key listed at the server meanwhile is taken without a restart.
        int64_t refused_ms = 0;
        bool said_refused = false;   // logged since the link was last up
    };
    struct Held {                // a record given to streams
        uint32_t copies_left = 0;  // copies not yet acknowledged
        uint32_t stored = 0;       // bytes it takes in the spool
    };
    struct Sender {              // a local program, by the id it sends
        uint64_t last = 0;       // the highest of its records the spool holds
        std::string identity;    // its connection, for the acknowledgements
        bool dirty = false;      // changed in this round
    };
    struct AfterCommit {         // an answer that may go only once the round is in the spool
        std::string identity;
        uint16_t type = 0;
        uint64_t sequence = 0;
        uint64_t origin = 0;
    };
    // SERVER: a record handed (or to be handed) to the receiver and not yet acknowledged.
    struct Out {
        zmq_msg_t frame;
        std::string from;        // routing id of the SLAVE node's connection
        uint64_t origin = 0;
        uint64_t sequence = 0;
    };

    bool OpenServer(std::string& error);
    bool OpenSlave(std::string& error);
    bool OpenSpool(std::string& error);
    bool BindLocal(std::string& error);
    bool RunServer(volatile sig_atomic_t* stop);
    bool RunSlave(volatile sig_atomic_t* stop);
    void Shutdown();

    // Reads one message from a ROUTER: identity and frame. False when nothing is there;
    // `well_formed` false when the message had another number of parts (then it is counted
    // as dropped and logged as coming from `from`).
    bool RecvRouted(void* socket, const char* from, std::string& identity, zmq_msg_t* frame,
                    bool& well_formed);
    void Reply(const std::string& identity, uint16_t type, const char* text = nullptr,
               uint64_t sequence = 0, uint64_t origin = 0);
    bool TakeRecord(zmq_msg_t* frame, const char* from);   // checks; false: dropped

    // SLAVE, one round each; every change to the spool goes into the round's transaction.
    void ReadMonitors();
    void ReadMonitor(void* monitor, bool& connected, bool* broke, bool* refused);
    void ReadAcks(Link& link);
    void Acknowledged(Link& link, uint64_t sequence);
    void FailOver(Link& link);       // its flights go back to the spool's queue
    void DrainBacklog();             // gives queued records to streams, in spool order
    bool TakeLocal();                // false: the spool could not take a record
    void HandleLocalSlave(const std::string& identity, zmq_msg_t* frame);
    bool Route(const void* frame, std::vector<int>& chosen);
    bool Assign(uint64_t number, const std::vector<int>& chosen, zmq_msg_t* frame,
                const uint8_t* bytes, size_t length);
    bool CommitRound();              // false: fatal, the node stops
    void SendFlights(Link& link);
    void SendBatches(Link& link);    // SendFlights with COMPRESS = ZSTD
    bool SendOne(Link& link);        // the flight at link.sent alone; false: not now
    bool ReadyFlight(Link& link, Flight& flight);   // its frame in hand; false: skip it
    void SentFlight(Link& link, Flight& flight);    // lets its frame go past kLinkWindowBytes
    void TakeBatch(const std::string& identity, zmq_msg_t* frame);   // SERVER
    void Keep(const std::string& identity, zmq_msg_t* frame);        // SERVER: to out_
    bool LinkFull(const Link& link) const;
    int64_t WaitingWork() const;     // flights to send or records queued in the spool

    // SERVER.
    void HandleLocalServer(const std::string& identity, zmq_msg_t* frame);
    void AckFromReceiver(uint64_t origin, uint64_t sequence);
    void RelayAcks();                // passes the round's acknowledgements on
    void DeliverServer();
    void PingReceivers();
    void DropFrontReceiver(const char* why);
    bool ServerRoom() const;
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
    MtrCounter dropped_;           // malformed frames
    MtrCounter batches_;           // SLAVE: compressed batches sent
    MtrCounter batch_raw_bytes_;   // SLAVE: their frames' bytes before compression
    MtrCounter batch_sent_bytes_;  // SLAVE: their bytes as sent
    MtrCounter acked_;             // acknowledgements taken (SLAVE: from SERVER nodes;
                                   // SERVER: from the receiver)
    MtrCounter resent_;            // SLAVE: copies sent again
    MtrGauge held_;                // records taken and not yet acknowledged
    MtrGauge spool_bytes_gauge_;   // SLAVE: bytes of records in the spool
    MtrGauge receivers_joined_;    // SERVER: receivers joined
    std::unique_ptr<MtrGauge[]> peer_up_;   // SLAVE: per link, 1 while up
    void* context_ = nullptr;
    void* local_ = nullptr;    // ROUTER on LOCAL
    void* listen_ = nullptr;   // SERVER: ROUTER on LISTEN
    // SERVER with CURVE: answers the LISTEN socket's authentication requests on a thread of
    // its own (see cvx_zap.h); stopped before the context ends.
    std::unique_ptr<CvxZapHandler> zap_;
    CvxBatcher batcher_;                 // SLAVE with COMPRESS = ZSTD
    std::string batch_frame_;            // SLAVE: the batch being sent
    CvxUnbatcher unbatcher_;             // SERVER
    std::vector<std::pair<size_t, size_t>> batch_spans_;   // SERVER: a batch's frames
    bool local_bound_ = false;
    // cvx_now_ms() by which a stopping node is done sending on, its sockets' linger included;
    // 0 until a stop is asked.
    int64_t stop_deadline_ = 0;
    std::vector<int> walk_;        // SLAVE: ring order for a record's key
    std::vector<int> chosen_scratch_;   // SLAVE: the links a record goes to
    std::vector<size_t> walk_records_;  // SLAVE, DrainBacklog: records given each link
    std::vector<uint64_t> walk_bytes_;  // and their bytes, kept between rounds

    // SLAVE.
    std::vector<Link> links_;
    CvxSpool spool_;
    uint64_t origin_ = 0;          // this node's id, kept in the spool
    uint64_t next_number_ = 1;     // spool number of the next record taken
    uint64_t spool_bytes_ = 0;     // bytes the spool's records take
    uint64_t unassigned_ = 0;      // records in the spool given to no stream yet
    uint64_t backlog_from_ = 0;    // no such record has a lower number
    std::unordered_map<uint64_t, Held> held_records_;   // by spool number
    std::unordered_map<uint64_t, Sender> senders_;      // by sender id
    std::vector<uint64_t> dirty_senders_;
    std::vector<AfterCommit> after_commit_;
    bool spool_failed_ = false;
    bool said_no_live_ = false;
    bool said_spool_full_ = false;

    // SERVER.
    std::deque<std::string> receivers_;   // first one receives
    std::deque<Out> out_;          // only pushed and popped at the ends: the messages stay put
    size_t handed_ = 0;            // out_[0, handed_) went to receivers_.front()
    uint64_t out_bytes_ = 0;
    struct PendingAck {
        uint64_t origin = 0;
        uint64_t sequence = 0;
    };
    // The last acknowledgement of each stream in this round, by the connection it goes to.
    std::unordered_map<std::string, PendingAck> pending_acks_;
    int64_t next_ping_ms_ = 0;
    bool said_no_receiver_ = false;

    // Both: glibc keeps the blocks that freed records leave (those under the mmap
    // threshold) for the process's life, so the peak of a drain would stay resident. Called
    // every round: while records are held it only notes that; once none are, it gives the
    // heap's free pages back to the kernel (malloc_trim), at most once a second.
    void TrimHeap(bool holding, int64_t now_ms);
    int64_t trimmed_ms_ = 0;
    bool held_since_trim_ = false;
};
