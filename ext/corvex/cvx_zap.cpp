#include "ext/corvex/cvx_zap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <zmq.h>

#include "base/tfs_dbg.h"
#include "ext/corvex/cvx_clock.h"
#include "ext/corvex/cvx_keys.h"
#include "ext/corvex/cvx_monitor.h"

namespace {

constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
// Addresses remembered as logged; past this, refusals go unlogged until the list changes, so
// that a flood from many addresses cannot grow the set or the log without bound.
constexpr size_t kMaxRefusedLogged = 4096;

std::string part_text(zmq_msg_t* part) {
    return std::string(static_cast<const char*>(zmq_msg_data(part)), zmq_msg_size(part));
}

}  // namespace

bool CvxZapHandler::Start(void* context, void* listen, const std::string& clients_dir,
                          uint64_t max_record, std::string& error) {
    dir_ = clients_dir;
    max_record_ = max_record;
    int linger = 0;
    if (!dir_.empty() && !StartZap(context, error)) return false;
    static const char kMonitor[] = "inproc://corvex-listen-monitor";
    if (zmq_socket_monitor(listen, kMonitor,
                           ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_ACCEPTED |
                               ZMQ_EVENT_DISCONNECTED) != 0 ||
        !(monitor_ = zmq_socket(context, ZMQ_PAIR)) || zmq_connect(monitor_, kMonitor) != 0) {
        error = std::string("Could not watch the LISTEN connections: ") + zmq_strerror(errno);
        Stop();
        return false;
    }
    zmq_setsockopt(monitor_, ZMQ_LINGER, &linger, sizeof(linger));
    if (!dir_.empty()) {
        TFSMSG("CURVE: %zu SLAVE public key(s) accepted from %s.", keys_.size(), dir_.c_str());
    }
    // The sockets were made on this thread; the thread's start is the barrier ZeroMQ asks for
    // before another thread uses them, and from now on only that thread does.
    thread_ = std::thread([this] { Serve(); });
    return true;
}

bool CvxZapHandler::StartZap(void* context, std::string& error) {
    std::vector<std::string> skipped;
    if (!CvxReadClientKeys(dir_, keys_, skipped, error)) {
        error = "CORVEX section: CURVE_CLIENTS: " + error;
        return false;
    }
    for (const std::string& why : skipped) TFSWAN("CURVE_CLIENTS: skipped: %s.", why.c_str());
    struct stat st;
    if (stat(dir_.c_str(), &st) == 0) mtime_ = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (keys_.empty()) {
        TFSWAN("CURVE_CLIENTS(%s) holds no public key: no SLAVE node can connect until one is "
               "added (\"corvex -k NAME\" on the SLAVE host, then copy NAME.pub here).",
               dir_.c_str());
    }
    socket_ = zmq_socket(context, ZMQ_REP);
    if (!socket_ || zmq_bind(socket_, kZapEndpoint) != 0) {
        error = std::string("Could not bind the authentication handler: ") + zmq_strerror(errno);
        if (socket_) zmq_close(socket_);
        socket_ = nullptr;
        return false;
    }
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    return true;
}

void CvxZapHandler::Stop() {
    if (thread_.joinable()) {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    for (void** socket : {&socket_, &monitor_}) {
        if (*socket) zmq_close(*socket);
        *socket = nullptr;
    }
}

void CvxZapHandler::Serve() {
    while (!stop_.load(std::memory_order_relaxed)) {
        zmq_pollitem_t items[] = {{monitor_, 0, ZMQ_POLLIN, 0}, {socket_, 0, ZMQ_POLLIN, 0}};
        // A short wait so that a stop is seen soon and the directory is looked at each second.
        int ready = zmq_poll(items, socket_ ? 2 : 1, 250);
        if (ready < 0 && errno == ETERM) break;
        if (ready > 0 && (items[0].revents & ZMQ_POLLIN)) ReadMonitor();
        if (ready > 0 && socket_ && (items[1].revents & ZMQ_POLLIN)) Answer();
        if (failed_unlogged_ > 0 && cvx_now_ms() - failed_logged_ms_ >= 60000) {
            TFSWAN("Refused %llu more connection(s) on LISTEN that failed the %shandshake "
                   "in the last minute.", static_cast<unsigned long long>(failed_unlogged_),
                   dir_.empty() ? "" : "CURVE ");
            failed_unlogged_ = 0;
            failed_logged_ms_ = cvx_now_ms();
        }
        struct stat st;
        if (!dir_.empty() && stat(dir_.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec != mtime_.sec || st.st_mtim.tv_nsec != mtime_.nsec)) {
            mtime_ = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
            Reload();
        }
    }
}

void CvxZapHandler::Reload() {
    std::unordered_set<std::string> keys;
    std::vector<std::string> skipped;
    std::string error;
    if (!CvxReadClientKeys(dir_, keys, skipped, error)) {
        // The list in force stays: a directory being replaced must not open or close the door.
        TFSWAN("CURVE_CLIENTS: %s; the %zu key(s) read before stay in force.", error.c_str(),
               keys_.size());
        return;
    }
    for (const std::string& why : skipped) TFSWAN("CURVE_CLIENTS: skipped: %s.", why.c_str());
    keys_.swap(keys);
    refused_.clear();
    TFSMSG("CURVE_CLIENTS(%s) changed: %zu SLAVE public key(s) accepted now.", dir_.c_str(),
           keys_.size());
}

// The peer address of a connection the library just accepted, from its descriptor (the
// event's value), while the connection is still open.
static std::string peer_address(int fd) {
    struct sockaddr_storage addr;
    socklen_t length = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &length) != 0) return "";
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
        return std::string("[") + host + "]:" + std::to_string(port);
    } else {
        return "";
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Connections: accepted ones are remembered by descriptor with their peer's address, so that
// the close of one can name it. A close is all the library tells of a peer it cut off (a
// frame over MAX_RECORD, bytes that are not the protocol), and a SLAVE node that goes looks
// the same, so each close is logged, at most once a minute per host.
void CvxZapHandler::NoteConnection(uint16_t id, uint32_t value) {
    const int fd = static_cast<int>(value);
    if (id == ZMQ_EVENT_ACCEPTED) {
        if (open_.size() < kMaxRefusedLogged) open_[fd] = peer_address(fd);
        return;
    }
    auto it = open_.find(fd);
    std::string address = it == open_.end() || it->second.empty() ? "(unknown)" : it->second;
    if (it != open_.end()) open_.erase(it);
    const std::string host = CvxHostOf(address);
    const int64_t now = cvx_now_ms();
    auto last = closed_logged_.find(host);
    if (last != closed_logged_.end() && now - last->second < 60000) return;
    if (last == closed_logged_.end() && closed_logged_.size() >= kMaxRefusedLogged) {
        closed_logged_.clear();   // bounded; the oldest memory goes first, at worst a line more
    }
    closed_logged_[host] = now;
    TFSMSG("The connection from %s on LISTEN closed: its SLAVE node went, or the node cut it "
           "off (a frame over MAX_RECORD(%llu) bytes, or bytes that are not the corvex "
           "protocol). Further closes from %s are logged at most once a minute.",
           address.c_str(), static_cast<unsigned long long>(max_record_), host.c_str());
}

// A handshake event's value is the protocol error; its endpoint is the LISTEN address, not the
// peer's.
void CvxZapHandler::ReadMonitor() {
    uint16_t id = 0;
    uint32_t value = 0;
    while (cvx_next_monitor_event(monitor_, &id, &value)) {
        if (id == ZMQ_EVENT_ACCEPTED || id == ZMQ_EVENT_DISCONNECTED) {
            NoteConnection(id, value);
            continue;
        }
        if (failed_logged_ms_ != 0) {
            ++failed_unlogged_;
            continue;
        }
        failed_logged_ms_ = cvx_now_ms();
        // A protocol error's value is its code; without detail, the value is an errno.
        const bool plain = id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL &&
                           value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH;
        char why[160];
        if (dir_.empty()) {
            // Open links: a peer that fails here speaks CURVE, or not the corvex protocol.
            snprintf(why, sizeof(why),
                     plain ? "it uses CURVE, which this node's LISTEN does not (CURVE = OFF)"
                           : "it failed the handshake (error 0x%x): it does not speak the corvex "
                             "protocol", value);
        } else if (plain) {
            snprintf(why, sizeof(why), "it does not use CURVE");
        } else if (id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) {
            snprintf(why, sizeof(why),
                     "it failed the CURVE handshake (protocol error 0x%x; it may not know this "
                     "node's public key)", value);
        } else {
            snprintf(why, sizeof(why), "its handshake broke off (%s)",
                     zmq_strerror(static_cast<int>(value)));
        }
        TFSWAN("Refused a connection on LISTEN: %s; nothing it sent was read (the peer's "
               "address is not known here; such refusals are logged at most once a minute).",
               why);
    }
}

// A request is: version, request id, domain, address, routing id, mechanism, credentials
// (CURVE: the client's 32-byte public key). The answer: version, request id, status code,
// status text, user id, metadata.
void CvxZapHandler::Answer() {
    std::vector<std::string> parts;
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket_, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            if (parts.empty()) return;   // nothing there after all
            break;
        }
        bool more = zmq_msg_more(&part);
        if (parts.size() < 8) parts.push_back(part_text(&part));
        zmq_msg_close(&part);
        if (!more) break;
    }
    const std::string version = parts.empty() ? std::string() : parts[0];
    const std::string request_id = parts.size() > 1 ? parts[1] : std::string();
    const std::string address = parts.size() > 3 ? parts[3] : std::string("(unknown)");
    const char* why = nullptr;
    if (parts.size() < 6 || version != "1.0") {
        why = "a malformed authentication request";
    } else if (parts[5] != "CURVE") {
        why = "it does not use CURVE";
    } else if (parts.size() < 7 || parts[6].size() != kCvxKeyBytes) {
        why = "it sent no CURVE key";
    } else if (keys_.count(parts[6]) == 0) {
        why = "its public key is not in CURVE_CLIENTS";
    }
    const std::string status = why ? "400" : "200";
    const std::string text = why ? why : "OK";
    const std::string user = why ? "" : "slave";
    const std::string* answer[] = {&version, &request_id, &status, &text, &user, nullptr};
    for (int i = 0; i < 6; ++i) {
        const std::string empty;
        const std::string& value = answer[i] ? *answer[i] : empty;
        zmq_send(socket_, value.data(), value.size(), i < 5 ? ZMQ_SNDMORE : 0);
    }
    if (!why) return;
    if (refused_.count(address) == 0 && refused_.size() < kMaxRefusedLogged) {
        refused_.insert(address);
        std::string key_text = "(none)";
        if (parts.size() > 6 && parts[6].size() == kCvxKeyBytes) {
            char z85[kCvxKeyText + 1];
            if (zmq_z85_encode(z85, reinterpret_cast<const uint8_t*>(parts[6].data()),
                               kCvxKeyBytes)) {
                key_text = z85;
            }
        }
        TFSWAN("Refused a connection from %s on LISTEN: %s (public key %s). Nothing it sends "
               "is taken; further refusals of this address are not logged.",
               address.c_str(), why, key_text.c_str());
    }
}
