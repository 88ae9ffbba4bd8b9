#include "cvx_node.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <systemd/sd-daemon.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cvx_clock.h"
#include "cvx_proto.h"
#include "cvx_record.h"
#include "lib/tfs_dbg.h"

namespace {

// Link settings. Heartbeats notice a peer that vanished without closing its connection.
constexpr int kHeartbeatIvlMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;
constexpr int kReconnectIvlMs = 100;
constexpr int kReconnectIvlMaxMs = 1000;
// How long a stopping node keeps sending what it holds and what its links still queue, in all:
// the loop's last rounds and the sockets' linger at their close share it (see Shutdown).
constexpr int kStopLingerMs = 3000;
// Messages taken from one input before the node looks at its other sockets again.
constexpr int kDrainBatch = 1024;
constexpr long kIdlePollMs = 500;
constexpr long kBlockedPollMs = 100;
// A peer that announces a bigger frame is disconnected before the node allocates it.
constexpr int64_t kMaxFrameBytes = int64_t{1} << 30;

void set_option(void* socket, int option, int value) {
    if (zmq_setsockopt(socket, option, &value, sizeof(value)) != 0) {
        TFSWAN("Could not set socket option %d to %d, errno = %d (%s), but continue...", option,
               value, errno, zmq_strerror(errno));
    }
}

// `heartbeats` only for the liveness connections of a SLAVE node. A peer that stops reading
// while its queue is full (backpressure) answers no heartbeat sent behind its data either, so
// on a connection that carries records they would cut a slow but live peer off, and lose the
// records queued on it; a peer that dies closes its connections anyway.
void configure_link(void* socket, int hwm, bool heartbeats = false) {
    set_option(socket, ZMQ_SNDHWM, hwm);
    set_option(socket, ZMQ_RCVHWM, hwm);
    if (heartbeats) {
        set_option(socket, ZMQ_HEARTBEAT_IVL, kHeartbeatIvlMs);
        set_option(socket, ZMQ_HEARTBEAT_TIMEOUT, kHeartbeatTimeoutMs);
        set_option(socket, ZMQ_HEARTBEAT_TTL, kHeartbeatTimeoutMs);
    }
    set_option(socket, ZMQ_RECONNECT_IVL, kReconnectIvlMs);
    set_option(socket, ZMQ_RECONNECT_IVL_MAX, kReconnectIvlMaxMs);
    int64_t max_frame = kMaxFrameBytes;
    if (zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &max_frame, sizeof(max_frame)) != 0) {
        TFSWAN("Could not bound the frame size, errno = %d (%s), but continue...", errno,
               zmq_strerror(errno));
    }
}

uint64_t make_origin() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(value))) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        value = (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                (static_cast<uint64_t>(getpid()) << 16);
    }
    return value ? value : 1;
}

std::string hex_identity(const std::string& identity) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : identity) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// True when a message waits on the socket (without taking it).
bool readable(void* socket) {
    int events = 0;
    size_t size = sizeof(events);
    return zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN);
}

}  // namespace

CvxNode::CvxNode(const CvxNodeConfig& config)
    : config_(config), ring_(config.servers), origin_(make_origin()) {
    zmq_msg_init(&pending_msg_);
}

CvxNode::~CvxNode() {
    Shutdown();
    zmq_msg_close(&pending_msg_);
}

bool CvxNode::Open(std::string& error) {
    if (context_) {
        error = "The node is already open";
        return false;
    }
    if (!cvx_prepare_local_dir(config_, error)) return false;
    if (!lock_.Acquire(config_.lock, error)) return false;
    context_ = zmq_ctx_new();
    if (!context_) {
        error = std::string("Could not create a ZeroMQ context, errno = ") + std::to_string(errno);
        return false;
    }
    bool opened = config_.mode == CVX_MODE_SERVER ? OpenServer(error) : OpenSlave(error);
    if (!opened) {
        Shutdown();
        return false;
    }
    return true;
}

bool CvxNode::BindLocal(std::string& error) {
    if (!cvx_clear_stale_socket(config_.local, error)) return false;
    local_ = zmq_socket(context_, ZMQ_ROUTER);
    if (!local_) {
        error = std::string("Could not create the LOCAL socket: ") + zmq_strerror(errno);
        return false;
    }
    configure_link(local_, config_.hwm, false);
    set_option(local_, ZMQ_ROUTER_MANDATORY, 1);
    // Only this user (and root) may talk to the node. The bind runs in this thread, before
    // any other thread of ours exists, so the mask change affects nothing else.
    mode_t previous = umask(077);
    std::string endpoint = "ipc://" + config_.local;
    int rc = zmq_bind(local_, endpoint.c_str());
    int err = errno;
    umask(previous);
    if (rc != 0) {
        error = "Could not bind LOCAL(" + config_.local + "): " + zmq_strerror(err);
        return false;
    }
    local_bound_ = true;
    return true;
}

bool CvxNode::OpenServer(std::string& error) {
    if (!BindLocal(error)) return false;
    std::string endpoint;
    bool ipv6 = false;
    std::string why;
    if (!CvxTcpEndpoint(config_.listen, true, endpoint, ipv6, why)) {
        error = std::string(CVX_SECTION) + " section: LISTEN(" + config_.listen + ") " + why;
        return false;
    }
    listen_ = zmq_socket(context_, ZMQ_ROUTER);
    if (!listen_) {
        error = std::string("Could not create the LISTEN socket: ") + zmq_strerror(errno);
        return false;
    }
    configure_link(listen_, config_.hwm);
    // Without heartbeats here, the kernel's keepalive closes the connections of a slave
    // host that vanished.
    set_option(listen_, ZMQ_TCP_KEEPALIVE, 1);
    set_option(listen_, ZMQ_TCP_KEEPALIVE_IDLE, 30);
    set_option(listen_, ZMQ_TCP_KEEPALIVE_INTVL, 10);
    set_option(listen_, ZMQ_TCP_KEEPALIVE_CNT, 3);
    if (ipv6) set_option(listen_, ZMQ_IPV6, 1);
    if (zmq_bind(listen_, endpoint.c_str()) != 0) {
        error = "Could not listen on LISTEN(" + config_.listen + "): " + zmq_strerror(errno);
        return false;
    }
    TFSMSG("corvex SERVER node %s: LOCAL %s, LISTEN %s.", config_.name.c_str(),
           config_.local.c_str(), config_.listen.c_str());
    return true;
}

bool CvxNode::OpenSlave(std::string& error) {
    if (!BindLocal(error)) return false;
    links_.resize(config_.servers.size());
    for (size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
        link.address = config_.servers[i];
        bool ipv6 = false;
        std::string why;
        if (!CvxTcpEndpoint(link.address, false, link.endpoint, ipv6, why)) {
            error = std::string(CVX_SECTION) + " section: SERVER(" + link.address + ") " + why;
            return false;
        }
        link.socket = zmq_socket(context_, ZMQ_DEALER);
        if (!link.socket) {
            error = std::string("Could not create a SERVER link: ") + zmq_strerror(errno);
            return false;
        }
        configure_link(link.socket, config_.hwm);
        // Queue only on a connection that is up, so that a record never waits in the pipe of
        // a node that is down while a live one could take it.
        set_option(link.socket, ZMQ_IMMEDIATE, 1);
        // The liveness connection carries no records, so the server node's I/O thread answers
        // its heartbeats even while the record connection is held back by a full queue; only
        // a node that is gone or hung stops answering.
        link.beat = zmq_socket(context_, ZMQ_DEALER);
        if (!link.beat) {
            error = std::string("Could not create a SERVER link: ") + zmq_strerror(errno);
            return false;
        }
        configure_link(link.beat, config_.hwm, true);
        if (ipv6) {
            set_option(link.socket, ZMQ_IPV6, 1);
            set_option(link.beat, ZMQ_IPV6, 1);
        }
        for (int which = 0; which < 2; ++which) {
            void* watched = which == 0 ? link.socket : link.beat;
            void*& monitor = which == 0 ? link.monitor : link.beat_monitor;
            std::string monitor_endpoint = "inproc://corvex-monitor-" + std::to_string(i) +
                                           (which == 0 ? "-records" : "-beat");
            if (zmq_socket_monitor(watched, monitor_endpoint.c_str(),
                                   ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) != 0) {
                error = std::string("Could not monitor a SERVER link: ") + zmq_strerror(errno);
                return false;
            }
            monitor = zmq_socket(context_, ZMQ_PAIR);
            if (!monitor || zmq_connect(monitor, monitor_endpoint.c_str()) != 0) {
                error = std::string("Could not attach a link monitor: ") + zmq_strerror(errno);
                return false;
            }
            set_option(monitor, ZMQ_LINGER, 0);
            if (zmq_connect(watched, link.endpoint.c_str()) != 0) {
                error = std::string(CVX_SECTION) + " section: SERVER(" + link.address +
                        ") cannot be connected: " + zmq_strerror(errno);
                return false;
            }
        }
    }
    sent_.assign(links_.size(), false);
    peer_up_ = std::make_unique<MtrGauge[]>(links_.size());
    TFSMSG("corvex SLAVE node %s: LOCAL %s, %zu SERVER node(s), REPLICA %d.",
           config_.name.c_str(), config_.local.c_str(), links_.size(), config_.replica);
    return true;
}

void CvxNode::Shutdown() {
    // The sockets that carry records (a SERVER node's LOCAL and LISTEN sockets, a SLAVE
    // node's record links) linger only for what is left of the stop's time: zmq_ctx_term
    // below waits up to each socket's linger for a pipe that its peer does not read (a
    // receiver that is stopped, a server held back), so a linger of its own would come on top
    // of the loop's and double the stop. The others (heartbeats, monitors, the answers a
    // SLAVE node gives its local programs) close at once; so does everything after a failed
    // start, where nothing was sent.
    int64_t left = stop_deadline_ ? stop_deadline_ - cvx_now_ms() : 0;
    const int linger = left > 0 ? static_cast<int>(left) : 0;
    auto close_socket = [](void*& socket, int linger_ms) {
        if (!socket) return;
        set_option(socket, ZMQ_LINGER, linger_ms);
        zmq_close(socket);
        socket = nullptr;
    };
    for (Link& link : links_) {
        for (void** socket : {&link.socket, &link.beat}) {
            if (*socket) zmq_socket_monitor(*socket, nullptr, 0);
        }
        close_socket(link.socket, linger);
        close_socket(link.beat, 0);
        close_socket(link.monitor, 0);
        close_socket(link.beat_monitor, 0);
    }
    close_socket(listen_, linger);
    close_socket(local_, config_.mode == CVX_MODE_SERVER ? linger : 0);
    if (context_) {
        // Waits (up to each socket's linger) until queued records have gone out.
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
    if (local_bound_ && lock_.Held()) {
        // Removed while the lock is still ours, so it cannot be a newer node's socket.
        unlink(config_.local.c_str());
        local_bound_ = false;
    }
}

bool CvxNode::RecvRouted(void* socket, const char* from, std::string& identity,
                         zmq_msg_t* frame, bool& well_formed) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&part);
        return false;
    }
    identity.assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
    well_formed = false;
    int parts = 1;
    bool more = zmq_msg_more(&part);
    while (more) {
        zmq_msg_close(&part);
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, 0) < 0) break;
        ++parts;
        more = zmq_msg_more(&part);   // read before the move empties the part
        if (parts == 2) zmq_msg_move(frame, &part);
    }
    zmq_msg_close(&part);
    well_formed = parts == 2;
    if (!well_formed) {
        ++stats_.frames_dropped;
        dropped_.Add();
        TFSWAN("Dropped a message from %s: it was not one frame.", from);
    }
    return true;
}

bool CvxNode::StopNow(void* input, const char* held) {
    if (stop_deadline_ == 0) stop_deadline_ = cvx_now_ms() + kStopLingerMs;
    if (!pending_ && !readable(input)) return true;
    if (cvx_now_ms() < stop_deadline_) return false;
    if (pending_) {
        TFSERR("%s", held);
        dropped_.Add();
    }
    return true;
}

void CvxNode::Reply(const std::string& identity, uint16_t type, const char* text) {
    size_t text_length = text ? strlen(text) : 0;
    std::string frame(CVX_WIRE_HEADER_SIZE + text_length, '\0');
    CvxWireHeader header;
    header.type = type;
    cvx_put_header(frame.data(), header);
    if (text_length) memcpy(frame.data() + CVX_WIRE_HEADER_SIZE, text, text_length);
    if (zmq_send(local_, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
        zmq_send(local_, frame.data(), frame.size(), ZMQ_DONTWAIT) < 0) {
        TFSWAN("Could not answer local program %s (message type %u): %s", hex_identity(identity).c_str(),
               type, zmq_strerror(errno));
    }
}

bool CvxNode::TakeRecord(zmq_msg_t* frame, const char* from) {
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(frame));
    size_t size = zmq_msg_size(frame);
    CvxWireHeader header;
    const char* why = nullptr;
    if (!cvx_get_header(data, size, &header)) {
        why = "not a corvex message";
    } else if (header.type != CVX_MSG_DATA) {
        why = "not a record message";
    } else if (!cvx_record_check(data + CVX_WIRE_HEADER_SIZE, size - CVX_WIRE_HEADER_SIZE,
                                 &why)) {
        // why is set
    }
    if (why) {
        ++stats_.frames_dropped;
        dropped_.Add();
        TFSWAN("Dropped a frame of %zu bytes from %s: %s.", size, from, why);
        return false;
    }
    ++stats_.records_in;
    (config_.mode == CVX_MODE_SLAVE ? received_local_ : received_peer_).Add();
    return true;
}

// ---- SLAVE ----

void CvxNode::HandleLocalSlave(const std::string& identity, zmq_msg_t* frame) {
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(frame));
    size_t size = zmq_msg_size(frame);
    CvxWireHeader header;
    if (cvx_get_header(data, size, &header) && header.type != CVX_MSG_DATA) {
        switch (header.type) {
            case CVX_MSG_HELLO:
                if (header.flags == CVX_ROLE_SENDER) {
                    Reply(identity, CVX_MSG_WELCOME);
                } else {
                    TFSWAN("Refused a receiver on LOCAL: this is a SLAVE node.");
                    Reply(identity, CVX_MSG_REFUSE,
                          "this corvex node runs MODE SLAVE; receivers join a SERVER node");
                }
                return;
            case CVX_MSG_FLUSH:
                // Messages of one peer are read in order and this one was read only now, so
                // every earlier record of this peer has been routed.
                Reply(identity, CVX_MSG_FLUSHED);
                return;
            case CVX_MSG_BYE:
            case CVX_MSG_READY:
                return;
            default:
                break;
        }
    }
    if (!TakeRecord(frame, "a local program")) return;
    // Number the record and name this node in its header, in place: the frame is ours.
    header.sequence = next_sequence_++;
    header.origin = origin_;
    cvx_put_header(zmq_msg_data(frame), header);

    const uint8_t* key = nullptr;
    size_t key_length = 0;
    cvx_record_key(data + CVX_WIRE_HEADER_SIZE, &key, &key_length);
    ring_.Walk(key, key_length, walk_);
    zmq_msg_move(&pending_msg_, frame);
    sent_.assign(links_.size(), false);
    copies_done_ = 0;
    wait_link_ = -1;
    pending_ = true;
    if (DeliverSlave()) pending_ = false;
}

bool CvxNode::DeliverSlave() {
    const int wanted = 1 + config_.replica;
    for (int index : walk_) {
        if (copies_done_ >= wanted) break;
        Link& link = links_[index];
        if (sent_[index] || !link.up) continue;
        zmq_msg_t copy;
        zmq_msg_init(&copy);
        zmq_msg_copy(&copy, &pending_msg_);
        if (zmq_msg_send(&copy, link.socket, ZMQ_DONTWAIT) < 0) {
            int err = errno;
            zmq_msg_close(&copy);
            if (err != EAGAIN) {
                TFSERR("Could not send a record to SERVER %s: %s; waiting to retry.",
                       link.address.c_str(), zmq_strerror(err));
            }
            // Full (or just going down): wait for room here rather than skip to another node,
            // so that a key keeps its node while that node lives.
            wait_link_ = index;
            return false;
        }
        sent_[index] = true;
        ++copies_done_;
        ++stats_.records_out;
        sent_peer_.Add();
    }
    if (copies_done_ == 0) {
        // No live node: hold the record until one comes up.
        wait_link_ = -1;
        if (!said_no_live_) {
            TFSWAN("No SERVER node is up; holding records until one is.");
            said_no_live_ = true;
        }
        return false;
    }
    said_no_live_ = false;
    zmq_msg_close(&pending_msg_);
    zmq_msg_init(&pending_msg_);
    return true;
}

void CvxNode::ReadMonitors() {
    for (Link& link : links_) {
        for (int which = 0; which < 2; ++which) {
            void* monitor = which == 0 ? link.monitor : link.beat_monitor;
            bool& connected = which == 0 ? link.records_up : link.beat_up;
            ReadMonitor(monitor, connected);
        }
        if (!link.beat_up && link.records_up) {
            // The node is gone or hung although the record connection looks open (a host
            // that vanished leaves it so for many minutes): start that one afresh too, so
            // that records sent once the node is back do not wait behind a dead connection.
            zmq_disconnect(link.socket, link.endpoint.c_str());
            if (zmq_connect(link.socket, link.endpoint.c_str()) != 0) {
                TFSERR("Could not connect to SERVER %s again: %s.", link.address.c_str(),
                       zmq_strerror(errno));
            }
            link.records_up = false;
        }
        bool up = link.records_up && link.beat_up;
        if (up && !link.up) TFSMSG("Link to SERVER %s is up.", link.address.c_str());
        if (!up && link.up) TFSWAN("Link to SERVER %s is down.", link.address.c_str());
        link.up = up;
        peer_up_[&link - links_.data()].Set(up ? 1 : 0);
    }
}

void CvxNode::ReadMonitor(void* monitor, bool& connected) {
    for (;;) {
        zmq_msg_t event;
        zmq_msg_init(&event);
        if (zmq_msg_recv(&event, monitor, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&event);
            break;
        }
        uint16_t id = 0;
        if (zmq_msg_size(&event) >= sizeof(id)) memcpy(&id, zmq_msg_data(&event), sizeof(id));
        bool more = zmq_msg_more(&event);
        zmq_msg_close(&event);
        while (more) {   // the endpoint part
            zmq_msg_t part;
            zmq_msg_init(&part);
            if (zmq_msg_recv(&part, monitor, 0) < 0) {
                zmq_msg_close(&part);
                break;
            }
            more = zmq_msg_more(&part);
            zmq_msg_close(&part);
        }
        if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            connected = true;
        } else if (id == ZMQ_EVENT_DISCONNECTED || id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
                   id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
            connected = false;
        }
    }
}

void CvxNode::RunSlave(volatile sig_atomic_t* stop) {
    std::vector<zmq_pollitem_t> items(2 * links_.size() + 2);
    std::string identity;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    for (;;) {
        // Records already queued by local programs still go out, within the linger time.
        if (*stop && StopNow(local_, "Stopping with one record that no SERVER node could take.")) {
            break;
        }
        held_.Set(pending_ ? 1 : 0);
        size_t count = 0;
        for (Link& link : links_) {
            items[count++] = {link.monitor, 0, ZMQ_POLLIN, 0};
            items[count++] = {link.beat_monitor, 0, ZMQ_POLLIN, 0};
        }
        if (pending_) {
            if (wait_link_ >= 0) items[count++] = {links_[wait_link_].socket, 0, ZMQ_POLLOUT, 0};
        } else {
            items[count++] = {local_, 0, ZMQ_POLLIN, 0};
        }
        long timeout = pending_ ? kBlockedPollMs : kIdlePollMs;
        if (zmq_poll(items.data(), static_cast<int>(count), timeout) < 0 && errno != EINTR) {
            TFSERR("Polling failed: %s; stopping.", zmq_strerror(errno));
            break;
        }
        ReadMonitors();
        if (pending_) {
            if (!DeliverSlave()) continue;
            pending_ = false;
        }
        for (int taken = 0; taken < kDrainBatch && !pending_; ++taken) {
            bool well_formed = false;
            if (!RecvRouted(local_, "a local program", identity, &frame, well_formed)) break;
            if (!well_formed) continue;
            HandleLocalSlave(identity, &frame);
        }
    }
    zmq_msg_close(&frame);
}

// ---- SERVER ----

void CvxNode::AddReceiver(const std::string& identity, bool announce) {
    for (const std::string& known : receivers_) {
        if (known == identity) return;
    }
    receivers_.push_back(identity);
    said_no_receiver_ = false;
    if (announce) {
        TFSMSG("A receiver joined (%zu joined; the first one receives).", receivers_.size());
    }
}

void CvxNode::RemoveReceiver(const std::string& identity) {
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
        if (*it == identity) {
            receivers_.erase(it);
            TFSMSG("A receiver left (%zu joined).", receivers_.size());
            return;
        }
    }
}

void CvxNode::HandleLocalServer(const std::string& identity, zmq_msg_t* frame) {
    CvxWireHeader header;
    if (!cvx_get_header(zmq_msg_data(frame), zmq_msg_size(frame), &header)) {
        ++stats_.frames_dropped;
        dropped_.Add();
        TFSWAN("Dropped a frame of %zu bytes from a local program: not a corvex message.",
               zmq_msg_size(frame));
        return;
    }
    switch (header.type) {
        case CVX_MSG_HELLO:
            if (header.flags == CVX_ROLE_RECEIVER) {
                AddReceiver(identity, true);
                Reply(identity, CVX_MSG_WELCOME);
            } else {
                TFSWAN("Refused a sender on LOCAL: this is a SERVER node.");
                Reply(identity, CVX_MSG_REFUSE,
                      "this corvex node runs MODE SERVER; programs send through a SLAVE node");
            }
            return;
        case CVX_MSG_READY:
            // A receiver that joined an earlier run of this node joins again.
            AddReceiver(identity, true);
            return;
        case CVX_MSG_BYE:
            RemoveReceiver(identity);
            return;
        default:
            ++stats_.frames_dropped;
            dropped_.Add();
            TFSWAN("Dropped a message of type %u from a local program: a SERVER node takes "
                   "records only from SLAVE nodes.",
                   header.type);
            return;
    }
}

bool CvxNode::DeliverServer() {
    while (!receivers_.empty()) {
        const std::string& identity = receivers_.front();
        if (zmq_send(local_, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            if (errno == EHOSTUNREACH) {
                TFSWAN("The receiving program is gone; the next joined one takes over.");
                receivers_.pop_front();
                continue;
            }
            if (errno != EAGAIN) {
                TFSERR("Could not hand a record to the receiver: %s; waiting to retry.",
                       zmq_strerror(errno));
            }
            return false;
        }
        // The routing part went in, so the pipe has room for the frame that completes it.
        if (zmq_msg_send(&pending_msg_, local_, ZMQ_DONTWAIT) < 0) {
            TFSERR("Lost a record handing it to the receiver: %s.", zmq_strerror(errno));
            dropped_.Add();
        } else {
            ++stats_.records_out;
            sent_receiver_.Add();
        }
        zmq_msg_close(&pending_msg_);
        zmq_msg_init(&pending_msg_);
        return true;
    }
    if (!said_no_receiver_) {
        TFSWAN("No receiving program has joined; holding records until one does.");
        said_no_receiver_ = true;
    }
    return false;
}

void CvxNode::RunServer(volatile sig_atomic_t* stop) {
    std::string identity;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    for (;;) {
        // Records that slaves already sent here still go to the receiver, within the linger
        // time.
        if (*stop && StopNow(listen_, "Stopping with one record that no receiver took.")) {
            break;
        }
        held_.Set(pending_ ? 1 : 0);
        receivers_joined_.Set(static_cast<int64_t>(receivers_.size()));
        zmq_pollitem_t items[2];
        int count = 0;
        short local_events = ZMQ_POLLIN;
        if (pending_ && !receivers_.empty()) local_events |= ZMQ_POLLOUT;
        items[count++] = {local_, 0, local_events, 0};
        if (!pending_) items[count++] = {listen_, 0, ZMQ_POLLIN, 0};
        long timeout = pending_ ? kBlockedPollMs : kIdlePollMs;
        if (zmq_poll(items, count, timeout) < 0 && errno != EINTR) {
            TFSERR("Polling failed: %s; stopping.", zmq_strerror(errno));
            break;
        }
        for (int taken = 0; taken < kDrainBatch; ++taken) {
            bool well_formed = false;
            if (!RecvRouted(local_, "a local program", identity, &frame, well_formed)) break;
            if (!well_formed) continue;
            HandleLocalServer(identity, &frame);
        }
        if (pending_) {
            if (!DeliverServer()) continue;
            pending_ = false;
        }
        for (int taken = 0; taken < kDrainBatch && !pending_; ++taken) {
            bool well_formed = false;
            if (!RecvRouted(listen_, "a SLAVE node", identity, &frame, well_formed)) break;
            if (!well_formed) continue;
            if (!TakeRecord(&frame, "a SLAVE node")) continue;
            zmq_msg_move(&pending_msg_, &frame);
            pending_ = true;
            if (DeliverServer()) pending_ = false;
        }
    }
    zmq_msg_close(&frame);
}

bool CvxNode::Run(volatile sig_atomic_t* stop) {
    if (!context_) {
        TFSERR("The node is not open.");
        return false;
    }
    if (config_.mode == CVX_MODE_SERVER) {
        RunServer(stop);
    } else {
        RunSlave(stop);
    }
    sd_notify(0, "STOPPING=1");  // for a service manager; nothing without one
    // A loop that ended without a stop asked (a failed poll) sends on as a stop would.
    if (stop_deadline_ == 0) stop_deadline_ = cvx_now_ms() + kStopLingerMs;
    TFSMSG("corvex %s node %s stops: %llu records taken, %llu copies handed on, %llu frames "
           "dropped.",
           CvxModeName(config_.mode), config_.name.c_str(),
           static_cast<unsigned long long>(stats_.records_in),
           static_cast<unsigned long long>(stats_.records_out),
           static_cast<unsigned long long>(stats_.frames_dropped));
    Shutdown();
    return true;
}

bool CvxNode::RegisterMetrics(MtrRegistry& registry, std::string& error) {
    const bool slave = config_.mode == CVX_MODE_SLAVE;
    const MtrLabels none;
    const char* received = "Records taken in, by where they came from.";
    const char* sent = "Records handed on: copies sent to SERVER nodes (to=\"peer\") or "
                       "records handed to the receiving program (to=\"receiver\").";
    bool ok = registry.AddCounter("corvex_records_received_total", received,
                                  {{"from", slave ? "local" : "peer"}},
                                  slave ? &received_local_ : &received_peer_, error) &&
              registry.AddCounter("corvex_records_sent_total", sent,
                                  {{"to", slave ? "peer" : "receiver"}},
                                  slave ? &sent_peer_ : &sent_receiver_, error) &&
              registry.AddCounter("corvex_records_dropped_total",
                                  "Malformed frames dropped and records lost on the way on or "
                                  "given up at a stop.",
                                  none, &dropped_, error) &&
              registry.AddGauge("corvex_queue_depth",
                                "Records the node has taken and not yet handed on (it holds "
                                "at most one; the queues of its links are not counted).",
                                none, &held_, error);
    if (!ok) return false;
    if (!slave) {
        return registry.AddGauge("corvex_receivers", "Receiving programs joined to the node.",
                                 none, &receivers_joined_, error);
    }
    for (size_t i = 0; i < links_.size(); ++i) {
        if (!registry.AddGauge("corvex_peer_up",
                               "1 while the link to the SERVER node is up, else 0.",
                               {{"peer", links_[i].address}}, &peer_up_[i], error)) {
            return false;
        }
    }
    return true;
}
