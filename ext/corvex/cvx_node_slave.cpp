// The SLAVE half of the corvex node: the spool, the streams to the SERVER nodes, resends and
// failover (see cvx_node.h).
//
// One round of the loop: read the link monitors and the acknowledgements; start the
// unacknowledged records of a broken link again, or move them to the spool's queue when
// their node is down and another is up; give queued records to streams; take what local
// senders sent; commit all of it to the spool in one transaction; only then answer the
// senders (their records are held) and send the round's records on. A record is thus never
// on the wire, and never acknowledged to its sender, before the spool holds it with its
// stream number.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

#include "base/tfs_dbg.h"
#include "ext/corvex/cvx_clock.h"
#include "ext/corvex/cvx_monitor.h"
#include "ext/corvex/cvx_node.h"
#include "ext/corvex/cvx_node_util.h"
#include "ext/corvex/cvx_proto.h"
#include "ext/corvex/cvx_record.h"

using namespace cvx_node_util;

namespace {

// A link whose oldest unacknowledged record has had no acknowledgement for this long, while
// the link looked up, is sent again from there: an acknowledgement can be lost when it
// crosses a reconnect. The receiver skips what it already has.
constexpr int64_t kAckTimeoutMs = 60000;
// Senders not heard of for this long are forgotten at a start (their ids are random per run).
constexpr int64_t kSenderForgetSeconds = 7 * 24 * 3600;

const std::string kOriginKey = "origin";
const std::string kStreamPrefix = "stream ";
const std::string kSenderPrefix = "sender ";

uint64_t mix(uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return value;
}

std::string hex64(uint64_t value) {
    char text[17];
    snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Sets the origin and sequence a copy carries, in the frame's header.
void stamp(void* frame, uint64_t stream, uint64_t sequence) {
    auto* bytes = static_cast<uint8_t*>(frame);
    memcpy(bytes + offsetof(CvxWireHeader, sequence), &sequence, sizeof(sequence));
    memcpy(bytes + offsetof(CvxWireHeader, origin), &stream, sizeof(stream));
}

struct SenderValue {
    uint64_t last = 0;
    int64_t seen = 0;   // seconds since the epoch
};

}  // namespace

bool CvxNode::OpenSpool(std::string& error) {
    if (!spool_.Open(config_.spool, config_.spool_size, config_.spool_sync_ms, error)) {
        return false;
    }
    std::string value;
    if (spool_.GetMeta(kOriginKey, value) && value.size() == sizeof(origin_)) {
        memcpy(&origin_, value.data(), sizeof(origin_));
    } else {
        origin_ = cvx_random_id();
        if (!spool_.PutMeta(kOriginKey, &origin_, sizeof(origin_))) {
            error = "the spool(" + config_.spool + ") cannot be written";
            return false;
        }
    }
    for (Link& link : links_) {
        // The stream is this node's and this address's: another SLAVE node, or another
        // SERVER address, numbers its own. The name goes in too, so that hosts cloned from
        // one image with its spool still differ by their host names.
        const std::string place = config_.name + "\n" + link.address;
        link.stream = mix(origin_ ^ CvxHashRing::Hash(place.data(), place.size()));
        if (link.stream == 0) link.stream = 1;
        if (spool_.GetMeta(kStreamPrefix + link.address, value) && value.size() == 8) {
            memcpy(&link.next_sequence, value.data(), 8);
        }
    }
    const int64_t now_s = time(nullptr);
    std::vector<std::string> forget;
    spool_.WalkMeta(kSenderPrefix, [&](const std::string& key, const std::string& data) {
        SenderValue sender;
        if (data.size() != sizeof(sender)) return;
        memcpy(&sender, data.data(), sizeof(sender));
        if (now_s - sender.seen > kSenderForgetSeconds) {
            forget.push_back(key);
            return;
        }
        uint64_t id = strtoull(key.c_str() + kSenderPrefix.size(), nullptr, 16);
        senders_[id].last = sender.last;
    });
    for (const std::string& key : forget) spool_.DeleteMeta(key);

    // What the spool held at the last stop: records given to streams become unacknowledged
    // flights again (in stream order), the others wait in the queue.
    std::vector<uint64_t> orphans;   // every copy was for a SERVER entry no longer configured
    bool walked = spool_.Walk(0, [&](uint64_t number, const CvxSpoolView& view) {
        spool_bytes_ += view.stored;
        next_number_ = number + 1;
        uint32_t known = 0;
        for (const CvxSpoolCopy& copy : view.copies) {
            for (Link& link : links_) {
                if (link.stream != copy.stream) continue;
                Flight& flight = link.flights.emplace_back();
                flight.number = number;
                flight.sequence = copy.sequence;
                flight.bytes = static_cast<uint32_t>(view.frame_length);
                link.bytes += flight.bytes;
                if (copy.sequence >= link.next_sequence) link.next_sequence = copy.sequence + 1;
                ++known;
            }
        }
        if (known) {
            held_records_[number] = {known, static_cast<uint32_t>(view.stored)};
        } else {
            if (!view.copies.empty()) orphans.push_back(number);
            if (unassigned_++ == 0) backlog_from_ = number;
        }
        return true;
    });
    if (!walked) {
        error = "the spool(" + config_.spool + ") cannot be read";
        return false;
    }
    for (Link& link : links_) {
        std::sort(link.flights.begin(), link.flights.end(),
                  [](const Flight& a, const Flight& b) { return a.sequence < b.sequence; });
    }
    for (uint64_t number : orphans) {
        CvxSpoolView view;
        if (!spool_.Get(number, view)) continue;
        std::string frame(reinterpret_cast<const char*>(view.frame), view.frame_length);
        spool_bytes_ -= view.stored;
        spool_bytes_ += CvxSpool::StoredSize(0, frame.size());
        if (!spool_.Put(number, nullptr, 0, frame.data(), frame.size())) {
            error = "the spool(" + config_.spool + ") cannot be written";
            return false;
        }
    }
    if (!spool_.Commit()) {
        error = "the spool(" + config_.spool + ") cannot be written";
        return false;
    }
    if (unassigned_ == 0) backlog_from_ = next_number_;
    return true;
}

bool CvxNode::LinkFull(const Link& link) const {
    return link.flights.size() >= static_cast<size_t>(config_.hwm) ||
           link.bytes >= kLinkWindowBytes;
}

int64_t CvxNode::WaitingWork() const {
    bool any_up = false;
    for (const Link& link : links_) {
        if (!link.up) continue;
        any_up = true;
        if (link.sent < link.flights.size()) return 1;
    }
    return any_up && unassigned_ > 0 ? 1 : 0;
}

void CvxNode::ReadMonitors() {
    for (Link& link : links_) {
        bool broke = false;
        bool refused = false;
        ReadMonitor(link.monitor, link.records_up, &broke, &refused);
        ReadMonitor(link.beat_monitor, link.beat_up, nullptr, &refused);
        if (broke) link.reset = true;
        const int64_t now = cvx_now_ms();
        if (refused && link.refused_ms == 0) {
            link.refused_ms = now;
            if (!link.said_refused) {
                link.said_refused = true;
                TFSWAN("SERVER %s refused this node's CURVE key: add this node's .pub file to "
                       "that node's CURVE_CLIENTS directory (and check that CURVE_SERVER_KEY "
                       "is that node's public key). Trying again every second.",
                       link.address.c_str());
            }
        }
        if (link.refused_ms != 0 && now - link.refused_ms >= 1000) {
            link.refused_ms = 0;
            for (void* socket : {link.socket, link.beat}) {
                zmq_disconnect(socket, link.endpoint.c_str());   // may be gone already
                if (zmq_connect(socket, link.endpoint.c_str()) != 0) {
                    TFSERR("Could not connect to SERVER %s again: %s.", link.address.c_str(),
                           zmq_strerror(errno));
                }
            }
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
            link.reset = true;
        }
        bool up = link.records_up && link.beat_up;
        if (up && !link.up) TFSMSG("Link to SERVER %s is up.", link.address.c_str());
        if (up) link.said_refused = false;
        if (!up && link.up) TFSWAN("Link to SERVER %s is down.", link.address.c_str());
        link.up = up;
        peer_up_[&link - links_.data()].Set(up ? 1 : 0);
    }
}

void CvxNode::ReadMonitor(void* monitor, bool& connected, bool* broke, bool* refused) {
    uint16_t id = 0;
    while (cvx_next_monitor_event(monitor, &id)) {
        if (id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) *refused = true;
        if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            connected = true;
        } else if (id == ZMQ_EVENT_DISCONNECTED || id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
                   id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL ||
                   id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
            // What was queued on a connection that broke is gone with it, even when a new
            // one is already up by now: the caller sends it again.
            if (broke) *broke = true;
            connected = false;
        }
    }
}

void CvxNode::Acknowledged(Link& link, uint64_t sequence) {
    // A stream reaches its SERVER node in order (one connection at a time, and after a break
    // the unacknowledged records go again first), and the node acknowledges in the order its
    // receiver handled them: so an acknowledgement stands for every earlier record of the
    // stream too, also when the acknowledgement of one of them was lost on the way.
    bool progress = false;
    for (Flight& flight : link.flights) {
        if (flight.sequence > sequence) break;
        if (flight.acked) continue;
        flight.acked = true;
        progress = true;
        acked_.Add();
        auto held = held_records_.find(flight.number);
        if (held != held_records_.end() && --held->second.copies_left == 0) {
            if (!spool_.Delete(flight.number)) spool_failed_ = true;
            spool_bytes_ -= held->second.stored;
            held_records_.erase(held);
        }
    }
    if (progress) link.progress_ms = cvx_now_ms();
}

void CvxNode::ReadAcks(Link& link) {
    for (int taken = 0; taken < kDrainBatch; ++taken) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, link.socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&message);
            break;
        }
        CvxWireHeader header;
        if (cvx_get_header(zmq_msg_data(&message), zmq_msg_size(&message), &header) &&
            header.type == CVX_MSG_ACK && header.origin == link.stream) {
            Acknowledged(link, header.sequence);
        } else {
            ++stats_.frames_dropped;
            dropped_.Add();
            TFSWAN("Dropped a frame of %zu bytes from SERVER %s: not an acknowledgement of its "
                   "stream.",
                   zmq_msg_size(&message), link.address.c_str());
        }
        zmq_msg_close(&message);
    }
    while (!link.flights.empty() && link.flights.front().acked) {
        if (link.flights.front().has_frame) {
            zmq_msg_close(&link.flights.front().frame);
            link.frame_bytes -= link.flights.front().bytes;
        }
        link.bytes -= link.flights.front().bytes;
        link.flights.pop_front();
        if (link.sent > 0) --link.sent;
    }
}

void CvxNode::FailOver(Link& link) {
    size_t moved = 0;
    for (Flight& flight : link.flights) {
        if (flight.has_frame) {
            zmq_msg_close(&flight.frame);
            flight.has_frame = false;
        }
        if (flight.acked) continue;
        auto held = held_records_.find(flight.number);
        CvxSpoolView view;
        if (held == held_records_.end() || !spool_.Get(flight.number, view)) continue;
        std::string frame(reinterpret_cast<const char*>(view.frame), view.frame_length);
        std::vector<CvxSpoolCopy> copies;
        for (const CvxSpoolCopy& copy : view.copies) {
            if (copy.stream != link.stream) copies.push_back(copy);
        }
        spool_bytes_ -= held->second.stored;
        if (--held->second.copies_left == 0) {
            held_records_.erase(held);
            if (!copies.empty()) {
                // Every other copy is acknowledged: the record has arrived.
                if (!spool_.Delete(flight.number)) spool_failed_ = true;
                continue;
            }
            // Back into the queue, where it goes to the next live node on its key's ring
            // before any newer record.
            copies.clear();
            if (unassigned_++ == 0 || flight.number < backlog_from_) backlog_from_ = flight.number;
        } else {
            held->second.stored = static_cast<uint32_t>(CvxSpool::StoredSize(copies.size(), frame.size()));
        }
        spool_bytes_ += CvxSpool::StoredSize(copies.size(), frame.size());
        if (!spool_.Put(flight.number, copies.data(), copies.size(), frame.data(), frame.size())) {
            spool_failed_ = true;
        }
        ++moved;
    }
    link.flights.clear();
    link.bytes = 0;
    link.frame_bytes = 0;
    link.sent = 0;
    if (moved) {
        TFSWAN("SERVER %s is down: its %zu unacknowledged records go to the next live node "
               "(they may arrive twice, once at each).",
               link.address.c_str(), moved);
    }
}

bool CvxNode::Route(const void* frame, std::vector<int>& chosen) {
    const uint8_t* key = nullptr;
    size_t key_length = 0;
    cvx_record_key(static_cast<const uint8_t*>(frame) + CVX_WIRE_HEADER_SIZE, &key, &key_length);
    ring_.Walk(key, key_length, walk_);
    const size_t wanted = 1 + static_cast<size_t>(config_.replica);
    chosen.clear();
    for (int index : walk_) {
        if (chosen.size() >= wanted) break;
        const Link& link = links_[index];
        if (!link.up) continue;
        // Full: wait for room here rather than skip to another node, so that a key keeps its
        // node while that node lives.
        if (LinkFull(link)) return false;
        chosen.push_back(index);
    }
    if (chosen.empty()) {
        if (!said_no_live_) {
            TFSWAN("No SERVER node is up; records wait in the spool until one is.");
            said_no_live_ = true;
        }
        return false;
    }
    said_no_live_ = false;
    return true;
}

bool CvxNode::Assign(uint64_t number, const std::vector<int>& chosen, zmq_msg_t* frame,
                     const uint8_t* bytes, size_t length) {
    constexpr size_t kMaxCopies = 65;  // copies one record can have, its first included
    CvxSpoolCopy copies[kMaxCopies];
    const size_t count = chosen.size() < kMaxCopies ? chosen.size() : kMaxCopies;
    if (count == 0) return false;   // Route chooses at least one link
    for (size_t i = 0; i < count; ++i) {
        Link& link = links_[chosen[i]];
        copies[i] = {link.stream, link.next_sequence++};
        link.sequence_dirty = true;
    }
    // The messages are made before the spool is written, since `bytes` may be a view into
    // the spool, which the write ends. The replicas' messages first: the first copy takes
    // the frame itself, and its bytes.
    zmq_msg_t messages[kMaxCopies];
    for (size_t i = count; i-- > 0;) {
        if (i == 0 && frame) {
            zmq_msg_init(&messages[i]);
            zmq_msg_move(&messages[i], frame);
        } else {
            zmq_msg_init_size(&messages[i], length);
            memcpy(zmq_msg_data(&messages[i]), bytes, length);
        }
    }
    const size_t stored = CvxSpool::StoredSize(count, length);
    if (!spool_.Put(number, copies, count, zmq_msg_data(&messages[0]), length)) {
        for (size_t i = 0; i < count; ++i) zmq_msg_close(&messages[i]);
        spool_failed_ = true;
        return false;
    }
    for (size_t i = count; i-- > 0;) {
        Link& link = links_[chosen[i]];
        if (link.flights.empty()) link.progress_ms = cvx_now_ms();
        Flight& flight = link.flights.emplace_back();
        flight.number = number;
        flight.sequence = copies[i].sequence;
        flight.bytes = static_cast<uint32_t>(length);
        link.bytes += flight.bytes;
        link.frame_bytes += flight.bytes;
        flight.has_frame = true;
        zmq_msg_init(&flight.frame);
        zmq_msg_move(&flight.frame, &messages[i]);
        zmq_msg_close(&messages[i]);
        stamp(zmq_msg_data(&flight.frame), copies[i].stream, copies[i].sequence);
    }
    held_records_[number] = {static_cast<uint32_t>(count), static_cast<uint32_t>(stored)};
    spool_bytes_ += stored;
    return true;
}

void CvxNode::DrainBacklog() {
    if (unassigned_ == 0) return;
    struct Item {
        uint64_t number;
        size_t stored;
    };
    std::vector<Item> items;
    std::vector<int> chosen;
    bool before_first = true;
    // The walk notes the records that can go now; they are assigned after it (assigning
    // writes the spool, which the walk reads), each from a view of its spool entry, read
    // again, so that no record is copied but into the messages it goes out as. The walk
    // stops at the first record that cannot go, which keeps the order.
    // What the walk has given each link so far, so that it stops where Assign would: at the
    // first record for which a link it goes to has no room left.
    std::vector<size_t>& taken_records = walk_records_;
    std::vector<uint64_t>& taken_bytes = walk_bytes_;
    taken_records.assign(links_.size(), 0);
    taken_bytes.assign(links_.size(), 0);
    spool_.Walk(backlog_from_, [&](uint64_t number, const CvxSpoolView& view) {
        if (!view.copies.empty()) {
            if (before_first) backlog_from_ = number + 1;
            return true;
        }
        before_first = false;
        if (!Route(view.frame, chosen)) return false;
        for (int index : chosen) {
            const Link& link = links_[index];
            if (link.flights.size() + taken_records[index] >= static_cast<size_t>(config_.hwm) ||
                link.bytes + taken_bytes[index] >= kLinkWindowBytes) {
                return false;
            }
        }
        for (int index : chosen) {
            ++taken_records[index];
            taken_bytes[index] += view.frame_length;
        }
        items.push_back({number, view.stored});
        return items.size() < static_cast<size_t>(kDrainBatch);
    });
    for (const Item& item : items) {
        CvxSpoolView view;   // valid until the spool is written (in Assign, after its last use)
        if (!spool_.Get(item.number, view)) {
            TFSERR("Spool(%s): record %llu could not be read back; the node stops.",
                   config_.spool.c_str(), static_cast<unsigned long long>(item.number));
            spool_failed_ = true;
            break;
        }
        if (!Route(view.frame, chosen)) break;
        spool_bytes_ -= item.stored;
        if (!Assign(item.number, chosen, nullptr, view.frame, view.frame_length)) {
            spool_bytes_ += item.stored;
            break;
        }
        --unassigned_;
        backlog_from_ = item.number + 1;
    }
    if (unassigned_ == 0) backlog_from_ = next_number_;
}

void CvxNode::HandleLocalSlave(const std::string& identity, zmq_msg_t* frame) {
    auto* data = static_cast<uint8_t*>(zmq_msg_data(frame));
    const size_t size = zmq_msg_size(frame);
    CvxWireHeader header;
    const bool parsed = cvx_get_header(data, size, &header);
    if (parsed && header.type != CVX_MSG_DATA) {
        switch (header.type) {
            case CVX_MSG_HELLO:
                if (header.flags == CVX_ROLE_SENDER) {
                    // Answered after the round's commit, so the sequence it names is held.
                    auto known = senders_.find(header.origin);
                    if (header.origin && known != senders_.end()) known->second.identity = identity;
                    after_commit_.push_back({identity, CVX_MSG_WELCOME,
                                             known == senders_.end() ? 0 : known->second.last,
                                             header.origin});
                } else {
                    TFSWAN("Refused a receiver on LOCAL: this is a SLAVE node.");
                    Reply(identity, CVX_MSG_REFUSE,
                          "this corvex node runs MODE SLAVE; receivers join a SERVER node");
                }
                return;
            case CVX_MSG_FLUSH:
                // Messages of one peer are read in order, so every earlier record of this
                // peer is in this round or an earlier one: held once the round is committed.
                after_commit_.push_back({identity, CVX_MSG_FLUSHED, 0, header.origin});
                return;
            case CVX_MSG_BYE:
            case CVX_MSG_READY:
                return;
            default:
                break;
        }
    }
    const bool taken = TakeRecord(frame, "a local program");
    const uint64_t sender_id = header.origin;
    if (!taken) {
        // A dropped record (logged) counts as held for its sender, so that the sender lets it
        // go with the round's acknowledgement instead of sending it again for ever.
        if (!parsed || sender_id == 0 || header.type != CVX_MSG_DATA) return;
        Sender& sender = senders_[sender_id];
        if (header.sequence != sender.last + 1) return;
        sender.identity = identity;
        sender.last = header.sequence;
        if (!sender.dirty) {
            sender.dirty = true;
            dirty_senders_.push_back(sender_id);
        }
        return;
    }
    if (sender_id != 0) {
        Sender& sender = senders_[sender_id];
        sender.identity = identity;
        if (!sender.dirty) {
            sender.dirty = true;
            dirty_senders_.push_back(sender_id);
        }
        if (header.sequence <= sender.last) {
            // Sent again after a reconnect: held already; acknowledged again with the round.
            ++stats_.duplicates;
            return;
        }
        sender.last = header.sequence;
    }
    const uint64_t number = next_number_++;
    std::vector<int>& chosen = chosen_scratch_;
    if (unassigned_ == 0 && Route(data, chosen)) {
        Assign(number, chosen, frame, data, size);
        return;
    }
    // Behind queued records (or no node can take it now): queued too, in order.
    if (!spool_.Put(number, nullptr, 0, data, size)) {
        spool_failed_ = true;
        return;
    }
    spool_bytes_ += CvxSpool::StoredSize(0, size);
    if (unassigned_++ == 0) backlog_from_ = number;
}

bool CvxNode::TakeLocal() {
    std::string identity;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    for (int taken = 0; taken < kDrainBatch && spool_bytes_ < config_.spool_size &&
                        !spool_failed_;
         ++taken) {
        bool well_formed = false;
        if (!RecvRouted(local_, "a local program", identity, &frame, well_formed)) break;
        if (well_formed) HandleLocalSlave(identity, &frame);
        zmq_msg_close(&frame);
        zmq_msg_init(&frame);
    }
    zmq_msg_close(&frame);
    return !spool_failed_;
}

bool CvxNode::CommitRound() {
    const int64_t now_s = time(nullptr);
    for (Link& link : links_) {
        if (!link.sequence_dirty || spool_failed_) continue;
        if (!spool_.PutMeta(kStreamPrefix + link.address, &link.next_sequence,
                            sizeof(link.next_sequence))) {
            spool_failed_ = true;
        }
        link.sequence_dirty = false;
    }
    for (uint64_t id : dirty_senders_) {
        if (spool_failed_) break;
        SenderValue value{senders_[id].last, now_s};
        if (!spool_.PutMeta(kSenderPrefix + hex64(id), &value, sizeof(value))) spool_failed_ = true;
    }
    if (spool_failed_ || !spool_.Commit()) {
        spool_.Abort();
        TFSERR("The spool(%s) could not keep this round's records; the node stops so that "
               "nothing is acknowledged that it does not hold (the senders keep and resend "
               "them). Free space where the spool lies and start the node again.",
               config_.spool.c_str());
        spool_failed_ = true;
        return false;
    }
    for (const AfterCommit& answer : after_commit_) {
        Reply(answer.identity, answer.type, nullptr, answer.sequence, answer.origin);
    }
    after_commit_.clear();
    for (uint64_t id : dirty_senders_) {
        Sender& sender = senders_[id];
        sender.dirty = false;
        Reply(sender.identity, CVX_MSG_ACK, nullptr, sender.last, id);
    }
    dirty_senders_.clear();
    return true;
}

bool CvxNode::ReadyFlight(Link& link, Flight& flight) {
    if (flight.has_frame) return true;
    // Taken from the spool at a start: read it back.
    CvxSpoolView view;
    if (!spool_.Get(flight.number, view)) {
        TFSERR("Spool(%s): record %llu is missing; it is not sent again.",
               config_.spool.c_str(), static_cast<unsigned long long>(flight.number));
        flight.acked = true;
        return false;
    }
    zmq_msg_init_size(&flight.frame, view.frame_length);
    memcpy(zmq_msg_data(&flight.frame), view.frame, view.frame_length);
    stamp(zmq_msg_data(&flight.frame), link.stream, flight.sequence);
    flight.has_frame = true;
    link.frame_bytes += flight.bytes;
    return true;
}

void CvxNode::SentFlight(Link& link, Flight& flight) {
    if (flight.sends < 255) ++flight.sends;
    if (!flight.has_frame || link.frame_bytes <= kLinkWindowBytes) return;
    // The socket has its own reference to the bytes until they are on the wire.
    zmq_msg_close(&flight.frame);
    flight.has_frame = false;
    link.frame_bytes -= flight.bytes;
}

// The records that wait on a link, in order, as batches: each batch takes the next records
// not yet acknowledged until it is full, and goes as one frame; a record too large for a
// batch goes alone. Nothing counts as sent until its frame went into the socket, so a full
// queue leaves the whole batch for the next round.
void CvxNode::SendBatches(Link& link) {
    while (link.up && link.sent < link.flights.size()) {
        size_t end = link.sent;
        size_t resends = 0;
        batcher_.Clear();
        while (end < link.flights.size()) {
            Flight& flight = link.flights[end];
            if (flight.acked) {
                ++end;
                continue;
            }
            const bool again = !flight.has_frame || flight.sends > 0;
            if (!ReadyFlight(link, flight)) {
                ++end;
                continue;
            }
            const size_t length = zmq_msg_size(&flight.frame);
            if (!batcher_.Fits(length)) break;
            batcher_.Add(zmq_msg_data(&flight.frame), length);
            if (again) ++resends;
            ++end;
        }
        if (batcher_.Count() == 0) {
            if (end > link.sent) {   // only acknowledged or missing ones
                link.sent = end;
                continue;
            }
            // The next record does not fit an empty batch: it goes alone.
            if (!SendOne(link)) return;
            continue;
        }
        const size_t count = batcher_.Count();
        const size_t raw_bytes = batcher_.Bytes();
        if (!batcher_.Finish(link.stream, batch_frame_)) {
            SendOne(link);
            return;
        }
        if (zmq_send(link.socket, batch_frame_.data(), batch_frame_.size(), ZMQ_DONTWAIT) < 0) {
            if (errno != EAGAIN) {
                TFSERR("Could not send a batch of records to SERVER %s: %s; waiting to retry.",
                       link.address.c_str(), zmq_strerror(errno));
            }
            return;
        }
        for (size_t i = link.sent; i < end; ++i) {
            Flight& flight = link.flights[i];
            if (flight.acked || !flight.has_frame) continue;
            SentFlight(link, flight);
        }
        stats_.resent += resends;
        resent_.Add(static_cast<uint64_t>(resends));
        stats_.records_out += count;
        sent_peer_.Add(static_cast<uint64_t>(count));
        batches_.Add();
        batch_raw_bytes_.Add(static_cast<uint64_t>(raw_bytes));
        batch_sent_bytes_.Add(static_cast<uint64_t>(batch_frame_.size()));
        link.sent = end;
    }
}

void CvxNode::SendFlights(Link& link) {
    if (!link.up) return;
    if (config_.compress) {
        SendBatches(link);
        return;
    }
    while (link.sent < link.flights.size()) {
        if (!SendOne(link)) return;
    }
}

// Sends the flight at link.sent alone. False when it could not go now.
bool CvxNode::SendOne(Link& link) {
    {
        Flight& flight = link.flights[link.sent];
        if (flight.acked) {
            ++link.sent;
            return true;
        }
        const bool again = !flight.has_frame || flight.sends > 0;
        if (!ReadyFlight(link, flight)) return true;
        // The flight keeps its message until it is acknowledged (a copy shares the bytes), so
        // that a resend needs no read of the spool, unless the link holds more than
        // kLinkWindowBytes of them (SentFlight).
        zmq_msg_t copy;
        zmq_msg_init(&copy);
        zmq_msg_copy(&copy, &flight.frame);
        if (zmq_msg_send(&copy, link.socket, ZMQ_DONTWAIT) < 0) {
            int err = errno;
            zmq_msg_close(&copy);
            if (err != EAGAIN) {
                TFSERR("Could not send a record to SERVER %s: %s; waiting to retry.",
                       link.address.c_str(), zmq_strerror(err));
            }
            return false;
        }
        if (again) {
            ++stats_.resent;
            resent_.Add();
        }
        SentFlight(link, flight);
        ++link.sent;
        ++stats_.records_out;
        sent_peer_.Add();
    }
    return true;
}

bool CvxNode::RunSlave(volatile sig_atomic_t* stop) {
    std::vector<zmq_pollitem_t> items(3 * links_.size() + 1);
    for (;;) {
        // What local programs already queued still goes into the spool, within the linger
        // time; the rest of it lets the links send on.
        if (*stop) {
            if (stop_deadline_ == 0) stop_deadline_ = cvx_now_ms() + kStopLingerMs;
            if (!readable(local_) || cvx_now_ms() >= stop_deadline_) break;
        }
        held_.Set(static_cast<int64_t>(held_records_.size() + unassigned_));
        spool_bytes_gauge_.Set(static_cast<int64_t>(spool_bytes_));
        const bool can_take = spool_bytes_ < config_.spool_size;
        if (!can_take && !said_spool_full_) {
            TFSWAN("The spool(%s) holds SPOOL_SIZE(%llu) bytes; local senders wait until SERVER "
                   "nodes acknowledge records.",
                   config_.spool.c_str(), static_cast<unsigned long long>(config_.spool_size));
        }
        said_spool_full_ = !can_take;
        size_t count = 0;
        for (Link& link : links_) {
            items[count++] = {link.monitor, 0, ZMQ_POLLIN, 0};
            items[count++] = {link.beat_monitor, 0, ZMQ_POLLIN, 0};
            short events = ZMQ_POLLIN;
            if (link.up && link.sent < link.flights.size()) events |= ZMQ_POLLOUT;
            items[count++] = {link.socket, 0, events, 0};
        }
        if (can_take) items[count++] = {local_, 0, ZMQ_POLLIN, 0};
        long timeout = WaitingWork() ? kBlockedPollMs : kIdlePollMs;
        if (zmq_poll(items.data(), static_cast<int>(count), timeout) < 0 && errno != EINTR) {
            TFSERR("Polling failed: %s; stopping.", zmq_strerror(errno));
            break;
        }
        ReadMonitors();
        const int64_t now = cvx_now_ms();
        bool any_up = false;
        for (Link& link : links_) {
            ReadAcks(link);
            any_up = any_up || link.up;
        }
        for (Link& link : links_) {
            if (link.reset) {
                // Whatever went out on the broken connection goes again, first, in order.
                link.reset = false;
                link.sent = 0;
                link.progress_ms = now;
            } else if (link.up && link.sent > 0 && now - link.progress_ms > kAckTimeoutMs) {
                TFSWAN("SERVER %s acknowledged nothing for %lld s; sending its %zu "
                       "unacknowledged records again.",
                       link.address.c_str(), static_cast<long long>(kAckTimeoutMs / 1000),
                       link.flights.size());
                link.sent = 0;
                link.progress_ms = now;
            }
            if (!link.up && !link.flights.empty() && any_up) FailOver(link);
        }
        DrainBacklog();
        if (can_take) TakeLocal();
        if (!CommitRound()) return false;
        for (Link& link : links_) SendFlights(link);
        // What the node read of its spool would otherwise stay resident, up to the spool's
        // whole file.
        spool_.ReleaseMappedPages(now);
        bool holding = unassigned_ > 0;
        for (const Link& link : links_) holding = holding || !link.flights.empty();
        TrimHeap(holding, now);
    }
    return CommitRound();
}
