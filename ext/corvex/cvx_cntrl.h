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
// time (no internal lock); Receive and IsCorvexExit may be called from that thread only.
//
// When several programs join one SERVER node, the first one that joined receives every record
// and the others stand by; when the first leaves (or is found gone), the next takes over.
// Records already handed to a receiver that dies are lost: delivery is at most once for now.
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
    uint64_t sequence;   // per-link sequence number given by the SLAVE node that sent it
    uint64_t origin;     // id of that SLAVE node's process (random per start)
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

    // Waits for the next record.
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
    // every frame that is not.
    bool Receive(void** packet, void** body, size_t* length, int timeout_ms, bool wait);

    // True when the local node no longer runs: its lock file is missing or nobody holds its
    // lock. Also true before a successful Initialize.
    bool IsCorvexExit();

    // The LOCAL socket path and the lock file path of the joined node (empty before
    // Initialize).
    const std::string& LocalPath() const { return local_path_; }
    const std::string& LockPath() const { return lock_path_; }

private:
    bool Join(int hwm);        // socket, greeting, answer; false leaves the socket open
    void CloseSocket();
    bool SendControl(uint16_t type);

    void* context_ = nullptr;   // ZeroMQ context, owned
    void* socket_ = nullptr;    // DEALER connected to the node's LOCAL socket, owned
    std::string local_path_;
    std::string lock_path_;
    bool joined_ = false;
};
