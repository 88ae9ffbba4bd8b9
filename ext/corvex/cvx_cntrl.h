// The receiving end of the corvex messaging network, for a program on a server host.
//
// A corvex SERVER node (the `corvex` executable with MODE SERVER) takes records from the SLAVE
// nodes of the network on its LISTEN address and hands them, in the order they arrived, to the
// one program that has joined it through its LOCAL socket. CvxCntrl is that program's side: it
// reads the CORVEX section of the configuration, checks that the local node runs (the node
// holds an exclusive lock on LOCAL + ".lock" for its whole life), joins it, and then receives
// one record per call.
//
// Ownership: the object owns its ZeroMQ context and socket; the blocks handed out by Receive
// belong to the caller, who releases each with free(). The object is used by one thread at a
// time (no internal lock): every call, Receive, Acknowledge, Rejoin and IsCorvexExit included,
// comes from that thread.
//
// When several programs join one SERVER node, the first one that joined receives every record
// and the others stand by; when the first leaves (or is found gone), the next takes over.
//
// Acknowledgements: the node keeps every record it handed to this receiver until the receiver
// acknowledges it (ACK with the record's origin and sequence), and hands the ones that were
// not acknowledged to the next receiver when this one leaves or is found gone. A record is
// acknowledged when the caller asks for the next one: each Receive call first acknowledges the
// record the previous call returned, and Acknowledge does so at once (an orderly stop). So a
// caller acknowledges exactly what it has handled by coming back for more; a record it could
// not handle (its output is full and it stops with the record still held) is simply never
// acknowledged, and the node gives it to the next receiver. The destructor acknowledges
// nothing: it only says goodbye (BYE).
//
// The node going: when the local node stops or dies, Receive returns false and Joined() turns
// false (IsCorvexExit() is true while no node holds the lock). Once the node runs again,
// Rejoin joins it with a fresh socket. The record returned last before the node went is not
// acknowledged to the new node: the SLAVE node sends it again with its first number, and a
// receiver that remembers the last sequence it handled per origin skips it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Node types that Initialize accepts.
enum CvxNodeType : int {
    CVX_NODE_SERVER = 1,   // a receiver joined to the local SERVER node
};

// Merge callbacks: reserved for combining records at the node; no caller uses them yet, and
// Initialize refuses a non-null one rather than ignore it.
using CvxMergeFunc = bool (*)(const void* data, size_t length, void* context);

// What Receive hands out together with each body, allocated with malloc.
struct cvx_packet {
    uint64_t sequence;   // the record's number in its stream (1, 2, ...; 0: not numbered)
    uint64_t origin;     // the stream: given by the SLAVE node that sent the record
    uint64_t length;     // body length in bytes
};

class CvxCntrl {
public:
    CvxCntrl();
    virtual ~CvxCntrl();

    CvxCntrl(const CvxCntrl&) = delete;
    CvxCntrl& operator=(const CvxCntrl&) = delete;

    // Joins the local SERVER node named by the CORVEX section of `configuration` (an INI, YAML
    // or JSON file path, or inline JSON text).
    //  node_type    CVX_NODE_SERVER (1); any other value is refused.
    //  wait_node    false: fail at once when the local node does not run; true: wait up to 5
    //               seconds for it to start (for a program started together with its node).
    //  merge_*      must be null (see CvxMergeFunc).
    //  control_port -1 (no control port); other values are refused.
    //  client_key   null (plain links); a key file path is refused until secured links exist.
    // False, with one error line naming the cause, when the configuration cannot be read, its
    // MODE is not SERVER, the local node does not run (its lock file is not held), or the node
    // does not answer the join within 5 seconds; it may then be called again. Once joined,
    // calling it again is refused.
    bool Initialize(const char* configuration, int node_type, bool wait_node,
                    CvxMergeFunc merge_first, CvxMergeFunc merge_next, CvxMergeFunc merge_last,
                    int control_port, const char* client_key);

    // Acknowledges the record the previous call returned (see Acknowledgements above), then
    // waits for the next record.
    //  wait        true: wait up to timeout_ms (negative: no limit); false: take only a record
    //              that has already arrived.
    // Results:
    //  false                                 receive error, or the local node is gone (then
    //                                        IsCorvexExit() is true); the outs stay null/0.
    //  true, *packet null                    nothing arrived in time.
    //  true, *packet set, *body null         an empty message (*length 0).
    //  true, *packet and *body set           one record of *length bytes, byte for byte as
    //                                        the sending program gave it.
    // The outs must be cleared by the caller (null, null, 0); both blocks are the caller's and
    // are released with free(). Records are well-formed transaction records: the nodes drop
    // every frame that is not. Frames other than records (PING, late answers) are ignored.
    bool Receive(void** packet, void** body, size_t* length, int timeout_ms, bool wait);

    // Acknowledges the record the last Receive returned, now and once: a later Receive does
    // not acknowledge it again. Nothing when it has been acknowledged already, or when no
    // record was returned since the last join.
    void Acknowledge();

    // Joins the local node again after it was found gone (Joined() false): a fresh socket,
    // greeting and answer, as Initialize does. Call it once IsCorvexExit() is false again.
    // False, with one error line naming the cause, when the node does not run or does not
    // answer within 5 seconds; it may be called again. True at once while joined.
    bool Rejoin();

    // True from a successful Initialize until the node is found gone (Receive returned false
    // because its lock is free or the link to it broke), and again after a Rejoin.
    bool Joined() const { return joined_; }

    // True when the local node no longer runs: its lock file is missing or nobody holds its
    // lock. Also true before a successful Initialize. (A node that died and was started again
    // at once holds its lock again: Joined() tells whether this object is still joined.)
    bool IsCorvexExit();

    // The LOCAL socket path and the lock file path of the joined node (empty before
    // Initialize).
    const std::string& LocalPath() const { return local_path_; }
    const std::string& LockPath() const { return lock_path_; }

private:
    // Waits up to `wait_ms` for the node, then joins it; false (logged) with the socket closed.
    bool Connect(int wait_ms);
    bool Join();               // socket, greeting, answer; false leaves the socket open
    void CloseSocket();        // the socket and its monitor; the context stays
    bool SendControl(uint16_t type, uint64_t sequence = 0, uint64_t origin = 0);
    // True when the monitor has seen the link to the node break (the node stopped or died).
    bool LinkBroke();
    void Lost(const char* why);  // the node is gone: Joined() false, nothing to acknowledge

    void* context_ = nullptr;   // ZeroMQ context, owned; made by the first join
    void* socket_ = nullptr;    // DEALER connected to the node's LOCAL socket, owned
    void* monitor_ = nullptr;   // PAIR reading socket_'s disconnect events, owned
    std::string local_path_;
    std::string lock_path_;
    int hwm_ = 1000;
    unsigned joins_ = 0;        // numbers the monitor's endpoint of each join
    bool configured_ = false;   // Initialize read the configuration and joined once
    bool joined_ = false;
    // The record the last Receive returned, until it is acknowledged.
    bool unacked_ = false;
    uint64_t unacked_sequence_ = 0;
    uint64_t unacked_origin_ = 0;
};
