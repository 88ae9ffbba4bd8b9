#include "ext/corvex/cvx_node.h"

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <systemd/sd-daemon.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tfs_dbg.h"
#include "ext/corvex/cvx_clock.h"
#include "ext/corvex/cvx_keys.h"
#include "ext/corvex/cvx_node_util.h"
#include "ext/corvex/cvx_proto.h"
#include "ext/corvex/cvx_record.h"

using namespace cvx_node_util;

CvxNode::CvxNode(const CvxNodeConfig& config) : config_(config), ring_(config.servers) {}

CvxNode::~CvxNode() {
    Shutdown();
    for (Link& link : links_) {
        for (Flight& flight : link.flights) {
            if (flight.has_frame) zmq_msg_close(&flight.frame);
        }
    }
    for (Out& out : out_) zmq_msg_close(&out.frame);
}

void CvxNode::TrimHeap(bool holding, int64_t now_ms) {
    if (holding) {
        held_since_trim_ = true;
        return;
    }
    if (!held_since_trim_ || now_ms - trimmed_ms_ < 1000) return;
    malloc_trim(0);
    trimmed_ms_ = now_ms;
    held_since_trim_ = false;
}

bool CvxNode::Open(std::string& error) {
    if (context_) {
        error = "The node is already open";
        return false;
    }
    std::string warning;
    if (!CvxCheckLinkSecurity(config_, error, warning)) return false;
    if (!warning.empty()) TFSWAN("%s", warning.c_str());
    if (config_.curve == CVX_CURVE_ON && !zmq_has("curve")) {
        error = "CORVEX section: CURVE is set, but this libzmq is built without CURVE security";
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
    configure_link(local_, config_.hwm,
                   config_.mode == CVX_MODE_SERVER ? kControlFrameBytes : kMaxFrameBytes);
    // Acknowledgements: a SLAVE node's go out to its senders, a SERVER node's come in from its
    // receiver; neither may be dropped for want of room.
    set_option(local_, config_.mode == CVX_MODE_SERVER ? ZMQ_RCVHWM : ZMQ_SNDHWM, kAckHwm);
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
    configure_link(listen_, config_.hwm,
                   static_cast<int64_t>(config_.max_record + CVX_WIRE_HEADER_SIZE));
    set_option(listen_, ZMQ_SNDHWM, kAckHwm);   // only acknowledgements go out here
    // Bounded in bytes as well: a connection whose frames the node has not taken yet holds
    // at most this many of at most MAX_RECORD each; the node's own queue is bounded too
    // (ServerRoom), and past both the peer waits on its TCP connection.
    set_option(listen_, ZMQ_RCVHWM, listen_queue_frames(config_.max_record, config_.hwm));
    // A SLAVE node that reconnects takes its routing id (its stream) over from its broken
    // connection, so that acknowledgements reach it on the new one.
    set_option(listen_, ZMQ_ROUTER_HANDOVER, 1);
    // Without heartbeats here, the kernel's keepalive closes the connections of a slave
    // host that vanished.
    set_option(listen_, ZMQ_TCP_KEEPALIVE, 1);
    set_option(listen_, ZMQ_TCP_KEEPALIVE_IDLE, 30);
    set_option(listen_, ZMQ_TCP_KEEPALIVE_INTVL, 10);
    set_option(listen_, ZMQ_TCP_KEEPALIVE_CNT, 3);
    if (ipv6) set_option(listen_, ZMQ_IPV6, 1);
    // The guard starts before LISTEN binds: a CURVE server with no handler bound would let any
    // client key in. Without CURVE it only watches the connections.
    zap_ = std::make_unique<CvxZapHandler>();
    if (!zap_->Start(context_, listen_,
                     config_.curve == CVX_CURVE_ON ? config_.curve_clients : std::string(),
                     config_.max_record, error)) {
        return false;
    }
    if (config_.curve == CVX_CURVE_ON) {
        std::string secret;
        std::string public_key;
        if (!CvxReadSecretKey(config_.curve_secret, secret, public_key, error)) {
            error = "CORVEX section: CURVE_SECRET: " + error;
            return false;
        }
        static const char kDomain[] = "corvex";
        if (zmq_setsockopt(listen_, ZMQ_ZAP_DOMAIN, kDomain, sizeof(kDomain) - 1) != 0 ||
            zmq_setsockopt(listen_, ZMQ_CURVE_SECRETKEY, secret.data(), secret.size()) != 0) {
            error = std::string("Could not set CURVE on LISTEN: ") + zmq_strerror(errno);
            return false;
        }
        set_option(listen_, ZMQ_CURVE_SERVER, 1);
        TFSMSG("CURVE on LISTEN; this node's public key: %s", public_key.c_str());
    }
    if (zmq_bind(listen_, endpoint.c_str()) != 0) {
        error = "Could not listen on LISTEN(" + config_.listen + "): " + zmq_strerror(errno);
        return false;
    }
    TFSMSG("corvex SERVER node %s: LOCAL %s, LISTEN %s.", config_.name.c_str(),
           config_.local.c_str(), config_.listen.c_str());
    return true;
}

bool CvxNode::OpenSlave(std::string& error) {
    links_.resize(config_.servers.size());
    for (size_t i = 0; i < links_.size(); ++i) links_[i].address = config_.servers[i];
    std::string secret;
    std::string public_key;
    std::string server_key;
    if (config_.curve == CVX_CURVE_ON) {
        if (!CvxReadSecretKey(config_.curve_secret, secret, public_key, error)) {
            error = "CORVEX section: CURVE_SECRET: " + error;
            return false;
        }
        if (!CvxReadPublicKey(config_.curve_server_key, server_key, error)) {
            error = "CORVEX section: CURVE_SERVER_KEY: " + error;
            return false;
        }
    }
    // The spool first: it names this node's streams, which the links carry.
    if (!OpenSpool(error)) return false;
    if (!BindLocal(error)) return false;
    for (size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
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
        configure_link(link.socket, config_.hwm, kControlFrameBytes);
        set_option(link.socket, ZMQ_RCVHWM, kAckHwm);   // only acknowledgements come back
        unsigned char routing_id[CVX_STREAM_ID_SIZE];
        routing_id[0] = 'S';
        memcpy(routing_id + 1, &link.stream, sizeof(link.stream));
        if (zmq_setsockopt(link.socket, ZMQ_ROUTING_ID, routing_id, sizeof(routing_id)) != 0) {
            error = std::string("Could not name a SERVER link: ") + zmq_strerror(errno);
            return false;
        }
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
        configure_link(link.beat, config_.hwm, kControlFrameBytes, true);
        if (ipv6) {
            set_option(link.socket, ZMQ_IPV6, 1);
            set_option(link.beat, ZMQ_IPV6, 1);
        }
        // Both connections authenticate and encrypt: the heartbeats' connection would
        // otherwise tell a stranger's listener that it is the server.
        for (void* socket : {link.socket, link.beat}) {
            if (secret.empty()) break;
            if (zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, server_key.data(),
                               server_key.size()) != 0 ||
                zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, public_key.data(),
                               public_key.size()) != 0 ||
                zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, secret.data(), secret.size()) != 0) {
                error = std::string("Could not set CURVE on a SERVER link: ") +
                        zmq_strerror(errno);
                return false;
            }
        }
        for (int which = 0; which < 2; ++which) {
            void* watched = which == 0 ? link.socket : link.beat;
            void*& monitor = which == 0 ? link.monitor : link.beat_monitor;
            std::string monitor_endpoint = "inproc://corvex-monitor-" + std::to_string(i) +
                                           (which == 0 ? "-records" : "-beat");
            if (zmq_socket_monitor(watched, monitor_endpoint.c_str(),
                                   ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0) {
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
    peer_up_ = std::make_unique<MtrGauge[]>(links_.size());
    if (!secret.empty()) {
        TFSMSG("CURVE on the SERVER links; this node's public key: %s", public_key.c_str());
    }
    TFSMSG("corvex SLAVE node %s: LOCAL %s, %zu SERVER node(s), REPLICA %d, spool %s "
           "(%llu records, %llu of %llu bytes).",
           config_.name.c_str(), config_.local.c_str(), links_.size(), config_.replica,
           config_.spool.c_str(),
           static_cast<unsigned long long>(held_records_.size() + unassigned_),
           static_cast<unsigned long long>(spool_bytes_),
           static_cast<unsigned long long>(config_.spool_size));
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
    if (listen_ && zap_) zmq_socket_monitor(listen_, nullptr, 0);
    close_socket(listen_, linger);
    close_socket(local_, config_.mode == CVX_MODE_SERVER ? linger : 0);
    // Before the context ends: its socket is one of those zmq_ctx_term waits for.
    if (zap_) zap_->Stop();
    if (context_) {
        // Waits (up to each socket's linger) until queued records have gone out.
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
    // The spool is closed before the lock goes, so no other node opens it meanwhile.
    spool_.Close();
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

void CvxNode::Reply(const std::string& identity, uint16_t type, const char* text,
                    uint64_t sequence, uint64_t origin) {
    size_t text_length = text ? strlen(text) : 0;
    std::string frame(CVX_WIRE_HEADER_SIZE + text_length, '\0');
    CvxWireHeader header;
    header.type = type;
    header.sequence = sequence;
    header.origin = origin;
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
    } else if (size - CVX_WIRE_HEADER_SIZE > config_.max_record) {
        why = "larger than MAX_RECORD; raise MAX_RECORD on this node and its SERVER nodes to "
              "carry it";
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

bool CvxNode::Run(volatile sig_atomic_t* stop) {
    if (!context_) {
        TFSERR("The node is not open.");
        return false;
    }
    const bool ok = config_.mode == CVX_MODE_SERVER ? RunServer(stop) : RunSlave(stop);
    sd_notify(0, "STOPPING=1");  // for a service manager; nothing without one
    // A loop that ended without a stop asked (a failed poll) sends on as a stop would.
    if (stop_deadline_ == 0) stop_deadline_ = cvx_now_ms() + kStopLingerMs;
    TFSMSG("corvex %s node %s stops: %llu records taken, %llu copies handed on, %llu frames "
           "dropped, %llu records held until acknowledged.",
           CvxModeName(config_.mode), config_.name.c_str(),
           static_cast<unsigned long long>(stats_.records_in),
           static_cast<unsigned long long>(stats_.records_out),
           static_cast<unsigned long long>(stats_.frames_dropped),
           static_cast<unsigned long long>(config_.mode == CVX_MODE_SERVER
                                               ? out_.size()
                                               : held_records_.size() + unassigned_));
    Shutdown();
    return ok;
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
                                  "Malformed frames dropped.", none, &dropped_, error) &&
              registry.AddCounter("corvex_records_acknowledged_total",
                                  slave ? "Record copies SERVER nodes acknowledged."
                                        : "Records the receiving program acknowledged.",
                                  none, &acked_, error) &&
              registry.AddGauge("corvex_queue_depth",
                                slave ? "Records in the spool: taken and not yet acknowledged "
                                        "by every SERVER node they went to."
                                      : "Records taken from SLAVE nodes and not yet "
                                        "acknowledged by the receiving program.",
                                none, &held_, error);
    if (!ok) return false;
    if (!slave) {
        return registry.AddGauge("corvex_receivers", "Receiving programs joined to the node.",
                                 none, &receivers_joined_, error);
    }
    if (!registry.AddCounter("corvex_records_resent_total",
                             "Record copies sent again after a reconnect or a failover.", none,
                             &resent_, error) ||
        !registry.AddGauge("corvex_spool_bytes", "Bytes of records the spool holds.", none,
                           &spool_bytes_gauge_, error) ||
        !registry.AddCounter("corvex_batches_sent_total",
                             "Compressed batches sent to SERVER nodes (COMPRESS = ZSTD).", none,
                             &batches_, error) ||
        !registry.AddCounter("corvex_batch_bytes_total",
                             "Bytes of the records that went in batches, before compression "
                             "(form=\"raw\") and as sent (form=\"compressed\").",
                             {{"form", "raw"}}, &batch_raw_bytes_, error) ||
        !registry.AddCounter("corvex_batch_bytes_total",
                             "Bytes of the records that went in batches, before compression "
                             "(form=\"raw\") and as sent (form=\"compressed\").",
                             {{"form", "compressed"}}, &batch_sent_bytes_, error)) {
        return false;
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
